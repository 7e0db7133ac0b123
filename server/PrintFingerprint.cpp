// SPDX-License-Identifier: MIT
#include "PrintFingerprint.h"

#include <cstdio>
#include <exception>
#include <string>

#include "CauseLine.h"
#include "ServerFiles.h"
#include "TCPSocket.h"

namespace {

// Prints one line on stdout and returns the exit status that goes with it: 0 with the fingerprint,
// 255 with the reason there is none.
const int kKeyFilesFailed = 255;

int printLine(const std::string& text, int status) {
    const std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return status;
}

}  // namespace

int printFingerprint() {
    // Asked before loading, so an absent pair gets its own message and the load is never tried.
    const std::string missing = missingKeyPair(kServerPublicKeyFile, kServerPrivateKeyFile);
    if (!missing.empty()) {
        writeCauseLine(missing + "; the server makes its key pair when it starts");
        return kKeyFilesFailed;
    }
    try {
        return printLine(fingerprintOfKeyFiles(kServerPublicKeyFile, kServerPrivateKeyFile), 0);
    } catch (const SocketException& error) {
        // printLine flushes stdout, so the message is out before the cause line is written.
        const int status = printLine(error.getMessage(), kKeyFilesFailed);
        writeCauseOf(error);
        return status;
    } catch (const std::exception& error) {
        return printLine(error.what(), kKeyFilesFailed);
    }
}
