/*
 * Checks the conversion between UTF-8 bytes and UTF-16 units in both directions against tables of
 * literal inputs and results. Each row runs as a test of its own, so one failing row does not hide
 * the others. Malformed input is expected to turn into U+FFFD instead of failing, so a round trip
 * gives back only well-formed text.
 */
#include "qz_jni_text.h"

#include <gtest/gtest.h>

namespace {

struct FromUtf8Case {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    char const* name;
    std::string bytes;
    std::u16string units;
};

class Utf16FromUtf8 : public testing::TestWithParam<FromUtf8Case> {};

// The number of U+FFFD matters: E2 82 before "z" gives one for the cut sequence and keeps the "z",
// while C0 AF gives one for each byte.
TEST_P(Utf16FromUtf8, Converts) {
    EXPECT_EQ(qz_jni::Utf16FromUtf8(GetParam().bytes), GetParam().units);
}

// Mount points and source names come from the kernel as bytes, not always UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16FromUtf8,
    testing::Values(FromUtf8Case{"ascii", "/mnt/a b", u"/mnt/a b"},
                    FromUtf8Case{"two_and_three_bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
                    FromUtf8Case{"four_bytes_make_a_pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
                    FromUtf8Case{"lone_continuation", "a\x80z", u"a\uFFFDz"},
                    FromUtf8Case{"cut_short_at_the_end", "a\xE2\x82", u"a\uFFFD"},
                    FromUtf8Case{"cut_short_inside", "\xE2\x82z", u"\uFFFDz"},
                    FromUtf8Case{"overlong_slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
                    FromUtf8Case{"modified_utf8_nul", "\xC0\x80", u"\uFFFD\uFFFD"},
                    FromUtf8Case{"encoded_surrogate", "\xED\xA0\x80", u"\uFFFD"},
                    FromUtf8Case{"beyond_u10ffff", "\xF4\x90\x80\x80", u"\uFFFD"},
                    FromUtf8Case{"bad_lead", "\xF8x", u"\uFFFDx"}),
    [](auto const& info) { return std::string(info.param.name); });

struct FromUtf16Case {
    char const* name;
    std::u16string units;
    std::string bytes;
};

class Utf8FromUtf16 : public testing::TestWithParam<FromUtf16Case> {};

// D83D DE00 is 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, hence F0 9F 98 80. A surrogate without
// its partner becomes EF BF BD, and the unit after it is kept.
TEST_P(Utf8FromUtf16, Converts) {
    EXPECT_EQ(qz_jni::Utf8FromUtf16(GetParam().units), GetParam().bytes);
}

// What the VM's own modified UTF-8 gets wrong: the pair as one four-byte character.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8FromUtf16,
    testing::Values(FromUtf16Case{"ascii", u"abc", "abc"},
                    FromUtf16Case{"bmp", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
                    FromUtf16Case{"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
                    FromUtf16Case{"high_at_the_end", u"a\xD83D", "a\xEF\xBF\xBD"},
                    FromUtf16Case{"high_before_no_low", u"\xD83Dz", "\xEF\xBF\xBDz"},
                    FromUtf16Case{"lone_low", u"\xDE00z", "\xEF\xBF\xBDz"},
                    FromUtf16Case{"last_code_point", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
