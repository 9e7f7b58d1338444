/*
 * Creates two certificate authorities and four server certificates with OpenSSL and writes what a
 * server and its clients need as PEM files. The constructor does all of this: makeKey and makeCert
 * build the objects, writePem stores them, and leaves_ maps each Leaf to its files. Keys and
 * certificates in memory are freed when the constructor ends, so nothing more can be signed by
 * either authority afterwards. The files last until the destructor removes the folder.
 */
#include "cvt_testpki.h"

#include <boost/filesystem/operations.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace CorvaneTest {
namespace {

namespace fs = boost::filesystem;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, char const* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context gives OpenSSL the subject and issuer certificates, from which values such as hash
// are computed. The subject's public key must therefore be set before this is called.
void addExtension(X509* cert, X509* issuer, int nid, char const* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for the subject's key, signed by the issuer (itself when issuer is null).
Cert makeCert(EVP_PKEY* key, char const* commonName, X509* issuer, EVP_PKEY* issuerKey,
              long notBeforeDays, long notAfterDays, bool ca, char const* altNames) {
    // Shared by all calls, so certificates of one issuer get different serial numbers.
    static long serial = 1;
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Times are offsets from now in seconds: -1 day is -86400, so a certificate made with it is
    // valid at once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterDays * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<unsigned char const*>(commonName), -1, -1, 0);
    // A self-signed certificate takes its issuer name from its own subject, so the subject name
    // has to be filled in before this point.
    X509* const signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // The signature covers all fields and extensions, so it comes last. X509_sign returns the
    // signature's length, or 0 on failure.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Writes the certificate when there is one, else the key. The null cipher leaves the key
// unencrypted, so a server can load it without a password.
void writePem(fs::path const& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.string().c_str(), "wb");
    check(f != nullptr, "writing a PEM file");
    bool const ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closed before the check, which may throw.
    std::fclose(f);
    check(ok, "PEM output");
}

std::string loopbackNames() {
    std::string names = "DNS:localhost,IP:::1";
    for (int i = 1; i <= 10; ++i) {
        names += ",IP:127.0.0." + std::to_string(i);
    }
    return names;
}

}  // namespace

TestPki::TestPki()
    : folder_(fs::temp_directory_path() / fs::unique_path("cvt-pki-%%%%%%%%")),
      caFile_(folder_ / "ca.pem") {
    fs::create_directories(folder_);
    Key const caKey = makeKey();
    Cert const ca = makeCert(caKey.get(), "Corvane Test CA", nullptr, nullptr, -1, 30, true, "");
    writePem(caFile_, ca.get(), nullptr);

    // This authority's certificate is not written to a file; only the leaf it signs is.
    Key const strangerKey = makeKey();
    Cert const stranger =
        makeCert(strangerKey.get(), "Stranger CA", nullptr, nullptr, -1, 30, true, "");

    std::string const names = loopbackNames();
    struct Plan {
        Leaf leaf;
        char const* file;
        X509* issuer;
        EVP_PKEY* issuerKey;
        long from, to;
        std::string altNames;
    };
    // The validity columns are days from now: -3 to -1 ends a day ago, so that leaf differs from
    // the good one in its dates alone.
    Plan const plans[] = {
        {Leaf::Good, "good", ca.get(), caKey.get(), -1, 30, names},
        {Leaf::Untrusted, "untrusted", stranger.get(), strangerKey.get(), -1, 30, names},
        {Leaf::WrongHost, "wronghost", ca.get(), caKey.get(), -1, 30, "DNS:other.invalid"},
        {Leaf::Expired, "expired", ca.get(), caKey.get(), -3, -1, names},
    };
    for (auto const& plan : plans) {
        Key const key = makeKey();
        Cert const cert = makeCert(key.get(), "localhost", plan.issuer, plan.issuerKey, plan.from,
                                   plan.to, false, plan.altNames.c_str());
        Files files{folder_ / (std::string(plan.file) + ".pem"),
                    folder_ / (std::string(plan.file) + ".key")};
        writePem(files.certificate, cert.get(), nullptr);
        writePem(files.key, nullptr, key.get());
        leaves_.emplace(plan.leaf, files);
    }
}

TestPki::~TestPki() {
    // The error code overload reports a failed removal here instead of throwing out of the
    // destructor.
    boost::system::error_code ignored;
    fs::remove_all(folder_, ignored);
}

// Call it before a TLS context loads its default paths, and keep this object alive meanwhile,
// since both variables point into its folder. The empty no-certs folder takes the place of the
// system's certificate directory.
void TestPki::TrustInThisProcess() const {
    fs::create_directories(folder_ / "no-certs");
    ::setenv("SSL_CERT_FILE", caFile_.string().c_str(), 1);
    ::setenv("SSL_CERT_DIR", (folder_ / "no-certs").string().c_str(), 1);
}

}  // namespace CorvaneTest
