// QZ_TString storage: the UTF-8 decoder and encoder, the other encodings, the capacity rule, the
// caches and their flags, assignment and appending, unit access and the moved-from state.
#include "qz_tstring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tclass.h"

#include "qz_tstring_test_support.h"

namespace {

using Units = std::u16string;

// Reads through the const index and Length(), so zero units inside the text are kept and no cache
// is built. Tests can therefore check CacheFlags() after calling it.
Units UnitsOf(QZ_TString const& s) {
    Units units;
    for (std::uint32_t i = 0; i < s.Length(); ++i) {
        units.push_back(static_cast<char16_t>(s[static_cast<int>(i)].Unit()));
    }
    return units;
}

using qztest::Make;

// Copies up to the first NUL, so it suits the UTF-8 results, which end at the first zero unit
// anyway. The pointer must not be null.
std::string Bytes(char const* p) {
    return std::string(p);
}

// With all three flags set, neither encoded copy nor the hash is current. This is the state right
// after construction from text and after a change to the text.
constexpr std::uint8_t kAll =
    QZ_TString::kUTF8Stale | QZ_TString::kUTF16Stale | QZ_TString::kHashStale;

// ---- UTF-8 decoding -----------------------------------------------------------------------------

struct DecodeCase {
    // Becomes the suffix of the test name, so it has to be unique within the suite and made of
    // letters and digits.
    char const* name;
    // A std::string so that a case can hold bytes behind a NUL. The test hands over c_str(), so
    // the decoder has to find the end itself.
    std::string bytes;
    // Counts input bytes, not characters or units: a limit of 1 on C3 A9 cuts the character in
    // half and the input is refused.
    unsigned max;
    std::optional<Units> units;  // empty: QZ_EIllegalUTF8Character
};

// Keeps test names short and stable: the default printer dumps the raw bytes, padding included.
void PrintTo(DecodeCase const& c, std::ostream* out) {
    *out << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, BuildsTheUnitsOrRefusesTheWholeInput) {
    DecodeCase const& c = GetParam();
    // The optional separates a valid empty result from a refusal: LimitZero holds an empty text
    // and takes this branch, while nullopt expects the exception.
    if (c.units) {
        QZ_TString const s(c.bytes.c_str(), c.max);
        EXPECT_EQ(UnitsOf(s), *c.units);
        // Capacity follows the number of decoded units, not the number of input bytes, so
        // multi-byte input must not leave a larger buffer than the rule gives.
        EXPECT_EQ(s.Capacity(), QZ_TString::CapacityFor(s.Length()));
        EXPECT_EQ(s.CacheFlags(), kAll);
    } else {
        EXPECT_THROW(QZ_TString(c.bytes.c_str(), c.max), QZ_EIllegalUTF8Character);
    }
}

constexpr unsigned kAllBytes = QZ_TString::kNoLimit;

// F0 9F 98 80 is 0x1F600; less 0x10000 that is 0xF600, whose upper ten bits 0x3D and lower ten
// 0x200 give D83D DE00. F4 90 80 80 is 0x110000; less 0x10000 that leaves 0x100000, whose upper
// part 0x400 does not fit ten bits and is masked to 0, hence D800 DC00. C0 80 gives a real zero
// unit that counts in the length, unlike a NUL byte, which ends the input.
INSTANTIATE_TEST_SUITE_P(
    Utf8, DecodeTest,
    ::testing::Values(
        DecodeCase{"Ascii", "abc", kAllBytes, u"abc"}, DecodeCase{"ByteLimit", "abc", 2, u"ab"},
        DecodeCase{"LimitZero", "abc", 0, u""},
        DecodeCase{"EndsAtNulByte", std::string("ab\0cd", 5), kAllBytes, u"ab"},
        DecodeCase{"TwoBytes", "\xC3\xA9", kAllBytes, u"\u00E9"},
        DecodeCase{"ThreeBytes", "\xE2\x82\xAC", kAllBytes, u"\u20AC"},
        DecodeCase{"FourBytesGiveAPair", "\xF0\x9F\x98\x80", kAllBytes, Units{0xD83D, 0xDE00}},
        DecodeCase{"OverlongNulIsUnitZero", "\xC0\x80", kAllBytes, Units(1, u'\0')},
        DecodeCase{"EncodedSurrogateIsKept", "\xED\xA0\x80", kAllBytes, Units{0xD800}},
        DecodeCase{"AboveUnicodeKeepsTenBits", "\xF4\x90\x80\x80", kAllBytes,
                   Units{0xD800, 0xDC00}},
        DecodeCase{"MixedWithAsciiRuns",
                   "0123456789\xC3\xA9"
                   "0123456789",
                   kAllBytes, u"0123456789\u00E90123456789"},
        DecodeCase{"LoneLeadByte", "\xC3", kAllBytes, std::nullopt},
        DecodeCase{"LeadCutByTheLimit", "\xC3\xA9", 1, std::nullopt},
        DecodeCase{"LoneContinuation", "\x80", kAllBytes, std::nullopt},
        DecodeCase{"WrongContinuation", "\xE2\x82\x41", kAllBytes, std::nullopt},
        DecodeCase{"FourByteCutShort", "\xF0\x9F\x98", kAllBytes, std::nullopt},
        DecodeCase{"ByteF8", "\xF8\x80\x80\x80\x80", kAllBytes, std::nullopt},
        DecodeCase{"MalformedAfterLongAscii", "abcdefghijklmnop\xFF", kAllBytes, std::nullopt}),
    [](auto const& info) { return std::string(info.param.name); });

// Random byte soup: the buffer sized by the counting pass always holds what the decoder stores
// (the sanitizer build checks every write), and whatever decodes is well-formed text again.
TEST(StringDecode, RandomBytesNeverOverrunTheCountedBuffer) {
    // A fixed seed makes std::mt19937 repeat the same sequence, so a failing round can be
    // reproduced.
    std::mt19937 random(5);
    // Holds ASCII, both ends of the continuation range, lead bytes for two, three and four bytes,
    // and two bytes that cannot start a character. Zero is left out because it would end the text
    // early.
    unsigned char const pool[] = {'a',  0x7F, 0x80, 0xBF, 0xC2, 0xC3, 0xDF, 0xE0,
                                  0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF7, 0xF8, 0xFF};
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(random() % 40, 'a');
        for (char& b : bytes) {
            b = static_cast<char>(pool[random() % std::size(pool)]);
        }
        try {
            QZ_TString const s(bytes.c_str());
            // One to three bytes give one unit and four bytes give two, so a decoded text cannot
            // have more units than it had bytes.
            EXPECT_LE(s.Length(), bytes.size());
            ++decoded;
        } catch (QZ_EIllegalUTF8Character const&) {
        }
    }
    // Refused inputs are skipped silently above, so this keeps the test from passing on refusals
    // alone.
    EXPECT_GT(decoded, 100);
}

