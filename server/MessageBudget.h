// SPDX-License-Identifier: MIT
// The memory that the sessions of one server may hold for messages at once.
// A session takes its share before it reads a body and gives it back once
// the reply is out; while the budget has no room, the session does not read,
// and the sender waits under TCP's flow control instead of the server
// running out of memory. Shares are granted in the order they were asked
// for, so a large message is not passed over for ever by smaller ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

class MessageBudget {
public:
    // What one session holds; given back when it goes.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        std::uint64_t bytes() const { return size; }

    private:
        friend class MessageBudget;
        Share(MessageBudget* budget, std::uint64_t size) : budget(budget), size(size) {}
        void giveBack();

        MessageBudget* budget = nullptr;
        std::uint64_t size = 0;
    };

    explicit MessageBudget(std::uint64_t limit);
    MessageBudget(const MessageBudget&) = delete;
    MessageBudget& operator=(const MessageBudget&) = delete;

    // Set before the first session asks.
    void setLimit(std::uint64_t bytes);
    std::uint64_t limit() const;
    // What the sessions hold now, and how many wait for their share.
    std::uint64_t held() const;
    std::uint64_t waiting() const;

    // Waits until bytes fit beside what the others hold and every session
    // that asked earlier has had its share. Nothing, at once, when bytes are
    // more than the whole budget and could never fit.
    std::optional<Share> take(std::uint64_t bytes);

    // How long a session may wait for its share, and how it tells that it
    // needs none any more (its peer has gone); abandoned is asked a few
    // times a second, outside the budget's lock.
    struct Wait {
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
        std::function<bool()> abandoned;
    };
    enum class Refusal { neverFits, ranOut, abandoned };
    // As take, but a wait that runs out or is abandoned ends with its
    // refusal, and its place in line goes to the next.
    std::variant<Share, Refusal> take(std::uint64_t bytes, const Wait& wait);

private:
    void giveBack(std::uint64_t bytes);
    // The caller holds the lock.
    bool fits(std::uint64_t ticket, std::uint64_t bytes) const;
    void leaveLine(std::uint64_t ticket);
    void skipLeftTickets();

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t limitBytes;
    std::uint64_t heldBytes = 0;
    // Tickets in the order of asking; the one served next.
    std::uint64_t nextTicket = 0;
    std::uint64_t servedTicket = 0;
    // Tickets whose holders left the line before their turn.
    std::set<std::uint64_t> leftTickets;
};

// The budget of this process. Its limit is the default until main sets the
// one socket.conf names.
MessageBudget& messageBudget();

// Half the physical memory, but never less than one echo of the largest
// message: the default of message-memory-limit.
std::uint64_t defaultMessageMemoryLimit();

// What echoing a body of this length holds at most: the request, and the
// reply built beside it before the request is freed.
std::uint64_t echoCost(std::uint64_t bodyLength);
