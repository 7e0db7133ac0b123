#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix, checks what lands there (the
# shared library with its SONAME and the headers' symbols exported), then
# builds the installed examples against that copy, once through
# find_package(SecureSocket) and once through pkg-config, runs them (the echo
# examples against the installed programs), and builds the consumer that has
# CRYPTOPP_* variables of its own.
#
#   install_consumer.sh <build dir> <generator> <c++ compiler> [<sanitizer flags>]
set -euo pipefail

build=$1 generator=$2 compiler=$3 sanitize=${4:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/securesocket-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
step() { printf '%s\n' "-- $*"; }
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
bounded() { timeout --kill-after=10 300 "$@"; }
cmake=${CMAKE:-cmake}
# shellcheck source=examples.sh
source "$(dirname "$0")/examples.sh"

step "install into a scratch prefix"
bounded "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; fail "cmake --install"; }
libdir=$(cd "$prefix" && dirname "$(find . -name libsecuresocket.so.1 | head -n1)")
libdir=${libdir#./}
# The examples built with pkg-config's flags carry no run path to the library.
export LD_LIBRARY_PATH="$prefix/$libdir"
docs=share/doc/libsecuresocket-dev
for file in bin/securesocket-server bin/securesocket-client include/securesocket/TCPSocket.h \
            include/securesocket/WireFormat.h include/securesocket/KeyExchangeRoles.h \
            "$libdir/libsecuresocket.so" "$libdir/libsecuresocket.so.1" \
            "$libdir/cmake/SecureSocket/SecureSocketConfig.cmake" \
            "$libdir/cmake/SecureSocket/SecureSocketConfigVersion.cmake" \
            "$libdir/cmake/SecureSocket/SecureSocketTargets.cmake" \
            "$libdir/pkgconfig/securesocket.pc" \
            share/man/man1/securesocket-server.1.gz share/man/man1/securesocket-client.1.gz \
            lib/systemd/system/securesocket-server.service \
            share/doc/securesocket/copyright share/doc/securesocket/examples/socket.conf \
            "$docs/copyright" "$docs/library.md" "$docs/protocol.md" "$docs/security.md" "$docs/deploy.md" \
            "$docs/examples/CMakeLists.txt" \
            "$docs/examples/keyinfo.cpp" "$docs/examples/echo_client.cpp" "$docs/examples/echo_server.cpp" \
            "$docs/examples/tls_echo_client.cpp" "$docs/examples/tls_echo_server.cpp"; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
for generic in bin/server bin/client include/TCPSocket.h; do
  [ ! -e "$prefix/$generic" ] || fail "installed under a generic name: $generic"
done
for internal in AesCbc.h Internal.h WritePipeline.h FrameDecoder.h CipherAccess.h KeyExchangeSteps.h; do
  [ -z "$(find "$prefix" -name "$internal")" ] || fail "an internal header is installed: $internal"
done
# What the programs and the tests use beyond the library stays out of its headers.
for helper in exchangeKeysBetween PairedExchange reserveStandardStreams systemFailure failureBecause systemErrorText; do
  ! grep -rqw "$helper" "$prefix/include/securesocket" || fail "a program or test helper is installed: $helper"
done
bash "$(dirname "$0")/shared_library.sh" "$prefix/$libdir/libsecuresocket.so" || fail "the shared library"
[ -x "$prefix/bin/securesocket-server" ] && [ -x "$prefix/bin/securesocket-client" ] || fail "programs are not executable"
grep -qx "ExecStart=$prefix/bin/securesocket-server" "$prefix/lib/systemd/system/securesocket-server.service" ||
  fail "the installed unit does not start the installed server"

flags=()
if [ -n "$sanitize" ]; then
  flags=("-DCMAKE_CXX_FLAGS=$sanitize" "-DCMAKE_EXE_LINKER_FLAGS=$sanitize")
fi

# The examples are built from the copy that was installed with the documents.
examples=$prefix/$docs/examples
step "build the examples with find_package(SecureSocket)"
build_examples_cmake "$prefix" "$examples" "$scratch/examples" "${flags[@]}"
found=$(sed -n 's/^SecureSocket_DIR:PATH=//p' "$scratch/examples/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/SecureSocket" ] || fail "find_package took the package from '$found'"
check_keyinfo "$scratch/examples/keyinfo"
check_echo_examples "$scratch/examples" "$prefix/bin/securesocket-server" "$prefix/bin/securesocket-client" \
  "$scratch/echo-cmake"

step "build the examples with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pc=$(pkg-config --cflags --libs securesocket) || fail "pkg-config --cflags --libs securesocket"
printf 'pkg-config: %s\n' "$pc"
[[ " $pc " == *" -I$prefix/include "* ]] || fail "Cflags do not name $prefix/include"
[[ " $pc " == *" -L$prefix/$libdir "* ]] || fail "Libs do not name $prefix/$libdir"
[[ " $pc " == *" -lsecuresocket "* ]] || fail "Libs do not name -lsecuresocket"
[[ " $pc " == *" -lcrypto++ "* ]] || fail "Crypto++ is not pulled in through Requires"
[[ " $pc " == *" -lcrypto "* ]] || fail "OpenSSL's libcrypto is not pulled in through Requires"
[ "$(pkg-config --modversion securesocket)" = "$(sed -n 's/^Version: //p' "$prefix/$libdir/pkgconfig/securesocket.pc")" ] || fail "modversion"
build_examples_pkgconfig "$examples" "$scratch/examples-pc" "$sanitize"
check_keyinfo "$scratch/examples-pc/keyinfo"
check_echo_examples "$scratch/examples-pc" "$prefix/bin/securesocket-server" "$prefix/bin/securesocket-client" \
  "$scratch/echo-pc"

step "a consumer with CRYPTOPP_* variables of its own"
check_consumer "$prefix" "$scratch/consumer" "${flags[@]}"

echo "install and consumer builds: all checks passed"
