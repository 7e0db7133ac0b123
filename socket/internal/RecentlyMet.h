// SPDX-License-Identifier: MIT
// A few values shared by whoever asks for an equal one, the latest met
// first: the key pairs and libcrypto's copies of the private keys, so that
// every connection of a process shares one of each instead of a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace securesocket {

template <typename T>
class RecentlyMet {
public:
    // A process holds one value, or a few in tests; the list stays this short.
    static constexpr std::size_t kRemembered = 4;

    // The remembered value that matches says is true of, moved to the front;
    // else the one make gives, remembered first (the oldest forgotten beyond
    // kRemembered), unless make gives none.
    template <typename Matches, typename Make>
    std::shared_ptr<const T> find(Matches matches, Make make) {
        const std::lock_guard<std::mutex> lock(mutex);
        auto found =
            std::find_if(values.begin(), values.end(), [&](const auto& value) { return matches(*value); });
        if (found != values.end()) {
            values.splice(values.begin(), values, found);
            return values.front();
        }
        std::shared_ptr<const T> made = make();
        if (!made) return nullptr;
        values.push_front(std::move(made));
        if (values.size() > kRemembered) values.pop_back();
        return values.front();
    }

    // One for the process, never destroyed: connections on other threads
    // may still ask at exit.
    static RecentlyMet& ofProcess() {
        static RecentlyMet* const remembered = new RecentlyMet;
        return *remembered;
    }

private:
    std::mutex mutex;
    std::list<std::shared_ptr<const T>> values;
};

}  // namespace securesocket
