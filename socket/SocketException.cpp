// SPDX-License-Identifier: MIT
#include "TCPSocket.h"

SocketException::SocketException(const std::string& message) : message(message) {}

std::string SocketException::getMessage() const { return message; }
