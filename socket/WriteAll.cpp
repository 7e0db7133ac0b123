// SPDX-License-Identifier: MIT
#include "WriteAll.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

bool writeAll(int fd, const void* data, std::size_t length, WhenFull whenFull) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        // Under WhenFull::wait a full non-blocking descriptor is waited on without a time limit;
        // otherwise EAGAIN ends in false below.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && whenFull == WhenFull::wait) {
            pollfd output{fd, POLLOUT, 0};
            ::poll(&output, 1, -1);
            // poll's result is not needed: the next write shows whether there is room or an error.
            continue;
        }
        if (n <= 0) return false;
        // After a short write, say 4 of 10 bytes, the loop goes on with the 6 left.
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}
