// SPDX-License-Identifier: MIT
#include "TlsChannel.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Failure.h"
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

namespace {

TlsPipe::Buffers& buffersOf(BIO* bio) { return *static_cast<TlsPipe::Buffers*>(BIO_get_data(bio)); }

int writeToPipe(BIO* bio, const char* bytes, std::size_t count, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    try {
        buffersOf(bio).out.append(bytes, count);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    *written = count;
    return 1;
}

// The fed bytes first, then the lent ones; none left is a read to retry
// once more have come.
int readFromPipe(BIO* bio, char* into, std::size_t most, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    TlsPipe::Buffers& buffers = buffersOf(bio);
    std::size_t count = std::min(most, buffers.in.size() - buffers.inRead);
    if (count > 0) {
        std::memcpy(into, buffers.in.data() + buffers.inRead, count);
        buffers.inRead += count;
    } else if (buffers.lentLeft > 0) {
        count = std::min(most, buffers.lentLeft);
        std::memcpy(into, buffers.lent, count);
        buffers.lent += count;
        buffers.lentLeft -= count;
    } else {
        BIO_set_retry_read(bio);
        return 0;
    }
    *read = count;
    return 1;
}

// Writes go straight to the buffer, so a flush has nothing to do.
long controlPipe(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int createPipe(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* pipeMethod() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "TLS pipe");
        if (made == nullptr || BIO_meth_set_write_ex(made, writeToPipe) != 1 ||
            BIO_meth_set_read_ex(made, readFromPipe) != 1 || BIO_meth_set_ctrl(made, controlPipe) != 1 ||
            BIO_meth_set_create(made, createPipe) != 1) {
            BIO_meth_free(made);
            return static_cast<BIO_METHOD*>(nullptr);
        }
        return made;
    }();
    return method;
}

BIO* newPipeBio(TlsPipe::Buffers& buffers) {
    const BIO_METHOD* method = pipeMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio != nullptr) BIO_set_data(bio, &buffers);
    return bio;
}

}  // namespace

TlsPipe::TlsPipe(SSL_CTX* context) : buffers(std::make_unique<Buffers>()), connection(SSL_new(context)) {
    BIO* incoming = newPipeBio(*buffers);
    BIO* outgoing = newPipeBio(*buffers);
    if (!connection || incoming == nullptr || outgoing == nullptr) {
        BIO_free(incoming);
        BIO_free(outgoing);
        ERR_clear_error();
        throw Failure("TCP: Could not set up a TLS connection.");
    }
    SSL_set0_rbio(connection.get(), incoming);
    SSL_set0_wbio(connection.get(), outgoing);
}

// What libssl has read goes before the new bytes are added, so the buffer
// holds no more than a record's remainder beside them.
void TlsPipe::feed(const char* bytes, std::size_t count) {
    if (count == 0) return;
    std::string& in = buffers->in;
    in.erase(0, buffers->inRead);
    buffers->inRead = 0;
    try {
        in.append(bytes, count);
    } catch (const std::bad_alloc&) {
        throw Failure("TCP: Message too large to hold.");
    }
}

void TlsPipe::lend(const char* bytes, std::size_t count) {
    if (buffers->lentLeft > 0) throw std::logic_error("bytes lent before the last ones were read");
    buffers->lent = bytes;
    buffers->lentLeft = count;
}

void TlsPipe::unlend() {
    const std::size_t left = buffers->lentLeft;
    buffers->lentLeft = 0;
    feed(buffers->lent, left);
    buffers->lent = nullptr;
}

std::string_view TlsPipe::pending() const { return std::string_view(buffers->out).substr(sentCount); }

// Sent bytes stay in the buffer, only counted, until all of it is sent: then
// it is emptied at once, so nothing is copied out of it on the way.
void TlsPipe::sent(std::size_t count) {
    sentCount += std::min(count, pending().size());
    if (sentCount > 0 && pending().empty()) discardPending();
}

std::size_t TlsPipe::unread() const { return buffers->in.size() - buffers->inRead + buffers->lentLeft; }

std::size_t TlsPipe::buffered() const {
    return unread() + static_cast<std::size_t>(std::max(0, SSL_pending(connection.get())));
}

std::string TlsPipe::exchangePending(std::string spare) {
    if (sentCount != 0) throw std::logic_error("a batch taken while it was being sent");
    spare.clear();
    buffers->out.swap(spare);
    return spare;
}

void TlsPipe::discardPending() {
    buffers->out.clear();
    sentCount = 0;
}

TlsChannel::TlsChannel(std::unique_ptr<TlsPipe> pipe) : pipe(std::move(pipe)) {}

void TlsChannel::write(const char* bytes, std::size_t count) {
    if (closed) throw std::logic_error("a message after the close");
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(pipe->ssl(), bytes, count, &written) != 1 || written != count)
        throw Failure(tlsFailure("Could not send"));
}

void TlsChannel::beginMessage(std::size_t length) {
    if (left != 0) throw std::logic_error("a message begun before the last one was complete");
    if (length > static_cast<std::size_t>(TCPSocket::kMaxMessageLength))
        throw Failure("TCP: Message too long.");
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
