// SPDX-License-Identifier: MIT
// Helpers for driving the real client: pre-made key pairs, runs with piped
// input, transcript matching, and a fake server on 127.0.0.1 whose side of
// the conversation each test scripts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ClientConsole.h"
#include "Process.h"
#include "TCPSocket.h"

namespace clienttest {

const std::string& clientBinary();

// One server pair and one client pair per test process, generated once and
// copied into each working directory so that runs skip RSA key generation.
void giveClientKeys(const testsupport::WorkDir& dir);
void giveServerKeys(const testsupport::WorkDir& dir);
std::string serverPublicKeyFile();
std::string serverPrivateKeyFile();

// Replaces every "{port}" in text.
std::string withPort(std::string text, int port);

// The expected output with two placeholders: {num} for a number as the
// stream prints it, {line} for any non-empty text up to the line end.
::testing::AssertionResult matchesTranscript(const std::string& actual, const std::string& pattern);

struct ClientRun {
    std::string output;
    std::optional<int> status;
    std::string causes;  // its cause lines on standard error
};
// Runs the client in dir with the whole input written at once and then closed.
ClientRun runClient(const testsupport::WorkDir& dir, const std::string& input,
                    const std::vector<std::string>& arguments = {});

using testsupport::clientconsole::kConnectedStart;

// Waits bounded by a receive timeout, so a script never hangs on a client
// that has stopped talking.
void boundWaits(TCPSocket& connection);

// A one-connection server in this process. It accepts one client, optionally
// runs the server's half of the key exchange, then runs the script.
class FakeServer {
public:
    enum class Handshake { none, full };
    using Script = std::function<void(TCPSocket& connection)>;

    FakeServer(Handshake handshake, Script script);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return listeningPort; }
    // Waits for the script to end; what went wrong in it, or "" if nothing.
    std::string finish();

private:
    void serve(Handshake handshake, const Script& script);

    TCPSocket listener;
    int listeningPort = 0;
    std::string failure;
    std::thread thread;
};

}  // namespace clienttest
