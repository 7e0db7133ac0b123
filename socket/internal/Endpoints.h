// SPDX-License-Identifier: MIT
// The programs' endpoints of either family on a TCPSocket, whose own
// create, bind and connect stay IPv4: the same steps with the same
// messages, given an IPv6 address where the programs have one. Not part of
// the library's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "TCPSocket.h"

namespace securesocket {

// Makes socket bound to addressText and port, ready to listen: an IPv6 one
// when the text is an IPv6 address, otherwise TCPSocket's own create and
// bind with their messages. Its address may be bound again at once after a
// restart. Throws SocketException; the socket may be left open.
void bindToAddress(TCPSocket& socket, const std::string& addressText, int port);

// Listens on the bound socket; its accepts then never wait.
void listenWithoutWaiting(TCPSocket& socket, int backlog);

// TCPSocket::connect with the address family chosen: AF_INET is connect
// itself; AF_INET6 an IPv6 address only; AF_UNSPEC the first IPv4 address
// of the host, or else its first IPv6 one. The socket, made by create, is
// made again for the address's family if that differs. A peer that has not
// answered by deadline fails it with the system's words for ETIMEDOUT, as
// the system's own bound does once it runs out; kNoDeadline keeps that bound.
void connectToHost(TCPSocket& socket, const std::string& hostText, int port, int family,
                   TCPSocket::Deadline deadline);

// Whether a read, or on a listener an accept, would find something now.
bool readableNow(TCPSocket& socket);

}  // namespace securesocket

// The reason of a message that moved slower than its connection's pace
// allows (setMessagePace), read or written.
inline constexpr const char* kTooSlow = "slower than the minimum rate";

namespace securesocket {

// The bounds on a session's messages, for a server's worker. Between
// messages the next one's first byte must come within idleLimit, or the
// read fails as at a read deadline (kReadTimedOut). A message under way,
// read or written, must move at least bytesPerWindow in each window, back to
// back from its first byte, or the read or write fails with the reason
// kTooSlow. Zero turns a bound off.
void setMessagePace(TCPSocket& socket, std::chrono::milliseconds idleLimit, std::uint64_t bytesPerWindow,
                    std::chrono::milliseconds window);
// The connection is between messages from now: called after each whole
// message, and after the caller held one up itself. Not while a read or a
// write is under way.
void restartPace(TCPSocket& socket);
// True once the peer has closed its side or the connection has failed;
// never waits.
bool peerHasGone(TCPSocket& socket);

}  // namespace securesocket
