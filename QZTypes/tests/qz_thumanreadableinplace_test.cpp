// The text readers take their bytes where they lie when the stream underneath is one of the
// library's memory-backed streams, and one read at a time from any other stream. Both ways must
// read the same values, leave the same bytes unread, count the same lines and fail alike.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tblockstream.h"
#include "qz_tdict.h"
#include "qz_thumanreadable_test_support.h"
#include "qz_tlist.h"
#include "qz_untold_stream.h"

QZ_IMPLEMENT_HRTESTNODE()

namespace {

using hrtest::Output;

class InPlaceReading : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        HRTestNode::QZ_ClassObject();
        for (QZ_TClass* cls : {QZ_TAny::QZ_ClassObject(), QZ_TString::QZ_ClassObject(),
                               QZ_TDict::QZ_ClassObject(), QZ_TList::QZ_ClassObject()}) {
            cls->Initialize();
        }
    }
};

using Reader = std::function<std::string(QZ_THumanReadableStream&)>;

// What one read gave: the value (or the failure), the line count after it and the bytes left.
struct Outcome {
    std::string value;
    std::uint32_t line = 0;
    std::string rest;
};

Outcome ReadThrough(QZ_IStream& source, Reader const& read) {
    QZ_THumanReadableStream stream(source);
    Outcome outcome;
    try {
        outcome.value = read(stream);
    } catch (QZ_EHRSyntaxError const& e) {
        outcome.value = std::string("syntax error") + e.QZ_Message().c_str();
    } catch (QZ_EStreamEndReached const&) {
        outcome.value = "end of data";
    }
    outcome.line = stream.LineNr();
    try {
        for (;;) {
            outcome.rest += static_cast<char>(stream.Read());
        }
    } catch (QZ_EStreamEndReached const&) {
    }
    return outcome;
}

// The text read from a memory stream, a block stream and a stream that is neither.
void ExpectSameEveryWay(std::string const& text, Reader const& read) {
    SCOPED_TRACE(text);
    auto const size = static_cast<std::uint32_t>(text.size());
    QZ_TMemoryStream memory;
    memory.Write(text.data(), size);
    memory.Seek(0);
    QZ_TBlockStream block;
    block.Write(text.data(), size);
    block.Seek(0);
    TUntoldStream other(text.data(), text.size());

    Outcome const byByte = ReadThrough(other, read);
    for (QZ_IStream* source :
         {static_cast<QZ_IStream*>(&memory), static_cast<QZ_IStream*>(&block)}) {
        Outcome const inPlace = ReadThrough(*source, read);
        EXPECT_EQ(inPlace.value, byByte.value);
        EXPECT_EQ(inPlace.line, byByte.line);
        EXPECT_EQ(inPlace.rest, byByte.rest);
    }
}

