// SPDX-License-Identifier: MIT
// The servers this client has met, pinned by their key as ssh pins known
// hosts. The file holds one entry a line:
//   <host as typed> <port> SHA256:<unpadded base64 of the key's SHA-256>
// Blank lines, lines starting with '#' and lines of another shape are
// ignored. The first key a server shows is added; from then on a server
// that shows another key is refused.
#pragma once

#include <string>

struct PinLookup {
    enum class Outcome { pinned, unknown, mismatch };
    Outcome outcome = Outcome::unknown;
    // For a mismatch: the line (counted from 1) of the first entry for this
    // server, and the fingerprint it pins.
    int line = 0;
    std::string pinnedFingerprint;
};

// What the known-servers text says about this server showing this key. An
// entry with the key wins over entries with other keys.
PinLookup lookUpServer(const std::string& knownServers, const std::string& host, int port,
                       const std::string& fingerprint);

// The entry for the server, line end included.
std::string knownServerEntry(const std::string& host, int port, const std::string& fingerprint);

// Checks the fingerprint of the key that host:port has just shown against
// the file at path, and adds it on first contact with a notice on standard
// error. A mismatch writes a line that names the file and the line to remove.
// Returns whether the key exchange may go on. Clients that check at the same
// time take turns on the file, so that no entry is torn or added twice.
bool serverKeyIsPinned(const std::string& path, const std::string& host, int port,
                       const std::string& fingerprint);
