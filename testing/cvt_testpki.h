#pragma once
// A throw-away certificate authority made at test time, with server certificates for localhost
// and the loopback addresses, plus the broken ones a client must refuse. Everything lives in a
// temporary folder that goes with the object.

#include <boost/filesystem/path.hpp>

#include <map>
#include <string>

namespace CorvaneTest {

class TestPki {
  public:
    enum class Leaf {
        Good,       // localhost, 127.0.0.1 to 127.0.0.10 and ::1, signed by the test CA
        Untrusted,  // the same names, signed by a CA nobody trusts
        WrongHost,  // signed by the test CA for another name only
        Expired,    // signed by the test CA, valid until yesterday
    };
    struct Files {
        boost::filesystem::path certificate;  // PEM
        boost::filesystem::path key;          // PEM, unencrypted
    };

    TestPki();
    ~TestPki();
    TestPki(TestPki const&) = delete;
    TestPki& operator=(TestPki const&) = delete;

    boost::filesystem::path const& CaFile() const { return caFile_; }
    Files const& LeafFiles(Leaf leaf) const { return leaves_.at(leaf); }

    // Makes the test CA the only trusted one of this process's default trust store
    // (SSL_CERT_FILE, SSL_CERT_DIR), which TLS contexts read when they load default paths.
    void TrustInThisProcess() const;

  private:
    boost::filesystem::path folder_;
    boost::filesystem::path caFile_;
    std::map<Leaf, Files> leaves_;
};

}  // namespace CorvaneTest
