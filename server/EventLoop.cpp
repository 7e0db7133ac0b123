// SPDX-License-Identifier: MIT
#include "EventLoop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "TCPSocket.h"

namespace {

constexpr int kEventsPerWait = 64;

// Whole milliseconds, rounded up, so that the loop never wakes just before
// the moment and spins until it has passed.
int millisecondsUntil(EventLoop::Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - EventLoop::Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

EventLoop::EventLoop() : epollFd(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epollFd < 0) throw SocketException("TCP: Could not set up the event loop");
}

EventLoop::~EventLoop() { ::close(epollFd); }

bool EventLoop::watch(int fd, std::uint32_t events, Handler handler) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    handlers[fd] = std::make_shared<Handler>(std::move(handler));
    return true;
}

void EventLoop::change(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::forget(int fd) {
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    handlers.erase(fd);
}

void EventLoop::runOnce(Clock::time_point until) {
    epoll_event events[kEventsPerWait];
    const int ready = ::epoll_wait(epollFd, events, kEventsPerWait, millisecondsUntil(until));
    for (int i = 0; i < ready; ++i) {
        // A handler earlier in this round may have forgotten this one.
        auto found = handlers.find(events[i].data.fd);
        if (found == handlers.end()) continue;
        const std::shared_ptr<Handler> handler = found->second;
        (*handler)(events[i].events);
    }
}
