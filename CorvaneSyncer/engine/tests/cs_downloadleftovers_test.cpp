// The temporary files of killed downloads: which names are the engine's own, and which files in
// TEMP the start-up may take away.
#include "cs_downloadleftovers.h"
#include "cs_syncer.h"
#include "qz_writers.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <unistd.h>

#include <set>
#include <string>

namespace fs = boost::filesystem;
using CorvaneSyncer::IsTemporaryDownloadName;
using CorvaneSyncer::RemoveDownloadLeftovers;
using CorvaneSyncer::TemporaryDownloadPath;

namespace {

// Repeats the round trip 200 times because successive calls give different names, so a generated
// form that the recogniser rejects has many chances to turn up. The failing name is printed with
// the failure.
TEST(TemporaryDownloadNames, EveryNameTheEngineMakesIsRecognised) {
    for (int i = 0; i < 200; ++i) {
        std::string const name = TemporaryDownloadPath("/TEMP").filename().string();
        EXPECT_TRUE(IsTemporaryDownloadName(name)) << name;
    }
}

TEST(TemporaryDownloadNames, NothingElseIs) {
    // The accepted shape is four groups of four lowercase hex digits and then a decimal number.
    // The number may be a single 0 or as large as 18446744073709551615, the highest unsigned
    // 64-bit value.
    EXPECT_TRUE(IsTemporaryDownloadName("09af-b1c2-0000-ffff-0"));
    EXPECT_TRUE(IsTemporaryDownloadName("09af-b1c2-0000-ffff-18446744073709551615"));
    // These names mostly sit one step from a valid one: the number missing, an upper-case or
    // non-hex digit, a group short, a suffix, a misplaced separator, a leading dot or a trailing
    // space.
    for (char const* name :
         {"", "plan.dwg", "09af-b1c2-0000-ffff-", "09af-b1c2-0000-ffff", "09AF-b1c2-0000-ffff-1",
          "09ag-b1c2-0000-ffff-1", "09af-b1c2-0000-1", "09af-b1c2-0000-ffff-1.part",
          "09af-b1c2-0000-ffff-1a", "09af-b1c2-0000-ffff--1", "09afb-1c2-0000-ffff-1",
          "09af_b1c2-0000-ffff-1", ".09af-b1c2-0000-ffff-1", "09af-b1c2-0000-ffff-1 "})
        EXPECT_FALSE(IsTemporaryDownloadName(name)) << '"' << name << '"';
}

class DownloadLeftovers : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / fs::unique_path("cs-leftovers-%%%%%%%%");
        temp_ = root_ / "TEMP";
        fs::create_directories(temp_);
        fs::create_directories(root_ / "outside");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The unnamed stream closes at the end of its statement, so the file is no longer open for
    // writing when a test sweeps the folder. The parent folder has to exist already.
    fs::path File(fs::path const& path) const {
        fs::ofstream(path) << "part of a download";
        return path;
    }
    // Lists the top level of TEMP without descending, so folders and links count as entries but a
    // file inside a subfolder has to be checked separately.
    std::set<std::string> Left() const {
        std::set<std::string> names;
        for (fs::directory_entry const& entry : fs::directory_iterator(temp_))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path root_;
    fs::path temp_;
};

TEST_F(DownloadLeftovers, OnlyTheUsersOwnTemporaryFilesGo) {
    File(TemporaryDownloadPath(temp_));
    File(TemporaryDownloadPath(temp_));
    File(temp_ / "notes.txt");
    File(temp_ / "09af-b1c2-0000-ffff-7.part");
    // A folder and a link may carry perfectly valid names and still have to stay, as must the file
    // inside the folder and the target of the link.
    fs::create_directory(temp_ / "09af-b1c2-0000-ffff-8");
    File(temp_ / "09af-b1c2-0000-ffff-8" / "09af-b1c2-0000-ffff-9");
    fs::path const target = File(root_ / "outside" / "keep.txt");
    fs::create_symlink(target, temp_ / "09af-b1c2-0000-ffff-10");

    EXPECT_EQ(RemoveDownloadLeftovers(temp_), 2u);
    EXPECT_EQ(Left(), (std::set<std::string>{"notes.txt", "09af-b1c2-0000-ffff-7.part",
                                             "09af-b1c2-0000-ffff-8", "09af-b1c2-0000-ffff-10"}));
    EXPECT_TRUE(fs::exists(temp_ / "09af-b1c2-0000-ffff-8" / "09af-b1c2-0000-ffff-9"));
    EXPECT_TRUE(fs::exists(target));
}

// Two users' agents may share one TEMP folder (a mirror in a shared place); neither takes the
// other's downloads, even where it could (as root).
TEST_F(DownloadLeftovers, AnotherUsersDownloadStays) {
    // Root gives the file to uid 65534. Anyone else tries uid 0, which the system refuses, and the
    // test is then skipped.
    uid_t const other = ::geteuid() == 0 ? 65534 : 0;
    fs::path const theirs = File(TemporaryDownloadPath(temp_));
    if (::chown(theirs.c_str(), other, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    File(TemporaryDownloadPath(temp_));

    EXPECT_EQ(RemoveDownloadLeftovers(temp_), 1u);
    EXPECT_EQ(Left(), std::set<std::string>{theirs.filename().string()});
}

// Another agent of the same user, on another port with the same mirror, may be downloading: the
// file it is writing stays, and goes at the next start once nothing writes it.
TEST_F(DownloadLeftovers, ADownloadStillBeingWrittenStays) {
    fs::path const live = TemporaryDownloadPath(temp_);
    {
        // The writer stays open until the end of this block. The flush puts bytes on disk without
        // closing, so the first sweep meets a live file and the second, after the block, an
        // abandoned one.
        fs::ofstream writer(live);
        writer << "arriving" << std::flush;
        if (!qz_platform::HeldOpenForWriting(live.string()))
            GTEST_SKIP() << "this file system takes no leases";
        File(TemporaryDownloadPath(temp_));
        EXPECT_EQ(RemoveDownloadLeftovers(temp_), 1u);
        EXPECT_EQ(Left(), std::set<std::string>{live.filename().string()});
    }
    EXPECT_EQ(RemoveDownloadLeftovers(temp_), 1u);
    EXPECT_EQ(Left(), std::set<std::string>{});
}

TEST_F(DownloadLeftovers, AMissingFolderRemovesNothing) {
    EXPECT_EQ(RemoveDownloadLeftovers(root_ / "none"), 0u);
    // A plain file in the folder's place also gives 0 and does not throw.
    EXPECT_EQ(RemoveDownloadLeftovers(File(root_ / "plain")), 0u);
}

}  // namespace
