#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks what it holds:
# both programs, the library, its header, the CMake and pkg-config files and
# the manual pages, and dependencies on the Crypto++ and OpenSSL runtime packages. The
# packaged example is then built against the unpacked package and run.
#
#   deb_package.sh <build dir> <generator> <c++ compiler> [<sanitizer flags>]
# Exits 77 (skipped) where dpkg-deb is not available.
set -euo pipefail

build=$1 generator=$2 compiler=$3 sanitize=${4:-}
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/securesocket-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

timeout --kill-after=10 600 "${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" \
  >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
shopt -s nullglob
packages=("$scratch"/*.deb)
[ ${#packages[@]} -eq 1 ] || fail "expected one .deb, found ${#packages[@]}"
deb=${packages[0]}
echo "package: $(basename "$deb")"

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$scratch/contents"
for pattern in '^/usr/bin/server$' '^/usr/bin/client$' '^/usr/include/TCPSocket\.h$' \
               '^/usr/lib/(.*/)?libsecuresocket\.a$' '^/usr/lib/(.*/)?pkgconfig/securesocket\.pc$' \
               '^/usr/lib/(.*/)?cmake/SecureSocket/SecureSocketConfig\.cmake$' \
               '^/usr/lib/(.*/)?cmake/SecureSocket/SecureSocketTargets\.cmake$' \
               '^/usr/share/man/man1/server\.1' '^/usr/share/man/man1/client\.1' \
               '^/usr/share/doc/securesocket/protocol\.md$' '^/usr/share/doc/securesocket/security\.md$' \
               '^/usr/share/doc/securesocket/examples/keyinfo\.cpp$' \
               '^/usr/share/doc/securesocket/examples/securesocket-server\.service$'; do
  grep -Eq "$pattern" "$scratch/contents" || { cat "$scratch/contents"; fail "no file matching $pattern"; }
done

[ "$(dpkg-deb -f "$deb" Package)" = securesocket ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ ", $depends," =~ ,\ libcrypto\+\+[0-9]+[\ ,] ]] || fail "Depends does not name Crypto++'s runtime package"
[[ ", $depends," =~ ,\ libssl[0-9]+[a-z]*[\ ,] ]] || fail "Depends does not name OpenSSL's runtime package"

# The pkg-config file in the package points at the package's own prefix.
mkdir "$scratch/root"
dpkg-deb -x "$deb" "$scratch/root"
pc=$(find "$scratch/root" -name securesocket.pc)
grep -qx 'prefix=/usr' "$pc" || { cat "$pc"; fail "securesocket.pc does not use prefix /usr"; }

# The CMake package is relocatable: the unpacked tree works from where it lies.
root=$scratch/root/usr
flags=()
[ -n "$sanitize" ] && flags=("-DCMAKE_CXX_FLAGS=$sanitize" "-DCMAKE_EXE_LINKER_FLAGS=$sanitize")
timeout 300 "${CMAKE:-cmake}" -S "$root/share/doc/securesocket/examples" -B "$scratch/example" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  "${flags[@]}" >"$scratch/example.log" 2>&1 &&
  timeout 300 "${CMAKE:-cmake}" --build "$scratch/example" >>"$scratch/example.log" 2>&1 ||
  { cat "$scratch/example.log"; fail "build the packaged example against the unpacked package"; }
found=$(sed -n 's/^SecureSocket_DIR:PATH=//p' "$scratch/example/CMakeCache.txt")
[[ $found == "$root/"* ]] || fail "find_package took the package from '$found'"
line=$(timeout 60 "$scratch/example/keyinfo") || fail "the packaged example failed: $line"
echo "$line"

echo "Debian package: all checks passed"
