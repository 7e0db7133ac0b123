// receivePublicKey on hostile input. The first byte picks the mode:
//   even  the rest is the raw stream (frame header included)
//   odd   the rest is the key text, sent in a well-formed plain frame by the
//         peer's sendPlain, so that mutations go to the number parsing and
//         the validation rather than to the frame header
// Either way the answer is a boolean and nothing else may leave the call, and
// after a frame that arrived whole the receive time-out must be gone again.
//
// An accepted key is used at once, as the next step of the exchange does: the
// reader wraps its session key under it with sendSessionKey. That must either
// be refused before a single byte goes out, or put exactly the one 128-byte
// block on the wire, whatever size the key has.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

#include "Harness.h"

namespace {

bool hasReceiveTimeout(int fd) {
    timeval timeout{};
    socklen_t length = sizeof timeout;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length);
    return timeout.tv_sec != 0 || timeout.tv_usec != 0;
}

int bytesWaiting(int fd) {
    int count = 0;
    ::ioctl(fd, FIONREAD, &count);
    return count;
}

// Waits until at least expected bytes are in, or the bound has passed. On
// loopback one write arrives whole as soon as it is made, so anything beyond
// the block would be there too; the bound only keeps a short block from
// holding the run up.
int bytesArrivingWithin(int fd, int expected, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (bytesWaiting(fd) < expected && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        ::poll(&readable, 1, 10);
    }
    return bytesWaiting(fd);
}

void checkSessionKeyBlockUnderAcceptedKey(TCPSocket& reader) {
    constexpr int kBlockSize = 128;
    const int peer = fuzzing::Channel::get().peer().getSocket();
    const bool refused = fuzzing::throwsSocketException([&] { reader.sendSessionKey(); });
    if (refused) {
        fuzzing::require(bytesWaiting(peer) == 0, "sendSessionKey refused the key after sending bytes");
        return;
    }
    const int sent = bytesArrivingWithin(peer, kBlockSize, std::chrono::seconds(2));
    fuzzing::require(sent == kBlockSize,
                     "sendSessionKey under an accepted key sent " + std::to_string(sent) + " bytes, not 128");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input input(data, size);
    const bool framed = input.takeByte() % 2 == 1;
    const std::string bytes = input.rest();
    const bool fitsOneFrame = bytes.size() <= static_cast<std::size_t>(TCPSocket::kMaxPlainFrame);

    auto write = [&](TCPSocket& peer) {
        if (framed)
            peer.sendPlain(bytes);
        else
            peer.writeExact(bytes.data(), static_cast<int>(bytes.size()));
    };
    fuzzing::Channel::get().run(write, [&](TCPSocket& reader) {
        bool accepted = false;
        const bool threw = fuzzing::throwsSocketException([&] { accepted = reader.receivePublicKey(); });
        fuzzing::require(!threw, "receivePublicKey threw instead of returning false");
        if (accepted || (framed && fitsOneFrame))
            fuzzing::require(!hasReceiveTimeout(reader.getSocket()),
                             "the receive time-out is still set after the public key arrived");
        if (accepted) checkSessionKeyBlockUnderAcceptedKey(reader);
    });
    return 0;
}
