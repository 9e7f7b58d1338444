// Character classes and case mapping checked for every one of the 65,536 units against a model
// built here from class runs and case pairs, plus the UTF-8 forms of single units.
#include "qz_tunichar.h"

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One bit per class. Together they make 0x4F, which leaves 0xB0 as the bits that
// UnusedBitsAreClearInEveryTable expects to be zero.
constexpr unsigned U = 0x01, L = 0x02, P = 0x04, S = 0x08, D = 0x40;

// Both ends are inclusive, and step must not be 0 or the constructor's loop would never end. A
// unit that no run covers, such as 0x00B5, has no class at all.
struct ClassRun {
    unsigned first, last, step, bits;
};

// The classes as runs of units; a step of 2 is an alternating upper/lower stretch.
constexpr ClassRun kClassRuns[] = {
    {0x0000, 0x0020, 1, S}, {0x00A0, 0x00A0, 1, S}, {0x0021, 0x002F, 1, P}, {0x003A, 0x0040, 1, P},
    {0x005B, 0x0060, 1, P}, {0x007B, 0x007E, 1, P}, {0x00A1, 0x00A1, 1, P}, {0x00A7, 0x00A7, 1, P},
    {0x00AB, 0x00AB, 1, P}, {0x00AD, 0x00AD, 1, P}, {0x0030, 0x0039, 1, D}, {0x0041, 0x005A, 1, U},
    {0x00C0, 0x00D6, 1, U}, {0x00D8, 0x00DE, 1, U}, {0x0061, 0x007A, 1, L}, {0x00DF, 0x00F6, 1, L},
    {0x00F8, 0x00FF, 1, L},

    {0x0100, 0x0136, 2, U}, {0x0101, 0x0137, 2, L}, {0x0138, 0x0138, 1, L}, {0x0139, 0x0147, 2, U},
    {0x013A, 0x0148, 2, L}, {0x0149, 0x0149, 1, L}, {0x014A, 0x0176, 2, U}, {0x014B, 0x0177, 2, L},
    {0x0178, 0x0179, 1, U}, {0x017B, 0x017D, 2, U}, {0x017A, 0x017E, 2, L}, {0x0180, 0x0180, 1, L},
    {0x0181, 0x0182, 1, U}, {0x0183, 0x0183, 1, L}, {0x0184, 0x0184, 1, U}, {0x0185, 0x0185, 1, L},
    {0x0186, 0x0187, 1, U}, {0x0188, 0x0188, 1, L}, {0x0189, 0x018B, 1, U}, {0x018C, 0x018D, 1, L},
    {0x018E, 0x0191, 1, U}, {0x0192, 0x0192, 1, L}, {0x0193, 0x0194, 1, U}, {0x0195, 0x0195, 1, L},
    {0x0196, 0x0198, 1, U}, {0x0199, 0x019B, 1, L}, {0x019C, 0x019D, 1, U}, {0x019E, 0x019E, 1, L},
    {0x019F, 0x01A0, 1, U}, {0x01A2, 0x01A4, 2, U}, {0x01A1, 0x01A5, 2, L}, {0x01A6, 0x01A7, 1, U},
    {0x01A8, 0x01A8, 1, L}, {0x01A9, 0x01A9, 1, U}, {0x01AB, 0x01AB, 1, L}, {0x01AC, 0x01AC, 1, U},
    {0x01AD, 0x01AD, 1, L}, {0x01AE, 0x01AF, 1, U}, {0x01B0, 0x01B0, 1, L}, {0x01B1, 0x01B3, 1, U},
    {0x01B4, 0x01B4, 1, L}, {0x01B5, 0x01B5, 1, U}, {0x01B6, 0x01B6, 1, L}, {0x01B7, 0x01B8, 1, U},
    {0x01B9, 0x01BA, 1, L}, {0x01BC, 0x01BC, 1, U}, {0x01BD, 0x01BD, 1, L}, {0x01C4, 0x01C5, 1, U},
    {0x01C6, 0x01C6, 1, L}, {0x01C7, 0x01C8, 1, U}, {0x01C9, 0x01C9, 1, L}, {0x01CA, 0x01CB, 1, U},
    {0x01CC, 0x01CC, 1, L}, {0x01CD, 0x01DB, 2, U}, {0x01CE, 0x01DC, 2, L}, {0x01DD, 0x01DD, 1, L},
    {0x01DE, 0x01EE, 2, U}, {0x01DF, 0x01EF, 2, L}, {0x01F0, 0x01F0, 1, L},

    {0x0386, 0x0386, 1, U}, {0x0388, 0x038A, 1, U}, {0x038C, 0x038C, 1, U}, {0x038E, 0x038F, 1, U},
    {0x0390, 0x0390, 1, L}, {0x0391, 0x03A1, 1, U}, {0x03A3, 0x03AB, 1, U}, {0x03AC, 0x03D1, 1, L},
    {0x03D2, 0x03D4, 1, U}, {0x03D5, 0x03D6, 1, L}, {0x03D7, 0x03D7, 1, P}, {0x03DA, 0x03EE, 2, U},
    {0x03DB, 0x03EF, 2, L}, {0x03F0, 0x03F2, 1, L},

    {0x0401, 0x040C, 1, U}, {0x040E, 0x042F, 1, U}, {0x0430, 0x044F, 1, L}, {0x0451, 0x045C, 1, L},
    {0x045E, 0x045F, 1, L}, {0x0460, 0x0480, 2, U}, {0x0461, 0x0481, 2, L}, {0x0490, 0x04BE, 2, U},
    {0x0491, 0x04BF, 2, L}, {0x04C0, 0x04C0, 1, U}, {0x04C1, 0x04CB, 2, U}, {0x04C2, 0x04CC, 2, L},

    {0x24B6, 0x24CF, 1, U}, {0x249C, 0x24B5, 1, L}, {0x24D0, 0x24E9, 1, L},
};

