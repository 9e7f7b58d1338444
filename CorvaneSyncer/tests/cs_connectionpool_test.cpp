// The connection pool: hosts as exact keys, reuse and expiry per kind, give-backs after the
// pool is gone, the idle-time setting, and a calibration-database proxy that takes seconds to
// fail for one host while another host's borrowers go on. The services listen on fixed ports
// (the locator's 8088): main() enters a private network namespace before any test runs.
#include "cs_connectionpool.h"
#include "cs_system.h"

#include "locator_server.h"
#include "peer_support.h"
#include "sync_services.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "qz_eexception.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"

namespace fs = boost::filesystem;
namespace td = corvane::testdouble;
using CorvaneSyncer::ConnectionPool;
using CorvaneSyncer::ObjectPoolTiming;
using CorvaneSyncer::System;
using namespace std::chrono_literals;

namespace {

bool gPrivateNetwork = false;

// A wall clock that moves only when the test says so.
struct FakeClock {
    ObjectPoolTiming Timing() {
        return ObjectPoolTiming{
            [this] { return ObjectPoolTiming::Clock::time_point(ms.load() * 1ms); }, 2ms};
    }
    std::atomic<std::int64_t> ms{5'000'000};
};

// A proxy's default time-out marks it: a reused proxy keeps what its last borrower set, a new
// one has the client's default.
constexpr std::int32_t kMarked = 4321;

ConnectionPool::Options Expiring(std::int64_t ms, FakeClock& clock) {
    return ConnectionPool::Options{ms, clock.Timing()};
}

TEST(ConnectionPoolTest, HostsThatDifferInCaseHaveTheirOwnPools) {
    FakeClock clock;
    ConnectionPool pool(Expiring(0, clock));
    auto lower = pool.GetPVXProxy("corvane.example.test");
    lower->SetDefaultTimeOut(kMarked);
    auto* const lowerProxy = lower.get();
    lower.reset();

    auto upper = pool.GetPVXProxy("Corvane.Example.Test");
    EXPECT_NE(upper.get(), lowerProxy);
    EXPECT_NE(upper->GetDefaultTimeOut(), kMarked);
    EXPECT_STREQ(upper->Host().c_str(), "Corvane.Example.Test");
    auto again = pool.GetPVXProxy("corvane.example.test");
    EXPECT_EQ(again.get(), lowerProxy);
    EXPECT_EQ(again->GetDefaultTimeOut(), kMarked);

    auto client = pool.GetHttpsClient("corvane.example.test");
    auto other = pool.GetHttpsClient("CORVANE.example.test");
    EXPECT_NE(client.get(), other.get());

    auto account = pool.GetAAProxy("corvane.example.test");
    auto* const accountProxy = account.get();
    account.reset();
    auto upperAccount = pool.GetAAProxy("CORVANE.example.test");
    EXPECT_NE(upperAccount.get(), accountProxy);
    EXPECT_STREQ(upperAccount->Client().Host().c_str(), "CORVANE.example.test");
    EXPECT_EQ(pool.GetAAProxy("corvane.example.test").get(), accountProxy);
}

TEST(ConnectionPoolTest, AProxyIdleTooLongIsReplaced) {
    FakeClock clock;
    ConnectionPool pool(Expiring(29000, clock));
    auto lent = pool.GetPVXProxy("corvane.example.test");
    lent->SetDefaultTimeOut(kMarked);
    lent.reset();
    clock.ms += 29000;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.GetPVXProxy("corvane.example.test")->GetDefaultTimeOut(), kMarked);

    clock.ms += 29001;
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(pool.GetPVXProxy("corvane.example.test")->GetDefaultTimeOut(), kMarked);
}

TEST(ConnectionPoolTest, WithoutExpirationIdleObjectsAreKept) {
    FakeClock clock;
    ConnectionPool pool(Expiring(0, clock));
    auto lent = pool.GetPVXProxy("h");
    lent->SetDefaultTimeOut(kMarked);
    lent.reset();
    clock.ms += 3'600'000;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.GetPVXProxy("h")->GetDefaultTimeOut(), kMarked);
}

// Run under the address sanitizer: a give-back into a destroyed pool would be a use after free.
TEST(ConnectionPoolTest, AnObjectGivenBackAfterThePoolIsGoneIsDeleted) {
    FakeClock clock;
    auto pool = std::make_unique<ConnectionPool>(Expiring(29000, clock));
    auto client = pool->GetHttpsClient("corvane.example.test");
    auto proxy = pool->GetPVXProxy("corvane.example.test");
    auto account = pool->GetAAProxy("corvane.example.test");
    pool->GetPVXProxy("corvane.example.test").reset();  // an idle one too
    pool.reset();
    client.reset();
    proxy.reset();
    account.reset();
}

class SettingsTest : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / fs::unique_path("cs-pool-%%%%%%%%");
        fs::create_directories(folder_);
        System::ResetForTesting();
        System::Configure(folder_ / "settings.properties");
    }
    void TearDown() override {
        System::ResetForTesting();
        fs::remove_all(folder_);
    }
    fs::path folder_;
};

TEST_F(SettingsTest, TheIdleTimeIsReadAsADecimalInt) {
    EXPECT_EQ(CorvaneSyncer::GetPreferredHttpClientIdleTimeout(), 29000);
    struct Case {
        char const* text;
        std::int64_t value;
    };
    for (Case const c : {Case{"5000", 5000}, Case{"  42ms", 42}, Case{"-7", -7}, Case{"0", 0}}) {
        System::SetProperty("httpclient.idle.timeout", c.text);
        EXPECT_EQ(CorvaneSyncer::GetPreferredHttpClientIdleTimeout(), c.value) << c.text;
    }
    System::SetProperty("httpclient.idle.timeout", "soon");
    EXPECT_THROW(CorvaneSyncer::GetPreferredHttpClientIdleTimeout(), std::invalid_argument);
}

