// SPDX-License-Identifier: MIT
// The data phase of TLS on a blocking connection, once a handshake of either
// role has split off its channel: whole messages as plain frames inside TLS
// records, read and written as the connection's own reads and writes wait
// (its read deadline, and any SO_RCVTIMEO on its descriptor, hold). The
// library's message calls and the programs' session channel both speak
// through it. Failures are thrown as Failure. Not part of the library's
// interface.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "Connection.h"
#include "MessageStream.h"
#include "PlainFrameDecoder.h"
#include "TlsChannel.h"
#include "TlsHandshake.h"
#include "WritePipeline.h"

namespace securesocket {

// Whatever a handshake or a channel holds for the peer goes out now.
template <typename Machine>
void writePending(Connection& connection, Machine& machine) {
    while (!machine.pending().empty()) {
        const std::string_view out = machine.pending();
        connection.writeExact(out.data(), out.size());
        machine.sent(out.size());
    }
}

// Where a handshake's records are read one at a time: the largest there may
// be (its header, a full fragment and the most expansion), kept from one
// record to the next.
constexpr std::size_t kTlsRecordHeader = 5;
constexpr std::size_t kTlsLargestRecordBody = 16384 + 256;
using TlsRecordBuffer = std::array<char, kTlsRecordHeader + kTlsLargestRecordBody>;

// What a record's header said: a record, whose body was then read; a type
// that is none of TLS's (the fixed wire's first frame starts with digits);
// or a length past the protocol's.
enum class TlsRecordRead { record, notTls, tooLong };
// One whole record into buffer, its size in size: the connection's exact
// reads never take a byte of what follows it. A failed read throws.
TlsRecordRead readTlsRecord(Connection& connection, TlsRecordBuffer& buffer, std::size_t& size);
// Feeds a record to the handshake as fast as it takes it.
void feedTlsRecord(TlsHandshake& handshake, const TlsRecordBuffer& record, std::size_t size);

class TlsMessageStream final : public MessageStream {
public:
    // Whatever the handshake fed the channel past its own records is the
    // stream's first bytes: the handshake may have stopped anywhere in a
    // record.
    TlsMessageStream(Connection& connection, TlsChannel channel);

    void send(const std::string& message) override;
    // One message of n bytes that produce gives in order, piece by piece, as
    // it is encrypted: it is never held whole.
    void sendProduced(std::size_t n, const MessageProducer& produce);
    // The admission is asked once the frame's header is in, before the
    // payload is read.
    void receive(std::string& message, const BodyAdmission& beforeBody) override;
    std::size_t receiveAndCount() override;
    // Writes what the channel holds for the peer (a client's last flight).
    void flush();
    // The own close_notify; a peer that has gone needs none.
    void closing() override;
    // closing, with the close_notify sent only if the connection takes it at
    // once: a peer that has stopped reading would otherwise hold the end for
    // as long as its writes may wait.
    void closingWithoutWaiting();

private:
    template <typename Flush>
    void encryptPayload(std::size_t n, const MessageProducer& produce, Flush flush);
    void readSome();
    void await(TlsChannel::Until until);

    Connection& connection;
    TlsChannel tls;
    PlainFrameDecoder decoder;
    // Several records' worth, kept from one read to the next.
    std::unique_ptr<std::array<char, 4 * 16384>> incoming;
};

}  // namespace securesocket