// Tells which table a pair may write. 01C5 is kLowerOnly: it lowers to 01C6, but 01C6 has to
// upper-case to 01C4. 03A3 with offset 31 is kUpperOnly: 03C2 upper-cases to 03A3, while 03A3
// itself lowers to 03C3 through the run above it.
enum Way { kBoth, kLowerOnly, kUpperOnly };

// Case partners: each upper unit of the run lower-cases to unit + offset and, for kBoth, that
// partner upper-cases back. The class gate of the model decides whether either direction applies,
// so a partner outside every class (such as 0253 for 0181) maps nowhere.
struct CasePair {
    unsigned first, last, step;
    // Signed, because some partners lie below their upper unit: 0x0178 - 121 = 0x00FF.
    int offset;
    Way way;
};

// A step of 3 picks the same position out of each three-unit group: 01C4, 01C7 and 01CA lower by
// +2, and the middle units 01C5, 01C8 and 01CB by +1, so both reach 01C6, 01C9 and 01CC.
constexpr CasePair kCasePairs[] = {
    {0x0041, 0x005A, 1, 32, kBoth},       {0x00C0, 0x00D6, 1, 32, kBoth},
    {0x00D8, 0x00DE, 1, 32, kBoth},       {0x0178, 0x0178, 1, -121, kBoth},
    {0x0100, 0x012E, 2, 1, kBoth},        {0x0130, 0x0130, 1, 1, kBoth},
    {0x0132, 0x0136, 2, 1, kBoth},        {0x0139, 0x0147, 2, 1, kBoth},
    {0x014A, 0x0176, 2, 1, kBoth},        {0x0179, 0x017D, 2, 1, kBoth},
    {0x0181, 0x0181, 1, 0xD2, kBoth},     {0x0182, 0x0184, 2, 1, kBoth},
    {0x0186, 0x0186, 1, 0xCE, kBoth},     {0x0187, 0x0187, 1, 1, kBoth},
    {0x0189, 0x018A, 1, 0xCD, kBoth},     {0x018B, 0x018B, 1, 1, kBoth},
    {0x018E, 0x018E, 1, 0x4F, kBoth},     {0x018F, 0x018F, 1, 0xCA, kBoth},
    {0x0190, 0x0190, 1, 0xCB, kBoth},     {0x0191, 0x0191, 1, 1, kBoth},
    {0x0193, 0x0193, 1, 0xCD, kBoth},     {0x0194, 0x0194, 1, 0xCF, kBoth},
    {0x0196, 0x0196, 1, 0xD3, kBoth},     {0x0197, 0x0197, 1, 0xD1, kBoth},
    {0x0198, 0x0198, 1, 1, kBoth},        {0x019C, 0x019C, 1, 0xD3, kBoth},
    {0x019D, 0x019D, 1, 0xD5, kBoth},     {0x019F, 0x019F, 1, 0xD6, kBoth},
    {0x01A0, 0x01A4, 2, 1, kBoth},        {0x01A7, 0x01A7, 1, 1, kBoth},
    {0x01A9, 0x01A9, 1, 0xDA, kBoth},     {0x01AC, 0x01AC, 1, 1, kBoth},
    {0x01AE, 0x01AE, 1, 0xDA, kBoth},     {0x01AF, 0x01AF, 1, 1, kBoth},
    {0x01B1, 0x01B2, 1, 0xD9, kBoth},     {0x01B3, 0x01B5, 2, 1, kBoth},
    {0x01B7, 0x01B7, 1, 0xDB, kBoth},     {0x01B8, 0x01B8, 1, 1, kBoth},
    {0x01BC, 0x01BC, 1, 1, kBoth},        {0x01C4, 0x01CA, 3, 2, kBoth},
    {0x01C5, 0x01CB, 3, 1, kLowerOnly},   {0x01CD, 0x01DB, 2, 1, kBoth},
    {0x01DE, 0x01EE, 2, 1, kBoth},

    {0x0386, 0x0386, 1, 38, kBoth},       {0x0388, 0x038A, 1, 37, kBoth},
    {0x038C, 0x038C, 1, 64, kBoth},       {0x038E, 0x038F, 1, 63, kBoth},
    {0x0391, 0x03A1, 1, 32, kBoth},       {0x03A3, 0x03AB, 1, 32, kBoth},
    {0x03A3, 0x03A3, 1, 31, kUpperOnly},  // final sigma
    {0x0392, 0x0392, 1, 62, kUpperOnly},  {0x0398, 0x0398, 1, 57, kUpperOnly},
    {0x03A6, 0x03A6, 1, 47, kUpperOnly},  {0x03A0, 0x03A0, 1, 54, kUpperOnly},
    {0x03D2, 0x03D2, 1, -13, kLowerOnly}, {0x03D3, 0x03D3, 1, -6, kLowerOnly},
    {0x03D4, 0x03D4, 1, -9, kLowerOnly},  {0x03DA, 0x03EE, 2, 1, kBoth},

    {0x0401, 0x040C, 1, 80, kBoth},       {0x040E, 0x040F, 1, 80, kBoth},
    {0x0410, 0x042F, 1, 32, kBoth},       {0x0460, 0x0480, 2, 1, kBoth},
    {0x0490, 0x04BE, 2, 1, kBoth},        {0x04C1, 0x04CB, 2, 1, kBoth},

    {0x24B6, 0x24CF, 1, 26, kBoth},
};

