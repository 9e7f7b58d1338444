// Direct clients that find their service through the locator on port 8088. The fixed port
// needs a network namespace of the test's own: main() enters one before any test runs.
#include <gtest/gtest.h>

#include <string>

#include "direct_server.h"
#include "peer_support.h"
#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_tstring.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"
#include "qzm_tclient.h"

namespace {

using corvane::testdouble::DirectServer;
using corvane::testdouble::Greeting;
using corvane::testdouble::Reply;

bool gPrivateNetwork = false;

class Locator : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }
    void SetUp() override {
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for port 8088";
        }
    }

    static DirectServer::Script Answer(int value) {
        return [value](QZ_TDict const&, int) { return Reply::Value(QZ_TAny(value)); };
    }
};

TEST_F(Locator, LocateExAnswerGivesHostAndPort) {
    DirectServer service(Greeting{1, 0, "QZCMS"}, Answer(11));
    std::string const url = "tcp://127.0.0.1:" + std::to_string(service.Port()) + "/QZCMS";
    DirectServer locator(
        Greeting{},
        [&url](QZ_TDict const&, int) { return Reply::Value(QZ_TAny(QZ_TString(url.c_str()))); },
        QZM_TClient::kLocatorPort);

    QZM_TClient client(QZ_TString("localhost"), QZ_TString("QZCMS"), 3, 0);
    EXPECT_EQ(client.Port(), service.Port());
    EXPECT_STREQ(client.Host().c_str(), "localhost");
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("m"))), 11);

    auto const asked = locator.Requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_STREQ(static_cast<char const*>(asked[0]["M"]), "LocateEx");
    EXPECT_STREQ(static_cast<char const*>(asked[0]["P1"]), "QZCMS");
    EXPECT_EQ(asked[0]["P2"].Type(), QZ_TAny::kUInt16);
    EXPECT_EQ(static_cast<unsigned short>(asked[0]["P2"]), 3);
    EXPECT_EQ(asked[0]["P3"].Type(), QZ_TAny::kUInt8);
}

TEST_F(Locator, LocateIsAskedWhenLocateExIsUnknown) {
    DirectServer service(Greeting{1, 0, "QZCMS"}, Answer(12));
    unsigned short const port = service.Port();
    DirectServer locator(
        Greeting{},
        [port](QZ_TDict const& request, int) {
            if (std::string(static_cast<char const*>(request["M"])) == "LocateEx") {
                return Reply::Failure(QZ_TAny(QZM_ENoSuchServerMethod{}));
            }
            return Reply::Value(QZ_TAny(port));
        },
        QZM_TClient::kLocatorPort);

    QZM_TClient client(QZ_TString("127.0.0.1"), QZ_TString("QZCMS"), 0, 0);
    EXPECT_EQ(client.Port(), port);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("m"))), 12);
    EXPECT_EQ(locator.Requests().size(), 2u);
}

TEST_F(Locator, PortGreetingAsAnotherServiceIsBounded) {
    DirectServer other(Greeting{1, 0, "OTHER"}, Answer(0));
    std::string const url = "tcp://127.0.0.1:" + std::to_string(other.Port()) + "/QZCMS";
    DirectServer locator(
        Greeting{},
        [&url](QZ_TDict const&, int) { return Reply::Value(QZ_TAny(QZ_TString(url.c_str()))); },
        QZM_TClient::kLocatorPort);

    QZM_TClient client;
    client.SetConnectionAttempts(2);
    client.SetConnectionInterval(10);
    client.SetConnectionAddress(QZ_TString("127.0.0.1"), QZ_TString("QZCMS"), 0, 0);
    EXPECT_THROW(client.Reconnect(), QZ_EException);
    // The first kMaxRestarts passes are free; each one after them is a failed try.
    EXPECT_EQ(other.Connections(), static_cast<int>(QZM_TClient::kMaxRestarts + 2));
}

TEST_F(Locator, UnreachableLocatorIsAFailedTry) {
    QZM_TClient client;
    client.SetConnectionAttempts(2);
    client.SetConnectionInterval(10);
    client.SetConnectionAddress(QZ_TString("127.0.0.1"), QZ_TString("QZCMS"), 0, 0);
    EXPECT_THROW(client.Reconnect(), QZ_ECouldNotReadFromSocket);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the namespace is the process's own from here on.
    gPrivateNetwork = corvane::testdouble::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
