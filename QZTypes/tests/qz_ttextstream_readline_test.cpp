// ReadLine takes plain bytes in place (memory and block streams) or one Read at a time (other
// streams) and leaves the rest to the character path. These tests hold it against the plain
// character-by-character reading built from ReadChar and Unread, over random text full of line
// ends, NULs, cut and overlong sequences, with push-back and byte reads in between. The token
// and span readers and the white-space skipper settle ASCII in place too; they are held against
// the same readers over a stream read byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tblockstream.h"
#include "qz_tdatablock.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qz_ttextstream.h"
#include "qz_tunichar.h"

#include "qz_readline_reference.h"

namespace {

using qztest::Input;
using qztest::Observe;
using qztest::Outcome;
using qztest::Source;
using qztest::Units;

// The reader under test and the reference agree on one read: end, units, position, line number.
void ExpectSameOutcome(Outcome const& x, Outcome const& y) {
    ASSERT_EQ(x.ended, y.ended);
    ASSERT_EQ(x.units, y.units);
    ASSERT_EQ(x.position, y.position);
    ASSERT_EQ(x.lineNr, y.lineNr);
}

// With stretches, runs of ASCII letters lie between the picked bytes, so that lines span
// several blocks of sixteen with sequences and cut ones inside and at their edges.
std::string RandomText(std::mt19937& random, bool stretches = false) {
    // Line ends, NUL, ASCII, complete and cut two- and three-byte sequences, overlong forms of
    // NUL, LF and CR, a surrogate, bytes that only stand for themselves.
    static unsigned char const kBytes[] = {'a',  'b',  ' ',  '\t', 0x00, 0x0A, 0x0D, 0x0A,
                                           0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x80, 0xC0, 0x8A,
                                           0x8D, 0x80, 0xE0, 0xED, 0xA0, 0xF0, 0xFF, 0x7F};
    std::uniform_int_distribution<int> length(0, 48);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kBytes - 1);
    std::string s(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : s) {
        c = static_cast<char>(kBytes[pick(random)]);
    }
    if (!stretches) {
        return s;
    }
    std::string stretched;
    for (char const c : s) {
        stretched += c;
        stretched.append(random() % 24, static_cast<char>('c' + random() % 20));
    }
    return stretched;
}

// ReadLine by value or into one string kept from call to call (whose buffer, UTF-16 copy and
// length must all follow the new line).
std::vector<std::uint16_t> LineUnits(QZ_TTextStream& text, std::uint32_t max, QZ_TString* reused) {
    if (reused == nullptr) {
        return Units(text.ReadLine(max));
    }
    try {
        return Units(text.ReadLine(*reused, max));
    } catch (QZ_EStreamEndReached const&) {
        EXPECT_EQ(reused->Length(), 0u);
        throw;
    }
}

class ReadLineAgainstCharacters : public ::testing::TestWithParam<Source> {};

TEST_P(ReadLineAgainstCharacters, SameLinesPositionsAndCounts) {
    std::mt19937 random(20261221);
    static std::uint32_t const kMax[] = {0, 1, 2, 3, 7, QZ_TTextStream::kNoLimit};
    for (int round = 0; round < 4000; ++round) {
        std::string const bytes = RandomText(random, round >= 3000);
        Input fast(GetParam(), bytes);
        Input slow(GetParam(), bytes);
        QZ_TTextStream& a = fast.Text();
        QZ_TTextStream& b = slow.Text();
        QZ_TString reused;
        for (int op = 0; op < 24; ++op) {
            int const what = static_cast<int>(random() % 10);
            Outcome x;
            Outcome y;
            if (what < 7) {
                std::uint32_t const max = kMax[random() % (sizeof kMax / sizeof kMax[0])];
                QZ_TString* const into = random() % 2 == 0 ? &reused : nullptr;
                x = Observe(a, [&] { return LineUnits(a, max, into); });
                y = Observe(b, [&] { return Units(ReferenceLine(b, max)); });
            } else if (what < 9) {
                unsigned char const pushed[] = {0x0A, 'z', 0xC3, 0xA9, 0x0D};
                std::uint32_t const n = static_cast<std::uint32_t>(random() % 3) + 1;
                std::uint32_t const from = static_cast<std::uint32_t>(random() % 3);
                a.Unread(pushed + from, n);
                b.Unread(pushed + from, n);
                continue;
            } else {
                x = Observe(a, [&] { return std::vector<std::uint16_t>{a.Read()}; });
                y = Observe(b, [&] { return std::vector<std::uint16_t>{b.Read()}; });
            }
            SCOPED_TRACE(::testing::Message() << "round " << round << " op " << op);
            ASSERT_NO_FATAL_FAILURE(ExpectSameOutcome(x, y));
            ASSERT_EQ(x.available, y.available);
        }
    }
}

