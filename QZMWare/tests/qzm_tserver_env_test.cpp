// The environment settings a server takes at construction, and what they do to a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_tsocket.h"
#include "qz_tstring.h"
#include "qzm_init.h"
#include "qzm_tserver.h"
#include "Private/Source/qzm_tserverimpl.h"

namespace {

// Checks how QZM_ReadServerEnvironment turns environment variables into settings, first by itself
// and then through servers built under chosen variables. The table test compares the settings
// field by field; the later tests read them back from the server's getters, the pool's statistics
// and the GetQZMDebugInfo answer. The environment belongs to the whole process, so the variables
// listed here are removed before and after each test, and a test sets its own before it constructs
// a server.
char const* const kVariables[] = {"QZM_TSERVER_DEBUG",          "QZ_QZMD",
                                  "QZM_TSERVER_USE_THREADPOOL", "QZM_TSERVER_MIN_THREADS",
                                  "QZM_TSERVER_MAX_THREADS",    "QZM_TSERVER_IDLE_THREAD_TIMEOUT"};

// hardware_concurrency() may return 0 when the number is unknown; it then counts as 1 and the
// result is 5. With 8 hardware threads it is 40.
std::uint32_t DefaultMax() {
    return 5 * std::max(1u, std::thread::hardware_concurrency());
}

class ServerEnvironment : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    // The variables are removed, not emptied, because an empty value still counts as set: an empty
    // QZ_QZMD is taken as the locator host.
    static void Clear() {
        for (char const* name : kVariables) {
            unsetenv(name);
        }
    }
};

// The defaults are the settings expected with no variable set, so a row that stops after its
// variables says that they change nothing. "minimum 0", for example, still expects a minimum of 1.
struct Case {
    char const* name;
    std::vector<std::pair<char const*, std::string>> variables;
    std::int32_t debugLevel = 0;
    bool useThreadPool = true;
    std::uint32_t minThreads = 1;
    std::uint32_t maxThreads = 0;  // 0: the default, 5 x hardware threads
    std::int64_t idleMinutes = 15;
};

