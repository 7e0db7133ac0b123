// SPDX-License-Identifier: MIT
// One end's TLS 1.3 handshake, either role, as a machine that is fed bytes
// and says what to send and what it needs next, in the shape of
// ServerHandshake: it never touches a descriptor or a clock, so a loop can
// drive many side by side and a test can drive two against each other in
// memory. The deadline and the descriptor are the caller's.
//
// The client's first flight is pending from the start; the server waits for
// bytes. Once libssl has finished the handshake (each end has proved it holds
// the key of the certificate it showed, and the certificate's key is
// Ed25519), the peer check is given the peer's fingerprint, and only then is
// the machine done: no application data is read or written before it. A
// done machine splits into the channel for the data phase and the facts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "TlsChannel.h"
#include "TlsContext.h"

namespace securesocket {

// The pin or allow-list check: why the peer whose identity is fingerprint is
// refused, or empty to accept it. Called once, on the thread that feeds.
using TlsPeerCheck = std::function<std::string(const std::string& fingerprint)>;

// What a finished handshake hands over.
struct TlsSplit {
    TlsChannel channel;
    std::string peerFingerprint;
};

class TlsHandshake {
public:
    enum class Need {
        bytes,    // feed what the peer sends, write what pending() holds
        done,     // both ends proved, the peer accepted: split
        refused,  // failure() says why; pending() may hold an alert for the peer
    };

    // context outlives the machine and its channel.
    TlsHandshake(const TlsContext& context, TlsPeerCheck check);
    TlsHandshake(const TlsHandshake&) = delete;
    TlsHandshake& operator=(const TlsHandshake&) = delete;

    Need need() const { return step; }
    // Bytes for the peer, in order; sent(n) drops the first n once written.
    // A done client's last flight is carried into the channel's pending().
    std::string_view pending() const { return pipe ? pipe->pending() : std::string_view(); }
    void sent(std::size_t count);
    // How many bytes feed takes now: room for a few records beside those
    // libssl has not read yet, so that a peer that proved nothing cannot make
    // the machine hold more. 0 unless bytes are needed.
    std::size_t wanted() const;
    // Takes up to wanted() bytes (std::logic_error for more); those past the
    // handshake (the peer's first messages, even ones fed once done) are
    // kept for the channel. Ignored once refused.
    void feed(const char* bytes, std::size_t count);

    // What wanted() leaves room for: four records of the largest size.
    static constexpr std::size_t kUnreadBound = 4 * (16384 + 256 + 5);

    const std::string& failure() const { return why; }
    // Once done.
    const std::string& peerFingerprint() const { return fingerprint; }
    // Once done: the channel, with anything still pending, and the facts.
    // The machine is spent afterwards.
    TlsSplit split();

private:
    void advance();
    void finish();
    void refuse(std::string reason);

    TlsPeerCheck check;
    std::unique_ptr<TlsPipe> pipe;
    Need step = Need::bytes;
    // Where the verify callback says why it refused the peer's certificate.
    std::string certificateRefusal;
    std::string fingerprint;
    std::string why;
};

}  // namespace securesocket
