// A throw-away certification authority for HTTPS tests: a CA certificate and
// a server certificate for 127.0.0.1 / localhost signed by it, made with
// OpenSSL when first asked for and written as PEM files into the sandbox.
#pragma once

#include <filesystem>

namespace qsp::test {

struct TestTls {
    std::filesystem::path ca_cert;      // PEM: the CA certificate (trust this)
    std::filesystem::path server_cert;  // PEM: the server certificate (127.0.0.1, localhost)
    std::filesystem::path server_key;   // PEM: the server's private key
    // A second, unrelated CA, for "untrusted certificate" cases.
    std::filesystem::path other_ca_cert;
};

// Made once per process; thread-safe.
const TestTls& test_tls();

}  // namespace qsp::test
