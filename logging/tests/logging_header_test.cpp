/*
 * Checks the text put in front of lines written to std::clog: headers, indentation, the default
 * and short forms, and their removal. The tests point std::clog at a string, let SetFormatter put
 * a buffer in front of it, write, and compare what arrived. Teardown runs the other way round:
 * ResetFormatter first, then the console's buffer. The formatter and the buffer of std::clog are
 * shared by the whole process, so a test that left them changed would alter the next one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iomanip>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "logging/Logging.h"

#include "logging_test_support.h"

namespace {

// Declared first, so that it also holds when the whole program runs in one process: the clock
// and the thread numbering start with their first use.
TEST(LogFirstUse, ClockStartsAtZeroAndThreadsCountInOrderOfFirstUse) {
    std::stringbuf captured;
    std::streambuf* const console = std::clog.rdbuf(&captured);
    Logging::SetFormatter(Logging::DefaultFormatter);
    std::clog << "x\n";
    Logging::ResetFormatter();
    std::clog.rdbuf(console);
    logging_test::DefaultHeader header;
    // std::clog is back on the console by now, so a failed ASSERT can return without leaving it on
    // the local buffer.
    ASSERT_TRUE(logging_test::ParseDefaultHeader(captured.str(), header)) << captured.str();
    // The default header counts threads from 1, while ThreadIndex and the short header count from
    // 0, so the same thread shows as "1" here and as "@00" below.
    EXPECT_EQ(header.thread, "1");
    EXPECT_EQ(header.clock, "0.000");
    EXPECT_EQ(header.text, "x\n");
    EXPECT_EQ(Logging::ShortFormatter(), "[   0.000@00] : ");

    // 99 is neither expected index, so it would show that the thread had not stored its own; the
    // join makes reading it safe from a race.
    std::uint64_t other = 99;
    std::thread([&other] { other = Logging::ThreadIndex(); }).join();
    EXPECT_EQ(other, 1u);
    EXPECT_EQ(Logging::ThreadIndex(), 0u);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    double const later = Logging::Clock();
    EXPECT_GE(later, 0.030);
    EXPECT_LT(later, 5.0);
    double const millis = later * 1000.0;
    // The clock moves in whole milliseconds; the tolerance only absorbs the rounding of the
    // multiplication.
    EXPECT_NEAR(millis, std::round(millis), 1e-6);
}

// std::clog writing into a string for the test's duration, with any header buffer removed at
// the end.
class LineHeader : public ::testing::Test {
  protected:
    LineHeader() : console_(std::clog.rdbuf(&captured_)) {}
    ~LineHeader() override {
        // Has to come before the console is restored, since it puts back the buffer that
        // SetFormatter found, here captured_.
        Logging::ResetFormatter();
        std::clog.rdbuf(console_);
        std::clog.clear();
    }

    std::string Captured() const { return captured_.str(); }

    // Declared before console_, whose initializer hands this buffer to std::clog; members are
    // built in order of declaration.
    std::stringbuf captured_;
    std::streambuf* console_;
};

TEST_F(LineHeader, EveryLineStartsWithTheHeader) {
    Logging::SetFormatter([] { return std::string("H: "); });
    EXPECT_EQ(Captured(), "");  // nothing for an empty stream
    std::clog << "one";
    std::clog << " line" << '\n';
    std::clog.put('x').put('\n');
    // The header comes with a line's first character, not after a newline: four lines give four
    // headers, the empty one included, and the unfinished "c" has its own.
    std::clog << "a\nb\n\nc";
    EXPECT_EQ(Captured(), "H: one line\nH: x\nH: a\nH: b\nH: \nH: c");
}

TEST_F(LineHeader, HeaderAndIndentationForms) {
    struct Case {
        const char* name;
        std::function<std::string()> formatter;
        int indentation;
        const char* expected;
    };
    // Depth 2 gives "H: " plus four blanks. Without a formatter even depth 2 adds nothing, as the
    // blanks are written together with the header.
    Case const cases[] = {
        {"no formatter", {}, 2, "a\nb\n"},
        {"empty header still indents", [] { return std::string(); }, 1, "  a\n  b\n"},
        {"header then two blanks per step", [] { return std::string("H: "); }, 2,
         "H:     a\nH:     b\n"},
        {"negative depth writes no blanks", [] { return std::string("H: "); }, -1, "H: a\nH: b\n"},
    };
    for (const Case& c : cases) {
        captured_.str("");
        for (int i = 0; i < c.indentation; ++i) {
            Logging::IncreaseIndentation();
        }
        for (int i = 0; i > c.indentation; --i) {
            Logging::DecreaseIndentation();
        }
        Logging::SetFormatter(c.formatter);
        std::clog << "a\nb\n";
        // Undoes the row's steps, as the depth outlives the formatter and would add to the next
        // row's.
        for (int i = 0; i < c.indentation; ++i) {
            Logging::DecreaseIndentation();
        }
        for (int i = 0; i > c.indentation; --i) {
            Logging::IncreaseIndentation();
        }
        EXPECT_EQ(Captured(), c.expected) << c.name;
        Logging::ResetFormatter();
    }
}

TEST_F(LineHeader, SecondFormatterReplacesTheFirstAndResetRestoresTheBuffer) {
    Logging::ResetFormatter();  // nothing installed: nothing happens
    EXPECT_EQ(std::clog.rdbuf(), &captured_);

    Logging::SetFormatter([] { return std::string("1: "); });
    std::streambuf* const inserter = std::clog.rdbuf();
    EXPECT_NE(inserter, &captured_);
    Logging::SetFormatter([] { return std::string("2: "); });
    // The second call swaps the function inside the installed buffer instead of stacking another,
    // so one ResetFormatter is enough below.
    EXPECT_EQ(std::clog.rdbuf(), inserter);
    std::clog << "x\n";
    Logging::ResetFormatter();
    EXPECT_EQ(std::clog.rdbuf(), &captured_);
    std::clog << "y\n";
    EXPECT_EQ(Captured(), "2: x\ny\n");
}

// A destination that takes nothing.
class RefusingBuffer : public std::streambuf {
  protected:
    // With no put area every character ends up here, and eof reports it as not written.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST_F(LineHeader, RefusedHeaderFailsTheWrite) {
    RefusingBuffer refusing;
    std::clog.rdbuf(&refusing);
    Logging::SetFormatter([] { return std::string("H: "); });
    std::clog << "x";
    EXPECT_TRUE(std::clog.bad());
    // Done while refusing still exists; it is a local and is gone when the fixture's destructor
    // runs.
    Logging::ResetFormatter();
    EXPECT_EQ(std::clog.rdbuf(), &refusing);
    EXPECT_FALSE(std::clog.bad());  // a buffer replacement clears the error state
}

TEST_F(LineHeader, DefaultFormatterOfTheFirstLine) {
    std::time_t const before = std::time(nullptr);
    Logging::SetFormatter(Logging::DefaultFormatter);
    std::clog << "started\n";
    std::time_t const after = std::time(nullptr);

    std::string const line = Captured();
    logging_test::DefaultHeader header;
    ASSERT_TRUE(logging_test::ParseDefaultHeader(line, header)) << line;
    EXPECT_EQ(header.text, "started\n");
    std::tm parsed{};
    std::istringstream(header.timeStamp) >> std::get_time(&parsed, "%Y-%m-%d %H:%M:%S");
    // get_time leaves this field alone, and its 0 would mean standard time, an hour off in summer;
    // -1 lets mktime find out.
    parsed.tm_isdst = -1;
    std::time_t const stamped = std::mktime(&parsed);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    EXPECT_EQ(Logging::RemoveFormatting(line), "started\n");
}

TEST(LogFormatting, RemoveFormattingTakesTheTextAfterTheFirstColonBlank) {
    struct Case {
        const char* line;
        const char* text;
    };
    // The colons inside a time such as 03:04:05 have no blank after them, so the first match is
    // the header's end, and a later ": " stays in the text.
    Case const cases[] = {
        {"2025-01-02 03:04:05 in thread 3 at 12.345s: [Main] a: b", "[Main] a: b"},
        {"[   1.000@02] : x", "x"},
        {"no header", "no header"},
        {"a:b", "a:b"},
        {": ", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Logging::RemoveFormatting(c.line), c.text) << c.line;
    }
}

}  // namespace
