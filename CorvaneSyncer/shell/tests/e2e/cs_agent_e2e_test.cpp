// The agent program end to end: a file changed on the server is pulled by a sync request on the
// local port, a file made in the mirror and a delete there are pushed by the watcher, and the
// local stop request ends the program.
#include "cs_agent_rig.h"

using namespace cs_e2e;

namespace {

TEST_F(AgentEndToEnd, SyncsBothWaysAndStopsOnTheLocalStopRequest) {
    ASSERT_NO_FATAL_FAILURE(StartStandIn());
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    fs::path const welcome = mirror_ / "Welcome.txt";

    // Pulled by a sync request, then again after it changed on the server.
    {
        auto const answer = Download("Welcome.txt");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->result_int(), 200u) << answer->body();
        EXPECT_EQ(fs::path(answer->body()), welcome);
        EXPECT_EQ(ReadFile(welcome), "Welcome to the demo container.\n");
    }
    auto const later = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       60000;
    ASSERT_EQ(Server(http::verb::post,
                     "/cv/containers/demo@files/Welcome.txt?lmdf=" + std::to_string(later),
                     "Changed on the server.\n")
                  .result_int(),
              200u);
    {
        auto const answer = Download("Welcome.txt");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->result_int(), 200u) << answer->body();
        EXPECT_EQ(ReadFile(welcome), "Changed on the server.\n");
        // With the server's time, so the watcher takes the pulled file for unchanged.
        EXPECT_EQ(fs::last_write_time(welcome), later / 1000);
    }

    // A file made in the mirror reaches the server through the watcher.
    WriteFile(mirror_ / "From the desktop.txt", "Made in the mirror.\n");
    EXPECT_TRUE(WaitUntil(20s, [this] {
        return ServerCopy("From%20the%20desktop.txt") == "Made in the mirror.\n";
    })) << "the new file was not uploaded";

    // So does a delete in the mirror.
    fs::remove(welcome);
    EXPECT_TRUE(WaitUntil(20s, [this] { return !ServerCopy("Welcome.txt").has_value(); }))
        << "the delete was not pushed";
    EXPECT_TRUE(ServerCopy("reports/summary.csv").has_value()) << "the rest stays";
    // Only this test's own change went up: the pulled copies were never pushed back.
    std::string const served = standin_->Output();
    std::size_t posts = 0;
    for (auto at = served.find("POST "); at != std::string::npos;
         at = served.find("POST ", at + 1)) {
        ++posts;
    }
    EXPECT_EQ(posts, 2u) << served;

    // The stop request is answered, then the program stops in order and exits 0.
    auto const answer = AskAgent("POST", "/syncer/stop");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
    EXPECT_TRUE(ExitedWithZero(agent_->WaitExit(15s))) << "the agent did not exit 0 in time";
    std::string const log = ReadFile(LogFile());
    std::size_t at = 0;
    for (char const* line :
         {"[HttpServer] Received request to stop the syncer",
          "[Server] Server has exit the main event loop", "[Server] Stopped", "[Main] Done"}) {
        auto const found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line;
        if (found != std::string::npos) {
            at = found;
        }
    }
    EXPECT_FALSE(AskAgent("GET", "/favicon.ico")) << "the port still answers";

    StopStandIn();
}

}  // namespace

int main(int argc, char** argv) {
    return cs_e2e::RunTests(argc, argv);
}
