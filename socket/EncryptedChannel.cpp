// Encrypted frames: a 16-byte length block, then the body. Both are separate
// AES-128-CBC messages with PKCS #7 padding, each starting again from the
// connection's IV.
//
// Unauthenticated: nothing here detects a frame that was altered on the way,
// beyond the padding check. The wire format leaves no room for a MAC.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "AesCbc.h"
#include "TCPSocket.h"

namespace {

using byte = unsigned char;
using securesocket::AesCbc;

constexpr std::size_t kBlock = 16;
// Frames up to this size go out in one write from one buffer; larger ones are
// encrypted chunk by chunk while a second thread writes the chunks before.
// Encryption is the slower side; eight slots let it run on through a few
// milliseconds in which the writer or the reader is not scheduled, which four
// did not on a busy machine. Small chunks get the writer going early in a
// frame of a few megabytes; from 16 MiB on, 1 MiB chunks halve the
// hand-overs and measured faster.
constexpr std::size_t kDirectFrameLimit = 1 << 20;
constexpr std::size_t kSmallChunk = 256 * 1024;
constexpr std::size_t kLargeChunk = 1 << 20;
constexpr std::size_t kLargeChunksFrom = 16 << 20;
constexpr std::size_t kPipelineSlots = 8;
// A body is read and decrypted this much at a time, and memory for it is
// touched only as fast as its bytes arrive.
constexpr std::size_t kReadChunk = 256 * 1024;
// The capacity a received body gets before its first byte is read. Bounded,
// because some allocators (the address sanitizer's) pay for capacity itself.
constexpr std::size_t kUpFrontCapacity = 64 << 20;

std::size_t paddedLength(std::size_t n) { return kBlock * (n / kBlock + 1); }

// PKCS #7: 1 to 16 bytes appended, each holding the count.
void padFinalBlock(const byte* tail, std::size_t tailLength, byte* block) {
    const byte pad = static_cast<byte>(kBlock - tailLength);
    std::memcpy(block, tail, tailLength);
    std::memset(block + tailLength, pad, pad);
}

// The count of pad bytes at the end of a decrypted final block, or 0 when the
// padding is not valid PKCS #7.
std::size_t padCount(const byte* finalBlock) {
    const byte pad = finalBlock[kBlock - 1];
    if (pad == 0 || pad > kBlock) return 0;
    for (std::size_t i = kBlock - pad; i < kBlock; ++i)
        if (finalBlock[i] != pad) return 0;
    return pad;
}

// Encrypts n bytes with their padding into out, which holds paddedLength(n).
void encryptPadded(AesCbc& cipher, const byte* in, std::size_t n, byte* out) {
    const std::size_t whole = n - n % kBlock;
    if (whole > 0) cipher.process(out, in, whole);
    byte last[kBlock];
    padFinalBlock(in + whole, n % kBlock, last);
    cipher.process(out + whole, last, kBlock);
}

const byte* bytesOf(const std::string& s) { return reinterpret_cast<const byte*>(s.data()); }
byte* bytesOf(std::string& s) { return reinterpret_cast<byte*>(s.data()); }

SocketException undecryptable() { return SocketException("TCP: Could not decrypt message."); }
SocketException unusableLength() { return SocketException("TCP: Invalid message length."); }

// Reads the body length out of a decrypted length block: leading white space,
// then decimal digits up to the first other character.
long long parseBodyLength(const byte* text, std::size_t size) {
    std::size_t i = 0;
    while (i < size && std::isspace(text[i])) ++i;
    long long value = 0;
    std::size_t digits = 0;
    for (; i < size && std::isdigit(text[i]); ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > TCPSocket::kMaxBodyLength) throw unusableLength();
    }
    if (digits == 0 || value <= 0 || value % kBlock != 0) throw unusableLength();
    return value;
}

// Chunks handed from the encrypting thread to the writing thread, in order.
class WritePipeline {
public:
    // Allocates the buffers a frame of frameLength bytes needs, up to
    // kPipelineSlots, before a byte of it goes out. They stay uninitialised:
    // every byte written out is encrypted into them first.
    WritePipeline(TCPSocket& socket, std::size_t frameLength)
        : socket(socket),
          chunk(frameLength < kLargeChunksFrom ? kSmallChunk : kLargeChunk),
          slots(std::min(kPipelineSlots, (frameLength + chunk - 1) / chunk)),
          wakeBatch(std::max<std::size_t>(1, slots.size() / 2)) {
        for (Slot& slot : slots) slot.data.reset(new byte[chunk + kBlock]);
    }

