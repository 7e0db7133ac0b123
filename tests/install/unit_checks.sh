# SPDX-License-Identifier: MIT
# The checks of a systemd unit that every unit of the project passes, for the
# unit tests to source: systemd-analyze verify, and the exposure score of
# systemd's own offline analysis. Both expect fail() from the caller.

# verify_unit <unit file>: verify reports nothing about the unit. A template
# is verified through the instance file name that is given.
verify_unit() {
  local output
  output=$(timeout 60 systemd-analyze verify --man=no "$1" 2>&1) || {
    printf '%s\n' "$output"; fail "systemd-analyze verify"; }
  # verify also reports on unrelated units of the host; only lines about this
  # unit count.
  local name
  name=$(basename "$1")
  if grep -F "${name%%@*}" <<<"$output"; then fail "systemd-analyze verify reported problems"; fi
}

# exposure_at_most <unit file> <limit>: the overall exposure level is at most
# limit. Where the offline analysis is missing (it came with systemd 250),
# says so and checks nothing.
exposure_at_most() {
  local analysis score
  if ! analysis=$(timeout 60 systemd-analyze security --offline=true --no-pager "$1" 2>&1); then
    if grep -qi 'offline' <<<"$analysis"; then echo "no offline security analysis here: score not checked"; return 0; fi
  fi
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$analysis")
  [ -n "$score" ] || { printf '%s\n' "$analysis"; fail "no exposure score in the analysis"; }
  echo "exposure score: $score"
  awk -v score="$score" -v limit="$2" 'BEGIN { exit !(score <= limit) }' || {
    grep '✗' <<<"$analysis"; fail "exposure score $score is above $2"; }
}
