// SPDX-License-Identifier: MIT
// The TLS session channel on a real connection on 127.0.0.1: the body
// admission hears a message's length once, before its payload is read.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Bounds.h"
#include "Loopback.h"
#include "Peer.h"
#include "SessionChannel.h"
#include "TlsContext.h"
#include "TlsHandshake.h"
#include "TlsIdentity.h"

using namespace testsupport;

namespace {

struct Contexts {
    securesocket::TlsIdentity serverIdentity = securesocket::TlsIdentity::generate();
    securesocket::TlsIdentity clientIdentity = securesocket::TlsIdentity::generate();
    securesocket::TlsContext server{securesocket::TlsRole::server, serverIdentity};
    securesocket::TlsContext client{securesocket::TlsRole::client, clientIdentity};
};

// Both ends of one connection, each with its TLS session channel. The
// client is done first; its last flight goes out with its first message,
// and only then can the server's handshake end (serverReady).
struct TlsLink {
    TlsLink() {
        const int port = listenOnLoopback(listener, 1);
        clientSocket.create();
        clientSocket.connect("127.0.0.1", port);
        listener.accept(&serverSocket);
        for (TCPSocket* end : {&clientSocket, &serverSocket}) limitWaits(end->getSocket(), bounded(120s));
        serverSide = std::thread([this] {
            try {
                server = handshake(serverSocket, contexts().server);
            } catch (const SocketException&) {
            }
        });
        client = handshake(clientSocket, contexts().client);
    }
    ~TlsLink() {
        closeIfOpen(clientSocket);
        closeIfOpen(serverSocket);
        if (serverSide.joinable()) serverSide.join();
        closeIfOpen(listener);
    }
    bool serverReady() {
        serverSide.join();
        return server != nullptr;
    }

    static Contexts& contexts() {
        static Contexts shared;
        return shared;
    }
    static std::unique_ptr<SessionChannel> handshake(TCPSocket& socket,
                                                     const securesocket::TlsContext& context) {
        securesocket::TlsHandshake machine(context, [](const std::string&) { return std::string(); });
        if (!runTlsHandshake(socket, machine)) return nullptr;
        return tlsSessionChannel(socket, machine.split().channel);
    }

    TCPSocket listener, serverSocket, clientSocket;
    std::unique_ptr<SessionChannel> server, client;
    std::thread serverSide;
};

}  // namespace

// The sender gives the second half of the payload only once the receiver's
// admission has been asked: the hook must come while the payload is still
// on its way, and the message then arrives whole.
TEST(SessionChannelTest, TheAdmissionHearsTheLengthOnceBeforeThePayloadIsRead) {
    TlsLink link;
    ASSERT_TRUE(link.client);
    const std::size_t length = 1 << 20;
    const std::string payload(length, 'p');
    std::mutex mutex;
    std::condition_variable admitted;
    std::vector<std::size_t> heard;
    bool restAsked = false;
    bool restGivenBeforeTheHook = false;
    std::thread sender([&] {
        try {
            link.client->sendProduced(length, [&](std::size_t offset, std::size_t) {
                if (offset >= length / 2 && !restAsked) {
                    restAsked = true;
                    std::unique_lock<std::mutex> lock(mutex);
                    if (!admitted.wait_for(lock, bounded(30s), [&] { return !heard.empty(); }))
                        restGivenBeforeTheHook = true;
                }
                return reinterpret_cast<const unsigned char*>(payload.data()) + offset;
            });
        } catch (const SocketException& error) {
            ADD_FAILURE() << error.getMessage();
        }
    });
    if (!link.serverReady()) {
        sender.join();
        FAIL() << "the server's handshake failed";
    }
    std::string message;
    try {
        link.server->receive(message, [&](std::size_t announced) {
            const std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(announced);
            admitted.notify_all();
        });
    } catch (const SocketException& error) {
        ADD_FAILURE() << error.getMessage();
    }
    sender.join();
    EXPECT_FALSE(restGivenBeforeTheHook) << "the admission waited for the payload";
    EXPECT_EQ(heard, std::vector<std::size_t>{length});
    EXPECT_TRUE(message == payload);
}
