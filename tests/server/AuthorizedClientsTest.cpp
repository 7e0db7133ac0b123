// SPDX-License-Identifier: MIT
// The allow-list's text: which lines name a client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AuthorizedClients.h"

namespace {

// Holds one made-up allow-list text per row against the fingerprint below and compares what
// listsFingerprint answers. Spaces, tabs and a carriage return around a line do not count; the
// rest of the line must equal the fingerprint exactly, case included.
const std::string kListed = "SHA256:Ic+BGdn2pid8W7w9mtA+Di+anAFiyRlQutQVD8SbdLw";

TEST(AuthorizedClientsTest, AFingerprintIsListedOnlyOnALineOfItsOwn) {
    struct Case {
        const char* what;
        std::string list;
        bool listed;
    };
    // "SHA256:" is 7 characters long, so substr(7) is the fingerprint without it, and substr(0,
    // 20) keeps the prefix and 13 more characters: neither may match.
    const std::vector<Case> cases = {
        {"alone", kListed + "\n", true},
        {"without a final line end", kListed, true},
        {"among others, with blank and comment lines", "# office\nSHA256:other\n\n" + kListed + "\n", true},
        {"with blanks and a carriage return around it", "  " + kListed + "\t\r\n", true},
        {"empty list", "", false},
        {"commented out", "#" + kListed + "\n", false},
        {"commented out behind a blank", " # " + kListed + "\n", false},
        {"only a prefix of it", kListed.substr(0, 20) + "\n", false},
        {"inside a longer fingerprint", kListed + "x\n", false},
        {"without its SHA256: prefix", kListed.substr(7) + "\n", false},
        {"in another case", "sha256:" + kListed.substr(7) + "\n", false},
        {"followed by a comment on its line", kListed + " # laptop\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listsFingerprint(c.list, kListed), c.listed);
    }
}

}  // namespace
