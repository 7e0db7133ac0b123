// SPDX-License-Identifier: MIT
// Making failures that carry their reason, for the library and the programs
// on it; a library user only reads the reason, with lastFailureReason().
#pragma once

#include <string>

#include "SystemErrorText.h"
#include "TCPSocket.h"

// A SocketException whose reason is the system's error number error
// (errno), or that has none when error is 0.
SocketException systemFailure(const std::string& message, int error);
// A SocketException with a reason in words of its own.
SocketException failureBecause(const std::string& message, const std::string& reason);
