// SPDX-License-Identifier: MIT
// The secure socket library: one TCP/IPv4 endpoint with its RSA key pair,
// the peer's public key and the two AES-128 session keys.
//
// A façade over parts with one job each, in socket/ and socket/internal/:
//   Connection           descriptor, address, exact reads and writes with a
//                        read deadline; the only code that makes socket calls
//   SocketAddress        an IPv4 or IPv6 address (TCPSocket uses IPv4 only)
//   WireFormat           the wire formats as pure functions of bytes
//   KeyPair              the RSA pair, immutable and shared by every
//                        connection that holds it, with libcrypto's copy of
//                        the private key made once
//   KeyMaterial.cpp      the key files, and the pair they hold
//   ServerHandshake,     each role's half of the key exchange as a machine fed
//   ClientHandshake      bytes, ending in a split: the channel's keys and the
//                        peer's key and block for the checks
//   KeyExchangeRoles     the blocking drivers of the two machines
//   TlsRoles             the TLS 1.3 handshake of either role, after which
//                        the message calls go through the TLS stream
//   TlsMessageStream     whole messages as plain frames inside TLS records,
//                        for the library and the programs alike, with
//                        TlsPipelines: the writer and reader threads of a
//                        large message
//   MessageStream        whole messages, the one choice between the
//                        protocols
//   MessageChannel       whole messages as AES-128-CBC frames under the
//                        SessionKeys, through FrameDecoder, WritePipeline and
//                        AesCbc (libcrypto)
//   RandomSource         one random pool per thread
//   Failure              a failure with its system reason, made a
//                        SocketException only at this façade's boundary
// and beside them Fingerprint.cpp and PrintableText.cpp.
#pragma once

#include <cryptopp/cryptlib.h>
#include <cryptopp/rsa.h>
// No longer needed here, but programs written against this header may rely
// on them.
#include <cryptopp/osrng.h>
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace securesocket {
struct SocketParts;
}  // namespace securesocket

// The library's one failure type. Deliberately not derived from std::exception:
// callers catch it by reference and print getMessage() on a line of its own.
class SocketException {
public:
    explicit SocketException(const std::string& message);
    std::string getMessage() const;

private:
    std::string message;
};

// The reason behind the last SocketException made on this thread, in the
// system's words ("No such file or directory", "Connection refused"); empty
// when that failure had none the system could name (a bad key, a peer's
// bytes). Making a SocketException clears it.
std::string lastFailureReason();
// The reason of a read that ran past its deadline.
inline constexpr const char* kReadTimedOut = "timed out";

// Outside text made fit for one console or log line, and read back one way
// only: every byte below 0x20, and 0x7F, becomes an escape ("\n", "\r",
// "\t", otherwise "\x" and two hex digits), so the text can neither end the
// line nor drive a terminal; the backslash becomes "\\"; a byte that is not
// part of valid UTF-8 becomes "\x" and two hex digits; the C1 controls
// U+0080 to U+009F, the line and paragraph separators U+2028 and U+2029, and
// the bidirectional controls U+061C, U+200E, U+200F, U+202A to U+202E and
// U+2066 to U+2069 become "\u" and four lower-case hex digits. All other
// valid UTF-8 stays as it is.
std::string printableText(std::string_view text);

class TCPSocket {
public:
    static constexpr int kSessionKeySize = 16;
    // Ports are 16 bits: connect takes 1 to kMaxPort, bind also 0 (any free
    // port), and both refuse every other number.
    static constexpr int kMaxPort = 65535;
    // A plain frame only ever carries public-key text of a few hundred bytes.
    static constexpr int kMaxPlainFrame = 65536;
    // A public-key message of a 1024-bit key is 313 or 314 bytes; a frame
    // that announces more than this is refused from its header.
    static constexpr int kMaxPublicKeyMessage = 1024;
    // The body length travels as a signed 32-bit count.
    static constexpr long long kMaxBodyLength = 2147483647LL - 15;  // 2,147,483,632
    static constexpr long long kMaxMessageLength = kMaxBodyLength - 1;
    // The key exchange gives up on a peer that has not finished it this long
    // after it began.
    static constexpr std::chrono::seconds kKeyExchangeTimeLimit{10};

    // A moment after which reads on the socket fail; kNoDeadline, the value
    // of a fresh object, lets them wait as long as it takes.
    using Deadline = std::chrono::steady_clock::time_point;
    static constexpr Deadline kNoDeadline = Deadline::max();

    TCPSocket();
    // Does not close the descriptor: owners call close() first.
    ~TCPSocket();
    TCPSocket(const TCPSocket&) = delete;
    TCPSocket& operator=(const TCPSocket&) = delete;

    // Transport. sock is -1 while fresh, the descriptor while open, 0 once closed.
    int getSocket() const;
    void create();
    void bind(std::string addressText, int port);
    void listen(int backlog);
    void accept(TCPSocket* connection);
    void connect(std::string hostText, int port);
    int readExact(void* buffer, int n);
    int writeExact(const void* data, int n);
    void close();
    // Bounds every later readExact together, however the peer spaces its
    // bytes; each wait gets the time left.
    void setReadDeadline(Deadline deadline);
    Deadline getReadDeadline() const;
    // The system's error number of the last accept on this thread that
    // failed, for a caller that reports why.
    static int lastAcceptError();
    // The same for the last failed read on this thread; 0 when the peer ended
    // the stream; ETIMEDOUT when a read deadline ran out, EAGAIN when
    // SO_RCVTIMEO ran out with no byte.
    static int lastReadError();
    // One read or write that never waits, for a caller that waits for
    // readiness itself: the count of bytes moved, 0 when none can move now.
    // The end of the stream and every failure throw, as readExact and
    // writeExact do.
    std::size_t readAvailable(void* buffer, std::size_t n);
    std::size_t writeAvailable(const void* data, std::size_t n);

