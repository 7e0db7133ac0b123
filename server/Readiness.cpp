// SPDX-License-Identifier: MIT
#include "Readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CauseLine.h"
#include "TCPSocket.h"

namespace {

// Sends one datagram to the socket named in the environment; a bad name or a failed delivery
// becomes a cause line and false. The address is built first, so an unusable name opens no socket.
const char kReady[] = "READY=1";

// A path, or a name in the abstract namespace when it begins with '@'.
bool notificationAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
    // One byte of sun_path stays free, so a path keeps a zero byte after it: with Linux's 108
    // bytes, 107 characters still fit.
    if (name.size() < 2 || name.size() >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@'))
        return false;
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // Ends with the name, because trailing zero bytes would count as part of an abstract name:
    // "@ab" gives the offset plus 3.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return true;
}

}  // namespace

bool announceReady() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return true;
    sockaddr_un address;
    socklen_t length = 0;
    if (!notificationAddress(name, address, length)) {
        writeCauseLine(std::string("NOTIFY_SOCKET=") + name + ": not a socket path or abstract name");
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool sent = fd >= 0 && ::sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&address), length) >= 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!sent)
        writeCauseLine(std::string("could not tell ") + name +
                       " that the server is ready: " + systemErrorText(error));
    return sent;
}
