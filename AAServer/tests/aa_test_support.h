// What the account-proxy tests share: the private network namespace for the fixed ports (443
// for HTTPS, 8088 for the locator), entered by main() before any thread exists; the test CA
// trusted by the process; the module's initialisation.
#ifndef AA_TEST_SUPPORT_H
#define AA_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "aa_init.h"
#include "cvt_testpki.h"
#include "peer_support.h"
#include "qz_eexception.h"
#include "qzm_tclient.h"
#include "tunnel_route.h"

namespace aa_test {

inline bool& InPrivateNetwork() {
    static bool inside = false;
    return inside;
}

using corvane::testdouble::Pki;

class NetworkTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_aaserver_c__()); }
    void SetUp() override {
        if (!InPrivateNetwork()) {
            GTEST_SKIP() << "no private network namespace for ports 443 and 8088";
        }
        if (Pki() == nullptr) {
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        }
        Pki()->TrustInThisProcess();
    }
    void TearDown() override { QZM_TClient::SetDefaultTunneling(false); }
};

// The message of the QZ_EException that the call raises; fails the test when it raises none.
template <class F>
std::string MessageOf(F&& call) {
    try {
        call();
    } catch (QZ_EException const& error) {
        return error.QZ_Message().c_str();
    }
    ADD_FAILURE() << "no QZ_EException";
    return {};
}

}  // namespace aa_test

#define AA_TEST_MAIN()                                                \
    int main(int argc, char** argv) {                                 \
        aa_test::InPrivateNetwork() = qz_test::EnterPrivateNetwork(); \
        ::testing::InitGoogleTest(&argc, argv);                       \
        return RUN_ALL_TESTS();                                       \
    }

#endif
