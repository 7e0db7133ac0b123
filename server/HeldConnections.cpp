// SPDX-License-Identifier: MIT
#include "HeldConnections.h"

#include <sys/resource.h>

#include <algorithm>

#include "CloseQuietly.h"

long raiseDescriptorLimit() {
    rlimit limit{};
    // With 0 as the descriptor limit, fitTo comes out below zero and holds no connection at all.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, HeldConnections::kDescriptorsWanted);
    // A soft limit already above the wanted one is left as it is. From 1024 with a hard limit of
    // 4096 it goes to 4096; with a hard limit of 1048576 it stops at 65536.
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        // limit takes the new value only once the system has accepted it, so what is returned is
        // in force either way.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? HeldConnections::kDescriptorsWanted
                                           : static_cast<long>(limit.rlim_cur);
}

HeldConnections::HeldConnections(EventLoop& loop, std::function<void()> expired)
    : loop(loop), expired(std::move(expired)) {}

HeldConnections::~HeldConnections() { closeEvery(); }

void HeldConnections::fitTo(long descriptorLimit, int unfinishedAtMost) {
    // A limit of 1024 with 100 unfinished exchanges leaves 1024 - 100 - 512 = 412 to hold; 65536
    // leaves 64924, which is cut to kInAll.
    const long left = descriptorLimit - unfinishedAtMost - kDescriptorsKept;
    inAll = static_cast<int>(std::clamp<long>(left, 0, kInAll));
}

bool HeldConnections::hold(SourceKey source, Held& held, Clock::time_point deadline) {
    if (total >= inAll) return false;
    // This creates the line of a new source. An empty line passes the next check and gets its
    // entry, so no empty line stays in the map, and takeNext may use front() unchecked.
    Line& line = lines[source];
    if (static_cast<int>(line.size()) >= kPerSource) return false;
    // held is moved from only here, past both bounds, so a false leaves it whole. A list keeps
    // this iterator valid while its neighbours come and go, so the timer can carry it.
    const Line::iterator entry = line.insert(line.end(), Entry{std::move(held), 0});
    entry->deadline = loop.runAt(deadline, [this, source, entry] { expire(source, entry); });
    ++total;
    return true;
}

std::optional<HeldConnections::Held> HeldConnections::takeNext(SourceKey source) {
    const auto found = lines.find(source);
    if (found == lines.end()) return std::nullopt;
    Line& line = found->second;
    Entry& first = line.front();
    // The timer's callback holds an iterator to this entry, so it has to be cancelled before the
    // entry is popped.
    loop.cancel(first.deadline);
    std::optional<Held> next(std::move(first.held));
    line.pop_front();
    if (line.empty()) lines.erase(found);
    --total;
    return next;
}

int HeldConnections::heldFrom(SourceKey source) const {
    const auto found = lines.find(source);
    return found == lines.end() ? 0 : static_cast<int>(found->second.size());
}

// Those of one address expire in the order they came, each at its own
// moment.
void HeldConnections::expire(SourceKey source, Line::iterator entry) {
    // Not checked against end(): whoever else removes an entry cancels its timer first, so an
    // entry that expires is still in its line.
    const auto found = lines.find(source);
    closeQuietly(*entry->held.connection);
    found->second.erase(entry);
    if (found->second.empty()) lines.erase(found);
    --total;
    // Last, so that the callback finds the entry gone and the total already lowered.
    expired();
}

void HeldConnections::closeEvery() {
    for (auto& line : lines)
        for (Entry& entry : line.second) {
            loop.cancel(entry.deadline);
            closeQuietly(*entry.held.connection);
        }
    lines.clear();
    total = 0;
}
