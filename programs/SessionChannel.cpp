// SPDX-License-Identifier: MIT
#include "SessionChannel.h"

#include <algorithm>
#include <array>
#include <climits>

#include "PlainFrameDecoder.h"
#include "ProducedMessage.h"
#include "TlsChannel.h"
#include "TlsHandshake.h"

namespace {

using securesocket::PlainFrameDecoder;
using securesocket::TlsChannel;

// A record's header: its type, its version, its length in two bytes.
constexpr std::size_t kRecordHeader = 5;
// The largest ciphertext a record may carry: a full fragment and the most
// expansion the protocol allows.
constexpr std::size_t kLargestRecordBody = 16384 + 256;
// change_cipher_spec, alert, handshake, application_data.
constexpr unsigned char kFirstRecordType = 20;
constexpr unsigned char kLastRecordType = 23;
// What goes into TLS at a time: one record's worth.
constexpr std::size_t kTlsPiece = 16384;
// What waits for the peer before it is written: a few records at once cost
// the kernel one send instead of one each.
constexpr std::size_t kWriteBatch = 256 * 1024;

class FixedWireChannel : public SessionChannel {
public:
    explicit FixedWireChannel(TCPSocket& connection) : socket(connection) {}

    void send(const std::string& message) override { socket.send(message); }
    void sendProduced(std::size_t n, const Producer& produce) override {
        static_assert(securesocket::kLongestProducedPiece <= kLongestPiece);
        securesocket::sendProduced(socket, n, produce);
    }
    void receive(std::string& message, const TCPSocket::BodyAdmission& beforeBody) override {
        if (beforeBody)
            socket.receive(message, beforeBody);
        else
            socket.receive(message);
    }
    std::size_t receiveAndCount() override { return socket.receiveAndCount(); }
    TCPSocket& connection() override { return socket; }
    // The fixed wire has no close of its own: the end of the stream says it.
    void close() override {}

private:
    TCPSocket& socket;
};

// Whatever the handshake or the channel holds for the peer goes out now.
template <typename Machine>
void writePending(TCPSocket& socket, Machine& machine) {
    while (!machine.pending().empty()) {
        const std::string_view out = machine.pending();
        const int n = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
        socket.writeExact(out.data(), n);
        machine.sent(static_cast<std::size_t>(n));
    }
}

// Where one record is read: the largest there may be, kept from one record
// to the next so that no record costs an allocation.
using RecordBuffer = std::array<char, kRecordHeader + kLargestRecordBody>;

// One whole record, header included, into buffer; its size. The socket's
// exact reads never take a byte of the next one.
std::size_t readRecord(TCPSocket& socket, RecordBuffer& buffer) {
    socket.readExact(buffer.data(), static_cast<int>(kRecordHeader));
    const unsigned char type = static_cast<unsigned char>(buffer[0]);
    if (type < kFirstRecordType || type > kLastRecordType) throw SocketException(kPeerNotTls);
    const std::size_t length =
        (static_cast<unsigned char>(buffer[3]) << 8) | static_cast<unsigned char>(buffer[4]);
    if (length > kLargestRecordBody) throw SocketException("TLS: A record longer than the protocol allows");
    if (length > 0) socket.readExact(buffer.data() + kRecordHeader, static_cast<int>(length));
    return kRecordHeader + length;
}

class TlsSessionChannel : public SessionChannel {
public:
    TlsSessionChannel(TCPSocket& connection, TlsChannel channel)
        : socket(connection), tls(std::move(channel)), decoder(PlainFrameDecoder::Mode::keep) {}