// The expected answers, indexed by unit. Each table has 0x10000 entries, so a 16-bit value can
// index it without a range check.
struct Model {
    std::vector<unsigned> bits = std::vector<unsigned>(0x10000, 0);
    std::vector<unsigned> upper = std::vector<unsigned>(0x10000);
    std::vector<unsigned> lower = std::vector<unsigned>(0x10000);

    // The order of the three steps matters. The pair loop reads the class bits, so these must be
    // complete first, and it overwrites the identity mapping, so that must already be in place.
    Model() {
        for (auto const& run : kClassRuns) {
            for (unsigned u = run.first; u <= run.last; u += run.step) {
                // Or-ed in, so a unit listed in two runs would collect both classes instead of
                // keeping the last one.
                bits[u] |= run.bits;
            }
        }
        for (unsigned u = 0; u < 0x10000; ++u) {
            // A unit without a case partner maps to itself, which is also what the tested
            // functions are expected to return for it.
            upper[u] = lower[u] = u;
        }
        for (auto const& pair : kCasePairs) {
            for (unsigned big = pair.first; big <= pair.last; big += pair.step) {
                // A negative offset wraps in unsigned arithmetic and still gives the right sum, as
                // 0x0178 with -121 gives 0x00FF.
                unsigned const small = big + pair.offset;
                // Each direction is gated by the class of the unit being mapped, not by that of
                // its partner. 0181 is upper, so it lowers to 0253 (0x0181 + 0xD2).
                if (pair.way != kUpperOnly && (bits[big] & U)) {
                    lower[big] = small;
                }
                // 0253 has no class bits, so this test fails for it and upper[0x0253] keeps its
                // identity value.
                if (pair.way != kLowerOnly && (bits[small] & L)) {
                    upper[small] = big;
                }
            }
        }
    }
};

