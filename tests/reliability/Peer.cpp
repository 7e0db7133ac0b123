#include "Peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

namespace reliability {

namespace {

using Clock = std::chrono::steady_clock;

// Splits milliseconds into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
// 500000 us. A zero wait gives a zero timeval, which the socket timeout options take as no limit
// at all.
timeval asTimeval(Millis wait) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(wait.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    return value;
}

void limitWaits(int fd, Millis wait) {
    timeval value = asTimeval(wait);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// The library writes without MSG_NOSIGNAL: a server that drops us must fail
// the write, not end the test process.
const bool brokenPipesIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The private key is declared first, so it is already generated when the constructor body copies
// the modulus and exponent out of it.
struct SharedKeys {
    CryptoPP::InvertibleRSAFunction privateKey;
    CryptoPP::RSAFunction publicKey;
    SharedKeys() : privateKey(freshKeyPair(1024)) {
        publicKey.Initialize(privateKey.GetModulus(), privateKey.GetPublicExponent());
    }
};

// Generated on the first call; initialisation of a local static is thread-safe, so peers opened
// from several threads get the same pair.
const SharedKeys& sharedKeys() {
    static const SharedKeys keys;
    return keys;
}

// What one non-blocking look at the connection found.
enum class Peek { nothing, data, closed };

// Takes the bytes off the socket, so a later receive() will not see them. A return of 0 is an
// orderly end of stream; an error other than "nothing yet" or an interrupted call, such as a
// reset, counts as closed too.
Peek peekAt(int fd, std::size_t& seen) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        seen += static_cast<std::size_t>(n);
        return Peek::data;
    }
    if (n == 0) return Peek::closed;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Peek::nothing : Peek::closed;
}

std::atomic<long> opened{0};

}  // namespace

long connectionsOpened() { return opened.load(); }

// The lower bound keeps a short loop from vanishing: with a slowdown of 4, scaled(40) is 10, and
// scaled(3) is 1 instead of 0.
int scaled(int count) { return std::max(1, count / kSlowdown); }
Millis bounded(Millis wait) { return wait * kSlowdown; }

std::string publicKeyText(const CryptoPP::Integer& modulus, const CryptoPP::Integer& exponent) {
    std::ostringstream text;
    text << modulus << " " << exponent;
    return text.str();
}

// The header is not checked against the payload, so a frame can announce a length it does not
// have. The zero byte ends the header: "5", zero, "hello".
std::string plainFrame(const std::string& header, const std::string& payload) {
    return header + std::string(1, '\0') + payload;
}

std::string plainFrame(const std::string& payload) { return plainFrame(std::to_string(payload.size()), payload); }

// The filter throws when plaintext is not a multiple of 16 bytes, since NO_PADDING leaves it no
// way to fill the last block.
std::string cbcWithoutPadding(const unsigned char* key, const unsigned char* iv, const std::string& plaintext) {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key, 16, iv);
    std::string out;
    CryptoPP::StringSource(plaintext, true,
                           new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(out),
                                                                    CryptoPP::BlockPaddingSchemeDef::NO_PADDING));
    return out;
}

// The filter's default padding adds at least one byte, so 16 bytes of plaintext become 32 of
// ciphertext.
std::string cbcPadded(const unsigned char* key, const unsigned char* iv, const std::string& plaintext) {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key, 16, iv);
    std::string out;
    CryptoPP::StringSource(plaintext, true,
                           new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(out)));
    return out;
}

// OAEP with SHA-1 takes 42 bytes of the block, so a 1024-bit key holds at most 86 bytes of
// plaintext; more makes the filter throw.
std::string oaepWrap(const CryptoPP::RSAFunction& key, const std::string& plaintext) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor encryptor(key);
    std::string out;
    CryptoPP::StringSource(plaintext, true,
                           new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(out)));
    return out;
}

std::string bigEndian(const CryptoPP::Integer& number, std::size_t size) {
    std::string out(size, '\0');
    // Short numbers get leading zeros: 17 in 4 bytes is 00 00 00 11. A number too large for size
    // loses its high bytes.
    number.Encode(reinterpret_cast<CryptoPP::byte*>(out.data()), size);
    return out;
}

CryptoPP::InvertibleRSAFunction freshKeyPair(unsigned int bits) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(rng, bits, CryptoPP::Integer(17));
    return key;
}

const CryptoPP::InvertibleRSAFunction& sharedClientKey() { return sharedKeys().privateKey; }

