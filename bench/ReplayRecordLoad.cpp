// SPDX-License-Identifier: MIT
// What loading a replay record costs a starting server: the time, the
// resident memory and its peak, for records of the sizes given (entries,
// default 1 and 10 million). Each record is written once in a scratch
// directory, then loaded by a fresh process of this program, so that the
// peak is the load's own.
//   replay_record_load [entries...]
//   replay_record_load --load <path>       the child: one load, one line
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"
#include "ReplayRecord.h"

namespace {

const std::string kPair = "SHA256:" + std::string(42, 'b') + "A";

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string name;
    long value = -1;
    while (status >> name) {
        if (name == field) {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

void writeRecord(const std::string& path, std::size_t entries) {
    std::ofstream file(path, std::ios::binary);
    file << ReplayRecord::headerLine(kPair);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    auto next = [&x] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    std::string buffer;
    for (std::size_t i = 0; i < entries; ++i) {
        buffer += ReplayRecord::entryLine(Digest16{next(), next()});
        if (buffer.size() > (1u << 20)) {
            file << buffer;
            buffer.clear();
        }
    }
    file << buffer;
}

int loadOnce(const std::string& path) {
    const long before = statusKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    ReplayRecord record;
    record.open(path, kPair, ReplayRecord::kDefaultLimit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "%zu entries: load %.3f s, resident %.1f MiB (%.1f before), peak %.1f MiB, %.1f bytes an entry\n",
        record.size(), seconds, statusKiB("VmRSS:") / 1024.0, before / 1024.0, statusKiB("VmHWM:") / 1024.0,
        (statusKiB("VmRSS:") - before) * 1024.0 / static_cast<double>(record.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--load") return loadOnce(argv[2]);
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1'000'000, 10'000'000};
    const testsupport::WorkDir dir;
    for (std::size_t entries : sizes) {
        const std::string path = dir.file("bin/seen_key_blocks");
        writeRecord(path, entries);
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", argv[0], "--load", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        std::remove(path.c_str());
    }
    return 0;
}
