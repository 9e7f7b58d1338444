/*
 * Checks the test certificates, the server's address rules and the byte pattern, without making a
 * connection. Certificates are read back from the PKI's files and verified with OpenSSL directly,
 * so each broken leaf must fail with its own error code. The remaining tests cover the server's
 * bind addresses, the removal of the PKI's folder and the agreement of pattern slices with the
 * per-byte rule.
 */
#include "cvt_httpsserver.h"
#include "cvt_routes.h"
#include "cvt_testpki.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

using CorvaneTest::TestPki;

namespace {

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Returns null if the file cannot be opened or holds no readable PEM certificate. Otherwise the
// caller owns the result.
Cert Load(boost::filesystem::path const& path) {
    FILE* f = std::fopen(path.string().c_str(), "rb");
    if (f == nullptr) {
        return nullptr;
    }
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

// The verification result of a leaf against the test CA alone, for a host name.
int Verify(TestPki const& pki, TestPki::Leaf leaf, char const* host) {
    Cert const ca = Load(pki.CaFile());
    Cert const cert = Load(pki.LeafFiles(leaf).certificate);
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so ca still frees its own one on return.
    X509_STORE_add_cert(store, ca.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
    // The host is set after the init call, which sets up the context's parameters. Length 0 means
    // the name is null-terminated.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
    int const ok = X509_verify_cert(ctx);
    int const error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return error;
}

TEST(TestDouble, CertificatesAreGoodOrBrokenInTheirOwnWay) {
    TestPki const pki;
    struct Case {
        TestPki::Leaf leaf;
        char const* host;
        int expected;
    };
    for (auto const& c :
         {Case{TestPki::Leaf::Good, "localhost", X509_V_OK},
          Case{TestPki::Leaf::Untrusted, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
          Case{TestPki::Leaf::WrongHost, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
          Case{TestPki::Leaf::Expired, "localhost", X509_V_ERR_CERT_HAS_EXPIRED}}) {
        EXPECT_EQ(Verify(pki, c.leaf, c.host), c.expected) << static_cast<int>(c.leaf);
    }
    Cert const good = Load(pki.LeafFiles(TestPki::Leaf::Good).certificate);
    for (char const* ip : {"127.0.0.1", "127.0.0.10", "::1"}) {
        EXPECT_EQ(X509_check_ip_asc(good.get(), ip, 0), 1) << ip;
    }
    EXPECT_EQ(X509_check_ip_asc(good.get(), "127.0.0.11", 0), 0);
}

TEST(TestDouble, ServesOnLoopbackOnlyAndGoesAwayWithItsFolder) {
    boost::filesystem::path folder;
    {
        TestPki const pki;
        // The path is copied out here because it is checked after the block, once the server and
        // then the PKI have been destroyed.
        folder = pki.CaFile().parent_path();
        EXPECT_THROW(CorvaneTest::HttpsServer(pki, TestPki::Leaf::Good, "0.0.0.0"),
                     std::invalid_argument);
        EXPECT_THROW(CorvaneTest::HttpsServer(pki, TestPki::Leaf::Good, "::"),
                     std::invalid_argument);
        CorvaneTest::HttpsServer server(pki, TestPki::Leaf::Good, "127.0.0.2");
        EXPECT_NE(server.Port(), 0);
        EXPECT_EQ(server.Connections(), 0u);
    }
    EXPECT_FALSE(boost::filesystem::exists(folder));
}

TEST(TestDouble, PatternSlicesAgreeWithTheByteRule) {
    auto const piece = CorvaneTest::Pattern(1000, 600);
    ASSERT_EQ(piece.size(), 600u);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        ASSERT_EQ(piece[i], CorvaneTest::PatternByte(1000 + i));
    }
    // This slice starts 5 bytes before 1048576 and ends 5 after it, so it must keep its full
    // length across that boundary.
    EXPECT_EQ(CorvaneTest::Pattern((1 << 20) - 5, 10).size(), 10u);
}

}  // namespace
