// SPDX-License-Identifier: MIT
// Runs a fuzz target once on every input of its corpus, without libFuzzer,
// so that the normal and the sanitizer builds replay the corpus as a test.
//   replay_<target> PATH...   each PATH a corpus directory or one input file
//
// It stands in for two of libFuzzer's checks: an input that hangs is named
// and ends the run, and so does one that makes the process take far more
// memory than any input of a few kilobytes can justify.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

// Generous on purpose: an input takes milliseconds, even under a sanitizer.
// This only turns a hang into a named failure instead of a silent time-out.
constexpr std::chrono::seconds kHangLimit(120);
// More growth of the peak resident size than this, during one input, means
// memory was committed for a length the peer announced but never sent.
constexpr long kMemoryGrowthLimitKiB = 512 * 1024;

std::vector<std::filesystem::path> inputsIn(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> inputs;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        std::sort(inputs.begin(), inputs.end());
    } else {
        inputs.push_back(path);
    }
    return inputs;
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) fuzzing::fail("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void say(std::ostream& out, const std::string& text) { out << text + "\n" << std::flush; }

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Aborts the process, naming the input, when one input runs past kHangLimit.
class Watchdog {
public:
    Watchdog() : thread([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void starting(const std::string& input) {
        std::lock_guard<std::mutex> lock(mutex);
        current = input;
        deadline = std::chrono::steady_clock::now() + kHangLimit;
        ++generation;
        changed.notify_all();
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (generation == 0) {
                changed.wait(lock);
                continue;
            }
            const auto watched = generation;
            if (changed.wait_until(lock, deadline, [&] { return stopping || generation != watched; }))
                continue;
            fuzzing::fail("input " + current + " still runs after " + std::to_string(kHangLimit.count()) +
                          " s");
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::string current;
    std::chrono::steady_clock::time_point deadline;
    unsigned long generation = 0;
    bool stopping = false;
    std::thread thread;  // last: starts once the fields above exist
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        say(std::cerr, "usage: " + std::string(argv[0]) + " CORPUS_DIRECTORY_OR_FILE...");
        return 2;
    }
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const auto found = inputsIn(argv[i]);
        inputs.insert(inputs.end(), found.begin(), found.end());
    }
    // An empty corpus would make this test pass without testing anything.
    if (inputs.empty()) fuzzing::fail("no inputs to replay");

    Watchdog watchdog;
    for (const auto& path : inputs) {
        const std::string name = path.filename().string();
        const std::string bytes = readAll(path);
        // A failing input names itself before the target reports what broke.
        say(std::cerr, "replaying " + name);
        watchdog.starting(name);
        const long peakBefore = peakResidentKiB();
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const long growth = peakResidentKiB() - peakBefore;
        fuzzing::require(growth <= kMemoryGrowthLimitKiB, "input " + name + " raised the peak memory by " +
                                                              std::to_string(growth / 1024) + " MiB");
    }
    say(std::cout, "replayed " + std::to_string(inputs.size()) + " inputs");
    return 0;
}
