// SPDX-License-Identifier: MIT
#include "TlsPipelines.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

namespace securesocket {

namespace {

// A sleeping writer is woken for two batches rather than for each: on a
// virtual machine a wake-up costs the encrypting thread tens of
// microseconds.
constexpr std::size_t kWakeWriterAt = 2;
constexpr std::size_t kBatchSlack = 32 * 1024;

}  // namespace

TlsBatchWriter::TlsBatchWriter(Connection& connection) : connection(connection) {}

TlsBatchWriter::~TlsBatchWriter() { stop(); }

bool TlsBatchWriter::start() {
    try {
        writer = std::thread([this] { writeBatches(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// One written and reset, or a new one while fewer than kBatches exist.
std::string TlsBatchWriter::spareBatch() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (failure) throw Failure(*failure);
        if (!spare.empty()) {
            std::string batch = std::move(spare.back());
            spare.pop_back();
            return batch;
        }
        if (made < kBatches) {
            ++made;
            lock.unlock();
            std::string batch;
            // Room for a batch and the record that takes it past its size.
            batch.reserve(kBatchBytes + kBatchSlack);
            return batch;
        }
        waitingForSpare = true;
        spareReady.wait(lock);
        waitingForSpare = false;
    }
}

void TlsBatchWriter::handOver(TlsChannel& channel) {
    if (channel.pending().empty()) return;
    std::string taken = channel.exchangePending(spareBatch());
    const std::lock_guard<std::mutex> lock(mutex);
    full.push_back(std::move(taken));
    if (full.size() >= kWakeWriterAt) fullReady.notify_one();
}

void TlsBatchWriter::finish() {
    stop();
    if (failure) throw Failure(*failure);
}

void TlsBatchWriter::stop() {
    if (!writer.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    fullReady.notify_one();
    writer.join();
}

// In order, each batch once; after a failed write the rest are only given
// back, so that the encrypting side hears of it and stops.
void TlsBatchWriter::writeBatches() {
    for (;;) {
        std::string batch;
        bool failed = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (full.empty())
                fullReady.wait(lock, [this] { return stopping || full.size() >= kWakeWriterAt; });
            if (full.empty()) return;
            batch = std::move(full.front());
            full.pop_front();
            failed = failure.has_value();
        }
        std::optional<Failure> writeFailure;
        if (!failed) {
            try {
                connection.writeExact(batch.data(), batch.size());
            } catch (const Failure& error) {
                writeFailure = error;
            }
        }
        batch.clear();
        const std::lock_guard<std::mutex> lock(mutex);
        if (writeFailure && !failure) failure = std::move(writeFailure);
        spare.push_back(std::move(batch));
        if (waitingForSpare) spareReady.notify_one();
    }
}

TlsReadAhead::TlsReadAhead(Connection& connection, TlsChannel& channel, std::size_t quota)
    : connection(connection), channel(channel), left(quota) {}

TlsReadAhead::~TlsReadAhead() {
    if (lent) {
        try {
            channel.unlend();
        } catch (const Failure&) {
            // Only a receive that has failed leaves bytes lent.
        }
    }
    if (!reader.joinable()) return;
    bool onSocket = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        onSocket = reading;
    }
    emptyReady.notify_one();
    if (onSocket) connection.stopReading();
    reader.join();
}

bool TlsReadAhead::start() {
    try {
        for (std::size_t i = 0; i < kBuffers; ++i)
            empty.push_back(Buffer{std::make_unique<char[]>(kBufferSize)});
        reader = std::thread([this] { readBuffers(); });
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    empty.clear();
    return false;
}

// The channel has read it all: it asks for more only once it has.
void TlsReadAhead::giveBackLent() {
    if (!lent) return;
    channel.unlend();
    const std::lock_guard<std::mutex> lock(mutex);
    empty.push_back(std::move(*lent));
    lent.reset();
    // A reader waiting for room is woken for half the buffers, not for each.
    if (waitingForRoom && empty.size() >= kBuffers / 2) emptyReady.notify_one();
}

bool TlsReadAhead::feed() {
    giveBackLent();
    {
        std::unique_lock<std::mutex> lock(mutex);
        waitingForBytes = true;
        filledReady.wait(lock, [this] { return !filled.empty() || ended; });
        waitingForBytes = false;
        if (filled.empty()) {
            if (failure) throw Failure(*failure);
            return false;
        }
        lent = std::move(filled.front());
        filled.pop_front();
    }
    channel.lend(lent->bytes.get(), lent->size);
    return true;
}

// At least one byte, waiting as the connection's reads wait, then what else
// has arrived, up to most. A stream that ends right after them keeps them:
// the next read tells the end.
std::size_t TlsReadAhead::fill(Buffer& buffer, std::size_t most) {
    connection.readExact(buffer.bytes.get(), 1);
    std::size_t count = 1;
    try {
        while (count < most) {
            const std::size_t got = connection.readAvailable(buffer.bytes.get() + count, most - count);
            if (got == 0) break;
            count += got;
        }
    } catch (const Failure&) {
    }
    return count;
}

// The last buffer and the end are told together, so that a caller that has
// taken the last bytes knows the reader is off the socket.
void TlsReadAhead::readBuffers() {
    for (;;) {
        Buffer buffer;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (empty.empty()) {
                waitingForRoom = true;
                emptyReady.wait(lock, [this] { return stopping || !empty.empty(); });
                waitingForRoom = false;
            }
            if (stopping) {
                ended = true;
                return;
            }
            buffer = std::move(empty.back());
            empty.pop_back();
            reading = true;
        }
        std::optional<Failure> readFailure;
        try {
            buffer.size = fill(buffer, std::min(left, kBufferSize));
            left -= buffer.size;
        } catch (const Failure& error) {
            readFailure = error;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            reading = false;
            if (readFailure) {
                failure = std::move(readFailure);
                empty.push_back(std::move(buffer));
            } else {
                filled.push_back(std::move(buffer));
            }
            ended = failure.has_value() || left == 0;
            if (waitingForBytes) filledReady.notify_one();
            if (ended) return;
        }
    }
}

}  // namespace securesocket
