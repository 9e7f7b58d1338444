/*
 * Checks report growth, text escaping, environment reading and whole collections. The small tests
 * call one function directly, while those built on Collection first lay out a temporary tree whose
 * filter files admit nothing, so that the report can be compared with fixed text. A handle carries
 * its report and error text from call to call, and the collection tests therefore also fix when
 * that state adds up, when it is dropped and which result code goes with it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "xvsi.h"
#include "xvsi_data.h"
#include "xvsi_fixture.h"

using xvsi_test::FixtureSources;
using xvsi_test::FixtureTree;
using xvsi_test::Handle;

namespace {

// Capacity grows in steps of 409600 bytes, and the terminating NUL needs one of them. So 409599
// characters just fit in the first step, while 409600 need 409601 bytes and bring the capacity to
// 819200.
struct GrowthCase {
    const char* name;
    int characters;
    int capacity;
};

class BufferGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(BufferGrowth, GrowsInWholeSteps) {
    Handle handle;
    const std::string text(static_cast<std::size_t>(GetParam().characters), 'x');
    DoWriteLine(handle.data(), -1, text.c_str());
    EXPECT_EQ(handle.data()->report.capacity, GetParam().capacity);
    EXPECT_EQ(handle.data()->report.length, GetParam().characters);
    EXPECT_EQ(handle.Report(), text);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BufferGrowth,
                         testing::Values(GrowthCase{"fits", 409599, 409600},
                                         GrowthCase{"one_step", 409600, 819200},
                                         GrowthCase{"two_steps", 819200, 1228800}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BufferGrowth, LinesAppendToWhatIsThereAndGrowOnce) {
    Handle handle;
    const std::string first(409590, 'a');
    DoWriteLine(handle.data(), -1, first.c_str());
    DoWriteLine(handle.data(), 4, "<tenchars>");  // 409590 + 4 + 10 = 409604
    EXPECT_EQ(handle.data()->report.capacity, 819200);
    EXPECT_EQ(handle.Report(), first + "    <tenchars>");
}

struct EscapeCase {
    const char* name;
    std::string in;
    int escape;
    std::string out;
};

class Escaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, ReplacesTheFourMarkupCharactersOnly) {
    EXPECT_EQ(std::string(DoConvertTextA(GetParam().in.c_str(), GetParam().escape)),
              GetParam().out);
}

// The apostrophe stays as it is, and escape 0 gives a plain copy. Bytes that are not valid UTF-8,
// a lone \xff or a sequence cut off at the end, become U+FFFD. A thousand quotes grow to 6000
// characters, so the result cannot be sized by the input.
INSTANTIATE_TEST_SUITE_P(
    Texts, Escaping,
    testing::Values(
        EscapeCase{"markup", "a<b & c>d \"q\" 'x'", 1, "a&lt;b &amp; c&gt;d &quot;q&quot; 'x'"},
        EscapeCase{"copy_without_flag", "a<b&\"", 0, "a<b&\""},
        EscapeCase{"only_quotes", std::string(1000, '"'), 1,
                   [] {
                       std::string s;
                       for (int i = 0; i < 1000; ++i)
                           s += "&quot;";
                       return s;
                   }()},
        EscapeCase{"utf8_kept", "Z\xc3\xbcrich \xe2\x82\xac", 1, "Z\xc3\xbcrich \xe2\x82\xac"},
        EscapeCase{"invalid_utf8_replaced", "a\xff<b", 1, "a\xef\xbf\xbd&lt;b"},
        EscapeCase{"cut_sequence_replaced", "end\xc3", 1, "end\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first check compares addresses, not contents. The last call shows that escaping works again
// after a null.
TEST(Escaping, EmptyTextComesBackAsTheSamePointerAndNullReleases) {
    const char* empty = "";
    EXPECT_EQ(DoConvertTextA(empty, 1), empty);
    EXPECT_EQ(DoConvertTextA(nullptr, 1), nullptr);
    EXPECT_STREQ(DoConvertTextA("<", 1), "&lt;");
}

// Two collectors on two threads: each thread's escaped text stays its own.
TEST(Escaping, ThreadsDoNotShareTheResult) {
    const auto run = [](const std::string& in, const std::string& out, int& wrong) {
        for (int i = 0; i < 20000; ++i) {
            // The pointer is held across a yield before it is compared, which gives the other
            // thread time to overwrite the text if the two shared a buffer.
            const char* first = DoConvertTextA(in.c_str(), 1);
            std::this_thread::yield();
            if (out != first) {
                ++wrong;
            }
        }
    };
    int wrongA = 0;
    int wrongB = 0;
    std::thread a(
        run, std::string(300, '<'),
        [] {
            std::string s;
            for (int i = 0; i < 300; ++i)
                s += "&lt;";
            return s;
        }(),
        std::ref(wrongA));
    std::thread b(run, std::string("a&b"), std::string("a&amp;b"), std::ref(wrongB));
    a.join();
    b.join();
    EXPECT_EQ(wrongA, 0);
    EXPECT_EQ(wrongB, 0);
}

// Four characters and the NUL need five bytes: size 4 returns 0 and leaves the buffer as it was,
// size 6 copies and returns the length 4. An unset variable also gives 0.
TEST(EnvironmentVariable, CopiesOnlyValuesThatFit) {
    xvsi_test::ScopedEnv env("XVSI_TEST_VARIABLE", "abcd");
    char buffer[8] = "old";
    EXPECT_EQ(GetEnvironmentVariableReg("XVSI_TEST_VARIABLE", buffer, 4), 0);
    EXPECT_STREQ(buffer, "old");
    EXPECT_EQ(GetEnvironmentVariableReg("XVSI_TEST_VARIABLE", buffer, 6), 4);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(GetEnvironmentVariableReg("XVSI_TEST_UNSET_VARIABLE", buffer, 8), 0);
}

class Collection : public testing::Test {
  protected:
    Collection() : sources(tree) {
        // Both filter files in the program folder's resources, each admitting nothing.
        tree.Write("Resources/SWFilter.txt", "# nothing\n");
        tree.Write("Resources/QuarnelSWFilter.txt", "# nothing\n");
        tree.Script("bin/dpkg-query", "exit 0\n");
    }
    // Has to stay the first member: sources takes its root and program its bin folder while they
    // are being built, and members are built in the order of declaration.
    FixtureTree tree;
    FixtureSources sources;
    xvsi_test::ScopedEnv program{"QZ_PROG_XVSIS_V010", tree.Path("bin")};
};

// The base indent of 6 goes before each header line. The clock stands at 13:04:05 GMT, and the
// fixture's offset of 3600 seconds makes it 14:04:05.
TEST_F(Collection, HeaderAtTheBaseIndent) {
    Handle handle(&sources);
    char* text = nullptr;
    int length = 0;
    EXPECT_EQ(XVSI_GetSysInformation(handle.get(), 6, &text, &length), 0) << handle.Errors();
    const std::string report(text);
    EXPECT_EQ(report.substr(0, report.find("</header>\n") + 10),
              "      <header>\n"
              "        <schemaversion>0.2.9</schemaversion>\n"
              "        <versionnumber>0.33</versionnumber>\n"
              "        <date>2026-01-01</date>\n"
              "        <time>14:04:05</time>\n"
              "      </header>\n");
    EXPECT_EQ(length, static_cast<int>(report.size()) + 1);
    EXPECT_STREQ(XVSI_GetXMLHeader(handle.get()), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
    EXPECT_EQ(std::strlen(XVSI_GetXMLHeader(handle.get())), 40u);
}

TEST_F(Collection, SecondCollectionAppendsUntilFreed) {
    Handle handle(&sources);
    char* text = nullptr;
    int first = 0;
    int second = 0;
    XVSI_GetSysInformation(handle.get(), 0, &text, &first);
    XVSI_GetSysInformation(handle.get(), 0, &text, &second);
    // Each length counts one NUL: a report of n characters gives n + 1, two in a row give 2n + 1,
    // which is 2 * (n + 1) - 1.
    EXPECT_EQ(second, 2 * first - 1);
    XVSI_FreeSysInformation(handle.get());
    EXPECT_EQ(handle.data()->report.data, nullptr);
    XVSI_GetSysInformation(handle.get(), 0, &text, &second);
    EXPECT_EQ(second, first);
}

TEST_F(Collection, ErrorsMakeItOneAndStayReadableUntilFreed) {
    // An empty filter file still counts as found, so only the removed one is reported.
    tree.Write("Resources/SWFilter.txt", "");
    std::filesystem::remove(tree.Path("Resources/QuarnelSWFilter.txt"));
    Handle handle(&sources);
    char* text = nullptr;
    int length = 0;
    EXPECT_STREQ(XVSI_GetSysInformationError(handle.get()), "");
    EXPECT_EQ(XVSI_GetSysInformation(handle.get(), 0, &text, &length), 1);
    EXPECT_EQ(handle.Errors(), "Did not find the QuarnelSWFilter.txt file.\n");
    EXPECT_NE(std::string(text).find("<xvsoftware>\n</xvsoftware>\n"), std::string::npos);
    XVSI_FreeErrorInformation(handle.get());
    EXPECT_EQ(XVSI_GetSysInformationError(handle.get()), nullptr);
}

void* FailingAllocation(std::size_t) {
    return nullptr;
}

TEST_F(Collection, ReportThatCannotGrowFailsTheCollection) {
    Handle handle(&sources);
    // Leaves room for 99 more characters in the first 409600 bytes, fewer than the header alone
    // takes, so the collection has to grow the report.
    const std::string filler(409500, 'x');
    DoWriteLine(handle.data(), -1, filler.c_str());
    handle.data()->allocate = FailingAllocation;
    // Both start with junk so that the reset to null and 0 can be seen.
    char* text = reinterpret_cast<char*>(1);
    int length = 5;
    EXPECT_EQ(XVSI_GetSysInformation(handle.get(), 0, &text, &length), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(handle.Errors(), "Extension system information data buffer allocation failed");
    EXPECT_EQ(handle.data()->report.data, nullptr);
}

}  // namespace
