// SPDX-License-Identifier: MIT
#include "Throughput.h"

#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "CommandWords.h"
#include "Console.h"
#include "Reply.h"
#include "SessionChannel.h"
#include "TCPSocket.h"
#include "UsableCores.h"
#include "WriteAll.h"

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

bool progressShown = false;

// The alphabet repeated far enough that a piece of the longest length starts
// in it at any letter: every piece is read from the same cached memory.
const std::string& alphabetRun() {
    static const std::string run = [] {
        std::string letters;
        while (letters.size() < kLongestPayloadPiece + kAlphabetLength) letters += kAlphabet;
        return letters;
    }();
    return run;
}

// A test's progress on a terminal, once it has run for a second: one line
// rewritten in place, cleared when the payload is out.
class Progress {
public:
    Progress(std::size_t total, double start) : total(total), start(start), nextShown(start + kQuiet) {}
    ~Progress() {
        if (shownOnce) writeTerminal("\r\x1b[K");
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void reached(std::size_t bytes) {
        if (!progressShown) return;
        const double now = wallClockSeconds();
        if (now < nextShown) return;
        nextShown = now + kEvery;
        shownOnce = true;
        char line[128];
        std::snprintf(line, sizeof line, "\rSent %.1f of %.1f MB, %.1f MB/s\x1b[K",
                      static_cast<double>(bytes) / kBytesPerMegabyte,
                      static_cast<double>(total) / kBytesPerMegabyte,
                      static_cast<double>(bytes) / kBytesPerMegabyte / (now - start));
        writeTerminal(line);
    }

private:
    static constexpr double kQuiet = 1.0;
    static constexpr double kEvery = 0.25;

    static void writeTerminal(const std::string& text) { writeAll(STDERR_FILENO, text); }

    const std::size_t total;
    const double start;
    double nextShown;
    bool shownOnce = false;
};

// The server is already waiting for a payload once "test" is out, so a test
// that has no size still sends one: an empty one keeps both ends in step.
ThroughputResult sendEmptyPayloadInstead(SessionChannel& connection, const std::string& reason) {
    writeLine(reason);
    connection.send("");
    std::string reply;
    receiveReply(connection, reply);
    return ThroughputResult{};
}

ThroughputResult sendPayload(SessionChannel& connection, double size) {
    ThroughputResult result;
    result.size = size;
    result.bytes = payloadLength(size).value_or(0);
    writeLine("Data generated, commencing transfer");

    double start = wallClockSeconds();
    {
        Progress progress(result.bytes, start);
        static_assert(SessionChannel::kLongestPiece <= kLongestPayloadPiece);
        connection.sendProduced(result.bytes, [&progress](std::size_t offset, std::size_t n) {
            progress.reached(offset + n);
            return payloadPiece(offset, n);
        });
    }
    writeLine("Data sent");
    std::string reply;
    receiveReply(connection, reply);
    result.seconds = wallClockSeconds() - start;

    result.acknowledged = reply == kAckReply;
    if (result.acknowledged) {
        writeLine(transferLine(size, result.seconds));
        writeLine(rateLine(size, result.seconds));
    }
    return result;
}

// The fewest digits that read back as value: 0.1 as typed, not the 17 digits
// of the double nearest to it, and 1000 rather than 1e+03.
std::string shortestNumberText(double value) {
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// The largest size one message holds, in megabytes, as the refusal names it.
std::string largestSizeText() {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f",
                  static_cast<double>(TCPSocket::kMaxMessageLength) / kBytesPerMegabyte);
    return text;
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

const unsigned char* payloadPiece(std::size_t offset, std::size_t /*n*/) {
    return reinterpret_cast<const unsigned char*>(alphabetRun().data()) + offset % kAlphabetLength;
}

std::string SizeCheck::line() const {
    return tooLarge ? "Size too large: " + reason : "Invalid size: " + reason;
}

SizeCheck checkSize(const std::string& text) {
    SizeCheck check;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double size = std::strtod(begin, &end);
    // strtod also reads hexadecimal, which no one types for megabytes.
    const std::string number(begin, static_cast<std::size_t>(end - begin));
    if (end == begin || number.find_first_of("xX") != std::string::npos) {
        check.reason = "not a number";
    } else if (!std::isfinite(size)) {
        check.reason = "not finite";
    } else if (size < 0) {
        check.reason = "below 0";
    } else if (std::string(end).find_first_not_of(" \t\r") != std::string::npos) {
        check.reason = "text after the number";
    } else if (!payloadLength(size)) {
        check.reason = "one message holds at most " + largestSizeText() + " MB";
        check.tooLarge = true;
    } else {
        check.size = size;
    }
    return check;
}

void setProgressShown(bool shown) { progressShown = shown; }

ThroughputResult runThroughputTest(SessionChannel& connection, std::istream& in) {
    for (;;) {
        writePrompt("Size in MB: ");
        double size = 0;
        std::string refusal;
        switch (readSize(in, size, refusal)) {
            case Answer::ok:
                return sendPayload(connection, size);
            case Answer::endOfInput:
                return sendEmptyPayloadInstead(connection, "No size given");
            case Answer::notANumber:
                writeLine(refusal);
        }
    }
}

ThroughputResult runThroughputTest(SessionChannel& connection, double size) {
    return sendPayload(connection, size);
}

std::string jsonReport(const ThroughputResult& result) {
    std::ostringstream json;
    const double rate = result.size / result.seconds;
    json << "{\"megabytes\": " << shortestNumberText(result.size) << ", \"bytes\": " << result.bytes
         << ", \"seconds\": ";
    json << std::setprecision(4) << result.seconds << ", \"megabytes_per_second\": ";
    // JSON has no infinity: a transfer too quick for the clock has no rate.
    if (std::isfinite(rate))
        json << std::fixed << std::setprecision(1) << rate;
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
