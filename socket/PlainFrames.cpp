// Plain frames: the decimal length, one zero byte, then the payload.
// They carry only the public keys at the start of the key exchange.
#include <cctype>

#include "TCPSocket.h"

namespace {

// A length up to 2147483647 needs at most ten digits.
constexpr std::size_t kMaxHeaderDigits = 10;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

void TCPSocket::sendPlain(const std::string& message) {
    // One write for the whole frame, so the peer is woken once, not twice.
    std::string frame = std::to_string(message.size());
    frame.push_back('\0');
    frame += message;
    writeExact(frame.data(), static_cast<int>(frame.size()));
}

// The header is judged byte by byte as it arrives, so a hostile peer can make
// the reader neither allocate nor read anything past the byte that shows the
// frame to be unusable: a length above maxLength is refused at the digit that
// takes it there, before the terminator.
void TCPSocket::receivePlain(std::string& message, int maxLength) {
    message.clear();
    std::size_t headerSize = 0;
    long long length = 0;
    bool pastDigits = false;  // text after the digits is read and ignored
    for (;;) {
        char c;
        readExact(&c, 1);
        if (c == '\0') break;
        if (headerSize == 0 && !isDigit(c)) throw SocketException("TCP: Invalid frame header.");
        if (headerSize == kMaxHeaderDigits) throw SocketException("TCP: Invalid frame header.");
        ++headerSize;
        pastDigits = pastDigits || !isDigit(c);
        if (pastDigits) continue;
        length = length * 10 + (c - '0');
        if (length > maxLength) throw SocketException("TCP: Frame too long.");
    }
    if (headerSize == 0) throw SocketException("TCP: Invalid frame header.");
    if (length == 0) return;
    std::string payload(static_cast<std::size_t>(length), '\0');
    readExact(payload.data(), static_cast<int>(length));
    message = std::move(payload);
}
