// SPDX-License-Identifier: MIT
#include "PrintFingerprint.h"

#include <cstdio>
#include <exception>
#include <string>

#include "ServerFiles.h"
#include "TCPSocket.h"

namespace {

const int kKeyFilesFailed = 255;

int printLine(const std::string& text, int status) {
    const std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return status;
}

}  // namespace

int printFingerprint() {
    try {
        return printLine(fingerprintOfKeyFiles(kServerPublicKeyFile, kServerPrivateKeyFile), 0);
    } catch (const SocketException& error) {
        return printLine(error.getMessage(), kKeyFilesFailed);
    } catch (const std::exception& error) {
        return printLine(error.what(), kKeyFilesFailed);
    }
}
