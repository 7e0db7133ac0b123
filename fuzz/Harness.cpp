#include "Harness.h"

#include <arpa/inet.h>
#include <cryptopp/filters.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>
#include <typeinfo>

#include "KeyExchangeRoles.h"

// The DER key files under keys/, compiled in so that the targets need no
// files at run time.
extern const unsigned char kFixedPublicKeyDer[];
extern const std::size_t kFixedPublicKeyDerSize;
extern const unsigned char kFixedPrivateKeyDer[];
extern const std::size_t kFixedPrivateKeyDerSize;

namespace fuzzing {

// Blanks and zero bytes on purpose: the key and IV travel by position.
const unsigned char kPeerKey[TCPSocket::kSessionKeySize] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const unsigned char kPeerIV[TCPSocket::kSessionKeySize] = {0x20, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                                           0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};

namespace {

const unsigned char kReaderKey[TCPSocket::kSessionKeySize] = {0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08,
                                                              0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};
const unsigned char kReaderIV[TCPSocket::kSessionKeySize] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                                                             0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x20};

template <class Key>
Key decodeKey(const unsigned char* der, std::size_t size) {
    Key key;
    CryptoPP::ArraySource source(der, size, true);
    key.Load(source);
    return key;
}

// An abortive close: the connection leaves no TIME_WAIT behind, so thousands
// of inputs a second never run the loopback out of ports.
void closeAbortively(TCPSocket& socket) {
    if (socket.getSocket() <= 0) return;
    linger abortive{1, 0};
    ::setsockopt(socket.getSocket(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    socket.close();
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("harness: getsockname failed");
    return ntohs(address.sin_port);
}

// libFuzzer checks for time-outs with a periodic SIGALRM. A receive that it
// interrupts fails, as the library means it to, which would make an input's
// outcome depend on timing. While a connection runs, this thread and the
// writer it starts keep the signal blocked; libFuzzer's own threads still
// take it, so time-outs are still caught.
class AlarmsBlocked {
public:
    AlarmsBlocked() {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &previous);
    }
    ~AlarmsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    AlarmsBlocked(const AlarmsBlocked&) = delete;
    AlarmsBlocked& operator=(const AlarmsBlocked&) = delete;

private:
    sigset_t previous;
};

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "securesocket-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("harness: cannot create a scratch directory");
        path = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

}  // namespace

std::uint8_t Input::takeByte() {
    if (position >= bytes.size()) return 0;
    return static_cast<std::uint8_t>(bytes[position++]);
}

std::string Input::take(std::size_t n) {
    std::string taken = bytes.substr(position, n);
    position += taken.size();
    return taken;
}

std::string Input::rest() { return take(bytes.size() - position); }

void fail(const std::string& what) {
    const std::string line = "FUZZ FAILURE: " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

bool throwsSocketException(const std::function<void()>& body, std::string* message) {
    try {
        body();
        return false;
    } catch (const SocketException& e) {
        if (message != nullptr) *message = e.getMessage();
        return true;
    } catch (const std::exception& e) {
        fail(std::string("an exception other than SocketException left the library: ") + typeid(e).name() +
             ": " + e.what());
    } catch (...) {
        fail("an exception other than SocketException left the library (not a std::exception)");
    }
}

const CryptoPP::RSAFunction& fixedPublicKey() {
    static const auto key = decodeKey<CryptoPP::RSAFunction>(kFixedPublicKeyDer, kFixedPublicKeyDerSize);
    return key;
}

const CryptoPP::InvertibleRSAFunction& fixedPrivateKey() {
    static const auto key =
        decodeKey<CryptoPP::InvertibleRSAFunction>(kFixedPrivateKeyDer, kFixedPrivateKeyDerSize);
    return key;
}

Channel& Channel::get() {
    static Channel channel;
    return channel;
}

Channel::Channel() {
    // A reader that stops early closes a connection the writer is still
    // writing into; that must fail the write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        listener.create();
        listener.bind("127.0.0.1", 0);
        listener.listen(16);
    } catch (const SocketException& e) {
        fail("harness: no loopback listener: " + e.getMessage());
    }
    port = localPort(listener.getSocket());
    peerSocket.adoptKeys(&fixedPublicKey(), &fixedPrivateKey(), kPeerKey, kPeerIV);
    readerSocket.adoptKeys(&fixedPublicKey(), &fixedPrivateKey(), kReaderKey, kReaderIV);
    exchangeKeys();
}

void Channel::connect() {
    try {
        peerSocket.create();
        peerSocket.connect("127.0.0.1", port);
        listener.accept(&readerSocket);
    } catch (const SocketException& e) {
        fail("harness: no loopback connection: " + e.getMessage());
    }
}

void Channel::closeBoth() {
    closeAbortively(readerSocket);
    closeAbortively(peerSocket);
}

// The server's half on the reader, the client's on the peer.
void Channel::exchangeKeys() {
    const AlarmsBlocked alarmsBlocked;
    connect();
    try {
        const PairedExchange exchange = exchangeKeysBetween(readerSocket, peerSocket);
        require(exchange.serverOk, "key exchange: the reader's half failed at " + exchange.serverError);
        require(exchange.clientOk, "key exchange: the peer's half failed at " + exchange.clientError);

        const std::string probe("key exchange\0done", 17);
        std::string received;
        peerSocket.send(probe);
        readerSocket.receive(received);
        require(received == probe, "the reader cannot read the peer's frames after the key exchange");
    } catch (const SocketException& e) {
        fail("the key exchange between the fixed endpoints failed: " + e.getMessage());
    }
    closeBoth();
}

void Channel::run(const std::function<void(TCPSocket&)>& write, const std::function<void(TCPSocket&)>& read) {
    const AlarmsBlocked alarmsBlocked;
    connect();
    std::thread writer([this, &write] {
        try {
            write(peerSocket);
        } catch (const SocketException&) {
            // The reader stopped early and closed its end.
        }
        ::shutdown(peerSocket.getSocket(), SHUT_WR);
    });
    std::exception_ptr failure;
    try {
        read(readerSocket);
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing the reader first unblocks a writer stuck on a full buffer.
    closeAbortively(readerSocket);
    writer.join();
    closeAbortively(peerSocket);
    if (failure) std::rethrow_exception(failure);
}

void Channel::run(const std::string& bytes, const std::function<void(TCPSocket&)>& read) {
    run([&bytes](TCPSocket& peer) { peer.writeExact(bytes.data(), static_cast<int>(bytes.size())); }, read);
}

const std::string& scratchDirectory() {
    static const ScratchDirectory directory;
    return directory.path;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) fail("harness: cannot write " + path);
}

}  // namespace fuzzing
