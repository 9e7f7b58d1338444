#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "logging/Logging.h"

namespace {

const char* const MODULE = "Syncer";

// std::clog writing into a string, the levels at their default.
class LogLine : public ::testing::Test {
  protected:
    LogLine() : console_(std::clog.rdbuf(&captured_)) { Logging::ResetAllLevels(); }
    ~LogLine() override {
        Logging::ResetFormatter();
        std::clog.rdbuf(console_);
        std::clog.clear();
        Logging::ResetAllLevels();
    }

    std::string Captured() const { return captured_.str(); }

    std::stringbuf captured_;
    std::streambuf* console_;
};

// An item whose output itself logs a line.
struct LoggingItem {};
std::ostream& operator<<(std::ostream& out, LoggingItem) {
    LOG_LINE(1, "inner");
    return out << "outer item";
}

struct ThrowingItem {};
std::ostream& operator<<(std::ostream&, ThrowingItem) {
    throw std::runtime_error("item failed");
}

TEST_F(LogLine, WholeLinesWithTheHeaderOnEveryLineOfAnItem) {
    Logging::SetFormatter([] { return std::string("H: "); });
    LOG_LINE(1, "one " << 2 << ' ' << 3.5 << " four");
    LOG_LINE_AS("WARN ", 1, "two\nlines");
    LOG_LINE(2, "not written");
    EXPECT_EQ(Captured(), "H: [Syncer] one 2 3.5 four\nH: WARN [Syncer] two\nH: lines\n");
}

TEST_F(LogLine, AnItemThatLogsWritesBothLinesWhole) {
    LOG_LINE(1, "before " << LoggingItem() << " after");
    EXPECT_EQ(Captured(), "[Syncer] inner\n[Syncer] before outer item after\n");
}

TEST_F(LogLine, AnItemThatThrowsWritesNothingAndLeavesLaterLinesWhole) {
    EXPECT_THROW(LOG_LINE(1, "cut " << ThrowingItem()), std::runtime_error);
    LOG_LINE(1, "next");
    EXPECT_EQ(Captured(), "[Syncer] next\n");
}

// Every line starts with the default format state, whatever an earlier line set, and with the
// locale of std::clog (here one that groups thousands).
TEST_F(LogLine, EveryLineStartsWithDefaultFormatAndTheLocaleOfClog) {
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return '\''; }
        std::string do_grouping() const override { return "\3"; }
    };
    LOG_LINE(1, std::hex << std::setfill('*') << std::setprecision(2) << std::fixed << 255);
    LOG_LINE(1, 255 << ' ' << std::setw(5) << 7 << ' ' << 1.0 / 3 << ' ' << true);
    std::locale const previous = std::clog.imbue(std::locale(std::locale::classic(), new Grouping));
    LOG_LINE(1, 1234567);
    std::clog.imbue(previous);
    LOG_LINE(1, 1234567);
    EXPECT_EQ(Captured(),
              "[Syncer] ff\n[Syncer] 255     7 0.333333 1\n[Syncer] 1'234'567\n[Syncer] 1234567\n");
}

TEST_F(LogLine, ALongLineIsWrittenWhole) {
    std::string const text(100000, 'x');
    LOG_LINE(1, text << '|' << text);
    LOG_LINE(1, "short");
    EXPECT_EQ(Captured(), "[Syncer] " + text + '|' + text + "\n[Syncer] short\n");
}

TEST_F(LogLine, AnEmptyViewWritesNothing) {
    std::string_view const none;  // its data() is a null pointer
    LOG_LINE(1, "[" << none << "]");
    EXPECT_EQ(Captured(), "[Syncer] []\n");
}

// The default header, byte for byte, against its printf form "%s in thread %llu at %.3fs: "
// of the same values, sampled at many moments so that the milliseconds take many forms: as
// DefaultFormatter gives it and as the header buffer writes it before a line.
TEST_F(LogLine, DefaultHeaderMatchesItsPrintfForm) {
    Logging::SetFormatter(Logging::DefaultFormatter);
    int compared = 0;
    for (int i = 0; i < 300; ++i) {
        captured_.str("");
        double const before = Logging::Clock();
        std::string const stamp = Logging::TimeStamp();
        std::string const header = Logging::DefaultFormatter();
        LOG_LINE(1, "x");
        if (Logging::Clock() != before || Logging::TimeStamp() != stamp) {
            continue;  // a millisecond or a second went by: no single expected text
        }
        char expected[192];
        std::snprintf(expected, sizeof expected, "%s in thread %llu at %.3fs: ", stamp.c_str(),
                      static_cast<unsigned long long>(Logging::ThreadIndex() + 1), before);
        EXPECT_EQ(header, expected);
        EXPECT_EQ(Captured(), std::string(expected) + "[Syncer] x\n");
        ++compared;
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 70 * (i % 11)));
    }
    EXPECT_GT(compared, 100);
}

}  // namespace