std::string Exact(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

// The object as its type and its text form; reals exactly, as the text form rounds them.
std::string Describe(QZ_IInterface* extracted) {
    std::unique_ptr<QZ_IInterface> object(extracted);
    std::string seen;
    if (auto* any = QZ_CastTo<QZ_TAny>(object.get())) {
        seen = "type " + std::to_string(any->Type()) + " ";
        if (any->Type() == QZ_TAny::kDouble) {
            seen += Exact(static_cast<double>(*any)) + " ";
        } else if (any->Type() == QZ_TAny::kFloat) {
            seen += Exact(static_cast<float>(*any)) + " ";
        }
    }
    if (auto* readable = QZ_CastTo<QZ_IHumanReadable>(object.get())) {
        Output out;
        *out << *readable;
        seen += out.Text();
    }
    return seen;
}

std::string ExtractTwice(QZ_THumanReadableStream& stream) {
    std::string seen = Describe(stream.Extract());
    return seen + " | " + Describe(stream.Extract());
}

TEST_F(InPlaceReading, ExtractReadsAlikeFromEveryStream) {
    Output packed;
    packed->WritePackable(QZ_TString("packed"));
    std::vector<std::string> const texts = {
        // Numbers of every form, and runs the in-place scan must leave to the character reader.
        "12 -7B", "300S 5UX", "+8u -1ul", "9000000000x 7X", "1.5 2.5s", ".5 -.5L", "1e2 1.5e3",
        "0x1.8 +0.5", "1e400 1e-400", "4.9406564584124654e-324 2.2250738585072011e-308",
        "123456789012345678901234567890.5 0.30000000000000004", "-0.0 9007199254740993.0",
        std::string(70, '1') + "X 1", "1E3", "5BX", "1.5X", "1ee", "5q 1", "12\xc2\xa0 3",
        "7\xe2\x84\xaa 1", "- 1", "\x0b 5 6", "5\x0b 6",
        // Words, and the end of a word at bytes that are not ASCII or not there at all.
        "true FALSE", "TrUe illegal", "null NULL", "TRUE\xc3\xa9 1", "tru\xe2\x84\xaa 1", "TRUE",
        std::string(200, 'a') + " 1", "NoSuchClass { }", "HRNoSuchText{}",
        // Strings and characters with every kind of escape.
        "\"a\\\"b\\\\c\\n\\t\\r\\b\" \"\\q\"", "\"\\101\\0617\\u00e9x\" 'c'",
        "\"\\ud83d\\ude00\" \"\\ud83d x\\ude00\"", "\"\\303\\251\" \"a\\000b\"", "\"line\nfeed\" 5",
        "\"\\\nx\" 5", "\"\\u12\" \"\\u\"", "\"abc", "\"x\\", "'\\101' '\\n'", "\"caf\xc3\xa9\" 1",
        // Objects, their frames and white space between tokens.
        "QZ_TDict {\n  [ \"a\" ] = 1\n  [ \"b\" ] = QZ_TList {\n    1.5\n    \"s\"\n  }\n} 2",
        "QZ_TList{1 2}QZ_TList{}", "QZ_TDict { [ 1 ] }", "QZ_TDict { [ \"a\" ] = 1 [ \"a\" ] = 2 }",
        "HRTestNode { 5 HRTestNode { 6 } } 1", "HRTestNode{5}", " \t\r\n\n 7 \n8",
        std::string("\n\0 7 8", 6), "\n\n  }", packed.Text() + " 1", "", "   \n"};
    for (std::string const& text : texts) {
        ExpectSameEveryWay(text, ExtractTwice);
    }
}

TEST_F(InPlaceReading, TypedReadersReadAlikeFromEveryStream) {
    struct Case {
        char const* name;
        Reader read;
        std::vector<std::string> texts;
    };
    auto twice = [](auto read) -> Reader {
        return [read](QZ_THumanReadableStream& stream) {
            std::string const first = read(stream);
            return first + " | " + read(stream);
        };
    };
    std::vector<Case> const cases = {
        {"int",
         twice([](QZ_THumanReadableStream& s) {
             int v = 0;
             s >> v;
             return std::to_string(v);
         }),
         {"  -12 x", "0x1b 017", "+3us 5Q", "3000000000 1", "- 1", "\x0b 5 6", "5BB 1",
          std::string(70, '7') + " 1"}},
        {"long long",
         twice([](QZ_THumanReadableStream& s) {
             long long v = 0;
             s >> v;
             return std::to_string(v);
         }),
         {"5X -9x", "5UXB 1X", "5 1", "0x10X 1X"}},
        {"unsigned long long",
         twice([](QZ_THumanReadableStream& s) {
             unsigned long long v = 0;
             s >> v;
             return std::to_string(v);
         }),
         {"18446744073709551615UX 7U", "-1UX 99999999999999999999UX"}},
        {"double",
         twice([](QZ_THumanReadableStream& s) {
             double v = 0;
             s >> v;
             return Exact(v);
         }),
         {"1.5 -2e3", "  .25 1.5L", "0x1.8 +2.5", "1e400 1.5s", "1.5e 1", "x 1", "1.5SS 1"}},
        {"float",
         twice([](QZ_THumanReadableStream& s) {
             float v = 0;
             s >> v;
             return Exact(v);
         }),
         {"0.1 3.4e39", "1.5S 2"}},
        {"bool",
         twice([](QZ_THumanReadableStream& s) {
             bool v = false;
             s >> v;
             return std::string(v ? "true" : "false");
         }),
         {" tRuE fAlSe", "fals true", "TRUE\xc3\xa9 1", ""}},
        {"char",
         twice([](QZ_THumanReadableStream& s) {
             char v = 0;
             s >> v;
             return std::to_string(static_cast<unsigned char>(v));
         }),
         {"'\\101' 'x'", "'\\400' '\\''", "'ab'"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::string const& text : c.texts) {
            ExpectSameEveryWay(text, c.read);
        }
    }
}

// Decimal reals are converted as the C library converts them, to the last bit, in and out of
// the range of a double; so is the hexadecimal form a run of a generic number may hold.
TEST_F(InPlaceReading, RealsAreTheCLibrarysValues) {
    auto extracted = [](char const* text) {
        hrtest::Input in(text);
        std::unique_ptr<QZ_IInterface> object(in->Extract());
        auto* any = QZ_CastTo<QZ_TAny>(object.get());
        return any != nullptr && any->Type() == QZ_TAny::kDouble ? Exact(static_cast<double>(*any))
                                                                 : std::string("not a double");
    };
    auto expected = [](char const* text) {
        double const v = std::strtod(text, nullptr);
        errno = 0;
        return Exact(v);
    };
    for (char const* text :
         {"0.1", "0.30000000000000004", "2.2250738585072011e-308", "4.9406564584124654e-324",
          "2.4703282292062327e-324", "1e-400", "1e400", "-0.0", "1.7976931348623157e308",
          "1.7976931348623159e308", "9007199254740993.0", "123456789012345678901234567890.5",
          "+0.5", "000000000000000000000000000000000000000000000000001.5"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(extracted(text), expected(text));
        hrtest::Input typed(text);
        double back = 0;
        *typed >> back;
        EXPECT_EQ(Exact(back), expected(text));
    }
    EXPECT_EQ(extracted("0x1.8"), expected("0x1.8"));
    EXPECT_EQ(extracted("-0x1.8e"), expected("-0x1.8e"));
}

}  // namespace
