// SPDX-License-Identifier: MIT
// Runs that end before a session starts: every one of them writes one clear
// line on standard output, its cause on standard error, and ends with
// status 255.
#include <gtest/gtest.h>

#include <filesystem>

#include "ClientHarness.h"

namespace {

using namespace clienttest;
using namespace testsupport;

// The label is longer than 63 characters, so the resolver refuses the name
// before any query is built: no lookup leaves the machine.
const std::string kUnresolvableHost = std::string(64, 'x') + ".invalid";

TEST(ClientStartup, FailuresBeforeTheSessionEndWithOneLineACauseAndStatus255) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        std::string cause;  // the cause line on standard error, without "client: "
        bool keyDirectory = true;
    } cases[] = {
        {"nothing listens", "127.0.0.1\n{port}\n",
         "Created socket\nHostname: Port: Could not connect to 127.0.0.1 on port {port}\n",
         "Could not connect to 127.0.0.1 on port {port}: Connection refused"},
        {"host does not resolve", kUnresolvableHost + "\n{port}\n",
         "Created socket\nHostname: Port: Could not resolve hostname " + kUnresolvableHost + "\n",
         "Could not resolve hostname " + kUnresolvableHost + ": {line}"},
        {"port is not a number", "127.0.0.1\nfive\n", "Created socket\nHostname: Port: Invalid port\n",
         "the answer to \"Port: \" is not a number"},
        {"port does not fit", "127.0.0.1\n99999999999\n", "Created socket\nHostname: Port: Invalid port\n",
         "the answer to \"Port: \" is not a number"},
        {"no input at all", "", "Created socket\nHostname: No host and port given\n",
         "standard input ended before a host was read"},
        {"input ends after the host", "127.0.0.1\n", "Created socket\nHostname: Port: No port given\n",
         "standard input ended before a port was read"},
        {"key files cannot be written: no bin/", "127.0.0.1\n{port}\n",
         "TCP: Could not write key file bin/private_client.key\n",
         "Could not write key file bin/private_client.key: No such file or directory; create the directory "
         "{dir}/bin (mkdir bin) or pass --dir DIR",
         false},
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
        std::string cause = withPort("client: " + c.cause + "\n", port);
        if (const auto at = cause.find("{dir}"); at != std::string::npos) cause.replace(at, 5, dir.path());
        EXPECT_TRUE(matchesTranscript(run.causes, cause));
        EXPECT_EQ(run.status, 255);
    }
}

}  // namespace