// Built on the first call and then shared by the two exhaustive tests. It is const, so no test can
// disturb the expectations of another.
Model const& TheModel() {
    static Model const model;
    return model;
}

// Narrows the loop counters and table values to the type the functions take. Callers pass values
// below 0x10000, so no bits are lost.
unsigned short Unit(unsigned u) {
    return static_cast<unsigned short>(u);
}

// Checks the free functions and the members of QZ_TUniChar against the same expected bits. The
// assertions are fatal, so a broken table gives one report instead of thousands.
TEST(UnicodeClasses, EveryUnitMatchesTheClassRuns) {
    auto const& model = TheModel();
    for (unsigned u = 0; u < 0x10000; ++u) {
        unsigned const want = model.bits[u];
        // Lives until the end of the iteration, so a failure in any assertion below names the
        // unit.
        SCOPED_TRACE(testing::Message() << "unit 0x" << std::hex << u);
        // The comparison with 0 turns the masked bit into a bool. Without it a true result would
        // be compared with the mask itself, for example 1 with 0x40 for a digit.
        ASSERT_EQ(Unicode_IsUpper(Unit(u)), (want & U) != 0);
        ASSERT_EQ(Unicode_IsLower(Unit(u)), (want & L) != 0);
        ASSERT_EQ(Unicode_IsPunct(Unit(u)), (want & P) != 0);
        ASSERT_EQ(Unicode_IsSpace(Unit(u)), (want & S) != 0);
        ASSERT_EQ(Unicode_IsDigit(Unit(u)), (want & D) != 0);
        QZ_TUniChar const c(Unit(u));
        ASSERT_EQ(c.IsUpper(), (want & U) != 0);
        ASSERT_EQ(c.IsLower(), (want & L) != 0);
        ASSERT_EQ(c.IsPunct(), (want & P) != 0);
        ASSERT_EQ(c.IsSpace(), (want & S) != 0);
        ASSERT_EQ(c.IsDigit(), (want & D) != 0);
    }
}

// Reads the raw table, because the predicates look at one class each and a stray bit outside 0x4F
// would go unnoticed by the test above. The two indexes are the high and low byte of a unit.
TEST(UnicodeClasses, UnusedBitsAreClearInEveryTable) {
    for (unsigned page = 0; page < 256; ++page) {
        for (unsigned low = 0; low < 256; ++low) {
            ASSERT_EQ(qz_detail::mUnicodeCTypePages[page][low] & 0xB0, 0)
                << "page " << page << " entry " << low;
        }
    }
}

// Expectations written by hand, independent of the model, for units at the edges of the classes.
// Several differ from standard Unicode: 0x2000 is not a space here, 0x0660 is not a digit and
// 0x00B5 is not lower case.
TEST(UnicodeClasses, SingleUnits) {
    struct Case {
        unsigned unit;
        // A plain function pointer lets one table mix the different predicates.
        bool (*test)(unsigned short);
        bool want;
    } const cases[] = {
        {0x0000, Unicode_IsSpace, true},  {0x0009, Unicode_IsSpace, true},
        {0x00A0, Unicode_IsSpace, true},  {0x2000, Unicode_IsSpace, false},
        {0x0660, Unicode_IsDigit, false}, {0x00BF, Unicode_IsPunct, false},
        {0x00AD, Unicode_IsPunct, true},  {0x00B5, Unicode_IsLower, false},
        {0x00DF, Unicode_IsLower, true},  {0x0450, Unicode_IsLower, false},
        {0x03D7, Unicode_IsPunct, true},  {0x249C, Unicode_IsLower, true},
        {0x017F, Unicode_IsLower, false}, {0x01F1, Unicode_IsUpper, false},
    };
    for (auto const& c : cases) {
        // Not fatal, so one run shows every listed unit that is wrong.
        EXPECT_EQ(c.test(Unit(c.unit)), c.want) << "unit 0x" << std::hex << c.unit;
    }
}

