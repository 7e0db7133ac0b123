// SPDX-License-Identifier: MIT
// Connections past their address's per-source-startups, waiting unserved in
// that address's line until an earlier exchange of the address ends: an
// honest burst from behind a NAT or from a load generator is served in turn
// instead of refused. A held connection costs a descriptor and no work: it
// is not watched and not read, and it keeps the deadline of its accept, at
// which it is closed. The lines are bounded per address and in all; past
// either the caller closes the connection.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "EventLoop.h"
#include "ListenerProtocol.h"
#include "PeerAddress.h"
#include "TCPSocket.h"

// Raises the soft limit on descriptors to the hard one, at most
// kDescriptorsWanted, so that held connections find descriptors; the soft
// limit then in force.
long raiseDescriptorLimit();

class HeldConnections {
public:
    using Clock = std::chrono::steady_clock;
    // A burst of 200 from one address fits beside its unfinished exchanges.
    static constexpr int kPerSource = 256;
    // In all, whatever the descriptors allow: at a few KiB of kernel and
    // server memory each, well inside the unit's MemoryMax.
    static constexpr int kInAll = 16384;
    static constexpr long kDescriptorsWanted = 65536;
    // Descriptors left for everything else: the listeners, the log, the
    // sessions, the replay record, the agent's askers.
    static constexpr long kDescriptorsKept = 512;

    struct Held {
        std::unique_ptr<TCPSocket> connection;
        ListenerProtocol protocol;
        Clock::time_point acceptedAt;
    };

    // expired runs for each held connection whose deadline came, after it
    // has been closed.
    HeldConnections(EventLoop& loop, std::function<void()> expired);
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // The bound in all for a descriptor limit and the unfinished exchanges
    // that max-startups allows.
    void fitTo(long descriptorLimit, int unfinishedAtMost);
    // Until deadline, at which it is closed. False, with the connection left
    // to the caller, when a bound is full.
    bool hold(SourceKey source, Held& held, Clock::time_point deadline);
    // The first connection held for source, taken out of its line.
    std::optional<Held> takeNext(SourceKey source);
    int heldInAll() const { return total; }
    int heldFrom(SourceKey source) const;
    void closeEvery();

private:
    struct Entry {
        Held held;
        EventLoop::TimerId deadline = 0;
    };
    using Line = std::list<Entry>;
    void expire(SourceKey source, Line::iterator entry);

    EventLoop& loop;
    const std::function<void()> expired;
    int inAll = kInAll;
    int total = 0;
    std::unordered_map<SourceKey, Line> lines;
};
