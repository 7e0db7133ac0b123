// SPDX-License-Identifier: MIT
// The socket.conf grammar, read by readConfig from any text and by loadConfig
// from a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CapturedStdout.h"
#include "Config.h"
#include "Log.h"
#include "LogLines.h"
#include "Process.h"
#include "TCPSocket.h"

namespace {

// Runs the test body inside a fresh directory and collects what the code
// under test writes to standard output meanwhile.
class ConfigDirectory {
public:
    // The old directory is held as an open descriptor, taken before chdir because afterwards "."
    // names the new one. The check is an EXPECT since gtest's ASSERT macros return from the
    // function, which a constructor does not allow.
    ConfigDirectory() : dir(testsupport::makeTempDir("config")) {
        previous = ::open(".", O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(::chdir(dir.c_str()), 0);
    }
    // Goes back first and deletes second, so that the process does not stand in a directory that
    // is being removed and later relative paths still resolve.
    ~ConfigDirectory() {
        // A failed open leaves previous at -1: there is nothing to go back to and nothing to
        // close, but the directory is still deleted.
        if (previous >= 0) {
            EXPECT_EQ(::fchdir(previous), 0);
            ::close(previous);
        }
        testsupport::removeTree(dir);
    }
    // The name must stay socket.conf: the form of loadConfig without a path opens that name in the
    // current directory, which is this one while the object lives.
    void write(const std::string& text) const { testsupport::writeFile(dir + "/socket.conf", text); }

private:
    std::string dir;
    // Owned by this object from the constructor's open to the destructor's close; -1 stands for no
    // descriptor.
    int previous = -1;
};

// One text and everything the reader leaves behind for it. Three tests share the rows: the reader,
// the diagnosis, which looks at ok alone, and the run in a real directory, which takes the first
// and the last row.
struct ConfigCase {
    const char* name;
    // Kept apart from an empty string, since an empty file and a missing one behave differently:
    // the empty one is refused without a printed line, the missing one with one.
    std::optional<std::string> fileText;  // nothing: no socket.conf at all
    bool ok;
    std::string address;
    int port;
    // What loadConfig hands to its line callback, a line end added to each. Rows read from memory
    // have no callback, so theirs stays empty.
    std::string printed = "";
    std::string replayStore = "";
};

// Reads a usable address and port, then entries.
bool readAfterThePair(const std::string& entries, ServerSettings& settings) {
    // The pair in front is usable by itself, so the result turns on the entries alone. The address
    // and port that were read are dropped; callers look at the result and at settings.
    std::istringstream in("bind-ip = 127.0.0.1\nport = 5000\n" + entries);
    std::string address;
    int port = 0;
    return readConfig(in, address, port, settings);
}

// Must stay above kCases: globals of one source file are initialised in the order of their
// definitions, and the last row copies this string.
const std::string kMissingFileLine = testsupport::loglines::kConfigFileMissing + "\n";

const std::vector<ConfigCase> kCases = {
    {"address then port", "bind-ip=127.0.0.1\nport=5000\n", true, "127.0.0.1", 5000},
    {"port then address", "port=5000\nbind-ip=127.0.0.1\n", true, "127.0.0.1", 5000},
    {"no line end after the last entry", "bind-ip=127.0.0.1\nport=5000", true, "127.0.0.1", 5000},
    {"blanks around the equals sign", "bind-ip   =\t127.0.0.1\nport =   5000\n", true, "127.0.0.1", 5000},
    {"blanks inside a key", "bind - ip = 127.0.0.1\n p o r t = 5000\n", true, "127.0.0.1", 5000},
    {"vertical tab in a key", "bind-ip\v= 127.0.0.1\nport\v=5000\n", true, "127.0.0.1", 5000},
    {"tab in a key joins its value to the next key", "bind-ip\t=127.0.0.1\nport=5000\n", false, "", 0},
    {"CR LF loses every entry after the first", "bind-ip=127.0.0.1\r\nport=5000\r\n", false, "127.0.0.1", 0},
    {"CR LF with the port first", "port=5000\r\nbind-ip=127.0.0.1\r\n", false, "", 5000},
    {"comment after a value hides the next entry", "port=5000 # main port\nbind-ip=127.0.0.1\n", false, "",
     5000},
    {"repeated keys take the last value", "bind-ip=10.0.0.1\nport=5000\nport=6000\nbind-ip=127.0.0.1\n", true,
     "127.0.0.1", 6000},
    {"capitalised key is not recognised", "bind-ip=127.0.0.1\nPort=5000\n", false, "127.0.0.1", 0},
    {"port 0", "bind-ip=127.0.0.1\nport=0\n", false, "127.0.0.1", 0},
    {"a port out of range before a good one counts for nothing", "port=70000\nbind-ip=127.0.0.1\nport=5000\n",
     true, "127.0.0.1", 5000},
    {"negative port", "bind-ip=127.0.0.1\nport=-1\n", false, "127.0.0.1", -1},
    {"port 1", "bind-ip=127.0.0.1\nport=1\n", true, "127.0.0.1", 1},
    {"port 65535", "bind-ip=127.0.0.1\nport=65535\n", true, "127.0.0.1", 65535},
    {"port 65536", "bind-ip=127.0.0.1\nport=65536\n", false, "127.0.0.1", 65536},
    {"port 70000, which 16 bits would wrap to 4464", "bind-ip=127.0.0.1\nport=70000\n", false, "127.0.0.1",
     70000},
    {"largest int port", "bind-ip=127.0.0.1\nport=2147483647\n", false, "127.0.0.1", 2147483647},
    {"port beyond int ends the reading", "bind-ip=127.0.0.1\nport=5000\nport=2147483648\nbind-ip=10.0.0.1\n",
     true, "127.0.0.1", 5000},
    {"unrecognised entry before the others", "name=x\nbind-ip=127.0.0.1\nport=5000\n", false, "", 0},
    {"unrecognised entry after the others", "bind-ip=127.0.0.1\nport=5000\nname=x\n", true, "127.0.0.1",
     5000},
    {"unrecognised entry with an empty value", "name=\nbind-ip=127.0.0.1\nport=5000\n", true, "127.0.0.1",
     5000},
    {"text without equals sign after the last value", "bind-ip=127.0.0.1\nport=5000\nthat is all\n", true,
     "127.0.0.1", 5000},
    {"non-numeric port", "bind-ip=127.0.0.1\nport=abc\n", false, "127.0.0.1", 0},
    {"non-numeric port after a good one", "port=5000\nbind-ip=127.0.0.1\nport=abc\nbind-ip=10.0.0.1\n", true,
     "127.0.0.1", 5000},
    {"empty port value before a further entry", "bind-ip=127.0.0.1\nport=\nname=x\n", false, "127.0.0.1", 0},
    {"empty address value takes the next word", "bind-ip=\nport=5000\n", false, "port=5000", 0},
    {"address only", "bind-ip=127.0.0.1\n", false, "127.0.0.1", 0},
    {"replay store URI with equals signs of its own, then the port",
     "bind-ip=127.0.0.1\nreplay-store = "
     "postgresql:///securesocket?host=/run/postgresql&port=5433\nport=5000\n",
     true, "127.0.0.1", 5000, "", "postgresql:///securesocket?host=/run/postgresql&port=5433"},
    {"replay store alone", "replay-store=service=securesocket\n", false, "", 0, "", "service=securesocket"},
    {"a comment line", "# the office\nbind-ip=127.0.0.1\nport=5000\n", true, "127.0.0.1", 5000},
    {"blanks before the '#' of a comment line", " \t\r\v# a\nbind-ip=127.0.0.1\n  # port=6000\nport=5000\n",
     true, "127.0.0.1", 5000},
    {"a comment line after the last entry", "bind-ip=127.0.0.1\nport=5000\n# port=6000", true, "127.0.0.1",
     5000},
    {"a '#' inside a key is no comment", "bind-ip=127.0.0.1\nport#=5000\n", false, "127.0.0.1", 0},
    {"a form feed before the '#' makes no comment", "\f# x\nbind-ip=127.0.0.1\nport=5000\n", false, "", 0},
    {"a comment line leaves CR LF line ends as they are", "# a\r\nbind-ip=127.0.0.1\r\nport=5000\r\n", false,
     "127.0.0.1", 0},
    {"empty file", "", false, "", 0},
    {"missing file", std::nullopt, false, "", 0, kMissingFileLine},
};

// The optional bound of the replay record: a count above 0, or the file is
// unusable and the problem says why.
TEST(ReadConfig, TakesTheReplayRecordLimit) {
    // One reading of a whole text. Whether the file should be accepted has no column of its own;
    // it follows from refused being empty.
    struct Case {
        const char* what;
        std::string text;
        // Nothing both when the entry is absent and when its value is refused: a bad count leaves
        // no limit behind, not 0 and not the digits before a unit.
        std::optional<std::uint64_t> limit;
        // The value as the problem line quotes it, or empty for a file that is accepted. "20M" is
        // quoted whole, not cut down to 20.
        std::string refused = "";
    };
    const std::string pair = "bind-ip=127.0.0.1\nport=5000\n";
    const std::vector<Case> cases = {
        {"absent", pair, std::nullopt},
        {"a count", pair + "replay-record-limit = 5\n", 5},
        {"before the pair", "replay-record-limit=30000000\n" + pair, 30000000},
        {"one", pair + "replay-record-limit=1\n", 1},
        {"zero", pair + "replay-record-limit=0\n", std::nullopt, "0"},
        {"negative", pair + "replay-record-limit=-5\n", std::nullopt, "-5"},
        {"with a unit", pair + "replay-record-limit=20M\n", std::nullopt, "20M"},
        {"no number", pair + "replay-record-limit=many\n", std::nullopt, "many"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream text(c.text);
        std::string address;
        int port = 0;
        ServerSettings settings;
        // EXPECT and not ASSERT, so that a row that fails still shows its limit and its problem,
        // and the rows after it still run.
        EXPECT_EQ(readConfig(text, address, port, settings), c.refused.empty());
        EXPECT_EQ(settings.replayRecordLimit, c.limit);
        // A file that is accepted must leave the problem empty. For "-5" the line ends in "above
        // 0: -5", so an operator sees the text that was written.
        EXPECT_EQ(settings.problem,
                  c.refused.empty()
                      ? ""
                      : "TCP: replay-record-limit is not a number of entries above 0: " + c.refused);
    }
}

// The grammar over text in memory, and a file that cannot be opened through
// the path it is given: no directory change, no captured output.
TEST(LoadConfig, ReadsEveryFileAsTheGrammarSays) {
    // The directory exists and the file in it is not created, so the open fails on the last part
    // of the path.
    const std::string missing = testsupport::makeTempDir("config") + "/socket.conf";
    for (const ConfigCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // The outputs start with values that no row expects, here and in replayStore below. A row
        // that expects "" and 0, such as the empty file, passes only if the reader clears them
        // itself.
        std::string address = "left over";
        int port = 1234;
        std::string printed;
        ServerSettings settings;
        settings.replayStore = "left over";
        bool ok = false;
        // Rows with text skip the file system; the row without any has to go through loadConfig,
        // since a file that cannot be opened exists only there.
        if (c.fileText) {
            std::istringstream text(*c.fileText);
            ok = readConfig(text, address, port, settings);
        } else {
            // The callback gets the line without its end. Adding "\n" here lets the same expected
            // text serve the test that captures standard output.
            ok = loadConfig(missing, address, port, settings,
                            [&](std::string line) { printed += line + "\n"; });
        }

        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(settings.replayStore, c.replayStore);
    }
    // makeTempDir's result was not kept apart, so the directory is found again by cutting the path
    // at its last slash: ".../socket.conf" without its file name.
    testsupport::removeTree(missing.substr(0, missing.rfind('/')));
}

// A refused file is told by its first line at fault; a file that is read
// is told nothing. The diagnosis refuses exactly what the reader refuses.
TEST(DiagnoseConfig, NamesTheFirstLineAtFaultOfARefusedFile) {
    const std::string noEntry = "\" is no entry: every line is key = value, or a comment (#)";
    const std::string noNumber = "\" is not a whole number from -2147483648 to 2147483647";
    const std::string crLf = "\": the file has CR LF line ends, and it needs LF line ends";
    // The line named is where the trouble starts, not where an entry is lost. With "port=5000 #
    // the port" above bind-ip it is the line of the comment, although bind-ip is what goes
    // missing; with the same text below bind-ip nothing is left to spoil and the diagnosis is
    // empty. Faults that belong to no line, such as a missing entry or an empty file, come without
    // a number.
    struct Case {
        const char* text;
        std::string diagnosis;
    } cases[] = {
        {"the office\nbind-ip=127.0.0.1\nport=5000\n", "line 1: \"the office" + noEntry},
        {"# the office\nbind-ip=127.0.0.1\nport=5000 # the port\n", ""},
        {"# the office\nport=5000 # the port\nbind-ip=127.0.0.1\n",
         "line 2: text after the value: \"# the port\""},
        {"bind-ip=127.0.0.1\n\n; port\nport=5000\n", "line 3: \"; port" + noEntry},
        {"bind-ip=127.0.0.1\r\nport=5000\r\n", "line 2: a carriage return before \"port" + crLf},
        {"port=5000\r\nbind-ip=127.0.0.1\r\n", "line 2: a carriage return before \"bind-ip" + crLf},
        {"bind-ip\t=127.0.0.1\nport=5000\n",
         "line 1: a tab in the key \"bind-ip\\t\": only spaces may stand around '='"},
        {"port=5000 # main port\nbind-ip=127.0.0.1\n", "line 1: text after the value: \"# main port\""},
        {"bind-ip=127.0.0.1\nPort=5000\n",
         "line 2: unknown entry \"Port\"; the entries are bind-ip, port, message-memory-limit, "
         "replay-record-limit, replay-store, max-startups, per-source-startups, per-source-sessions, "
         "session-idle-limit, stop-grace, message-min-rate, agent-port, tls-port, rsa-protocol and "
         "log-messages"},
        {"name=x\nbind-ip=127.0.0.1\nport=5000\n",
         "line 1: unknown entry \"name\"; the entries are bind-ip, port, message-memory-limit, "
         "replay-record-limit, replay-store, max-startups, per-source-startups, per-source-sessions, "
         "session-idle-limit, stop-grace, message-min-rate, agent-port, tls-port, rsa-protocol and "
         "log-messages"},
        {"bind-ip=127.0.0.1\n=5000\n", "line 2: '=' without a key before it"},
        {"bind-ip=127.0.0.1\nport=abc\n", "line 2: the port \"abc" + noNumber},
        {"bind-ip=127.0.0.1\nport=99999999999\n", "line 2: the port \"99999999999" + noNumber},
        {"bind-ip=127.0.0.1\nport=\nname=x\n", "line 2: port has no value"},
        {"bind-ip=\nport=5000\n", "line 1: bind-ip has no value"},
        {"bind-ip=127.0.0.1\n\n\nport=0\n", "line 4: the port is 0"},
        {"bind-ip=127.0.0.1\nport=70000\n", "line 2: the port 70000 is not one of 1 to 65535"},
        {"bind-ip=127.0.0.1\nport=5000\nmessage-memory-limit=8G\n",
         "line 3: message-memory-limit is not a number of bytes above 0: 8G"},
        {"bind-ip=127.0.0.1\nport=5000\nmax-startups=0\n",
         "line 3: max-startups is not start:rate:full with 1 <= start <= full and rate <= 100: 0"},
        {"bind-ip=127.0.0.1\nmessage-memory-limit=\nport=5000\n",
         "line 2: message-memory-limit has no value"},
        {"bind-ip=127.0.0.1\n", "no port entry"},
        {"port=5000\n", "no bind-ip entry"},
        {"", "the file is empty"},
        {" \n\n", "the file is empty"},
    };
    for (const Case& c : cases) {
        // The text itself is the name of the row. It goes through printableText because some rows
        // hold tabs and carriage returns.
        SCOPED_TRACE(printableText(c.text));
        EXPECT_EQ(diagnoseConfig(c.text), c.diagnosis);
    }
    // The second half holds the diagnosis to the reader's own table: no diagnosis exactly where ok
    // is true. A row added to kCases is therefore checked here too, and the two functions cannot
    // drift apart on it unnoticed.
    for (const ConfigCase& c : kCases) {
        // The missing file has no text to diagnose.
        if (!c.fileText) continue;
        SCOPED_TRACE(c.name);
        // The diagnosis is streamed as well, since comparing two booleans would not say which line
        // was blamed.
        EXPECT_EQ(diagnoseConfig(*c.fileText).empty(), c.ok) << diagnoseConfig(*c.fileText);
    }
}

// Every piece of a file that is not taken, named with its line; a file
// that reads as written gives none, a key given twice included.
TEST(ConfigWarnings, NameEveryPieceThatIsNotTakenWithItsLine) {
    const std::string pair = "bind-ip = 127.0.0.1\nport = 5000\n";
    struct Case {
        const char* what;
        std::string text;
        // In the order of the lines, and empty for a text with nothing to tell. Texts that would
        // be refused have warnings here as well, so this is no measure of whether the server
        // starts.
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"a plain file", pair, {}},
        {"a key given twice", pair + "port = 6000\nport = 5000\n", {}},
        {"comment lines", "# office\n  \t# port = 1\n" + pair + "# end", {}},
        {"entries on one line", "bind-ip = 127.0.0.1 port = 5000\n", {}},
        {"a misspelled key",
         pair + "session-idle-limt = 30\n",
         {"line 3: unknown entry \"session-idle-limt\", ignored (did you mean session-idle-limit?)"}},
        {"an unknown key", pair + "colour = blue\n", {"line 3: unknown entry \"colour\", ignored"}},
        {"a key in capitals",
         "bind-ip = 127.0.0.1\nPORT = 5000\n",
         {"line 2: unknown entry \"PORT\", ignored"}},
        {"an unknown entry and the entry its value spoils",
         "colour = blue\n" + pair,
         {"line 1: unknown entry \"colour\", ignored",
          "line 2: entry \"bind-ip\" not taken: the text left over on line 1 runs into its key",
          "line 3: entry \"port\" not taken: the text left over on line 2 runs into its key"}},
        {"an unknown entry without a value spoils nothing",
         "colour =\n" + pair,
         {"line 1: unknown entry \"colour\", ignored"}},
        {"a comment after a value, and the entry it spoils",
         "bind-ip = 127.0.0.1\nport = 5000 # the port\nsession-idle-limit = 30\nagent-port = 6000\n",
         {"line 2: text after the value of port, \"# the port\", ignored",
          "line 3: entry \"session-idle-limit\" not taken: the text left over on line 2 runs into its key",
          "line 4: entry \"agent-port\" not taken: the text left over on line 3 runs into its key"}},
        {"text after the last value",
         pair + "session-idle-limit = 30 seconds\n",
         {"line 3: text after the value of session-idle-limit, \"seconds\", ignored"}},
        {"an entry after a value on its line",
         pair + "agent-port = 6000 x = 1\n",
         {"line 3: text after the value of agent-port, \"x = 1\", ignored"}},
        {"a line without '='",
         "bind-ip = 127.0.0.1\nthe office\nport = 5000\n",
         {"line 2: \"the office\" is not key = value, ignored",
          "line 3: entry \"port\" not taken: the text left over on line 2 runs into its key"}},
        {"a line without '=' at the end",
         pair + "\nthat is all\n",
         {"line 4: \"that is all\" is not key = value, ignored"}},
        {"a '#' inside a key",
         pair + "session-idle-limit # seconds = 30\n",
         {"line 3: unknown entry \"session-idle-limit#seconds\", ignored"}},
        {"'=' without a key", pair + "= 30\n", {"line 3: '=' without a key, ignored"}},
        {"a tab before '='",
         "bind-ip\t= 127.0.0.1\nport = 5000\n",
         {"line 1: entry \"bind-ip\" not taken: a tab in its key (only spaces may stand around '=')",
          "line 2: entry \"port\" not taken: the text left over on line 1 runs into its key"}},
        {"CR LF line ends",
         "bind-ip = 127.0.0.1\r\nport = 5000\r\n",
         {"line 2: entry \"port\" not taken: line 1 ends in a carriage return (the file has CR LF line ends, "
          "and it needs LF line ends)"}},
        {"an address without a value takes the next line's word",
         "bind-ip =\nport = 5000\n",
         {"line 1: bind-ip has no value: it takes \"port\" from line 2",
          "line 2: text after the value of bind-ip, \"= 5000\", ignored"}},
        {"an address without a value at the end",
         pair + "bind-ip =",
         {"line 3: bind-ip has no value, ignored"}},
        {"a port that cannot be read ends the reading",
         pair + "port = many\nsession-idle-limit = 30\n",
         {"line 4: not read, nor anything after it: the reading stops at the port on line 3, whose value "
          "cannot be read"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole lists are compared, so a warning too many, one too few or two in the wrong order
        // fails the row.
        EXPECT_EQ(configWarnings(c.text), c.warnings);
    }
}

// Everything that refuses a start, each value that cannot be used and then
// the address and port, where a start names only the first.
TEST(ConfigRefusals, NameEveryValueThatRefusesTheStartAndThePair) {
    const std::string pair = "bind-ip = 127.0.0.1\nport = 5000\n";
    struct Case {
        std::string text;
        std::vector<std::string> refusals;
    };
    // "message-memory-limit =" before the pair brings three refusals from one slip: it takes the
    // word "bind-ip" from the next line, what is left reads as '=' without a key, and the address
    // that stays unread then runs into the key of port. Neither half of the pair is taken.
    const std::vector<Case> cases = {
        {pair, {}},
        {pair + "session-idle-limit = soon\nmax-startups = 0\nlog-messages = maybe\n",
         {"line 3: session-idle-limit is not a number of seconds: soon",
          "line 4: max-startups is not start:rate:full with 1 <= start <= full and rate <= 100: 0",
          "line 5: log-messages is not yes or no: maybe"}},
        {"message-memory-limit =\n" + pair,
         {"line 1: message-memory-limit has no value", "no bind-ip entry", "no port entry"}},
        {"bind-ip = 127.0.0.1\nport = 0\n", {"line 2: the port is 0"}},
        {"port = 70000\nsession-idle-limit = -1\n",
         {"line 2: session-idle-limit is not a number of seconds: -1", "no bind-ip entry",
          "line 1: the port 70000 is not one of 1 to 65535"}},
        {"# only a comment\n", {"no bind-ip entry", "no port entry"}},
        {" \n", {"the file is empty"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printableText(c.text));
        EXPECT_EQ(configRefusals(c.text), c.refusals);
        // Both functions must agree on whether a file is usable; they differ in how much they
        // tell, one line against the full list.
        EXPECT_EQ(configRefusals(c.text).empty(), diagnoseConfig(c.text).empty());
    }
}

// The entry takes the exact words yes and no. "No" with a capital and "0" refuse the file, and the
// setting then keeps its default, so a slip does not silently turn the messages off.
TEST(ReadConfig, LogMessagesIsYesByDefaultAndTakesOnlyYesOrNo) {
    struct Case {
        // A whole line with its line end, or empty for a file without the entry. The check of the
        // problem cuts the value out of it by position, so the spacing "log-messages = " matters.
        std::string entry;
        bool ok;
        bool logMessages;
    };
    const std::vector<Case> cases = {
        {"", true, true},
        {"log-messages = no\n", true, false},
        {"log-messages = yes\n", true, true},
        {"log-messages = No\n", false, true},
        {"log-messages = 0\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        ServerSettings settings;
        EXPECT_EQ(readAfterThePair(c.entry, settings), c.ok);
        EXPECT_EQ(settings.logMessages, c.logMessages);
        // "log-messages = " is 15 characters, and 16 leaves out the line end too: "log-messages =
        // No\n" has 18, so 2 are taken, "No". The cut is made for refused rows alone; on the empty
        // entry substr(15) would throw.
        EXPECT_EQ(
            settings.problem,
            c.ok ? "" : "TCP: log-messages is not yes or no: " + c.entry.substr(15, c.entry.size() - 16));
    }
}

// What the server calls: socket.conf of the current directory, and the
// line on standard output when it cannot be opened.
TEST(LoadConfig, ReadsSocketConfOfTheCurrentDirectoryAndLogsWhenItIsMissing) {
    // The plain file and the missing one, chosen by their places in the table. The grammar is
    // covered from memory above, so these two are enough to show which file is opened and where
    // its line goes.
    for (const ConfigCase* c : {&kCases.front(), &kCases.back()}) {
        SCOPED_TRACE(c->name);
        // A new directory for each row, so that the row without a file does not find the one
        // written for the row before it. It is declared before the capture and so outlives it.
        ConfigDirectory directory;
        if (c->fileText) directory.write(*c->fileText);

        std::string address = "left over";
        int port = 1234;
        // Starts after the directory is set up and just before the call, so that what is collected
        // comes from loadConfig.
        CapturedStdout output;
        bool ok = loadConfig(address, port);
        // Ends the capture before the checks: gtest reports failures on standard output, and they
        // would otherwise land in the file. finish() also flushes the log first, without which a
        // line still on its way from the log's thread could be missed.
        std::string printed = output.finish();

        EXPECT_EQ(ok, c->ok);
        EXPECT_EQ(address, c->address);
        EXPECT_EQ(port, c->port);
        EXPECT_EQ(printed, c->printed);
    }
}

// message-memory-limit, anywhere in the file: a count of bytes or a refusal
// of the file with the line that says why, never a count read from part of
// the value.
TEST(LoadConfig, MessageMemoryLimitIsAWholeCountOfBytesAboveZero) {
    // Ends in a line end, so that an entry appended to it begins a new line, and one put before it
    // must bring its own.
    const std::string entries = "bind-ip=127.0.0.1\nport=5000\n";
    const std::string refused = "TCP: message-memory-limit is not a number of bytes above 0: ";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        // Nothing for a refused value, the same as for an absent entry; ok and the printed line
        // tell the two apart.
        std::optional<std::uint64_t> limit;
        std::string printed;
    };
    // 18446744073709551615 is the largest value of 64 bits and is taken; one more is refused
    // rather than wrapped to 0. The row without a value has to be the end of its file, since a
    // further line would lend its first word as the value. In the control byte row the C++ escape
    // ends at '[', which is no hex digit, so the file holds one escape byte, and the line must
    // show it as the four characters \x1b.
    const std::vector<Case> cases = {
        {"absent", entries, true, std::nullopt, ""},
        {"after the others", entries + "message-memory-limit = 167772160\n", true, 167772160, ""},
        {"before the others", "message-memory-limit=4096\n" + entries, true, 4096, ""},
        {"the largest count", entries + "message-memory-limit=18446744073709551615", true,
         18446744073709551615ULL, ""},
        {"a bad value is not mended by a good one after it",
         entries + "message-memory-limit=8G\nmessage-memory-limit=9\n", false, std::nullopt,
         refused + "8G\n"},
        {"zero", entries + "message-memory-limit=0\n", false, std::nullopt, refused + "0\n"},
        {"negative", entries + "message-memory-limit=-1\n", false, std::nullopt, refused + "-1\n"},
        {"a sign", entries + "message-memory-limit=+5\n", false, std::nullopt, refused + "+5\n"},
        {"a unit", entries + "message-memory-limit=8G\n", false, std::nullopt, refused + "8G\n"},
        {"beyond 64 bits", entries + "message-memory-limit=18446744073709551616\n", false, std::nullopt,
         refused + "18446744073709551616\n"},
        {"no value at the end", entries + "message-memory-limit=", false, std::nullopt, refused + "\n"},
        {"a control byte, escaped", entries + "message-memory-limit=1\x1b[2J\n", false, std::nullopt,
         refused + "1\\x1b[2J\n"},
    };
    // One directory serves the whole table; each row writes its text to the same path just before
    // it is read.
    const std::string dir = testsupport::makeTempDir("config");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(dir + "/socket.conf", c.text);
        std::string address;
        int port = 0;
        ServerSettings settings;
        std::string printed;
        // Goes through a real file but by its path and with a callback, so neither the current
        // directory nor standard output is touched.
        const bool ok = loadConfig(dir + "/socket.conf", address, port, settings,
                                   [&](std::string line) { printed += line + "\n"; });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(settings.messageMemoryLimit, c.limit);
        EXPECT_EQ(printed, c.printed);
        // The same for refused rows: a bad limit after the pair takes back neither address nor
        // port. A caller has to go by the result, not by whether these two are filled.
        EXPECT_EQ(address, "127.0.0.1");
        EXPECT_EQ(port, 5000);
    }
    testsupport::removeTree(dir);
}

// The optional entries: absent, their defaults; present, their values; an
// unusable value names its entry and rejects the file.
TEST(ReadConfig, OptionalBoundsTakeTheirValuesOrRejectTheFileWithALineNamingTheEntry) {
    const std::string base = "bind-ip = 127.0.0.1\nport = 5000\n";
    const std::string kBadStartups =
        "TCP: max-startups is not start:rate:full with 1 <= start <= full and rate <= 100: ";
    // The text of the entries and the settings after the reading. The last two fields have
    // defaults because few rows are refused and one row puts its entries first.
    struct Case {
        const char* name;
        std::string more;
        bool ok;
        // For a refused value these are the defaults, 100:30:1000, since no part of it may be
        // applied: "10:30:5" must not leave a start of 10 behind.
        StartupLimits limits;
        int perSource;
        long idleSeconds;
        std::string problem = "";
        // Puts the entries before the pair instead of after it, to show that their place in the
        // file does not matter.
        bool first = false;
    };
    // A single number for max-startups sets both start and full, with a rate of 100: "7" reads as
    // 7:100:7. Two figures, as in "1:5", are refused, not completed. For per-source-startups 0 is
    // a value of its own, no bound, so the first figure refused there is -1.
    const std::vector<Case> cases = {
        {"none: the defaults", "", true, {100, 30, 1000}, 10, 600},
        {"all three",
         "max-startups = 5:50:9\nper-source-startups = 2\nsession-idle-limit = 0\n",
         true,
         {5, 50, 9},
         2,
         0},
        {"one number for max-startups", "max-startups = 7\n", true, {7, 100, 7}, 10, 600},
        {"before the address and port", "max-startups = 3:30:4\n", true, {3, 30, 4}, 10, 600, "", true},
        {"max-startups start above full",
         "max-startups = 10:30:5\n",
         false,
         {100, 30, 1000},
         10,
         600,
         kBadStartups + "10:30:5"},
        {"max-startups rate above 100",
         "max-startups = 1:101:5\n",
         false,
         {100, 30, 1000},
         10,
         600,
         kBadStartups + "1:101:5"},
        {"max-startups of two figures",
         "max-startups = 1:5\n",
         false,
         {100, 30, 1000},
         10,
         600,
         kBadStartups + "1:5"},
        {"per-source-startups 0: no bound", "per-source-startups = 0\n", true, {100, 30, 1000}, 0, 600},
        {"per-source-startups negative",
         "per-source-startups = -1\n",
         false,
         {100, 30, 1000},
         10,
         600,
         "TCP: per-source-startups is not a count (0 for no bound): -1"},
        {"session-idle-limit negative",
         "session-idle-limit = -5\n",
         false,
         {100, 30, 1000},
         10,
         600,
         "TCP: session-idle-limit is not a number of seconds: -5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.first ? c.more + base : base + c.more;
        std::istringstream in(text);
        std::string address;
        int port = 0;
        ServerSettings settings;
        EXPECT_EQ(readConfig(in, address, port, settings), c.ok);
        EXPECT_EQ(address, "127.0.0.1");
        EXPECT_EQ(port, 5000);
        // Compared one by one, so that a failure names the figure that is wrong.
        EXPECT_EQ(settings.maxStartups.start, c.limits.start);
        EXPECT_EQ(settings.maxStartups.rate, c.limits.rate);
        EXPECT_EQ(settings.maxStartups.full, c.limits.full);
        // Asked of accepted files alone; for a refused one the figures in these two columns are
        // not compared.
        if (c.ok) {
            EXPECT_EQ(settings.perSourceStartups, c.perSource);
            EXPECT_EQ(settings.sessionIdleLimit.count(), c.idleSeconds);
        }
        EXPECT_EQ(settings.problem, c.problem);
    }
}

// 0 is both the default and a value that may be written, so agentPort alone does not tell an
// absent entry from "agent-port = 0". A refused value leaves 0 as well; there the result and the
// problem make the difference.
TEST(ReadConfig, AgentPortIsNoneByDefaultAndTakesOnlyAPortOrZero) {
    const std::string problem = "TCP: agent-port is not 0 or a port from 1 to 65535: ";
    struct Case {
        std::string entry;
        bool ok;
        int agentPort;
        std::string problem;
    };
    // 65535 and 65536 stand on the two sides of the upper bound, and "60x" shows that the digits
    // in front of other text are not taken as a port.
    const std::vector<Case> cases = {
        {"", true, 0, ""},
        {"agent-port = 6001\n", true, 6001, ""},
        {"agent-port = 0\n", true, 0, ""},
        {"agent-port = 65535\n", true, 65535, ""},
        {"agent-port = 65536\n", false, 0, problem + "65536"},
        {"agent-port = -1\n", false, 0, problem + "-1"},
        {"agent-port = 60x\n", false, 0, problem + "60x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        ServerSettings settings;
        EXPECT_EQ(readAfterThePair(c.entry, settings), c.ok);
        EXPECT_EQ(settings.agentPort, c.agentPort);
        EXPECT_EQ(settings.problem, c.problem);
    }
}

// The listeners a file asks for: the fixed wire on port unless rsa-protocol
// is no, TLS on tls-port unless it is 0, never two on one port and never
// none. Without the fixed wire, port may be left out.
TEST(ReadConfig, TheListenersOfBothProtocolsAreJudgedTogether) {
    // The text is judged by three functions in turn, the reader, the diagnosis and the list of
    // refusals, and the one column ok has to hold for the reader and the refusals.
    struct Case {
        std::string text;
        bool ok;
        // What the entry said, even where the file is refused: in a clash of ports the number
        // itself is good and stays, while 65536 is no port and leaves 0.
        int tlsPort;
        bool rsaProtocol;
        // A clash between two entries, or no protocol at all, is no fault of a single line and
        // carries no line number; a value that is bad by itself does.
        std::string diagnosis;
    };
    // Expected with a port entry and without one. Once rsa-protocol is no, a missing port is not
    // the complaint, the missing tls-port is.
    const std::string none = "rsa-protocol = no and no tls-port: the server would serve no protocol";
    // port and tls-port may both be 7000 when rsa-protocol is no, as nothing then listens on port;
    // with the fixed wire on, the same number twice refuses the file. An address with tls-port
    // alone is refused for its missing port, because the fixed wire is on unless it is turned off.
    const std::vector<Case> cases = {
        {"bind-ip=127.0.0.1\nport=5000\n", true, 0, true, ""},
        {"bind-ip=127.0.0.1\nport=5000\ntls-port=7000\n", true, 7000, true, ""},
        {"bind-ip=127.0.0.1\ntls-port=7000\nrsa-protocol=no\n", true, 7000, false, ""},
        {"bind-ip=127.0.0.1\nport=7000\ntls-port=7000\nrsa-protocol=no\n", true, 7000, false, ""},
        {"bind-ip=127.0.0.1\nport=5000\ntls-port=5000\n", false, 5000, true,
         "tls-port 5000 is also the port"},
        {"bind-ip=127.0.0.1\nport=5000\nagent-port=6000\ntls-port=6000\n", false, 6000, true,
         "tls-port 6000 is also the agent-port"},
        {"bind-ip=127.0.0.1\nport=5000\nrsa-protocol=no\n", false, 0, false, none},
        {"bind-ip=127.0.0.1\nrsa-protocol=no\n", false, 0, false, none},
        {"bind-ip=127.0.0.1\ntls-port=7000\n", false, 7000, true, "no port entry"},
        {"bind-ip=127.0.0.1\nport=5000\nrsa-protocol=maybe\n", false, 0, true,
         "line 3: rsa-protocol is not yes or no: maybe"},
        {"bind-ip=127.0.0.1\nport=5000\ntls-port=65536\n", false, 0, true,
         "line 3: tls-port is not 0 or a port from 1 to 65535: 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printableText(c.text));
        std::istringstream text(c.text);
        std::string address;
        int port = 0;
        ServerSettings settings;
        EXPECT_EQ(readConfig(text, address, port, settings), c.ok);
        EXPECT_EQ(settings.tlsPort, c.tlsPort);
        EXPECT_EQ(settings.rsaProtocol, c.rsaProtocol);
        EXPECT_EQ(diagnoseConfig(c.text), c.diagnosis);
        EXPECT_EQ(configRefusals(c.text).empty(), c.ok);
    }
}

// Every entry beyond bind-ip and port given twice: a bad value refuses the
// file with its own line even when a good one follows, and of two good
// values the last counts.
TEST(ReadConfig, ARepeatedEntryTakesItsLastValueUnlessOneOfItsValuesIsBad) {
    // Each row makes up to two files: bad then good, which must be refused, and good then last,
    // which must be read.
    struct Case {
        const char* key;
        const char* bad;  // empty for an entry that takes any word
        const char* good;
        const char* last;
        // The middle of the problem line, between the key and the value; the test puts the three
        // together.
        std::string refusal;
        // Gives the setting as the text the file would use, so that one comparison with last
        // serves entries of different types.
        std::function<std::string(const ServerSettings&)> valueOf;
    };
    // "none" can equal no number, so a limit that was not set fails the comparison instead of
    // passing for some count.
    const auto count = [](const std::optional<std::uint64_t>& limit) {
        return limit ? std::to_string(*limit) : "none";
    };
    // good and last differ in each row, or the test could not tell which of the two was kept. Some
    // values sit on a bound: 3600 is the longest stop-grace that is taken and 3601 is refused. The
    // two rows with [&] refer to count above, which outlives the table.
    const std::vector<Case> cases = {
        {"message-memory-limit", "8G", "4096", "9", "is not a number of bytes above 0",
         [&](const ServerSettings& s) { return count(s.messageMemoryLimit); }},
        {"replay-record-limit", "0", "30000000", "5", "is not a number of entries above 0",
         [&](const ServerSettings& s) { return count(s.replayRecordLimit); }},
        {"max-startups", "10:30:5", "5:50:9", "3:30:4",
         "is not start:rate:full with 1 <= start <= full and rate <= 100",
         [](const ServerSettings& s) {
             // Rebuilt in the order in which the entry is written, start:rate:full, to be compared
             // with "3:30:4".
             return std::to_string(s.maxStartups.start) + ":" + std::to_string(s.maxStartups.rate) + ":" +
                    std::to_string(s.maxStartups.full);
         }},
        {"per-source-startups", "-1", "2", "0", "is not a count (0 for no bound)",
         [](const ServerSettings& s) { return std::to_string(s.perSourceStartups); }},
        {"session-idle-limit", "-5", "0", "30", "is not a number of seconds",
         [](const ServerSettings& s) { return std::to_string(s.sessionIdleLimit.count()); }},
        {"stop-grace", "3601", "0", "3600", "is not a number of seconds from 0 to 3600",
         [](const ServerSettings& s) { return std::to_string(s.stopGrace.count()); }},
        {"agent-port", "65536", "6001", "6002", "is not 0 or a port from 1 to 65535",
         [](const ServerSettings& s) { return std::to_string(s.agentPort); }},
        {"replay-store", "", "service=first", "service=second", "",
         [](const ServerSettings& s) { return s.replayStore; }},
    };
    const std::string pair = "bind-ip = 127.0.0.1\nport = 5000\n";
    // Takes the whole text, not just the entries, because the refused text is also given to
    // diagnoseConfig and both must see the same lines.
    const auto read = [](const std::string& text, ServerSettings& settings) {
        std::istringstream in(text);
        std::string address;
        int port = 0;
        return readConfig(in, address, port, settings);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string key = c.key;
        // replay-store has no bad value to try, so it goes straight to the second file.
        if (*c.bad) {
            const std::string line = key + " " + c.refusal + ": " + c.bad;
            const std::string text = pair + key + " = " + c.bad + "\n" + key + " = " + c.good + "\n";
            ServerSettings settings;
            EXPECT_FALSE(read(text, settings));
            EXPECT_EQ(settings.problem, "TCP: " + line);
            EXPECT_EQ(diagnoseConfig(text), "line 3: " + line);
        }
        // Fresh settings, so that nothing from the refused file above can pass for a result of
        // this one.
        ServerSettings settings;
        EXPECT_TRUE(read(pair + key + " = " + c.good + "\n" + key + " = " + c.last + "\n", settings));
        EXPECT_EQ(c.valueOf(settings), c.last);
    }
}

// Of several bad values the line names one: a count limit's before any
// other, and otherwise the one first in the file, among the values of one
// entry too.
TEST(ReadConfig, OfSeveralBadValuesTheLineNamesOne) {
    const std::string pair = "bind-ip = 127.0.0.1\nport = 5000\n";
    struct Case {
        std::string entries;
        std::string problem;
    };
    // Rows three and four hold the same two bad entries in both orders, and the line follows the
    // order. In the fifth the count limits win over max-startups although it stands first, and
    // message-memory-limit is named before replay-record-limit although it stands last.
    const std::vector<Case> cases = {
        {"agent-port = 1x\nagent-port = 2x\n", "TCP: agent-port is not 0 or a port from 1 to 65535: 1x"},
        {"message-memory-limit = 1x\nmessage-memory-limit = 2x\n",
         "TCP: message-memory-limit is not a number of bytes above 0: 1x"},
        {"session-idle-limit = x\nagent-port = y\n", "TCP: session-idle-limit is not a number of seconds: x"},
        {"agent-port = y\nsession-idle-limit = x\n", "TCP: agent-port is not 0 or a port from 1 to 65535: y"},
        {"max-startups = 0\nreplay-record-limit = 0\nmessage-memory-limit = 0\n",
         "TCP: message-memory-limit is not a number of bytes above 0: 0"},
        {"max-startups = 0\nreplay-record-limit = 0\n",
         "TCP: replay-record-limit is not a number of entries above 0: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        std::istringstream in(pair + c.entries);
        std::string address;
        int port = 0;
        ServerSettings settings;
        // The reader must still return false when several values are bad; the problem holds a
        // single line, the full list being the work of configRefusals.
        EXPECT_FALSE(readConfig(in, address, port, settings));
        EXPECT_EQ(settings.problem, c.problem);
    }
}

// The manual describes every entry the reader takes, each under a heading
// of its own in roff, where a hyphen is written "\\-".
TEST(SettingsTable, EveryEntryHasItsHeadingInTheManual) {
    // SERVER_MANUAL is a macro that has to expand to the path of the manual as a string.
    const std::string manual = SERVER_MANUAL;
    std::ifstream file(manual);
    // Stops the test here: without the text every entry would be reported as missing, and the path
    // in the message says more.
    ASSERT_TRUE(file) << manual;
    // The extra parentheses around the first iterator are needed; without them C++ reads this line
    // as the declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Walks the table itself, so an entry added there fails this test until the manual has a
    // heading for it.
    for (const Setting& setting : settingsTable()) {
        std::string roff;
        // Turns agent-port into agent\-port, the form searched for below.
        for (char c : setting.key) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        SCOPED_TRACE(roff);
        // A heading is either the bare key after .B or the key with " = " after .BI. The text on
        // both sides of the key is part of the search, so that "port" is not found in the heading
        // of agent-port.
        EXPECT_TRUE(text.find("\n.B " + roff + "\n") != std::string::npos ||
                    text.find("\n.BI \"" + roff + " = \"") != std::string::npos);
    }
}

// Tabs and carriage returns have to survive: they are what makes "bind-ip\t" and "\rport" unknown
// keys in the tables above. Stripping more here would change which files the server accepts.
TEST(StripBlanks, RemovesSpacesLineFeedsAndVerticalTabsOnly) {
    struct Case {
        // The row with a null byte gives its lengths, 4 and 3, because a string built from a plain
        // literal would end at that byte. It shows that the text behind a null byte is stripped as
        // well.
        std::string in, out;
    } cases[] = {
        {"bind - ip", "bind-ip"},
        {"  \n\n\v \v", ""},  // runs of removable characters, back to back
        {"\n\rport\t", "\rport\t"},
        {std::string("a\0 b", 4), std::string("a\0b", 3)},
        {"", ""},
    };
    for (Case& c : cases) {
        // stripBlanks changes its argument in place, so it works on a copy and the row keeps its
        // input.
        std::string text = c.in;
        stripBlanks(text);
        EXPECT_EQ(text, c.out);
    }
}

}  // namespace
