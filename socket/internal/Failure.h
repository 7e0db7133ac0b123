// SPDX-License-Identifier: MIT
// How a failure travels inside the library: the fixed message a
// SocketException will carry, with the system's reason and error number in
// the failure itself. Only TCPSocket, at its boundary, turns one into a
// SocketException and fills what lastFailureReason, lastReadError and
// lastAcceptError report; inside, nothing depends on a thread-local that the
// next failure made would clear. Not part of the library's interface.
#pragma once

#include <string>
#include <utility>

#include "TCPSocket.h"

namespace securesocket {

class Failure {
public:
    // Which of the façade's error numbers the failure sets: a read's
    // (lastReadError), an accept's (lastAcceptError), or neither; a write's
    // sets none, but lastFailureWasAWrite tells it.
    enum class Kind { other, read, accept, write };

    explicit Failure(std::string message, std::string reason = {}, int error = 0, Kind kind = Kind::other)
        : text(std::move(message)), why(std::move(reason)), number(error), kind(kind) {}
    // With the system's words for error as the reason; none for 0.
    static Failure system(std::string message, int error, Kind kind = Kind::other);

    const std::string& message() const { return text; }
    const std::string& reason() const { return why; }
    int error() const { return number; }

    // The SocketException a library user meets, with the accessors filled.
    SocketException raised() const;
    // The accessors filled as raised() fills them, for a call of the façade
    // that answers false instead of throwing (receivePublicKey).
    void report() const { static_cast<void>(raised()); }

private:
    std::string text;
    std::string why;
    int number;
    Kind kind;
};

// Whether the last SocketException made on this thread was a write to the
// peer that failed (the peer gone, say), for a program that ends a session
// differently then. Filled with the reason accessors; any other
// SocketException clears it.
bool lastFailureWasAWrite();

// Runs work; a Failure it throws leaves as its SocketException. Every
// public operation of TCPSocket that reaches the parts goes through here.
template <typename Work>
decltype(auto) atBoundary(Work&& work) {
    try {
        return work();
    } catch (const Failure& failure) {
        throw failure.raised();
    }
}

}  // namespace securesocket
