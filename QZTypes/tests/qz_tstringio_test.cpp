// QZ_TString external forms: the packed body (code 65) and its checks on peer input, the quoted
// text form with its escapes, the printed form, ScanFrom on standard streams and Read on C files.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"

#include "qz_roundtrip_test_support.h"

#include "qz_tstring_test_support.h"
#include "qz_untold_stream.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Units = std::u16string;

using qztest::Make;

Units UnitsOf(QZ_TString const& s) {
    Units units;
    for (std::uint32_t i = 0; i < s.Length(); ++i) {
        units.push_back(static_cast<char16_t>(s[static_cast<int>(i)].Unit()));
    }
    return units;
}

class StringPacking : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(QZ_TString::QZ_ClassObject()->Initialize()); }

    static Bytes Pack(QZ_TString const& s) { return qztest::Pack(s); }

    // Reads the bytes into target as a peer's bytes would be read.
    static void Unpack(Bytes bytes, QZ_TString& target) {
        qztest::Unpack(std::move(bytes), target);
    }
};

TEST_F(StringPacking, BytesOfTheEmptyStringAndOfAb) {
    EXPECT_EQ(Pack(QZ_TString()), (Bytes{0x41, 0x07, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0}));
    Bytes const ab{0x41, 0x07, 0, 0, 0, 2, 0x0F, 0, 0, 0, 4, 0x00, 0x61, 0x00, 0x62};
    EXPECT_EQ(Pack(QZ_TString("ab")), ab);
    QZ_TString s("previous text");
    Unpack(ab, s);
    EXPECT_EQ(s, "ab");
    EXPECT_EQ(s.CacheFlags(),
              QZ_TString::kUTF8Stale | QZ_TString::kUTF16Stale | QZ_TString::kHashStale);
    Unpack({0x41, 0x07, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0}, s);
    EXPECT_EQ(s.Length(), 0u);
}

TEST_F(StringPacking, UnitsTravelWhole) {
    Units const units{u'a', 0, 0xD83D, 0xDE00, 0xFFFF, 0x0100};
    QZ_TString const s = Make(units);
    Bytes const packed = Pack(s);
    ASSERT_EQ(packed.size(), 11u + 2 * units.size());
    EXPECT_EQ(packed[11], 0x00);
    EXPECT_EQ(packed[12], 0x61);
    EXPECT_EQ(packed[13], 0x00);  // the NUL unit
    EXPECT_EQ(packed[14], 0x00);
    EXPECT_EQ(packed[15], 0xD8);  // most significant byte first
    EXPECT_EQ(packed[16], 0x3D);
    QZ_TString back;
    Unpack(packed, back);
    EXPECT_EQ(UnitsOf(back), units);
    EXPECT_STREQ(back.c_str(), "a");  // the text ends at the NUL unit

    // Above the size from which the packet header is checked first.
    QZ_TString big;
    for (int i = 0; i < 40000; ++i) {
        big += QZ_TUniChar(static_cast<unsigned short>(0x4E00 + i % 512));
    }
    QZ_TString bigBack;
    Unpack(Pack(big), bigBack);
    EXPECT_EQ(bigBack, big);
}

// Units are converted eight at a time, with the last eight laid over the end again: every
// length around those steps must come out byte for byte, most significant byte first.
TEST_F(StringPacking, ShortLengthsTravelByteForByte) {
    for (std::uint32_t n = 1; n <= 40; ++n) {
        Units units;
        for (std::uint32_t i = 0; i < n; ++i) {
            units.push_back(static_cast<unsigned short>(0x0102 * (i + 1) + 0x8000 * (i % 2)));
        }
        Bytes const packed = Pack(Make(units));
        ASSERT_EQ(packed.size(), 11u + 2 * n) << n;
        for (std::uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(packed[11 + 2 * i], units[i] >> 8) << n << " unit " << i;
            ASSERT_EQ(packed[12 + 2 * i], units[i] & 0xFF) << n << " unit " << i;
        }
        QZ_TString back;
        Unpack(packed, back);
        EXPECT_EQ(UnitsOf(back), units) << n;
    }
}