TEST_F(ServerEnvironment, EachVariableIsTakenOnlyAsItsRuleSays) {
    std::uint32_t const max = DefaultMax();
    // The default maximum depends on the machine, so larger values are derived from it. With 8
    // hardware threads it is 40, and the two texts are "43" and "50".
    std::string const above = std::to_string(max + 3);
    std::string const farAbove = std::to_string(max + 10);
    Case const cases[] = {
        {"nothing set", {}},
        {"debug level", {{"QZM_TSERVER_DEBUG", "7"}}, 7},
        {"negative debug level", {{"QZM_TSERVER_DEBUG", "-3"}}, 0},
        {"leading digits", {{"QZM_TSERVER_DEBUG", "12abc"}}, 12},
        {"no digits", {{"QZM_TSERVER_DEBUG", "abc"}}, 0},
        {"pool off", {{"QZM_TSERVER_USE_THREADPOOL", "FALSE"}}, 0, false},
        {"lower case leaves the pool on", {{"QZM_TSERVER_USE_THREADPOOL", "false"}}},
        {"trailing space leaves the pool on", {{"QZM_TSERVER_USE_THREADPOOL", "FALSE "}}},
        {"minimum 0", {{"QZM_TSERVER_MIN_THREADS", "0"}}},
        {"minimum -2", {{"QZM_TSERVER_MIN_THREADS", "-2"}}},
        {"minimum 4", {{"QZM_TSERVER_MIN_THREADS", "4"}}, 0, true, 4},
        {"maximum below the default", {{"QZM_TSERVER_MAX_THREADS", "2"}}},
        {"maximum above the default", {{"QZM_TSERVER_MAX_THREADS", above}}, 0, true, 1, max + 3},
        {"minimum above the maximum",
         {{"QZM_TSERVER_MIN_THREADS", farAbove}},
         0,
         true,
         max + 10,
         max + 10},
        {"idle time-out 30", {{"QZM_TSERVER_IDLE_THREAD_TIMEOUT", "30"}}, 0, true, 1, 0, 30},
        {"idle time-out 5", {{"QZM_TSERVER_IDLE_THREAD_TIMEOUT", "5"}}},
        {"pool settings unread without a pool",
         {{"QZM_TSERVER_USE_THREADPOOL", "FALSE"},
          {"QZM_TSERVER_MIN_THREADS", "4"},
          {"QZM_TSERVER_IDLE_THREAD_TIMEOUT", "30"}},
         0,
         false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the variables of one row would still be set in the next.
        Clear();
        for (auto const& [name, value] : c.variables) {
            setenv(name, value.c_str(), 1);
        }
        QZM_ServerEnvironment const env = QZM_ReadServerEnvironment();
        EXPECT_EQ(env.debugLevel, c.debugLevel);
        EXPECT_EQ(env.useThreadPool, c.useThreadPool);
        EXPECT_EQ(env.minThreads, c.minThreads);
        // With a default maximum of 40, the row "minimum above the maximum" sets only a minimum of
        // 50 and expects 50 here too: the maximum is raised to the minimum, and the minimum is not
        // cut to 40.
        EXPECT_EQ(env.maxThreads, c.maxThreads == 0 ? max : c.maxThreads);
        EXPECT_EQ(env.idleThreadTimeoutMinutes, c.idleMinutes);
        // No row sets QZ_QZMD, so each falls back to this machine's own host name.
        EXPECT_STREQ(env.locatorHost.c_str(), QZ_TSocket::HostName(false).c_str());
    }
}

TEST_F(ServerEnvironment, LocatorHostIsTakenUnchangedWheneverSet) {
    for (char const* host : {"qzmd-host", "", " 10.0.0.1 "}) {
        setenv("QZ_QZMD", host, 1);
        // Neither the empty text nor the spaces around the address are treated specially; the
        // fallback to the host name is for an unset variable.
        EXPECT_STREQ(QZM_ReadServerEnvironment().locatorHost.c_str(), host);
    }
}

// Asks for the built-in method by calling Process directly, so the server needs neither a port nor
// a running event loop. The dictionary is returned by value because the result it comes from is
// local.
QZ_TDict DebugInfo(QZM_TServer& server) {
    QZ_TDict request;
    request.Add("M", QZ_TAny(QZ_TString("GetQZMDebugInfo")));
    QZ_TAny result;
    server.Process(request, result);
    return QZ_DynamicCastTo<QZ_TDict>(result);
}

TEST_F(ServerEnvironment, ServerWithoutPoolReportsOnlyThat) {
    setenv("QZM_TSERVER_USE_THREADPOOL", "FALSE", 1);
    QZM_TServer server;
    EXPECT_FALSE(server.Impl().UsesThreadPool());
    EXPECT_EQ(server.Impl().WorkerPool(), nullptr);
    QZ_TDict const info = DebugInfo(server);
    // The one entry is "UseThreadPool": without a pool there are no thread numbers to report.
    EXPECT_EQ(info.Entries(), 1u);
    EXPECT_FALSE(static_cast<bool>(info["UseThreadPool"]));
    // The settings of an absent pool are still kept.
    server.SetMaxThreads(9);
    EXPECT_EQ(server.GetMaxThreads(), 9u);
}

TEST_F(ServerEnvironment, ServerStartsThePoolTheVariablesDescribe) {
    setenv("QZM_TSERVER_MIN_THREADS", "4", 1);
    setenv("QZM_TSERVER_IDLE_THREAD_TIMEOUT", "20", 1);
    setenv("QZM_TSERVER_DEBUG", "6", 1);
    QZM_TServer server;
    EXPECT_EQ(server.GetDebugLevel(), 6);
    ASSERT_NE(server.Impl().WorkerPool(), nullptr);
    ThreadPool::Stats const stats = server.Impl().WorkerPool()->GetStats();
    // No work has been given to the pool yet, so the four workers are those it starts with, not
    // ones added for load.
    EXPECT_EQ(stats.workers, 4u);
    EXPECT_EQ(stats.minThreads, 4u);
    EXPECT_EQ(stats.maxThreads, DefaultMax() > 4 ? DefaultMax() : 4u);
    EXPECT_EQ(stats.idleTimeout, std::chrono::minutes(20));
    EXPECT_EQ(server.GetMinThreads(), 4u);
    EXPECT_EQ(server.GetIdleThreadTimeout(), std::chrono::minutes(20));

    QZ_TDict const info = DebugInfo(server);
    EXPECT_TRUE(static_cast<bool>(info["UseThreadPool"]));
    EXPECT_EQ(static_cast<unsigned int>(info["MinThreads"]), 4u);
    EXPECT_EQ(static_cast<unsigned int>(info["NumberThreads"]), 4u);
    EXPECT_EQ(static_cast<int>(info["IdleTimeoutMinutes"]), 20);
}

TEST_F(ServerEnvironment, PoolSettersReachTheRunningPool) {
    QZM_TServer server;
    ASSERT_NE(server.Impl().WorkerPool(), nullptr);
    server.SetMinThreads(2);
    server.SetMaxThreads(7);
    server.SetIdleThreadTimeout(std::chrono::minutes(3));
    EXPECT_EQ(server.GetMinThreads(), 2u);
    EXPECT_EQ(server.GetMaxThreads(), 7u);
    EXPECT_EQ(server.GetIdleThreadTimeout(), std::chrono::minutes(3));
    // The getters alone could be answered from values the server keeps, as they are without a
    // pool; the statistics show that the pool itself took the new limits.
    ThreadPool::Stats const stats = server.Impl().WorkerPool()->GetStats();
    EXPECT_EQ(stats.minThreads, 2u);
    EXPECT_EQ(stats.maxThreads, 7u);
    EXPECT_EQ(stats.idleTimeout, std::chrono::minutes(3));
}

}  // namespace
