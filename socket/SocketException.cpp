// SPDX-License-Identifier: MIT
#include <cstring>

#include "Internal.h"
#include "TCPSocket.h"

namespace {

// Beside the exception rather than in it: the message stays the fixed text
// the programs print, and a program that wants the system's words asks.
thread_local std::string failureReason;

}  // namespace

SocketException::SocketException(const std::string& message) : message(message) { failureReason.clear(); }

std::string SocketException::getMessage() const { return message; }

SocketException systemFailure(const std::string& message, int error) {
    return failureBecause(message, error == 0 ? std::string() : systemErrorText(error));
}

SocketException failureBecause(const std::string& message, const std::string& reason) {
    SocketException failure(message);
    failureReason = reason;
    return failure;
}

std::string lastFailureReason() { return failureReason; }

void securesocket::noteFailureReason(const std::string& reason) { failureReason = reason; }

std::string systemErrorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}
