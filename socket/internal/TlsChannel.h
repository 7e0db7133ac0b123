// SPDX-License-Identifier: MIT
// The data phase of a TLS connection: whole messages, each one plain frame
// of the fixed wire (its length in ASCII decimal, one 0x00 byte, the
// payload) carried inside TLS records. Like the handshake it never touches a
// descriptor or a clock: it is fed the bytes that arrived and holds the
// bytes to send, so one loop or one worker can drive it as it likes.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Failure.h"
#include "PlainFrameDecoder.h"

namespace securesocket {

// One TLS connection's state, with libssl's reads and writes going through
// a BIO of the pipe's own over two plain buffers: what arrived is kept in
// the one until libssl reads it, what libssl writes for the peer is appended
// to the other and read from it in place. Neither is cleared byte by byte:
// emptied, each keeps its capacity for the next bytes.
class TlsPipe {
public:
    explicit TlsPipe(SSL_CTX* context);

    SSL* ssl() const { return connection.get(); }
    // Bytes from the peer, for libssl to read when it next needs them.
    void feed(const char* bytes, std::size_t count);
    // Bytes from the peer that libssl reads straight from where they lie,
    // after those fed: they must stay there until unread() is 0, or until
    // unlend, which keeps a copy of what is left of them.
    void lend(const char* bytes, std::size_t count);
    void unlend();
    // Bytes for the peer, in order; sent(n) drops the first n once written.
    std::string_view pending() const;
    void sent(std::size_t count);
    void discardPending();
    // For a writer on another thread: what pending() holds leaves whole,
    // without a copy, and spare (emptied, its capacity kept) takes its
    // place. Nothing of it may have been sent yet.
    std::string exchangePending(std::string spare);
    // How many bytes from the peer libssl has not read yet.
    std::size_t unread() const;
    // Those, and the plaintext libssl decrypted that was not read yet.
    std::size_t buffered() const;

    // The pipe's side of its BIO.
    struct Buffers {
        std::string in;
        std::size_t inRead = 0;
        const char* lent = nullptr;
        std::size_t lentLeft = 0;
        std::string out;
    };

private:
    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    // Declared first, so that it outlives the connection whose BIO reads it.
    std::unique_ptr<Buffers> buffers;
    std::unique_ptr<SSL, SslFree> connection;
    std::size_t sentCount = 0;
};

// The text of libssl's first queued error for a failure of what, and the
// queue cleared: "TLS: <what>: <reason>".
std::string tlsFailure(const std::string& what);

class TlsChannel {
public:
    explicit TlsChannel(std::unique_ptr<TlsPipe> pipe);

    // --- Sending ------------------------------------------------------------
    // A message goes out as its frame header, then its payload in as many
    // pieces as the caller likes, each encrypted into records as it is
    // given: a large payload is never held in a second copy, and what waits
    // for the peer is only what has not been written yet.

    // Failures are thrown as Failure, with no reason of their own.

    // Starts a message of length bytes. Throws "TCP: Message too long." above
    // the largest message, and std::logic_error while one is unfinished.
    void beginMessage(std::size_t length);
    // The next bytes of the message; std::logic_error past its length.
    void writePayload(const char* bytes, std::size_t count);
    // A whole message at once, for ones small enough to encrypt in one go.
    void sendMessage(std::string_view message);
    // How many bytes of the message begun last are still to be given.
    std::size_t payloadLeft() const { return left; }

    // Bytes for the peer, in order; sent(n) drops the first n once written.
    // Reading can make some too (libssl's answer to a key update).
    std::string_view pending() const { return pipe->pending(); }
    void sent(std::size_t count) { pipe->sent(count); }
    std::string exchangePending(std::string spare) { return pipe->exchangePending(std::move(spare)); }

    // The own end's close_notify, into pending(); nothing is sent after it.
    void close();

    // --- Receiving ----------------------------------------------------------
    enum class Step { needMore, announced, message, closed, refused };
    // Where receive stops: at the complete message, or as soon as the
    // frame's header is in and the decoder knows the payload's length.
    enum class Until { message, announced };

    // Bytes that arrived from the peer.
    void feed(const char* bytes, std::size_t count) { pipe->feed(bytes, count); }
    void lend(const char* bytes, std::size_t count) { pipe->lend(bytes, count); }
    void unlend() { pipe->unlend(); }
    // What arrived, or was decrypted from it, that receive has not handed on.
    std::size_t buffered() const { return pipe->buffered(); }
    // Decrypts what was fed, straight into decoder's space, until a message
    // is complete (message: the decoder holds it), the fed bytes run out
    // (needMore), the peer closed its side (closed; a frame it cut short is
    // lost), or a record or a frame is refused (refused, with failure()).
    // A message not yet taken from decoder is message again.
    // Until::announced stops too once the decoder knows the payload's length
    // (announced, and again on every call until the message is taken), before
    // a byte of the payload is put into it. Only the rest of the record that
    // carried the header is then decrypted ahead, in libssl's buffer: at
    // most one record's 16 KiB, whatever the length announced.
    Step receive(PlainFrameDecoder& decoder, Until until = Until::message);
    const std::string& failure() const { return why; }

private:
    void write(const char* bytes, std::size_t count);

    std::unique_ptr<TlsPipe> pipe;
    std::string headerText;  // the header of a message whose payload has not begun
    std::size_t left = 0;
    bool closed = false;
    std::string why;
};

}  // namespace securesocket
