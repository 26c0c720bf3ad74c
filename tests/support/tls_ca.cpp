#include "support/tls_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <cstdlib>
#include <unistd.h>

namespace qsp::test {
namespace fs = std::filesystem;

namespace {

// Turns any OpenSSL failure into a runtime_error such as "test CA: signing failed".
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr make_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    return KeyPtr(key, &EVP_PKEY_free);
}

// The context names both issuer and subject, so that "hash" and "keyid:always" can read the
// subject's key and the issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate: its issuer name is its own subject, and
// issuer_key must then be its own key.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca, long serial) {
    CertPtr cert(X509_new(), &X509_free);
    check(cert != nullptr, "X509_new");
    // X.509 versions count from zero, so 2 means version 3, which is needed for extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from one hour ago until 30 days ahead (60*60*24*30 = 2,592,000 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* issuer_cert = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
    if (is_ca) {
        add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // keyid:always needs the issuer's subject key identifier, which the CA branch adds as
        // "hash".
        add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
    }
    // X509_sign returns the signature length, so any value of zero or less is a failure.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

void write_cert(const fs::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "open certificate file");
    bool ok = PEM_write_X509(f, cert) == 1;
    // The file is closed before the check, so a failed write does not leave it open.
    std::fclose(f);
    check(ok, "write certificate");
}

void write_key(const fs::path& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "open key file");
    // The private key is written without encryption or a passphrase.
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "write key");
}

// A private folder under TMPDIR (the sandbox's in tests), removed at exit.
// Not the sandbox helpers, so that programs with their own main (the
// benchmarks) can use the servers too.
fs::path make_tls_dir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qsp-tls-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("test CA: mkdtemp failed");
    // The destructor of this static runs at exit. It keeps only the latest folder, which suffices
    // because test_tls makes one.
    static struct Remover {
        fs::path dir;
        ~Remover() {
            // The error_code overload keeps the destructor from throwing.
            std::error_code ec;
            if (!dir.empty()) fs::remove_all(dir, ec);
        }
    } remover;
    remover.dir = tmpl;
    return fs::path(tmpl);
}

TestTls make_tls() {
    fs::path dir = make_tls_dir();
    TestTls out;
    out.ca_cert = dir / "ca.pem";
    out.server_cert = dir / "server.pem";
    out.server_key = dir / "server-key.pem";
    out.other_ca_cert = dir / "other-ca.pem";

    KeyPtr ca_key = make_key();
    // The serials 1, 2 and 3 keep the three certificates distinct, and the server certificate is
    // signed with ca_key.
    CertPtr ca = make_cert(ca_key.get(), "QSP Test CA", nullptr, ca_key.get(), true, 1);
    KeyPtr server_key = make_key();
    CertPtr server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 2);
    KeyPtr other_key = make_key();
    CertPtr other = make_cert(other_key.get(), "QSP Other CA", nullptr, other_key.get(), true, 3);

    write_cert(out.ca_cert, ca.get());
    write_cert(out.server_cert, server.get());
    write_key(out.server_key, server_key.get());
    write_cert(out.other_ca_cert, other.get());
    return out;
}

}  // namespace

const TestTls& test_tls() {
    static std::once_flag once;
    static TestTls tls;
    // If make_tls throws, call_once does not mark the flag as done, so the next call tries again.
    std::call_once(once, [] { tls = make_tls(); });
    return tls;
}

}  // namespace qsp::test
