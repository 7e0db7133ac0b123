// SPDX-License-Identifier: MIT
#include "TlsChannel.h"

#include <openssl/err.h>

#include <algorithm>
#include <stdexcept>

#include "TCPSocket.h"

namespace securesocket {

namespace {

// The largest payload of one TLS record: a message's header goes out in the
// record of its first payload bytes, so that a short message is one record.
constexpr std::size_t kRecordPayload = 16384;

}  // namespace

std::string tlsFailure(const std::string& what) {
    const unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return "TLS: " + what + (reason != nullptr ? std::string(": ") + reason : std::string());
}

TlsPipe::TlsPipe(SSL_CTX* context) : connection(SSL_new(context)) {
    incoming = BIO_new(BIO_s_mem());
    outgoing = BIO_new(BIO_s_mem());
    if (!connection || incoming == nullptr || outgoing == nullptr) {
        BIO_free(incoming);
        BIO_free(outgoing);
        ERR_clear_error();
        throw SocketException("TCP: Could not set up a TLS connection.");
    }
    SSL_set_bio(connection.get(), incoming, outgoing);
}

void TlsPipe::feed(const char* bytes, std::size_t count) {
    std::size_t written = 0;
    if (count > 0 && (BIO_write_ex(incoming, bytes, count, &written) != 1 || written != count)) {
        ERR_clear_error();
        throw SocketException("TCP: Message too large to hold.");
    }
}

std::string_view TlsPipe::pending() const {
    char* data = nullptr;
    const long size = BIO_get_mem_data(outgoing, &data);
    if (size <= 0) return {};
    return {data + sentCount, static_cast<std::size_t>(size) - sentCount};
}

// Sent bytes stay in the BIO, only counted, until all of it is sent: then it
// is emptied at once, so nothing is copied out of it on the way.
void TlsPipe::sent(std::size_t count) {
    sentCount += std::min(count, pending().size());
    if (sentCount > 0 && pending().empty()) discardPending();
}

std::size_t TlsPipe::unread() const { return BIO_ctrl_pending(incoming); }

void TlsPipe::discardPending() {
    (void)BIO_reset(outgoing);
    sentCount = 0;
}

TlsChannel::TlsChannel(std::unique_ptr<TlsPipe> pipe) : pipe(std::move(pipe)) {}

void TlsChannel::write(const char* bytes, std::size_t count) {
    if (closed) throw std::logic_error("a message after the close");
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(pipe->ssl(), bytes, count, &written) != 1 || written != count)
        throw SocketException(tlsFailure("Could not send"));
}

void TlsChannel::beginMessage(std::size_t length) {
    if (left != 0) throw std::logic_error("a message begun before the last one was complete");
    if (length > static_cast<std::size_t>(TCPSocket::kMaxMessageLength))
        throw SocketException("TCP: Message too long.");
    std::string header = std::to_string(length);
    header.push_back('\0');
    left = length;
    if (length == 0) return write(header.data(), header.size());
    // The header waits for the first payload bytes; kept in the staging
    // record, it is the only part of the message that is copied.
    headerText = std::move(header);
}

void TlsChannel::writePayload(const char* bytes, std::size_t count) {
    if (count > left) throw std::logic_error("more payload than the message's length");
    if (count == 0) return;
    if (!headerText.empty()) {
        const std::size_t first = std::min(count, kRecordPayload - headerText.size());
        std::string record = std::move(headerText);
        headerText.clear();
        record.append(bytes, first);
        write(record.data(), record.size());
        bytes += first;
        count -= first;
        left -= first;
    }
    if (count > 0) write(bytes, count);
    left -= count;
}

void TlsChannel::sendMessage(std::string_view message) {
    beginMessage(message.size());
    writePayload(message.data(), message.size());
}

void TlsChannel::close() {
    if (closed) return;
    ERR_clear_error();
    // 0: the own close_notify is written; the peer's is not awaited.
    if (SSL_shutdown(pipe->ssl()) < 0) ERR_clear_error();
    closed = true;
}

TlsChannel::Step TlsChannel::receive(PlainFrameDecoder& decoder, Until until) {
    if (!why.empty()) return Step::refused;
    for (;;) {
        if (decoder.holdsMessage()) return Step::message;
        // The header is read a byte at a time, so no payload byte has been
        // asked for when the length is first known.
        if (until == Until::announced && decoder.lengthAnnounced()) return Step::announced;
        const PlainFrameDecoder::Space room = decoder.space();
        if (room.size == 0) {
            why = decoder.refusal();
            return Step::refused;
        }
        std::size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(pipe->ssl(), room.at, room.size, &got) == 1) {
            const PlainFrameDecoder::Step step = decoder.commit(got);
            if (step == PlainFrameDecoder::Step::message) return Step::message;
            if (step == PlainFrameDecoder::Step::refused) {
                why = decoder.refusal();
                return Step::refused;
            }
            continue;
        }
        switch (SSL_get_error(pipe->ssl(), 0)) {
            case SSL_ERROR_WANT_READ:
                return Step::needMore;
            case SSL_ERROR_ZERO_RETURN:
                return Step::closed;
            default:
                why = tlsFailure("Could not read a record");
                return Step::refused;
        }
    }
}

}  // namespace securesocket