std::string SourceName(::testing::TestParamInfo<Source> const& info) {
    static char const* const kNames[] = {"Memory", "Block", "Layered"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Sources, ReadLineAgainstCharacters,
                         ::testing::Values(Source::kMemory, Source::kBlock, Source::kLayered),
                         SourceName);

// Longer than the run the reader gathers before appending, and with a limit inside a run.
TEST(ReadLineInPlace, LongLinesAndLimits) {
    std::string line(5000, 'x');
    line[1234] = '\xC3';
    line[1235] = '\xA9';
    std::string const bytes = line + "\r\n" + line + "\n";
    for (std::uint32_t const max : {QZ_TTextStream::kNoLimit, 600u, 1234u, 1235u}) {
        Input fast(Source::kMemory, bytes);
        Input slow(Source::kLayered, bytes);
        QZ_TString reused("short");
        for (int i = 0; i < 20; ++i) {
            QZ_TString* const into = i % 3 == 0 ? nullptr : &reused;
            Outcome x = Observe(fast.Text(), [&] { return LineUnits(fast.Text(), max, into); });
            Outcome y =
                Observe(slow.Text(), [&] { return Units(ReferenceLine(slow.Text(), max)); });
            SCOPED_TRACE(::testing::Message() << "max " << max << " line " << i);
            ASSERT_NO_FATAL_FAILURE(ExpectSameOutcome(x, y));
            if (x.ended) {
                break;
            }
        }
    }
}

// Runs of plain bytes are tested and widened in blocks: a byte that ends the run, or one on the
// edge of the plain range, at every place of a block and of the block after it.
TEST(ReadLineInPlace, EveryByteThatEndsARunAtEveryOffset) {
    std::string const stops[] = {
        "\n",       "\r",   std::string(1, '\0'), "\t",           "\x0E", "\xBF",
        "\xC0\x8A", "\xDF", "\xC3\xA9",           "\xE2\x82\xAC", "\xC3", "\xF0",
        "\x7F",     "\x80", "\xE0\x80\x8D"};
    for (std::string const& stop : stops) {
        for (std::size_t offset = 0; offset < 40; ++offset) {
            std::string const bytes =
                std::string(offset, 'x') + stop + std::string(25, 'y') + "\n" + stop + "z";
            for (std::uint32_t const max : {QZ_TTextStream::kNoLimit, 17u}) {
                Input fast(Source::kMemory, bytes);
                Input slow(Source::kLayered, bytes);
                for (int i = 0; i < 4; ++i) {
                    Outcome x =
                        Observe(fast.Text(), [&] { return Units(fast.Text().ReadLine(max)); });
                    Outcome y = Observe(slow.Text(),
                                        [&] { return Units(ReferenceLine(slow.Text(), max)); });
                    SCOPED_TRACE(::testing::Message()
                                 << "stop " << static_cast<int>(static_cast<unsigned char>(stop[0]))
                                 << " offset " << offset << " max " << max << " line " << i);
                    ASSERT_NO_FATAL_FAILURE(ExpectSameOutcome(x, y));
                    if (x.ended) {
                        break;
                    }
                }
            }
        }
    }
}

TEST(SpanReadersInPlace, AgreeWithTheCharacterPath) {
    // White space in and out of the sets, NUL, line ends, letters of both cases, a sign of the
    // letter-like block, other sequences and lone bytes.
    static char const* const kPieces[] = {
        " ", "\t",   "\n", "\r", "" /* a NUL */, "\x0B",         "a",        "K",    "_",
        "7", "{",    "}",  "\"", "\xC3\xA9",     "\xE2\x84\xAA", "\xC2\xA0", "\x80", "\xC3",
        "~", "\x7F", "!"};
    QZ_TString const space(" \t\n\r", 4);
    QZ_TString const delimiters(" \t\n\r{", 5);
    QZ_TString const word("0123456789_abcdefghijklmnopqrstuvwxyz");
    QZ_TString const folded("A_\xE2\x84\xAA");  // an upper-case letter and a sign outside ASCII
    static std::uint32_t const kMax[] = {QZ_TTextStream::kNoLimit, 1, 3};
    std::mt19937 random(5150);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        int const n = static_cast<int>(random() % 40);
        for (int i = 0; i < n; ++i) {
            char const* piece = kPieces[random() % std::size(kPieces)];
            bytes += *piece == '\0' ? std::string(1, '\0') : std::string(piece);
        }
        Source const fastSource = random() % 2 == 0 ? Source::kMemory : Source::kBlock;
        Input fast(fastSource, bytes);
        Input slow(Source::kLayered, bytes);
        QZ_TTextStream& a = fast.Text();
        QZ_TTextStream& b = slow.Text();
        for (int op = 0; op < 16; ++op) {
            std::uint32_t const max = kMax[random() % std::size(kMax)];
            int const what = static_cast<int>(random() % 6);
            Outcome x;
            Outcome y;
            switch (what) {
                case 0:
                    x = Observe(a, [&] { return Units(a.ReadSpan(max, space)); });
                    y = Observe(b, [&] { return Units(b.ReadSpan(max, space)); });
                    break;
                case 1:
                    x = Observe(a, [&] {
                        if (random() % 2 == 0) {
                            a.SkipSpan(space);
                        } else {
                            a.SkipWhiteSpace();
                        }
                        return std::vector<std::uint16_t>{};
                    });
                    y = Observe(b, [&] {
                        (void)b.ReadSpan(space);
                        return std::vector<std::uint16_t>{};
                    });
                    break;
                case 2:
                    x = Observe(a, [&] { return Units(a.ReadToken(max, delimiters)); });
                    y = Observe(b, [&] { return Units(b.ReadToken(max, delimiters)); });
                    break;
                case 3: {
                    QZ_TString const& set = random() % 2 == 0 ? word : folded;
                    x = Observe(a, [&] { return Units(a.ReadNCSpan(max, set)); });
                    y = Observe(b, [&] { return Units(b.ReadNCSpan(max, set)); });
                } break;
                case 4: {
                    unsigned char const pushed[] = {' ', 'a', 0x0A, 0xC3, 0xA9};
                    std::uint32_t const k = static_cast<std::uint32_t>(random() % 3) + 1;
                    std::uint32_t const from = static_cast<std::uint32_t>(random() % 3);
                    a.Unread(pushed + from, k);
                    b.Unread(pushed + from, k);
                    continue;
                }
                default:
                    x = Observe(a, [&] { return std::vector<std::uint16_t>{a.Read()}; });
                    y = Observe(b, [&] { return std::vector<std::uint16_t>{b.Read()}; });
                    break;
            }
            SCOPED_TRACE(::testing::Message() << "round " << round << " op " << op << " kind "
                                              << what << " max " << max);
            ASSERT_NO_FATAL_FAILURE(ExpectSameOutcome(x, y));
            ASSERT_EQ(x.available, y.available);
            ASSERT_EQ(a.BytesTaken(), b.BytesTaken());
        }
    }
}

