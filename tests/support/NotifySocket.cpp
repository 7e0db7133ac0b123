// SPDX-License-Identifier: MIT
#include "NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// While a process runs, it is asked now and then whether it is still there.
constexpr Millis kPollSlice = 50ms;

// A notification is lines of NAME=value.
bool holdsReady(const std::string& datagram) {
    std::size_t start = 0;
    for (std::size_t end = datagram.find('\n');; start = end + 1, end = datagram.find('\n', start)) {
        if (datagram.compare(start, end == std::string::npos ? std::string::npos : end - start, "READY=1") ==
            0)
            return true;
        if (end == std::string::npos) return false;
    }
}

}  // namespace

NotifySocket::NotifySocket() {
    static std::atomic<int> count{0};
    // A path, not a name in the abstract namespace: those are bound to one
    // network namespace, and a server may run in a namespace of a test's own.
    name = "/tmp/securesocket-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    ::unlink(name.c_str());
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("notification socket: ") + std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("bind notification socket: ") + std::strerror(errno));
    }
    // A server run as another user must be able to send to it too.
    ::chmod(name.c_str(), 0666);
}

NotifySocket::~NotifySocket() {
    ::close(fd);
    ::unlink(name.c_str());
}

std::string NotifySocket::environmentEntry() const { return "NOTIFY_SOCKET=" + name; }

bool NotifySocket::awaitReady(Process& process, Millis limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(kPollSlice.count())) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                const std::string datagram(buffer, static_cast<std::size_t>(n));
                messages += datagram;
                if (holdsReady(datagram)) return true;
            }
            continue;
        }
        if (!process.running()) return false;
    }
    return false;
}

}  // namespace testsupport