// ASCII texts take a path of their own (16, 8 and single bytes at a time): every length up to
// past two blocks, whole and cut by a byte limit, and with one non-ASCII character at every
// position, which must send the text down the decoding path.
TEST(StringDecode, AsciiOfEveryLengthAndACharacterAnywhere) {
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string ascii;
        Units units;
        for (std::size_t i = 0; i < n; ++i) {
            // Values run from 0x21 to 0x7F, so no NUL ends the text early. The step of 7 makes
            // neighbours differ, so a block stored at the wrong place shows up.
            ascii.push_back(static_cast<char>(0x21 + (i * 7) % 0x5F));
            units.push_back(static_cast<char16_t>(ascii.back()));
        }
        SCOPED_TRACE(n);
        QZ_TString const whole(ascii.c_str());
        EXPECT_EQ(UnitsOf(whole), units);
        EXPECT_EQ(whole.Capacity(), QZ_TString::CapacityFor(static_cast<std::uint32_t>(n)));
        // For ASCII a byte limit equals a unit count. Lengths 0 and 1 both give a limit of 0,
        // which must produce the empty string.
        QZ_TString const cut(ascii.c_str(), static_cast<unsigned>(n / 2));
        EXPECT_EQ(UnitsOf(cut), units.substr(0, n / 2));
        for (std::size_t at = 0; at <= n; ++at) {
            std::string mixed = ascii;
            // Everything before this position is ASCII, so the byte offset in mixed and the unit
            // offset in expected are the same number.
            mixed.insert(at, "\xC3\xA9");
            Units expected = units;
            expected.insert(at, 1, u'\u00E9');
            EXPECT_EQ(UnitsOf(QZ_TString(mixed.c_str())), expected) << "at " << at;
            // The bad byte goes in front of the two-byte character already inserted, so the
            // refusal has to come after any number of good ASCII bytes from 0 to n.
            mixed.insert(at, "\xFF");
            EXPECT_THROW(QZ_TString(mixed.c_str()), QZ_EIllegalUTF8Character) << "at " << at;
        }
    }
}

TEST(StringDecode, NullPointerIsTheEmptyString) {
    QZ_TString const s(static_cast<char const*>(nullptr));
    EXPECT_EQ(s.Length(), 0u);
    // The empty string still has the smallest buffer. Capacity 0 belongs to the moved-from state,
    // which StringMove checks.
    EXPECT_EQ(s.Capacity(), 16u);
}

TEST(StringDecode, MalformedArgumentLeavesTheTargetUnchanged) {
    QZ_TString s("keep");
    EXPECT_THROW(s = "\xC3", QZ_EIllegalUTF8Character);
    // The valid x comes before the bad byte: appending while decoding would leave "keepx", so the
    // whole argument has to be decoded before the target is touched.
    EXPECT_THROW(s += "x\x80", QZ_EIllegalUTF8Character);
    EXPECT_EQ(s, "keep");
}

