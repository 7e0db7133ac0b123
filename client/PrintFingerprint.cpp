// SPDX-License-Identifier: MIT
#include "PrintFingerprint.h"

#include <exception>

#include "Console.h"
#include "TCPSocket.h"

namespace {

const int kKeyFilesFailed = 255;

}  // namespace

int printFingerprint(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    try {
        writeLine(fingerprintOfKeyFiles(publicKeyPath, privateKeyPath));
        return 0;
    } catch (const SocketException& error) {
        writeLine(error.getMessage());
    } catch (const std::exception& error) {
        writeLine(error.what());
    }
    return kKeyFilesFailed;
}
