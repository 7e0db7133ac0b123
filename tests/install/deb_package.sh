#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian source package and its binary packages as scripts/package
# makes them (dpkg-buildpackage on a copy of the tree, the library's own tests
# left out: the suite around this test has run them), has lintian --pedantic
# check all of them, and checks what they hold: securesocket with the
# programs, their manual pages, the units, the conffile and the system user,
# libsecuresocket1 with the shared library, libsecuresocket-dev with its link,
# the headers, the CMake and pkg-config files, the guide and the examples.
# From the unpacked packages: the programs' command line, the units, the
# examples and the consumer built against them.
#
# As root, on a machine where none of the three is installed, it then installs
# them with apt-get: the system user and the state directory made, the unit's
# enable link made by deb-systemd-helper, the installed units verified, the
# library registered by its SONAME, the examples and the consumer built
# against /usr; installs them once more (the upgrade path of the maintainer
# scripts); removes them (every file gone but the conffile) and purges them
# (the conffile, the state directory and the enable link gone, the system
# user kept, as for every package's system user). Where systemd is not
# PID 1, as in a container, the unit cannot start: deb-systemd-invoke does
# nothing then, and what the running service does is not checked here.
#
#   deb_package.sh <source dir> <generator> <c++ compiler>
# Exits 77 (skipped) where dpkg-buildpackage or debhelper is not available,
# and after the checks of the packages when not root or when a package of
# the project is already installed, saying which.
set -euo pipefail

source_dir=$1 generator=$2 compiler=$3
for tool in dpkg-buildpackage dpkg-deb dh; do
  command -v "$tool" >/dev/null || { echo "$tool not found: skipped (scripts/install-deps installs it)"; exit 77; }
