// SPDX-License-Identifier: MIT
// The two overlaps of a large TLS message, so that each end runs at the
// rate of the slower of its two jobs rather than of both in series: on the
// sending side a writer thread copies the records already encrypted into the
// kernel while the next ones are encrypted; on the receiving side a reader
// thread drains the socket while the records before are decrypted. Each
// holds a few buffers, never more, whatever the peer announces or sends.
// Not part of the library's interface.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "Failure.h"
#include "TlsChannel.h"

namespace securesocket {

// Batches of records taken from a channel and written in order by a thread
// of their own.
class TlsBatchWriter {
public:
    static constexpr std::size_t kBatches = 8;
    // What a batch holds before it is handed over, give or take a record.
    static constexpr std::size_t kBatchBytes = 256 * 1024;

    explicit TlsBatchWriter(Connection& connection);
    // Lets the writer write what it was handed, then waits for it.
    ~TlsBatchWriter();
    TlsBatchWriter(const TlsBatchWriter&) = delete;
    TlsBatchWriter& operator=(const TlsBatchWriter&) = delete;

    // False when no thread could be started.
    bool start();
    // What the channel holds for the peer goes to the writer, and an empty
    // batch takes its place: waits while kBatches are still to be written.
    // Throws the writer's failure once it has had one.
    void handOver(TlsChannel& channel);
    // Returns once everything handed over is written; throws the failure of
    // a write that failed, as writing it here would have.
    void finish();

private:
    std::string spareBatch();
    void writeBatches();
    void stop();

    Connection& connection;
    std::thread writer;
    std::mutex mutex;
    std::condition_variable spareReady;
    std::condition_variable fullReady;
    std::deque<std::string> full;
    std::vector<std::string> spare;
    std::size_t made = 0;
    bool waitingForSpare = false;
    bool stopping = false;
    std::optional<Failure> failure;
};

// A payload's bytes read ahead from the socket by a thread of their own, at
// most quota of them, and lent to the channel where they were read: a
// caller gives a quota that the message's own records still to come fill,
// so the reader never takes a byte past the message nor waits for one the
// peer has no reason to send.
class TlsReadAhead {
public:
    static constexpr std::size_t kBuffers = 8;
    static constexpr std::size_t kBufferSize = 256 * 1024;

    TlsReadAhead(Connection& connection, TlsChannel& channel, std::size_t quota);
    // The channel keeps a copy of lent bytes it has not read. A reader still
    // waiting for bytes is woken by the end of the connection's reading
    // side: only a receive that failed mid-message leaves one so.
    ~TlsReadAhead();
    TlsReadAhead(const TlsReadAhead&) = delete;
    TlsReadAhead& operator=(const TlsReadAhead&) = delete;

    bool start();
    // Once the channel has read what it was lent, lends it the next bytes
    // read, waiting for some: false once the quota has been handed on and
    // the reader has ended. A read of the reader's that failed is thrown
    // here, after the bytes before it.
    bool feed();

private:
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };
    void readBuffers();
    std::size_t fill(Buffer& buffer, std::size_t most);
    void giveBackLent();

    Connection& connection;
    TlsChannel& channel;
    std::size_t left;
    std::optional<Buffer> lent;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable filledReady;
    std::condition_variable emptyReady;
    std::deque<Buffer> filled;
    std::vector<Buffer> empty;
    bool waitingForBytes = false;
    bool waitingForRoom = false;
    // The reader is in a read of the socket, or about to be.
    bool reading = false;
    bool ended = false;
    bool stopping = false;
    std::optional<Failure> failure;
};

}  // namespace securesocket