// Each kind reads the setting at its first borrowing in the process, again after a read that
// failed, and never after one that worked. This is the only test that borrows from a pool
// without a given expiration time.
TEST_F(SettingsTest, EachKindReadsTheSettingOnceAtItsFirstBorrowing) {
    System::SetProperty("httpclient.idle.timeout", "later");
    ConnectionPool pool;
    EXPECT_THROW(pool.GetPVXProxy("h"), std::invalid_argument);
    EXPECT_THROW(pool.GetPVXProxy("h"), std::invalid_argument);

    System::SetProperty("httpclient.idle.timeout", "1");
    auto lent = pool.GetPVXProxy("h");
    lent->SetDefaultTimeOut(kMarked);
    lent.reset();
    // Expires after 1 ms on the wall clock.
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(pool.GetPVXProxy("h")->GetDefaultTimeOut(), kMarked);

    // Kept from the first read: neither a bad value nor a new one reaches this kind...
    System::SetProperty("httpclient.idle.timeout", "later");
    EXPECT_NO_THROW(pool.GetPVXProxy("other"));
    // ...while another kind still reads it at its first borrowing.
    EXPECT_THROW(pool.GetHttpsClient("h"), std::invalid_argument);
    System::SetProperty("httpclient.idle.timeout", "0");
    EXPECT_NO_THROW(pool.GetHttpsClient("h"));
}

// --- calibration-database proxies, which connect while they are built -------------------------

class CmsPoolTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }
    void SetUp() override {
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for the locator's port";
        }
        locator_ = std::make_unique<td::LocatorServer>();
        cms_ = std::make_unique<td::CmsService>();
    }
    void TearDown() override {
        unsetenv("QZ_SERVER");
        cms_.reset();
        locator_.reset();
    }
    std::size_t Lookups() const {
        std::size_t n = 0;
        for (QZ_TDict const& r : locator_->Requests()) {
            n += std::string(static_cast<char const*>(r["M"])) == "LocateEx";
        }
        return n;
    }

    FakeClock clock_;
    std::unique_ptr<td::LocatorServer> locator_;
    std::unique_ptr<td::CmsService> cms_;
};

TEST_F(CmsPoolTest, AReusedProxyKeepsItsConnection) {
    ConnectionPool pool(Expiring(29000, clock_));
    auto first = pool.GetCMSProxy("127.0.0.1");
    EXPECT_FALSE(static_cast<bool>(first->IsDatabaseBeingEdited()["Result"]));
    auto* const proxy = first.get();
    first.reset();
    auto second = pool.GetCMSProxy("127.0.0.1");
    EXPECT_EQ(second.get(), proxy);
    EXPECT_FALSE(static_cast<bool>(second->IsDatabaseBeingEdited()["Result"]));
    EXPECT_EQ(Lookups(), 1u);
}

TEST_F(CmsPoolTest, AFailedBuildLeavesThePoolToTryAgain) {
    ConnectionPool pool(Expiring(29000, clock_));
    unsetenv("QZ_SERVER");
    EXPECT_THROW(pool.GetCMSProxy(""), QZM_EServerNotFound);
    setenv("QZ_SERVER", "127.0.0.1", 1);
    auto proxy = pool.GetCMSProxy("");
    EXPECT_TRUE(static_cast<bool>(proxy->SetDatabaseReadFlag(
        CMS_TFlagInfo(QZ_TString("ann"), QZ_TString("a@example.test"), QZ_TString("desk"),
                      QZ_TString("app"), QZ_TString("1"), QZ_TString(), 1)
            .ToDict())["Result"]));
}

// Nothing answers at 127.0.0.2: its proxy tries for seconds (five connection attempts a second
// apart) before it fails. Borrowers of another host, and of other kinds, are served meanwhile.
TEST_F(CmsPoolTest, ASlowBuildForOneHostHoldsUpNoOtherHost) {
    ConnectionPool pool(Expiring(29000, clock_));
    auto const start = std::chrono::steady_clock::now();
    auto slow = std::async(std::launch::async, [&] {
        try {
            pool.GetCMSProxy("127.0.0.2");
        } catch (QZ_EException const&) {
            return std::chrono::steady_clock::now() - start;
        }
        ADD_FAILURE() << "a proxy for a host where nothing listens";
        return std::chrono::steady_clock::duration{};
    });
    std::this_thread::sleep_for(300ms);  // well inside the slow build
    ASSERT_EQ(slow.wait_for(0ms), std::future_status::timeout);

    auto const borrowing = std::chrono::steady_clock::now();
    auto other = pool.GetCMSProxy("127.0.0.1");
    auto client = pool.GetHttpsClient("127.0.0.2");
    auto const took = std::chrono::steady_clock::now() - borrowing;
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(static_cast<bool>(other->IsDatabaseBeingEdited()["Result"]));

    auto const failedAfter = slow.get();
    EXPECT_GT(failedAfter, 2s);
    RecordProperty(
        "other_host_borrow_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty(
        "slow_host_build_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(failedAfter).count()));
}

}  // namespace

int main(int argc, char** argv) {
    gPrivateNetwork = td::EnterPrivateNetwork();
    setenv("QZ_QZMD", "127.0.0.1", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
