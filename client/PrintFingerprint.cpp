// SPDX-License-Identifier: MIT
#include "PrintFingerprint.h"

#include <exception>

#include "CauseLine.h"
#include "Console.h"
#include "TCPSocket.h"

namespace {

// Turns the key files into one printed line and an exit status: 0, or the value below when loading
// throws.
const int kKeyFilesFailed = 255;

}  // namespace

int printFingerprint(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    // Asked before the load, because the load creates an absent pair and afterwards nothing would
    // be missing to report.
    const std::string missing = missingKeyPair(publicKeyPath, privateKeyPath);
    try {
        const std::string fingerprint = fingerprintOfKeyFiles(publicKeyPath, privateKeyPath);
        if (!missing.empty()) writeCauseLine(missing + "; made one");
        writeLine(fingerprint);
        return 0;
    } catch (const SocketException& error) {
        writeLine(error.getMessage());
        writeCauseOf(error);
    } catch (const std::exception& error) {
        writeLine(error.what());
    }
    return kKeyFilesFailed;
}
