// SPDX-License-Identifier: MIT
#include "PrintFingerprint.h"

#include <unistd.h>

#include <new>

#include "CauseLine.h"
#include "ExitStatus.h"
#include "TCPSocket.h"
#include "WriteAll.h"

namespace {

// Puts either the key pair's fingerprint or a caught failure's message on standard output through
// printLine, which hands its status back for the caller to return. The key files are looked for
// before the load, since the load may create them, and a refused missing pair ends early with a
// cause line alone.
int printLine(const std::string& text, int status) {
    writeAll(STDOUT_FILENO, text + '\n');
    return status;
}

}  // namespace

int printFingerprint(const std::string& publicKeyPath, const std::string& privateKeyPath,
                     MissingKeyPair whenMissing, const PairFingerprint& fingerprintOfPair,
                     const std::string& madeWhen) {
    const std::string missing = missingKeyPair(publicKeyPath, privateKeyPath);
    if (!missing.empty() && whenMissing == MissingKeyPair::refuse) {
        writeCauseLine(missing + "; " + madeWhen);
        return kFailureStatus;
    }
    try {
        const std::string fingerprint = fingerprintOfPair
                                            ? fingerprintOfPair(publicKeyPath, privateKeyPath)
                                            : fingerprintOfKeyFiles(publicKeyPath, privateKeyPath);
        // missing still describes the files as they were before the load; a load that throws skips
        // this line, so no pair is reported as made.
        if (!missing.empty()) writeCauseLine(missing + "; made one");
        return printLine(fingerprint, 0);
    } catch (const SocketException& error) {
        const int status = printLine(error.getMessage(), kFailureStatus);
        writeCauseOf(error);
        return status;
    } catch (const std::bad_alloc&) {
        return printLine("Out of memory", kFailureStatus);
    }
}
