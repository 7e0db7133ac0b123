// SPDX-License-Identifier: MIT
#include "TlsMessageStream.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "Failure.h"
#include "TlsPipelines.h"
#include "UsableCores.h"

namespace securesocket {

namespace {

// What goes into TLS at a time: one record's worth.
constexpr std::size_t kTlsPiece = 16384;
// What waits for the peer before it is written: a few records at once cost
// the kernel one send instead of one each.
constexpr std::size_t kWriteBatch = TlsBatchWriter::kBatchBytes;

// From this size on a message's records are written by a thread of their
// own while the next ones are encrypted, and a payload's records are read
// ahead by one while the ones before are decrypted: below it a thread's
// start would cost more than the overlap gains.
constexpr std::size_t kPipelinedFrom = 1 << 20;
// change_cipher_spec, alert, handshake, application_data.
constexpr unsigned char kFirstRecordType = 20;
constexpr unsigned char kLastRecordType = 23;
constexpr std::size_t kLargestRecord = kTlsRecordHeader + kTlsLargestRecordBody;

static_assert(kTlsPiece <= kLongestProducedPiece);

// A second thread overlaps only on a second core: on one, it would take
// turns with the first and add its hand-overs.
bool overlapPays() {
    const std::optional<unsigned> cores = cores::affinityCores();
    return !cores || *cores > 1;
}

// A read-ahead for the rest of the payload whose header is in, or none for
// a short one. What the channel already holds, and the record libssl may be
// part way through, may cover some of it: the quota leaves them out, so that
// every byte it reads is one of the message's own records.
std::unique_ptr<TlsReadAhead> readAheadFor(Connection& connection, const PlainFrameDecoder& decoder,
                                           TlsChannel& tls) {
    const std::size_t held = tls.buffered() + kLargestRecord;
    const std::size_t left = decoder.payloadLeft();
    if (left < held + kPipelinedFrom || !overlapPays()) return nullptr;
    auto ahead = std::make_unique<TlsReadAhead>(connection, tls, left - held);
    if (!ahead->start()) return nullptr;
    return ahead;
}

}  // namespace

TlsRecordRead readTlsRecord(Connection& connection, TlsRecordBuffer& buffer, std::size_t& size) {
    connection.readExact(buffer.data(), kTlsRecordHeader);
    const unsigned char type = static_cast<unsigned char>(buffer[0]);
    if (type < kFirstRecordType || type > kLastRecordType) return TlsRecordRead::notTls;
    const std::size_t length =
        (static_cast<unsigned char>(buffer[3]) << 8) | static_cast<unsigned char>(buffer[4]);
    if (length > kTlsLargestRecordBody) return TlsRecordRead::tooLong;
    if (length > 0) connection.readExact(buffer.data() + kTlsRecordHeader, length);
    size = kTlsRecordHeader + length;
    return TlsRecordRead::record;
}

void feedTlsRecord(TlsHandshake& handshake, const TlsRecordBuffer& record, std::size_t size) {
    std::size_t fed = 0;
    while (fed < size && handshake.need() != TlsHandshake::Need::refused) {
        const std::size_t piece = std::min(size - fed, handshake.wanted());
        if (piece == 0) break;
        handshake.feed(record.data() + fed, piece);
        fed += piece;
    }
}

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
    if (n >= kPipelinedFrom && overlapPays()) {
        writePending(connection, tls);
        TlsBatchWriter writer(connection);
        if (writer.start()) {
            encryptPayload(n, produce, [&] { writer.handOver(tls); });
            writer.finish();
            return;
        }
    }
    encryptPayload(n, produce, [&] { writePending(connection, tls); });
}

template <typename Flush>
void TlsMessageStream::encryptPayload(std::size_t n, const MessageProducer& produce, Flush flush) {
    for (std::size_t offset = 0; offset < n; offset += kTlsPiece) {
        const std::size_t piece = std::min(kTlsPiece, n - offset);
        tls.writePayload(reinterpret_cast<const char*>(produce(offset, piece)), piece);
        if (tls.pending().size() >= kWriteBatch) flush();
    }
    flush();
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

void TlsMessageStream::closingWithoutWaiting() {
    tls.close();
    try {
        const std::string_view out = tls.pending();
        if (!out.empty()) tls.sent(connection.writeAvailable(out.data(), out.size()));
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

// Until the message is in, or with Until::announced its length. A long
// payload is read ahead once its header is in (and so after any admission).
void TlsMessageStream::await(TlsChannel::Until until) {
    std::unique_ptr<TlsReadAhead> ahead;
    bool aheadChosen = false;
    for (;;) {
        switch (tls.receive(decoder, until)) {
            case TlsChannel::Step::announced:
            case TlsChannel::Step::message:
                return;
            case TlsChannel::Step::needMore:
                // Reading may have made an answer (to a key update).
                writePending(connection, tls);
                if (!aheadChosen && decoder.lengthAnnounced()) {
                    aheadChosen = true;
                    ahead = readAheadFor(connection, decoder, tls);
                }
                if (ahead && ahead->feed()) break;
                ahead.reset();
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
