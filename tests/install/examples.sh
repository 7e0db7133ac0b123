# SPDX-License-Identifier: MIT
# Sourced by the install tests: builds the installed examples and the consumer
# against an installed tree and runs them, the echo examples against the real
# programs on 127.0.0.1. Each function fails the test through fail().
#
# Needs: fail (prints and exits), bounded (runs a command with a time limit),
# and the variables generator, compiler, scratch.

# <prefix> <examples dir> <build dir> [<cmake flags>...]: builds the examples
# with find_package(SecureSocket) and checks that the package came from prefix.
build_examples_cmake() {
  local prefix=$1 examples=$2 build=$3
  shift 3
  bounded "${CMAKE:-cmake}" -S "$examples" -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "$@" >"$build.log" 2>&1 &&
    bounded "${CMAKE:-cmake}" --build "$build" >>"$build.log" 2>&1 ||
    { cat "$build.log"; fail "build the examples in $examples with find_package"; }
  local found
  found=$(sed -n 's/^SecureSocket_DIR:PATH=//p' "$build/CMakeCache.txt")
  [[ $found == "$prefix/"* ]] || fail "find_package took the package from '$found', not from $prefix"
}

# <examples dir> <output dir> <extra compiler flags> [<pkg-config options>...]:
# builds each example with the flags that pkg-config gives for securesocket
# (PKG_CONFIG_PATH set by the caller).
build_examples_pkgconfig() {
  local examples=$1 out=$2 extra=$3 flags
  shift 3
  flags=$(pkg-config "$@" --cflags --libs securesocket) || fail "pkg-config --cflags --libs securesocket"
  mkdir -p "$out"
  for example in keyinfo echo_server echo_client tls_echo_server tls_echo_client; do
    # shellcheck disable=SC2086 # the flags are words
    bounded "$compiler" -std=c++17 $extra "$examples/$example.cpp" $flags -o "$out/$example" ||
      fail "compile and link $example with pkg-config's flags: $flags"
  done
}

# <prefix> <build dir> [<cmake flags>...]: the consumer with variables of its
# own, built and run.
check_consumer() {
  local prefix=$1 build=$2
  shift 2
  bounded "${CMAKE:-cmake}" -S "$(dirname "${BASH_SOURCE[0]}")/consumer" -B "$build" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    "$@" >"$build.log" 2>&1 && bounded "${CMAKE:-cmake}" --build "$build" >>"$build.log" 2>&1 ||
    { cat "$build.log"; fail "the consumer with CRYPTOPP_* variables of its own"; }
  grep -- '-- include directories:' "$build.log"
  local line
  line=$(bounded "$build/consumer") || fail "the consumer failed: $line"
  printf '%s\n' "$line"
}

# <keyinfo binary>
check_keyinfo() {
  local line
  line=$(bounded "$1") || fail "$1 exited with status $?: $line"
  printf '%s\n' "$line"
  [[ $line =~ ^public\ key:\ 1024-bit\ modulus,\ exponent\ 17,\ [0-9]+\ bytes\ DER$ ]] ||
    fail "unexpected output from $1: $line"
}

# A port on 127.0.0.1 that nothing holds now, outside the range of outgoing connections.
free_port() { python3 "$(dirname "${BASH_SOURCE[0]}")/../support/free_port.py"; }

