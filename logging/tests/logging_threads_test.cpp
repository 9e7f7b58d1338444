/*
 * Runs concurrent logging against a real file, then judges it by reading that file back. A
 * temporary state folder and an application name settle where the log goes. Writers tag each line
 * with their number, a running index and a payload of their own letter and length. After the
 * threads have joined and the log object is gone, these tags expose a torn, lost or reordered
 * line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExtraBoostFilesystem/Locations.h"
#include "logging/Logging.h"

#include "logging_test_support.h"

#include "ExtraBoostFilesystem/tests/ebf_test_support.h"

namespace {

const char* const MODULE = "ThreadPool";

// Eight threads log through the whole start-up chain (file, header) while a ninth changes the
// levels of other modules: every line in the file is whole, with its own header, and none is lost.
TEST(LoggingThreads, LinesOfManyThreadsNeverInterleave) {
    ebf_test::TempTree tree;
    ebf_test::ScopedEnv state("XDG_STATE_HOME", (tree.Root() / "state").string());
    ExtraBoostFilesystem::SetApplicationName("threads");
    Logging::ResetAllLevels();
    Logging::SetLevel(MODULE, 10);

    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    {
        Logging::OutputToLogFile log(0);
        Logging::SetFormatter(Logging::DefaultFormatter);
        std::atomic<bool> done{false};
        std::thread changer([&done] {
            for (Logging::Level level = 0; !done.load(); ++level) {
                Logging::SetLevel("Syncer", level % 30);
                Logging::HasLevel("Syncer", 5);
            }
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                // Writer 0 repeats 'a' 40 times and writer 7 repeats 'h' 89 times, so a fragment
                // of another writer's line changes the letter or the length.
                std::string const payload(40 + t * 7, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) {
                    LOG_LINE(10, "writer " << t << " line " << i << " " << payload);
                    // One above the module's level of 10; if it got through, the sscanf below
                    // would not match it.
                    LOG_LINE(11, "never written");
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        // Set only after the writers have joined, so level changes can overlap their whole run.
        done = true;
        changer.join();
        Logging::ResetFormatter();
    }
    ExtraBoostFilesystem::SetApplicationName("");
    Logging::ResetAllLevels();

    std::istringstream lines(ebf_test::ReadFile(tree.Root() / "state" / "Quarnel" / "threads.log"));
    std::map<int, int> nextLine;
    std::map<int, std::string> threadOfWriter;
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        logging_test::DefaultHeader header;
        ASSERT_TRUE(logging_test::ParseDefaultHeader(line, header)) << line;
        int writer = -1;
        int index = -1;
        char payload[128] = {};
        ASSERT_EQ(std::sscanf(header.text.c_str(), "[ThreadPool] writer %d line %d %127s", &writer,
                              &index, payload),
                  3)
            << line;
        ASSERT_TRUE(writer >= 0 && writer < kThreads) << line;
        // A new map entry starts at 0, so each writer's indexes must run 0, 1, 2 without gap or
        // repeat, while writers may mix freely.
        EXPECT_EQ(index, nextLine[writer]++) << line;
        EXPECT_EQ(payload, std::string(40 + writer * 7, static_cast<char>('a' + writer))) << line;
        auto const [known, first] = threadOfWriter.try_emplace(writer, header.thread);
        EXPECT_EQ(known->second, header.thread) << "one thread number per thread";
        ++count;
    }
    // Catches lines missing from a writer's end, which leave no gap in the indexes: 8 * 400 =
    // 3200.
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
