// loadConfig on hostile socket.conf text: the whole input is the file.
//
// It must end (a port that cannot be read must not make it retry for ever),
// the address it yields is one word, and it reports the pair usable exactly
// when the address is not empty and the port is not 0.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "Config.h"
#include "Harness.h"

namespace {

using fuzzing::require;

// loadConfig reads socket.conf in the current directory: each call runs in the
// scratch directory and returns to where it was.
class InScratchDirectory {
public:
    InScratchDirectory() : previous(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        require(previous >= 0 && ::chdir(fuzzing::scratchDirectory().c_str()) == 0,
                "harness: cannot enter the scratch directory");
    }
    ~InScratchDirectory() {
        if (::fchdir(previous) != 0) fuzzing::fail("harness: cannot return to the previous directory");
        ::close(previous);
    }
    InScratchDirectory(const InScratchDirectory&) = delete;
    InScratchDirectory& operator=(const InScratchDirectory&) = delete;

private:
    int previous;
};

bool isOneWord(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::writeFile(fuzzing::scratchDirectory() + "/socket.conf",
                       std::string(reinterpret_cast<const char*>(data), size));
    std::string address = "held before the call";
    int port = -12345;
    bool usable = false;
    {
        InScratchDirectory here;
        usable = loadConfig(address, port);
    }
    require(isOneWord(address), "the address holds white space: \"" + address + "\"");
    require(usable == (!address.empty() && port != 0),
            "loadConfig's answer does not match what it yielded: address \"" + address + "\", port " +
                std::to_string(port));
    return 0;
}
