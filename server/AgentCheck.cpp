// SPDX-License-Identifier: MIT
#include "AgentCheck.h"

#include <algorithm>

// Draining outranks the count; zero or negative places are reported as 1.
std::string agentCheckLine(int places, bool draining) {
    if (draining) return "drain\n";
    return "maxconn:" + std::to_string(std::max(places, 1)) + " ready\n";
}
