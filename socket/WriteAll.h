// SPDX-License-Identifier: MIT
// Writing a whole buffer to a descriptor.
#pragma once

#include <cstddef>
#include <string>

// Writes all length bytes with write(2) alone, again after an interrupted
// call, so that a signal handler may use it too. False as soon as a write
// fails or takes nothing: whatever was written stays written.
bool writeAll(int fd, const void* data, std::size_t length);
// Not for a signal handler: the caller's string is built already.
inline bool writeAll(int fd, const std::string& bytes) { return writeAll(fd, bytes.data(), bytes.size()); }