// Into targets of every buffer size, from memory (converted in place) and from a stream that
// hands the units over in slices: the text arrives whole whichever buffer it lands in.
TEST_F(StringPacking, UnpacksIntoShortAndLongBuffers) {
    std::uint32_t const lengths[] = {0, 1, 111, 112, 127, 128, 129, 300, 5000};
    for (std::uint32_t n : lengths) {
        QZ_TString source;
        for (std::uint32_t i = 0; i < n; ++i) {
            source += QZ_TUniChar(static_cast<unsigned short>(0x0100 + i % 700));
        }
        Bytes const packed = Pack(source);
        for (std::uint32_t held : lengths) {
            QZ_TString fromMemory(held);
            Unpack(packed, fromMemory);
            EXPECT_EQ(fromMemory, source) << n << " into " << held;

            QZ_TString fromStream(held);
            TUntoldStream bytes(packed);
            QZ_TDataStream data(bytes);
            data >> static_cast<QZ_IPackable&>(fromStream);
            EXPECT_EQ(fromStream, source) << n << " into " << held;
        }
    }
}

TEST_F(StringPacking, ExtractedByItsCode) {
    Bytes bytes = Pack(QZ_TString("\xC3\xA9t\xC3\xA9"));
    QZ_TMemoryStream memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                            static_cast<std::uint32_t>(bytes.size()));
    QZ_TDataStream data(memory);
    std::unique_ptr<QZ_IPackable> object(data.Extract(true));
    ASSERT_NE(object, nullptr);
    auto const* s = static_cast<QZ_TString const*>(object->QZ_Cast("QZ_TString"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s, "\xC3\xA9t\xC3\xA9");
}

TEST_F(StringPacking, RefusesWhatDoesNotFit) {
    QZ_TString s("keep");
    // A packet of 3 bytes for a length of 2.
    EXPECT_THROW(Unpack({0x41, 0x07, 0, 0, 0, 2, 0x0F, 0, 0, 0, 3, 0x00, 0x61, 0x00}, s),
                 QZ_EWrongPacketSize);
    EXPECT_EQ(s, "keep");
    // The length as another type.
    EXPECT_THROW(Unpack({0x41, 0x03, 0, 0, 0, 2, 0x0F, 0, 0, 0, 4, 0, 0x61, 0, 0x62}, s),
                 QZ_EWrongPackedType);
    EXPECT_EQ(s, "keep");
    // A length whose byte count does not fit a packet.
    EXPECT_THROW(Unpack({0x41, 0x07, 0x80, 0, 0, 0, 0x0F, 0, 0, 0, 0}, s), QZ_EWrongPacketSize);
    EXPECT_EQ(s, "keep");
}

TEST_F(StringPacking, HugeLengthFromAPeerAllocatesNothing) {
    QZ_TString s("keep");
    // Claims a billion units, then brings a packet of four bytes: refused by the header, not by
    // an attempt to allocate 2 GB (which this test's allocator would answer with null).
    EXPECT_THROW(Unpack({0x41, 0x07, 0x40, 0, 0, 0, 0x0F, 0, 0, 0, 4, 0, 0x61, 0, 0x62}, s),
                 QZ_EWrongPacketSize);
    EXPECT_EQ(s, "keep");
    // An in-memory source tells how much is left, so the claim is refused before the header is
    // looked at (a source that cannot tell is tested with the other untrusted lengths).
    EXPECT_THROW(Unpack({0x41, 0x07, 0x40, 0, 0, 0, 0x03, 0, 0, 0, 4, 0, 0x61, 0, 0x62}, s),
                 QZ_EWrongPacketSize);
    // Five bytes after the length and nothing more.
    EXPECT_THROW(Unpack({0x41, 0x07, 0x7F, 0xFF, 0xFF, 0xFF, 0x0F}, s), QZ_EWrongPacketSize);
    EXPECT_EQ(s, "keep");
}

