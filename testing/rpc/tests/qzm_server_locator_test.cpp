// Named servers and the locator "QZMD", both built on the server framework, with the real
// client: registration with and without "RegisterEx", lookups of the registered services, the
// locator's commands over the registration connection, re-registration after the locator went
// away, and the port search from 8105 with 8105 taken. The locator's port 8088 and the search
// range are fixed: main() enters a private network namespace before any test runs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "locator_server.h"
#include "qz_eexception.h"
#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_tsocket.h"
#include "qz_tstring.h"
#include "qzm_exceptions.h"
#include "qzm_tclient.h"
#include "qzm_tserver.h"
#include "server_test_support.h"

namespace {

using corvane::testdouble::Eventually;
using corvane::testdouble::GreetingService;
using corvane::testdouble::LocatorOptions;
using corvane::testdouble::LocatorServer;
using corvane::testdouble::Registration;
using corvane::testdouble::ServerSystemTest;
using namespace std::chrono_literals;

constexpr char const* kThisFile = "testing/rpc/tests/qzm_server_locator_test";

std::string Method(QZ_TDict const& request) {
    return static_cast<char const*>(request["M"]);
}

// A client that finds the service by name through the locator, as applications do.
QZ_TAny CallByName(char const* service, char const* method) {
    QZM_TClient client(QZ_TString("127.0.0.1"), QZ_TString(service), 0, 0);
    return client.RPC(QZ_TString(method));
}

using Registry = ServerSystemTest;

struct RegistrationCase {
    char const* label;
    bool extended;  // the locator knows "RegisterEx" and "LocateEx"
    std::vector<std::string> methods;
};

TEST_F(Registry, ServiceRegistersAndIsFoundByName) {
    RegistrationCase const cases[] = {
        {"current locator", true, {"RegisterEx", "LocateEx"}},
        {"older locator", false, {"RegisterEx", "Register", "LocateEx", "Locate"}},
    };
    for (RegistrationCase const& c : cases) {
        SCOPED_TRACE(c.label);
        LocatorServer locator(LocatorOptions{8088, c.extended, c.extended});
        GreetingService service("QZCMS", 0);
        EXPECT_EQ(service.Server().Instance(), 1);

        EXPECT_STREQ(static_cast<char const*>(CallByName("QZCMS", "GetServerVersion")), "26.0");

        std::vector<std::string> methods;
        for (QZ_TDict const& request : locator.Requests()) {
            methods.push_back(Method(request));
        }
        EXPECT_EQ(methods, c.methods);

        std::vector<Registration> const registrations = locator.Registrations();
        ASSERT_EQ(registrations.size(), 1u);
        Registration const& r = registrations[0];
        EXPECT_EQ(r.method, c.extended ? "RegisterEx" : "Register");
        EXPECT_EQ(r.host, c.extended ? QZ_TSocket::HostName(false).c_str() : "");
        EXPECT_EQ(r.service, "QZCMS");
        EXPECT_EQ(r.port, service.Port());
        EXPECT_EQ(r.processId, static_cast<std::uint32_t>(getpid()));
        // The argument types are what older locators unpack.
        QZ_TDict const sent = locator.Requests().at(c.extended ? 0 : 1);
        for (char const* key : c.extended ? std::vector{"P3", "P4"} : std::vector{"P2", "P3"}) {
            EXPECT_EQ(sent[key].Type(), QZ_TAny::kUInt16) << key;
        }
    }
}

TEST_F(Registry, InstanceAnsweredByTheLocatorIsTheServers) {
    LocatorServer locator({}, [](QZ_TDict const& request, QZ_TAny& answer) {
        if (Method(request) != "RegisterEx") {
            return false;
        }
        answer = QZ_TAny(static_cast<unsigned short>(3));
        return true;
    });
    GreetingService service("pvxserver", 0);
    EXPECT_EQ(service.Server().Instance(), 3);
    EXPECT_EQ(locator.Registrations().at(0).askedInstance, 0);
    // Found under the instance the locator gave it.
    QZM_TClient client(QZ_TString("127.0.0.1"), QZ_TString("pvxserver"), 3, 0);
    EXPECT_EQ(client.Port(), service.Port());
}

TEST_F(Registry, TwoServicesAreReachedEachUnderItsOwnName) {
    LocatorServer locator;
    GreetingService cms("QZCMS");
    GreetingService pvx("pvxserver");
    ASSERT_NE(cms.Port(), pvx.Port());
    // The client checks the greeting's service name: a lookup that led to the other service
    // would fail the call.
    for (char const* name : {"QZCMS", "pvxserver"}) {
        QZM_TClient client(QZ_TString("127.0.0.1"), QZ_TString(name), 0, 0);
        EXPECT_EQ(client.Port(), std::string(name) == "QZCMS" ? cms.Port() : pvx.Port()) << name;
        EXPECT_STREQ(static_cast<char const*>(client.RPC(QZ_TString("GetBuildNumber"))), "145");
    }
}

TEST_F(Registry, RefusedRegistrationStopsTheServerFromStarting) {
    LocatorServer locator({}, [](QZ_TDict const&, QZ_TAny&) -> bool {
        QZ_THROW_MSG(QZM_EDuplicateInstance, "QZCMS");
    });
    try {
        GreetingService service("QZCMS");
        ADD_FAILURE() << "a server without registration started";
    } catch (QZM_EDuplicateInstance const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), "QZCMS");
    }
    EXPECT_TRUE(locator.Registrations().empty());
}

