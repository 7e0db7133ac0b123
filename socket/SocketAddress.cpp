// SPDX-License-Identifier: MIT
#include "SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "Failure.h"
#include "FailureReason.h"

namespace securesocket {

namespace {

std::uint16_t networkPort(int port) { return htons(static_cast<std::uint16_t>(port)); }

}  // namespace

SocketAddress::SocketAddress() : size(0) {
    std::memset(&storage, 0, sizeof storage);
    storage.ss_family = AF_UNSPEC;
}

std::optional<SocketAddress> SocketAddress::numeric(const std::string& text, int port, int family) {
    SocketAddress address;
    if (family != AF_INET6) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        // Dotted quads only: inet_addr would take "127.1" or hexadecimal
        // parts, and turn text it cannot read into 255.255.255.255.
        if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = networkPort(port);
            address.size = sizeof(sockaddr_in);
            return address;
        }
    }
    if (family != AF_INET) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = networkPort(port);
            address.size = sizeof(sockaddr_in6);
            return address;
        }
    }
    return std::nullopt;
}

SocketAddress SocketAddress::resolve(const std::string& host, int port, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (resolved != 0 || found == nullptr) {
        const std::string reason = resolved == EAI_SYSTEM ? systemErrorText(errno) : ::gai_strerror(resolved);
        throw Failure("Could not resolve hostname " + host, reason);
    }
    SocketAddress address;
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.size = found->ai_addrlen;
    ::freeaddrinfo(found);
    if (address.family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = networkPort(port);
    else
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = networkPort(port);
    return address;
}

int SocketAddress::port() const {
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    return 0;
}

std::string SocketAddress::hostText() const {
    char text[INET6_ADDRSTRLEN] = "";
    if (family() == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
    else if (family() == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    return text;
}

}  // namespace securesocket
