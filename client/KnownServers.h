// SPDX-License-Identifier: MIT
// The servers this client has met, pinned by their key as ssh pins known
// hosts. The file holds one entry a line:
//   <host> <port> SHA256:<unpadded base64 of the key's SHA-256>
// for the fixed wire's RSA key, and for a TLS identity the same with " tls"
// after it: a server may hold one pin of each protocol, and each protocol's
// check looks at its own lines alone.
// The host is canonical: a numeric spelling as its dotted quad ("127.1" and
// "2130706433" are 127.0.0.1), an IPv6 address as RFC 5952 writes it
// ("0:0::1" is ::1), a name in lower case; lines written with another
// spelling still match. Blank lines and lines starting with '#' are
// ignored; a line of another shape (one cut short, say) is reported and
// skipped, never taken for another key. The first key a server shows is
// added, whole or not at all; from then on a server that shows another key
// is refused.
#pragma once

#include <string>
#include <vector>

// Which protocol a pin belongs to.
enum class PinProtocol { fixedWire, tls };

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
                       const std::string& fingerprint, PinProtocol protocol = PinProtocol::fixedWire);

// The entry for the server, line end included.
std::string knownServerEntry(const std::string& host, int port, const std::string& fingerprint,
                             PinProtocol protocol = PinProtocol::fixedWire);

// Whether the known-servers text pins host and port under TLS: such a server
// is never spoken to in the fixed wire again.
bool pinsUnderTls(const std::string& knownServers, const std::string& host, int port);
// The same for the file at path; a file that is missing or cannot be read
// pins nothing (the check of the identity then reads it again, and says why).
bool pinnedUnderTls(const std::string& path, const std::string& host, int port);

// What the client does with a server that has no pin yet.
struct PinPolicy {
    // Refuse it rather than pin its key: a script's first contact is no
    // chance to compare a fingerprint.
    bool strict = false;
    // The command that removes a server's pins ("client --forget HOST PORT"),
    // for the mismatch line.
    std::string forgetCommand;
};

// The verdict on the key a server showed. A refusal comes with its console
// line, its cause (the line's text, or the file and the system's reason) and
// that reason alone, when the system gave one.
struct PinVerdict {
    bool accepted = true;
    std::string line;
    std::string cause;
    std::string reason;
};

// Checks the fingerprint of the key that host:port has just shown against
// the file at path, and adds it on first contact with a notice on standard
// error (unless policy is strict, which refuses it and pins nothing). A line
// that is no pin gets a notice on standard error. Clients that check at the
// same time take turns on the file, so that no entry is torn or added twice.
PinVerdict checkServerKey(const std::string& path, const std::string& host, int port,
                          const std::string& fingerprint, const PinPolicy& policy = {},
                          PinProtocol protocol = PinProtocol::fixedWire);

// What removing a server's pins did: how many lines went, or why the file
// could not be changed (its path and the system's reason).
struct ForgetResult {
    int removed = 0;
    std::string failure;
};

// The text without the pins of host (canonically) and port, of either
// protocol: "<host> <port> <fingerprint>" and the same with " tls" after it.
// Comments, blank lines and lines that are no pin stay. removed counts the
// lines taken out.
std::string withoutServer(const std::string& knownServers, const std::string& host, int port, int& removed);

// Removes the pins of host and port from the file at path under its lock;
// the rest is written to a new file that replaces it whole, so that neither
// a crash nor a reader ever sees a part of it. A missing file has none.
ForgetResult forgetServer(const std::string& path, const std::string& host, int port);
