// receiveSessionKey on hostile input, with the fixed private key. The first
// byte picks the mode:
//   even  the rest is the raw stream where the 128-byte block belongs
//   odd   the rest (up to the 86 bytes that OAEP can carry in a 1024-bit
//         block) is the plaintext, which the peer wraps under the reader's
//         public key with rsaEncrypt, so that mutations reach what happens
//         after a successful decryption
// In the second mode a plaintext of 33 bytes or more must be taken by
// position: key = bytes 0 to 15, IV = bytes 17 to 32. The peer then sends a
// frame under that key and IV right behind the block, and the reader must
// read it back, which also shows that no byte beyond the block was taken.
#include "Harness.h"

namespace {

using fuzzing::require;

constexpr std::size_t kOaepCapacity = 128 - 2 * 20 - 2;
constexpr std::size_t kSessionKeyPlaintext = 2 * TCPSocket::kSessionKeySize + 1;
constexpr std::size_t kIVOffset = TCPSocket::kSessionKeySize + 1;
const std::string kProbe("frame under the new key\0", 24);

const unsigned char* bytesAt(const std::string& s, std::size_t offset) {
    return reinterpret_cast<const unsigned char*>(s.data() + offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input input(data, size);
    const bool wrapped = input.takeByte() % 2 == 1;
    TCPSocket& peer = fuzzing::Channel::get().peer();

    std::string stream;
    std::string plaintext;
    if (wrapped) {
        plaintext = input.take(kOaepCapacity);
        stream = peer.rsaEncrypt(plaintext);
        require(stream.size() == 128, "harness: rsaEncrypt under the fixed key did not give 128 bytes");
    } else {
        stream = input.rest();
    }
    const bool carriesKey = wrapped && plaintext.size() >= kSessionKeyPlaintext;
    if (carriesKey) {
        // The peer's own key now plays the role of the key it just sent.
        peer.adoptKeys(&fuzzing::fixedPublicKey(), &fuzzing::fixedPrivateKey(), bytesAt(plaintext, 0),
                       bytesAt(plaintext, kIVOffset));
    }

    auto write = [&](TCPSocket& p) {
        p.writeExact(stream.data(), static_cast<int>(stream.size()));
        if (carriesKey) p.send(kProbe);
    };
    fuzzing::Channel::get().run(write, [&](TCPSocket& reader) {
        std::string error;
        const bool rejected = fuzzing::throwsSocketException([&] { reader.receiveSessionKey(); }, &error);
        if (wrapped)
            require(rejected != carriesKey,
                    carriesKey ? "a well-formed session-key block was refused: " + error
                               : "a block with fewer than 33 bytes of plaintext was accepted");
        if (carriesKey) {
            std::string received;
            const bool unreadable = fuzzing::throwsSocketException([&] { reader.receive(received); }, &error);
            require(!unreadable && received == kProbe,
                    "after receiveSessionKey the reader cannot read frames under the key and IV it was sent");
        }
    });
    return 0;
}
