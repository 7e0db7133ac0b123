// SPDX-License-Identifier: MIT
// The test's end of a service manager's notification socket: a datagram
// socket at a path in /tmp that a child finds through NOTIFY_SOCKET, as
// systemd hands it to a Type=notify service.
#pragma once

#include <string>

#include "Bounds.h"
#include "Process.h"

namespace testsupport {

class NotifySocket {
public:
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // "NOTIFY_SOCKET=/tmp/...", for the child's environment.
    std::string environmentEntry() const;
    // Waits for a datagram holding the line READY=1 from a process that is
    // still running; false when the process ends first or the time is up.
    bool awaitReady(Process& process, Millis limit);
    // Every datagram received so far, one after the other.
    const std::string& received() const { return messages; }

private:
    int fd = -1;
    std::string name;
    std::string messages;
};

}  // namespace testsupport
