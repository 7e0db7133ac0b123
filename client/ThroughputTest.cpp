#include "ThroughputTest.h"

#include <sys/mman.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <sstream>

#include "Console.h"
#include "TCPSocket.h"

namespace {

constexpr double kBytesPerMegabyte = 1000000.0;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kAlphabetLength = sizeof kAlphabet - 1;
// A whole number of alphabets that fits a core's cache.
constexpr std::size_t kLargestCopy = kAlphabetLength << 15;  // 851,968 bytes

// Memory a large payload is written into is touched here for the first time.
// On 4 KiB pages that is a quarter of a million page faults per gigabyte,
// which cost several times the copying itself; transparent huge pages, where
// the kernel offers them, take 512 times fewer, and populating the range in
// one call saves a trap for each. Both are hints: without them the payload
// is the same, only slower to make.
void prepareForWriting(char* data, std::size_t length) {
    constexpr std::uintptr_t kHugePage = 2 << 20;
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (address + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (address + length) & ~(kHugePage - 1);
    if (end <= begin) return;
    void* const range = reinterpret_cast<void*>(begin);
#ifdef MADV_HUGEPAGE
    ::madvise(range, end - begin, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    ::madvise(range, end - begin, MADV_POPULATE_WRITE);
#endif
}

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
    connection.receive(reply);
}

// The typed size and the payload it asks for, or the reason it cannot be sent.
struct Request {
    double size = 0;
    std::string payload;
    std::string refusal;
};

Request askForPayload(std::istream& in) {
    Request request;
    switch (readSize(in, request.size)) {
        case Answer::endOfInput:
            request.refusal = "No size given";
            return request;
        case Answer::notANumber:
            request.refusal = "Invalid size";
            return request;
        case Answer::ok:
            break;
    }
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
    prepareForWriting(payload.data(), length);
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

void runThroughputTest(TCPSocket& connection, std::istream& in) {
    writePrompt("Size in MB: ");
    Request request = askForPayload(in);
    if (!request.refusal.empty()) {
        sendEmptyPayloadInstead(connection, request.refusal);
        return;
    }
    writeLine("Data generated, commencing transfer");

    double start = wallClockSeconds();
    connection.send(request.payload);
    writeLine("Data sent");
    std::string reply;
    connection.receive(reply);
    double elapsed = wallClockSeconds() - start;

    if (reply == "ACK") {
        writeLine(transferLine(request.size, elapsed));
        writeLine(rateLine(request.size, elapsed));
    }
}
