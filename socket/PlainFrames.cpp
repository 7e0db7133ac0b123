// Plain frames: the decimal length, one zero byte, then the payload.
// They carry only the public keys at the start of the key exchange.
#include <cctype>

#include "TCPSocket.h"

namespace {

// A length up to 2147483647 needs at most ten digits.
constexpr std::size_t kMaxHeaderDigits = 10;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The header is judged byte by byte as it arrives, so a hostile peer can make
// the reader neither allocate nor read anything past its eleventh byte.
long long parseLength(const std::string& header) {
    long long length = 0;
    for (std::size_t i = 0; i < header.size() && isDigit(header[i]); ++i) length = length * 10 + (header[i] - '0');
    return length;
}

}  // namespace

void TCPSocket::sendPlain(const std::string& message) {
    // One write for the whole frame, so the peer is woken once, not twice.
    std::string frame = std::to_string(message.size());
    frame.push_back('\0');
    frame += message;
    writeExact(frame.data(), static_cast<int>(frame.size()));
}

void TCPSocket::receivePlain(std::string& message) {
    message.clear();
    std::string header;
    for (;;) {
        char c;
        readExact(&c, 1);
        if (c == '\0') break;
        if (header.empty() && !isDigit(c)) throw SocketException("TCP: Invalid frame header.");
        if (header.size() == kMaxHeaderDigits) throw SocketException("TCP: Invalid frame header.");
        header.push_back(c);
    }
    if (header.empty()) throw SocketException("TCP: Invalid frame header.");
    const long long length = parseLength(header);
    if (length > kMaxPlainFrame) throw SocketException("TCP: Frame too long.");
    if (length == 0) return;
    std::string payload(static_cast<std::size_t>(length), '\0');
    readExact(payload.data(), static_cast<int>(length));
    message = std::move(payload);
}
