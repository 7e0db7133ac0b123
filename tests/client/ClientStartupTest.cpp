// SPDX-License-Identifier: MIT
// Runs that end before a session starts: every one of them writes one clear
// line and ends with status 255.
#include <gtest/gtest.h>

#include <filesystem>

#include "ClientHarness.h"

namespace {

using namespace clienttest;
using namespace testsupport;

// The label is longer than 63 characters, so the resolver refuses the name
// before any query is built: no lookup leaves the machine.
const std::string kUnresolvableHost = std::string(64, 'x') + ".invalid";

TEST(ClientStartup, FailuresBeforeTheSessionEndWithOneLineAndStatus255) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        bool keyDirectory = true;
    } cases[] = {
        {"nothing listens", "127.0.0.1\n{port}\n",
         "Created socket\nHostname: Port: Could not connect to 127.0.0.1 on port {port}\n"},
        {"host does not resolve", kUnresolvableHost + "\n{port}\n",
         "Created socket\nHostname: Port: Could not resolve hostname " + kUnresolvableHost + "\n"},
        {"port is not a number", "127.0.0.1\nfive\n", "Created socket\nHostname: Port: Invalid port\n"},
        {"port does not fit", "127.0.0.1\n99999999999\n", "Created socket\nHostname: Port: Invalid port\n"},
        {"no input at all", "", "Created socket\nHostname: No host and port given\n"},
        {"input ends after the host", "127.0.0.1\n", "Created socket\nHostname: Port: No port given\n"},
        {"key files cannot be written", "127.0.0.1\n{port}\n", "TCP: {line}\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir;
        if (c.keyDirectory)
            giveClientKeys(dir);
        else
            std::filesystem::remove_all(dir.file("bin"));
        int port = freePort();
        ClientRun run = runClient(dir, withPort(c.input, port));
        EXPECT_TRUE(matchesTranscript(run.output, withPort(c.output, port)));
        EXPECT_EQ(run.status, 255);
    }
}

// A console whose reader has gone ends the client with the failure status,
// not with the signal.
TEST(ClientStartup, AStandardOutputWhoseReaderHasGoneEndsWithStatus255) {
    WorkDir dir;
    giveClientKeys(dir);
    Process client(clientBinary(), dir.path());
    ASSERT_TRUE(client.expect("Hostname: "));
    client.closeStdout();
    client.write("127.0.0.1\n");
    EXPECT_EQ(client.wait(), 255);
}

}  // namespace
