// SPDX-License-Identifier: MIT
// The servers this client has met, pinned by their key as ssh pins known
// hosts. The file holds one entry a line:
//   <host> <port> SHA256:<unpadded base64 of the key's SHA-256>
// The host is canonical: a numeric spelling as its dotted quad ("127.1" and
// "2130706433" are 127.0.0.1), a name in lower case; lines written with
// another spelling still match. Blank lines and lines starting with '#' are
// ignored; a line of another shape (one cut short, say) is reported and
// skipped, never taken for another key. The first key a server shows is
// added, whole or not at all; from then on a server that shows another key
// is refused.
#pragma once

#include <string>
#include <vector>

struct PinLookup {
    enum class Outcome { pinned, unknown, mismatch };
    Outcome outcome = Outcome::unknown;
    // For a mismatch: the line (counted from 1) of the first entry for this
    // server, and the fingerprint it pins.
    int line = 0;
    std::string pinnedFingerprint;
    // Lines that are neither a pin nor blank nor a comment.
    std::vector<int> malformedLines;
};

// The spelling under which host is pinned.
std::string canonicalHost(const std::string& host);

// What the known-servers text says about this server showing this key. An
// entry with the key wins over entries with other keys.
PinLookup lookUpServer(const std::string& knownServers, const std::string& host, int port,
                       const std::string& fingerprint);

// The entry for the server, line end included.
std::string knownServerEntry(const std::string& host, int port, const std::string& fingerprint);

// Checks the fingerprint of the key that host:port has just shown against
// the file at path, and adds it on first contact with a notice on standard
// error. A mismatch writes a line that names the file and the line to remove;
// a line that is no pin gets a notice on standard error.
// Returns whether the key exchange may go on. Clients that check at the same
// time take turns on the file, so that no entry is torn or added twice.
// A file that cannot be read leaves its path and the system's reason in
// unreadable, when given.
bool serverKeyIsPinned(const std::string& path, const std::string& host, int port,
                       const std::string& fingerprint, std::string* unreadable = nullptr);
