#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages as scripts/package makes them, has lintian check
# them, and checks what they hold: securesocket with the programs, their
# manual pages and the service unit, libsecuresocket-dev with the library, its
# header, the CMake and pkg-config files, the guide and the examples. Then,
# from the unpacked packages: the programs' command line, the unit's
# analysis, the examples built with find_package and with pkg-config and run
# against the packaged programs, and the consumer with its own CRYPTOPP_*
# variables.
#
#   deb_package.sh <source dir> <generator> <c++ compiler>
# Exits 77 (skipped) where dpkg-deb or dpkg-buildflags is not available.
set -euo pipefail

source_dir=$1 generator=$2 compiler=$3
for tool in dpkg-deb dpkg-buildflags; do
  command -v "$tool" >/dev/null || { echo "$tool not found: skipped"; exit 77; }
done
command -v lintian >/dev/null || { echo "FAIL: lintian not found (scripts/install-deps installs it)"; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/securesocket-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
bounded() { timeout --kill-after=10 300 "$@"; }
# shellcheck source=examples.sh
source "$(dirname "$0")/examples.sh"

timeout --kill-after=10 900 "$source_dir/scripts/package" --build="$scratch/build" --output="$scratch/deb" \
  --jobs=4 >"$scratch/package.log" 2>&1 || { cat "$scratch/package.log"; fail "scripts/package"; }
runtime=$(echo "$scratch"/deb/securesocket_*.deb)
development=$(echo "$scratch"/deb/libsecuresocket-dev_*.deb)
[ -f "$runtime" ] && [ -f "$development" ] || { ls "$scratch/deb"; fail "expected securesocket and libsecuresocket-dev"; }
shopt -s nullglob
packages=("$scratch"/deb/*.deb)
[ ${#packages[@]} -eq 2 ] || fail "expected two packages, found ${#packages[@]}"
echo "packages: $(basename "$runtime") $(basename "$development")"

# --- lintian: no error and no warning; the hardening and stripping notes of
# the informational level must not show either.
lintian_log=$scratch/lintian.log
status=0
bounded lintian --allow-root --fail-on error,warning --display-info "${packages[@]}" >"$lintian_log" 2>&1 || status=$?
cat "$lintian_log"
[ "$status" -eq 0 ] || fail "lintian reported errors or warnings"
if grep -E 'hardening-no-(relro|bindnow|pie)|unstripped-|binary-has-unneeded-section' "$lintian_log"; then
  fail "the packaged build is not hardened or not stripped"
fi
echo "lintian: no errors or warnings"

# --- What each package holds, and what no package may claim.
contents() { dpkg-deb -c "$1" | awk '{print $NF}' | sed 's|^\./|/|'; }
expect_files() {  # <package> <pattern>...
  local package=$1 listing
  shift
  listing=$(contents "$package")
  for pattern in "$@"; do
    grep -Eq "$pattern" <<<"$listing" || { printf '%s\n' "$listing"; fail "$(basename "$package"): no file matching $pattern"; }
  done
}
lib='/usr/lib/[a-z0-9_]+-linux-[a-z0-9_]+'
expect_files "$runtime" '^/usr/bin/securesocket-server$' '^/usr/bin/securesocket-client$' \
  '^/usr/share/man/man1/securesocket-server\.1\.gz$' '^/usr/share/man/man1/securesocket-client\.1\.gz$' \
  '^/usr/lib/systemd/system/securesocket-server\.service$' \
  '^/usr/lib/systemd/system/securesocket-server@\.service$' \
  '^/usr/share/doc/securesocket/deploy\.md$' '^/usr/share/doc/securesocket/examples/haproxy\.cfg$' \
  '^/usr/share/doc/securesocket/copyright$' '^/usr/share/doc/securesocket/changelog\.gz$' \
  '^/usr/share/doc/securesocket/examples/socket\.conf$' \
  '^/usr/share/doc/securesocket/protocol\.md$' '^/usr/share/doc/securesocket/security\.md$' \
  '^/etc/securesocket/socket\.conf$'
# The configuration file is the package's conffile: an upgrade keeps the
# operator's edits.
conffiles=$(dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./conffiles)
[ "$conffiles" = "/etc/securesocket/socket.conf" ] || fail "conffiles: $conffiles"
expect_files "$development" '^/usr/include/securesocket/TCPSocket\.h$' "^$lib/libsecuresocket\.a$" \
  "^$lib/pkgconfig/securesocket\.pc$" "^$lib/cmake/SecureSocket/SecureSocketConfig\.cmake$" \
  "^$lib/cmake/SecureSocket/SecureSocketTargets\.cmake$" \
  '^/usr/share/doc/libsecuresocket-dev/copyright$' '^/usr/share/doc/libsecuresocket-dev/changelog\.gz$' \
  '^/usr/share/doc/libsecuresocket-dev/library\.md$' '^/usr/share/doc/libsecuresocket-dev/protocol\.md$' \
  '^/usr/share/doc/libsecuresocket-dev/security\.md$' '^/usr/share/doc/libsecuresocket-dev/deploy\.md$' \
  '^/usr/share/doc/libsecuresocket-dev/examples/echo_client\.cpp$' \
  '^/usr/share/doc/libsecuresocket-dev/examples/echo_server\.cpp$'
if contents "$runtime" | grep -E '\.a$|^/usr/include/'; then fail "the runtime package holds development files"; fi
if contents "$development" | grep -E '^/usr/bin/'; then fail "the development package holds programs"; fi
if contents "$runtime" "$development" | grep -Ex '/usr/bin/(server|client)|/usr/include/TCPSocket\.h'; then
  fail "a generic name is installed"
fi

depends=$(dpkg-deb -f "$runtime" Depends)
echo "securesocket Depends: $depends"
[[ ", $depends," =~ ,\ libcrypto\+\+[0-9]+[\ ,] ]] || fail "securesocket does not depend on Crypto++'s runtime package"
[[ ", $depends," =~ ,\ libssl[0-9]+[a-z]*[\ ,] ]] || fail "securesocket does not depend on OpenSSL's runtime package"
depends=$(dpkg-deb -f "$development" Depends)
echo "libsecuresocket-dev Depends: $depends"
[[ ", $depends," == *", libcrypto++-dev,"* ]] || fail "libsecuresocket-dev does not depend on libcrypto++-dev"
[[ ", $depends," == *", libssl-dev,"* ]] || fail "libsecuresocket-dev does not depend on libssl-dev"
for package in "$runtime" "$development"; do
  maintainer=$(dpkg-deb -f "$package" Maintainer)
  [[ $maintainer =~ ^[^@\<]+\ \<[^@]+@[^@]+\>$ && $maintainer != *@localhost* ]] || fail "Maintainer: $maintainer"
done

# --- The unpacked packages.
root=$scratch/root
mkdir "$root"
for package in "${packages[@]}"; do dpkg-deb -x "$package" "$root"; done
# The packaged message budget fits the unit's memory bound, with room for
# the rest of the server.
budget=$(sed -n 's/^message-memory-limit = \([0-9]*\)$/\1/p' "$root/etc/securesocket/socket.conf")
bound=$(sed -n 's/^MemoryMax=\([0-9]*\)G$/\1/p' "$root/usr/lib/systemd/system/securesocket-server.service")
[ -n "$budget" ] && [ -n "$bound" ] && [ "$budget" -lt $((bound * 1024 * 1024 * 1024 - 512 * 1024 * 1024)) ] ||
  fail "message-memory-limit '$budget' does not fit MemoryMax=${bound}G"
pc=$(find "$root" -name securesocket.pc)
grep -qx 'prefix=/usr' "$pc" || { cat "$pc"; fail "securesocket.pc does not use prefix /usr"; }
# Nothing in the packages tells where they were built.
if grep -rlF -e "$source_dir" -e "$scratch" "$root"; then fail "the packages hold build paths"; fi
zcat "$root/usr/share/doc/securesocket/changelog.gz" | head -n1 | grep -q "^securesocket ($(dpkg-deb -f "$runtime" Version)) " ||
  fail "the changelog does not start with the package's version"

# The programs answer --help, --version and --fingerprint from where they lie.
work=$scratch/work
mkdir -p "$work/bin"
for program in securesocket-server securesocket-client; do
  out=$(cd "$work" && bounded "$root/usr/bin/$program" --help </dev/null) || fail "$program --help"
  [[ $out == "Usage: $program "* ]] || fail "$program --help printed: $out"
  out=$(cd "$work" && bounded "$root/usr/bin/$program" --version </dev/null) || fail "$program --version"
  [ "$out" = "$program (securesocket) $(dpkg-deb -f "$runtime" Version)" ] || fail "$program --version printed: $out"
  if [ "$program" = securesocket-server ]; then
    # The server makes no key pair for --fingerprint: it says there is none.
    status=0
    err=$(cd "$work" && bounded "$root/usr/bin/$program" --fingerprint 2>&1 >/dev/null </dev/null) || status=$?
    [ "$status" -eq 255 ] && [[ $err == "$program: no key pair in "* ]] || fail "$program --fingerprint without keys: $status $err"
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:17 -outform DER \
      -out "$work/bin/private.key" 2>/dev/null
    openssl pkey -inform DER -in "$work/bin/private.key" -pubout -outform DER -out "$work/bin/public.key"
  fi
  out=$(cd "$work" && bounded "$root/usr/bin/$program" --fingerprint </dev/null) || fail "$program --fingerprint"
  [[ $out =~ ^SHA256:[A-Za-z0-9+/]{43}$ ]] || fail "$program --fingerprint printed: $out"
  echo "$program: --help, --version, --fingerprint"
done

bash "$(dirname "$0")/systemd_unit.sh" "$root/usr/lib/systemd/system/securesocket-server.service" \
  "$root/usr/bin/securesocket-server" || fail "the packaged service unit"
bash "$(dirname "$0")/systemd_template.sh" "$root/usr/lib/systemd/system/securesocket-server@.service" \
  "$root/usr/bin/securesocket-server" "$root/etc/securesocket/socket.conf" || fail "the packaged template unit"

# The CMake package is relocatable: the unpacked tree works from where it lies.
examples=$root/usr/share/doc/libsecuresocket-dev/examples
build_examples_cmake "$root/usr" "$examples" "$scratch/examples"
check_keyinfo "$scratch/examples/keyinfo"
check_echo_examples "$scratch/examples" "$root/usr/bin/securesocket-server" "$root/usr/bin/securesocket-client" \
  "$scratch/echo-cmake"
export PKG_CONFIG_PATH=$(dirname "$pc")
build_examples_pkgconfig "$examples" "$scratch/examples-pc" "" --define-variable=prefix="$root/usr"
check_echo_examples "$scratch/examples-pc" "$root/usr/bin/securesocket-server" "$root/usr/bin/securesocket-client" \
  "$scratch/echo-pc"
check_consumer "$root/usr" "$scratch/consumer"

echo "Debian packages: all checks passed"
