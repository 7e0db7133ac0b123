#!/usr/bin/env bash
# Checks the example service unit with systemd-analyze verify and checks the
# settings the server relies on.
#   systemd_unit.sh <unit file> <server binary>
# Exits 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail

unit=$1 server=$2
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

# The server stops in order only on SIGINT, and it reads socket.conf and keeps
# its keys in bin/ relative to its working directory.
grep -qx 'KillSignal=SIGINT' "$unit" || fail "KillSignal=SIGINT missing"
grep -Eq '^WorkingDirectory=/' "$unit" || fail "no absolute WorkingDirectory"
grep -Eq '^ExecStart=/usr/bin/server$' "$unit" || fail "ExecStart is not /usr/bin/server"

command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/securesocket-unit-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# verify insists that ExecStart names an executable that exists; point it at
# the freshly built server instead of the packaged path.
sed "s|^ExecStart=/usr/bin/server$|ExecStart=$server|" "$unit" >"$scratch/$(basename "$unit")"
output=$(timeout 60 systemd-analyze verify --man=no "$scratch/$(basename "$unit")" 2>&1) || {
  printf '%s\n' "$output"; fail "systemd-analyze verify"; }
# verify also reports on unrelated units of the host; only lines about this
# unit count.
if grep -F "$(basename "$unit")" <<<"$output"; then fail "systemd-analyze verify reported problems"; fi
echo "service unit verified"
