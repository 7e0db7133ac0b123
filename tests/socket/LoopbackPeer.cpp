// SPDX-License-Identifier: MIT
#include "LoopbackPeer.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <typeinfo>

namespace sockettest {

namespace {

// A test that blocks in the library for longer than this has hung; the
// process is ended with a line that names the test, instead of waiting for
// the runner's time-out.
constexpr auto kTestBound = 45s;

// The watching thread and what it watches live for the whole process and
// are never destroyed, so that exit does not wait for the thread.
struct WatchedTest {
    // Guards deadline and name, which the listener callbacks write and the watching thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    // Empty between tests, which makes watch() wait without a time limit.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string name;

    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!deadline) {
                changed.wait(lock);
                continue;
            }
            auto until = *deadline;
            // A timeout alone is not enough. The wait has to take the mutex again before it
            // returns, and meanwhile OnTestEnd may have cleared the deadline or OnTestStart set a
            // later one. Only an unchanged deadline means that the same test is still running;
            // otherwise the loop starts over with the new state.
            if (changed.wait_until(lock, until) == std::cv_status::timeout && deadline &&
                *deadline == until) {
                std::string line = "watchdog: " + name + " still running after " +
                                   std::to_string(kTestBound.count()) + " s; ending the test process\n";
                ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
                (void)ignored;
                // Ends the process without running static destructors or atexit handlers, which
                // could block on whatever the hung test still holds. The line above went out
                // through write, so no stream buffer needs flushing.
                std::_Exit(3);
            }
        }
    }
};

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    Watchdog() : watched(new WatchedTest) {
        // The thread captures the state pointer by value and not this, because googletest deletes
        // its listeners while the detached thread may still be running.
        std::thread([state = watched] { state->watch(); }).detach();
    }

    void OnTestStart(const ::testing::TestInfo& test) override {
        std::lock_guard<std::mutex> lock(watched->mutex);
        watched->name = std::string(test.test_suite_name()) + "." + test.name();
        watched->deadline = std::chrono::steady_clock::now() + kTestBound;
        // Wakes the thread from its unlimited wait so that it picks up the new deadline.
        watched->changed.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard<std::mutex> lock(watched->mutex);
        watched->deadline.reset();
        watched->changed.notify_all();
    }

private:
    WatchedTest* watched;  // deliberately leaked, see above
};

// Installed before main: every test runs under the watchdog.
struct ProcessSetup {
    // The listener list takes ownership of the new Watchdog.
    ProcessSetup() { ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog); }
} processSetup;

}  // namespace

RawLink::RawLink() {
    RawListener listener;
    lib.create();
    lib.connect("127.0.0.1", listener.port());
    peer = listener.accept();
}

RawLink::~RawLink() { closeIfOpen(lib); }

LibraryLink::LibraryLink() {
    int port = listenOnLoopback(listener, 5);
    client.create();
    // The kernel completes the handshake from the backlog, so connect
    // returns before accept is called.
    client.connect("127.0.0.1", port);
    listener.accept(&server);
}

LibraryLink::~LibraryLink() {
    closeIfOpen(client);
    closeIfOpen(server);
    closeIfOpen(listener);
}

// Returns the message of the expected exception. The other outcomes record a test failure and
// return a marker in angle brackets, so a caller that compares the text also shows what happened
// instead.
std::string socketErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SocketException& error) {
        return error.getMessage();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "expected a SocketException, got " << typeid(error).name() << ": " << error.what();
        return "<other exception>";
    } catch (...) {
        ADD_FAILURE() << "expected a SocketException, got an exception of an unknown type";
        return "<other exception>";
    }
    ADD_FAILURE() << "expected a SocketException, nothing was thrown";
    return "<no exception>";
}

// Repeats an action that may succeed a few times before it fails. An empty result means that every
// attempt succeeded; exceptions of other types pass through to the caller.
std::string firstSocketErrorOf(const std::function<void()>& action, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            action();
        } catch (const SocketException& error) {
            return error.getMessage();
        }
    }
    return "";
}

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the six characters of the label; strtol then passes over the blanks and stops at
        // the unit, so "VmHWM:   5120 kB" gives 5120.
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

ExchangeResult runExchange(TCPSocket& server, TCPSocket& client) {
    return exchangeKeysBetween(server, client, ServerKey::asGiven);
}

std::string receiveWhileSending(TCPSocket& sender, TCPSocket& receiver, const std::string& message) {
    // Sends from a second thread, since a message larger than the socket buffers would block send
    // until the other end reads.
    auto sending = std::async(std::launch::async, [&] { sender.send(message); });
    // Starts non-empty so that a receive that leaves the string alone or appends to it shows up in
    // the result.
    std::string received = "previous";
    receiver.receive(received);
    // Waits for the sender and rethrows an exception from send here.
    sending.get();
    return received;
}

SecureLink::SecureLink(const std::string& serverKey, const std::string& serverIV,
                       const std::string& clientKey, const std::string& clientIV) {
    adoptPair(server, serverKeys(), serverKey, serverIV);
    adoptPair(client, clientKeys(), clientKey, clientIV);
    ExchangeResult result = runExchange(server, client);
    // Throws because a constructor cannot return a result, and a link without session keys would
    // make later checks misleading.
    if (!result.ok())
        throw std::runtime_error("key exchange failed: server: " + result.serverError +
                                 "; client: " + result.clientError);
}

TCPSocket& serverKeys() { return cachedKeys(KeyRole::server); }

TCPSocket& clientKeys() { return cachedKeys(KeyRole::client); }

}  // namespace sockettest
