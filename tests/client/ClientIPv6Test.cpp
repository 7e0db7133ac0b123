// SPDX-License-Identifier: MIT
// The real client and the real server over IPv6 loopback: a server whose
// bind-ip is ::1, and a client given ::1 in any spelling, a name, -4 or -6.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClientHarness.h"
#include "CommandWords.h"
#include "ServerProcess.h"

#ifdef SERVER_BINARY

namespace {

using namespace clienttest;
using namespace testsupport;

// Whether this machine has ::1: a socket can be bound to it.
bool haveIPv6Loopback() {
    // The port stays 0 from the zeroed address, so the kernel picks a free one and the bind can
    // fail only over the address or the socket itself, not over a port in use.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The first address the resolver gives name in family, as text; empty for none.
std::string firstAddressOf(const std::string& name, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // An early return here has nothing to free: a failed lookup leaves no result list. An unknown
    // name therefore reads the same as a name with no address in this family.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
    char text[INET6_ADDRSTRLEN] = "";
    // The address sits at a different offset in sockaddr_in6 than in sockaddr_in, so the cast has
    // to follow the family the resolver returned.
    const void* address =
        found->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
    ::inet_ntop(found->ai_family, address, text, sizeof text);
    ::freeaddrinfo(found);
    return text;
}

// A name of this machine's that has ::1 and no IPv4 address, if it has one.
std::optional<std::string> nameOfIPv6LoopbackOnly() {
    // Both lookups matter. A name that also had an IPv4 address could be reached without IPv6, and
    // the test that uses it would prove nothing. The first candidate that passes is taken.
    for (const char* name : {"ip6-localhost", "ip6-loopback", "localhost6"})
        if (firstAddressOf(name, AF_INET6) == "::1" && firstAddressOf(name, AF_INET).empty()) return name;
    return std::nullopt;
}

// The known-servers lines of dir.
std::vector<std::string> pinsIn(const WorkDir& dir) {
    return linesOf(readFile(dir.file("bin/known_servers")));
}

// Starts one server on ::1 for each test, with one port for the fixed protocol and one for TLS,
// and a client directory whose pins last through the test's runs.
class ClientOverIPv6 : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once and the test body does not run, but TearDown still does,
        // with no server made.
        if (!haveIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
        giveServerKeys(serverDir);
        giveClientKeys(clientDir);
        writeFile(serverDir.file("socket.conf"), "bind-ip = ::1\nport = " + std::to_string(port) +
                                                     "\ntls-port = " + std::to_string(tlsPort) + "\n");
        server = std::make_unique<ServerProcess>(serverDir, port, ServerProcess::Start::asSetUp);
        std::vector<std::string> lines;
        // Both ports are waited for, since a client sent to the TLS port before it listens would
        // be refused.
        ASSERT_TRUE(waitUntilListening(server->process(), port, lines) &&
                    waitUntilListening(server->process(), tlsPort))
            << server->process().unread() << server->errors();
    }

    void TearDown() override {
        // Null when SetUp skipped before it started a server.
        if (!server) return;
        server->process().signal(SIGINT);
        // Each test that started a server also checks that SIGINT ends it with status 0 and
        // without errors.
        EXPECT_EQ(server->process().wait(10s), std::optional<int>(0));
        EXPECT_EQ(server->errors(), "");
    }

    // One request echoed over the connection that arguments make.
    void expectEchoWith(const std::vector<std::string>& arguments) {
        // The arguments give host and port, so the first input line is already a request.
        const ClientRun run = runClient(clientDir, "hello\nexit\n", arguments);
        EXPECT_EQ(run.status, std::optional<int>(0)) << run.output << run.causes;
        EXPECT_NE(run.output.find(std::string("Received: ") + kEchoPrefix + "hello\n"), std::string::npos)
            << run.output;
    }

    // Members are destroyed in reverse order, so the server object goes before the directories it
    // was started in.
    WorkDir serverDir;
    WorkDir clientDir;
    int port = freePort();
    int tlsPort = freePort();
    std::unique_ptr<ServerProcess> server;
};

TEST_F(ClientOverIPv6, EchoesAndPinsTheAddressInItsOneSpelling) {
    expectEchoWith({"0000::0001", std::to_string(port)});
    const std::vector<std::string> pins = pinsIn(clientDir);
    ASSERT_EQ(pins.size(), 1u);
    // The pin holds ::1 although 0000::0001 was typed. rfind with position 0 is a test for a
    // prefix; the fingerprint after it is left open.
    EXPECT_EQ(pins[0].rfind("::1 " + std::to_string(port) + " SHA256:", 0), 0u) << pins[0];
    // The same server in other spellings meets its pin: no second one.
    expectEchoWith({"::1", std::to_string(port)});
    expectEchoWith({"-6", "0:0::1", std::to_string(port)});
    // Equality of the whole list shows that no line was added and that the first pin was not
    // rewritten.
    EXPECT_EQ(pinsIn(clientDir), pins);
}

TEST_F(ClientOverIPv6, SpeaksTlsOverIPv6) {
    expectEchoWith({"--tls", "::1", std::to_string(tlsPort)});
    const std::vector<std::string> pins = pinsIn(clientDir);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].rfind("::1 " + std::to_string(tlsPort) + " SHA256:", 0), 0u) << pins[0];
    // The last four characters, a blank and "tls", set this pin apart from one made over the fixed
    // protocol.
    EXPECT_EQ(pins[0].substr(pins[0].size() - 4), " tls") << pins[0];
}

// -4 takes IPv4 addresses alone: ::1 is none, and 127.0.0.1 has no listener.
TEST_F(ClientOverIPv6, ForcedIPv4FailsCleanlyAgainstAServerOnIPv6Only) {
    struct Case {
        const char* host;
        std::string line;
        std::string cause;
    };
    const std::string at = " on port " + std::to_string(port);
    const std::vector<Case> cases = {
        {"::1", "Could not resolve hostname ::1", "Could not resolve hostname ::1: {line}"},
        {"127.0.0.1", "Could not connect to 127.0.0.1" + at,
         "Could not connect to 127.0.0.1" + at + ": Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // A directory of its own for each case, so that a known_servers file found below could
        // only come from this run.
        WorkDir dir;
        giveClientKeys(dir);
        const ClientRun run = runClient(dir, "", {"-4", c.host, std::to_string(port)});
        EXPECT_EQ(run.status, std::optional<int>(255));
        EXPECT_EQ(run.output, "Created socket\n" + c.line + "\n");
        // The cause goes through the matcher because {line} stands for the resolver's own wording,
        // which differs between systems.
        EXPECT_TRUE(matchesTranscript(run.causes, "client: " + c.cause + "\n")) << run.causes;
        EXPECT_FALSE(std::filesystem::exists(dir.file("bin/known_servers"))) << "nothing was pinned";
    }
}

TEST_F(ClientOverIPv6, ReachesANameThatHasOnlyAnIPv6Address) {
    const std::optional<std::string> name = nameOfIPv6LoopbackOnly();
    if (!name) GTEST_SKIP() << "no host name here resolves to ::1 alone";
    expectEchoWith({*name, std::to_string(port)});
    const std::vector<std::string> pins = pinsIn(clientDir);
    ASSERT_EQ(pins.size(), 1u);
    // The pin is kept under the name as given, not under the ::1 it resolves to.
    EXPECT_EQ(pins[0].rfind(*name + " " + std::to_string(port) + " ", 0), 0u) << pins[0];
}

}  // namespace

#endif
