// SPDX-License-Identifier: MIT
// The cores this process may run on, for sizing its thread pools: the
// machine may have many more than its affinity mask or its cgroup's CPU
// quota lets it use, and a pool sized for the machine only queues threads.
#pragma once

#include <optional>
#include <string>

namespace securesocket::cores {

// The smaller of the calling thread's affinity count and the cgroup quota
// of the process, in whole cores rounded up; at least 1.
unsigned usableCores();

// The cores in the calling thread's affinity mask, however many the system
// has; nothing when the mask cannot be read.
std::optional<unsigned> affinityCores();

// The tightest CPU quota in whole cores, rounded up, that the cgroups named
// in cgroupListing (a file laid out as /proc/self/cgroup) or any of their
// parents set under cgroupRoot: cpu.max of the unified hierarchy, and
// cpu.cfs_quota_us over cpu.cfs_period_us of a version 1 cpu controller.
// Nothing when none sets one; files that are missing or unreadable set none.
std::optional<unsigned> cgroupQuotaCores(const std::string& cgroupListing, const std::string& cgroupRoot);

}  // namespace securesocket::cores
