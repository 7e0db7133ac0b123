// SPDX-License-Identifier: MIT
// The descriptor's states, exact reads and writes, and the messages of the
// transport operations, over real connections on 127.0.0.1.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "BytePatterns.h"
#include "Endpoints.h"
#include "LoopbackPeer.h"
#include "Process.h"

using namespace sockettest;

namespace {

// Exercises TCPSocket's transport calls against real kernel sockets, with a plain descriptor at
// the other end (RawLink, RawListener) or a second library object (LibraryLink). socketErrorOf()
// turns a failure into its message, so checks can compare text, and lastFailureReason() gives the
// reason kept beside it for the calling thread. Reads and writes that must overlap with the other
// end run on a second thread. Some tests change state of the whole process, such as the descriptor
// limit, a signal handler or standard input, and put it back; those that close several standard
// streams do so in a forked child.
bool descriptorIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Returns exactly n bytes or lets the SocketException through, and then the bytes that had arrived
// are lost with the buffer. Tests that look at partial data call readExact() themselves.
std::string readWithLibrary(TCPSocket& socket, int n) {
    std::string buffer(static_cast<std::size_t>(n), '\0');
    socket.readExact(&buffer[0], n);
    return buffer;
}

}  // namespace

TEST(SocketExceptionTest, IsItsOwnTypeAndKeepsItsMessage) {
    // Checked while compiling, so giving the type a standard base breaks the build. Code that
    // catches only std::exception lets this one pass, which is why the handlers here name
    // SocketException or catch everything.
    static_assert(!std::is_base_of_v<std::exception, SocketException>,
                  "a handler for standard exceptions must not catch it");
    std::string text = "TCP: some failure";
    SocketException error(text);
    // Overwritten after construction: an exception that merely referred to the caller's string
    // would now report "changed".
    text = "changed";
    EXPECT_EQ(error.getMessage(), "TCP: some failure");
}

// A stored -1 means that no socket was ever held, while 0 means that one was closed. close() fails
// in both states and leaves the value as it was.
TEST(TransportTest, FreshObjectHoldsNoSocketAndZeroSessionKey) {
    TCPSocket socket;
    EXPECT_EQ(socket.getSocket(), -1);
    EXPECT_EQ(sessionKeyOf(socket), std::string(16, '\0'));
    EXPECT_EQ(sessionIVOf(socket), std::string(16, '\0'));
    EXPECT_EQ(socketErrorOf([&] { socket.close(); }), "TCP: Could not close socket.");
    EXPECT_EQ(socket.getSocket(), -1);
}

TEST(TransportTest, CloseReleasesTheDescriptorOnceAndLeavesZero) {
    TCPSocket socket;
    socket.create();
    // Kept aside because close() sets the stored number to 0, and fcntl() needs the old one to
    // show that the kernel let it go.
    int fd = socket.getSocket();
    ASSERT_GT(fd, 2);
    socket.close();
    EXPECT_EQ(socket.getSocket(), 0);
    EXPECT_FALSE(descriptorIsOpen(fd)) << "close must release the descriptor";
    // 0 is also the number of standard input, so close() has to take it as "no socket" and throw.
    EXPECT_EQ(socketErrorOf([&] { socket.close(); }), "TCP: Could not close socket.");
    EXPECT_EQ(socket.getSocket(), 0);
}

