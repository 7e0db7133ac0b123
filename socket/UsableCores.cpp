// SPDX-License-Identifier: MIT
#include "UsableCores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace securesocket::cores {

namespace {

// A mask this wide holds every CPU Linux can be built for.
constexpr int kMostCpus = 1 << 16;

struct CpuSetFree {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// Quota over period, rounded up; nothing for "max" or a text that is not two
// positive numbers.
std::optional<unsigned> coresOfQuota(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<unsigned>((quota + period - 1) / period);
}

std::optional<long long> numberIn(const std::string& path) {
    std::ifstream file(path);
    long long value = 0;
    if (file >> value) return value;
    return std::nullopt;
}

// cpu.max holds "QUOTA PERIOD", or "max PERIOD" where none is set.
std::optional<unsigned> unifiedQuota(const std::string& directory) {
    std::ifstream file(directory + "/cpu.max");
    long long quota = 0;
    long long period = 0;
    if (!(file >> quota >> period)) return std::nullopt;
    return coresOfQuota(quota, period);
}

// cpu.cfs_quota_us is -1 where none is set.
std::optional<unsigned> versionOneQuota(const std::string& directory) {
    const std::optional<long long> quota = numberIn(directory + "/cpu.cfs_quota_us");
    const std::optional<long long> period = numberIn(directory + "/cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    return coresOfQuota(*quota, *period);
}

std::optional<unsigned> tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A parent's quota bounds its children too, so every level up to the root
// counts.
template <typename QuotaOf>
std::optional<unsigned> quotaUpFrom(const std::string& root, std::string path, QuotaOf quotaOf) {
    std::optional<unsigned> tightest;
    for (;;) {
        tightest = tighter(tightest, quotaOf(root + path));
        if (path.empty() || path == "/") return tightest;
        const std::size_t slash = path.find_last_of('/');
        path = slash == std::string::npos ? "" : path.substr(0, slash);
    }
}

bool namesCpuController(const std::string& controllers) {
    std::istringstream list(controllers);
    std::string controller;
    while (std::getline(list, controller, ','))
        if (controller == "cpu") return true;
    return false;
}

}  // namespace

std::optional<unsigned> affinityCores() {
    for (int cpus = CPU_SETSIZE; cpus <= kMostCpus; cpus *= 2) {
        std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
        if (!set) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set.get());
        if (::sched_getaffinity(0, size, set.get()) == 0)
            return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
        if (errno != EINVAL) return std::nullopt;  // EINVAL: the system's mask is wider than this one
    }
    return std::nullopt;
}

std::optional<unsigned> cgroupQuotaCores(const std::string& cgroupListing, const std::string& cgroupRoot) {
    std::ifstream listing(cgroupListing);
    std::optional<unsigned> tightest;
    std::string line;
    // Each line is "ID:CONTROLLERS:PATH"; the unified hierarchy's is "0::PATH".
    while (std::getline(listing, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty())
            tightest = tighter(tightest, quotaUpFrom(cgroupRoot, path, unifiedQuota));
        else if (namesCpuController(controllers))
            tightest = tighter(tightest, quotaUpFrom(cgroupRoot + "/" + controllers, path, versionOneQuota));
    }
    return tightest;
}

unsigned usableCores() {
    const unsigned allowed = affinityCores().value_or(std::thread::hardware_concurrency());
    const std::optional<unsigned> quota = cgroupQuotaCores("/proc/self/cgroup", "/sys/fs/cgroup");
    return std::max(1u, quota ? std::min(allowed, *quota) : allowed);
}

}  // namespace securesocket::cores
