// SPDX-License-Identifier: MIT
// The socket.conf grammar on hostile text: the whole input is the file,
// read from memory as loadConfig reads the opened file.
//
// It must end (a port that cannot be read must not make it retry for ever),
// the address it yields is one word, and it reports the pair usable exactly
// when the address is not empty and the port is not 0. The diagnosis of a
// refused file names a reason exactly when the file is refused.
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
    const bool usable = readConfig(text, address, port);
    fuzzing::require(isOneWord(address), "the address holds white space: \"" + address + "\"");
    fuzzing::require(usable == (!address.empty() && port != 0),
                     "readConfig's answer does not match what it yielded: address \"" + address +
                         "\", port " + std::to_string(port));
    const std::string diagnosis = diagnoseConfig(file);
    fuzzing::require(diagnosis.empty() == usable, "a file " + std::string(usable ? "read" : "refused") +
                                                      " is diagnosed as \"" + diagnosis + "\"");
    return 0;
}