// Decoding touches no system call: an errno left by an earlier one is no part of the error.
TEST(StringDecode, TheErrorSaysWhatFailedNotAStaleErrno) {
    errno = ENOENT;
    try {
        QZ_TString const s("\xFF");
        // Without this, a constructor that accepted the byte would leave the try block quietly and
        // the test would pass.
        ADD_FAILURE() << "decoded a stray byte";
    } catch (QZ_EIllegalUTF8Character const& e) {
        // Compares the whole message, so any system error text added to the name fails the test.
        EXPECT_EQ(std::string(e.QZ_Message().c_str()), "QZ_EIllegalUTF8Character");
    }
}

// ---- UTF-8 encoding -----------------------------------------------------------------------------

struct EncodeCase {
    char const* name;
    Units units;
    std::string bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// EncodeCase.
void PrintTo(EncodeCase const& c, std::ostream* out) {
    *out << c.name;
}

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

// The conversion to char* and the c_str() copy are separate ways to the bytes, so both are held to
// the same expected value, as is u8_str().
TEST_P(EncodeTest, CopyAndTemporaryHoldTheSameBytes) {
    EncodeCase const& c = GetParam();
    QZ_TString const s = Make(c.units);
    EXPECT_EQ(Bytes(s.c_str()), c.bytes);
    EXPECT_EQ(Bytes(static_cast<char*>(s)), c.bytes);
    EXPECT_EQ(Bytes(s.u8_str()), c.bytes);
}

// A surrogate without a partner is written as four bytes, as if its low ten bits were the upper
// half of a pair whose lower half is zero. D800 and DC00 both give 0x10000, F0 90 80 80; DBFF
// gives 0x3FF << 10 plus 0x10000, which is 0x10FC00, F4 8F B0 80.
INSTANTIATE_TEST_SUITE_P(
    Utf8, EncodeTest,
    ::testing::Values(
        EncodeCase{"Ascii", u"abc", "abc"},
        EncodeCase{"TwoBytes", Units{0xE9, 0x7FF}, "\xC3\xA9\xDF\xBF"},
        EncodeCase{"ThreeBytes", Units{0x800, 0x20AC, 0xFFFF},
                   "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
        EncodeCase{"Pair", Units{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        EncodeCase{"LoneLowSurrogate", Units{0x41, 0xDC00, 0x42},
                   "A\xF0\x90\x80\x80"
                   "B"},
        EncodeCase{"HighSurrogateAtTheEnd", Units{0x41, 0xD800}, "A\xF0\x90\x80\x80"},
        // A high surrogate pairs only with a low one; the unit after a lone one is kept.
        EncodeCase{"HighSurrogateBeforeAscii", Units{0xD800, 0x41},
                   "\xF0\x90\x80\x80"
                   "A"},
        EncodeCase{"HighSurrogateBeforeHigh", Units{0xD800, 0xD83D, 0xDE00},
                   "\xF0\x90\x80\x80\xF0\x9F\x98\x80"},
        EncodeCase{"HighSurrogateBeforeBmp", Units{0xDBFF, 0x20AC}, "\xF4\x8F\xB0\x80\xE2\x82\xAC"},
        EncodeCase{"StopsAtTheFirstNul", Units{0x41, 0, 0x42}, "A"}),
    [](auto const& info) { return std::string(info.param.name); });

// Holds for well-formed text only. A lone D800 is encoded as F0 90 80 80, which decodes to the two
// units D800 DC00, so the generator emits surrogates in matched pairs.
TEST(StringEncode, WellFormedUtf16RoundTrips) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> kind(0, 4);
    for (int round = 0; round < 200; ++round) {
        Units units;
        for (int i = 0; i < 40; ++i) {
            switch (kind(random)) {
                case 0:
                    // Starts at 1 because c_str() stops at a zero unit and the rest of the text
                    // would be lost.
                    units.push_back(static_cast<char16_t>(1 + random() % 0x7F));
                    break;
                case 1:
                    units.push_back(static_cast<char16_t>(0x80 + random() % 0x780));
                    break;
                case 2:
                    units.push_back(static_cast<char16_t>(0xE000 + random() % 0x2000));
                    break;
                case 3:
                    // Ends at 0xD7FF, just below the surrogates; case 2 takes up again at 0xE000.
                    units.push_back(static_cast<char16_t>(0x800 + random() % 0xD000));
                    break;
                default:
                    units.push_back(static_cast<char16_t>(0xD800 + random() % 0x400));
                    units.push_back(static_cast<char16_t>(0xDC00 + random() % 0x400));
                    break;
            }
        }
        QZ_TString const s = Make(units);
        EXPECT_EQ(UnitsOf(QZ_TString(s.c_str())), units);
    }
}

// The encoder written out unit by unit, for texts of any mix of units.
std::string ReferenceUtf8(Units const& units) {
    std::string out;
    // Splits the value into 3, 6, 6 and 6 bits. For 0x1F600 these are 0, 0x1F, 0x18 and 0, giving
    // F0 9F 98 80.
    auto put4 = [&](std::uint32_t v) {
        out += static_cast<char>(0xF0 | (v >> 18));
        out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    };
    // Stops at the first zero unit, as the encoder under test must, even when more text follows.
    for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        std::uint32_t const c = units[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                   units[i + 1] <= 0xDFFF) {
            // Each half gives ten bits: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            put4(0x10000 + ((c & 0x3FF) << 10) + (units[i + 1] & 0x3FF));
            // The low half is already used. Without this step the next round would write it again
            // as a lone surrogate.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Reached by a low surrogate and by a high one without a partner. Only this unit is
            // consumed, so the one after it is encoded on its own.
            put4(0x10000 + ((c & 0x3FF) << 10));
        } else {
            // Surrogates were taken by the branches above, so this handles 0x800 to 0xD7FF and
            // 0xE000 to 0xFFFF. For example, 0x20AC gives E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

TEST(StringEncode, AnyMixOfUnitsMatchesTheUnitByUnitEncoder) {
    std::mt19937 random(11);
    // Mostly the first and last units of each byte length and of the surrogate ranges, where a
    // wrong comparison would show.
    char16_t const pool[] = {u'a',   0x7F,   0x80,   0x7FF,  0x800,  0x20AC, 0xD7FF,
                             0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFF, 0x0100};
    for (int round = 0; round < 3000; ++round) {
        Units units(random() % 70, u'x');
        for (char16_t& u : units) {
            u = pool[random() % std::size(pool)];
        }
        if (!units.empty() && random() % 4 == 0) {
            // In about a quarter of the rounds a zero unit lands at a random place, so stopping
            // early is tested at varying offsets.
            units[random() % units.size()] = 0;
        }
        QZ_TString const s = Make(units);
        std::string const expected = ReferenceUtf8(units);
        // ASSERT ends the test at the first mismatch and prints the round, which the fixed seed
        // makes repeatable.
        ASSERT_EQ(Bytes(s.c_str()), expected) << round;
        ASSERT_EQ(Bytes(static_cast<char*>(s)), expected) << round;
    }
}

// ---- Other input encodings ----------------------------------------------------------------------

TEST(StringConstruct, CodePoints) {
    // Each element is a whole code point, so this needs a 32-bit wchar_t.
    wchar_t const smiley[] = {0x1F600, 0};
    EXPECT_EQ(UnitsOf(QZ_TString(smiley)), (Units{0xD83D, 0xDE00}));
    wchar_t const mixed[] = {L'a', 0x110000, 0xD800, L'b', 0};
    // 0x110000 lies above the Unicode range and is dropped without an error, while the lone
    // surrogate 0xD800 is kept as a unit.
    EXPECT_EQ(UnitsOf(QZ_TString(mixed)), (Units{u'a', 0xD800, u'b'}));
    // The limit counts input elements, not stored units: the two read are 'a' and the dropped
    // 0x110000, so one unit remains.
    EXPECT_EQ(UnitsOf(QZ_TString(mixed, 2)), Units(u"a"));
    EXPECT_EQ(QZ_TString(static_cast<wchar_t const*>(nullptr)).Length(), 0u);
}

TEST(StringConstruct, Utf16UnitsEndAtNulOrLimit) {
    char16_t const units[] = {u'a', u'b', 0, u'c'};
    EXPECT_EQ(UnitsOf(QZ_TString(units)), Units(u"ab"));
    EXPECT_EQ(UnitsOf(QZ_TString(units, 1)), Units(u"a"));
    unsigned short const shorts[] = {0x20AC, 0};
    EXPECT_EQ(UnitsOf(QZ_TString(shorts)), Units(u"\u20AC"));
    EXPECT_EQ(QZ_TString(static_cast<char16_t const*>(nullptr)).Length(), 0u);
    EXPECT_EQ(UnitsOf(QZ_TString(u8"\u00E9")), Units(u"\u00E9"));
}

TEST(StringConstruct, OneUnitAlsoWhenItIsZero) {
    QZ_TString const s{QZ_TUniChar(0)};
    // A single unit is stored with its length rather than searched for a terminator, so zero
    // counts. The UTF-8 copy still looks empty because encoding stops at it.
    EXPECT_EQ(s.Length(), 1u);
    EXPECT_EQ(s.Capacity(), 16u);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s.wc_str()[0], 0);
}

TEST(StringConstruct, CharIsWidenedAsSigned) {
    QZ_TString s;
    s += static_cast<char>(0xE9);
    s += 'a';
    // The byte 0xE9 as a signed value is -23, which widens to 0xFFE9 and not to U+00E9. Appending
    // a char neither decodes UTF-8 nor maps Latin-1.
    EXPECT_EQ(UnitsOf(s), (Units{0xFFE9, u'a'}));
}

// ---- Capacity -----------------------------------------------------------------------------------

TEST(StringCapacity, Rule) {
    // Up to 2048 the result is the next multiple of 16 above n, beyond that the next multiple of
    // 64. So 100 gives 112 and 2048 gives 2064, but 2049 gives 33 * 64 = 2112. The result exceeds
    // n even when n is itself a multiple: 16 gives 32 and 2112 gives 2176.
    struct {
        std::uint32_t n, capacity;
    } const table[] = {{0, 16},      {15, 16},     {16, 32},     {100, 112},   {2047, 2048},
                       {2048, 2064}, {2049, 2112}, {2111, 2112}, {2112, 2176}, {100000, 100032}};
    for (auto const& row : table) {
        EXPECT_EQ(QZ_TString::CapacityFor(row.n), row.capacity) << row.n;
        // An unsigned number passed to the constructor reserves room and adds no text, which is
        // why the length below stays 0.
        EXPECT_EQ(QZ_TString(row.n).Capacity(), row.capacity) << row.n;
        EXPECT_EQ(QZ_TString(row.n).Length(), 0u);
    }
    EXPECT_EQ(QZ_TString().Capacity(), 16u);
    EXPECT_EQ(QZ_TString::sEmpty.Capacity(), 16u);
    EXPECT_EQ(QZ_TString(std::string(2049, 'x').c_str()).Capacity(), 2112u);
}

TEST(StringCapacity, GrowsByTheRuleAndNeverShrinks) {
    QZ_TString s;
    for (int i = 0; i < 40; ++i) {
        s += 'x';
        // Growth follows the rule exactly instead of doubling: the 16th unit moves the capacity to
        // 32 and the 32nd to 48.
        EXPECT_EQ(s.Capacity(), QZ_TString::CapacityFor(s.Length()));
    }
    std::uint32_t const grown = s.Capacity();
    s.Truncate(3);
    EXPECT_EQ(s.Capacity(), grown);
    EXPECT_EQ(s, "xxx");
    QZ_TString const shorter("a");
    // Copy assignment reuses a buffer that is large enough, so the capacity stays at 48 although
    // one unit needs only 16.
    s = shorter;
    EXPECT_EQ(s.Capacity(), grown);
    s = "b";
    EXPECT_EQ(s.Capacity(), 16u);  // a move takes the temporary's buffer
    QZ_TString copy(QZ_TString(std::string(100, 'y').c_str()));
    EXPECT_EQ(copy.Capacity(), 112u);
}

// Short texts keep their units in small blocks, long ones on the heap (the line lies at 128
// units of capacity). Growing, assigning, moving and editing across it keep every unit, and each
// buffer goes back where it came from (a mismatch is what the address sanitizer reports).
TEST(StringCapacity, TextsCrossBetweenShortAndLongBuffers) {
    auto text = [](std::uint32_t n, char c) { return QZ_TString(std::string(n, c).c_str()); };
    QZ_TString grown;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        char const c = static_cast<char>('a' + i % 26);
        grown += c;
        expected += c;
        ASSERT_EQ(grown.Length(), expected.size());
    }
    EXPECT_STREQ(grown.c_str(), expected.c_str());

    // Lengths around the line: 111 gives a capacity of 112, 112 and 127 give 128, and 128 gives
    // 144. Pairing every length with every other covers both directions and staying on one side.
    std::uint32_t const lengths[] = {0, 5, 111, 112, 127, 128, 129, 300, 3000};
    for (std::uint32_t from : lengths) {
        for (std::uint32_t to : lengths) {
            QZ_TString s = text(from, 'x');
            QZ_TString const other = text(to, 'y');
            s = other;
            EXPECT_EQ(s, other) << from << " -> " << to;
            QZ_TString moved = text(from, 'z');
            moved = text(to, 'w');
            EXPECT_EQ(moved.Length(), to) << from << " -> " << to;
            QZ_TString appended = text(from, 'v');
            appended += other;
            EXPECT_EQ(appended.Length(), from + to) << from << " -> " << to;
            // Taking the tail from the old length checks that the appended units landed directly
            // behind the existing ones, also after a change of buffer.
            EXPECT_EQ(appended.Substring(static_cast<int>(from)), other) << from << " -> " << to;
        }
        // The editing operations build their result in a buffer of their own.
        QZ_TString const edited = text(from, 'a').Replace("a", "bbb");
        // The text triples, so some results cross the line while their source does not: 111 units
        // become 333.
        EXPECT_EQ(edited, text(3 * from, 'b')) << from;
    }
}

// ---- Caches -------------------------------------------------------------------------------------

TEST(StringCache, CopiesAreKeptUntilTheTextChanges) {
    QZ_TString s("h\xC3\xA9llo");
    EXPECT_EQ(s.CacheFlags(), kAll);
    char const* first = s.c_str();
    // Asking for one copy clears only its own flag; the UTF-16 copy and the hash are still
    // unbuilt.
    EXPECT_EQ(s.CacheFlags(), QZ_TString::kUTF16Stale | QZ_TString::kHashStale);
    EXPECT_EQ(s.c_str(), first);
    char16_t const* units = s.wc_str();
    EXPECT_EQ(s.wc_str(), units);
    // Both accessors share one UTF-16 copy and differ only in pointer type, so one flag covers
    // them.
    EXPECT_EQ(s.uc_str(), reinterpret_cast<unsigned short const*>(units));
    EXPECT_EQ(s.CacheFlags(), QZ_TString::kHashStale);
    // The UTF-16 copy has its own storage, apart from the live units, so a change to the text does
    // not reach it until it is rebuilt.
    EXPECT_NE(static_cast<void const*>(units),
              static_cast<void const*>(static_cast<QZ_TUniChar const*>(s)));

    // Truncate counts units: two units remain, which are three bytes in UTF-8. Pointers taken
    // before this line are not used again.
    s.Truncate(2);
    EXPECT_EQ(s.CacheFlags(), kAll);
    EXPECT_STREQ(s.c_str(), "h\xC3\xA9");
    EXPECT_EQ(Units(s.wc_str()), Units(u"h\u00E9"));
    s += "\xE2\x82\xAC";
    EXPECT_STREQ(s.c_str(), "h\xC3\xA9\xE2\x82\xAC");
    // Non-const indexing returns a reference, and the string cannot see what is written through
    // it. The caches therefore have to be marked stale when the reference is handed out.
    s[0] = QZ_TUniChar(u'H');
    EXPECT_EQ(s.CacheFlags(), kAll);
    EXPECT_STREQ(s.c_str(), "H\xC3\xA9\xE2\x82\xAC");
}

TEST(StringCache, Utf16CopyHoldsEmbeddedNuls) {
    QZ_TString const s = Make(Units{u'a', 0, u'b'});
    char16_t const* w = s.wc_str();
    // The explicit count of 4 is three units plus the terminator; building from the pointer alone
    // would stop at the inner zero.
    EXPECT_EQ(Units(w, 4), (Units{u'a', 0, u'b', 0}));
    unsigned short* temp = s;
    EXPECT_EQ(temp[2], u'b');
    EXPECT_EQ(temp[3], 0);
}

TEST(StringCache, CopiesCarryAValidHash) {
    QZ_TString s("abc");
    QZ_TString const fresh(s);
    EXPECT_EQ(fresh.CacheFlags(), kAll);  // no hash yet to carry
    std::uint32_t const h = s.QZ_HashValue(0);
    // With seed 0 each step is h * 0xFFF1 + unit, modulo 2^32. For "abc" it goes 97, then 6355635,
    // then 4110700518, which is 0xF5044FE6.
    EXPECT_EQ(h, 0xF5044FE6u);
    // Of the three caches only the hash travels with a copy; the encoded texts are built again
    // when asked for.
    std::uint8_t const carried = QZ_TString::kUTF8Stale | QZ_TString::kUTF16Stale;
    QZ_TString const copy(s);
    EXPECT_EQ(copy.CacheFlags(), carried);
    QZ_TString assigned("zzz");
    assigned = s;
    EXPECT_EQ(assigned.CacheFlags(), carried);
    // The caller owns the clone. It arrives as an interface pointer, so QZ_Cast has to supply the
    // address of the QZ_TString before the static_cast.
    std::unique_ptr<QZ_IPackable> clone(s.QZ_Clone(nullptr));
    auto const* cloned = static_cast<QZ_TString const*>(clone->QZ_Cast("QZ_TString"));
    ASSERT_NE(cloned, nullptr);
    EXPECT_EQ(cloned->CacheFlags(), carried);
    EXPECT_EQ(cloned->QZ_HashValue(0), h);
    // The kept hash belongs to seed 0: another seed gets its own value.
    EXPECT_EQ(cloned->QZ_HashValue(5), QZ_TString("abc").QZ_HashValue(5));
    EXPECT_NE(cloned->QZ_HashValue(5), h);
    // An operation that builds a longer text starts from the copy but must not keep its hash.
    QZ_TString const longer = s + "d";
    EXPECT_EQ(longer.CacheFlags(), kAll);
}

// The hash is computed several units at a time; it must stay the one-unit-at-a-time value for
// every length (tails of 0..3 units) and seed (the seed's low five bits shift each step), since
// it places the keys of dictionaries and so the order of their packed bytes.
TEST(StringCache, HashIsTheUnitByUnitValueForEveryLengthAndSeed) {
    std::u16string text;
    for (char16_t c = 0; c < 41; ++c) {
        // Odd positions hold large units and even ones small units, so products overflow 32 bits
        // early and swapped neighbours change the result.
        text.push_back(static_cast<char16_t>(c % 2 != 0 ? 0xFFFF - c * 997 : 'a' + c));
    }
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 40, 41}) {
        // Seeds 0 and 32 share a shift of 0, 1 and 33 a shift of 1, and 31 and 0xFFFFFFFF a shift
        // of 31, so the masking to five bits is tested at both ends.
        for (std::uint32_t seed : {0u, 1u, 5u, 31u, 32u, 33u, 0xFFFFFFFFu}) {
            std::uint32_t expected = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Unsigned arithmetic wraps modulo 2^32, and the hash depends on that wrap.
                expected = ((expected * 0xFFF1u) << (seed & 31)) + text[i];
            }
            QZ_TString const s =
                QZ_TString::FromUnits(reinterpret_cast<unsigned short const*>(text.data()),
                                      static_cast<std::uint32_t>(n));
            EXPECT_EQ(s.QZ_HashValue(seed), expected) << n << " units, seed " << seed;
        }
    }
}

