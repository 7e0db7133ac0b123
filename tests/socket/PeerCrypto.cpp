#include "PeerCrypto.h"

#include "Process.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sockettest {

namespace {

const CryptoPP::byte* bytes(const std::string& text) {
    return reinterpret_cast<const CryptoPP::byte*>(text.data());
}

}  // namespace

std::string fromHex(const std::string& hex) {
    std::string out;
    CryptoPP::StringSource(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
    return out;
}

std::string toHex(const std::string& data) {
    std::string out;
    CryptoPP::StringSource(data, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false));
    return out;
}

std::string sha256Hex(const std::string& data) {
    std::string digest;
    CryptoPP::SHA256 hash;
    CryptoPP::StringSource(data, true, new CryptoPP::HashFilter(hash, new CryptoPP::StringSink(digest)));
    return toHex(digest);
}

std::string decimal(const CryptoPP::Integer& n) {
    std::ostringstream text;
    text << n;
    std::string digits = text.str();
    if (!digits.empty() && digits.back() == '.') digits.pop_back();
    return digits;
}

std::string publicKeyMessage(const CryptoPP::Integer& modulus, const CryptoPP::Integer& exponent) {
    return decimal(modulus) + ". " + decimal(exponent) + ".";
}

std::string plainFrame(const std::string& payload) {
    return std::to_string(payload.size()) + std::string(1, '\0') + payload;
}

std::string cbcEncrypt(const std::string& key, const std::string& iv, const std::string& plaintext) {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(bytes(key), key.size(), bytes(iv));
    std::string out;
    CryptoPP::StringSource(plaintext, true,
                           new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(out)));
    return out;
}

std::string cbcDecrypt(const std::string& key, const std::string& iv, const std::string& ciphertext) {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(bytes(key), key.size(), bytes(iv));
    std::string out;
    CryptoPP::StringSource(ciphertext, true,
                           new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(out)));
    return out;
}

std::string encryptedFrame(const std::string& key, const std::string& iv, const std::string& message) {
    std::string body = cbcEncrypt(key, iv, message);
    return cbcEncrypt(key, iv, std::to_string(body.size())) + body;
}

std::string oaepEncrypt(const CryptoPP::RSAFunction& key, const std::string& plaintext) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
    std::string out;
    CryptoPP::StringSource(plaintext, true,
                           new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(out)));
    return out;
}

std::string oaepDecrypt(const CryptoPP::InvertibleRSAFunction& key, const std::string& ciphertext) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(key);
    std::string out;
    CryptoPP::StringSource(ciphertext, true,
                           new CryptoPP::PK_DecryptorFilter(rng, decryptor, new CryptoPP::StringSink(out)));
    return out;
}

std::string bigEndian(const CryptoPP::Integer& n, std::size_t size) {
    std::string out(size, '\0');
    n.Encode(reinterpret_cast<CryptoPP::byte*>(&out[0]), size);
    return out;
}

const CryptoPP::InvertibleRSAFunction& peerKeyPair() {
    static const CryptoPP::InvertibleRSAFunction pair = [] {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::InvertibleRSAFunction key;
        key.Initialize(rng, 1024, 17);
        return key;
    }();
    return pair;
}

ToolResult openssl(const std::vector<std::string>& args, const std::string& input) {
    std::string dir = testsupport::makeTempDir("openssl-run");
    std::string inPath = dir + "/in", outPath = dir + "/out", errPath = dir + "/err";
    testsupport::writeFile(inPath, input);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argvText{OPENSSL_PROGRAM};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t child = -1;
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
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = testsupport::readFile(outPath);
    result.err = testsupport::readFile(errPath);
    testsupport::removeTree(dir);
    return result;
}

std::vector<std::string> oaepSha1Options() {
    return {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1", "-pkeyopt", "rsa_mgf1_md:sha1"};
}

}  // namespace sockettest
