// SPDX-License-Identifier: MIT
#include "TlsMessageStream.h"

#include <algorithm>
#include <utility>

#include "Failure.h"

namespace securesocket {

namespace {

// What goes into TLS at a time: one record's worth.
constexpr std::size_t kTlsPiece = 16384;
// What waits for the peer before it is written: a few records at once cost
// the kernel one send instead of one each.
constexpr std::size_t kWriteBatch = 256 * 1024;

static_assert(kTlsPiece <= kLongestProducedPiece);

}  // namespace

TlsMessageStream::TlsMessageStream(Connection& connection, TlsChannel channel)
    : connection(connection),
      tls(std::move(channel)),
      decoder(PlainFrameDecoder::Mode::keep),
      incoming(std::make_unique<std::array<char, 4 * kTlsPiece>>()) {}

void TlsMessageStream::send(const std::string& message) {
    sendProduced(message.size(), [&message](std::size_t offset, std::size_t) {
        return reinterpret_cast<const unsigned char*>(message.data()) + offset;
    });
}

// Encrypted a record at a time and written a batch at a time: what waits for
// the peer is never more than a batch, and a large message is never held
// twice.
void TlsMessageStream::sendProduced(std::size_t n, const MessageProducer& produce) {
    tls.beginMessage(n);
    for (std::size_t offset = 0; offset < n; offset += kTlsPiece) {
        const std::size_t piece = std::min(kTlsPiece, n - offset);
        tls.writePayload(reinterpret_cast<const char*>(produce(offset, piece)), piece);
        if (tls.pending().size() >= kWriteBatch) writePending(connection, tls);
    }
    writePending(connection, tls);
}

// Beside the frame's first piece, only the rest of the header's record has
// been decrypted ahead of the admission.
void TlsMessageStream::receive(std::string& message, const BodyAdmission& beforeBody) {
    decoder.setMode(PlainFrameDecoder::Mode::keep);
    if (beforeBody) {
        await(TlsChannel::Until::announced);
        beforeBody(decoder.announcedLength());
    }
    await(TlsChannel::Until::message);
    message = decoder.takeMessage();
}

std::size_t TlsMessageStream::receiveAndCount() {
    decoder.setMode(PlainFrameDecoder::Mode::count);
    await(TlsChannel::Until::message);
    const std::size_t length = decoder.messageLength();
    decoder.takeMessage();
    return length;
}

void TlsMessageStream::flush() { writePending(connection, tls); }

void TlsMessageStream::closing() {
    tls.close();
    try {
        writePending(connection, tls);
    } catch (const Failure&) {
        // A peer that has gone needs no close_notify.
    }
}

// At least one byte, waiting as the connection's reads wait, then what else
// has arrived: no byte after the session's is anyone else's, so the stream
// may read ahead. A stream that ends right after them keeps them: the next
// read tells the end.
void TlsMessageStream::readSome() {
    connection.readExact(incoming->data(), 1);
    std::size_t count = 1;
    try {
        count += connection.readAvailable(incoming->data() + 1, incoming->size() - 1);
    } catch (const Failure&) {
    }
    tls.feed(incoming->data(), count);
}

// Until the message is in, or with Until::announced its length.
void TlsMessageStream::await(TlsChannel::Until until) {
    for (;;) {
        switch (tls.receive(decoder, until)) {
            case TlsChannel::Step::announced:
            case TlsChannel::Step::message:
                return;
            case TlsChannel::Step::needMore:
                // Reading may have made an answer (to a key update).
                writePending(connection, tls);
                readSome();
                break;
            case TlsChannel::Step::closed:
                // As the fixed wire's read at the end of the stream.
                throw Failure("TCP: Could not read from socket.");
            case TlsChannel::Step::refused:
                throw Failure(tls.failure());
        }
    }
}

}  // namespace securesocket
