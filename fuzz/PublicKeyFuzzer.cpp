// receivePublicKey on hostile input. The first byte picks the mode:
//   even  the rest is the raw stream (frame header included)
//   odd   the rest is the key text, sent in a well-formed plain frame by the
//         peer's sendPlain, so that mutations go to the number parsing and
//         the validation rather than to the frame header
// Either way the answer is a boolean and nothing else may leave the call, and
// after a frame that arrived whole the receive time-out must be gone again.
#include <sys/socket.h>
#include <sys/time.h>

#include "Harness.h"

namespace {

bool hasReceiveTimeout(int fd) {
    timeval timeout{};
    socklen_t length = sizeof timeout;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length);
    return timeout.tv_sec != 0 || timeout.tv_usec != 0;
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
    });
    return 0;
}
