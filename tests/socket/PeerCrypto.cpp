// SPDX-License-Identifier: MIT
#include "PeerCrypto.h"

#include <cryptopp/filters.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "Keys.h"
#include "Process.h"

// Supplies a SHA-256 digest, a cached key pair and runs of the openssl program. A run puts its
// input into a file in a temporary directory, starts the child with its three standard streams
// tied to files there, polls until it ends, and reads the output back before the directory is
// removed. A failed start or a timeout is thrown, while a failure of the tool itself comes back in
// the result's status.
extern char** environ;

namespace sockettest {

std::string sha256Hex(const std::string& data) {
    std::string digest;
    CryptoPP::SHA256 hash;
    CryptoPP::StringSource(data, true, new CryptoPP::HashFilter(hash, new CryptoPP::StringSink(digest)));
    return toHex(digest);
}

const CryptoPP::InvertibleRSAFunction& peerKeyPair() { return *cachedKeys(KeyRole::peer).getPrivateKey(); }

// Files take the place of pipes, so the child can't block on a full pipe while this side does
// nothing but wait for it.
ToolResult openssl(const std::vector<std::string>& args, const std::string& input) {
    std::string dir = testsupport::makeTempDir("openssl-run");
    std::string inPath = dir + "/in", outPath = dir + "/out", errPath = dir + "/err";
    testsupport::writeFile(inPath, input);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> argvText{OPENSSL_PROGRAM};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // These pointers lead into the strings of argvText, which must not change or go away before
    // the spawn. The null pointer ends the list.
    std::vector<char*> argv;
    for (auto& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t child = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawn(&child, OPENSSL_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ToolResult result;
    if (rc != 0) {
        testsupport::removeTree(dir);
        throw std::runtime_error(std::string("cannot start openssl: ") + std::strerror(rc));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (;;) {
        // With WNOHANG the call returns 0 while the child still runs, which leaves the loop free
        // to watch the deadline.
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            testsupport::removeTree(dir);
            throw std::runtime_error("openssl did not finish within 30 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child ended by a signal has no exit code and is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = testsupport::readFile(outPath);
    result.err = testsupport::readFile(errPath);
    testsupport::removeTree(dir);
    return result;
}

std::vector<std::string> oaepSha1Options() {
    return {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1",
            "-pkeyopt", "rsa_mgf1_md:sha1"};
}

}  // namespace sockettest
