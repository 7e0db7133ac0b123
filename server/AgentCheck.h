// SPDX-License-Identifier: MIT
// The answer to a balancer's agent check: one line that tells the balancer
// how many connections it may hold on this server, or that it should send
// none while the server stops or refuses everyone.
#pragma once

#include <string>

// "maxconn:N ready\n", or "drain\n" while draining. The balancer counts
// only its own connections against N, so N is the places it may hold: the
// ones it holds now and the free ones. It reads maxconn:0 as no bound at
// all, so a full server says 1, which a balancer that holds any connection
// here already has.
std::string agentCheckLine(int places, bool draining);