    // Encrypted a record at a time, and written a batch at a time: what
    // waits for the peer is never more than a batch.
    void send(const std::string& message) override {
        sendProduced(message.size(), [&message](std::size_t offset, std::size_t) {
            return reinterpret_cast<const unsigned char*>(message.data()) + offset;
        });
    }
    void sendProduced(std::size_t n, const Producer& produce) override {
        tls.beginMessage(n);
        static_assert(kTlsPiece <= kLongestPiece);
        for (std::size_t offset = 0; offset < n; offset += kTlsPiece) {
            const std::size_t piece = std::min(kTlsPiece, n - offset);
            tls.writePayload(reinterpret_cast<const char*>(produce(offset, piece)), piece);
            if (tls.pending().size() >= kWriteBatch) writePending(socket, tls);
        }
        writePending(socket, tls);
    }
    // The admission is asked once the header is in, before the payload is
    // read: beside the frame's first piece, only the rest of the header's
    // record has been decrypted ahead of it.
    void receive(std::string& message, const TCPSocket::BodyAdmission& beforeBody) override {
        decoder.setMode(PlainFrameDecoder::Mode::keep);
        if (beforeBody) {
            await(TlsChannel::Until::announced);
            beforeBody(decoder.announcedLength());
        }
        await(TlsChannel::Until::message);
        message = decoder.takeMessage();
    }
    std::size_t receiveAndCount() override {
        decoder.setMode(PlainFrameDecoder::Mode::count);
        await(TlsChannel::Until::message);
        const std::size_t length = decoder.messageLength();
        decoder.takeMessage();
        return length;
    }
    TCPSocket& connection() override { return socket; }
    // The close_notify goes out only if the socket takes it at once: a peer
    // that has stopped reading would otherwise hold the session's end for
    // as long as its writes may wait.
    void close() override {
        tls.close();
        try {
            const std::string_view out = tls.pending();
            if (!out.empty()) tls.sent(socket.writeAvailable(out.data(), out.size()));
        } catch (const SocketException&) {
            // A peer that has gone needs no close_notify.
        }
    }

private:
    // At least one byte, waiting as the socket's reads wait, and then what
    // else has arrived, up to the buffer: no byte after the session's is
    // anyone else's, so the channel may read ahead. A stream that ends
    // right after them keeps them: the next read tells the end.
    void readSome() {
        socket.readExact(incoming->data(), 1);
        std::size_t count = 1;
        try {
            count += socket.readAvailable(incoming->data() + 1, incoming->size() - 1);
        } catch (const SocketException&) {
        }
        tls.feed(incoming->data(), count);
    }

    // Until the message is in, or with Until::announced its length.
    void await(TlsChannel::Until until) {
        for (;;) {
            switch (tls.receive(decoder, until)) {
                case TlsChannel::Step::announced:
                case TlsChannel::Step::message:
                    return;
                case TlsChannel::Step::needMore: {
                    // Reading may have made an answer (to a key update).
                    writePending(socket, tls);
                    readSome();
                    break;
                }
                case TlsChannel::Step::closed:
                    // As the fixed wire's read at the end of the stream.
                    throw SocketException("TCP: Could not read from socket.");
                case TlsChannel::Step::refused:
                    throw SocketException(tls.failure());
            }
        }
    }

    TCPSocket& socket;
    TlsChannel tls;
    PlainFrameDecoder decoder;
    // Several records' worth, kept from one read to the next.
    std::unique_ptr<std::array<char, 4 * kTlsPiece>> incoming =
        std::make_unique<std::array<char, 4 * kTlsPiece>>();
};

}  // namespace

std::unique_ptr<SessionChannel> fixedWireChannel(TCPSocket& connection) {
    return std::make_unique<FixedWireChannel>(connection);
}

std::unique_ptr<SessionChannel> tlsSessionChannel(TCPSocket& connection, TlsChannel channel) {
    return std::make_unique<TlsSessionChannel>(connection, std::move(channel));
}

bool runTlsHandshake(TCPSocket& connection, securesocket::TlsHandshake& handshake) {
    using Need = securesocket::TlsHandshake::Need;
    const auto record = std::make_unique<RecordBuffer>();
    for (;;) {
        if (handshake.need() == Need::refused) {
            try {
                writePending(connection, handshake);
            } catch (const SocketException&) {
                // The alert is a courtesy; the refusal stands without it.
            }
            return false;
        }
        if (handshake.need() == Need::done) return true;
        writePending(connection, handshake);
        if (handshake.need() != Need::bytes) continue;
        const std::size_t size = readRecord(connection, *record);
        std::size_t fed = 0;
        while (fed < size && handshake.need() != Need::refused) {
            const std::size_t piece = std::min(size - fed, handshake.wanted());
            if (piece == 0) break;
            handshake.feed(record->data() + fed, piece);
            fed += piece;
        }
    }
}
