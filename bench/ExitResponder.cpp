// SPDX-License-Identifier: MIT
// The smallest backend for a TLS terminator in front of it: on 127.0.0.1 at
// PORT, each connection gets one plain frame of the fixed wire read ("4",
// 0x00, "exit") and "OK" answered in the same framing, then is closed. It
// does no other work, so that a terminator's sessions per second measure
// the terminator: the TLS handshake, the records and its relaying.
//
//   exit_responder PORT THREADS
//
// Runs until it is stopped by a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kExitFrame("4\0exit", 6);
const std::string kOkFrame("2\0OK", 4);

void answer(int connection) {
    std::string got;
    char buffer[64];
    while (got.size() < kExitFrame.size()) {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) return;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got.compare(0, kExitFrame.size(), kExitFrame) == 0)
        (void)!::write(connection, kOkFrame.data(), kOkFrame.size());
}

void serve(int listener) {
    for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        const int one = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        answer(connection);
        ::close(connection);
    }
}

int listenOn(int port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1024) != 0) {
        std::perror("exit_responder");
        std::exit(1);
    }
    return listener;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: exit_responder PORT THREADS\n", stderr);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    if (port <= 0 || port > 65535 || threads <= 0 || threads > 256) return 2;
    const int listener = listenOn(port);
    // Threads blocked in accept on one socket, so that a slow peer never
    // holds up the others.
    std::vector<std::thread> servers;
    for (int i = 0; i < threads; ++i) servers.emplace_back(serve, listener);
    for (std::thread& server : servers) server.join();
}
