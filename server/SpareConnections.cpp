// SPDX-License-Identifier: MIT
#include "SpareConnections.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "Log.h"

namespace {

// After a failure to make one (descriptors run out), the maker waits this
// long before it tries again rather than spin.
constexpr std::chrono::milliseconds kRetryPause{50};

}  // namespace

std::unique_ptr<TCPSocket> newConnection() {
    try {
        return std::make_unique<TCPSocket>();
    } catch (const SocketException&) {
        return nullptr;
    }
}

SpareConnections::SpareConnections(std::size_t kept) : kept(kept) {
    // The first ones now, before the server says it is ready: from then on
    // the maker works only after accepts have taken half of them.
    while (spares.size() < kept) {
        std::unique_ptr<TCPSocket> made = newConnection();
        if (!made) break;
        spares.push_back(std::move(made));
    }
    try {
        maker = std::thread([this] { keepFilled(); });
    } catch (const std::system_error&) {
        // No thread to be had (the stack limit, the task limit): each
        // connection is then made when its client arrives, as take does
        // whenever the spares have run out.
        logLine(
            "TCP: Could not start the thread that makes connections ahead: each is made when its client "
            "arrives");
    }
}

SpareConnections::~SpareConnections() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    if (maker.joinable()) maker.join();
}

std::unique_ptr<TCPSocket> SpareConnections::take() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!spares.empty()) {
            std::unique_ptr<TCPSocket> spare = std::move(spares.front());
            spares.pop_front();
            // The maker sleeps until half are gone, then makes them all again.
            if (spares.size() <= kept / 2) changed.notify_one();
            return spare;
        }
    }
    return newConnection();
}

void SpareConnections::giveBack(std::unique_ptr<TCPSocket> unused) {
    std::lock_guard<std::mutex> guard(lock);
    if (spares.size() < kept) spares.push_front(std::move(unused));
}

void SpareConnections::keepFilled() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        if (spares.size() >= kept) {
            changed.wait(guard, [this] { return stopping || spares.size() <= kept / 2; });
            continue;
        }
        guard.unlock();
        std::unique_ptr<TCPSocket> made = newConnection();
        guard.lock();
        if (made)
            spares.push_back(std::move(made));
        else
            changed.wait_for(guard, kRetryPause);
    }
}