TEST(TransportTest, CreateSetsNoDelayAndKeepAlive) {
    TCPSocket socket;
    socket.create();
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(socket.getSocket(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    // Compared with 0, not with 1: an option that is on is only sure to read as nonzero.
    EXPECT_NE(value, 0);
    ASSERT_EQ(::getsockopt(socket.getSocket(), SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_NE(value, 0);
    socket.close();
}

TEST(TransportTest, ReadExactWaitsForEveryPiece) {
    RawLink link;
    // The read blocks until all ten bytes are there, so it runs on another thread while this one
    // hands them over as 1 and then 9.
    auto reading = std::async(std::launch::async, [&] { return readWithLibrary(link.lib, 10); });
    writeBytes(link.peer.get(), "a");
    // Here the timeout is the wanted result. One byte is enough to end a single receive call, so a
    // read that did not loop would be ready within the 200 ms.
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout) << "returned after 1 of 10 bytes";
    writeBytes(link.peer.get(), "bcdefghij");
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get(), "abcdefghij");
}

// Fourteen bytes wait and ten are asked for; the other four must come out of the next read, in
// order and complete.
TEST(TransportTest, ReadExactReturnsTheCountAndTakesNoMore) {
    RawLink link;
    writeBytes(link.peer.get(), "0123456789rest");
    char buffer[10];
    EXPECT_EQ(link.lib.readExact(buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(readWithLibrary(link.lib, 4), "rest");
}

TEST(TransportTest, PeerClosingEarlyFailsTheReadAndKeepsWhatArrived) {
    RawLink link;
    writeBytes(link.peer.get(), "abc");
    // Data sent before the close is delivered first, then end-of-stream, which has to end a read
    // that still lacks seven bytes.
    link.peer.reset();
    // Filled with '#', so that "abc" at the front can only have come from the read.
    std::string buffer(10, '#');
    EXPECT_EQ(socketErrorOf([&] { link.lib.readExact(&buffer[0], 10); }), "TCP: Could not read from socket.");
    EXPECT_EQ(buffer.substr(0, 3), "abc");
    EXPECT_GT(link.lib.getSocket(), 0) << "the connection stays open after a failed read";
}

TEST(TransportTest, ZeroCountsDoNotTouchTheSocket) {
    {
        // This object holds -1, on which a system call would fail, so a result of 0 shows that the
        // count is looked at first.
        TCPSocket fresh;
        char byte = 0;
        EXPECT_EQ(fresh.readExact(&byte, 0), 0);
        EXPECT_EQ(fresh.writeExact(&byte, 0), 0);
    }
    RawLink link;
    writeBytes(link.peer.get(), "x");
    link.peer.reset();  // even a closed peer does not fail a read of nothing
    char byte = 0;
    EXPECT_EQ(link.lib.readExact(&byte, 0), 0);
    // The byte written before the close can still be read, so the empty read consumed nothing.
    EXPECT_EQ(readWithLibrary(link.lib, 1), "x");
}

TEST(TransportTest, WriteExactSendsEveryByte) {
    RawLink link;
    const std::string data = mixedBytes(300000);
    // Writer and reader must run at once: when the socket buffers are full, writeExact() blocks
    // until the other end reads, and a single thread would wait for itself.
    auto writing = std::async(
        std::launch::async, [&] { return link.lib.writeExact(data.data(), static_cast<int>(data.size())); });
    std::string received = readBytes(link.peer.get(), data.size());
    ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(writing.get(), static_cast<int>(data.size()));
    EXPECT_EQ(received, data);
}

TEST(TransportTest, WriteToAResetConnectionFails) {
    RawLink link;
    resetConnection(link.peer);
    // The reset reaches the library's end as readable end-of-stream.
    ASSERT_TRUE(waitReadable(link.lib.getSocket(), 5s));
    std::string chunk(65536, 'z');
    auto writeChunk = [&] { link.lib.writeExact(chunk.data(), static_cast<int>(chunk.size())); };
    // Writing to a broken connection can raise SIGPIPE, whose default action ends the process. The
    // message is seen only if that signal is kept from acting.
    EXPECT_EQ(firstSocketErrorOf(writeChunk, 100), "TCP: Could not write to socket.");
}

TEST(TransportTest, FailureMessagesNameWhatWasAsked) {
    // Holds its port for the whole test, so the two bind rows fail because of it.
    RawListener busy;
    RefusingPort refusing;
    const std::string unresolvable = std::string(64, 'x') + ".invalid";
    // Each action gets a fresh socket and creates it itself. The listen row leaves that out, since
    // the missing socket is its failure.
    struct Case {
        const char* what;
        std::function<void(TCPSocket&)> action;
        // Compared whole, prefix included: the bind and listen texts begin with "TCP: ", those of
        // connect() do not.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bind to a port in use",
         [&](TCPSocket& s) {
             s.create();
             s.bind("127.0.0.1", busy.port());
         },
         "TCP: Could not bind to address 127.0.0.1 on port " + std::to_string(busy.port())},
        {"bind shows the address text as given",
         [&](TCPSocket& s) {
             s.create();
             s.bind("127.1", busy.port());
         },
         "TCP: Could not bind to address 127.1 on port " + std::to_string(busy.port())},
        {"listen without a socket", [](TCPSocket& s) { s.listen(5); }, "TCP: Could not listen to socket"},
        {"connect where nothing listens",
         [&](TCPSocket& s) {
             s.create();
             s.connect("127.0.0.1", refusing.port());
         },
         "Could not connect to 127.0.0.1 on port " + std::to_string(refusing.port())},
        {"connect by name where nothing listens",
         [&](TCPSocket& s) {
             s.create();
             s.connect("localhost", refusing.port());
         },
         "Could not connect to localhost on port " + std::to_string(refusing.port())},
        // A label of more than 63 characters is refused by the resolver
        // itself, so the lookup fails without asking any name server.
        {"connect to a name that does not resolve",
         [&](TCPSocket& s) {
             s.create();
             s.connect(unresolvable, 80);
         },
         "Could not resolve hostname " + unresolvable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TCPSocket socket;
        EXPECT_EQ(socketErrorOf([&] { c.action(socket); }), c.message);
        // Not a plain close(), which would throw in the listen row, where no socket was created.
        closeIfOpen(socket);
    }
}

// Text that is no dotted quad binds nothing, where inet_addr would have made
// 255.255.255.255 of it; port 0 would bind at once.
TEST(TransportTest, BindRefusesTextThatIsNoDottedQuad) {
    // Each text misses the form in its own way: a name, a trailing letter, a part above 255, a
    // hexadecimal part and no text at all.
    for (const char* address : {"localhost", "127.0.0.1x", "999.1.1.1", "0x7f.0.0.1", ""}) {
        SCOPED_TRACE(address);
        TCPSocket socket;
        EXPECT_EQ(socketErrorOf([&] {
                      socket.create();
                      socket.bind(address, 0);
                  }),
                  std::string("TCP: Could not bind to address ") + address + " on port 0");
        closeIfOpen(socket);
    }
}

// A deadline bounds the read as a whole: a peer that sends a byte well within
// every single wait still cannot stretch it.
TEST(TransportTest, ReadDeadlineBoundsTheWholeReadHoweverTheBytesAreSpaced) {
    RawLink link;
    // Bytes that are there when the read begins, and then one every 50 ms for
    // far longer than the deadline: a deadline that each byte renewed would
    // let the read run on until it had all of them. However late the dripper
    // runs, the first bytes are in the buffer when the read gives up.
    writeBytes(link.peer.get(), "ddd");
    const auto started = std::chrono::steady_clock::now();
    link.lib.setReadDeadline(started + 400ms);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> sent{3};
    std::thread dripping([&] {
        while (sent < 100) {
            std::this_thread::sleep_for(50ms);
            if (done || !sendAll(link.peer.get(), "d")) return;
            ++sent;
        }
    });
    std::string buffer(100, '\0');
    EXPECT_EQ(socketErrorOf([&] { link.lib.readExact(&buffer[0], 100); }),
              "TCP: Could not read from socket.");
    const auto took = std::chrono::steady_clock::now() - started;
    done = true;
    dripping.join();
    EXPECT_GE(took, 400ms);
    EXPECT_LE(took, bounded(3s));
    EXPECT_EQ(buffer.substr(0, 3), "ddd") << "bytes already received stay in the buffer";

    // A byte may have been dripped after the read gave up: it waits for the
    // next read, before what comes after it.
    const std::size_t taken = std::min(buffer.find('\0'), buffer.size());
    const std::string left(sent - taken, 'd');
    link.lib.setReadDeadline(TCPSocket::kNoDeadline);
    buffer.assign(left.size() + 2, '\0');
    writeBytes(link.peer.get(), "ok");
    link.lib.readExact(&buffer[0], static_cast<int>(buffer.size()));
    EXPECT_EQ(buffer, left + "ok") << "without a deadline the reads wait again";
}

namespace {

// Empty but needed: a signal set to be ignored would not interrupt a blocked call at all.
void ignoreSignal(int) {}

// A handler that does not restart system calls, as a stop and continue of
// the process acts on waits with a time limit.
class InterruptingSignal {
public:
    InterruptingSignal() {
        // The braces zero sa_flags, so SA_RESTART is off and an interrupted call can return with
        // EINTR.
        struct sigaction action {};
        action.sa_handler = ignoreSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
    // The action found by the constructor, which the destructor puts back so that later tests see
    // SIGUSR1 as it was.
    struct sigaction previous {};
};

}  // namespace

TEST(TransportTest, ReadThatASignalInterruptsGoesOnWaiting) {
    // Must be in place before the first signal is sent and stay until the last: by default SIGUSR1
    // ends the process.
    InterruptingSignal interrupting;
    // Both kinds of wait are tried, since a read with a deadline has to limit its wait and one
    // without has not.
    for (bool withDeadline : {false, true}) {
        SCOPED_TRACE(withDeadline ? "with a deadline" : "without a deadline");
        RawLink link;
        if (withDeadline) link.lib.setReadDeadline(std::chrono::steady_clock::now() + 10s);
        // std::async gives no handle that could be signalled, so the reader passes its own out.
        // Waiting for it also makes sure that the thread is running.
        std::promise<pthread_t> readerThread;
        auto reading = std::async(std::launch::async, [&] {
            readerThread.set_value(::pthread_self());
            // A failure is returned as text, so the comparison at the end shows either "late" or
            // the message that came instead.
            try {
                return readWithLibrary(link.lib, 4);
            } catch (const SocketException& error) {
                return error.getMessage();
            }
        });
        const pthread_t reader = readerThread.get_future().get();
        // Three signals with pauses between them give the read time to wait again, so one that
        // gets over a single interruption only is found out too.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(50ms);
            ::pthread_kill(reader, SIGUSR1);
        }
        std::this_thread::sleep_for(50ms);
        // Nothing is written until the signals are through, so a read that ended earlier can only
        // have failed.
        writeBytes(link.peer.get(), "late");
        ASSERT_EQ(reading.wait_for(bounded(10s)), std::future_status::ready);
        EXPECT_EQ(reading.get(), "late");
    }
}

// The message stays the fixed text; the reason is beside it, for the
// thread that caught the failure, and the next failure without one clears it.
TEST(TransportTest, EachFailureLeavesItsReasonForTheThreadThatCaughtIt) {
    RefusingPort refusing;
    RawListener held;
    struct Case {
        const char* what;
        std::function<void(TCPSocket&)> action;
        std::string reason;
    } cases[] = {
        {"a refused connection", [&](TCPSocket& socket) { socket.connect("127.0.0.1", refusing.port()); },
         "Connection refused"},
        {"a port in use", [&](TCPSocket& socket) { socket.bind("127.0.0.1", held.port()); },
         "Address already in use"},
        {"no dotted quad", [](TCPSocket& socket) { socket.bind("localhost", 0); },
         "not an IPv4 address in dotted-quad form"},
        {"a failure without a reason", [](TCPSocket&) { throw SocketException("TCP: no reason"); }, ""},
    };
    // The order of the rows counts: the last one throws without a reason, and the text left by the
    // dotted-quad row before it must be gone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TCPSocket socket;
        socket.create();
        // The message is dropped here; the call serves to catch the exception on this thread,
        // where the reason is then read.
        socketErrorOf([&] { c.action(socket); });
        EXPECT_EQ(lastFailureReason(), c.reason);
        // Starts with a marker, so an empty string can only be the answer the other thread got.
        std::string elsewhere = "not asked";
        std::thread([&] { elsewhere = lastFailureReason(); }).join();
        EXPECT_EQ(elsewhere, "") << "another thread saw the reason";
        socket.close();
    }
    RawLink link;
    // Nothing is sent on this link, so the deadline is what ends the read.
    link.lib.setReadDeadline(std::chrono::steady_clock::now() + 50ms);
    EXPECT_EQ(socketErrorOf([&] { readWithLibrary(link.lib, 1); }), "TCP: Could not read from socket.");
    EXPECT_EQ(lastFailureReason(), kReadTimedOut);
    // Lifted before the next read, which might otherwise report the deadline already passed in
    // place of the close.
    link.lib.setReadDeadline(TCPSocket::kNoDeadline);
    link.peer.reset();
    // The same message as for the timeout above: only the reason tells a slow peer from one that
    // has gone.
    EXPECT_EQ(socketErrorOf([&] { readWithLibrary(link.lib, 1); }), "TCP: Could not read from socket.");
    EXPECT_EQ(lastFailureReason(), "the peer closed the connection");
}

// bind takes numbers-and-dots text only: a host name is not looked up, so it
// never binds to the address the name stands for.
TEST(TransportTest, BindMakesNoHostNameLookup) {
    TCPSocket socket;
    socket.create();
    std::string error;
    try {
        socket.bind("localhost", 0);
    } catch (const SocketException& failure) {
        error = failure.getMessage();
    }
    // Two results are accepted: a refusal with the usual message, or a bind to some address other
    // than the loopback one.
    if (error.empty()) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ASSERT_EQ(::getsockname(socket.getSocket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
        // The address comes back in network byte order and INADDR_LOOPBACK is in host order, hence
        // ntohl().
        EXPECT_NE(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK) << "bind looked the name up";
    } else {
        EXPECT_EQ(error, "TCP: Could not bind to address localhost on port 0");
    }
    socket.close();
}

// A number beyond 16 bits is no port: taken modulo 65536 it would reach
// another service without a word (70000 is 4464 there). Both calls refuse it
// with their message, and nothing at the wrapped port hears of it.
TEST(TransportTest, NumbersThatAreNoPortAreRefusedAndNeverWrapped) {
    RawListener wrapped(4464);
    struct Case {
        int port;
        // Port 0 is where the two calls differ: for bind() it asks the kernel to choose a free
        // port, while connect() has to fail on it.
        bool bindTakesIt;
    };
    // The rows stand on both sides of each limit, -1 and 0, 65535 and 65536, and end with the
    // largest 32-bit int.
    const std::vector<Case> cases = {{-1, false},    {0, true},      {65535, true},
                                     {65536, false}, {70000, false}, {2147483647, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const std::string port = std::to_string(c.port);
        TCPSocket listener;
        listener.create();
        // Stays empty when bind() succeeds, which is the result expected for port 0.
        std::string bindError;
        try {
            listener.bind("127.0.0.1", c.port);
        } catch (const SocketException& failure) {
            bindError = failure.getMessage();
        }
        listener.close();
        if (c.port == 65535) continue;  // a real port, which something else may hold
        EXPECT_EQ(bindError, c.bindTakesIt ? "" : "TCP: Could not bind to address 127.0.0.1 on port " + port);
        TCPSocket client;
        client.create();
        EXPECT_EQ(socketErrorOf([&] { client.connect("127.0.0.1", c.port); }),
                  "Could not connect to 127.0.0.1 on port " + port);
        client.close();
    }
    // Port 4464 may belong to another program, and then there is nothing to check. Otherwise
    // accept() has to give up after 200 ms, which shows that no connection arrived.
    if (wrapped.ok()) {
        EXPECT_THROW(wrapped.accept(200ms), std::runtime_error) << "a port was taken modulo 65536";
    }
}

TEST(TransportTest, ConnectsByNameAndByNumbers) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        RawListener listener;
        TCPSocket client;
        client.create();
        // Returns before accept() is called below: the kernel completes connections to a listening
        // socket by itself, so one thread can play both ends.
        client.connect(host, listener.port());
        Descriptor peer = listener.accept();
        writeBytes(peer.get(), "hi");
        EXPECT_EQ(readWithLibrary(client, 2), "hi");
        client.close();
    }
}

// A connect with a deadline of its caller's: answered at once by a listener,
// refused at once by a closed port, and given up on at the deadline by a
// listen queue that takes no more, with the system's words for a timeout.
// The descriptor blocks again after each, as every other call expects.
TEST(TransportTest, ConnectBeforeADeadlineGivesUpAtItWithTheSystemsWordsForATimeout) {
    FullListenQueue full;
    ASSERT_TRUE(full.full()) << "the listen queue was not seen to fill";
    RawListener listening;
    RefusingPort refusing;
    const struct Case {
        const char* what;
        int port;
        std::string reason;  // none: connected
    } cases[] = {
        {"a listener", listening.port(), ""},
        {"a closed port", refusing.port(), "Connection refused"},
        {"a full listen queue", full.port(), "Connection timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TCPSocket client;
        client.create();
        std::string reason;
        try {
            securesocket::connectToHost(client, "127.0.0.1", c.port, AF_INET,
                                        std::chrono::steady_clock::now() + 300ms);
        } catch (const SocketException& error) {
            reason = lastFailureReason();
            EXPECT_EQ(error.getMessage(), "Could not connect to 127.0.0.1 on port " + std::to_string(c.port));
        }
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(::fcntl(client.getSocket(), F_GETFL) & O_NONBLOCK, 0);
        client.close();
    }
}

TEST(TransportTest, LookupsFromSeveralThreadsAtOnce) {
    RawListener listener;
    constexpr int kThreads = 8;
    std::vector<std::future<std::string>> connecting;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it. The listener may be
        // captured by reference: it is declared before the futures, whose destructors wait for
        // their threads, and so outlives them.
        connecting.push_back(std::async(std::launch::async, [&listener, i] {
            TCPSocket client;
            try {
                client.create();
                // Odd numbers go by name and even ones by address, so four of the eight threads
                // may be looking up at the same time.
                client.connect(i % 2 ? "localhost" : "127.0.0.1", listener.port());
            } catch (const SocketException& error) {
                closeIfOpen(client);
                return error.getMessage();
            }
            client.close();
            return std::string();
        }));
    }
    for (auto& result : connecting) {
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), "");
    }
}

TEST(TransportTest, AcceptHandsTheConnectionToTheTarget) {
    LibraryLink link;
    EXPECT_GT(link.server.getSocket(), 2);
    // accept() yields a second descriptor, and the listener has to keep its own to go on
    // listening.
    EXPECT_NE(link.server.getSocket(), link.listener.getSocket());
    const char hello[] = "hello";
    // The array holds six bytes with its NUL; five are sent.
    link.client.writeExact(hello, 5);
    EXPECT_EQ(readWithLibrary(link.server, 5), "hello");
}

TEST(TransportTest, FailedAcceptLeavesTheTargetFresh) {
    TCPSocket notListening;
    // Created but never told to listen, so the kernel refuses the accept at once.
    notListening.create();
    TCPSocket target;
    EXPECT_EQ(socketErrorOf([&] { notListening.accept(&target); }),
              "TCP: Could not accept incoming connection");
    // Still -1 and not 0, so the target counts as never used.
    EXPECT_EQ(target.getSocket(), -1);
    notListening.close();
}

TEST(TransportTest, FailedCreateReportsAndHoldsNoSocket) {
    TCPSocket socket;  // before the descriptors run out: its random pool may need one
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill every descriptor below a small limit, so that socket() fails.
    rlimit tight = saved;
    // Only the soft limit is lowered. A process may raise that again up to the hard limit, which
    // is what the restoring call relies on.
    tight.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<Descriptor> filler;
    for (;;) {
        // Each open takes the lowest free number, so when it fails no number below 64 is left for
        // the socket.
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        filler.emplace_back(fd);
    }
    // Message and descriptor are kept in locals and compared only after the limit is back, so that
    // reporting a failure does not itself run short of descriptors.
    std::string message = socketErrorOf([&] { socket.create(); });
    int held = socket.getSocket();
    filler.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(message, "TCP: Could not create socket");
    EXPECT_EQ(held, -1);
}

namespace {

// Closes descriptor 0 for the life of the object and puts it back afterwards,
// as a program started with its standard input closed would have it.
class StandardInputClosed {
public:
    // The copy is asked for at 3 or above, clear of the standard numbers, and must be made before
    // the close. If 0 was closed already, saved is -1.
    StandardInputClosed() : saved(::fcntl(0, F_DUPFD_CLOEXEC, 3)) { ::close(0); }
    ~StandardInputClosed() {
        // With -1 there is nothing to put back and 0 stays closed. dup2() does not pass on the
        // close-on-exec flag of the copy, so programs started later still inherit standard input.
        if (saved >= 0) {
            ::dup2(saved, 0);
            ::close(saved);
        }
    }
    StandardInputClosed(const StandardInputClosed&) = delete;
    StandardInputClosed& operator=(const StandardInputClosed&) = delete;

private:
    int saved;
};

bool descriptorZeroIsFree() { return ::fcntl(0, F_GETFD) == -1; }

}  // namespace

TEST(TransportTest, DescriptorZeroIsNeverStoredWhenStandardInputIsClosed) {
    // Constructed first: the random pools may open a descriptor of their own.
    TCPSocket listener, client, server;
    // From here on 0 is the lowest free number, so the kernel offers it for each new socket below,
    // and the library has to move that socket up.
    StandardInputClosed noStdin;

    listener.create();
    EXPECT_GT(listener.getSocket(), 2);
    EXPECT_TRUE(descriptorZeroIsFree()) << "the socket must be moved, not copied, above 2";
    listener.bind("127.0.0.1", 0);
    listener.listen(5);

    client.create();
    EXPECT_GT(client.getSocket(), 2);
    EXPECT_TRUE(descriptorZeroIsFree());
    // The listener was bound to port 0, so the port the kernel chose has to be asked for.
    client.connect("127.0.0.1", localPort(listener.getSocket()));

    listener.accept(&server);
    EXPECT_GT(server.getSocket(), 2);
    EXPECT_TRUE(descriptorZeroIsFree());

    const char byte = 'q';
    server.writeExact(&byte, 1);
    EXPECT_EQ(readWithLibrary(client, 1), "q");
    for (TCPSocket* socket : {&server, &client, &listener}) {
        socket->close();
        // This 0 is the mark of a closed socket, not a descriptor: the real 0 is still free at
        // this point.
        EXPECT_EQ(socket->getSocket(), 0);
    }
}

namespace {

// Runs in a child with the given standard descriptors closed; reports by its
// exit status which step went wrong (0: none).
int childWithoutStandardStreams(const std::vector<int>& closed, TCPSocket& listener, TCPSocket& client,
                                TCPSocket& server) {
    for (int fd : closed) ::close(fd);
    // Looking at the socket's number alone would miss a duplicate left behind in a low slot, so
    // each closed slot is checked as well.
    auto standardSlotsFree = [&closed] {
        for (int fd : closed)
            if (::fcntl(fd, F_GETFD) != -1) return false;
        return true;
    };
    try {
        listener.create();
        // Steps are told apart by status because assertions made in the child would not reach the
        // parent's results.
        if (listener.getSocket() <= 2 || !standardSlotsFree()) return 10;
        listener.bind("127.0.0.1", 0);
        listener.listen(5);
        client.create();
        if (client.getSocket() <= 2 || !standardSlotsFree()) return 11;
        client.connect("127.0.0.1", localPort(listener.getSocket()));
        listener.accept(&server);
        if (server.getSocket() <= 2 || !standardSlotsFree()) return 12;
        const char byte = 'z';
        server.writeExact(&byte, 1);
        char got = 0;
        client.readExact(&got, 1);
        if (got != 'z') return 13;
    } catch (...) {
        // Nothing may be thrown out of here, or the child would unwind into its copy of the test
        // program.
        return 14;
    }
    return 0;
}

}  // namespace

TEST(TransportTest, NoStandardStreamSlotIsUsedWhenTheyAreClosed) {
    // With 0 open and 1, 2 closed the kernel hands out 1 and 2 first.
    for (const std::vector<int>& closed : {std::vector<int>{0, 1, 2}, std::vector<int>{1, 2}}) {
        SCOPED_TRACE(closed.size() == 3 ? "0, 1 and 2 closed" : "1 and 2 closed");
        TCPSocket listener, client, server;  // constructed before the fork
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(childWithoutStandardStreams(closed, listener, client, server));

        const std::optional<int> status = testsupport::awaitChild(child, 10s);
        ASSERT_TRUE(status) << "the child did not finish";
        EXPECT_EQ(*status, 0) << "10: listener, 11: client, 12: accepted connection took a closed "
                                 "standard slot; 13: no data; 14: an operation threw";
    }
}
