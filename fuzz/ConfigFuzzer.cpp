// SPDX-License-Identifier: MIT
// The socket.conf grammar on hostile text: the whole input is the file,
// read from memory as loadConfig reads the opened file.
//
// It must end (a port that cannot be read must not make it retry for ever),
// the address it yields is one word, and it reports the file usable exactly
// when the address is not empty, the port is one of 1 to 65535 and no value
// is refused; a refusal is the line of an entry of the settings table that
// refuses the file; a limit it yields is above 0, and a refused one is not
// yielded.
// The diagnosis of a refused file names a reason exactly when the file is
// refused.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "Harness.h"

namespace {

bool namesARefusingSetting(const std::string& problem) {
    const std::vector<Setting>& table = settingsTable();
    return std::any_of(table.begin(), table.end(), [&](const Setting& setting) {
        return setting.refusal != Refusal::judgedAsThePair &&
               problem.rfind("TCP: " + setting.key + " ", 0) == 0;
    });
}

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
    fuzzing::require(isOneWord(settings.replayStore),
                     "the replay store's URI holds white space: \"" + settings.replayStore + "\"");
    fuzzing::require(usable == (!address.empty() && port >= 1 && port <= 65535 && settings.problem.empty()),
                     "readConfig's answer does not match what it yielded: address \"" + address +
                         "\", port " + std::to_string(port) + ", problem \"" + settings.problem + "\"");
    fuzzing::require(settings.problem.empty() || namesARefusingSetting(settings.problem),
                     "the problem names no entry that refuses the file: \"" + settings.problem + "\"");
    for (const auto& [key, limit] : {std::pair{"message-memory-limit", settings.messageMemoryLimit},
                                     std::pair{"replay-record-limit", settings.replayRecordLimit}}) {
        fuzzing::require(!limit || *limit > 0, std::string("a ") + key + " of 0 was taken");
        fuzzing::require(settings.problem.rfind(std::string("TCP: ") + key, 0) != 0 || !limit,
                         std::string("a ") + key + " both yielded and refused");
    }
    const std::string diagnosis = diagnoseConfig(file);
    fuzzing::require(diagnosis.empty() == usable, "a file " + std::string(usable ? "read" : "refused") +
                                                      " is diagnosed as \"" + diagnosis + "\"");
    fuzzing::require(
        configRefusals(file).empty() == usable,
        "a file " + std::string(usable ? "read" : "refused") + " has refusals that say otherwise");
    // Every warning names a line of the file.
    const long lines = 1 + std::count(file.begin(), file.end(), '\n');
    for (const std::string& warning : configWarnings(file)) {
        const long line = warning.rfind("line ", 0) == 0 ? std::atol(warning.c_str() + 5) : 0;
        fuzzing::require(line >= 1 && line <= lines, "a warning of no line of the file: \"" + warning + "\"");
    }
    return 0;
}