// Units without a partner are checked too, and must come back unchanged.
TEST(UnicodeCase, EveryUnitMatchesTheCasePairs) {
    auto const& model = TheModel();
    for (unsigned u = 0; u < 0x10000; ++u) {
        SCOPED_TRACE(testing::Message() << "unit 0x" << std::hex << u);
        ASSERT_EQ(Unicode_ToUpper(Unit(u)), model.upper[u]);
        ASSERT_EQ(Unicode_ToLower(Unit(u)), model.lower[u]);
        ASSERT_EQ(QZ_TUniChar(Unit(u)).ToUpper().Unit(), model.upper[u]);
        ASSERT_EQ(QZ_TUniChar(Unit(u)).ToLower().Unit(), model.lower[u]);
    }
}

// Works without the model, so it also guards against an edit that changes a table and the pair
// list together.
TEST(UnicodeCase, AUnitMapsOnlyWithItsOwnCaseBit) {
    unsigned upperChanges = 0, lowerChanges = 0;
    for (unsigned u = 0; u < 0x10000; ++u) {
        if (Unicode_ToUpper(Unit(u)) != u) {
            ++upperChanges;
            ASSERT_TRUE(Unicode_IsLower(Unit(u))) << std::hex << u;
        }
        if (Unicode_ToLower(Unit(u)) != u) {
            ++lowerChanges;
            ASSERT_TRUE(Unicode_IsUpper(Unit(u))) << std::hex << u;
        }
    }
    // The kBoth pairs cover 337 upper units. For 18 of them, such as 0181, the partner has no
    // lower class and does not map back, and the kUpperOnly pairs add 5: 337 - 18 + 5 = 324.
    EXPECT_EQ(upperChanges, 324u);
    // The same 337 upper units plus the 6 kLowerOnly ones (01C5, 01C8, 01CB and 03D2 to 03D4) make
    // 343. Adding or removing a pair means adjusting these totals.
    EXPECT_EQ(lowerChanges, 343u);
}