    // Plain frames, used only for the public keys of the key exchange.
    void sendPlain(const std::string& message);
    // A frame longer than maxLength is refused as soon as its header shows it.
    void receivePlain(std::string& message, int maxLength = kMaxPlainFrame);

    // Key material. initKeys holds a lock beside the private key file while it
    // loads, checks and replaces the pair, so programs starting together in
    // one directory end up sharing one pair. A stored pair it cannot use is
    // set aside, not deleted, and a private key file open to others is made
    // 0600; each of these is told to notice as one line without a line end.
    using KeyNotice = std::function<void(const std::string& line)>;
    void initKeys(const std::string& publicKeyPath, const std::string& privateKeyPath);
    void initKeys(const std::string& publicKeyPath, const std::string& privateKeyPath,
                  const KeyNotice& notice);
    void generateKeyPair();
    void generateSessionKey();
    static void loadKey(const std::string& path, CryptoPP::CryptoMaterial* key);
    static void saveKey(const std::string& path, const CryptoPP::CryptoMaterial* key);
    // Copies a key pair and a sending key and IV into this object, and
    // counts as its sending half of the exchange (see keysExchanged). Beware:
    // every object given the same session key encrypts under it, so a server
    // that adopts its listener's keys and sends at once lets each of its
    // clients read the replies to the others. exchangeKeysAsServer draws the
    // connection a fresh one.
    void adoptKeys(const CryptoPP::RSAFunction* publicKeyToCopy,
                   const CryptoPP::InvertibleRSAFunction* privateKeyToCopy, const unsigned char* sessionKey,
                   const unsigned char* sessionIV);
    CryptoPP::InvertibleRSAFunction* getPrivateKey();
    CryptoPP::RSAFunction* getPublicKey();
    unsigned char* getSessionKey();
    unsigned char* getSessionIV();

    // Key exchange. The server runs sendPublicKey, receivePublicKey,
    // sendSessionKey, receiveSessionKey; the client the mirror order.
    // sendSessionKey and receiveSessionKey report every failure as a
    // SocketException; like every call, they may also let std::bad_alloc out.
    [[nodiscard]] bool sendPublicKey();
    [[nodiscard]] bool receivePublicKey();
    void sendSessionKey();
    void receiveSessionKey();

    // The mark that send and receive require, in two halves. The sending
    // half is set once the own session key has gone to the peer
    // (sendSessionKey, or noteSessionKeySent by code that wrote the block
    // itself) or was given with adoptKeys; the receiving half once the peer's
    // session key has arrived (receiveSessionKey, or adoptPeerSessionKey by
    // code that unwrapped the block itself). send, receive and
    // receiveAndCount need both; send also goes with keys given by adoptKeys
    // alone, as a caller that set its own keys asked. Without them they
    // throw "TCP: No key exchange on this connection" instead of using keys
    // that are still zero. keysExchanged is true once both halves are set.
    bool keysExchanged() const;
    void noteSessionKeySent();
    // The peer's key once receivePublicKey has taken it.
    const CryptoPP::RSAFunction* getPeerPublicKey() const;
    // For an exchange run outside this object (a loop driving many at once):
    // what receivePublicKey and receiveSessionKey would have stored.
    void adoptPeerPublicKey(const CryptoPP::RSAFunction& key);
    void adoptPeerSessionKey(const unsigned char* key, const unsigned char* iv, const std::string& block);
    // The peer's 128-byte session-key block as it arrived, once
    // receiveSessionKey has unwrapped it; empty before.
    const std::string& getPeerSessionKeyBlock() const;

    // Encrypted channel. On failure the caller's string keeps its content.
    TCPSocket& send(const std::string& message);
    TCPSocket& receive(std::string& message);
    // Told a frame's body length once its length block is in, before a byte
    // of the body is read: it may wait, or throw to refuse the body, which
    // then stays unread.
    using BodyAdmission = std::function<void(std::size_t bodyLength)>;
    TCPSocket& receive(std::string& message, const BodyAdmission& beforeBody);
    // Receives one message and returns its length without keeping its bytes,
    // so that a payload of any size costs a fixed amount of memory.
    std::size_t receiveAndCount();

private:
    // Everything the object holds, behind one pointer: the layout of the
    // class stays the same whatever the parts become.
    std::unique_ptr<securesocket::SocketParts> parts;
};

// The public key of a public-key message, accepted only in the form that
// sendPublicKey writes: "<modulus>. <exponent>." in decimal digits, with no
// sign, leading zero, white space or other byte anywhere else, and a modulus
// of exactly 1024 bits. Nothing for any other text. The key is not yet
// validated.
std::optional<CryptoPP::RSAFunction> parsePublicKeyMessage(const std::string& text);

// "SHA256:" and the unpadded base64 of SHA-256 over the key's DER
// SubjectPublicKeyInfo, the bytes of its public key file.
std::string fingerprintOf(const CryptoPP::RSAFunction& key);
// The fingerprint of the pair in these key files, loading or creating the
// pair as initKeys does. Throws SocketException when the files cannot be set up.
std::string fingerprintOfKeyFiles(const std::string& publicKeyPath, const std::string& privateKeyPath);

// Bounds all reads on a socket together for as long as it lives: by limit
// from now, or by a deadline already set if that one comes first. The
// deadline it found comes back at its end.
class ReadDeadline {
public:
    ReadDeadline(TCPSocket& socket, std::chrono::steady_clock::duration limit);
    ~ReadDeadline();
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

private:
    TCPSocket& socket;
    TCPSocket::Deadline previous;
};
