// SPDX-License-Identifier: MIT
// The "test" command: one generated payload of a typed number of megabytes,
// sent as a single message and timed until the server's acknowledgement.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

class TCPSocket;

// Payload bytes for a size in megabytes of 1,000,000 bytes: the smallest whole
// number not below size × 1,000,000, and 0 for a size of zero or less. Nothing
// when the payload would not fit into one message.
std::optional<std::size_t> payloadLength(double size);

// The capital letters A to Z, repeated and cut short after length bytes.
// Throws std::bad_alloc (or std::length_error) when it cannot be held.
std::string makePayload(std::size_t length);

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

// Runs one test on a connection that has just sent "test": asks for the size,
// sends the payload and reports. Socket failures propagate to the caller.
ThroughputResult runThroughputTest(TCPSocket& connection, std::istream& in);
// The same for a size given beforehand: nothing is asked.
ThroughputResult runThroughputTest(TCPSocket& connection, double size);

// The result as one JSON object on one line: megabytes, bytes, seconds,
// megabytes_per_second (null when no time could be measured) and
// acknowledged.
std::string jsonReport(const ThroughputResult& result);
// text as a JSON string, quotes included. Bytes of 0x80 and above are
// passed on as they are.
std::string jsonString(const std::string& text);
