/*
 * Checks what the log prints, what it writes to its file and when it moves a full file aside. A
 * temporary file takes the place of standard output and a fixed clock supplies the time, so lines
 * and rotated names can be compared exactly. Each test builds its own Log over the fixture's
 * folder, writes a few lines, then reads back the output, the files or their names.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "xvsissrv_log.h"

using xvsissrv::Log;

namespace {

class LogFile : public testing::Test {
  protected:
    LogFile() {
        char pattern[] = "/tmp/xvsissrv_log_XXXXXX";
        folder = mkdtemp(pattern);
        // Pins the local time zone, so that the fixed clock gives 14:15:02 on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
        out = std::tmpfile();
    }
    ~LogFile() override {
        std::fclose(out);
        std::filesystem::remove_all(folder);
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::string Printed() const {
        // Reads from the start to the end of the stream. Reaching the end matters: C allows
        // writing straight after reading only then or after a repositioning, and the rotation test
        // logs again after calling this.
        std::rewind(out);
        std::string text;
        char chunk[512];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, out)) > 0;) {
            text.append(chunk, got);
        }
        return text;
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename());
        }
        // A directory is listed in no particular order, so the names are sorted before tests
        // compare them.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string folder;
    std::FILE* out;
    // 17 March 2026, 14:15:02 UTC.
    Log::Clock clock = [] { return std::time_t{1773756902}; };
};

TEST_F(LogFile, LinesGoToStandardOutputAndTheFile) {
    Log log(out, clock);
    ASSERT_TRUE(log.InitLogFile(folder + "/xvsissrv.log", 1024));
    log.Info("hello\n");
    log.Extra("raw text");
    // The notice about creating the file is printed but not written to it. Printed lines end in \n
    // and keep the newline "hello" brought along; in the file each line has a single \r\n.
    EXPECT_EQ(Printed(), folder +
                             "/xvsissrv.log does not exist, creating...\n"
                             "17-03-2026 14:15:02 [INFO] hello\n\n"
                             "raw text\n");
    EXPECT_EQ(Read("xvsissrv.log"), "17-03-2026 14:15:02 [INFO] hello\r\nraw text\r\n");
}

TEST_F(LogFile, LongLinesAreCut) {
    Log log(out, clock);
    log.Warn(std::string(600, 'w'));
    // The limit covers the whole printed text, date and level included, not the 600 characters of
    // the message.
    EXPECT_EQ(Printed().size(), 512u);
}

// A file of 1048570 bytes and a 10-byte line pass the 1024 KiB limit: the file moves aside.
TEST_F(LogFile, RotatesWhenTheLineWouldPassTheLimit) {
    std::ofstream(folder + "/xvsissrv.log") << std::string(1048570, 'a');
    Log log(out, clock);
    ASSERT_TRUE(log.InitLogFile(folder + "/xvsissrv.log", 1024));
    EXPECT_NE(Printed().find("xvsissrv.log does exist, size: 1048570...\n"), std::string::npos);
    // Eight characters and \r\n make 10 bytes: 1048570 + 10 = 1048580, over 1048576. The line goes
    // whole into the new file, and the old one gets the time before its extension.
    log.Extra("12345678");
    EXPECT_EQ(Files(), (std::vector<std::string>{"xvsissrv.log", "xvsissrv_20260317_141502.log"}));
    EXPECT_EQ(Read("xvsissrv.log"), "12345678\r\n");
    EXPECT_EQ(Read("xvsissrv_20260317_141502.log").size(), 1048570u);
}

TEST_F(LogFile, AFileMayReachTheLimitExactly) {
    // 1048566 + 10 is exactly 1048576, and a file is moved only when a line would go beyond the
    // limit.
    std::ofstream(folder + "/xvsissrv.log") << std::string(1048566, 'a');
    Log log(out, clock);
    ASSERT_TRUE(log.InitLogFile(folder + "/xvsissrv.log", 1024));
    log.Extra("12345678");
    EXPECT_EQ(Files(), (std::vector<std::string>{"xvsissrv.log"}));
    EXPECT_EQ(Read("xvsissrv.log").size(), 1048576u);
}

TEST_F(LogFile, NameWithoutExtensionRotatesToATrailingDot) {
    Log log(out, clock);
    ASSERT_TRUE(log.InitLogFile(folder + "/servicelog", 1));
    // The limit is 1024 bytes here. This line takes 1022 with its \r\n; "next" needs 6 more, 1028,
    // and causes the move.
    log.Extra(std::string(1020, 'x'));
    log.Extra("next");
    EXPECT_EQ(Files(), (std::vector<std::string>{"servicelog", "servicelog_20260317_141502."}));
}

TEST_F(LogFile, FileThatCannotBeCreated) {
    Log log(out, clock);
    EXPECT_FALSE(log.InitLogFile(folder + "/no/such/x.log", 1024));
    // rfind from position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(log.LastError().rfind("LOGFILE_INIT_ERROR - Creation of log file failed (", 0), 0u);
}

}  // namespace
