// SPDX-License-Identifier: MIT
#include "Throughput.h"

#include <sys/mman.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "CommandWords.h"
#include "Console.h"
#include "Reply.h"
#include "TCPSocket.h"
#include "UsableCores.h"

namespace {

constexpr double kBytesPerMegabyte = 1000000.0;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kAlphabetLength = sizeof kAlphabet - 1;
// A whole number of alphabets small enough to stay in a core's cache.
constexpr std::size_t kLargestCopy = kAlphabetLength << 15;  // 851,968 bytes

// A large payload's memory is touched for the first time as it is written:
// on 4 KiB pages a quarter of a million page faults per gigabyte, which on
// one thread cost more than the copying itself. While the caller writes from
// the start, a few helper threads fault in the pieces just ahead of it, one
// call per piece, so the caller mostly finds its pages in place.
// (Transparent huge pages would take fewer faults, but on a virtual machine
// that hands freed memory back to its host they cost far more the next
// time.) Only a hint: without it the payload is the same, only slower to make.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 0;  // not known here: the caller faults everything in
#endif

class FaultAhead {
public:
    FaultAhead(char* data, std::size_t length)
        : begin(reinterpret_cast<std::uintptr_t>(data)), end(begin + length) {
        if (kPopulateWrite == 0 || length < kHelpedFrom) return;
        const std::size_t helpers =
            std::min<std::size_t>(kMaxHelpers, securesocket::cores::usableCores() / 2);
        for (std::size_t i = 0; i < helpers; ++i) {
            try {
                threads.emplace_back([this] { faultInPieces(); });
            } catch (const std::system_error&) {
                break;  // the caller's own writes fault in what is left
            }
        }
    }
    ~FaultAhead() {
        for (std::thread& thread : threads) thread.join();
    }
    FaultAhead(const FaultAhead&) = delete;
    FaultAhead& operator=(const FaultAhead&) = delete;

private:
    static constexpr std::size_t kMaxHelpers = 4;
    static constexpr std::size_t kHelpedFrom = 64 << 20;
    static constexpr std::uintptr_t kPiece = 8 << 20;  // a multiple of the page size

    void faultInPieces() {
        // Pieces are aligned, so no page is split between two; the caller
        // writes the unaligned ends itself.
        const std::uintptr_t first = (begin + kPiece - 1) & ~(kPiece - 1);
        for (;;) {
            const std::uintptr_t from = first + kPiece * nextPiece.fetch_add(1);
            if (from >= end) return;
            const std::uintptr_t to = std::min(from + kPiece, end & ~(kPiece - 1));
            if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, kPopulateWrite);
        }
    }

    const std::uintptr_t begin;
    const std::uintptr_t end;
    std::atomic<std::uintptr_t> nextPiece{0};
    std::vector<std::thread> threads;
};

double wallClockSeconds() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0;
}

// The server is already waiting for a payload once "test" is out, so a size
// that cannot be honoured still sends one: an empty one keeps both ends in step.
void sendEmptyPayloadInstead(TCPSocket& connection, const std::string& reason) {
    writeLine(reason);
    connection.send("");
    std::string reply;
    receiveReply(connection, reply);
}

// The typed size and the payload it asks for, or the reason it cannot be sent.
struct Request {
    double size = 0;
    std::string payload;
    std::string refusal;
};

Request payloadFor(double size) {
    Request request;
    request.size = size;
    std::optional<std::size_t> length = payloadLength(request.size);
    if (!length) {
        request.refusal = "Size too large: one message holds at most " +
                          std::to_string(TCPSocket::kMaxMessageLength) + " bytes";
        return request;
    }
    try {
        request.payload = makePayload(*length);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size()
        request.refusal = "Not enough memory for a payload of " + std::to_string(*length) + " bytes";
    }
    return request;
}

Request askForPayload(std::istream& in) {
    double size = 0;
    switch (readSize(in, size)) {
        case Answer::endOfInput:
            return Request{size, "", "No size given"};
        case Answer::notANumber:
            return Request{size, "", "Invalid size"};
        case Answer::ok:
            break;
    }
    return payloadFor(size);
}

ThroughputResult sendPayload(TCPSocket& connection, Request request) {
    ThroughputResult result;
    result.size = request.size;
    if (!request.refusal.empty()) {
        sendEmptyPayloadInstead(connection, request.refusal);
        return result;
    }
    result.bytes = request.payload.size();
    writeLine("Data generated, commencing transfer");

    double start = wallClockSeconds();
    connection.send(request.payload);
    writeLine("Data sent");
    std::string reply;
    receiveReply(connection, reply);
    result.seconds = wallClockSeconds() - start;

    result.acknowledged = reply == kAckReply;
    if (result.acknowledged) {
        writeLine(transferLine(request.size, result.seconds));
        writeLine(rateLine(request.size, result.seconds));
    }
    return result;
}

}  // namespace

std::optional<std::size_t> payloadLength(double size) {
    if (!std::isfinite(size)) return std::nullopt;
    double bytes = std::ceil(size * kBytesPerMegabyte);
    if (bytes <= 0) return 0;
    if (bytes > static_cast<double>(TCPSocket::kMaxMessageLength)) return std::nullopt;
    return static_cast<std::size_t>(bytes);
}

std::string makePayload(std::size_t length) {
    std::string payload;
    payload.reserve(length);
    // Capacity is reserved, so the buffer stays where it is until the helpers are done.
    FaultAhead helpers(payload.data(), length);
    payload.append(kAlphabet, std::min(length, kAlphabetLength));
    // Doubling keeps the pattern intact: every filled length after the first
    // 26 bytes is a whole number of alphabets until the final, shorter copy.
    // Past kLargestCopy the same leading copies are repeated instead: read
    // from the cache, they cost the memory only their writes.
    while (payload.size() < length) {
        std::size_t chunk = std::min({payload.size(), length - payload.size(), kLargestCopy});
        payload.append(payload.data(), chunk);
    }
    return payload;
}

std::string transferLine(double size, double elapsed) {
    std::ostringstream line;
    line << "Transferred " << size << " MB  in " << elapsed << " seconds";
    return line.str();
}

std::string rateLine(double size, double elapsed) {
    std::ostringstream line;
    line << "Data rate: " << size / elapsed << " MB/s";
    return line.str();
}

ThroughputResult runThroughputTest(TCPSocket& connection, std::istream& in) {
    writePrompt("Size in MB: ");
    return sendPayload(connection, askForPayload(in));
}

ThroughputResult runThroughputTest(TCPSocket& connection, double size) {
    return sendPayload(connection, payloadFor(size));
}

std::string jsonReport(const ThroughputResult& result) {
    std::ostringstream json;
    json.precision(17);
    const double rate = result.size / result.seconds;
    json << "{\"megabytes\": " << result.size << ", \"bytes\": " << result.bytes
         << ", \"seconds\": " << result.seconds << ", \"megabytes_per_second\": ";
    // JSON has no infinity: a transfer too quick for the clock has no rate.
    if (std::isfinite(rate))
        json << rate;
    else
        json << "null";
    json << ", \"acknowledged\": " << (result.acknowledged ? "true" : "false") << "}";
    return json.str();
}

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}