// What the tests take, for sets with units outside ASCII and letters of either case.
TEST(SpanReadersInPlace, SetsWithFoldedAndWideMembers) {
    struct Case {
        char const* text;
        char const* set;
        int kind;  // 0 ReadSpan, 1 ReadToken, 2 ReadNCSpan
        char const* expected;
    };
    Case const table[] = {
        {"aA_kKb", "A_K", 2, "aA_kK"},
        {"Ab\xC3\xA9x", "ab\xC3\x89", 2, "Ab\xC3\xA9"},
        {" \xC3\xA9 \xC3\xA9x", " \xC3\xA9", 0, " \xC3\xA9 \xC3\xA9"},
        {"ab\xC3\xA9{", "\xC3\xA9{", 1, "ab"},
        {"  ab c", "c", 1, "  ab "},
    };
    for (Case const& c : table) {
        for (Source const source : {Source::kMemory, Source::kLayered}) {
            Input input(source, c.text);
            QZ_TString const set(c.set);
            QZ_TTextStream& text = input.Text();
            QZ_TString const got = c.kind == 0   ? text.ReadSpan(set)
                                   : c.kind == 1 ? text.ReadToken(set)
                                                 : text.ReadNCSpan(set);
            EXPECT_EQ(std::string(got.c_str()), c.expected) << c.text << " / " << c.set;
        }
    }
}

// The position the bound stream is left at is where the next reader starts.
TEST(ReadLineInPlace, BoundStreamContinuesAfterTheLine) {
    QZ_TMemoryStream memory;
    memory.Write("first\nsecond\r\nthird", 19);
    memory.Seek(0);
    QZ_TTextStream text(memory);
    EXPECT_EQ(std::string(text.ReadLine().c_str()), "first");
    EXPECT_EQ(memory.Position(), 6u);
    EXPECT_EQ(memory.Read(), 's');
    EXPECT_EQ(std::string(text.ReadLine().c_str()), "econd");
    EXPECT_EQ(memory.Position(), 14u);
    EXPECT_EQ(std::string(text.ReadLine().c_str()), "third");
    EXPECT_EQ(text.LineNr(), 2u);
    EXPECT_THROW(text.ReadLine(), QZ_EStreamEndReached);
}

// Into a kept string: its UTF-8 copy follows each line, and a subclass's own line reader is
// the one asked.
TEST(ReadLineInto, KeptStringFollowsAndSubclassesDecide) {
    QZ_TMemoryStream memory;
    memory.Write("a longer first line\nb\n", 22);
    memory.Seek(0);
    QZ_TTextStream text(memory);
    QZ_TString line;
    EXPECT_EQ(std::string(text.ReadLine(line).c_str()), "a longer first line");
    std::uint32_t const capacity = line.Capacity();
    EXPECT_EQ(std::string(text.ReadLine(line).c_str()), "b");
    EXPECT_EQ(line.Capacity(), capacity);
    EXPECT_EQ(line, QZ_TString("b"));

    class Numbered : public QZ_TTextStream {
      public:
        using QZ_TTextStream::QZ_TTextStream;
        using QZ_TTextStream::ReadLine;
        QZ_TString ReadLine(std::uint32_t max) override {
            return QZ_TString("1: ") + QZ_TTextStream::ReadLine(max);
        }
    };
    memory.Seek(0);
    Numbered numbered(memory);
    EXPECT_EQ(std::string(numbered.ReadLine(line).c_str()), "1: a longer first line");
}

}  // namespace
