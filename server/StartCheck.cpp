// SPDX-License-Identifier: MIT
#include "StartCheck.h"

#include <unistd.h>

#include <exception>
#include <string>

#include "CauseLine.h"
#include "Config.h"
#include "KeyPairCheck.h"
#include "PostgresReplayStore.h"
#include "ServerFiles.h"
#include "TCPSocket.h"
#include "WriteAll.h"

namespace {

constexpr int kStartRefused = 1;
const char* const kConfigFile = "socket.conf";

class Findings {
public:
    void warn(const std::string& line) {
        writeCauseLine(line);
        ++warnings;
    }
    void refuse(const std::string& line) {
        writeCauseLine(line);
        ++refusals;
    }
    void note(bool refuses, const std::string& line) { refuses ? refuse(line) : warn(line); }

    // "a start would go ahead (2 warnings)"
    int verdict() const {
        std::string line = refusals > 0
                               ? "check: a start would be refused (" + counted(refusals, "refusal") + ", "
                               : "check: a start would go ahead (";
        writeAll(STDOUT_FILENO, line + counted(warnings, "warning") + ")\n");
        return refusals > 0 ? kStartRefused : 0;
    }

private:
    static std::string counted(int n, const std::string& what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    }
    int warnings = 0;
    int refusals = 0;
};

ConfigVerdict checkConfigFile(Findings& findings) {
    ConfigVerdict config = checkConfig(workingDirectory() + "/" + kConfigFile);
    for (const std::string& warning : config.warnings) findings.warn(warning);
    for (const std::string& refusal : config.refusals) findings.refuse(refusal);
    return config;
}

void checkReplayStoreSetting(const ServerSettings& settings, Findings& findings) {
    if (settings.replayStore.empty()) return;
    try {
        checkReplayStoreUri(settings.replayStore);
    } catch (const std::exception& refused) {
        findings.refuse(causeText(refused.what()));
    }
}

void checkKeyPair(Findings& findings) {
    try {
        securesocket::checkKeyPairFiles(
            kServerPublicKeyFile, kServerPrivateKeyFile,
            [&](bool refuses, const std::string& line) { findings.note(refuses, line); });
    } catch (const SocketException& error) {
        findings.refuse(causeOf(error));
    }
}

}  // namespace

int checkStart() {
    Findings findings;
    // Everything is looked at, though a start would end at its first refusal:
    // one run names all there is to mend.
    const ConfigVerdict config = checkConfigFile(findings);
    checkReplayStoreSetting(config.settings, findings);
    checkKeyPair(findings);
    // The replay record in bin/ and the replay store's database are not
    // looked at yet: a start that they would refuse passes here.
    return findings.verdict();
}
