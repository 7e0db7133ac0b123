// SPDX-License-Identifier: MIT
// An IPv4 or IPv6 socket address, as the transport binds, connects and
// accepts with it. TCPSocket itself only ever makes IPv4 ones. Not part of
// the library's interface.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace securesocket {

class SocketAddress {
public:
    // No address yet: the family is AF_UNSPEC.
    SocketAddress();

    // The numeric address text of family (AF_INET: a dotted quad only;
    // AF_INET6: any form inet_pton reads; AF_UNSPEC: either) with port;
    // nothing for other text.
    static std::optional<SocketAddress> numeric(const std::string& text, int port, int family = AF_UNSPEC);
    // The first address of family that the resolver finds for host; with
    // AF_UNSPEC, the first IPv4 one, or else the first IPv6 one. Throws
    // the Failure "Could not resolve hostname <host>", with the resolver's
    // reason.
    static SocketAddress resolve(const std::string& host, int port, int family);

    int family() const { return storage.ss_family; }
    int port() const;
    // The address alone as numeric text ("127.0.0.1", "::1"): an IPv6 one in
    // RFC 5952's canonical form, the one spelling of each address.
    std::string hostText() const;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    socklen_t length() const { return size; }
    // For a call that fills the address in (accept, getsockname): room for
    // either family, and the length it reports.
    sockaddr* room() { return reinterpret_cast<sockaddr*>(&storage); }
    socklen_t capacity() const { return sizeof storage; }
    void setLength(socklen_t length) { size = length; }

private:
    sockaddr_storage storage;
    socklen_t size;
};

}  // namespace securesocket
