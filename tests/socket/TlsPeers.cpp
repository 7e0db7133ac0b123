// SPDX-License-Identifier: MIT
#include "TlsPeers.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <stdexcept>

#include "PeerCrypto.h"
#include "Process.h"

namespace tlstest {

using securesocket::TlsRole;

namespace {

// A nonzero exit status becomes an exception carrying the tool's error output, so callers use the
// result without checking it.
std::string checkedOpenssl(const std::vector<std::string>& args, const std::string& input = "") {
    const sockettest::ToolResult result = sockettest::openssl(args, input);
    if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
    return result.out;
}

// The DER bytes go through a temporary file because opensslFingerprintOfDer hashes a path.
std::string fingerprintOfSpki(const std::string& der) {
    const std::string dir = testsupport::makeTempDir("tls-spki");
    testsupport::writeFile(dir + "/public.der", der);
    std::string fingerprint = opensslFingerprintOfDer(dir + "/public.der");
    testsupport::removeTree(dir);
    return fingerprint;
}

}  // namespace

// Both outputs are copied before either end is fed, so a reply produced in one round travels in
// the next. Returning does not prove success: a stall with nothing pending on either side also
// ends the loop quietly, so callers must check both ends.
void shuttle(End& a, End& b) {
    // The bound turns an endless exchange into a test failure instead of a hang.
    for (int round = 0; round < 64; ++round) {
        const std::string fromA(a.pending()), fromB(b.pending());
        if (fromA.empty() && fromB.empty()) return;
        a.sent(fromA.size());
        b.sent(fromB.size());
        // Output meant for an end that has already finished is dropped, though it was marked as
        // sent above.
        if (!fromA.empty() && !b.finished()) b.feed(fromA);
        if (!fromB.empty() && !a.finished()) a.feed(fromB);
        if (a.finished() && b.finished()) return;
    }
    ADD_FAILURE() << "the handshake did not settle";
}

MachineEnd::MachineEnd(const securesocket::TlsContext& context, securesocket::TlsPeerCheck check)
    : machine(context, std::move(check)) {}

void makeCertificate(KeyKind key, const std::string& dir) {
    if (key == KeyKind::none) return;
    // Indexed by the value of KeyKind, so the rows must keep the enum's order; the empty first row
    // stands for none, which has already returned.
    const std::vector<std::vector<std::string>> algorithms = {{},
                                                              {"ed25519"},
                                                              {"rsa", "-pkeyopt", "rsa_keygen_bits:2048"},
                                                              {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}};
    // The option -algorithm must stay last, since the row's first word becomes its value:
    // "-algorithm ec -pkeyopt ec_paramgen_curve:P-256".
    std::vector<std::string> generate = {"genpkey", "-out", dir + "/key.pem", "-algorithm"};
    const std::vector<std::string>& algorithm = algorithms[static_cast<std::size_t>(key)];
    generate.insert(generate.end(), algorithm.begin(), algorithm.end());
    checkedOpenssl(generate);
    checkedOpenssl({"req", "-x509", "-new", "-key", dir + "/key.pem", "-out", dir + "/cert.pem", "-subj",
                    "/CN=peer", "-days", "1"});
}

ForeignEnd::ForeignEnd(const ForeignShape& shape) : dir(testsupport::makeTempDir("tls-peer")) {
    context = SSL_CTX_new(shape.role == TlsRole::server ? TLS_server_method() : TLS_client_method());
    if (context == nullptr) throw std::runtime_error("no SSL_CTX");
    SSL_CTX_set_max_proto_version(context, shape.maxVersion);
    if ((shape.ciphersuites != nullptr && SSL_CTX_set_ciphersuites(context, shape.ciphersuites) != 1) ||
        (shape.groups != nullptr && SSL_CTX_set1_groups_list(context, shape.groups) != 1))
        throw std::runtime_error("the peer's suites or groups were not taken");
    // On a server, SSL_VERIFY_PEER is what requests a client certificate; the callback accepts
    // whatever arrives, self-signed ones included.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    makeCertificate(shape.key, dir);
    if (shape.key != KeyKind::none) {
        certificatePath = dir + "/cert.pem";
        keyPath = dir + "/key.pem";
        if (SSL_CTX_use_certificate_file(context, certificatePath.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the peer's certificate did not load");
    }
    pipe = std::make_unique<securesocket::TlsPipe>(context);
    if (shape.role == TlsRole::server) {
        SSL_set_accept_state(pipe->ssl());
    } else {
        // A client speaks first, so its opening message is produced here; a server waits for feed.
        SSL_set_connect_state(pipe->ssl());
        advance();
    }
}

ForeignEnd::~ForeignEnd() {
    pipe.reset();
    SSL_CTX_free(context);
    testsupport::removeTree(dir);
}

void ForeignEnd::feed(const std::string& bytes) {
    pipe->feed(bytes.data(), bytes.size());
    advance();
}

void ForeignEnd::advance() {
    // SSL_get_error also looks at the thread's error queue, so a stale entry could make a plain
    // wait for bytes look like a failure.
    ERR_clear_error();
    const int result = SSL_do_handshake(pipe->ssl());
    if (result == 1) {
        done = true;
        return;
    }
    failed = SSL_get_error(pipe->ssl(), result) != SSL_ERROR_WANT_READ;
    ERR_clear_error();
}

// Reads until no further application data can be decrypted; the error left by that last attempt is
// cleared for later calls.
std::string ForeignEnd::readData() {
    std::string data;
    char buffer[4096];
    std::size_t got = 0;
    while (SSL_read_ex(pipe->ssl(), buffer, sizeof buffer, &got) == 1) data.append(buffer, got);
    ERR_clear_error();
    return data;
}

void ForeignEnd::writeData(const std::string& bytes) {
    std::size_t written = 0;
    if (SSL_write_ex(pipe->ssl(), bytes.data(), bytes.size(), &written) != 1)
        throw std::runtime_error("the peer could not write");
}

std::string opensslFingerprintOfDer(const std::string& path) {
    const std::string digest = checkedOpenssl({"dgst", "-sha256", "-binary", path});
    std::string base64 = checkedOpenssl({"base64", "-A"}, digest);
    // A 32-byte digest encodes to 44 characters ending in one "=", which leaves 43 after the
    // prefix.
    base64.erase(base64.find_last_not_of("=\n") + 1);
    return "SHA256:" + base64;
}

// Both branches reduce to the DER public key, so a private key and its certificate give the same
// fingerprint.
std::string opensslFingerprintOfPem(const std::string& path, bool certificate) {
    if (!certificate)
        return fingerprintOfSpki(checkedOpenssl({"pkey", "-in", path, "-pubout", "-outform", "DER"}));
    const std::string publicPem = checkedOpenssl({"x509", "-in", path, "-pubkey", "-noout"});
    return fingerprintOfSpki(checkedOpenssl({"pkey", "-pubin", "-outform", "DER"}, publicPem));
}

}  // namespace tlstest
