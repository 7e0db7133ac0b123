// SPDX-License-Identifier: MIT
#include "WritePipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Failure.h"
#include "WireFormat.h"

namespace securesocket {

namespace {

using byte = unsigned char;
using wire::kBlockSize;

std::size_t chunkSizeFor(std::size_t frameLength) {
    return frameLength < kLargeChunksFrom ? kSmallChunk : kLargeChunk;
}

// Where a frame's message comes from: a buffer that holds it whole, or a
// producer that gives it a piece at a time.
class MessageBytes {
public:
    explicit MessageBytes(const byte* whole) : whole(whole) {}
    explicit MessageBytes(const MessageProducer& produce) : produce(&produce) {}

    // Encrypts the n bytes at offset, a whole number of blocks, into out.
    void encrypt(AesCbc& cipher, std::size_t offset, std::size_t n, byte* out) const {
        if (produce == nullptr) {
            cipher.process(out, whole + offset, n);
            return;
        }
        // Each piece is encrypted from where the producer keeps it, which
        // for a generated message is memory in the cache; the chain goes on
        // from piece to piece.
        for (std::size_t done = 0; done < n;) {
            const std::size_t piece = std::min(n - done, kLongestProducedPiece);
            cipher.process(out + done, (*produce)(offset + done, piece), piece);
            done += piece;
        }
    }
    // The last n % kBlockSize bytes, padded into block.
    void padTail(std::size_t offset, std::size_t tail, byte* block) const {
        static const byte none[1] = {0};
        const byte* from = produce == nullptr ? whole + offset : tail > 0 ? (*produce)(offset, tail) : none;
        wire::padFinalBlock(from, tail, block);
    }

private:
    const byte* whole = nullptr;
    const MessageProducer* produce = nullptr;
};

// The frame cut into chunks of the wire in order: the length block opens the
// first one, the padded final block closes the last one.
class FrameChunks {
public:
    FrameChunks(AesCbc& cipher, const byte* lengthBlock, MessageBytes message, std::size_t n,
                std::size_t chunk)
        : cipher(cipher),
          lengthBlock(lengthBlock),
          message(message),
          n(n),
          whole(n - n % kBlockSize),
          chunk(chunk) {}

    // Fills buffer, which holds chunkSize() + kBlockSize bytes, with the next
    // chunk and returns its size.
    std::size_t next(byte* buffer) {
        std::size_t used = 0;
        if (!lengthBlockTaken) {
            std::memcpy(buffer, lengthBlock, kBlockSize);
            used = kBlockSize;
            lengthBlockTaken = true;
        }
        const std::size_t take = std::min(whole - offset, chunk - used);
        if (take > 0) message.encrypt(cipher, offset, take, buffer + used);
        used += take;
        offset += take;
        if (offset == whole) {
            byte finalBlock[kBlockSize];
            message.padTail(whole, n % kBlockSize, finalBlock);
            cipher.process(buffer + used, finalBlock, kBlockSize);
            used += kBlockSize;
            finished = true;
        }
        return used;
    }

    bool done() const { return finished; }
    std::size_t chunkSize() const { return chunk; }

private:
    AesCbc& cipher;
    const byte* lengthBlock;
    const MessageBytes message;
    const std::size_t n;
    const std::size_t whole;
    const std::size_t chunk;
    std::size_t offset = 0;
    bool lengthBlockTaken = false;
    bool finished = false;
};

void writeWhole(Connection& connection, AesCbc& cipher, const byte* lengthBlock, MessageBytes message,
                std::size_t n) {
    // The length block always goes first; one write carries the whole frame.
    const std::size_t frameLength = kBlockSize + wire::paddedLength(n);
    std::unique_ptr<byte[]> frame(new byte[frameLength]);
    std::memcpy(frame.get(), lengthBlock, kBlockSize);
    byte* body = frame.get() + kBlockSize;
    const std::size_t whole = n - n % kBlockSize;
    if (whole > 0) message.encrypt(cipher, 0, whole, body);
    byte last[kBlockSize];
    message.padTail(whole, n % kBlockSize, last);
    cipher.process(body + whole, last, kBlockSize);
    connection.writeExact(frame.get(), frameLength);
}

// The fallback: each chunk is encrypted, then written, on this thread.
void writeSerially(Connection& connection, FrameChunks& chunks) {
    std::unique_ptr<byte[]> buffer(new byte[chunks.chunkSize() + kBlockSize]);
    while (!chunks.done()) {
        const std::size_t used = chunks.next(buffer.get());
        connection.writeExact(buffer.get(), used);
    }
}

// Chunks handed from the encrypting thread to the writing thread, in order,
// so the kernel's copy of chunk k overlaps the encryption of chunk k + 1.
class WritePipeline {
public:
    // Allocates the buffers a frame of frameLength bytes needs, up to
    // kPipelineSlots, before a byte of it goes out. They stay uninitialised:
    // every byte written out is encrypted into them first.
    WritePipeline(Connection& connection, std::size_t frameLength)
        : connection(connection),
          chunk(chunkSizeFor(frameLength)),
          slots(std::min(kPipelineSlots, (frameLength + chunk - 1) / chunk)),
          wakeBatch(std::max<std::size_t>(1, slots.size() / 2)) {
        for (Slot& slot : slots) slot.data.reset(new byte[chunk + kBlockSize]);
    }