// ---- Text form ----------------------------------------------------------------------------------

std::string Written(QZ_TString const& s) {
    QZ_TMemoryStream memory;
    {
        QZ_THumanReadableStream text(memory);
        text << s;
        text.Flush();
    }
    return std::string(reinterpret_cast<char const*>(memory.Data()), memory.Size());
}

// Reads one string from the text; rest receives what is left unread.
QZ_TString ReadBack(std::string const& text, QZ_TString start = QZ_TString(),
                    std::string* rest = nullptr) {
    std::string buffer = text;
    QZ_TMemoryStream memory(buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                            static_cast<std::uint32_t>(buffer.size()));
    QZ_THumanReadableStream stream(memory);
    stream >> start;
    if (rest != nullptr) {
        rest->clear();
        try {
            for (;;) {
                rest->push_back(static_cast<char>(stream.Read()));
            }
        } catch (QZ_EStreamEndReached const&) {
        }
    }
    return start;
}

TEST(StringTextForm, EscapesOnOutput) {
    EXPECT_EQ(Written(QZ_TString("a\"\\\n\xC3\xA9")), "\"a\\\"\\\\\\n\\303\\251\"");
    EXPECT_EQ(Written(QZ_TString("\b\t\r\x01\x7F~ ")), "\"\\b\\t\\r\\001\\177~ \"");
    EXPECT_EQ(Written(QZ_TString()), "\"\"");
    EXPECT_EQ(Written(Make(Units{u'a', 0, u'b'})), "\"a\"");
    EXPECT_EQ(Written(Make(Units{u'a', 0, 0xE9})), "\"a\"");
    // Long texts, ASCII or not, with escapes at every place around where output is handed on
    // in pieces.
    for (std::size_t before = 500; before < 520; ++before) {
        std::string const x(before, 'x');
        EXPECT_EQ(Written(QZ_TString((x + "\"\x01").c_str())), "\"" + x + "\\\"\\001\"");
        EXPECT_EQ(Written(QZ_TString((x + "\xC3\xA9\\").c_str())), "\"" + x + "\\303\\251\\\\\"");
    }
}

TEST(StringTextForm, ReaderEscapes) {
    struct {
        char const* literal;
        Units units;
        char const* rest;
    } const table[] = {
        {"\"a\\\"\\\\\\n\\303\\251\"", u"a\"\\\n\u00E9", ""},
        {" \t \"x\" tail", u"x", " tail"},
        {"\"\\1017\"", u"A7", ""},
        {"\"\\78\"", u"\u00078", ""},
        {"\"\\u00e9\\u00C9\"", u"\u00E9\u00C9", ""},
        {"\"\\ud83d\\ude00\"", Units{0xD83D, 0xDE00}, ""},  // an escaped pair is one character
        {"\"\\ud83dx\"", Units{0xD83D, 0xDC00, u'x'}, ""},  // a lone one as the encoder writes it
        {"\"\\ude00\"", Units{0xDA00, 0xDC00}, ""},
        {"\"\\x\\q\"", u"xq", ""},
        {"\"\\uZ\"", u"uZ", ""},
        {"\"\\u4\"", u"\u0004", ""},
        {"\"\\u41g\"", u"Ag", ""},
        {"\"a\\000b\"", u"a", ""},
        {"\"\\b\\t\\r\"", u"\b\t\r", ""},
        {"\"\\477\"", u"?", ""},  // 0477 modulo 256 is 077
    };
    for (auto const& c : table) {
        std::string rest;
        EXPECT_EQ(UnitsOf(ReadBack(c.literal, QZ_TString(), &rest)), c.units) << c.literal;
        EXPECT_EQ(rest, c.rest) << c.literal;
    }
}

