// SPDX-License-Identifier: MIT
#include "ClientHarness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "KeyExchangeRoles.h"
#include "Loopback.h"
#include "Peer.h"
#include "Pins.h"

namespace clienttest {

using namespace testsupport;

namespace {

// Runs the client binary as a child process and plays its server on a thread of the test process.
// Key pairs are made on first use and copied into each working directory. A FakeServer listens
// before its thread starts, so its port is known and a client can connect at once; finish() joins
// the thread before it hands out the failure text. This bound applies to the accept and to the
// reads of a script, so a silent client fails a test instead of blocking it.
constexpr auto kScriptWait = 20s;

// Key pairs made once in a directory of their own, removed at exit.
class KeyStore {
public:
    // The directory is new, so each initKeys call finds no files and makes a pair. Two sockets are
    // used because server and client need different pairs.
    KeyStore() {
        TCPSocket server;
        server.initKeys(dir.file("bin/public.key"), dir.file("bin/private.key"));
        TCPSocket client;
        client.initKeys(dir.file("bin/public_client.key"), dir.file("bin/private_client.key"));
    }
    std::string file(const std::string& name) const { return dir.file("bin/" + name); }
    // The target's bin directory must exist already: copy_file creates no directories and throws
    // if it cannot copy.
    void copyTo(const WorkDir& target, const std::string& name) const {
        std::filesystem::copy_file(file(name), target.file("bin/" + name),
                                   std::filesystem::copy_options::overwrite_existing);
    }

private:
    WorkDir dir;
};

// Built on the first call, so a run whose tests need no keys does not pay for making them.
const KeyStore& keys() {
    static KeyStore store;
    return store;
}

// Length of the placeholder's match at the start of text, or 0 for none.
// Both placeholders match greedily; the patterns follow each with a blank or
// a line end, which neither of them can take.
std::size_t placeholderMatch(const std::string& placeholder, const std::string& text) {
    // Without a line end, find() gives npos and the rest of the text is taken. An empty line gives
    // 0, which counts as no match.
    if (placeholder == "{line}") return std::min(text.find('\n'), text.size());
    if (placeholder != "{num}") return 0;
    // Besides digits, signs, point and exponent, the set holds the letters of "inf" and "nan",
    // which a stream can print too.
    std::size_t length = text.find_first_not_of("+-.0123456789aefin");
    std::string number = text.substr(0, length);
    char* end = nullptr;
    std::strtod(number.c_str(), &end);
    // strtod must use up the whole run: "1.5e-06" matches with 7 characters, while "1-2" stops
    // after the 1 and gives 0. Empty text needs its own test, since there the end pointer equals
    // the start.
    return !number.empty() && end == number.c_str() + number.size() ? number.size() : 0;
}

// Walks both strings together, taking a literal stretch and then a placeholder in each turn. For
// "took {num} s" against "took 0.25 s" it takes 5 characters, then 4 for the number, then " s",
// and has used up both.
bool transcriptMatches(const std::string& actual, const std::string& pattern) {
    std::size_t text = 0, at = 0;
    while (at < pattern.size()) {
        std::size_t open = pattern.find('{', at);
        std::size_t close = pattern.find('}', open);
        // After the last placeholder open is npos, and the literal runs to the end of the pattern.
        std::string literal = pattern.substr(at, open - at);
        if (actual.compare(text, literal.size(), literal) != 0) return false;
        text += literal.size();
        if (open == std::string::npos) break;
        std::size_t matched = placeholderMatch(pattern.substr(open, close + 1 - open), actual.substr(text));
        // A placeholder with an unknown name ends here as well, so a misspelt one fails the match.
        if (matched == 0) return false;
        text += matched;
        at = close + 1;
    }
    // Output left over after the pattern is a mismatch too.
    return text == actual.size();
}

}  // namespace

const std::string& clientBinary() {
    static const std::string path = CLIENT_BINARY;
    return path;
}

void giveClientKeys(const WorkDir& dir) {
    keys().copyTo(dir, "public_client.key");
    keys().copyTo(dir, "private_client.key");
}

void giveServerKeys(const WorkDir& dir) {
    keys().copyTo(dir, "public.key");
    keys().copyTo(dir, "private.key");
}

std::string serverPublicKeyFile() { return keys().file("public.key"); }
std::string serverPrivateKeyFile() { return keys().file("private.key"); }

std::string withPort(std::string text, int port) {
    const std::string placeholder = "{port}";
    // Searches from the start each time; this ends because the digits put in cannot form a new
    // placeholder.
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, placeholder.size(), std::to_string(port));
    return text;
}

::testing::AssertionResult matchesTranscript(const std::string& actual, const std::string& pattern) {
    if (transcriptMatches(actual, pattern)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "output:\n" << actual << "\n--- expected:\n" << pattern;
}

// The order matters: closing standard input gives the client its end of input, and draining its
// output before waiting keeps it from blocking on a full pipe.
ClientRun runClient(const WorkDir& dir, const std::string& input, const std::vector<std::string>& arguments) {
    Process client(clientBinary(), dir.path(), arguments);
    client.write(input);
    client.closeStdin();
    ClientRun run;
    run.output = client.readToEnd(30s);
    run.status = client.wait(10s);
    // Sanitizer reports land here; a clean run writes nothing else to it
    // than its notice on first contact with a server and its cause lines.
    run.causes = causeLines(client.stderrText(), "client");
    EXPECT_EQ(strayErrorOutput(client.stderrText()), "");
    return run;
}

void boundWaits(TCPSocket& connection) { limitReceiveWaits(connection.getSocket(), kScriptWait); }

// The thread uses the listener through this, so keys, port and timeout are set before it starts.
// It owns the script by move, as the parameter is gone once the constructor returns.
FakeServer::FakeServer(Handshake handshake, Script script) {
    listener.initKeys(serverPublicKeyFile(), serverPrivateKeyFile());
    listeningPort = listenOnLoopback(listener, 1);
    limitReceiveWaits(listener.getSocket(), kScriptWait);  // bounds accept as well
    thread = std::thread([this, handshake, script = std::move(script)] { serve(handshake, script); });
}

// Shut down, join, then close: closing the listener first would take the descriptor away from a
// thread still in accept.
FakeServer::~FakeServer() {
    // Wakes an accept that no client came for.
    ::shutdown(listener.getSocket(), SHUT_RDWR);
    finish();
    listener.close();
}

// Can be called again, as the destructor does after a test has: a joined thread is skipped and the
// same text comes back. The join also makes reading failure free of a race.
std::string FakeServer::finish() {
    if (thread.joinable()) thread.join();
    return failure;
}

void FakeServer::serve(Handshake handshake, const Script& script) {
    TCPSocket connection;
    // An exception that left the thread's function would end the whole test process, so it is kept
    // as text for finish().
    try {
        listener.accept(&connection);
        boundWaits(connection);
        // Needed with Handshake::none as well, because such scripts may send the server's public
        // key themselves.
        adoptListenerKeys(connection, listener);
        std::string exchangeFailure;
        if (handshake == Handshake::full && !exchangeKeysAsServer(connection, {}, &exchangeFailure))
            throw SocketException("key exchange failed at " + exchangeFailure);
        script(connection);
    } catch (const SocketException& error) {
        failure = error.getMessage();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Closing here is what a client still waiting for a reply notices. A script may have closed
    // the connection itself already.
    closeIfOpen(connection);
}

}  // namespace clienttest
