// SPDX-License-Identifier: MIT
// Creates a TCPSocket, lets it create its RSA key pair in a scratch directory,
// loads that pair again into a second socket and prints what it holds.
//
// Output, one line:  public key: <bits>-bit modulus, exponent <e>, <n> bytes DER
// Exit status 0 when the reloaded key equals the created one, 1 otherwise.
#include <cryptopp/integer.h>
#include <securesocket/TCPSocket.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fresh directory that is removed again when the program leaves main.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "keyinfo-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) throw std::runtime_error("cannot create a scratch directory");
        path = name.data();
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    fs::path path;
};

}  // namespace

int main() {
    try {
        ScratchDir dir;
        const std::string publicPath = (dir.path / "public.key").string();
        const std::string privatePath = (dir.path / "private.key").string();

        TCPSocket creator;  // no key files yet: generates a pair and stores it
        creator.initKeys(publicPath, privatePath);

        TCPSocket loader;  // both files present: loads the stored pair
        loader.initKeys(publicPath, privatePath);

        const CryptoPP::RSAFunction& key = *loader.getPublicKey();
        std::ostringstream line;
        line << "public key: " << key.GetModulus().BitCount() << "-bit modulus, exponent "
             << key.GetPublicExponent().ConvertToLong() << ", " << fs::file_size(publicPath)
             << " bytes DER\n";
        std::cout << line.str() << std::flush;

        const bool same = key.GetModulus() == creator.getPublicKey()->GetModulus() &&
                          key.GetPublicExponent() == creator.getPublicKey()->GetPublicExponent();
        return same ? EXIT_SUCCESS : EXIT_FAILURE;
    } catch (const SocketException& error) {  // the library's failures, std::bad_alloc aside
        std::cout << error.getMessage() + "\n" << std::flush;
    } catch (const std::exception& error) {
        // This program's own failures (the scratch directory, the file size),
        // and std::bad_alloc.
        std::cout << std::string("keyinfo: ") + error.what() + "\n" << std::flush;
    }
    return EXIT_FAILURE;
}
