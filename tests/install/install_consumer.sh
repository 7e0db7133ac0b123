#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds the installed example
# consumer against that copy twice, once through find_package(SecureSocket) and once
# through pkg-config, and runs both builds.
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

step "install into a scratch prefix"
bounded "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; fail "cmake --install"; }
libdir=$(cd "$prefix" && dirname "$(find . -name libsecuresocket.a | head -n1)")
libdir=${libdir#./}
for file in bin/server bin/client include/TCPSocket.h "$libdir/libsecuresocket.a" \
            "$libdir/cmake/SecureSocket/SecureSocketConfig.cmake" \
            "$libdir/cmake/SecureSocket/SecureSocketConfigVersion.cmake" \
            "$libdir/cmake/SecureSocket/SecureSocketTargets.cmake" \
            "$libdir/pkgconfig/securesocket.pc" \
            share/man/man1/server.1 share/man/man1/client.1 \
            share/doc/securesocket/examples/CMakeLists.txt share/doc/securesocket/examples/keyinfo.cpp; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
[ -x "$prefix/bin/server" ] && [ -x "$prefix/bin/client" ] || fail "programs are not executable"

flags=()
if [ -n "$sanitize" ]; then
  flags=("-DCMAKE_CXX_FLAGS=$sanitize" "-DCMAKE_EXE_LINKER_FLAGS=$sanitize")
fi

check_output() {  # <program>
  local line
  line=$(bounded "$1") || fail "$1 exited with status $?"
  printf '%s\n' "$line"
  [[ $line =~ ^public\ key:\ 1024-bit\ modulus,\ exponent\ 17,\ [0-9]+\ bytes\ DER$ ]] ||
    fail "unexpected output from $1: $line"
}

# The example is built from the copy that was installed with the documents.
example=$prefix/share/doc/securesocket/examples
step "build the example with find_package(SecureSocket)"
bounded "$cmake" -S "$example" -B "$scratch/example" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  "${flags[@]}" >"$scratch/configure.log" || { cat "$scratch/configure.log"; fail "configure the example"; }
found=$(sed -n 's/^SecureSocket_DIR:PATH=//p' "$scratch/example/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/SecureSocket" ] || fail "find_package took the package from '$found'"
bounded "$cmake" --build "$scratch/example" >"$scratch/build.log" || { cat "$scratch/build.log"; fail "build the example"; }
check_output "$scratch/example/keyinfo"

step "build the example with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pc=$(pkg-config --cflags --libs securesocket) || fail "pkg-config --cflags --libs securesocket"
printf 'pkg-config: %s\n' "$pc"
[[ " $pc " == *" -I$prefix/include "* ]] || fail "Cflags do not name $prefix/include"
[[ " $pc " == *" -L$prefix/$libdir "* ]] || fail "Libs do not name $prefix/$libdir"
[[ " $pc " == *" -lsecuresocket "* ]] || fail "Libs do not name -lsecuresocket"
[[ " $pc " == *" -lcrypto++ "* ]] || fail "Crypto++ is not pulled in through Requires"
[[ " $pc " == *" -lcrypto "* ]] || fail "OpenSSL's libcrypto is not pulled in through Requires"
[ "$(pkg-config --modversion securesocket)" = "$(sed -n 's/^Version: //p' "$prefix/$libdir/pkgconfig/securesocket.pc")" ] || fail "modversion"
# shellcheck disable=SC2086 # the flags are words
bounded "$compiler" -std=c++17 $sanitize "$example/keyinfo.cpp" $pc -o "$scratch/keyinfo-pc" ||
  fail "compile and link the example with pkg-config's flags"
check_output "$scratch/keyinfo-pc"

echo "install and consumer builds: all checks passed"