// Literals longer than the reader's first buffer, with an escaped pair (which rewrites bytes
// already gathered) at every place around where the buffer moves, and a much longer one.
TEST(StringTextForm, ReaderLongLiterals) {
    for (std::size_t const before : {250u, 251u, 252u, 253u, 254u, 255u, 256u, 257u, 1000u}) {
        std::string const literal = "\"" + std::string(before, 'x') + "\\ud83d\\ude00y\"";
        Units expected(before, u'x');
        expected += Units{0xD83D, 0xDE00, u'y'};
        std::string rest;
        EXPECT_EQ(UnitsOf(ReadBack(literal.c_str(), QZ_TString(), &rest)), expected) << before;
        EXPECT_EQ(rest, "") << before;
    }
}

TEST(StringTextForm, FailuresLeaveTheStringUnchanged) {
    QZ_TString s("keep");
    EXPECT_THROW(s = ReadBack("x\"", s), QZ_EHRSyntaxError);
    EXPECT_THROW(s = ReadBack("\"open", s), QZ_EStreamEndReached);
    EXPECT_THROW(s = ReadBack("\"\\303\"", s), QZ_EIllegalUTF8Character);
    EXPECT_EQ(s, "keep");
    try {
        ReadBack("\n\n  nope");
        FAIL();
    } catch (QZ_EHRSyntaxError const& e) {
        EXPECT_NE(std::string(e.QZ_Message().c_str()).find(" at line "), std::string::npos);
    }
}

TEST(StringTextForm, RandomTextsRoundTrip) {
    std::mt19937 random(3);
    for (int round = 0; round < 300; ++round) {
        std::wstring codePoints;
        int const n = static_cast<int>(random() % 30);
        for (int i = 0; i < n; ++i) {
            std::uint32_t v;
            switch (random() % 4) {
                case 0:
                    v = 1 + random() % 0x7F;  // controls, quotes and backslashes included
                    break;
                case 1:
                    v = 0x80 + random() % 0x780;
                    break;
                case 2:
                    v = 0xE000 + random() % 0x2000;
                    break;
                default:
                    v = 0x10000 + random() % 0xF0000;
                    break;
            }
            codePoints.push_back(static_cast<wchar_t>(v));
        }
        QZ_TString const s(codePoints.c_str());
        std::string const text = Written(s);
        ASSERT_EQ(ReadBack(text), s) << text;
        for (char c : text) {
            ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << text;  // the literal is plain ASCII
        }
    }
}

// ---- Standard streams ---------------------------------------------------------------------------

TEST(StringStreams, PrintOnWritesTheBytesOnly) {
    std::ostringstream out;
    QZ_TString const s("a\"b\n\xC3\xA9");
    s.PrintOn(out);
    out << s;
    EXPECT_EQ(out.str(),
              "a\"b\n\xC3\xA9"
              "a\"b\n\xC3\xA9");
}

TEST(StringStreams, ScanFromStopsAtADelimiter) {
    std::istringstream in("abc\ndef");
    QZ_TString s("old");
    s.ScanFrom(in);
    EXPECT_EQ(s, "abc");
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "def");

    std::istringstream list("x;y,z");
    s.ScanFrom(list, ",;");
    EXPECT_EQ(s, "x");
    s.ScanFrom(list, ",;");
    EXPECT_EQ(s, "y");
    s.ScanFrom(list, ",;");
    EXPECT_EQ(s, "z");
    EXPECT_TRUE(list.eof());

    std::istringstream nul(std::string("ab\0cd", 5));
    s.ScanFrom(nul);
    EXPECT_EQ(s, "ab");
}

