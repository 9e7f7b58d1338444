/*
 * Checks what HeldOpenForWriting tells about a file: true while a descriptor is open for writing,
 * false with readers alone, and no value where a lease cannot tell. Each test works in its own
 * temporary folder with one empty file, which TearDown removes.
 */
#include "qz_writers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class WritersTest : public testing::Test {
  protected:
    void SetUp() override {
        // The random suffix keeps test processes that run at the same time out of each other's
        // folders.
        folder_ =
            fs::temp_directory_path() / ("qz-writers-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder_);
        file_ = (folder_ / "f.bin").string();
        int const fd = ::open(file_.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
    std::string file_;
};

TEST_F(WritersTest, AWriterIsSeenUntilItClosesAndReadersNever) {
    auto const before = qz_platform::HeldOpenForWriting(file_);
    if (!before) {
        GTEST_SKIP() << "no leases on this file system";
    }
    EXPECT_FALSE(*before);
    int const reader = ::open(file_.c_str(), O_RDONLY);
    // The reader stays open through the loop, so each false below is measured with a reader
    // present.
    EXPECT_EQ(qz_platform::HeldOpenForWriting(file_), false);
    for (int const mode : {O_WRONLY, O_RDWR, O_WRONLY | O_APPEND}) {
        int const writer = ::open(file_.c_str(), mode);
        ASSERT_GE(writer, 0);
        EXPECT_EQ(qz_platform::HeldOpenForWriting(file_), true) << mode;
        ::close(writer);
        EXPECT_EQ(qz_platform::HeldOpenForWriting(file_), false) << mode;
    }
    ::close(reader);
    // The lease is given back: a writer may open the file at once, without waiting for a break.
    int const writer = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK an open that meets a remaining lease fails at once instead of waiting, so a
    // valid descriptor shows that none is left.
    EXPECT_GE(writer, 0);
    ::close(writer);
}

TEST_F(WritersTest, WhatNoLeaseTellsAboutHasNoAnswer) {
    EXPECT_EQ(qz_platform::HeldOpenForWriting((folder_ / "missing").string()), std::nullopt);
    EXPECT_EQ(qz_platform::HeldOpenForWriting(folder_.string()), std::nullopt);  // a folder
    // The target itself gets an answer in the test above, so the missing one here is due to the
    // link.
    fs::create_symlink(file_, folder_ / "link");
    EXPECT_EQ(qz_platform::HeldOpenForWriting((folder_ / "link").string()), std::nullopt);
}

}  // namespace
