// SPDX-License-Identifier: MIT
// The optional allow-list of clients: a file of public-key fingerprints, one
// a line ("SHA256:" and unpadded base64, as `client --fingerprint` prints
// them); blank lines and lines that start with '#' are ignored, as are blanks
// around a fingerprint. Without the file every client is served.
#pragma once

#include <string>

class TCPSocket;

// Whether the allow-list text holds this fingerprint on a line of its own.
bool listsFingerprint(const std::string& allowList, const std::string& fingerprint);

// Whether the client whose public key connection has just received may go
// on, by the allow-list at path as it reads now. A client that is refused
// gets one log line that names its fingerprint. A list that exists but
// cannot be read refuses everyone.
bool clientIsAuthorized(const std::string& path, const TCPSocket& connection);
