// SPDX-License-Identifier: MIT
#include "PrintFingerprint.h"

#include <unistd.h>

#include <new>

#include "TCPSocket.h"
#include "WriteAll.h"

namespace {

int printLine(const std::string& text, int status) {
    writeAll(STDOUT_FILENO, text + '\n');
    return status;
}

}  // namespace

int printFingerprint(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    try {
        return printLine(fingerprintOfKeyFiles(publicKeyPath, privateKeyPath), 0);
    } catch (const SocketException& error) {
        return printLine(error.getMessage(), kFailureStatus);
    } catch (const std::bad_alloc&) {
        return printLine("Out of memory", kFailureStatus);
    }
}
