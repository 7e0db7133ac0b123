// SPDX-License-Identifier: MIT
// Readiness of many descriptors on one thread, through epoll: each watched
// descriptor has a handler of its own, so that a listener, the connections
// in their key exchanges and the loop's own wake-ups (or another listener
// later) share one wait without knowing of each other.
//
// Time is the loop's too: every deadline and every pause is a timer on one
// heap, and the earliest of them is what bounds the wait. Other threads hand
// work in through one queue with one wake-up descriptor; nothing else of
// theirs wakes the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Handler = std::function<void(std::uint32_t events)>;
    using Task = std::function<void()>;
    // Never 0, so that 0 can stand for "no timer".
    using TimerId = std::uint64_t;

private:
    struct Mailbox;

public:
    // Hands work to the loop from any thread, for as long as the holder
    // likes: work posted after the loop has gone is dropped, unrun.
    class Poster {
    public:
        void post(Task task) const;

    private:
        friend class EventLoop;
        explicit Poster(std::shared_ptr<Mailbox> mailbox) : mailbox(std::move(mailbox)) {}
        std::shared_ptr<Mailbox> mailbox;
    };

    // Throws SocketException when epoll or the wake-up cannot be set up.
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

    // On the loop's thread only. task runs once, on a turn at or after when;
    // timers due together run in the order of their moments, and those of
    // one moment in the order they were set.
    TimerId runAt(Clock::time_point when, Task task);
    // Safe for a timer that has run or was cancelled, and for 0.
    void cancel(TimerId timer);

    // From any thread: task runs on the loop's thread at its next turn, in
    // the order posted.
    void queueInLoop(Task task) const;
    Poster poster() const { return Poster(mailbox); }

    // One turn: waits until a descriptor is ready, a timer is due or work
    // is posted, then runs the handlers of those ready (the posted work
    // among them, in its turn) and then the timers due.
    void runOnce();

private:
    struct Timer {
        Clock::time_point when;
        TimerId id;
        bool operator>(const Timer& other) const {
            return when != other.when ? when > other.when : id > other.id;
        }
    };

    // The one place where the timers become the wait's bound: -1 for none.
    int nextTimeout();
    void runDueTimers();
    void runPosted();

    int epollFd = -1;
    // Shared with the dispatch, so that a handler that forgets itself runs
    // to its end.
    std::unordered_map<int, std::shared_ptr<Handler>> handlers;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
    // A timer cancelled stays in the heap until it comes to the top.
    std::unordered_map<TimerId, Task> timerTasks;
    TimerId lastTimer = 0;
    std::shared_ptr<Mailbox> mailbox;
};
