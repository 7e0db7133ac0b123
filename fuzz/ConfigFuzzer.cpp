// SPDX-License-Identifier: MIT
// The socket.conf grammar on hostile text: the whole input is the file,
// read from memory as loadConfig reads the opened file.
//
// It must end (a port that cannot be read must not make it retry for ever),
// the address it yields is one word, and it reports the file usable exactly
// when the address is not empty, the port is not 0 and no value is refused;
// a memory limit it yields is above 0, and a refused one is not yielded. The
// diagnosis of a refused file names a reason exactly when the file is refused.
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
    const std::string file(reinterpret_cast<const char*>(data), size);
    std::istringstream text(file);
    std::string address = "held before the call";
    int port = -12345;
    ServerSettings settings;
    const bool usable = readConfig(text, address, port, settings);
    fuzzing::require(isOneWord(address), "the address holds white space: \"" + address + "\"");
    fuzzing::require(usable == (!address.empty() && port != 0 && settings.problem.empty()),
                     "readConfig's answer does not match what it yielded: address \"" + address +
                         "\", port " + std::to_string(port) + ", problem \"" + settings.problem + "\"");
    fuzzing::require(!settings.messageMemoryLimit || *settings.messageMemoryLimit > 0,
                     "a memory limit of 0 was taken");
    fuzzing::require(settings.problem.empty() || !settings.messageMemoryLimit,
                     "a memory limit both yielded and refused");
    const std::string diagnosis = diagnoseConfig(file);
    fuzzing::require(diagnosis.empty() == usable, "a file " + std::string(usable ? "read" : "refused") +
                                                      " is diagnosed as \"" + diagnosis + "\"");
    return 0;
}