    // Bytes of the frame per buffer; the last one may take kBlock more.
    std::size_t chunkSize() const { return chunk; }

    // Starts the writer; without a thread the chunks are written inline.
    void start() {
        try {
            writer = std::thread([this] { writeChunks(); });
        } catch (const std::system_error&) {
            inline_ = true;
        }
    }

    // The next free buffer to fill, chunkSize() + kBlock bytes, or null once
    // the writer has failed.
    byte* acquire() {
        if (inline_) return failed ? nullptr : slots[0].data.get();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return failed || filled - written < slots.size(); });
        return failed ? nullptr : slots[filled % slots.size()].data.get();
    }

    void publish(std::size_t used, bool last) {
        std::lock_guard<std::mutex> lock(mutex);
        Slot& slot = slots[inline_ ? 0 : filled % slots.size()];
        slot.used = used;
        slot.last = last;
        if (inline_) {
            failed = !write(slot);
            return;
        }
        ++filled;
        allPublished = last;
        // A sleeping writer is woken for a batch of chunks, not for each one:
        // on a virtual machine a wake-up costs the encrypting thread tens of
        // microseconds, and the writer, being faster, sleeps between chunks.
        if (last || filled - written >= wakeBatch) changed.notify_all();
    }

    // Waits for every chunk to be written; throws if any write failed.
    void finish() {
        stopWriter();
        if (failed) throw SocketException("TCP: Could not write to socket.");
    }

    ~WritePipeline() { stopWriter(); }

private:
    struct Slot {
        std::unique_ptr<byte[]> data;
        std::size_t used = 0;
        bool last = false;
    };

    bool write(const Slot& slot) {
        try {
            socket.writeExact(slot.data.get(), static_cast<int>(slot.used));
            return true;
        } catch (const SocketException&) {
            return false;
        }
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
                        return abandoned || filled - written >= wakeBatch || (allPublished && written < filled);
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

    TCPSocket& socket;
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
    bool abandoned = false;
    bool inline_ = false;
};

// Encrypts the body chunk by chunk and hands each chunk to the writer, so the
// kernel's copy of chunk k overlaps the encryption of chunk k + 1.
void sendPipelined(TCPSocket& socket, AesCbc& cipher, const byte lengthBlock[kBlock], const byte* message,
                   std::size_t n) {
    WritePipeline pipeline(socket, kBlock + paddedLength(n));
    pipeline.start();
    const std::size_t whole = n - n % kBlock;
    std::size_t offset = 0;
    bool first = true;
    for (;;) {
        byte* buffer = pipeline.acquire();
        if (buffer == nullptr) break;
        std::size_t used = 0;
        if (first) {
            std::memcpy(buffer, lengthBlock, kBlock);
            used = kBlock;
            first = false;
        }
        const std::size_t take = std::min(whole - offset, pipeline.chunkSize() - used);
        if (take > 0) cipher.process(buffer + used, message + offset, take);
        used += take;
        offset += take;
        const bool last = offset == whole;
        if (last) {
            byte finalBlock[kBlock];
            padFinalBlock(message + whole, n % kBlock, finalBlock);
            cipher.process(buffer + used, finalBlock, kBlock);
            used += kBlock;
        }
        pipeline.publish(used, last);
        if (last) break;
    }
    pipeline.finish();
}

}  // namespace

TCPSocket& TCPSocket::send(const std::string& message) {
    const std::size_t n = message.size();
    if (n > static_cast<std::size_t>(kMaxMessageLength)) throw SocketException("TCP: Message too long.");
    const std::size_t bodyLength = paddedLength(n);
    // One key schedule serves both halves of the frame: each is a CBC message
    // of its own, so the chain restarts from the IV between them.
    AesCbc cipher(AesCbc::Direction::encrypt, sendKey, sendIV);
    byte lengthBlock[kBlock];
    const std::string lengthText = std::to_string(bodyLength);
    encryptPadded(cipher, bytesOf(lengthText), lengthText.size(), lengthBlock);
    cipher.restart(sendIV);

    if (bodyLength <= kDirectFrameLimit) {
        // The length block always goes first; one write carries the whole frame.
        const std::size_t frameLength = kBlock + bodyLength;
        std::unique_ptr<byte[]> frame(new byte[frameLength]);
        std::memcpy(frame.get(), lengthBlock, kBlock);
        encryptPadded(cipher, bytesOf(message), n, frame.get() + kBlock);
        writeExact(frame.get(), static_cast<int>(frameLength));
    } else {
        sendPipelined(*this, cipher, lengthBlock, bytesOf(message), n);
    }
    return *this;
}

