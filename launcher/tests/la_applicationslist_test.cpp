/*
 * Runs ApplicationsList against a real file in a throwaway folder and checks the exact bytes
 * written, the entries read back and the lines logged. The fixture settles the paths; the folder
 * itself appears when a test calls Put or when Write saves a list. Raw contents go through Put
 * into ReadFile, while the test with two lists shows that Write merges into what the file holds by
 * then. The display name test at the end touches no file.
 */
#include "launcher/ApplicationsList.h"

#include "../../CorvaneSyncer/transport/tests/cs_test_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using Launcher::ApplicationsList;
using V = std::vector<std::string>;

namespace {

class ApplicationsListTest : public testing::Test {
  protected:
    void SetUp() override {
        // Only a name is made up here. Nothing exists yet, so a Read before the first Write meets
        // a missing file.
        folder_ = fs::temp_directory_path() / fs::unique_path("la-apps-%%%%%%%%");
        file_ = folder_ / "QuarnelAppLauncher.cfg";
    }
    void TearDown() override { fs::remove_all(folder_); }

    void Put(std::string const& text) {
        // Does nothing when the folder is there already. The temporary stream on the next line
        // closes at the end of its statement, so the text is in the file when Put returns.
        fs::create_directories(folder_);
        std::ofstream(file_.string(), std::ios::binary) << text;
    }
    std::string Content() const {
        std::ifstream in(file_.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t LogLines(std::string const& part) const {
        std::size_t n = 0;
        for (auto const& line : log_.Lines()) {
            // Counts lines, not occurrences: a line holding the text twice adds 1.
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    cs_test::LogCapture log_;
    fs::path folder_;
    fs::path file_;
};

TEST_F(ApplicationsListTest, WrittenCompactlyAndReadBack) {
    ApplicationsList list(file_);
    EXPECT_TRUE(list.Read().empty());
    // A missing file gives an empty list and this message of its own, not the "Error reading" one
    // used for content that cannot be read.
    EXPECT_EQ(LogLines("[QuarnelAppLauncher] QuarnelAppLauncher: Could not read the applications "
                       "list from file: \"" +
                       file_.string() + "\""),
              1u);
    V const entries{"/usr/bin/gimp", "/opt/\xC3\x84rger/app \"x\""};
    EXPECT_EQ(list.Write(entries), entries);
    EXPECT_EQ(Content(),
              "{\"applications\":[{\"applicationPath\":\"/usr/bin/gimp\"},{\"applicationPath\":"
              "\"/opt/\xC3\x84rger/app \\\"x\\\"\"}]}");
    // A fresh object has no entries from the earlier Write, so these can only come from the file.
    EXPECT_EQ(ApplicationsList(file_).Read(), entries);

    EXPECT_TRUE(list.Write({}).empty());
    // An empty list is stored as null, not as []. Reading it back must count as an empty list and
    // not as an error.
    EXPECT_EQ(Content(), "{\"applications\":null}");
    EXPECT_TRUE(ApplicationsList(file_).Read().empty());
    EXPECT_EQ(LogLines("Error reading"), 0u);
    // Nothing but the list is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// `entries` is what must come back even when `error` is set; `error` stands for exactly one logged
// line, its absence for none.
struct FileCase {
    char const* name;
    std::string content;
    V entries;
    bool error;
};

class ApplicationsListFileTest : public ApplicationsListTest,
                                 public testing::WithParamInterface<FileCase> {};

TEST_P(ApplicationsListFileTest, ReadsWhatItCanAndLogsTheRest) {
    FileCase const& c = GetParam();
    Put(c.content);
    EXPECT_EQ(ApplicationsList::ReadFile(file_), c.entries);
    EXPECT_EQ(LogLines("QuarnelAppLauncher: Error reading the applications list from file: \"" +
                       file_.string() + "\""),
              c.error ? 1u : 0u);
}

// Reading stops at the first bad entry and keeps those before it: "/a", 5, "/c" gives only "/a".
// An object in place of the array is accepted and its entries come out by key, so "1" precedes "2"
// whatever the order in the text. A missing key or null means an empty list without an error.
INSTANTIATE_TEST_SUITE_P(
    Files, ApplicationsListFileTest,
    testing::Values(
        FileCase{"Array", "[]", {}, true}, FileCase{"Empty", "", {}, true},
        FileCase{"Null", "null", {}, false}, FileCase{"NoKey", "{}", {}, false},
        FileCase{"NumberSecond",
                 R"({"applications":[{"applicationPath":"/a"},{"applicationPath":5},)"
                 R"({"applicationPath":"/c"}]})",
                 {"/a"},
                 true},
        FileCase{"KeyMissing",
                 R"({"applications":[{"applicationPath":"/a"},{"path":"/b"}]})",
                 {"/a"},
                 true},
        FileCase{"ObjectOfEntries",
                 R"({"applications":{"2":{"applicationPath":"/b"},"1":{"applicationPath":"/a"}}})",
                 {"/a", "/b"},
                 false},
        FileCase{"SingleEntry", R"({"applications":{"applicationPath":"/a"}})", {}, true},
        FileCase{"Broken", R"({"applications":[)", {}, true}),
    [](auto const& info) { return std::string(info.param.name); });

// Two dialogs open at once: each one's changes survive the other's write.
TEST_F(ApplicationsListTest, TwoListsKeepEachOthersChanges) {
    ApplicationsList first(file_);
    first.Write({"/x"});
    ApplicationsList second(file_);
    ASSERT_EQ(first.Read(), V{"/x"});
    ASSERT_EQ(second.Read(), V{"/x"});

    first.Write({"/x", "/a"});
    // Write applies the difference to the list this object last saw. `second` saw /x and now
    // passes /b, so /x goes and /b comes; the file's /x, /a turns into /a, /b.
    EXPECT_EQ(second.Write({"/b"}), (V{"/a", "/b"}));
    EXPECT_EQ(ApplicationsList(file_).Read(), (V{"/a", "/b"}));
    // An edit is a removal and an addition: the entry moves to the end.
    EXPECT_EQ(first.Write({"/x", "/a2"}), (V{"/b", "/a2"}));
}

// Only the last extension is dropped, so my.tool.sh keeps its inner dot. A space goes before a
// capital or a number that starts a word, but not after the single first letter of iTunes.
TEST(ApplicationDisplayName, StemSpacedAtWordStarts) {
    EXPECT_EQ(Launcher::ApplicationDisplayName("/Applications/TextEdit.app"), "Text Edit");
    EXPECT_EQ(Launcher::ApplicationDisplayName("/opt/painter2024.app"), "Painter 2024");
    EXPECT_EQ(Launcher::ApplicationDisplayName("/Applications/iTunes.app"), "ITunes");
    EXPECT_EQ(Launcher::ApplicationDisplayName("/usr/bin/gimp"), "Gimp");
    EXPECT_EQ(Launcher::ApplicationDisplayName("/usr/bin/my.tool.sh"), "My.tool");
    EXPECT_EQ(Launcher::ApplicationDisplayName(".."), "..");
}

}  // namespace
