// SIGINT at awkward moments: in the middle of key exchanges, with every
// worker taken and clients queued, with a large payload half received. The
// server must always print its shutdown lines with the right counts, exit
// with status 0 without waiting for the open sessions, and leave no peer
// hanging.
#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PeerStages.h"
#include "ServerUnderTest.h"

namespace {

using namespace reliability;
using Peers = std::vector<std::unique_ptr<Peer>>;

const std::string kConnected = "TCP: Client connected";
constexpr int kAsConnected = -1;  // as many sessions as the console reports

void fiveSessionsTwoQueued(ServerUnderTest& server, Peers& peers) {
    for (int i = 0; i < 5; ++i) peers.push_back(inSession(server.port()));
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil("TCP: Server sleeping", seen, bounded(30s)));
    for (int i = 0; i < 2; ++i) peers.push_back(std::make_unique<Peer>(server.port()));
}

struct Moment {
    std::string name;
    // Brings the server to the moment of the signal.
    std::function<void(ServerUnderTest&, Peers&)> reach;
    // What the peers do once the signal is out.
    std::function<void(Peers&)> afterSignal;
    int running;  // sessions the shutdown lines must count as running
    int signals;
    Millis exitWithin;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Moment& moment, std::ostream* out) { *out << moment.name; }

void nothing(Peers&) {}

const std::vector<Moment>& moments() {
    static const std::vector<Moment> table = {
        {"WaitingForClients", [](ServerUnderTest&, Peers&) {}, nothing, 0, 1, 10s},
        {"AwaitingAPublicKeyThatNeverComes",
         [](ServerUnderTest& s, Peers& peers) { peers.push_back(pastServerKey(s.port())); }, nothing, 0, 1, 30s},
        {"AwaitingAPublicKeyThatComesAfterTheSignal",
         [](ServerUnderTest& s, Peers& peers) { peers.push_back(pastServerKey(s.port())); },
         [](Peers& peers) {
             // Whether the server still finishes this exchange is its choice.
             if (peers[0]->sendOwnKey() && peers[0]->receiveServerBlock()) {
                 try {
                     peers[0]->sendOwnBlock();
                 } catch (const SocketException&) {
                 }
             }
         },
         kAsConnected, 1, 30s},
        {"AwaitingASessionKeyThatNeverComes",
         [](ServerUnderTest& s, Peers& peers) { peers.push_back(pastServerBlock(s.port())); }, nothing, 0, 1, 30s},
        {"FiveSessionsOpenAndTwoClientsQueued", fiveSessionsTwoQueued, nothing, 5, 1, 10s},
        {"TwiceWithFiveSessionsOpen", fiveSessionsTwoQueued, nothing, 5, 2, 10s},
        {"ReceivingALargeTestPayload",
         [](ServerUnderTest& s, Peers& peers) {
             peers.push_back(inSession(s.port()));
             Peer& peer = *peers.back();
             const std::string bodyLength = std::to_string(100 * 1000 * 1000 + 16);
             // The test request, the payload's length block and its first megabyte.
             const std::string firstMegabyte(1000 * 1000, 'p');
             EXPECT_TRUE(peer.sendRaw(peer.frame("test") + peer.lengthBlock(bodyLength) + firstMegabyte));
         },
         nothing, 1, 1, 10s},
    };
    return table;
}

class Interrupt : public ::testing::TestWithParam<Moment> {};

TEST_P(Interrupt, PrintsTheShutdownLinesAndExitsWithStatusZero) {
    const Moment& moment = GetParam();
    ServerUnderTest server;
    ASSERT_TRUE(server.ready());
    Peers peers;
    moment.reach(server, peers);

    server.process().signal(SIGINT);
    for (int i = 1; i < moment.signals; ++i) server.process().signal(SIGINT);
    moment.afterSignal(peers);
    const auto ending = server.interrupt(bounded(moment.exitWithin), 0);

    const int connected = static_cast<int>(std::count(ending.lines.begin(), ending.lines.end(), kConnected));
    const int running = moment.running == kAsConnected ? connected : moment.running;
    EXPECT_EQ(ServerUnderTest::checkShutdown(ending, running, 0), "");
    EXPECT_EQ(server.errors(), "");
    for (auto& peer : peers) EXPECT_TRUE(peer->closedByServer(bounded(5s))) << "a peer was left hanging";
}

INSTANTIATE_TEST_SUITE_P(At, Interrupt, ::testing::ValuesIn(moments()),
                         [](const ::testing::TestParamInfo<Moment>& info) { return info.param.name; });

}  // namespace
