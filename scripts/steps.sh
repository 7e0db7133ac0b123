# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# One line per step for the scripts that a newcomer runs: a step's own output
# is kept aside and shown only when the step fails. Sourced, not run.

# step <what> <command>...: prints "<what> ... done" (or "failed", then the
# command's output on standard error) and returns the command's status. The
# output of the last step stays in $step_log until the next one.
step_log=""
step() {
  local what=$1 status=0
  shift
  [ -z "$step_log" ] || rm -f "$step_log"
  step_log=$(mktemp "${TMPDIR:-/tmp}/securesocket-step-XXXXXX")
  printf '%s ... ' "$what"
  "$@" >"$step_log" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 0 ]; then
    echo "done"
  else
    echo "failed (status $status):"
    cat "$step_log" >&2
  fi
  return "$status"
}
trap '[ -z "$step_log" ] || rm -f "$step_log"' EXIT
