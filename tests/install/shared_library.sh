#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks an installed libsecuresocket.so: the link leads to the library whose
# SONAME is libsecuresocket.so.1, which names Crypto++, libcrypto and libssl as the
# libraries it needs and exports the installed headers' declarations and nothing
# else: no internal part, no Crypto++ or standard library code compiled into
# it, which a consumer would otherwise bind to.
#
#   shared_library.sh <path of libsecuresocket.so>
set -euo pipefail

link=$1
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
for tool in readelf nm c++filt; do
  command -v "$tool" >/dev/null || { echo "$tool not found: skipped"; exit 77; }
done

[ -L "$link" ] || fail "$link is not a link"
[ "$(readlink "$link")" = libsecuresocket.so.1 ] || fail "$link leads to $(readlink "$link"), not libsecuresocket.so.1"
library=$(readlink -f "$link")
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$soname" = libsecuresocket.so.1 ] || fail "SONAME of $library: '$soname'"
echo "SONAME: $soname ($(basename "$library"))"
needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
echo "NEEDED: $needed"
for dependency in libcrypto++.so libcrypto.so libssl.so; do
  [[ " $needed" == *" $dependency."* ]] || fail "the library does not name $dependency"
done

exported=$(nm -D --defined-only "$library" | awk '{print $3}' | c++filt)
public='^((typeinfo|typeinfo name|vtable) for )?(SocketException|TCPSocket|ReadDeadline|TlsIdentity|securesocket::wire)(::|$)'
public+='|^(lastFailureReason|printableText|parsePublicKeyMessage|fingerprintOf|fingerprintOfKeyFiles'
public+='|exchangeKeysAsServer|exchangeKeysAsClient|adoptListenerKeys|handshakeTlsAsServer|handshakeTlsAsClient)(\[abi:cxx11\])?\('
if grep -Ev "$public" <<<"$exported"; then fail "the library exports the symbols above, which no installed header declares"; fi
for symbol in 'TCPSocket::send(' 'exchangeKeysAsServer(' 'securesocket::wire::plainFrame(' 'SocketException::getMessage' \
  'handshakeTlsAsClient(' 'TlsIdentity::fingerprint'; do
  grep -qF "$symbol" <<<"$exported" || fail "the library does not export $symbol"
done
echo "exports: $(wc -l <<<"$exported") symbols, all of the installed headers"