TEST(StringCache, AppendingToItselfDoubles) {
    QZ_TString s("ab");
    // The UTF-8 copy and the hash are built first, so the append has something to invalidate.
    s.c_str();
    s.QZ_HashValue(0);
    s += s;
    EXPECT_EQ(s, "abab");
    EXPECT_EQ(s.CacheFlags(), kAll);
    QZ_TString big(std::string(2000, 'q').c_str());
    // Goes from a capacity of 2016 to 4032. The old buffer has to stay alive until its units have
    // been copied, since it is also the source.
    big.Append(big);  // grows past the old buffer while reading from it
    EXPECT_EQ(big.Length(), 4000u);
    EXPECT_EQ(big, std::string(4000, 'q').c_str());
}

// ---- Unit access --------------------------------------------------------------------------------

TEST(StringUnits, NegativeIndexAndOutOfRange) {
    QZ_TString s("abc");
    // The const reference selects the const index operator, which returns unit 0 outside the text.
    QZ_TString const& c = s;
    // A negative index counts from the end: -1 is 3 - 1 = 2, the last unit, and -4 falls before
    // the start.
    EXPECT_EQ(c[-1].Unit(), u'c');
    EXPECT_EQ(c[-3].Unit(), u'a');
    EXPECT_EQ(c[3].Unit(), 0);
    EXPECT_EQ(c[-4].Unit(), 0);
    // Builds the UTF-8 copy so that the check below can show that an out-of-range write leaves it
    // valid.
    s.c_str();
    QZ_TUniChar& scratch = s[10];
    scratch = QZ_TUniChar(u'z');
    EXPECT_EQ(&s[-4], &scratch);  // one shared unit that belongs to no string
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(s.CacheFlags() & QZ_TString::kUTF8Stale, 0);
    s[-1] = QZ_TUniChar(u'C');
    EXPECT_EQ(s, "abC");
}

