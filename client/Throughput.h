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

// Runs one test on a connection that has just sent "test": asks for the size,
// sends the payload and reports. Socket failures propagate to the caller.
void runThroughputTest(TCPSocket& connection, std::istream& in);
