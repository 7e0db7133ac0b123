// SPDX-License-Identifier: MIT
// The plain frame's reader as a machine that is fed bytes, for a channel
// that carries plain frames inside a protocol of its own (TLS): the length
// in ASCII decimal, one 0x00 byte, the payload. In the house's push style of
// FrameDecoder: a caller asks where the next bytes go (space), puts up to
// that many there and reports how many (commit). It never asks for a byte
// past the frame, so a reader that fills the whole space each time never
// takes bytes of the next one; a header that announces more than the limit
// is refused at the digit that takes it there, before anything is held.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "TCPSocket.h"
#include "WireFormat.h"
#include "WireRules.h"

namespace securesocket {

class PlainFrameDecoder {
public:
    // keep: the payload is handed over whole. count: only its length is
    // kept, and the payload passes through one bounded piece at a time.
    enum class Mode { keep, count };
    enum class Step { needMore, message, refused };

    explicit PlainFrameDecoder(Mode mode, long long maxLength = TCPSocket::kMaxMessageLength);

    // Between frames only: how the next payload is taken.
    void setMode(Mode next) { mode = next; }

    struct Space {
        char* at;
        std::size_t size;
    };
    // Where the next bytes go: one byte at a time for the header, then at
    // most a chunk of the payload. Empty once the decoder has refused, and
    // while a complete message waits to be taken.
    Space space();
    // n bytes, at most space().size, were put at space().at.
    Step commit(std::size_t n);

    // Once commit or feed said message: the payload (keep) or its length
    // (both modes). The decoder then starts on the next frame.
    std::string takeMessage();
    std::size_t messageLength() const { return length; }
    // Whether the frame's header is in, the 0x00 byte included: from then on
    // announcedLength holds, before a byte of the payload is asked for.
    bool lengthAnnounced() const { return inPayload; }
    // The payload length the header announced; 0 until it is in.
    std::size_t announcedLength() const { return payloadLength; }
    // How many payload bytes the frame still needs once its header is in.
    std::size_t payloadLeft() const { return inPayload && !complete ? payloadLength - received : 0; }
    // Whether a frame has begun and its message is not complete yet.
    bool midFrame() const { return headerBytes > 0 && !complete; }
    // Whether a complete message waits for takeMessage.
    bool holdsMessage() const { return complete; }
    // Once commit or feed said refused: the SocketException's text.
    const std::string& refusal() const { return refused; }

private:
    Step takeHeaderByte();
    Step takePayload(std::size_t n);
    Step grow();
    Step finishMessage();
    Step refuse(const std::string& why);
    void startFrame();

    Mode mode;
    const long long maxLength;
    wirerules::PlainHeader header;
    std::size_t headerBytes = 0;
    char headerByte = 0;
    bool inPayload = false;
    bool complete = false;
    std::size_t payloadLength = 0;
    std::size_t received = 0;
    std::string payload;      // keep
    std::vector<char> chunk;  // count: where payload bytes land
    std::size_t length = 0;
    std::string refused;
};

}  // namespace securesocket