done
command -v lintian >/dev/null || { echo "FAIL: lintian not found (scripts/install-deps installs it)"; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/securesocket-deb-XXXXXX")
installed_here=""
cleanup() {
  # Packages this test installed go again, whatever failed.
  [ -z "$installed_here" ] || dpkg --purge securesocket libsecuresocket-dev libsecuresocket1 >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
bounded() { timeout --kill-after=10 300 "$@"; }
# shellcheck source=examples.sh
source "$(dirname "$0")/examples.sh"
# shellcheck source=unit_checks.sh
source "$(dirname "$0")/unit_checks.sh"

start=$(date +%s)
timeout --kill-after=10 900 "$source_dir/scripts/package" --build="$scratch/build" --output="$scratch/deb" \
  --jobs=4 --nocheck >"$scratch/package.log" 2>&1 || { cat "$scratch/package.log"; fail "scripts/package"; }
echo "source and binary packages built in $(($(date +%s) - start)) s"
shopt -s nullglob
runtime=$(echo "$scratch"/deb/securesocket_*.deb)
library=$(echo "$scratch"/deb/libsecuresocket1_*.deb)
development=$(echo "$scratch"/deb/libsecuresocket-dev_*.deb)
changes=("$scratch"/deb/securesocket_*.changes)
dsc=("$scratch"/deb/securesocket_*.dsc)
[ -f "$runtime" ] && [ -f "$library" ] && [ -f "$development" ] && [ ${#changes[@]} -eq 1 ] && [ ${#dsc[@]} -eq 1 ] ||
  { ls "$scratch/deb"; fail "expected the .dsc, the .changes, securesocket, libsecuresocket1 and libsecuresocket-dev"; }
packages=("$runtime" "$library" "$development")
echo "packages: $(basename "${dsc[0]}") ${packages[*]##*/}"

# --- lintian --pedantic on the source package and the binary packages: every
# tag at the levels error to pedantic is either absent or overridden, with
# the reason beside it in debian/.
lintian_log=$scratch/lintian.log
status=0
bounded lintian --allow-root --pedantic --display-info --fail-on error,warning,info,pedantic \
  "${changes[0]}" >"$lintian_log" 2>&1 || status=$?
cat "$lintian_log"
[ "$status" -eq 0 ] || fail "lintian --pedantic reported tags that are not overridden"
echo "lintian --pedantic: nothing but the overridden tags"

# --- The versions: upstream's, with a Debian revision.
version=$(dpkg-deb -f "$runtime" Version)
upstream=${version%-*}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+-[0-9]+$ ]] || fail "version $version has no Debian revision"
for package in "$library" "$development"; do
  [ "$(dpkg-deb -f "$package" Version)" = "$version" ] || fail "$(basename "$package") is not version $version"
done
grep -qx "Version: $version" "${dsc[0]}" || fail "the .dsc is not version $version"

# --- What each package holds, and what no package may claim.
contents() { dpkg-deb -c "$1" | awk '{ print ($1 ~ /^l/) ? $(NF-2) : $NF }' | sed 's|^\./|/|'; }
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
  '^/lib/systemd/system/securesocket-server\.service$' \
  '^/lib/systemd/system/securesocket-server@\.service$' \
  '^/usr/lib/sysusers\.d/securesocket\.conf$' '^/usr/lib/tmpfiles\.d/securesocket\.conf$' \
  '^/usr/share/doc/securesocket/deploy\.md$' '^/usr/share/doc/securesocket/examples/haproxy\.cfg$' \
  '^/usr/share/doc/securesocket/copyright$' '^/usr/share/doc/securesocket/changelog\.Debian\.gz$' \
  '^/usr/share/doc/securesocket/examples/socket\.conf$' \
  '^/usr/share/doc/securesocket/protocol\.md$' '^/usr/share/doc/securesocket/security\.md$' \
  '^/etc/securesocket/socket\.conf$'
expect_files "$library" "^$lib/libsecuresocket\.so\.1$" "^$lib/libsecuresocket\.so\.$upstream$" \
  '^/usr/share/doc/libsecuresocket1/copyright$' '^/usr/share/doc/libsecuresocket1/changelog\.Debian\.gz$'
expect_files "$development" '^/usr/include/securesocket/TCPSocket\.h$' '^/usr/include/securesocket/WireFormat\.h$' \
  '^/usr/include/securesocket/KeyExchangeRoles\.h$' '^/usr/include/securesocket/TlsRoles\.h$' "^$lib/libsecuresocket\.so$" \
  "^$lib/pkgconfig/securesocket\.pc$" "^$lib/cmake/SecureSocket/SecureSocketConfig\.cmake$" \
  "^$lib/cmake/SecureSocket/SecureSocketTargets\.cmake$" \
  '^/usr/share/doc/libsecuresocket-dev/copyright$' '^/usr/share/doc/libsecuresocket-dev/changelog\.Debian\.gz$' \
  '^/usr/share/doc/libsecuresocket-dev/library\.md$' '^/usr/share/doc/libsecuresocket-dev/protocol\.md$' \
  '^/usr/share/doc/libsecuresocket-dev/security\.md$' '^/usr/share/doc/libsecuresocket-dev/deploy\.md$' \
  '^/usr/share/doc/libsecuresocket-dev/examples/CMakeLists\.txt$' \
  '^/usr/share/doc/libsecuresocket-dev/examples/keyinfo\.cpp$' \
  '^/usr/share/doc/libsecuresocket-dev/examples/echo_client\.cpp$' \
  '^/usr/share/doc/libsecuresocket-dev/examples/echo_server\.cpp$' \
  '^/usr/share/doc/libsecuresocket-dev/examples/tls_echo_client\.cpp$' \
  '^/usr/share/doc/libsecuresocket-dev/examples/tls_echo_server\.cpp$'
if contents "$runtime" "$library" | grep -E '\.a$|/libsecuresocket\.so$|^/usr/include/'; then
  fail "a runtime package holds development files"
fi
if contents "$library" "$development" | grep -E '^/usr/bin/|^/etc/'; then fail "a library package holds programs or settings"; fi
if contents "${packages[@]}" | grep -Ex '/usr/bin/(server|client)|/usr/include/TCPSocket\.h'; then
  fail "a generic name is installed"
fi
# The configuration file is the package's conffile: an upgrade keeps the
# operator's edits.
conffiles=$(dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./conffiles)
[ "$conffiles" = "/etc/securesocket/socket.conf" ] || fail "conffiles: $conffiles"
# The library's consumers depend on at least this release of it.
shlibs=$(dpkg-deb --ctrl-tarfile "$library" | tar -xO ./shlibs)
[ "$shlibs" = "libsecuresocket 1 libsecuresocket1 (>= $upstream)" ] || fail "shlibs: $shlibs"

depends_on() {  # <package> <regular expression of one dependency>
  local depends
  depends=$(dpkg-deb -f "$1" Depends)
  [[ ", $depends," =~ ,\ $2[\ ,] ]] || fail "$(basename "$1") does not depend on $2: $depends"
}
for package in "$runtime" "$library"; do
  depends_on "$package" 'libcrypto\+\+[0-9]+'
  depends_on "$package" 'libssl[0-9]+[a-z]*'
done
depends_on "$development" "libsecuresocket1 \(= ${version//./\\.}\)"
depends_on "$development" 'libcrypto\+\+-dev'
depends_on "$development" 'libssl-dev'
# The programs carry the library's code, so that an upgrade of the library
# alone cannot change them.
if dpkg-deb -f "$runtime" Depends | grep -q libsecuresocket; then fail "securesocket depends on the library package"; fi
for package in "${packages[@]}"; do
  maintainer=$(dpkg-deb -f "$package" Maintainer)
  [[ $maintainer =~ ^[^@\<]+\ \<[^@]+@[^@]+\>$ && $maintainer != *@localhost* ]] || fail "Maintainer: $maintainer"
done
echo "contents, conffile, shlibs and dependencies as expected"

# --- The unpacked packages.
root=$scratch/root
mkdir "$root"
for package in "${packages[@]}"; do dpkg-deb -x "$package" "$root"; done
# The packaged message budget fits the unit's memory bound, with room for
# the rest of the server.
budget=$(sed -n 's/^message-memory-limit = \([0-9]*\)$/\1/p' "$root/etc/securesocket/socket.conf")
bound=$(sed -n 's/^MemoryMax=\([0-9]*\)G$/\1/p' "$root/lib/systemd/system/securesocket-server.service")
[ -n "$budget" ] && [ -n "$bound" ] && [ "$budget" -lt $((bound * 1024 * 1024 * 1024 - 512 * 1024 * 1024)) ] ||
  fail "message-memory-limit '$budget' does not fit MemoryMax=${bound}G"
pc=$(find "$root" -name securesocket.pc)
grep -qx 'prefix=/usr' "$pc" || { cat "$pc"; fail "securesocket.pc does not use prefix /usr"; }
# Nothing in the packages tells where they were built.
if grep -rlF -e "$source_dir" -e "$scratch" "$root"; then fail "the packages hold build paths"; fi
zcat "$root/usr/share/doc/securesocket/changelog.Debian.gz" | head -n1 | grep -q "^securesocket ($version) " ||
  fail "the changelog does not start with the package's version"
libdir=$(dirname "$(find "$root" -name libsecuresocket.so)")
bash "$(dirname "$0")/shared_library.sh" "$libdir/libsecuresocket.so" || fail "the packaged shared library"

# The programs answer --help, --version and --fingerprint from where they lie.
work=$scratch/work
mkdir -p "$work/bin"
for program in securesocket-server securesocket-client; do
  out=$(cd "$work" && bounded "$root/usr/bin/$program" --help </dev/null) || fail "$program --help"
  [[ $out == "Usage: $program "* ]] || fail "$program --help printed: $out"
  out=$(cd "$work" && bounded "$root/usr/bin/$program" --version </dev/null) || fail "$program --version"
  [ "$out" = "$program (securesocket) $upstream" ] || fail "$program --version printed: $out"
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

bash "$(dirname "$0")/systemd_unit.sh" "$root/lib/systemd/system/securesocket-server.service" \
  "$root/usr/bin/securesocket-server" || fail "the packaged service unit"
bash "$(dirname "$0")/systemd_template.sh" "$root/lib/systemd/system/securesocket-server@.service" \
  "$root/usr/bin/securesocket-server" "$root/etc/securesocket/socket.conf" || fail "the packaged template unit"

# The CMake package is relocatable: the unpacked tree works from where it
# lies. The examples built with pkg-config's flags find the library through
# the loader's path.
examples=$root/usr/share/doc/libsecuresocket-dev/examples
build_examples_cmake "$root/usr" "$examples" "$scratch/examples"
check_keyinfo "$scratch/examples/keyinfo"
check_echo_examples "$scratch/examples" "$root/usr/bin/securesocket-server" "$root/usr/bin/securesocket-client" \
  "$scratch/echo-cmake"
PKG_CONFIG_PATH=$(dirname "$pc") build_examples_pkgconfig "$examples" "$scratch/examples-pc" "" \
  --define-variable=prefix="$root/usr"
LD_LIBRARY_PATH=$libdir check_echo_examples "$scratch/examples-pc" "$root/usr/bin/securesocket-server" \
  "$root/usr/bin/securesocket-client" "$scratch/echo-pc"
check_consumer "$root/usr" "$scratch/consumer"
echo "the unpacked packages: all checks passed"

# --- Installed, upgraded, removed and purged.
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: installing, upgrading, removing and purging the packages skipped"
  exit 77
fi
for name in securesocket libsecuresocket1 libsecuresocket-dev; do
  if dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null | grep -qvx 'not-installed'; then
    echo "$name is already on this machine: left alone, installing the packages skipped"
    exit 77
  fi
done
apt_install() {
  DEBIAN_FRONTEND=noninteractive bounded apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=120 "$@" >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt-get install $*"; }
}
installed_here=yes
apt_install "${packages[@]}"
for name in securesocket libsecuresocket1 libsecuresocket-dev; do
  [ "$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name")" = "installed $version" ] || fail "$name is not installed"
done
echo "installed: ${packages[*]##*/}"

# The system user the units take, and its state directory as the units'
# StateDirectory= lays it out.
user=securesocket-server
entry=$(getent passwd "$user") || fail "no system user $user"
IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
[ "$uid" -lt 1000 ] && [ "$home" = /var/lib/securesocket ] && [[ $shell == */nologin ]] ||
  fail "the user $user is not a system user without a login: $entry"
[ "$(readlink /var/lib/securesocket)" = private/securesocket ] || fail "/var/lib/securesocket is not the link into private/"
for dir in /var/lib/private/securesocket /var/lib/private/securesocket/bin; do
  [ "$(stat -c '%U %a' "$dir")" = "$user 700" ] || fail "$dir: $(stat -c '%U %a' "$dir")"
done
[ "$(stat -c '%U %a' /var/lib/private)" = "root 700" ] || fail "/var/lib/private: $(stat -c '%U %a' /var/lib/private)"
echo "system user $user ($uid) and its state directory"

# Enabled on installation: deb-systemd-helper makes the link whether systemd
# runs or not.
wants=/etc/systemd/system/multi-user.target.wants/securesocket-server.service
[ "$(readlink "$wants")" = /lib/systemd/system/securesocket-server.service ] || fail "no enable link $wants"
if [ -d /run/systemd/system ]; then
  systemctl is-active --quiet securesocket-server.service || fail "the service did not start on installation"
  echo "enabled and started"
else
  echo "enabled ($wants); systemd is not running here, so the start and the restart on upgrade are not checked"
fi
verify_unit /lib/systemd/system/securesocket-server.service
verify_unit /lib/systemd/system/securesocket-server@5001.service
echo "systemd-analyze verify: the installed units"

# The library as the loader knows it, and consumers of the installed -dev package.
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
ldconfig -p | grep -Eq "libsecuresocket\.so\.1 .*=> (/usr)?/lib/$multiarch/libsecuresocket\.so\.1$" ||
  fail "ldconfig does not know libsecuresocket.so.1"
bash "$(dirname "$0")/shared_library.sh" "/usr/lib/$multiarch/libsecuresocket.so" || fail "the installed shared library"
examples=/usr/share/doc/libsecuresocket-dev/examples
build_examples_cmake /usr "$examples" "$scratch/installed-examples"
check_keyinfo "$scratch/installed-examples/keyinfo"
build_examples_pkgconfig "$examples" "$scratch/installed-examples-pc" ""
check_echo_examples "$scratch/installed-examples-pc" /usr/bin/securesocket-server /usr/bin/securesocket-client \
  "$scratch/installed-echo"
check_consumer /usr "$scratch/installed-consumer"
echo "the examples and the consumer built against the installed packages"

# The same version again takes the upgrade path of the maintainer scripts;
# the operator's edit of the conffile stays.
echo "# edited" >>/etc/securesocket/socket.conf
apt_install --reinstall "${packages[@]}"
tail -n1 /etc/securesocket/socket.conf | grep -qx '# edited' || fail "reinstalling replaced the edited conffile"
[ -L "$wants" ] || fail "the enable link went on upgrade"
echo "installed again over itself: the edited conffile and the enable link kept"

# Removed: nothing of the packages is left but the conffile.
files=$(contents "${packages[@]}" | grep -v '/$' | sort -u)
DEBIAN_FRONTEND=noninteractive bounded dpkg --remove securesocket libsecuresocket-dev libsecuresocket1 >"$scratch/remove.log" 2>&1 ||
  { cat "$scratch/remove.log"; fail "dpkg --remove"; }
left=$(while read -r file; do [ ! -e "$file" ] && [ ! -L "$file" ] || echo "$file"; done <<<"$files")
[ "$left" = /etc/securesocket/socket.conf ] || fail "after removal, left: $left"
echo "removed: only the conffile is left"

# Purged: the conffile, the state directory and the enable link go; the
# system user stays.
DEBIAN_FRONTEND=noninteractive bounded dpkg --purge securesocket libsecuresocket-dev libsecuresocket1 >"$scratch/purge.log" 2>&1 ||
  { cat "$scratch/purge.log"; fail "dpkg --purge"; }
installed_here=""
for path in /etc/securesocket /var/lib/securesocket /var/lib/private/securesocket "$wants" \
            /var/lib/systemd/deb-systemd-helper-enabled/securesocket-server.service.dsh-also \
            /usr/include/securesocket "/usr/lib/$multiarch/cmake/SecureSocket" \
            /usr/share/doc/securesocket /usr/share/doc/libsecuresocket1 /usr/share/doc/libsecuresocket-dev; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "after purging, $path is left"
done
for name in securesocket libsecuresocket1 libsecuresocket-dev; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || echo not-installed)
  [ "$status" = not-installed ] || fail "$name is $status after purging"
done
getent passwd "$user" >/dev/null || fail "purging removed the system user"
echo "purged: no file of the packages left; the system user $user kept"

echo "Debian packages: all checks passed"
