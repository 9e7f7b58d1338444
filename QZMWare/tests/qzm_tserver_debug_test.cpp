// The server's debug output: the line format under a fixed clock, the level filter, the level
// change line, objects, and requests shown without their arguments below the highest level.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "qz_tdict.h"
#include "qzm_init.h"
#include "qzm_server_test_support.h"
#include "Private/Source/qzm_tserverimpl.h"

namespace {

using qzm_test::RecordingServer;

// Checks what a server writes as debug output and how its debug level filters it. The cases start
// with FormatDebugLine, which needs no server, go on to lines captured from standard output or
// kept by RecordingServer, and end with the text DescribeRequest makes of a request. The suite
// set-up initializes the library and sets the time zone to UTC before the first case, because the
// expected line holds a clock time.
class ServerDebug : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__());
        // Setting TZ is not enough by itself: tzset() makes the C library take it up, so that
        // 07:08:09 is expected whatever zone the machine is in.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(ServerDebug, LineFormatUnderAFixedClock) {
    // 2026-03-05 07:08:09.045 UTC
    auto const at =
        std::chrono::system_clock::from_time_t(1772694489) + std::chrono::milliseconds(45);
    // The id is known only at run time, so the expected prefix is built by streaming the same id.
    std::ostringstream id;
    id << std::this_thread::get_id();
    std::string const thread = "[" + id.str() + "] ";

    struct Case {
        char const* name;
        unsigned short instance;
        char const* text;
        std::string expected;
    };
    // Instances 0 and 1 leave the bare name, while 2 and 12 add "#2" and "#12". A null text leaves
    // nothing after " - ".
    Case const cases[] = {
        {"QZCMS", 0, "hello", "QZCMS" + thread + "05 Mar 07:08:09.045 - hello"},
        {"QZCMS", 1, "hello", "QZCMS" + thread + "05 Mar 07:08:09.045 - hello"},
        {"QZCMS", 2, "hello", "QZCMS#2" + thread + "05 Mar 07:08:09.045 - hello"},
        {"QZMD", 12, nullptr, "QZMD#12" + thread + "05 Mar 07:08:09.045 - "},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(QZM_TServerImpl::FormatDebugLine(QZ_TString(c.name), c.instance,
                                                   std::this_thread::get_id(), at, c.text),
                  c.expected);
    }
}

TEST_F(ServerDebug, AnUnnamedServerWritesUnderTheLocatorNameToStandardOutput) {
    QZM_TServer server;
    ::testing::internal::CaptureStdout();
    server.DBG_Type("written");
    std::string const out = ::testing::internal::GetCapturedStdout();
    // rfind() from position 0 can match only at the start, so the result 0 means that the line
    // begins with the name and the thread's bracket, with no "#" between.
    EXPECT_EQ(out.rfind("QZMD[", 0), 0u) << out;
    EXPECT_NE(out.find(" - written\n"), std::string::npos) << out;
}

TEST_F(ServerDebug, LevelFilterAndLevelChanges) {
    RecordingServer server;
    server.DBG_Type(1, QZ_TString("level one"));
    server.Impl().DBG_Type(QZ_TString("always"));
    EXPECT_FALSE(server.Saw("level one"));
    EXPECT_TRUE(server.Saw("always"));

    server.Impl().SetDebugLevel(10);
    // Setting the same level again must write nothing, which is why the change line is counted
    // once below.
    server.Impl().SetDebugLevel(10);
    server.DBG_Type(10, QZ_TString("level ten"));
    // A level of -1 holds back even lines of level 0, yet the line that tells of the change still
    // comes out.
    server.Impl().SetDebugLevel(-1);
    server.Impl().DBG_Type(0, std::string("silenced"));

    std::vector<std::string> const lines = server.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Changed debug level to 10"), 1);
    EXPECT_TRUE(server.Saw("level ten"));
    EXPECT_TRUE(server.Saw("Changed debug level to -1"));
    EXPECT_FALSE(server.Saw("silenced"));
}

TEST_F(ServerDebug, ObjectsFollowTheirLine) {
    RecordingServer server;
    QZ_TDict object;
    object.Add("K", QZ_TAny(7));
    ::testing::internal::CaptureStdout();
    // The text goes through the server's recorded lines but the object to standard output, so the
    // two are checked in different places.
    server.DBG_TypeObj(0, QZ_TString("the object"), object);
    server.DBG_TypeObj(1, QZ_TString("hidden"), object);
    std::string const out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(server.Saw("the object"));
    EXPECT_FALSE(server.Saw("hidden"));
    EXPECT_NE(out.find('K'), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(ServerDebug, RequestsShowArgumentsOnlyAtTheHighestLevel) {
    RecordingServer server;
    QZ_TDict request;
    request.Add("M", QZ_TAny(QZ_TString("Login")));
    request.Add("P1", QZ_TAny(QZ_TString("secret-password")));
    // 9 is the last level below the highest: the method and the key "P1" are shown there, the
    // value of "P1" is not.
    for (std::int32_t const level : {0, 9}) {
        server.Impl().SetDebugLevel(level);
        std::string const shown = server.Impl().DescribeRequest(request);
        EXPECT_EQ(shown.find("secret-password"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Login"), std::string::npos) << shown;
        EXPECT_NE(shown.find("P1"), std::string::npos) << shown;
    }
    server.Impl().SetDebugLevel(10);
    EXPECT_NE(server.Impl().DescribeRequest(request).find("secret-password"), std::string::npos);
}

}  // namespace
