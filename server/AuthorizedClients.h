// SPDX-License-Identifier: MIT
// The optional allow-list of clients: a file of public-key fingerprints, one
// a line ("SHA256:" and unpadded base64, as `client --fingerprint` prints
// them); blank lines and lines that start with '#' are ignored, as are blanks
// around a fingerprint. Without the file every client is served.
#pragma once

#include <cryptopp/rsa.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>

// The fingerprints the allow-list text names, each on a line of its own.
std::unordered_set<std::string> fingerprintsIn(const std::string& allowList);
// Whether the allow-list text holds this fingerprint on a line of its own.
bool listsFingerprint(const std::string& allowList, const std::string& fingerprint);

// The list as the loop last read it. The file is looked at (one stat) at most
// once a second, and read again only when it has changed, so that an edit
// takes effect within a second and no restart, while a client costs no read.
// For one thread.
class AuthorizedClients {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLookAgainAfter{1};

    explicit AuthorizedClients(std::string path);

    // Nothing when the client whose public key the exchange has just
    // received may go on; else why not, as its refusal line says it after
    // the fingerprint. A list that exists but cannot be read refuses everyone.
    std::optional<std::string> refusalOf(const CryptoPP::RSAFunction& clientKey);
    // The same for a client known by its fingerprint alone (a TLS identity,
    // which the list may name beside RSA keys).
    std::optional<std::string> refusalOfFingerprint(const std::string& fingerprint);

    enum class State { absent, read, unreadable, openToOthers };

private:
    // What tells one version of the file from another.
    struct Version {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Version& other) const;
    };
    void refresh();
    bool unchanged() const;

    const std::string path;
    State state = State::absent;
    std::unordered_set<std::string> listed;
    // What a refused client's line says after its fingerprint.
    std::string refusal;
    Version version;
    bool known = false;
    Clock::time_point lookedAt{};
};
