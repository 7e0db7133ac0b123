// SPDX-License-Identifier: MIT
// Whole messages over a connection, whichever protocol carries them: the
// fixed wire's MessageChannel, or TLS once a handshake has run. TCPSocket's
// message calls speak to this alone, so both protocols answer the same
// calls. Not part of the library's interface.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace securesocket {

class MessageStream {
public:
    using BodyAdmission = std::function<void(std::size_t bodyLength)>;

    virtual ~MessageStream() = default;
    virtual void send(const std::string& message) = 0;
    // message gets its content only once it is whole.
    virtual void receive(std::string& message, const BodyAdmission& beforeBody) = 0;
    virtual std::size_t receiveAndCount() = 0;
    // What the protocol says before the connection closes; never fails.
    virtual void closing() = 0;
};

}  // namespace securesocket
