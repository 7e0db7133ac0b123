// SPDX-License-Identifier: MIT
// Readiness of many descriptors on one thread, through epoll: each watched
// descriptor has a handler of its own, so that a listener, the connections
// in their key exchanges and the loop's own wake-ups (or another listener
// later) share one wait without knowing of each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Handler = std::function<void(std::uint32_t events)>;

    // Throws SocketException when epoll cannot be set up.
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs handler with the epoll events whenever fd is ready for them.
    // False when the system refuses to watch fd.
    bool watch(int fd, std::uint32_t events, Handler handler);
    void change(int fd, std::uint32_t events);
    // Safe from inside fd's own handler; call it before fd is closed.
    void forget(int fd);
    // Waits until a descriptor is ready or the moment comes, then runs the
    // handlers of those ready.
    void runOnce(Clock::time_point until);

private:
    int epollFd = -1;
    // Shared with the dispatch, so that a handler that forgets itself runs
    // to its end.
    std::unordered_map<int, std::shared_ptr<Handler>> handlers;
};
