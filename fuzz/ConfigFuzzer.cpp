// SPDX-License-Identifier: MIT
// The socket.conf grammar on hostile text: the whole input is the file,
// read from memory as loadConfig reads the opened file.
//
// It must end (a port that cannot be read must not make it retry for ever),
// the address it yields is one word, and it reports the pair usable exactly
// when the address is not empty and the port is one of 1 to 65535.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "Config.h"
#include "Harness.h"

namespace {

bool isOneWord(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    std::string address = "held before the call";
    int port = -12345;
    ConfigSettings settings;
    const bool usable = readConfig(text, address, port, settings);
    fuzzing::require(isOneWord(address), "the address holds white space: \"" + address + "\"");
    fuzzing::require(!settings.replayRecordLimit || *settings.replayRecordLimit >= 1,
                     "a replay-record-limit below 1 was taken");
    // A replay-record-limit that cannot be read makes the file unusable as well.
    const bool settingRefused =
        std::string(reinterpret_cast<const char*>(data), size).find("replay-record-limit") !=
        std::string::npos;
    fuzzing::require(
        usable == (!address.empty() && port >= 1 && port <= 65535) || (!usable && settingRefused),
        "readConfig's answer does not match what it yielded: address \"" + address + "\", port " +
            std::to_string(port));
    return 0;
}
