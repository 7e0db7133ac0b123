// SPDX-License-Identifier: MIT
#include <cstring>

#include "Failure.h"
#include "FailureReason.h"
#include "Internal.h"
#include "TCPSocket.h"

namespace {

// What the accessors report: beside the exception rather than in it, so that
// its message stays the fixed text the programs print. Filled only where a
// Failure becomes a SocketException, and by the few calls that report a
// failure without one.
thread_local std::string failureReason;
thread_local int acceptError = 0;
thread_local int readError = 0;
thread_local bool failedWriting = false;

}  // namespace

SocketException::SocketException(const std::string& message) : message(message) {
    failureReason.clear();
    failedWriting = false;
}

std::string SocketException::getMessage() const { return message; }

namespace securesocket {

Failure Failure::system(std::string message, int error, Kind kind) {
    return Failure(std::move(message), error == 0 ? std::string() : systemErrorText(error), error, kind);
}

SocketException Failure::raised() const {
    SocketException exception(text);
    failureReason = why;
    if (kind == Kind::read) readError = number;
    if (kind == Kind::accept) acceptError = number;
    failedWriting = kind == Kind::write;
    return exception;
}

void noteFailureReason(const std::string& reason) { failureReason = reason; }

bool lastFailureWasAWrite() { return failedWriting; }

}  // namespace securesocket

SocketException systemFailure(const std::string& message, int error) {
    return securesocket::Failure::system(message, error).raised();
}

SocketException failureBecause(const std::string& message, const std::string& reason) {
    return securesocket::Failure(message, reason).raised();
}

std::string lastFailureReason() { return failureReason; }

int TCPSocket::lastAcceptError() { return acceptError; }

int TCPSocket::lastReadError() { return readError; }

std::string systemErrorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}
