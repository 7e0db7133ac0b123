// SPDX-License-Identifier: MIT
#include "EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "TCPSocket.h"
#include "WaitTime.h"

namespace {

using securesocket::millisecondsUntil;

constexpr int kEventsPerWait = 64;

}  // namespace

// What other threads share with the loop: it outlives the loop as long as a
// poster holds it, and then takes nothing more.
struct EventLoop::Mailbox {
    Mailbox() : wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Mailbox() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    void post(Task task) {
        std::lock_guard<std::mutex> guard(lock);
        if (closed) return;
        const bool first = tasks.empty();
        tasks.push_back(std::move(task));
        if (!first) return;
        const std::uint64_t one = 1;
        // Full only after 2^64 - 1 unread wake-ups: the loop is woken either way.
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    }
    std::vector<Task> take() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(wakeFd, &count, sizeof count);
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(tasks, {});
    }
    // The work still queued goes with the caller, so that it is destroyed
    // outside the lock.
    std::vector<Task> close() {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
        return std::exchange(tasks, {});
    }

    const int wakeFd;
    std::mutex lock;
    std::vector<Task> tasks;
    bool closed = false;
};

void EventLoop::Poster::post(Task task) const { mailbox->post(std::move(task)); }

EventLoop::EventLoop() : epollFd(::epoll_create1(EPOLL_CLOEXEC)), mailbox(std::make_shared<Mailbox>()) {
    if (epollFd < 0 || mailbox->wakeFd < 0) {
        if (epollFd >= 0) ::close(epollFd);
        throw SocketException("TCP: Could not set up the event loop");
    }
    if (!watch(mailbox->wakeFd, EPOLLIN, [this](std::uint32_t) { runPosted(); })) {
        ::close(epollFd);
        throw SocketException("TCP: Could not set up the event loop");
    }
}

EventLoop::~EventLoop() {
    mailbox->close();
    ::close(epollFd);
}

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

EventLoop::TimerId EventLoop::runAt(Clock::time_point when, Task task) {
    const TimerId id = ++lastTimer;
    timers.push(Timer{when, id});
    timerTasks.emplace(id, std::move(task));
    return id;
}

void EventLoop::cancel(TimerId timer) { timerTasks.erase(timer); }

void EventLoop::queueInLoop(Task task) const { mailbox->post(std::move(task)); }

int EventLoop::nextTimeout() {
    while (!timers.empty() && timerTasks.count(timers.top().id) == 0) timers.pop();
    if (timers.empty()) return -1;
    return millisecondsUntil(timers.top().when);
}

void EventLoop::runOnce() {
    epoll_event events[kEventsPerWait];
    const int ready = ::epoll_wait(epollFd, events, kEventsPerWait, nextTimeout());
    for (int i = 0; i < ready; ++i) {
        // A handler earlier in this round may have forgotten this one.
        auto found = handlers.find(events[i].data.fd);
        if (found == handlers.end()) continue;
        const std::shared_ptr<Handler> handler = found->second;
        (*handler)(events[i].events);
    }
    runDueTimers();
}

// Those due now are taken first: a timer that sets another for a moment
// already past leaves it to the next turn, and a turn always ends.
void EventLoop::runDueTimers() {
    const Clock::time_point now = Clock::now();
    std::vector<TimerId> due;
    while (!timers.empty() && timers.top().when <= now) {
        due.push_back(timers.top().id);
        timers.pop();
    }
    for (const TimerId id : due) {
        // An earlier one of this turn may have cancelled it.
        auto found = timerTasks.find(id);
        if (found == timerTasks.end()) continue;
        const Task task = std::move(found->second);
        timerTasks.erase(found);
        task();
    }
}

void EventLoop::runPosted() {
    for (const Task& task : mailbox->take()) task();
}