// The order matters: the wait limits need the descriptor that create() makes, and must be set
// before connect() to bound it. The connection is counted before the attempt, so a failed one
// counts as well.
Peer::Peer(int port, Millis waitLimit) : waitLimit(waitLimit) {
    (void)brokenPipesIgnored;
    const SharedKeys& keys = sharedKeys();
    const unsigned char none[16] = {};
    connection.adoptKeys(&keys.publicKey, &keys.privateKey, none, none);
    // Each connection draws its own session key, as separate clients would.
    connection.generateSessionKey();
    connection.create();
    limitWaits(connection.getSocket(), waitLimit);  // bounds connect as well
    ++opened;
    connection.connect("127.0.0.1", port);
}

Peer::~Peer() {
    if (isOpen()) close();
}

void Peer::restoreWaitLimit() {
    if (isOpen()) limitWaits(connection.getSocket(), waitLimit);
}

bool Peer::receiveServerKey() {
    // The library bounds this step by itself and clears every bound after it.
    bool ok = connection.receivePublicKey();
    restoreWaitLimit();
    return ok;
}

bool Peer::sendOwnKey() { return connection.sendPublicKey(); }

// Turns an exception from the library into false. The wait limit is restored outside the try
// block, so it is back in force after a failure too.
bool Peer::receiveServerBlock() {
    bool ok = true;
    try {
        connection.receiveSessionKey();
    } catch (...) {
        ok = false;
    }
    restoreWaitLimit();
    return ok;
}

void Peer::sendOwnBlock() { connection.sendSessionKey(); }

// Stops at the first step that fails and leaves the connection open for the caller to inspect or
// close. The last step returns nothing, so only an exception tells of its failure.
bool Peer::exchangeKeys() {
    if (!receiveServerKey() || !sendOwnKey() || !receiveServerBlock()) return false;
    try {
        sendOwnBlock();
    } catch (...) {
        return false;
    }
    return true;
}

// Loops because send() may take only part of the bytes. On false, some of them may already have
// gone out.
bool Peer::sendRaw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(connection.getSocket(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Peer::send(const std::string& message) { connection.send(message); }

std::string Peer::receive() {
    std::string reply;
    connection.receive(reply);
    return reply;
}

std::string Peer::request(const std::string& message) {
    send(message);
    return receive();
}

// Alternates a non-blocking look with a poll for the time left, since the end of the stream shows
// only after the data before it has been read.
bool Peer::closedByServer(Millis limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        Peek state = peekAt(connection.getSocket(), seen);
        if (state == Peek::closed) return true;
        if (state == Peek::data) continue;
        // Cut to whole milliseconds, so less than 1 ms left counts as expired rather than polling
        // with a zero timeout.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{connection.getSocket(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Reads off pending data before each byte, because unread data would hide the end of the stream. A
// write just after the server closes can still succeed, so the drop may show only a round later;
// the closing check gives the last byte that same interval.
bool Peer::droppedWhileFed(char filler, int count, Millis interval) {
    for (int i = 0; i < count; ++i) {
        Peek state;
        while ((state = peekAt(connection.getSocket(), seen)) == Peek::data) {
        }
        if (state == Peek::closed) return true;
        if (::send(connection.getSocket(), &filler, 1, MSG_NOSIGNAL) != 1) return true;
        std::this_thread::sleep_for(interval);
    }
    return closedByServer(interval);
}

// Reads nothing, so the bytes stay for the next step. Poll also reports an end of stream as
// readable, so true may mean the server has closed.
bool Peer::awaitServer(Millis limit) {
    pollfd p{connection.getSocket(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// MSG_PEEK leaves the byte in place for receive(); a closed connection yields 0 and so false.
bool Peer::hasPendingBytes() {
    char byte;
    return ::recv(connection.getSocket(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 1;
}

void Peer::endStream() { ::shutdown(connection.getSocket(), SHUT_WR); }

void Peer::close() { connection.close(); }

void Peer::reset() {
    // Lingering for zero seconds makes the close discard unsent data and send a reset; it must be
    // set while the descriptor is still open.
    linger abortive{1, 0};
    ::setsockopt(connection.getSocket(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    connection.close();
}

// The caller owns the returned descriptor and must close it. The limits are set before connecting
// so that they bound the connect too.
int rawConnect(int port, Millis limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    limitWaits(fd, limit);
    sockaddr_in address = loopback(port);
    ++opened;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace reliability
