#include "LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <typeinfo>

namespace sockettest {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

int boundSocket(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int millisLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A test that blocks in the library for longer than this has hung; the
// process is ended with a line that names the test, instead of waiting for
// the runner's time-out.
constexpr auto kTestBound = 45s;

// The watching thread and what it watches live for the whole process and
// are never destroyed, so that exit does not wait for the thread.
struct WatchedTest {
    std::mutex mutex;
    std::condition_variable changed;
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
            if (changed.wait_until(lock, until) == std::cv_status::timeout && deadline && *deadline == until) {
                std::string line = "watchdog: " + name + " still running after " +
                                   std::to_string(kTestBound.count()) + " s; ending the test process\n";
                ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
                (void)ignored;
                std::_Exit(3);
            }
        }
    }
};

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    Watchdog() : watched(new WatchedTest) {
        std::thread([state = watched] { state->watch(); }).detach();
    }

    void OnTestStart(const ::testing::TestInfo& test) override {
        std::lock_guard<std::mutex> lock(watched->mutex);
        watched->name = std::string(test.test_suite_name()) + "." + test.name();
        watched->deadline = std::chrono::steady_clock::now() + kTestBound;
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

// Installed before main: a test process ignores SIGPIPE, since writes to a
// peer that went away are part of what is tested, and runs under the watchdog.
struct ProcessSetup {
    ProcessSetup() {
        ::signal(SIGPIPE, SIG_IGN);
        ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    }
} processSetup;

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

void Descriptor::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool waitReadable(int fd, Millis timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::string readBytes(int fd, std::size_t n, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    char buffer[65536];
    while (data.size() < n) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, millisLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        std::size_t want = std::min(sizeof buffer, n - data.size());
        ssize_t got = ::recv(fd, buffer, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

std::string readToEnd(int fd, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, millisLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

void writeBytes(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) fail("send");
        done += static_cast<std::size_t>(sent);
    }
}

void writeByteByByte(int fd, const std::string& data, std::chrono::microseconds pause) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char byte : data) {
        writeBytes(fd, std::string(1, byte));
        std::this_thread::sleep_for(pause);
    }
}

void shutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void resetConnection(Descriptor& fd) {
    linger abort{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.reset();
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    return ntohs(address.sin_port);
}

Millis receiveTimeout(int fd) {
    timeval value{};
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, &length) != 0) return Millis(-1);
    return Millis(value.tv_sec * 1000 + value.tv_usec / 1000);
}

bool waitForReceiveTimeout(int fd, Millis expected, Millis bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (receiveTimeout(fd) == expected) return true;
        std::this_thread::sleep_for(1ms);
    }
    return receiveTimeout(fd) == expected;
}

RawListener::RawListener(int port) {
    int raw = boundSocket(port);
    if (raw < 0) return;  // ok() tells; only a fixed port can be taken
    fd = Descriptor(raw);
    if (::listen(fd.get(), 16) != 0) fail("listen");
    boundPort = localPort(fd.get());
}

Descriptor RawListener::accept(Millis timeout) {
    if (!waitReadable(fd.get(), timeout)) throw std::runtime_error("no connection arrived in time");
    int connection = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) fail("accept");
    return Descriptor(connection);
}

RefusingPort::RefusingPort() {
    int raw = boundSocket(0);
    if (raw < 0) fail("bind");
    fd = Descriptor(raw);
    boundPort = localPort(raw);
}

Descriptor rawConnect(int port) {
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail("socket");
    sockaddr_in address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    return fd;
}

void closeIfOpen(TCPSocket& socket) {
    if (socket.getSocket() > 0) {
        try {
            socket.close();
        } catch (...) {
        }
    }
}

RawLink::RawLink() {
    RawListener listener;
    lib.create();
    lib.connect("127.0.0.1", listener.port());
    peer = listener.accept();
}

RawLink::~RawLink() { closeIfOpen(lib); }

LibraryLink::LibraryLink() {
    listener.create();
    int one = 1;
    ::setsockopt(listener.getSocket(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listener.bind("127.0.0.1", 0);
    listener.listen(5);
    int port = localPort(listener.getSocket());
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

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

namespace {

bool stepFailed(std::string& error, const char* step) {
    error = std::string(step) + " returned false";
    return false;
}

// Runs one side; a SocketException or a false step ends it with a note.
bool runSide(const std::function<bool(std::string&)>& steps, std::string& error, TCPSocket& self) {
    bool ok = false;
    try {
        ok = steps(error);
    } catch (const SocketException& failure) {
        error = "SocketException: " + failure.getMessage();
    } catch (const std::exception& failure) {
        error = std::string("other exception: ") + failure.what();
    } catch (...) {
        error = "unknown exception";
    }
    if (!ok && self.getSocket() > 0) ::shutdown(self.getSocket(), SHUT_RDWR);
    return ok;
}

}  // namespace

ExchangeResult runExchange(TCPSocket& server, TCPSocket& client) {
    ExchangeResult result;
    auto serverSide = std::async(std::launch::async, [&] {
        result.serverOk = runSide(
            [&](std::string& error) {
                if (!server.sendPublicKey()) return stepFailed(error, "sendPublicKey");
                if (!server.receivePublicKey()) return stepFailed(error, "receivePublicKey");
                server.sendSessionKey();
                server.receiveSessionKey();
                return true;
            },
            result.serverError, server);
    });
    result.clientOk = runSide(
        [&](std::string& error) {
            if (!client.receivePublicKey()) return stepFailed(error, "receivePublicKey");
            if (!client.sendPublicKey()) return stepFailed(error, "sendPublicKey");
            client.receiveSessionKey();
            client.sendSessionKey();
            return true;
        },
        result.clientError, client);
    serverSide.get();
    return result;
}

SecureLink::SecureLink(const std::string& serverKey, const std::string& serverIV,
                       const std::string& clientKey, const std::string& clientIV) {
    adoptPair(server, serverKeys(), serverKey, serverIV);
    adoptPair(client, clientKeys(), clientKey, clientIV);
    ExchangeResult result = runExchange(server, client);
    if (!result.ok())
        throw std::runtime_error("key exchange failed: server: " + result.serverError +
                                 "; client: " + result.clientError);
}

namespace {

TCPSocket& generatedPair() {
    auto* keys = new TCPSocket;  // lives for the whole test process
    keys->generateKeyPair();
    keys->generateSessionKey();
    return *keys;
}

}  // namespace

TCPSocket& serverKeys() {
    static TCPSocket& keys = generatedPair();
    return keys;
}

TCPSocket& clientKeys() {
    static TCPSocket& keys = generatedPair();
    return keys;
}

void adoptPair(TCPSocket& target, TCPSocket& source, const std::string& key, const std::string& iv) {
    if (key.size() != 16 || iv.size() != 16) throw std::invalid_argument("session key and IV are 16 bytes");
    target.adoptKeys(source.getPublicKey(), source.getPrivateKey(),
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
}

std::string sessionKeyOf(TCPSocket& socket) {
    return std::string(reinterpret_cast<const char*>(socket.getSessionKey()), 16);
}

std::string sessionIVOf(TCPSocket& socket) {
    return std::string(reinterpret_cast<const char*>(socket.getSessionIV()), 16);
}

}  // namespace sockettest