// ---- Assignment forms ---------------------------------------------------------------------------

TEST(StringAssign, OneCodePoint) {
    QZ_TString s("x");
    QZ_TString const t = s + static_cast<wchar_t>(0x1F600);
    EXPECT_EQ(UnitsOf(t), (Units{u'x', 0xD83D, 0xDE00}));
    EXPECT_EQ(s, "x");
    // An invalid code point leaves the target as it was; it neither empties the string nor throws.
    // Appending one adds nothing.
    s = static_cast<wchar_t>(0x110000);
    EXPECT_EQ(s, "x");
    EXPECT_EQ(UnitsOf(s + static_cast<wchar_t>(0x110000)), Units(u"x"));
    s = static_cast<wchar_t>(0x10000);
    EXPECT_EQ(UnitsOf(s), (Units{0xD800, 0xDC00}));
    s = static_cast<unsigned short>(0x41);
    EXPECT_EQ(s, "A");
    s += u'\u00E9';
    EXPECT_EQ(UnitsOf(s), Units(u"A\u00E9"));
}

TEST(StringAssign, PointerForms) {
    QZ_TString s("a");
    // Assigning null empties the string, whereas appending null further down leaves it unchanged.
    s = static_cast<char const*>(nullptr);
    EXPECT_EQ(s.Length(), 0u);
    unsigned short const units[] = {u'p', u'q', 0};
    s = units;
    s += units;
    s += static_cast<unsigned short const*>(nullptr);
    s += static_cast<char const*>(nullptr);
    EXPECT_EQ(s, "pqpq");
    EXPECT_EQ(s + units, "pqpqpq");
    EXPECT_EQ(s + "\xC3\xA9", "pqpq\xC3\xA9");
}