// --- commands over the registration connection ----------------------------------------------

using Commands = ServerSystemTest;

TEST_F(Commands, ShutdownEndsTheEventLoop) {
    LocatorServer locator;
    GreetingService service("QZCMS");
    ASSERT_TRUE(locator.WaitForRegistrations(1, 5s));

    locator.SendCommand("QZCMS", "SHUTDOWN");
    ASSERT_TRUE(service.Thread().WaitStopped(5s));
    EXPECT_EQ(service.Thread().Failure(), nullptr);
    // A shutdown is no broken connection: the server does not register again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(locator.Registrations().size(), 1u);
}

TEST_F(Commands, CommandsThatKeepTheServerRunning) {
    struct Case {
        char const* label;
        std::function<void(LocatorServer&)> send;
        std::int32_t debugLevel;
        std::size_t registrations;  // a command it does not know makes it register again
    };
    Case const cases[] = {
        {"DEBUGLEVEL", [](LocatorServer& l) { l.SendDebugLevel("QZCMS", 7); }, 7, 1},
        {"THREADDUMP", [](LocatorServer& l) { l.SendCommand("QZCMS", "THREADDUMP"); }, 0, 1},
        {"unknown", [](LocatorServer& l) { l.SendCommand("QZCMS", "REBOOT"); }, 0, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        LocatorServer locator;
        GreetingService service("QZCMS");
        ASSERT_TRUE(locator.WaitForRegistrations(1, 5s));
        c.send(locator);
        if (c.registrations > 1) {
            ASSERT_TRUE(locator.WaitForRegistrations(c.registrations, 10s));
            EXPECT_EQ(locator.Registrations().back().port, service.Port());
        }
        EXPECT_TRUE(
            Eventually([&] { return service.Server().GetDebugLevel() == c.debugLevel; }, 5s));
        // The server still serves, and is still found under its name.
        EXPECT_STREQ(static_cast<char const*>(CallByName("QZCMS", "GetServerVersion")), "26.0");
        EXPECT_FALSE(service.Thread().WaitStopped(0ms));
        EXPECT_EQ(locator.Registrations().size(), c.registrations);
    }
}

TEST_F(Commands, CommandsInARowAreEachObeyed) {
    LocatorServer locator;
    GreetingService service("QZCMS");
    ASSERT_TRUE(locator.WaitForRegistrations(1, 5s));
    // Written back to back, so they may arrive in one segment.
    locator.SendDebugLevel("QZCMS", 3);
    locator.SendCommand("QZCMS", "THREADDUMP");
    locator.SendDebugLevel("QZCMS", 4);
    EXPECT_TRUE(Eventually([&] { return service.Server().GetDebugLevel() == 4; }, 5s));
    EXPECT_EQ(locator.Registrations().size(), 1u);
}

TEST_F(Commands, ForceQuitEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LocatorServer locator;
            GreetingService service("QZCMS");
            locator.WaitForRegistrations(1, 5s);
            locator.SendCommand("QZCMS", "FORCEQUIT");
            std::this_thread::sleep_for(10s);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(Commands, ServerRegistersAgainWithANewLocator) {
    auto first = std::make_unique<LocatorServer>();
    GreetingService service("QZCMS");
    ASSERT_TRUE(first->WaitForRegistrations(1, 5s));
    // The registration connection closes with the first locator; the server reconnects with
    // its connection attempts, which the second one is in time for.
    first.reset();
    LocatorServer second;
    ASSERT_TRUE(second.WaitForRegistrations(1, 10s));
    EXPECT_EQ(second.Registrations()[0].method, "RegisterEx");
    EXPECT_EQ(second.Registrations()[0].port, service.Port());
    EXPECT_FALSE(service.Thread().WaitStopped(0ms));
    EXPECT_STREQ(static_cast<char const*>(CallByName("QZCMS", "GetServerVersion")), "26.0");
    // Before the second locator goes, or the server would be registering again as it stops.
    service.Thread().Stop();
}

// --- the port search ------------------------------------------------------------------------

using PortSearch = ServerSystemTest;

TEST_F(PortSearch, TakenPortsAreSkipped) {
    QZ_TSocket occupant;
    occupant.Bind(8105, false).Listen(1);
    LocatorServer locator;
    GreetingService first("QZCMS");
    GreetingService second("pvxserver");
    EXPECT_EQ(first.Port(), 8106);
    EXPECT_EQ(second.Port(), 8107);
    EXPECT_EQ(locator.Registrations().at(0).port, 8106);
    QZM_TClient client(QZ_TString("127.0.0.1"), QZ_TString("QZCMS"), 0, 0);
    EXPECT_EQ(client.Port(), 8106);
    EXPECT_EQ(static_cast<std::uint32_t>(client.RPC(QZ_TString("GetNumberConnections"))), 1u);
}

}  // namespace

int main(int argc, char** argv) {
    return corvane::testdouble::RunServerSystemTests(argc, argv);
}
