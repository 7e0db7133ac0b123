// SPDX-License-Identifier: MIT
#include "Pins.h"

#include "Process.h"
#include "TCPSocket.h"

namespace testsupport {

namespace {

// Splits a program's captured standard error, line by line, into first-contact notices, cause
// lines and whatever is left over. The notice is built and recognised from the same two fragments,
// so a change of wording here reaches both sides at once. The filters keep the order of the lines
// and end each kept line with a newline, even if the text lacked the last one.
const std::string kNoticeStart = "First contact with ";
const std::string kNoticeEnd = " is now pinned in bin/known_servers";

// Host, port and fingerprint in between are not looked at. The size test must come before compare:
// on a shorter line the subtraction would wrap round and compare would throw.
bool isFirstContactNotice(const std::string& line) {
    return line.rfind(kNoticeStart, 0) == 0 && line.size() > kNoticeEnd.size() &&
           line.compare(line.size() - kNoticeEnd.size(), kNoticeEnd.size(), kNoticeEnd) == 0;
}

}  // namespace

std::string firstContactNotice(const std::string& host, int port, const std::string& fingerprint) {
    return kNoticeStart + host + " port " + std::to_string(port) + ": its key " + fingerprint + kNoticeEnd;
}

std::string withoutFirstContactNotices(const std::string& stderrText) {
    std::string rest;
    for (const std::string& line : linesOf(stderrText))
        if (!isFirstContactNotice(line)) rest += line + "\n";
    return rest;
}

namespace {

bool isCauseLine(const std::string& line, const std::string& program) {
    return line.rfind(program + ": ", 0) == 0;
}

}  // namespace

std::string causeLines(const std::string& stderrText, const std::string& program) {
    std::string causes;
    for (const std::string& line : linesOf(stderrText))
        if (isCauseLine(line, program)) causes += line + "\n";
    return causes;
}

// The colon and space count: for "client", the line "client: refused" is dropped, while "clients:
// 3" stays.
std::string strayErrorOutput(const std::string& stderrText, const std::string& program) {
    std::string rest;
    for (const std::string& line : linesOf(withoutFirstContactNotices(stderrText)))
        if (!isCauseLine(line, program)) rest += line + "\n";
    return rest;
}

std::string fingerprintOfKeyFile(const std::string& publicKeyPath) {
    CryptoPP::RSAFunction key;
    TCPSocket::loadKey(publicKeyPath, &key);
    return fingerprintOf(key);
}

}  // namespace testsupport
