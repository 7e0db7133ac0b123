// SPDX-License-Identifier: MIT
// The encrypted frame's reader as a machine that is fed bytes: it never
// touches a descriptor, so receive, receiveAndCount and the fuzz targets run
// the very same code. Not part of the library's interface.
//
// A caller asks where the next bytes go (space), puts up to that many there
// and reports how many (commit), and learns from the answer whether more are
// needed, a message is complete, or the frame is refused. The decoder never
// asks for a byte beyond the frame, so a reader that fills the whole space
// each time never takes bytes of the next one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "AesCbc.h"
#include "WireFormat.h"

namespace securesocket {

class FrameDecoder {
public:
    // keep: the message is decrypted in place and handed over whole. count:
    // only its length is kept; of the body only the last block is
    // decrypted, chained from the ciphertext block before it.
    enum class Mode { keep, count };
    enum class Step { needMore, message, refused };

    // A body is taken, and its memory touched, this much at a time, after a
    // first piece of kFirstPiece: a peer that announces a large body and
    // sends a few bytes costs no more than that.
    static constexpr std::size_t kChunk = 256 * 1024;
    static constexpr std::size_t kFirstPiece = 4096;
    // The capacity a kept body gets once its first piece is in. Bounded,
    // because some allocators (the address sanitizer's) pay for capacity
    // itself.
    static constexpr std::size_t kUpFrontCapacity = 64 << 20;

    FrameDecoder(const unsigned char key[AesCbc::kKeySize], const unsigned char iv[AesCbc::kBlockSize],
                 Mode mode);

    // Where the next bytes go and how many fit: never more than the frame
    // still lacks, and at most one chunk. Empty once the decoder has refused.
    struct Space {
        unsigned char* at;
        std::size_t size;
    };
    Space space();
    // n bytes, at most space().size, were put at space().at.
    Step commit(std::size_t n);
    // Copies from data until a message is complete, the frame is refused or
    // the bytes run out; used tells how many it took.
    Step feed(const unsigned char* data, std::size_t size, std::size_t& used);

    // Once commit or feed said message: the message (keep) or its length
    // (both modes). The decoder then starts on the next frame.
    std::string takeMessage();
    std::size_t messageLength() const { return length; }
    // The body length the frame's length block announced; 0 until it is in.
    std::size_t announcedLength() const { return bodyLength; }
    // Once commit or feed said refused: the SocketException's text.
    const std::string& refusal() const { return refused; }

private:
    Step takeLengthBlock();
    Step takeBody(std::size_t n);
    Step finishBody();
    void growBody();
    Step growChunk();
    void slideTail(const unsigned char* data, std::size_t n);
    Step refuse(const std::string& why);
    void startFrame();

    const Mode mode;
    AesCbc cipher;
    unsigned char iv[AesCbc::kBlockSize];
    unsigned char lengthBlock[wire::kLengthBlockSize];
    std::size_t lengthReceived = 0;
    std::size_t bodyLength = 0;  // 0 until the length block is in
    std::size_t received = 0;
    std::size_t decrypted = 0;
    std::string body;                  // keep
    std::vector<unsigned char> chunk;  // count: where body bytes land
    // count: the last two ciphertext blocks seen, the IV before the first.
    unsigned char tail[2 * AesCbc::kBlockSize];
    std::size_t length = 0;
    std::string refused;
};

}  // namespace securesocket