    ~WritePipeline() { stopWriter(); }
    WritePipeline(const WritePipeline&) = delete;
    WritePipeline& operator=(const WritePipeline&) = delete;

    // False when no thread could be started for the writer.
    bool start() {
        try {
            writer = std::thread([this] { writeChunks(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // Encrypts every chunk into a free buffer and hands it over; throws once
    // the writer has failed, after it has stopped.
    void run(FrameChunks& chunks) {
        while (!chunks.done()) {
            byte* buffer = acquire();
            if (buffer == nullptr) break;
            const std::size_t used = chunks.next(buffer);
            publish(used, chunks.done());
        }
        stopWriter();
        // The writer's own failure, with its reason (a peer that has gone,
        // or one that took the frame too slowly).
        if (failed) throw failure;
    }

private:
    struct Slot {
        std::unique_ptr<byte[]> data;
        std::size_t used = 0;
        bool last = false;
    };

    // The next free buffer to fill, or null once the writer has failed.
    byte* acquire() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return failed || filled - written < slots.size(); });
        return failed ? nullptr : slots[filled % slots.size()].data.get();
    }

    void publish(std::size_t used, bool last) {
        std::lock_guard<std::mutex> lock(mutex);
        Slot& slot = slots[filled % slots.size()];
        slot.used = used;
        slot.last = last;
        ++filled;
        allPublished = last;
        // A sleeping writer is woken for a batch of chunks, not for each one:
        // on a virtual machine a wake-up costs the encrypting thread tens of
        // microseconds, and the writer, being faster, sleeps between chunks.
        if (last || filled - written >= wakeBatch) changed.notify_all();
    }

    // Lets the writer finish what was published, then waits for it.
    void stopWriter() {
        if (!writer.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            abandoned = true;
            changed.notify_all();
        }
        writer.join();
    }

    void writeChunks() {
        for (;;) {
            Slot* slot;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Awake, the writer goes on while chunks are ready; caught up,
                // it sleeps until a batch is ready or the last chunk is in.
                if (written == filled)
                    changed.wait(lock, [this] {
                        return abandoned || filled - written >= wakeBatch ||
                               (allPublished && written < filled);
                    });
                if (written == filled) return;  // abandoned with nothing left to write
                slot = &slots[written % slots.size()];
            }
            const bool ok = write(*slot);
            std::lock_guard<std::mutex> lock(mutex);
            ++written;
            if (!ok) failed = true;
            changed.notify_all();
            if (!ok || slot->last) return;
        }
    }

    bool write(const Slot& slot) {
        try {
            connection.writeExact(slot.data.get(), slot.used);
            return true;
        } catch (const Failure& what) {
            failure = what;
            return false;
        }
    }

    Connection& connection;
    const std::size_t chunk;
    std::vector<Slot> slots;
    const std::size_t wakeBatch;
    std::thread writer;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t filled = 0;
    std::size_t written = 0;
    bool allPublished = false;
    bool failed = false;
    Failure failure{"TCP: Could not write to socket.", "", 0, Failure::Kind::write};
    bool abandoned = false;
};

void writeInChunks(Connection& connection, AesCbc& cipher, const byte* lengthBlock, MessageBytes message,
                   std::size_t n, LargeFrames largeFrames) {
    const std::size_t frameLength = kBlockSize + wire::paddedLength(n);
    FrameChunks chunks(cipher, lengthBlock, message, n, chunkSizeFor(frameLength));
    if (largeFrames == LargeFrames::pipelined) {
        WritePipeline pipeline(connection, frameLength);
        if (pipeline.start()) {
            pipeline.run(chunks);
            return;
        }
    }
    writeSerially(connection, chunks);
}

}  // namespace

void encryptPadded(AesCbc& cipher, const byte* in, std::size_t n, byte* out) {
    const std::size_t whole = n - n % kBlockSize;
    if (whole > 0) cipher.process(out, in, whole);
    byte last[kBlockSize];
    wire::padFinalBlock(in + whole, n % kBlockSize, last);
    cipher.process(out + whole, last, kBlockSize);
}

namespace {

void writeFrameOf(Connection& connection, AesCbc& cipher, const byte* lengthBlock, MessageBytes message,
                  std::size_t n, LargeFrames largeFrames) {
    if (wire::paddedLength(n) <= kDirectFrameLimit)
        writeWhole(connection, cipher, lengthBlock, message, n);
    else
        writeInChunks(connection, cipher, lengthBlock, message, n, largeFrames);
}

}  // namespace

void writeFrame(Connection& connection, AesCbc& cipher, const byte* lengthBlock, const byte* message,
                std::size_t n, LargeFrames largeFrames) {
    writeFrameOf(connection, cipher, lengthBlock, MessageBytes(message), n, largeFrames);
}

void writeFrame(Connection& connection, AesCbc& cipher, const byte* lengthBlock,
                const MessageProducer& produce, std::size_t n, LargeFrames largeFrames) {
    writeFrameOf(connection, cipher, lengthBlock, MessageBytes(produce), n, largeFrames);
}

}  // namespace securesocket
