// SPDX-License-Identifier: MIT
// TCPSocket::connect with a bound of the caller's on the wait for the peer's
// answer, for a program that offers its user one; the façade keeps the
// system's bound. Not part of the library's interface.
#pragma once

#include <string>

#include "TCPSocket.h"

namespace securesocket {

// As socket.connect(hostText, port), with the same messages, but a peer
// that has not answered by deadline fails it with the system's words for
// ETIMEDOUT, as the system's own bound does once it runs out.
void connectBefore(TCPSocket& socket, const std::string& hostText, int port, TCPSocket::Deadline deadline);

}  // namespace securesocket