# <file> <text> <pid>: waits up to 60 s until the file holds the text; false
# if the process ends or the time is up first.
wait_for_text() {
  local file=$1 text=$2 pid=$3
  for _ in $(seq 600); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -qF -- "$text" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

# <port> <pid>: waits until a socket listens on 127.0.0.1 at port (state 0A
# in /proc/net/tcp) while the process runs, at most 60 s.
wait_for_listening() {
  local entry
  entry=$(printf ' 0100007F:%04X 00000000:0000 0A ' "$1")
  for _ in $(seq 600); do
    grep -qF -- "$entry" /proc/net/tcp && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# <pid>: SIGINT, then SIGKILL if it is still there after 10 s; returns its
# exit status.
stop_process() {
  local pid=$1
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  local status=0
  wait "$pid" || status=$?
  return $status
}

# <examples build dir> <server binary> <client binary> <work dir>: the echo
# client against the real server, then the real client against the echo
# server. Both key exchanges must complete and every line come back.
check_echo_examples() {
  local examples=$1 server=$2 client=$3 work=$4
  mkdir -p "$work/server/bin" "$work/echo_client" "$work/echo_server" "$work/client/bin"

  local port pid
  port=$(free_port)
  printf 'bind-ip = 127.0.0.1\nport = %s\n' "$port" >"$work/server/socket.conf"
  (cd "$work/server" && exec "$server" >log 2>stderr) &
  pid=$!
  wait_for_listening "$port" "$pid" ||
    { stop_process "$pid" || true; cat "$work/server/log" "$work/server/stderr"; fail "the server did not start"; }
  local replies status=0
  replies=$(cd "$work/echo_client" && bounded "$examples/echo_client" 127.0.0.1 "$port" hello "two words") ||
    status=$?
  wait_for_text "$work/server/log" "connection terminated" "$pid" || true
  stop_process "$pid" || true
  [ "$status" -eq 0 ] || { cat "$work/server/log"; fail "echo_client against the server: status $status: $replies"; }
  [ "$replies" = $'You said: hello\nYou said: two words' ] || fail "echo_client printed: $replies"
  grep -qx 'TCP: Worker 0 received: two words' "$work/server/log" || { cat "$work/server/log"; fail "server log"; }
  echo "echo_client against $(basename "$server"): key exchange and two echoes"

  (cd "$work/echo_server" && exec "$examples/echo_server" >log 2>stderr) &
  pid=$!
  wait_for_text "$work/echo_server/log" "listening on 127.0.0.1 port" "$pid" ||
    { stop_process "$pid" || true; cat "$work/echo_server/log"; fail "echo_server did not start"; }
  port=$(sed -n 's/^echo_server: listening on 127\.0\.0\.1 port //p' "$work/echo_server/log")
  local console
  console=$(cd "$work/client" && printf '127.0.0.1\n%s\nhello\nexit\n' "$port" | bounded "$client") || status=$?
  local server_status=0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  stop_process "$pid" || server_status=$?
  [ "$status" -eq 0 ] || fail "$(basename "$client") against echo_server: status $status: $console"
  [ "$server_status" -eq 0 ] || { cat "$work/echo_server/log"; fail "echo_server ended with status $server_status"; }
  grep -qx '> Received: You said: hello' <<<"$console" || fail "$(basename "$client") against echo_server printed: $console"
  echo "$(basename "$client") against echo_server: key exchange, an echo and exit"
  check_tls_echo_examples "$examples" "$work"
}

# <dir>: starts tls_echo_server there with the allow-list that follows and
# sets pid, port and identity.
start_tls_echo_server() {
  local dir=$1
  shift
  # Emptied before the start, so that the wait never reads the line of a
  # server started there before.
  : >"$dir/log"
  (cd "$dir" && exec "$examples/tls_echo_server" 0 "$@" >log 2>stderr) &
  pid=$!
  wait_for_text "$dir/log" "listening on 127.0.0.1 port" "$pid" ||
    { stop_process "$pid" || true; cat "$dir/log" "$dir/stderr"; fail "tls_echo_server did not start"; }
  port=$(sed -n 's/^tls_echo_server: listening on 127\.0\.0\.1 port //p' "$dir/log")
  identity=$(sed -n 's/^tls_echo_server: identity //p' "$dir/log")
}

# <examples build dir> <work dir>: the TLS pair against each other: a client
# pinning another identity refuses the server, a server whose allow-list
# lacks the client refuses it, and with both checks passing every line
# comes back.
check_tls_echo_examples() {
  local examples=$1 work=$2 pid port identity replies status
  mkdir -p "$work/tls_server" "$work/tls_client"
  start_tls_echo_server "$work/tls_server" SHA256:nobody
  status=0
  replies=$(cd "$work/tls_client" && bounded "$examples/tls_echo_client" 127.0.0.1 "$port" SHA256:other hello) ||
    status=$?
  [ "$status" -eq 1 ] && [ "$replies" = "tls_echo_client: TLS: The peer's identity was refused" ] ||
    { stop_process "$pid" || true; fail "tls_echo_client with a wrong pin: status $status: $replies"; }
  status=0
  replies=$(cd "$work/tls_client" && bounded "$examples/tls_echo_client" 127.0.0.1 "$port" "$identity" hello) ||
    status=$?
  wait_for_text "$work/tls_server/log" "refused client" "$pid" || true
  stop_process "$pid" || true
  [ "$status" -eq 1 ] || fail "tls_echo_client not on the allow-list: status $status: $replies"
  local client_identity
  client_identity=SHA256:$(openssl dgst -sha256 -binary "$work/tls_client/tls_echo_client.public.key" | base64 | tr -d =)
  grep -qxF "tls_echo_server: refused client $client_identity" "$work/tls_server/log" ||
    { cat "$work/tls_server/log"; fail "tls_echo_server did not refuse $client_identity"; }
  echo "tls_echo_client and tls_echo_server: a wrong pin and a client off the allow-list refused"

  start_tls_echo_server "$work/tls_server" "$client_identity"
  status=0
  replies=$(cd "$work/tls_client" && bounded "$examples/tls_echo_client" 127.0.0.1 "$port" "$identity" hello \
    "two words") || status=$?
  local server_status=0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  stop_process "$pid" || server_status=$?
  [ "$status" -eq 0 ] || { cat "$work/tls_server/log"; fail "tls_echo_client: status $status: $replies"; }
  [ "$server_status" -eq 0 ] || { cat "$work/tls_server/log"; fail "tls_echo_server ended with status $server_status"; }
  [ "$replies" = $'You said: hello\nYou said: two words' ] || fail "tls_echo_client printed: $replies"
  echo "tls_echo_client and tls_echo_server: both identities checked, two echoes and exit"
}
