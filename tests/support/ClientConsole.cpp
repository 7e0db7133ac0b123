// SPDX-License-Identifier: MIT
#include "ClientConsole.h"

#include "CommandWords.h"

namespace testsupport::clientconsole {

std::string hostAndPort(int port) { return "127.0.0.1\n" + std::to_string(port) + "\n"; }

std::string echoedOnce(const std::string& request) {
    // kConnectedStart is a plain pointer, so it must become a string before + can join it to a
    // literal.
    return std::string(kConnectedStart) + "> Received: " + kEchoPrefix + request +
           "\n> Exiting\nSocket closed\n";
}

}  // namespace testsupport::clientconsole