namespace {

// Reads one frame's length block and returns the body length it announces.
// The cipher is left ready for the body, chained from the IV again.
std::size_t readBodyLength(TCPSocket& socket, AesCbc& cipher, const byte iv[kBlock]) {
    byte block[kBlock];
    socket.readExact(block, kBlock);
    cipher.process(block, block, kBlock);
    cipher.restart(iv);
    const std::size_t pad = padCount(block);
    if (pad == 0) throw undecryptable();
    return static_cast<std::size_t>(parseBodyLength(block, kBlock - pad));
}

}  // namespace

TCPSocket& TCPSocket::receive(std::string& message) {
    AesCbc cipher(AesCbc::Direction::decrypt, receiveKey, receiveIV);
    const std::size_t bodyLength = readBodyLength(*this, cipher, receiveIV);
    std::string body;
    try {
        // Capacity is taken ahead of the bytes but filled chunk by chunk: the
        // untouched part is address space, not memory, so a peer that
        // announces 2 GB and sends nothing costs next to nothing. A body up to
        // kUpFrontCapacity is never moved; a larger one is moved only when it
        // outgrows its capacity, which then doubles. Each chunk is decrypted
        // in place as soon as it is in.
        body.reserve(std::min(bodyLength, kUpFrontCapacity));
        while (body.size() < bodyLength) {
            const std::size_t received = body.size();
            const std::size_t chunk = std::min(kReadChunk, bodyLength - received);
            if (received + chunk > body.capacity()) body.reserve(std::min(bodyLength, 2 * body.capacity()));
            body.resize(received + chunk);
            byte* at = bytesOf(body) + received;
            readExact(at, static_cast<int>(chunk));
            cipher.process(at, at, chunk);
        }
    } catch (const std::bad_alloc&) {
        throw SocketException("TCP: Message too large to hold.");
    }
    const std::size_t pad = padCount(bytesOf(body) + bodyLength - kBlock);
    if (pad == 0) throw undecryptable();
    body.resize(bodyLength - pad);
    message.swap(body);
    return *this;
}

std::size_t TCPSocket::receiveAndCount() {
    AesCbc cipher(AesCbc::Direction::decrypt, receiveKey, receiveIV);
    const std::size_t bodyLength = readBodyLength(*this, cipher, receiveIV);
    // Only the last two ciphertext blocks decide the padding, and so the
    // length: the rest of the body is read and dropped without decrypting it.
    std::vector<byte> buffer(std::min(kReadChunk, bodyLength) + kBlock);
    byte* previous = buffer.data();  // the ciphertext block before the current chunk
    std::memcpy(previous, receiveIV, kBlock);
    byte* chunkStart = buffer.data() + kBlock;
    std::size_t received = 0;
    std::size_t chunk = 0;
    while (received < bodyLength) {
        if (chunk >= kBlock) std::memcpy(previous, chunkStart + chunk - kBlock, kBlock);
        chunk = std::min(kReadChunk, bodyLength - received);
        readExact(chunkStart, static_cast<int>(chunk));
        received += chunk;
    }
    // The block before the last one is in this chunk, or is the saved one.
    // Decrypting the last block alone is CBC chained from that block.
    const byte* beforeLast = chunk >= 2 * kBlock ? chunkStart + chunk - 2 * kBlock : previous;
    byte last[kBlock];
    cipher.restart(beforeLast);
    cipher.process(last, chunkStart + chunk - kBlock, kBlock);
    const std::size_t pad = padCount(last);
    if (pad == 0) throw undecryptable();
    return bodyLength - pad;
}

std::string TCPSocket::aesEncrypt(const std::string& plaintext) {
    std::string ciphertext(paddedLength(plaintext.size()), '\0');
    AesCbc cipher(AesCbc::Direction::encrypt, sendKey, sendIV);
    encryptPadded(cipher, bytesOf(plaintext), plaintext.size(), bytesOf(ciphertext));
    return ciphertext;
}

std::string TCPSocket::aesDecrypt(const std::string& ciphertext) {
    if (ciphertext.empty() || ciphertext.size() % kBlock != 0) throw undecryptable();
    std::string plaintext(ciphertext.size(), '\0');
    AesCbc cipher(AesCbc::Direction::decrypt, receiveKey, receiveIV);
    cipher.process(bytesOf(plaintext), bytesOf(ciphertext), ciphertext.size());
    const std::size_t pad = padCount(bytesOf(plaintext) + plaintext.size() - kBlock);
    if (pad == 0) throw undecryptable();
    plaintext.resize(plaintext.size() - pad);
    return plaintext;
}
