// SPDX-License-Identifier: MIT
// The arrangement's own footing: test processes that run side by side each
// draw their ports, and whatever port a drawn one meets taken, the
// arrangement still starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Arrangement.h"
#include "Loopback.h"

namespace {

using namespace deploy;

// More ports than two independent draws from the range below the ephemeral
// one could share by chance without meeting: about ten would be shared.
constexpr int kDrawn = 500;

std::vector<int> drawPorts() {
    std::vector<int> ports;
    for (int i = 0; i < kDrawn; ++i) ports.push_back(freePort());
    return ports;
}

// Nothing binds them: each process only holds what it was handed, as a
// test does between drawing a port and its server binding it.
TEST(Ports, NoPortIsHandedToTwoTestProcessesAtOnce) {
    int handed[2], release[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, handed), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const std::vector<int> before = drawPorts();
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(handed[0]);
        ::close(release[1]);
        const std::vector<int> ports = drawPorts();
        const bool sent = sendAll(
            handed[1], std::string(reinterpret_cast<const char*>(ports.data()), ports.size() * sizeof(int)));
        ::close(handed[1]);
        char end = 0;
        (void)::read(release[0], &end, 1);  // until the parent has drawn
        ::_exit(sent ? 0 : 1);
    }
    ::close(handed[1]);
    ::close(release[0]);
    const std::string bytes = readToEnd(handed[0], bounded(10s));
    ::close(handed[0]);
    std::vector<int> ofTheOther(bytes.size() / sizeof(int));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(ofTheOther.data()));
    const std::vector<int> after = drawPorts();
    ::close(release[1]);
    EXPECT_EQ(awaitChild(other, bounded(10s)), std::optional<int>(0));

    ASSERT_EQ(ofTheOther.size(), static_cast<std::size_t>(kDrawn));
    std::set<int> shared;
    for (const std::vector<int>* mine : {&before, &after})
        for (int port : *mine)
            if (std::find(ofTheOther.begin(), ofTheOther.end(), port) != ofTheOther.end())
                shared.insert(port);
    EXPECT_TRUE(shared.empty()) << shared.size() << " ports were handed to both, such as " << *shared.begin();
}

// A program that takes its ports as it likes can bind a drawn one first.
TEST(Ports, AnInstanceWhoseAgentPortIsTakenFirstStartsOnAnother) {
    Instances instances(1);
    const int taken = instances.portsWithAgents().front().agentPort;
    Descriptor occupant(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopbackAddress(taken);
    ASSERT_EQ(::bind(occupant.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(occupant.get(), 1), 0);

    ASSERT_TRUE(instances.startAll()) << instances.consoles();
    const int agentPort = instances.portsWithAgents().front().agentPort;
    EXPECT_NE(agentPort, taken);
    Descriptor check = rawConnect(agentPort, bounded(10s));
    ASSERT_TRUE(check);
    EXPECT_EQ(readToEnd(check.get(), bounded(10s)), "maxconn:5 ready\n");
    EXPECT_EQ(instances.errors(), "");
}

}  // namespace
