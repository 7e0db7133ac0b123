// SPDX-License-Identifier: MIT
// The cores the pools are sized from: a cgroup's CPU quota read from files
// laid out as the kernel lays them out, and the affinity mask of a thread
// that is given fewer cores than the process has.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "UsableCores.h"

namespace {

using securesocket::cores::affinityCores;
using securesocket::cores::cgroupQuotaCores;
using securesocket::cores::usableCores;

// A cgroup tree in a scratch directory: the listing /proc/self/cgroup would
// hold, and the control files under the root.
class CgroupTree {
public:
    // scratch is a member, so it is constructed before this body runs and listingPath() can
    // already use it. No control file exists yet; each test adds the ones it needs with write().
    explicit CgroupTree(const std::string& listing) { testsupport::writeFile(listingPath(), listing); }
    void write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path path = root() + "/" + relative;
        // Control files sit several levels below the root. create_directories makes the missing
        // levels and accepts the ones already there, so a test can write the same file again with
        // a new quota.
        std::filesystem::create_directories(path.parent_path());
        testsupport::writeFile(path.string(), text);
    }
    // The tests rewrite a control file between two calls on one tree and expect the second call to
    // see the new value, so the quota must be read afresh each time.
    std::optional<unsigned> quota() const { return cgroupQuotaCores(listingPath(), root()); }
    std::string root() const { return scratch.file("sys"); }
    std::string listingPath() const { return scratch.file("cgroup"); }

private:
    testsupport::WorkDir scratch;
};

struct QuotaCase {
    const char* name;
    const char* cpuMax;  // nullptr: no such file
    // nullopt stands for no quota at all, which differs from a quota of any number of cores.
    std::optional<unsigned> cores;
};

TEST(UsableCores, UnifiedQuotaIsRoundedUpAndAnUnreadableOneIsIgnored) {
    // Each text is a quota and a period in microseconds, and the result is their quotient rounded
    // up: 150000 / 100000 is 1.5 and gives 2, while 10000 / 100000 is 0.1 and gives 1, never 0. A
    // zero period has no quotient, so it must count as no quota.
    const std::vector<QuotaCase> cases = {
        {"no quota", "max 100000\n", std::nullopt},   {"two whole cores", "200000 100000\n", 2u},
        {"a core and a half", "150000 100000\n", 2u}, {"a tenth of a core", "10000 100000\n", 1u},
        {"garbage", "lots\n", std::nullopt},          {"a zero period", "100000 0\n", std::nullopt},
        {"no file", nullptr, std::nullopt},
    };
    for (const QuotaCase& test : cases) {
        // A new tree for each case, so that the case without a file cannot find the one written by
        // the case before it.
        CgroupTree tree("0::/service/app\n");
        if (test.cpuMax) tree.write("service/app/cpu.max", test.cpuMax);
        EXPECT_EQ(tree.quota(), test.cores) << test.name;
    }
}

TEST(UsableCores, TheTightestQuotaOnTheWayToTheRootCounts) {
    CgroupTree tree("0::/service/app\n");
    tree.write("service/app/cpu.max", "max 100000\n");
    tree.write("service/cpu.max", "300000 100000\n");
    tree.write("cpu.max", "max 100000\n");
    // The session's own group and the root set no limit, so the 300000 / 100000 of the group
    // between them decides: 3.
    EXPECT_EQ(tree.quota(), 3u);
    // Now 100000 / 50000 gives 2 at the innermost group, below the 3 of its parent. The period
    // differs from the parent's, so both numbers of each file matter.
    tree.write("service/app/cpu.max", "100000 50000\n");
    EXPECT_EQ(tree.quota(), 2u);
}

TEST(UsableCores, VersionOneCpuControllerQuotaCountsAndMinusOneSetsNone) {
    // The cpu controller shares its line and its directory with cpuacct, so the name has to be
    // found inside a comma-separated list. The unified line names the root, where this tree holds
    // no cpu.max.
    CgroupTree tree("4:memory:/job\n3:cpu,cpuacct:/job\n0::/\n");
    tree.write("cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
    tree.write("cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(tree.quota(), std::nullopt);
    tree.write("cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n");
    // 250000 / 100000 is 2.5, rounded up to 3.
    EXPECT_EQ(tree.quota(), 3u);
    // Another controller's directory sets nothing.
    tree.write("memory/job/cpu.cfs_quota_us", "100000\n");
    // Counted by mistake, this pair would give 100000 / 100000, a quota of 1, and the result below
    // would fall from 3 to 1.
    tree.write("memory/job/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(tree.quota(), 3u);
}

TEST(UsableCores, NoListingSetsNoQuota) {
    EXPECT_EQ(cgroupQuotaCores("/nonexistent/cgroup", "/nonexistent"), std::nullopt);
}

std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // Pid 0 means the calling thread. A failure returns an empty list, which the test using it
    // rejects before it indexes anything.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    // The allowed CPUs need not be numbered without gaps, so their numbers are collected and not
    // just counted.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// What a thread restricted to the first `count` allowed CPUs sees, as taskset
// would restrict a program.
std::pair<std::optional<unsigned>, unsigned> seenOnFirstCpus(const std::vector<int>& allowed,
                                                             std::size_t count) {
    std::pair<std::optional<unsigned>, unsigned> seen;
    // A mask set with pid 0 applies to the calling thread alone, so the change ends with this
    // thread and the test's own thread keeps its mask. count must not exceed allowed.size().
    std::thread restricted([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &set);
        // On failure seen stays at nullopt and 0, which matches none of the expectations.
        if (::sched_setaffinity(0, sizeof set, &set) != 0) return;
        seen = {affinityCores(), usableCores()};
    });
    // seen is written by the other thread, so it may be read only after the join.
    restricted.join();
    return seen;
}

TEST(UsableCores, ThreadSeesOnlyTheCpusOfItsAffinityMask) {
    const std::vector<int> allowed = allowedCpus();
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(affinityCores(), static_cast<unsigned>(allowed.size()));
    // Only an upper bound, because a CPU quota on the machine running the test may lower the
    // number further.
    EXPECT_LE(usableCores(), allowed.size());

    // A quota never counts as less than one core, so on one CPU both numbers are 1 whatever the
    // machine's quota is.
    EXPECT_EQ(seenOnFirstCpus(allowed, 1), std::make_pair(std::optional<unsigned>(1u), 1u));
    if (allowed.size() < 2) GTEST_SKIP() << "one CPU only: no two-CPU mask to try";
    const auto [affinity, usable] = seenOnFirstCpus(allowed, 2);
    EXPECT_EQ(affinity, 2u);
    const std::optional<unsigned> quota = cgroupQuotaCores("/proc/self/cgroup", "/sys/fs/cgroup");
    // With a quota of one core this expects 1; with a quota of four, or none, it expects 2.
    EXPECT_EQ(usable, quota ? std::min(2u, *quota) : 2u);
}

}  // namespace
