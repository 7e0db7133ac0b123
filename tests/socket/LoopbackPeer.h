// SPDX-License-Identifier: MIT
// Loopback fixtures for the library tests: library sockets already connected
// to a raw peer or to each other, and a run of the key exchange with one
// thread per end.
// Every wait here is bounded; nothing talks to any address but 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "KeyExchangeRoles.h"
#include "Keys.h"
#include "Loopback.h"
#include "Peer.h"
#include "TCPSocket.h"
#include "Wire.h"

namespace sockettest {

// The raw peers, the wire format and the library helpers the suites share.
using namespace testsupport;

// A library socket that connected to a raw peer on 127.0.0.1.
struct RawLink {
    RawLink();
    ~RawLink();
    TCPSocket lib;
    Descriptor peer;
};

// A library listener with one accepted connection and the library client
// that connected to it: server and client are the two ends.
struct LibraryLink {
    LibraryLink();
    ~LibraryLink();
    TCPSocket listener;
    TCPSocket server;
    TCPSocket client;
};

// The message of the SocketException that action throws. Anything else
// (no exception, or an exception of another type) is a test failure, and
// the result then names what happened instead.
std::string socketErrorOf(const std::function<void()>& action);

// The message of the first SocketException that action throws in up to
// attempts tries, or "" if it never does. Writes to a peer that reset may
// land in the socket buffer a few times before one fails.
std::string firstSocketErrorOf(const std::function<void()>& action, int attempts);

// Peak resident memory of this process in KiB (VmHWM).
long peakResidentKiB();

// Runs the key exchange between two connected library objects in the order
// the server and the client use, the server side on a thread of its own and
// under the session key it holds, so that tests know every byte. When one
// side fails, its connection is shut down so that the other side stops
// waiting.
using ExchangeResult = PairedExchange;
ExchangeResult runExchange(TCPSocket& server, TCPSocket& client);

// Two library ends after a complete key exchange. The server end carries
// serverKeys' key pair and the given session key; the client end carries
// clientKeys' pair and its own session key.
struct SecureLink : LibraryLink {
    SecureLink(const std::string& serverKey, const std::string& serverIV, const std::string& clientKey,
               const std::string& clientIV);
};

// What receiver gets for one message that sender sends on a thread of its
// own, so that a message of any size fits through the socket buffers.
std::string receiveWhileSending(TCPSocket& sender, TCPSocket& receiver, const std::string& message);

// The kit's cached pairs of the server and the client ends.
TCPSocket& serverKeys();
TCPSocket& clientKeys();

}  // namespace sockettest
