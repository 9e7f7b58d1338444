// QZ_TString operations: comparison, hash, search, extraction, editing, splitting, trimming,
// formatting and the wildcard matcher (with its work bound and a differential test against the
// C library's fnmatch for the patterns both understand).
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tstring.h"

#include "qz_tstring_test_support.h"

namespace {

using Units = std::u16string;

using qztest::Make;

// Goes through c_str(), so the result ends at the first NUL unit. It serves for table comparisons
// and failure messages; tests that care about units after a NUL compare QZ_TString values instead.
std::string Utf8(QZ_TString const& s) {
    return s.c_str();
}

// ---- Comparison ---------------------------------------------------------------------------------

TEST(StringCompare, OrderAndCaseFolding) {
    // The result is pinned to exactly -1, 0 or 1, not just to its sign. A proper prefix sorts
    // first: "ab" before "abc".
    EXPECT_EQ(QZ_TString("ab").CompareWith("abc"), -1);
    EXPECT_EQ(QZ_TString("abc").CompareWith("ab"), 1);
    EXPECT_EQ(QZ_TString("abc").CompareWith("abc"), 0);
    EXPECT_EQ(Make(u"\uFFFF").CompareWith(Make(u"A")), 1);  // unsigned units
    EXPECT_EQ(QZ_TString("a").CompareWith("A", true), 0);
    // C3 A9 is U+00E9 and C3 89 is U+00C9, so folding has to reach beyond ASCII.
    EXPECT_EQ(QZ_TString("\xC3\xA9").CompareWith("\xC3\x89", true), 0);
    // Unfolded, 'a' (0x61) is above 'B' (0x42); -1 comes out only when both sides are folded
    // before they are compared.
    EXPECT_EQ(QZ_TString("a").CompareWith("B", true), -1);
    EXPECT_TRUE(QZ_TString("ab") < QZ_TString("b"));
    EXPECT_TRUE(QZ_TString("b") >= QZ_TString("b"));
    EXPECT_TRUE(QZ_TString("abc") > "ab");
    EXPECT_TRUE(QZ_TString("\xC3\xA9") == "\xC3\xA9");
    EXPECT_FALSE(QZ_TString("a") == QZ_TString("A"));
    // The literal is split because a hex escape takes in every hex digit that follows: "\x9Fe"
    // would be read as one escape. The sharp s has to equal itself under folding.
    EXPECT_TRUE(QZ_TString("Stra\xC3\x9F"
                           "e")
                    .EqualsIgnoreCase("STRA\xC3\x9F"
                                      "E"));
    EXPECT_FALSE(QZ_TString("ab").EqualsIgnoreCase("abc"));
    // Embedded NUL units take part in equality.
    EXPECT_FALSE(Make(Units{u'a', 0}) == QZ_TString("a"));
}

TEST(StringCompare, NullPointerIsTheEmptyText) {
    // The null pointers are typed so that each comparison picks the overload for its own pointer
    // type.
    char const* const none = nullptr;
    unsigned short const* const noUnits = nullptr;
    QZ_TString const empty;
    QZ_TString const text("x");
    // Both an empty and a non-empty string are compared with null. For the empty one ==, <= and >=
    // hold; for "x" only > and >= do. Null therefore sorts exactly where "" would.
    for (QZ_TString const* s : {&empty, &text}) {
        bool const isEmpty = s->Empty();
        EXPECT_EQ(*s == none, isEmpty);
        EXPECT_EQ(*s <= none, isEmpty);
        EXPECT_TRUE(*s >= none);
        EXPECT_FALSE(*s < none);
        EXPECT_EQ(*s > none, !isEmpty);
        EXPECT_EQ(*s == noUnits, isEmpty);
        EXPECT_EQ(*s <= noUnits, isEmpty);
        EXPECT_TRUE(*s >= noUnits);
        EXPECT_FALSE(*s < noUnits);
        EXPECT_EQ(*s > noUnits, !isEmpty);
    }
    // The units carry their own terminating 0, since a bare pointer brings no length.
    unsigned short const units[] = {u'x', 0};
    EXPECT_TRUE(text == units);
    EXPECT_TRUE(text <= units);
    // The first unit agrees in this line, so the stray continuation byte 0x80 is met while the
    // texts still match.
    EXPECT_THROW((void)(text == "x\x80"), QZ_EIllegalUTF8Character);
    // 'y' already differs from 'x', yet the cut-off sequence after it must still raise: the
    // operand is checked as a whole even when its first unit decides the comparison.
    EXPECT_THROW((void)(text == "y\xC3"), QZ_EIllegalUTF8Character);
    EXPECT_THROW((void)(text < "\xC3"), QZ_EIllegalUTF8Character);
}

TEST(StringCompare, MatchesARange) {
    // The arguments are the start in s, the other text, the start in it, the count and the case
    // flag. Here "ell" is compared with "ELL", so the result turns on the flag alone.
    QZ_TString const s("Hello");
    EXPECT_TRUE(s.Matches(1, "xELL", 1, 3, true));
    EXPECT_FALSE(s.Matches(1, "xELL", 1, 3, false));
    // Only two units are left from index 3, so a count of 3 fails although "lo" agrees.
    EXPECT_FALSE(s.Matches(3, "lo!", 0, 3));
    // An empty range matches at any start up to and including the length, here 5; the next line
    // shows that one past it fails.
    EXPECT_TRUE(s.Matches(5, "", 0, 0));
    EXPECT_FALSE(s.Matches(6, "", 0, 0));
    // In 32 bits 0xFFFFFFFF + 2 is 1, which would pass a plain check against the length 5 and lead
    // to a read far outside the text.
    EXPECT_FALSE(s.Matches(0xFFFFFFFFu, "x", 0, 2));  // the sum must not wrap
    // Identity here means equal content: the argument is a different object, and a difference in
    // case is enough to fail.
    EXPECT_TRUE(s.QZ_IsIdent(QZ_TString("Hello")));
    EXPECT_FALSE(s.QZ_IsIdent(QZ_TString("hello")));
}

// ---- Hash ---------------------------------------------------------------------------------------

TEST(StringHash, VectorsAndKeptValue) {
    // Fixed values pin the hash function itself, for two seeds, so a change of algorithm shows up
    // here even if the hashes stay consistent with each other.
    EXPECT_EQ(QZ_TString("abc").QZ_HashValue(0), 0xF5044FE6u);
    EXPECT_EQ(QZ_TString("abc").QZ_HashValue(1), 0xD34D49EBu);
    QZ_TString s("abc");
    EXPECT_EQ(s.QZ_HashValue(0), 0xF5044FE6u);
    // The kept value answers only its own seed; seed 0 stays kept when another is asked for.
    EXPECT_EQ(s.QZ_HashValue(1), 0xD34D49EBu);
    EXPECT_EQ(s.CacheFlags() & QZ_TString::kHashStale, 0);
    EXPECT_EQ(s.QZ_HashValue(0), 0xF5044FE6u);
    // The same questions in the other order: a hash computed first for seed 1 must not be handed
    // out later as the answer for seed 0.
    QZ_TString seeded("abc");
    EXPECT_EQ(seeded.QZ_HashValue(1), 0xD34D49EBu);
    EXPECT_EQ(seeded.QZ_HashValue(0), 0xF5044FE6u);
    EXPECT_EQ(seeded.QZ_HashValue(1), 0xD34D49EBu);
    // The units change in place after a hash was kept, so the kept value has to be dropped.
    // Otherwise the next line would still get the hash of "abc".
    s.MakeUpper();
    EXPECT_EQ(s.QZ_HashValue(0), QZ_TString("ABC").QZ_HashValue(0));
    EXPECT_NE(s.QZ_HashValue(0), 0xF5044FE6u);
    EXPECT_NE(Make(Units{u'a', 0}).QZ_HashValue(0), QZ_TString("a").QZ_HashValue(0));
    // The empty string hashes to 0 even with a seed other than 0.
    EXPECT_EQ(QZ_TString().QZ_HashValue(3), 0u);
}

// ---- Search -------------------------------------------------------------------------------------

struct FindCase {
    // Held as units rather than as char pointers, so that a row can contain NUL units.
    Units text;
    Units what;
    // A negative start counts back from the end; one that falls before the beginning is taken as
    // 0.
    int from;
    bool backward;
    // Index of the match in units, or -1 for none.
    int expected;
};

TEST(StringFind, SubstringTable) {
    // In row two, -1 on five units means start 4, and the backward search then begins at 3, the
    // last place where two units fit. An empty text to find matches at any index up to the length:
    // forward from 3 in "abc" gives 3, from 4 gives -1, while backward from 10 is pulled back to
    // 3.
    FindCase const table[] = {
        {u"abcbc", u"bc", 0, false, 1},
        {u"abcbc", u"bc", -1, true, 3},
        {u"abcbc", u"bc", 2, false, 3},
        {u"abcbc", u"bc", 2, true, 1},
        {u"abcbc", u"bc", 4, false, -1},
        {u"abc", u"", 2, false, 2},
        {u"abc", u"", 3, false, 3},
        {u"abc", u"", 4, false, -1},
        {u"abc", u"", 10, true, 3},
        {u"abc", u"", -10, true, 0},
        {u"abc", u"abcd", 0, false, -1},
        {u"abc", u"abcd", 0, true, -1},
        {u"abc", u"c", -10, false, 2},
        {u"abc", u"a", -1, true, 0},
        {u"abc", u"abc", 0, false, 0},
        {u"", u"", 0, false, 0},
        {u"", u"a", 0, true, -1},
        // Equal units that are both 0 end the comparison as a match.
        {Units{u'a', u'b', 0, u'y'}, Units{u'b', 0, u'x'}, 0, false, 1},
    };
    for (auto const& c : table) {
        EXPECT_EQ(Make(c.text).Find(Make(c.what), c.from, c.backward), c.expected)
            << Utf8(Make(c.text)) << " / " << Utf8(Make(c.what)) << " from " << c.from
            << (c.backward ? " backward" : "");
    }
    // Positions count units, not bytes: the two-byte character is one unit at index 1.
    EXPECT_EQ(QZ_TString("x\xC3\xA9y").Find("\xC3\xA9y"), 1);
    EXPECT_THROW(QZ_TString("x").Find("\xC3"), QZ_EIllegalUTF8Character);
}

// Against a plain reading of the rule: what matches where its units up to and including its
// first NUL unit (all of them, when it has none) equal the text's. Texts long enough for the
// bulk scan, first units that recur, NUL units in both.
TEST(StringFind, AgreesWithThePlainRule) {
    // The caller must keep pos + what.size() within the text; the bounds through last below see to
    // that. The NUL test comes after the inequality test, so it ends the comparison only when both
    // units are 0: {b, 0, x} matches where the text has {b, 0, y}.
    auto matchesAt = [](Units const& text, Units const& what, std::size_t pos) {
        for (std::size_t k = 0; k < what.size(); ++k) {
            if (text[pos + k] != what[k]) {
                return false;
            }
            if (what[k] == 0) {
                return true;
            }
        }
        return true;
    };
    // Deliberately a slow search with no shortcuts: it tries the positions one by one, so that its
    // result can be checked by reading it.
    auto reference = [&](Units const& text, Units const& what, int from, bool backward) {
        auto const length = static_cast<std::int64_t>(text.size());
        // Signed 64-bit arithmetic lets last go negative when what is longer than the text; both
        // loops then run zero times and -1 comes back.
        auto const last = length - static_cast<std::int64_t>(what.size());
        // With a length of 5, from -2 starts at 3 and from -10 at 0. A start beyond the end stays
        // as it is: the backward loop cuts it down to last, the forward loop does not run.
        std::int64_t start = from < 0 ? std::max<std::int64_t>(0, from + length) : from;
        if (backward) {
            for (std::int64_t pos = std::min(start, last); pos >= 0; --pos) {
                if (matchesAt(text, what, static_cast<std::size_t>(pos))) {
                    return static_cast<int>(pos);
                }
            }
            return -1;
        }
        for (std::int64_t pos = start; pos <= last; ++pos) {
            if (matchesAt(text, what, static_cast<std::size_t>(pos))) {
                return static_cast<int>(pos);
            }
        }
        return -1;
    };
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(115);
    // 'a' stands three times to make it more frequent, which gives many places where a match
    // begins and then fails. The 0 brings in NUL units on both sides.
    char16_t const alphabet[] = {u'a', u'a', u'a', u'b', u'.', 0, u'\xE9'};
    auto randomUnits = [&](std::size_t max) {
        Units u(random() % (max + 1), u'a');
        for (char16_t& c : u) {
            c = alphabet[random() % std::size(alphabet)];
        }
        return u;
    };
    int found = 0;
    for (int round = 0; round < 20000; ++round) {
        Units const text = randomUnits(40);
        Units const what = randomUnits(4);
        // Starts run from -10 to 39, so they fall before, inside and beyond texts of up to 40
        // units.
        int const from = static_cast<int>(random() % 50) - 10;
        bool const backward = random() % 2 == 0;
        int const expected = reference(text, what, from, backward);
        found += expected >= 0;
        ASSERT_EQ(Make(text).Find(Make(what), from, backward), expected)
            << "round " << round << " from " << from << (backward ? " backward" : "");
    }
    // Guards against an empty success: if nearly all rounds expected -1, agreement would say
    // little about matches.
    EXPECT_GT(found, 2000);
}

TEST(StringFind, UnitTable) {
    // Searching for unit 0 forward finds the end of the text, so "abc" gives 3, while backward it
    // gives -1. A start before the beginning is clamped only when going forward: 'a' from -10 is
    // found at 0 forward, but backward there is nothing left to look at. The substring search
    // differs here, as it clamps to 0 both ways.
    struct {
        char const* text;
        char16_t unit;
        int from;
        bool backward;
        int expected;
    } const table[] = {
        {"abc", 0, 0, false, 3},      {"abc", 0, 0, true, -1},      {"abc", u'c', 10, true, 2},
        {"abc", u'a', -10, false, 0}, {"abc", u'a', -10, true, -1}, {"abca", u'a', -1, true, 3},
        {"abca", u'a', 1, false, 3},  {"abca", u'a', 1, true, 0},   {"abc", u'x', 0, false, -1},
        {"", u'a', 0, true, -1},
    };
    for (auto const& c : table) {
        QZ_TString const s(c.text);
        // Each row runs through both the QZ_TUniChar and the unsigned short overload, which must
        // agree.
        EXPECT_EQ(s.Find(QZ_TUniChar(c.unit), c.from, c.backward), c.expected)
            << c.text << " " << static_cast<int>(c.unit) << " " << c.from;
        EXPECT_EQ(s.Find(static_cast<unsigned short>(c.unit), c.from, c.backward), c.expected);
    }
    // Where plain char is signed, 0xE9 is -23 and sign extension makes it FFE9. A char argument is
    // thus a unit value and not a Latin-1 character, and U+00E9 is not found.
    EXPECT_EQ(QZ_TString("a\xC3\xA9").Find(static_cast<char>(0xE9)), -1);  // widened to FFE9
    EXPECT_EQ(Make(Units{u'a', 0xFFE9}).Find(static_cast<char>(0xE9)), 1);
}

TEST(StringFind, CharsPrefixSuffix) {
    QZ_TString const abc("abc");
    // With no characters to look for, the search still stops at the end of the text, index 3, as
    // the search for unit 0 does; backward it finds nothing.
    EXPECT_EQ(abc.FindChars(QZ_TString()), 3);
    EXPECT_EQ(abc.FindChars(QZ_TString(), 0, true), -1);
    EXPECT_EQ(abc.FindChars("xc"), 2);
    EXPECT_EQ(abc.FindChars("xa", -1, true), 0);
    EXPECT_EQ(abc.FindChars("xyz"), -1);
    // The result is the position of any one character of the set, not of the set as a substring:
    // backward from the end, 'b' at 4 comes first.
    EXPECT_EQ(QZ_TString("abcab").FindChars("ab", -1, true), 4);
    EXPECT_EQ(QZ_TString("abcab").FindChars("ab", 2), 3);
    EXPECT_EQ(Make(Units{u'a', 0, u'b'}).FindChars("z"), 1);  // a NUL unit always counts

    // The second argument is where the prefix must begin. An empty prefix is accepted up to the
    // length 3 and refused at 4.
    EXPECT_TRUE(abc.StartsWith("bc", 1));
    EXPECT_TRUE(abc.StartsWith("", 3));
    EXPECT_FALSE(abc.StartsWith("", 4));
    EXPECT_FALSE(abc.StartsWith("abcd"));
    EXPECT_TRUE(abc.EndsWith("bc"));
    EXPECT_TRUE(abc.EndsWith(""));
    EXPECT_FALSE(abc.EndsWith("xabc"));
    EXPECT_FALSE(abc.EndsWith("ab"));
}

// ---- Extraction, editing, splitting, trimming ---------------------------------------------------

TEST(StringEdit, SubstringAndReplaceAtTable) {
    // A negative index counts from the end, so -2 in "abcde" is 3, and -10 is clamped to 0. A
    // negative count means everything to the end, and a count that is too large is cut. The piece
    // also stops at a NUL unit: three units from index 1 of {a, b, 0, c} give just "b".
    struct {
        Units text;
        int index;
        int count;
        Units expected;
    } const substrings[] = {
        {u"abcde", -2, -1, u"de"},
        {u"abcde", 1, 2, u"bc"},
        {u"abcde", 5, 1, u""},
        {u"abcde", -10, 2, u"ab"},
        {u"abcde", 0, 100, u"abcde"},
        {u"abcde", 2, -5, u"cde"},
        {u"", 0, 1, u""},
        {Units{u'a', u'b', 0, u'c'}, 1, 3, u"b"},  // ends at the NUL unit
        {Units{u'a', u'b', 0, u'c'}, 2, 1, u""},
    };
    for (auto const& c : substrings) {
        EXPECT_EQ(Make(c.text).Substring(c.index, c.count), Make(c.expected))
            << Utf8(Make(c.text)) << " (" << c.index << ", " << c.count << ")";
    }
    // Index and count follow the same rules, and an index past the end appends. In the last row
    // the part before index 3 is {a, 0, b}; it is taken over only up to its NUL, so 'b' is lost,
    // 'c' is replaced and {a, X} remains.
    struct {
        Units text;
        int index;
        int count;
        Units with;
        Units expected;
    } const replaces[] = {
        {u"abcde", 1, 2, u"XY", u"aXYde"},
        {u"abcde", 10, 0, u"XY", u"abcdeXY"},
        {u"", 0, 0, u"XY", u"XY"},
        {u"abcde", -2, 1, u"Z", u"abcZe"},
        {u"abcde", 0, -1, u"", u""},
        {u"abcde", 2, 0, u"", u"abcde"},
        {u"abcde", 2, 0, u"-", u"ab-cde"},
        {u"abcde", 3, 9, u"", u"abc"},
        {Units{u'a', 0, u'b', u'c'}, 3, 1, u"X", Units{u'a', u'X'}},
    };
    for (auto const& c : replaces) {
        EXPECT_EQ(Make(c.text).Replace(c.index, c.count, Make(c.with)), Make(c.expected))
            << Utf8(Make(c.text)) << " (" << c.index << ", " << c.count << ")";
    }
}

TEST(StringEdit, ReplaceOccurrencesTable) {
    // A max of 0 means no limit. Matches do not overlap, so "aaaa" holds two of "aa" and not
    // three. Text before the start is kept but not searched: from 2 in "abcabc" skips the "bc" at
    // 1, and -2 in "aaaa" leaves the first two units alone. An empty search text changes nothing.
    struct {
        char const* text;
        char const* what;
        char const* with;
        unsigned max;
        int from;
        char const* expected;
    } const table[] = {
        {"aaaa", "aa", "b", 0, 0, "bb"},
        {"aaaa", "aa", "b", 1, 0, "baa"},
        {"aaaa", "aa", "b", 0, -2, "aab"},
        {"aaaa", "", "b", 0, 0, "aaaa"},
        {"abcabc", "bc", "X", 0, 2, "abcaX"},
        {"abc", "x", "y", 0, 0, "abc"},
        {"abc", "abc", "", 0, 0, ""},
        {"", "a", "b", 0, 0, ""},
        {"abc", "b", "B", 0, 3, "abc"},
        {"a.b.c", ".", "::", 0, 0, "a::b::c"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", "e", 0, 0, "ete"},
    };
    for (auto const& c : table) {
        EXPECT_EQ(Utf8(QZ_TString(c.text).Replace(c.what, c.with, c.max, c.from)), c.expected)
            << c.text << " " << c.what << " " << c.max << " " << c.from;
        // The same row again with QZ_TString arguments, so that both overloads follow the table.
        EXPECT_EQ(
            Utf8(QZ_TString(c.text).Replace(QZ_TString(c.what), QZ_TString(c.with), c.max, c.from)),
            c.expected);
    }
    QZ_TString hashed("aaaa");
    // Asked for its effect only: without a hash computed beforehand there would be no kept value
    // for the copy to take over.
    hashed.QZ_HashValue(0);
    EXPECT_EQ(hashed.Replace("x", "y").CacheFlags(),
              QZ_TString::kUTF8Stale | QZ_TString::kUTF16Stale);  // unchanged copy keeps it
}

TEST(StringEdit, ReplaceUnitsAndChars) {
    // Replacing with unit 0 removes the unit instead of storing a NUL, and max limits removals
    // too: at most 2 on "banana" leaves the last 'a'. From -3 the search starts at index 3, so the
    // 'a' at 1 stays. Looking for unit 0 leaves the text unchanged.
    struct {
        char const* text;
        char16_t what, with;
        unsigned max;
        int from;
        char const* expected;
    } const units[] = {
        {"banana", u'a', 0, 0, 0, "bnn"},       {"banana", u'a', 0, 2, 0, "bnna"},
        {"banana", u'a', u'o', 1, 0, "bonana"}, {"banana", u'a', u'o', 0, -3, "banono"},
        {"banana", 0, u'o', 0, 0, "banana"},    {"banana", u'a', u'o', 0, 6, "banana"},
    };
    for (auto const& c : units) {
        EXPECT_EQ(Utf8(QZ_TString(c.text).Replace(QZ_TUniChar(c.what), QZ_TUniChar(c.with), c.max,
                                                  c.from)),
                  c.expected)
            << c.text << " " << c.max << " " << c.from;
    }
    EXPECT_EQ(Make(Units{u'a', 0, u'a'}).Replace(QZ_TUniChar(u'a'), QZ_TUniChar(u'b')),
              Make(Units{u'b', 0, u'b'}));  // NUL units are kept and counted

    // Characters map by position: 'a' to 'x', 'b' to 'y'. 'c' has no partner in "xy" and is
    // removed, which turns "aabbcc" into "xxyy". With a limit of 3, two 'a' and one 'b' use it up
    // and the rest stays as it was.
    QZ_TString const s("aabbcc");
    EXPECT_EQ(s.ReplaceChars("abc", "xy"), "xxyy");
    EXPECT_EQ(s.ReplaceChars("abc", "xy", 3), "xxybcc");
    EXPECT_EQ(s.ReplaceChars("abc", "xy", 0, 2), "aayy");
    EXPECT_EQ(s.ReplaceChars("", "xy"), "aabbcc");
    EXPECT_EQ(s.ReplaceChars("b", ""), "aacc");
}

TEST(StringEdit, SplitTable) {
    // With a separator, n occurrences give n + 1 pieces, empty ones included, so even the empty
    // text gives one piece. An empty separator cuts between units instead, and the empty text then
    // gives no pieces.
    struct {
        char const* text;
        char const* separator;
        std::vector<std::string> pieces;
    } const table[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,b,", ",", {"a", "b", ""}},
        {"", ",", {""}},
        {"abc", "", {"a", "b", "c"}},
        {"", "", {}},
        {"a::b", "::", {"a", "b"}},
        {"abc", "x", {"abc"}},
        {",", ",", {"", ""}},
    };
    for (auto const& c : table) {
        std::vector<std::string> got;
        // Before C++23 the temporary string being split is gone when the first iteration starts,
        // so the pieces have to hold up without it.
        for (QZ_TString const& piece : QZ_TString(c.text).Split(c.separator)) {
            got.push_back(Utf8(piece));
        }
        EXPECT_EQ(got, c.pieces) << "'" << c.text << "' at '" << c.separator << "'";
    }
}

TEST(StringEdit, TrimAndCase) {
    // Units up to 0x20 are taken off both ends, control characters and NUL units among them; a
    // space between other characters stays.
    EXPECT_EQ(Make(Units{0x09, 0x20, u'a', u'b', 0x0A}).Trim(), "ab");
    EXPECT_EQ(QZ_TString(" \r\n ").Trim(), "");
    EXPECT_EQ(QZ_TString("").Trim(), "");
    EXPECT_EQ(QZ_TString("a b").Trim(), "a b");
    EXPECT_EQ(Make(Units{0, u'a', 0}).Trim(), "a");
    EXPECT_EQ(Make(Units{u'\u00A0', u'a'}).Trim(), Make(Units{u'\u00A0', u'a'}));  // only <= 0x20

    // Case mapping is unit for unit: the sharp s has no single-unit capital here and stays as it
    // is, so the length does not change. The u with diaeresis and the Greek sigma show that
    // mapping reaches beyond ASCII.
    QZ_TString const mixed(
        "Gr\xC3\xBC\xC3\x9F"
        "e \xCE\xA3");
    EXPECT_EQ(mixed.ToUpper(),
              "GR\xC3\x9C\xC3\x9F"
              "E \xCE\xA3");
    EXPECT_EQ(mixed.ToLower(),
              "gr\xC3\xBC\xC3\x9F"
              "e \xCF\x83");
    // ToUpper and ToLower return new strings; the source must still read as before.
    EXPECT_EQ(mixed,
              "Gr\xC3\xBC\xC3\x9F"
              "e \xCE\xA3");
    QZ_TString s("aBc");
    // The Make forms change the string itself and return a reference to it, which the address
    // comparison checks.
    EXPECT_EQ(&s.MakeUpper(), &s);
    EXPECT_EQ(s, "ABC");
    EXPECT_EQ(s.MakeLower(), "abc");
}

// ---- Formatting ---------------------------------------------------------------------------------

QZ_TString FormatThrough(char const* format, ...) {
    // FormatVA needs a va_list, which only a variadic function can set up; this one stands in for
    // a caller that passes its own arguments on.
    va_list arguments;
    va_start(arguments, format);
    QZ_TString result = QZ_TString::FormatVA(QZ_TString(format), arguments);
    va_end(arguments);
    return result;
}

QZ_TString FormatNull(char const* none, ...) {
    va_list arguments;
    va_start(arguments, none);
    // The pointer goes in as it is, while FormatThrough builds a QZ_TString from it first.
    QZ_TString result = QZ_TString::FormatVA(none, arguments);
    va_end(arguments);
    return result;
}

TEST(StringFormat, PrintfForms) {
    EXPECT_EQ(QZ_TString::Format("%d", 42), "42");
    EXPECT_EQ(QZ_TString::Format("%s=%u", "\xC3\xA9", 7u), "\xC3\xA9=7");
    EXPECT_EQ(FormatNull(nullptr, 1), "");
    EXPECT_EQ(QZ_TString::Format("a%cb", 0), "a");  // read up to the NUL byte
    EXPECT_EQ(FormatThrough("<%s|%d>", "x", -1), "<x|-1>");
    // The formatted bytes are decoded as UTF-8, and 0xFF can never occur there, so an argument
    // alone can make Format raise.
    EXPECT_THROW(QZ_TString::Format("%s", "\xFF"), QZ_EIllegalUTF8Character);
}

TEST(StringFormat, LongOutputIsNeverCut) {
    std::string const big(9000, 'x');
    EXPECT_EQ(QZ_TString::Format("%s", big.c_str()).Length(), 9000u);
    // A two-byte sequence across the old 8191-byte edge formats without an error.
    std::string const edge = std::string(8190, 'y') + "\xC3\xA9" + "z";
    QZ_TString const s = QZ_TString::Format("%s", edge.c_str());
    // The input is 8190 + 2 + 1 = 8193 bytes, and the two-byte character becomes one unit, hence
    // 8192. It sits at index 8190, which the next line checks.
    EXPECT_EQ(s.Length(), 8192u);
    EXPECT_EQ(s[8190].Unit(), 0xE9);
    EXPECT_EQ(FormatThrough("%s%s", big.c_str(), "!").Length(), 9001u);
}

TEST(StringFormat, FormatErrorRaises) {
    // Copied into a std::string because a later setlocale call may overwrite the text behind the
    // returned pointer.
    std::string const saved = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    wchar_t const wide[] = {0xE9, 0};  // no multibyte form in the C locale
    EXPECT_THROW(QZ_TString::Format("%ls", wide), QZ_EStringFormatException);
    // The locale belongs to the whole process, so leaving "C" set would carry over into tests that
    // run later. The EXPECT above does not leave the function on failure, so this line is still
    // reached.
    std::setlocale(LC_CTYPE, saved.c_str());
}

// ---- Wildcard matcher ---------------------------------------------------------------------------

struct MatchCase {
    char const* pattern;
    char const* text;
    bool ignoreCase;
    bool expected;
};

// '*' takes any run of units, an empty one too, and '?' exactly one. '|' separates alternatives
// only inside a group; outside one it matches nothing, not even itself. A backslash makes the next
// unit literal, and at the very end of the pattern it stands for itself. A group left open, like a
// set left open, makes the match fail. The whole text has to be covered.
TEST(StringMatch, PatternTable) {
    // Sets hold no ranges: "[a-c]" means 'a', '-' or 'c', so 'b' fails. A ']' right after "[" or
    // "[^" is a member, which is why "a[]" counts as unclosed. A backslash in a set is an ordinary
    // member, and a ')' inside a set does not close the group around it.
    MatchCase const table[] = {
        {"*.txt", "a.txt", false, true},
        {"*.txt", ".txt", false, true},
        {"*.txt", "a.txT", false, false},
        {"*.txt", "a.txT", true, true},
        {"a?c", "abc", false, true},
        {"a?c", "ac", false, false},
        {"?", "", false, false},
        {"[abc]x", "bx", false, true},
        {"[^abc]x", "bx", false, false},
        {"[^abc]x", "dx", false, true},
        {"[a-c]", "a", false, true},
        {"[a-c]", "-", false, true},
        {"[a-c]", "c", false, true},
        {"[a-c]", "b", false, false},
        {"[]a]", "]", false, true},
        {"[]a]", "a", false, true},
        {"[]a]", "b", false, false},
        {"[^]]", "]", false, false},
        {"[^]]", "a", false, true},
        {"[\\]", "\\", false, true},
        {"[ab", "a", false, false},
        {"a[]", "a]", false, false},
        {"[\xC3\x89]", "\xC3\xA9", true, true},
        {"[\xC3\x89]", "\xC3\xA9", false, false},
        {"(ab|cd)e", "cde", false, true},
        {"(ab|cd)e", "abe", false, true},
        {"(ab|cd)e", "ace", false, false},
        {"a|b", "a", false, false},
        {"a|b", "b", false, false},
        {"a|b", "a|b", false, false},
        {"\\*", "*", false, true},
        {"\\*", "a", false, false},
        {"a\\", "a\\", false, true},
        {"\\(a\\)", "(a)", false, true},
        {"", "", false, true},
        {"", "a", false, false},
        {"*", "", false, true},
        {"*", "anything at all", false, true},
        {"**", "", false, true},
        {"a*", "a", false, true},
        {"*a", "ba", false, true},
        {"*a", "ab", false, false},
        {"(a|b)*", "a", false, true},
        {"(a|b)*", "bxyz", false, true},
        {"(a|b)*", "c", false, false},
        {"(*)", "abc", false, true},
        {"(*)x", "abcx", false, true},
        {"(*)x", "abc", false, false},
        {"((a|b)c|d)e", "ace", false, true},
        {"((a|b)c|d)e", "bce", false, true},
        {"((a|b)c|d)e", "de", false, true},
        {"((a|b)c|d)e", "ce", false, false},
        {"(ab", "ab", false, false},
        {"(a|)b", "b", false, true},
        {"(a|)b", "ab", false, true},
        {"(a\\|b|c)", "a|b", false, true},
        {"(a\\|b|c)", "c", false, true},
        {"(a\\|b|c)", "b", false, false},
        {"([)]|x)y", ")y", false, true},
        {"([)]|x)y", "xy", false, true},
        {"(A|b)", "a", true, true},
        {"x)", "x", false, false},
        {"^a]", "^a]", false, true},
    };
    for (auto const& c : table) {
        EXPECT_EQ(QZ_TString(c.text).Matches(QZ_TString(c.pattern), c.ignoreCase), c.expected)
            << "'" << c.text << "' against '" << c.pattern << "'" << (c.ignoreCase ? " (i)" : "");
    }
    // The text ends at its first NUL unit.
    EXPECT_TRUE(Make(Units{u'a', 0, u'b'}).Matches("a"));
}

TEST(StringMatch, BacktrackingWorkIsBounded) {
    using Clock = std::chrono::steady_clock;
    auto const start = Clock::now();
    QZ_TString const as(std::string(20000, 'a').c_str());
    // There is no 'b' in the text, so the answer is false only once the ways to spread 20000 units
    // over the stars are ruled out. Trying each of them separately would not finish in useful
    // time.
    EXPECT_FALSE(as.Matches("*a*a*a*a*a*a*a*a*a*a*b"));
    EXPECT_TRUE(as.Matches("*a*a*a*a*a*a*a*a*a*a"));
    EXPECT_FALSE(as.Matches("(*a|*a)(*a|*a)(*a|*a)(*a|*a)(*a|*a)b"));

    std::string groups;
    // Thirty groups with two equal alternatives give 2^30, about a billion, paths to the same
    // position. The matcher must not walk them one by one when the final 'b' fails.
    for (int i = 0; i < 30; ++i) {
        groups += "(a|a)";
    }
    EXPECT_FALSE(QZ_TString(std::string(30, 'a').c_str()).Matches((groups + "b").c_str()));
    EXPECT_TRUE(QZ_TString(std::string(30, 'a').c_str()).Matches(groups.c_str()));
    EXPECT_FALSE(QZ_TString(std::string(2000, 'a').c_str()).Matches("(a*|b*)*(a*|b*)*c"));
    // A coarse limit for the whole test, not a benchmark. It is checked only after the matches
    // return, so a runaway match shows as a hang and not as this failure.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// The matcher keeps its backtracking state on the heap: a pattern of 100,000 units, made of
// stars or of groups, must neither exhaust the call stack nor take long.
TEST(StringMatch, LongPatternsDoNotExhaustTheStack) {
    using Clock = std::chrono::steady_clock;
    auto const start = Clock::now();
    constexpr int kUnits = 100000;
    auto repeat = [](std::string const& piece, int units) {
        std::string s;
        // Only whole pieces are added, so the result can be shorter than asked by up to one unit
        // less than the piece.
        while (s.size() + piece.size() <= static_cast<std::size_t>(units)) {
            s += piece;
        }
        return s;
    };
    struct Case {
        std::string piece;  // repeated to make the pattern
        std::string tail;   // appended after the repeats
        char unit;          // the text is this unit, once per repeat
        bool expected;
    };
    // The rows give the text one unit per piece, so the patterns without a tail can just be
    // satisfied. A tail then asks for something the text does not have: a 'b', or with "(?)" one
    // unit more than there is.
    Case const table[] = {
        {"*a", "", 'a', true},   {"*a", "b", 'a', false},  {"?*", "", 'a', true},
        {"(a)", "", 'a', true},  {"(a)", "b", 'a', false}, {"(a|b)", "", 'b', true},
        {"(*a)", "", 'a', true}, {"[ab]*", "", 'b', true}, {"(?)", "?", 'a', false},
    };
    for (auto const& c : table) {
        std::string const pattern =
            repeat(c.piece, kUnits - static_cast<int>(c.tail.size())) + c.tail;
        // For "(a|b)" this is 100000 / 5 = 20000, and the text becomes 20000 times 'b'.
        std::size_t const repeats = (pattern.size() - c.tail.size()) / c.piece.size();
        QZ_TString const text(std::string(repeats, c.unit).c_str());
        EXPECT_GE(pattern.size(), static_cast<std::size_t>(kUnits - 5));
        EXPECT_EQ(text.Matches(pattern.c_str()), c.expected) << c.piece << " ... " << c.tail;
    }
    // Deep nesting: ((((...a...)))) and (((( ... a|b ... with every group left open.
    std::string const nested =
        std::string(kUnits / 2 - 1, '(') + "a" + std::string(kUnits / 2 - 1, ')');
    // 49999 brackets on each side of one 'a' make 99999 units, all of which must come down to a
    // plain comparison with 'a'.
    EXPECT_TRUE(QZ_TString("a").Matches(nested.c_str()));
    EXPECT_FALSE(QZ_TString("b").Matches(nested.c_str()));
    // 99997 open brackets and "a|b" make 100000 units. Since no group is closed, neither
    // alternative may match.
    std::string const open = std::string(kUnits - 3, '(') + "a|b";
    EXPECT_FALSE(QZ_TString("a").Matches(open.c_str()));
    EXPECT_FALSE(QZ_TString("b").Matches(open.c_str()));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// Patterns without groups and escapes mean the same here and to fnmatch (no flags), as long as
// sets hold no ranges and no closing bracket.
TEST(StringMatch, AgreesWithFnmatchOnSimplePatterns) {
    std::mt19937 random(42);
    // "[^a]" relies on fnmatch taking '^' as negation; POSIX leaves that open, and glibc does it.
    char const* const pieces[] = {"a", "b", "c", "*", "?", "[ab]", "[^a]", "[bc]", "**"};
    int matched = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string pattern;
        // Up to 5 pieces against texts of up to 6 units; 0 is possible for both, so the empty
        // pattern and the empty text come up too.
        int const n = static_cast<int>(random() % 6);
        for (int i = 0; i < n; ++i) {
            pattern += pieces[random() % std::size(pieces)];
        }
        std::string text;
        int const m = static_cast<int>(random() % 7);
        for (int i = 0; i < m; ++i) {
            text += "abc"[random() % 3];
        }
        // fnmatch returns 0 for a match, hence the comparison.
        bool const expected = fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
        matched += expected;
        ASSERT_EQ(QZ_TString(text.c_str()).Matches(pattern.c_str()), expected)
            << "'" << text << "' against '" << pattern << "'";
    }
    EXPECT_GT(matched, 100);
}

// Without groups the matcher takes a path of its own (straight to the next unit a star can
// match, the last star settled by the text's end); an empty group in front makes the same
// pattern take the general one. Both must agree, escapes, sets cut by the end, items that never
// match outside a group and case folding included.
TEST(StringMatch, PatternsWithoutGroupsAgreeWithTheGeneralPath) {
    // Pieces combine into more than they are alone: "\\" escapes whatever comes next or ends the
    // pattern, and "[b" is closed by a later ']' or stays open. Stars are listed more than once to
    // make them frequent.
    std::mt19937 random(7);
    char const* const pieces[] = {"a",    "b",   "B",  ".", "*", "*",  "?",  "[ab]",
                                  "[^a]", "\\*", "\\", ")", "|", "[b", "**", "\xC3\xA9"};
    // Kept as strings so that the two-byte character is added whole. It is the capital of the one
    // among the pieces, so the two match literally only when case is ignored.
    char const* const units[] = {"a", "b", "A", ".", "*", "\xC3\x89"};
    int matched = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string pattern;
        int const n = static_cast<int>(random() % 7);
        for (int i = 0; i < n; ++i) {
            pattern += pieces[random() % std::size(pieces)];
        }
        std::string text;
        int const m = static_cast<int>(random() % 24);
        for (int i = 0; i < m; ++i) {
            text += units[random() % std::size(units)];
        }
        bool const ignoreCase = random() % 3 == 0;
        QZ_TString const t(text.c_str());
        // "()" matches the empty text and so adds no condition. The expected value comes from the
        // matcher itself: this test shows that the two paths agree, while the table and fnmatch
        // show what is right.
        bool const expected = t.Matches(QZ_TString(("()" + pattern).c_str()), ignoreCase);
        matched += expected;
        ASSERT_EQ(t.Matches(QZ_TString(pattern.c_str()), ignoreCase), expected)
            << "'" << text << "' against '" << pattern << "'" << (ignoreCase ? " (i)" : "");
    }
    EXPECT_GT(matched, 1000);
    // The text ends at its first NUL unit, also for the last star.
    EXPECT_TRUE(Make(Units{u'a', u'.', u'c', 0, u'x'}).Matches("*.c"));
    // The '?' needs a unit after 'c', but the text is over there; the 'x' behind the NUL must not
    // count.
    EXPECT_FALSE(Make(Units{u'a', u'.', u'c', 0, u'x'}).Matches("*.c?"));
}

}  // namespace