// ---- Move ---------------------------------------------------------------------------------------

TEST(StringMove, SourceIsLeftWithoutBuffer) {
    QZ_TString s("moved");
    char const* utf8 = s.c_str();
    std::uint32_t const h = s.QZ_HashValue(0);
    QZ_TString t(std::move(s));
    // The same pointer comes back, so the move hands over the built UTF-8 copy along with the
    // units; the hash stays valid too.
    EXPECT_EQ(t.c_str(), utf8);
    EXPECT_EQ(t.CacheFlags() & QZ_TString::kHashStale, 0);
    EXPECT_EQ(t.QZ_HashValue(0), h);
    EXPECT_EQ(s.Length(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(s.Capacity(), 0u);
    // A moved-from string has no stale flags although it owns no buffer, so its flags differ from
    // those of a new empty string.
    EXPECT_EQ(s.CacheFlags(), 0);
    // The unit pointer can still be read in this state and shows a zero unit at once.
    EXPECT_EQ(static_cast<QZ_TUniChar const*>(s)[0].Unit(), 0);

    s = t;  // assignment gives it a buffer again
    EXPECT_EQ(s, "moved");
    EXPECT_EQ(s.Capacity(), 16u);

    QZ_TString u;
    u = std::move(t);
    EXPECT_EQ(u, "moved");
    EXPECT_EQ(t.Capacity(), 0u);  // NOLINT(bugprone-use-after-move)
    t = "again";
    EXPECT_EQ(t, "again");

    // QZ_Move returns a new object that the caller owns, and leaves u without a buffer as the move
    // constructor does.
    std::unique_ptr<QZ_IPackable> taken(u.QZ_Move(nullptr));
    EXPECT_EQ(u.Capacity(), 0u);
    EXPECT_EQ(*static_cast<QZ_TString const*>(taken->QZ_Cast("QZ_TString")), "moved");
}

// ---- Class object -------------------------------------------------------------------------------

TEST(StringClass, NamesAndInterfaces) {
    QZ_TString s("x");
    EXPECT_STREQ(s.ClassName(), "QZ_TString");
    for (char const* name :
         {"QZ_TString", "QZ_TObject", "QZ_IHashable", "QZ_IPackable", "QZ_IPrintable",
          "QZ_IScanable", "QZ_IHumanReadable", "QZ_IInterface"}) {
        EXPECT_NE(s.QZ_Cast(name), nullptr) << name;
    }
    // Names are matched with their case, and a name that does not belong to the class gives null.
    EXPECT_EQ(s.QZ_Cast("qz_tstring"), nullptr);
    EXPECT_EQ(s.QZ_Cast("QZ_TDict"), nullptr);
    EXPECT_EQ(s.QZ_Cast("QZ_TString"), static_cast<void*>(&s));
    std::unique_ptr<QZ_TObject> created(QZ_TString::QZ_Create());
    auto const* made = static_cast<QZ_TString const*>(created->QZ_Cast("QZ_TString"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Length(), 0u);
    EXPECT_EQ(QZ_TString::sLineFeed, "\n");
}

// ---- Case mapping through the string ------------------------------------------------------------

TEST(StringCase, EveryUnitMapsAsTheTablesSay) {
    // Reserves room for all units up front, a capacity of 65600, so the appends below need no
    // growth. The string itself starts empty.
    QZ_TString all(65536u);
    for (unsigned u = 0; u < 65536; ++u) {
        all += QZ_TUniChar(static_cast<unsigned short>(u));
    }
    QZ_TString const upper = all.ToUpper();
    QZ_TString const lower = all.ToLower();
    // Mapping is one unit to one unit, so lengths stay equal. ASSERT protects the index loops
    // below.
    ASSERT_EQ(upper.Length(), 65536u);
    ASSERT_EQ(lower.Length(), 65536u);
    int raised = 0;
    int lowered = 0;
    for (int u = 0; u < 65536; ++u) {
        // Units were appended in order, so the index equals the original unit and any difference
        // means that the mapping changed it.
        raised += upper[u].Unit() != u;
        lowered += lower[u].Unit() != u;
        EXPECT_EQ(upper[u].Unit(), Unicode_ToUpper(static_cast<unsigned short>(u)));
    }
    // Fixed totals of changed units. An edit to the case tables that alters how many units change
    // has to update these numbers.
    EXPECT_EQ(raised, 324);
    EXPECT_EQ(lowered, 343);
    // Works on a copy because MakeUpper changes the string itself, and its caches must be stale
    // afterwards.
    QZ_TString inPlace(all);
    EXPECT_EQ(inPlace.MakeUpper(), upper);
    EXPECT_EQ(inPlace.CacheFlags(), kAll);
}

}  // namespace
