// SPDX-License-Identifier: MIT
// Writing a whole buffer to a descriptor: the tree's one write loop.
#pragma once

#include <cstddef>
#include <string>

// What a write does on a descriptor in non-blocking mode that takes nothing
// more for now (EAGAIN).
enum class WhenFull {
    fail,  // gives up, as on any other failure
    wait,  // waits in poll(2) until the descriptor takes more
};

// Writes all length bytes with write(2), and poll(2) while a non-blocking
// descriptor is full if told to wait, again after an interrupted call: both
// are async-signal-safe, so a signal handler may use it too. False as soon as
// a write fails otherwise or takes nothing, with errno as that write left it:
// whatever was written stays written.
bool writeAll(int fd, const void* data, std::size_t length, WhenFull whenFull = WhenFull::fail);
// Not for a signal handler: the caller's string is built already.
inline bool writeAll(int fd, const std::string& bytes, WhenFull whenFull = WhenFull::fail) {
    return writeAll(fd, bytes.data(), bytes.size(), whenFull);
}