// Fixed examples that do not depend on the model. Note that 0130 and 0131 are partners of each
// other here, while 0069 still upper-cases to 0049, so 0130 does not lower to a plain i.
TEST(UnicodeCase, ListedMappingsAndDepartures) {
    struct Case {
        unsigned unit;
        // Selects the direction for each row, so the same unit can appear once for each, as 01C5
        // does.
        unsigned short (*map)(unsigned short);
        unsigned want;
    } const cases[] = {
        {'a', Unicode_ToUpper, 'A'},
        {0x00E9, Unicode_ToUpper, 0x00C9},
        {0x00FF, Unicode_ToUpper, 0x0178},
        {0x00DF, Unicode_ToUpper, 0x00DF},
        {0x00B5, Unicode_ToUpper, 0x00B5},
        {0x0069, Unicode_ToUpper, 0x0049},
        {0x0131, Unicode_ToUpper, 0x0130},
        {0x0130, Unicode_ToLower, 0x0131},
        {0x03C2, Unicode_ToUpper, 0x03A3},
        {0x0450, Unicode_ToUpper, 0x0450},
        {0x24D0, Unicode_ToUpper, 0x24B6},
        {0x24E9, Unicode_ToUpper, 0x24CF},
        {0x249C, Unicode_ToUpper, 0x249C},
        {0x24B5, Unicode_ToUpper, 0x24B5},
        {0x24B6, Unicode_ToLower, 0x24D0},
        {0x24CF, Unicode_ToLower, 0x24E9},
        {0x0178, Unicode_ToLower, 0x00FF},
        {0x0181, Unicode_ToLower, 0x0253},
        {0x018E, Unicode_ToLower, 0x01DD},
        {0x01DD, Unicode_ToUpper, 0x018E},
        {0x01C5, Unicode_ToLower, 0x01C6},
        {0x01C5, Unicode_ToUpper, 0x01C5},
        {0x01C6, Unicode_ToUpper, 0x01C4},
        {0x03D1, Unicode_ToUpper, 0x0398},
        {0x03D7, Unicode_ToUpper, 0x03D7},
        {0x03CF, Unicode_ToUpper, 0x03CF},
        // Units whose standard partner lies outside the tables or is replaced here.
        {0x0180, Unicode_ToUpper, 0x0180},
        {0x0195, Unicode_ToUpper, 0x0195},
        {0x019A, Unicode_ToUpper, 0x019A},
        {0x019B, Unicode_ToUpper, 0x019B},
        {0x019E, Unicode_ToUpper, 0x019E},
        {0x03F0, Unicode_ToUpper, 0x03F0},
        {0x03F1, Unicode_ToUpper, 0x03F1},
        {0x03F2, Unicode_ToUpper, 0x03F2},
        {0x03D2, Unicode_ToLower, 0x03C5},
        {0x03D3, Unicode_ToLower, 0x03CD},
        {0x03D4, Unicode_ToLower, 0x03CB},
        {0x01A6, Unicode_ToLower, 0x01A6},
        {0x04C0, Unicode_ToLower, 0x04C0},
        // Letters that are their own upper case.
        {0x0138, Unicode_ToUpper, 0x0138},
        {0x0149, Unicode_ToUpper, 0x0149},
        {0x01F0, Unicode_ToUpper, 0x01F0},
        {0x0390, Unicode_ToUpper, 0x0390},
        {0x03B0, Unicode_ToUpper, 0x03B0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.map(Unit(c.unit)), c.want) << "unit 0x" << std::hex << c.unit;
    }
}

TEST(QZTUniChar, BuildsFromCharAsSignedAndFromUnits) {
    EXPECT_EQ(QZ_TUniChar('A').Unit(), 0x41);
    // The char is widened with its sign: 0xE9 is -23 as a signed char, which becomes 0xFFE9 and
    // not 0x00E9. Text above 0x7F therefore has to be passed as a unit, not as a char.
    EXPECT_EQ(QZ_TUniChar('\xE9').Unit(), 0xFFE9);
    EXPECT_EQ(QZ_TUniChar('\x80').Unit(), 0xFF80);
    EXPECT_EQ(QZ_TUniChar(0).Unit(), 0);
    EXPECT_EQ(QZ_TUniChar(u'\u20AC').Unit(), 0x20AC);
    EXPECT_EQ(QZ_TUniChar(static_cast<unsigned short>(0xFFFF)).Unit(), 0xFFFF);
    // Uses the implicit conversion back to unsigned short, without calling Unit().
    unsigned short const back = QZ_TUniChar(L'\u0416');
    EXPECT_EQ(back, 0x0416);
    // Only the low 16 bits of a wide character are kept: 0x1F600 becomes 0xF600. The literal needs
    // a wchar_t wider than 16 bits.
    EXPECT_EQ(QZ_TUniChar(L'\U0001F600').Unit(), 0xF600);
}

struct Utf8Case {
    unsigned unit;
    char const* bytes;
};

// Covers both sides of each length change: 007F and 0080, 07FF and 0800. A surrogate gives four
// bytes, built from its low ten bits as if it were a high half followed by a zero low half: D83D
// gives 0x10000 + (0x3D << 10) = 0x1F400. That is why D800 and DC00 share one form, as do DBFF and
// DFFF.
constexpr Utf8Case kUtf8Cases[] = {
    {0x0000, ""},
    {0x0041, "A"},
    {0x007F, "\x7F"},
    {0x0080, "\xC2\x80"},
    {0x00E9, "\xC3\xA9"},
    {0x07FF, "\xDF\xBF"},
    {0x0800, "\xE0\xA0\x80"},
    {0x20AC, "\xE2\x82\xAC"},
    {0xD7FF, "\xED\x9F\xBF"},
    {0xD800, "\xF0\x90\x80\x80"},
    {0xD83D, "\xF0\x9F\x90\x80"},
    {0xDBFF, "\xF4\x8F\xB0\x80"},
    {0xDC00, "\xF0\x90\x80\x80"},
    {0xDFFF, "\xF4\x8F\xB0\x80"},
    {0xE000, "\xEE\x80\x80"},
    {0xFFFF, "\xEF\xBF\xBF"},
};

