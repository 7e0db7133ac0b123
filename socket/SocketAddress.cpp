// SPDX-License-Identifier: MIT
#include "SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Failure.h"
#include "FailureReason.h"

namespace securesocket {

namespace {

std::uint16_t networkPort(int port) { return htons(static_cast<std::uint16_t>(port)); }

// The resolver's answers in its order: with no family asked for, the first
// IPv4 address, so that a name with both kinds reaches what an IPv4 client
// always reached, and an IPv6 one only for a name that has no other.
const addrinfo* chosenAnswer(const addrinfo* answers, int family) {
    if (family == AF_UNSPEC)
        for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next)
            if (answer->ai_family == AF_INET) return answer;
    for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next)
        if (answer->ai_family == AF_INET || answer->ai_family == AF_INET6) return answer;
    return nullptr;
}

// RFC 5952's one spelling: lower-case hexadecimal without leading zeros, the
// longest run of two or more zero groups (the first of equal ones) as "::",
// and an IPv4-mapped address with its IPv4 part as a dotted quad.
std::string canonicalIPv6Text(const in6_addr& address) {
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        char quad[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, address.s6_addr + 12, quad, sizeof quad);
        return std::string("::ffff:") + quad;
    }
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
    int runStart = -1;
    int runLength = 1;  // a lone zero group is written out
    for (int i = 0; i < 8;) {
        int end = i;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - i > runLength) {
            runStart = i;
            runLength = end - i;
        }
        i = end == i ? i + 1 : end;
    }
    std::string text;
    char group[5];
    for (int i = 0; i < 8; ++i) {
        if (i == runStart) {
            text += "::";
            i += runLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        std::snprintf(group, sizeof group, "%x", static_cast<unsigned>(groups[i]));
        text += group;
    }
    return text;
}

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
    const addrinfo* chosen = chosenAnswer(found, family);
    if (chosen == nullptr) {
        ::freeaddrinfo(found);
        throw Failure("Could not resolve hostname " + host, ::gai_strerror(EAI_ADDRFAMILY));
    }
    SocketAddress address;
    std::memcpy(&address.storage, chosen->ai_addr, chosen->ai_addrlen);
    address.size = chosen->ai_addrlen;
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
    if (family() == AF_INET6)
        return canonicalIPv6Text(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
    char text[INET_ADDRSTRLEN] = "";
    if (family() == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    return text;
}

}  // namespace securesocket
