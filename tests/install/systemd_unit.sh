#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the service unit: the settings the server relies on and the
# hardening it promises, systemd-analyze verify, and the exposure score of
# systemd's own offline analysis, which must be 2.0 or lower.
#   systemd_unit.sh <unit file> <server binary>
# Exits 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail

unit=$1 server=$2
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
# shellcheck source=unit_checks.sh
source "$(dirname "$0")/unit_checks.sh"
has() { grep -Eqx "$1" "$unit" || fail "$(basename "$unit") has no line matching $1"; }

# systemd's SIGTERM stops the server gracefully, within stop-grace (30 s as
# installed) and 10 s to spare; it reads socket.conf and keeps its keys in
# bin/ relative to its working directory.
grep -q '^KillSignal=' "$unit" && fail "the unit stops the server with another signal than SIGTERM"
has 'TimeoutStopSec=(4[0-9]|[5-9][0-9]|[0-9]{3,})'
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
# The package's configuration file is copied into the working directory
# before each start.
has 'ExecStartPre=/bin/cp %E/securesocket/socket\.conf socket\.conf'
grep -q '/etc/securesocket/socket.conf' "$unit" || fail "the setup does not name the configuration file"
# Started once the server says it listens, over the AF_UNIX notification
# socket; bounded in what it may take.
has 'Type=notify'
has 'NotifyAccess=main'
has 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'
has 'TasksMax=[0-9]+'
has 'MemoryMax=[0-9]+[KMG]'

command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/securesocket-unit-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# verify insists that ExecStart names an executable that exists; point it at
# the freshly built server instead of the packaged path.
copy=$scratch/$(basename "$unit")
sed "s|^ExecStart=/usr/bin/securesocket-server$|ExecStart=$server|" "$unit" >"$copy"
verify_unit "$copy"
echo "service unit verified"

exposure_at_most "$copy" 2.0
