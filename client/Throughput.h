// SPDX-License-Identifier: MIT
// The "test" command: one generated payload of a typed number of megabytes,
// sent as a single message and timed until the server's acknowledgement.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

class SessionChannel;

// Payload bytes for a size in megabytes of 1,000,000 bytes: the smallest whole
// number not below size × 1,000,000, and 0 for a size of zero or less. Nothing
// when the payload would not fit into one message.
std::optional<std::size_t> payloadLength(double size);

// The capital letters A to Z, repeated and cut short after length bytes.
// Throws std::bad_alloc (or std::length_error) when it cannot be held.
std::string makePayload(std::size_t length);
// The n bytes of that payload that start at offset, n at most
// kLongestPayloadPiece: the payload as it is sent, piece by piece, so that no
// size needs its memory. Always the same 64 KiB of memory, whatever offset.
constexpr std::size_t kLongestPayloadPiece = 64 * 1024;
const unsigned char* payloadPiece(std::size_t offset, std::size_t n);

// A size typed or given as text: a decimal number of megabytes, 0 or more,
// whose payload fits one message, with nothing after it but blanks and a CR.
// Blanks before it are passed over. Otherwise the reason it is refused.
struct SizeCheck {
    std::optional<double> size;
    std::string reason;     // "not a number", "below 0", "not finite", "text after the number"
    bool tooLarge = false;  // the reason then names the largest size
    // The console's line for a refusal: "Invalid size: <reason>", or "Size
    // too large: ..." in megabytes.
    std::string line() const;
};
SizeCheck checkSize(const std::string& text);

// Whether a test that runs longer than a second shows its progress on
// standard error: only for a person at a terminal, never for a script.
void setProgressShown(bool shown);

// "Transferred 10 MB  in 1.23457 seconds" (two blanks before "in").
std::string transferLine(double size, double elapsed);
// "Data rate: 8.1 MB/s", the rate taken from the typed size.
std::string rateLine(double size, double elapsed);

// What one test measured. A test whose payload could not be made sent an
// empty one instead and is not acknowledged.
struct ThroughputResult {
    double size = 0;  // as asked for, in megabytes
    std::size_t bytes = 0;
    double seconds = 0;
    bool acknowledged = false;
};

// Runs one test on a connection that has just sent "test": asks for the size
// until one can be sent, sends the payload and reports; at the end of input
// an empty payload keeps both ends in step. Socket failures propagate to the
// caller.
ThroughputResult runThroughputTest(SessionChannel& connection, std::istream& in);
// The same for a size given beforehand: nothing is asked.
ThroughputResult runThroughputTest(SessionChannel& connection, double size);

// The result as one JSON object on one line: megabytes (as given), bytes,
// seconds (four significant digits), megabytes_per_second (one decimal; null
// when no time could be measured) and acknowledged.
std::string jsonReport(const ThroughputResult& result);
// text as a JSON string, quotes included. Bytes of 0x80 and above are
// passed on as they are.
std::string jsonString(const std::string& text);
