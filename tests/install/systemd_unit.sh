#!/usr/bin/env bash
# Checks the service unit: the settings the server relies on and the
# hardening it promises, systemd-analyze verify, and the exposure score of
# systemd's own offline analysis, which must be 2.0 or lower.
#   systemd_unit.sh <unit file> <server binary>
# Exits 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail

unit=$1 server=$2
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
has() { grep -Eqx "$1" "$unit" || fail "$(basename "$unit") has no line matching $1"; }

# The server stops in order only on SIGINT, and it reads socket.conf and keeps
# its keys in bin/ relative to its working directory.
has 'KillSignal=SIGINT'
has 'WorkingDirectory=/var/lib/securesocket'
has 'ExecStart=/usr/bin/securesocket-server'
has 'StateDirectory=securesocket securesocket/bin'
has 'StateDirectoryMode=0700'
# A user of its own, no core dumps of a process that holds a private key, a
# restart after a crash or a failed start (status 255), paced and bounded by
# systemd's start limit.
has 'DynamicUser=yes'
has 'LimitCORE=0'
has 'Restart=on-failure'
grep -q 'RestartPreventExitStatus=255' "$unit" && fail "the unit never restarts a server that could not bind"
has 'Documentation=man:securesocket-server\(1\)'
# The setup it describes binds the loopback interface.
grep -q '0\.0\.0\.0' "$unit" && fail "the unit suggests binding 0.0.0.0"
grep -q 'examples/socket.conf' "$unit" || fail "the setup does not use the example configuration"

command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/securesocket-unit-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# verify insists that ExecStart names an executable that exists; point it at
# the freshly built server instead of the packaged path.
copy=$scratch/$(basename "$unit")
sed "s|^ExecStart=/usr/bin/securesocket-server$|ExecStart=$server|" "$unit" >"$copy"
output=$(timeout 60 systemd-analyze verify --man=no "$copy" 2>&1) || {
  printf '%s\n' "$output"; fail "systemd-analyze verify"; }
# verify also reports on unrelated units of the host; only lines about this
# unit count.
if grep -F "$(basename "$unit")" <<<"$output"; then fail "systemd-analyze verify reported problems"; fi
echo "service unit verified"

# The offline analysis came with systemd 250.
if ! analysis=$(timeout 60 systemd-analyze security --offline=true --no-pager "$copy" 2>&1); then
  if grep -qi 'offline' <<<"$analysis"; then echo "no offline security analysis here: score not checked"; exit 0; fi
fi
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$analysis")
[ -n "$score" ] || { printf '%s\n' "$analysis"; fail "no exposure score in the analysis"; }
echo "exposure score: $score"
awk -v score="$score" 'BEGIN { exit !(score <= 2.0) }' || {
  grep '✗' <<<"$analysis"; fail "exposure score $score is above 2.0"; }