TEST(QZTUniChar, Utf8FormOfOneUnit) {
    for (auto const& c : kUtf8Cases) {
        QZ_TUniChar const ch(Unit(c.unit));
        char out[8];
        // A known filler makes each byte the encoder writes visible, including the terminator.
        std::memset(out, 0x55, sizeof out);
        unsigned const n = ch.EncodeUTF8(out);
        // The returned length leaves out the terminator, so unit 0 gives 0.
        EXPECT_EQ(n, std::strlen(c.bytes)) << std::hex << c.unit;
        // One byte more than the length, so the terminator is compared as well. For unit 0 it is
        // the only byte compared.
        EXPECT_EQ(std::string(out, n + 1), std::string(c.bytes, n + 1)) << std::hex << c.unit;
        // The longest form is four bytes and a terminator, out[0] to out[4], so out[5] must still
        // hold the filler.
        EXPECT_EQ(static_cast<unsigned char>(out[5]), 0x55) << "wrote past the terminator";

        // The conversion has to give the same bytes as EncodeUTF8, and for unit 0 an empty string,
        // not a null pointer.
        char const* temp = static_cast<char*>(ch);
        ASSERT_NE(temp, nullptr);
        EXPECT_STREQ(temp, c.bytes) << std::hex << c.unit;
    }
}

// Switches the process to a UTF-8 locale for one test and back afterwards.
class Utf8Locale : public testing::Test {
  protected:
    void SetUp() override {
        char const* old = std::setlocale(LC_ALL, nullptr);
        // Copied at once, because the string returned by setlocale may be overwritten by the next
        // call, which follows right below.
        mOld = old ? old : "C";
        if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
            // Skipping here leaves out the test body, but TearDown still runs and sets the saved
            // locale again.
            GTEST_SKIP() << "no C.UTF-8 locale";
        }
    }
    void TearDown() override { std::setlocale(LC_ALL, mOld.c_str()); }

  private:
    std::string mOld;
};

// Null, empty, malformed and truncated text all give 0, so the caller cannot tell these apart by
// the unit alone.
TEST_F(Utf8Locale, AssignTakesTheFirstCharacter) {
    struct Case {
        char const* text;
        unsigned want;
    } const cases[] = {
        {nullptr, 0},
        {"", 0},
        {"x", 'x'},
        {"\xC3\xA9tude", 0x00E9},
        {"\xE2\x82\xAC", 0x20AC},
        {"\xF0\x9F\x98\x80", 0xF600},  // beyond 16 bits: the low half of U+1F600
        {"\xFF", 0},                   // not UTF-8
        {"\xC3", 0},                   // cut short
    };
    for (auto const& c : cases) {
        // Starts from a value that no case expects, so an assignment that leaves the unit
        // untouched fails even where 0 is wanted.
        QZ_TUniChar ch('q');
        QZ_TUniChar& self = (ch = c.text);
        EXPECT_EQ(&self, &ch);
        EXPECT_EQ(ch.Unit(), c.want) << (c.text ? c.text : "(null)");
    }
}

TEST_F(Utf8Locale, EveryNonSurrogateUnitSurvivesEncodeAndAssign) {
    for (unsigned u = 1; u < 0x10000; ++u) {
        // Surrogates cannot come back. D83D is encoded as U+1F400, and assignment keeps only its
        // low half, 0xF400.
        if (u >= 0xD800 && u <= 0xDFFF) {
            continue;
        }
        // Room for the longest form, four bytes, and the terminator.
        char out[5];
        QZ_TUniChar(Unit(u)).EncodeUTF8(out);
        QZ_TUniChar back;
        back = out;
        ASSERT_EQ(back.Unit(), u) << std::hex << u;
    }
}

}  // namespace
