// SPDX-License-Identifier: MIT
#include "MessageBudget.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "CommandWords.h"
#include "TCPSocket.h"

namespace {

std::uint64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot tell. The 0 returned then makes
    // defaultMessageMemoryLimit fall back on the cost of one echo.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

// The source is left without a budget, so its destructor gives nothing back and the bytes are
// returned once.
MessageBudget::Share::Share(Share&& other) noexcept
    : budget(std::exchange(other.budget, nullptr)), size(std::exchange(other.size, 0)) {}

MessageBudget::Share& MessageBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // What this share held goes back before it takes over the other's bytes; without this they
        // would stay counted in heldBytes.
        giveBack();
        budget = std::exchange(other.budget, nullptr);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

MessageBudget::Share::~Share() { giveBack(); }

void MessageBudget::Share::giveBack() {
    if (budget != nullptr) budget->giveBack(size);
    budget = nullptr;
    size = 0;
}

MessageBudget::MessageBudget(std::uint64_t limit) : limitBytes(limit) {}

void MessageBudget::setLimit(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    limitBytes = bytes;
    changed.notify_all();
}

std::uint64_t MessageBudget::limit() const {
    std::lock_guard<std::mutex> lock(mutex);
    return limitBytes;
}

std::uint64_t MessageBudget::held() const {
    std::lock_guard<std::mutex> lock(mutex);
    return heldBytes;
}

std::uint64_t MessageBudget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Tickets drawn but neither served nor left: with nextTicket 8, servedTicket 5 and ticket 6
    // gone from the line, 8 - 5 - 1 = 2 wait.
    return nextTicket - servedTicket - leftTickets.size();
}

bool MessageBudget::fits(std::uint64_t ticket, std::uint64_t bytes) const {
    // setLimit may put the limit below what is held, and the unsigned subtraction would then wrap
    // to a huge number, so that is ruled out first. With a limit of 100 and 70 held, 30 fits and
    // 31 does not.
    return ticket == servedTicket && heldBytes <= limitBytes && bytes <= limitBytes - heldBytes;
}

// Needed after each step of servedTicket: a ticket whose holder has left would otherwise never be
// served and would block the line. If servedTicket reaches 6 while 6 and 7 have left, it moves on
// to 8.
void MessageBudget::skipLeftTickets() {
    while (leftTickets.erase(servedTicket) > 0) ++servedTicket;
}

void MessageBudget::leaveLine(std::uint64_t ticket) {
    if (ticket == servedTicket) {
        ++servedTicket;
        skipLeftTickets();
    } else {
        leftTickets.insert(ticket);
    }
    // All are woken, since the condition variable cannot pick out the holder of the ticket now
    // due.
    changed.notify_all();
}

std::optional<MessageBudget::Share> MessageBudget::take(std::uint64_t bytes) {
    // A default Wait has neither a deadline nor an abandoned, so neverFits is the one refusal that
    // can come back here.
    std::variant<Share, Refusal> taken = take(bytes, Wait{});
    if (Share* share = std::get_if<Share>(&taken)) return std::move(*share);
    return std::nullopt;
}

std::variant<MessageBudget::Share, MessageBudget::Refusal> MessageBudget::take(std::uint64_t bytes,
                                                                               const Wait& wait) {
    // Often enough that a worker whose client has gone ends soon after.
    constexpr std::chrono::milliseconds kAbandonedAskedEvery{200};
    std::unique_lock<std::mutex> lock(mutex);
    // Checked before a ticket is drawn, so a request larger than the budget does not hold up the
    // line.
    if (bytes > limitBytes) return Refusal::neverFits;
    const std::uint64_t ticket = nextTicket++;
    while (!fits(ticket, bytes)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= wait.until) {
            leaveLine(ticket);
            return Refusal::ranOut;
        }
        // The default until stands for no deadline, so this waits without a time. The loop asks
        // fits again after each wake, which also covers spurious ones.
        if (!wait.abandoned && wait.until == Wait{}.until) {
            changed.wait(lock);
            continue;
        }
        // Wakes at the deadline if that is nearer than the next question: with 50 ms left it
        // sleeps 50 ms, not 200.
        const auto wake = wait.abandoned ? std::min(wait.until, now + kAbandonedAskedEvery) : wait.until;
        if (changed.wait_until(lock, wake) == std::cv_status::timeout && wait.abandoned) {
            // abandoned is the caller's code and may take its time; unlocked, the other sessions
            // can take and give back meanwhile.
            lock.unlock();
            const bool abandoned = wait.abandoned();
            lock.lock();
            // The share may have come free while the lock was off; then it is granted even though
            // the session said it needs none, and goes back when the Share is destroyed.
            if (abandoned && !fits(ticket, bytes)) {
                leaveLine(ticket);
                return Refusal::abandoned;
            }
        }
    }
    // The lock has been held since fits said yes, so the room is still there and this ticket is
    // the one being served.
    heldBytes += bytes;
    ++servedTicket;
    skipLeftTickets();
    // The next in line may fit beside this one.
    changed.notify_all();
    return Share(this, bytes);
}

void MessageBudget::giveBack(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    heldBytes -= bytes;
    changed.notify_all();
}

MessageBudget& messageBudget() {
    // Never destroyed: sessions cut off at exit may still give back.
    static MessageBudget* const budget = new MessageBudget(defaultMessageMemoryLimit());
    return *budget;
}

std::uint64_t defaultMessageMemoryLimit() {
    return std::max(physicalMemory() / 2, echoCost(TCPSocket::kMaxBodyLength));
}

// A body of 1000 bytes costs 2000 and the prefix: the request, and a reply that repeats it after
// the prefix.
std::uint64_t echoCost(std::uint64_t bodyLength) { return 2 * bodyLength + kEchoPrefixLength; }
