#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the template unit for several servers on one machine: the settings
# the server relies on and the hardening of the single server's unit; that
# its start commands, run here as systemd runs them but in scratch
# directories, give each instance a working directory of its own with the
# shared socket.conf and its own bind-ip and port appended and bin/ linked to the one shared directory, from
# which real servers then run with one key pair and without a warning about
# the packaged configuration file; systemd-analyze verify on an instance,
# and its exposure score, which must be 2.0 or lower.
#   systemd_template.sh <template unit> <server binary> <packaged socket.conf>
# Exits 77 (skipped) where systemd-analyze is not installed, after the rest.
set -euo pipefail

unit=$1 server=$(realpath "$2") packaged=$3
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
# shellcheck source=unit_checks.sh
source "$(dirname "$0")/unit_checks.sh"
has() { grep -Eqx "$1" "$unit" || fail "$(basename "$unit") has no line matching $1"; }

# SIGTERM, systemd's default, stops an instance gracefully within stop-grace
# (30 s as installed), and the unit waits 10 s more.
grep -q '^KillSignal=' "$unit" && fail "the unit stops the server with another signal than SIGTERM"
has 'TimeoutStopSec=(4[0-9]|[5-9][0-9]|[0-9]{3,})'
has 'ExecStart=/usr/bin/securesocket-server'
has 'WorkingDirectory=/run/securesocket/%i'
has 'RuntimeDirectory=securesocket/%i'
# The single server's state directory and its dynamic user, shared by all.
has 'StateDirectory=securesocket securesocket/bin'
has 'DynamicUser=yes'
has 'User=securesocket-server'
has 'LimitCORE=0'
has 'Restart=on-failure'
has 'RestartPreventExitStatus=255'
has 'SyslogIdentifier=securesocket-server@%i'
has 'Type=notify'
has 'NotifyAccess=main'
has 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'
has 'TasksMax=[0-9]+'
has 'MemoryMax=[0-9]+[KMG]'
bind_ip=$(sed -n 's/^Environment=BIND_IP=//p' "$unit")
prepare=$(sed -n 's/^ExecStartPre=//p' "$unit")
[ -n "$bind_ip" ] && [ -n "$prepare" ] || fail "no BIND_IP default or no ExecStartPre"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/securesocket-template-XXXXXX")
pids=()
stop_servers() { for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done; }
trap 'stop_servers; rm -rf "$scratch"' EXIT


# What systemd provides before the start commands run: the state directory
# with bin/, and the instance's empty runtime directory as working directory;
# and what the package installs: its configuration file, here with entries
# that the instance's own ones must override.
state=$scratch/state
mkdir -p "$state/securesocket/bin"
etc=$scratch/etc
mkdir -p "$etc/securesocket"
shared="$(cat "$packaged")
bind-ip = 10.0.0.1
port = 5000"
printf '%s\n' "$shared" >"$etc/securesocket/socket.conf"
mapfile -t ports < <(python3 "$(dirname "${BASH_SOURCE[0]}")/../support/free_port.py" 2 --offset 1000)
# Runs ExecStartPre for instance port in dir, with TLS set to tls.
prepare_instance() {
  local port=$1 dir=$2 tls=$3 command
  mkdir -p "$dir"
  # The specifiers and variables systemd replaces, and its "$$" for "$".
  command=${prepare//%i/$port}
  command=${command//%S/$state}
  command=${command//%E/$etc}
  command=${command//\$\{BIND_IP\}/$bind_ip}
  command=${command//\$\{TLS\}/$tls}
  command=${command//\$\$/\$}
  (cd "$dir" && eval "$command") || fail "ExecStartPre failed for port $port with TLS=$tls"
}
for port in "${ports[@]}"; do
  dir=$scratch/run/securesocket/$port
  prepare_instance "$port" "$dir" no
  expected=$(printf '%s\nbind-ip = %s\nport = %s\nagent-port = %s\nper-source-startups = 0' "$shared" "$bind_ip" "$port" \
    $((port + 1000)))
  [ "$(cat "$dir/socket.conf")" = "$expected" ] ||
    fail "socket.conf for port $port: $(cat "$dir/socket.conf")"
  [ "$(readlink "$dir/bin")" = "$state/securesocket/bin" ] || fail "bin/ of port $port is not the shared one"
done

# With TLS=yes an instance also serves TLS, on its port plus 2000.
port=${ports[0]}
dir=$scratch/run/securesocket/tls-$port
prepare_instance "$port" "$dir" yes
expected=$(printf '%s\nbind-ip = %s\nport = %s\nagent-port = %s\nper-source-startups = 0\ntls-port = %s' "$shared" \
  "$bind_ip" "$port" $((port + 1000)) $((port + 2000)))
[ "$(cat "$dir/socket.conf")" = "$expected" ] || fail "socket.conf with TLS=yes: $(cat "$dir/socket.conf")"

# Both instances at once, as systemd starts them: one makes the pair, which
# the other then loads from the same place; each listens on its own port.
for port in "${ports[@]}"; do
  dir=$scratch/run/securesocket/$port
  (cd "$dir" && exec "$server" >server.out 2>server.err) &
  pids+=($!)
done
# An instance is started once its socket listens on its port (state 0A in
# /proc/net/tcp): what its READY=1 tells systemd.
for port in "${ports[@]}"; do
  dir=$scratch/run/securesocket/$port
  listening=":$(printf '%04X' "$port") 00000000:0000 0A"
  for _ in $(seq 600); do
    grep -q "$listening" /proc/net/tcp && break
    sleep 0.1
  done
  grep -q "$listening" /proc/net/tcp || fail "instance on port $port did not start: $(cat "$dir/server.out")"
  # Every entry of the file is taken, its comments and the appended entries
  # included.
  [ ! -s "$dir/server.err" ] || fail "instance on port $port warned: $(cat "$dir/server.err")"
  agent=$(timeout 10 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && cat <&3' agent $((port + 1000))) ||
    fail "no agent check on port $((port + 1000))"
  [ "$agent" = "maxconn:5 ready" ] || fail "the agent check on port $((port + 1000)) said: $agent"
done
for key in public.key private.key; do
  [ -s "$state/securesocket/bin/$key" ] || fail "no shared $key"
done
# One pair and its record, nothing set aside and no temporary left over.
files=$(cd "$state/securesocket/bin" && ls -A | tr '\n' ' ')
[ "$files" = "private.key private.key.lock public.key seen_key_blocks seen_key_blocks.lock " ] ||
  fail "the shared bin/ holds: $files"
# As systemd stops them: SIGTERM, with no session open, ends each in about
# two seconds.
for pid in "${pids[@]}"; do kill -TERM "$pid"; done
for pid in "${pids[@]}"; do
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "an instance ended with status $status after SIGTERM"
done
pids=()

command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: verify skipped"; exit 77; }
template=$scratch/$(basename "$unit")
sed "s|^ExecStart=/usr/bin/securesocket-server$|ExecStart=$server|" "$unit" >"$template"
instance=${template/@.service/@${ports[0]}.service}
verify_unit "$instance"
echo "template unit verified; two instances served from one shared bin/"
exposure_at_most "$instance" 2.0