TEST(StringStreams, ScanFromDecodesSequencesAcrossTheChunkEdge) {
    char const* const characters[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (char const* character : characters) {
        for (std::size_t before = 248; before <= 258; ++before) {
            std::string const line = std::string(before, 'x') + character + "tail";
            std::istringstream in(line + "\nnext");
            QZ_TString s;
            s.ScanFrom(in);
            ASSERT_EQ(std::string(s.c_str()), line) << before;
        }
    }
    std::string const long3(600, 'z');
    std::istringstream in(long3 + "\xE2\x82\xAC" + long3);
    QZ_TString s;
    s.ScanFrom(in);
    EXPECT_EQ(s.Length(), 1201u);
}

TEST(StringStreams, ScanFromMalformedKeepsWhatWasAppended) {
    std::istringstream in(std::string(260, 'x') + "\x80" + "\n");
    QZ_TString s;
    EXPECT_THROW(s.ScanFrom(in), QZ_EIllegalUTF8Character);
    EXPECT_EQ(s.Length(), 255u);

    std::istringstream junk(std::string(300, '\x80'));
    EXPECT_THROW(s.ScanFrom(junk), QZ_EIllegalUTF8Character);
}

// ---- C files ------------------------------------------------------------------------------------

class StringFile : public ::testing::Test {
  protected:
    void SetUp() override {
        mSaved = std::setlocale(LC_CTYPE, nullptr);
        ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    }
    void TearDown() override {
        std::setlocale(LC_CTYPE, mSaved.c_str());
        if (mFile != nullptr) {
            std::fclose(mFile);
        }
    }
    std::FILE* Open(std::string const& contents) {
        mFile = std::tmpfile();
        std::fwrite(contents.data(), 1, contents.size(), mFile);
        std::rewind(mFile);
        return mFile;
    }

    std::string mSaved;
    std::FILE* mFile = nullptr;
};

TEST_F(StringFile, ReadsLinesUpToTheEnd) {
    std::FILE* f = Open(
        "abc\nd\xC3\xA9"
        "f\nlast");
    QZ_TString s;
    EXPECT_TRUE(s.Read(f, QZ_TString::sLineFeed));
    EXPECT_EQ(s, "abc");
    EXPECT_TRUE(s.Read(f, QZ_TString::sLineFeed));
    EXPECT_EQ(s,
              "d\xC3\xA9"
              "f");
    EXPECT_FALSE(s.Read(f, QZ_TString::sLineFeed));
    EXPECT_EQ(s, "last");
    EXPECT_FALSE(s.Read(f, QZ_TString::sLineFeed));
    EXPECT_EQ(s.Length(), 0u);
}

TEST_F(StringFile, DelimitersNulAndWideCharacters) {
    std::FILE* f = Open(std::string("a,b\xE2\x82\xAC;c\0d", 10));
    QZ_TString s;
    EXPECT_TRUE(s.Read(f, ",;"));
    EXPECT_EQ(s, "a");
    EXPECT_TRUE(s.Read(f, ",;"));
    EXPECT_EQ(s, "b\xE2\x82\xAC");
    EXPECT_TRUE(s.Read(f, ",;"));  // stopped by the NUL byte
    EXPECT_EQ(s, "c");

    // A character beyond 16 bits stays one character (a surrogate pair).
    std::fclose(mFile);
    mFile = nullptr;
    std::FILE* g = Open("x\xF0\x9F\x98\x80y\n");
    EXPECT_TRUE(s.Read(g, QZ_TString::sLineFeed));
    EXPECT_EQ(UnitsOf(s), (Units{u'x', 0xD83D, 0xDE00, u'y'}));
}

TEST_F(StringFile, MalformedInputRaises) {
    QZ_TString s;
    EXPECT_THROW(s.Read(Open("ab\xC3"), QZ_TString::sLineFeed), QZ_EIllegalUTF8Character);
    EXPECT_EQ(s, "ab");
    std::fclose(mFile);
    mFile = nullptr;
    EXPECT_THROW(s.Read(Open("\x80\x80\x80\x80\x80\n"), QZ_TString::sLineFeed),
                 QZ_EIllegalUTF8Character);
}

}  // namespace
