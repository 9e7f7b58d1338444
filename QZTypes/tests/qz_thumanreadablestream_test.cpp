/*
 * Checks the text form token by token in both directions: what the writers put into an Output, and
 * what the typed readers and Extract take from an Input, with the bytes they leave unread and the
 * exceptions they throw. The fixture prepares the classes once before its first test, because
 * objects are looked up by class name and the hex form by packing code. Simple values go through
 * CheckScalar, which writes, extracts and reads back with the typed reader, while tables of
 * handwritten text cover spellings the writers do not produce. The last tests read from two
 * threads at once and write through a subclass that overrides the writing methods.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_tdatastream.h"
#include "qz_tlist.h"
#include "qz_thumanreadable_test_support.h"
#include "qz_tpackage.h"
#include "qz_tunichar.h"

QZ_IMPLEMENT_HRTESTNODE()

// A packable class under a registered packing code whose body is two raw bytes, so that its
// packed form is known byte for byte.
class HRRawPair : public QZ_TObject, public virtual QZ_IPackable {
    QZ_CLASS(HRRawPair)
    static constexpr unsigned char kCode = 201;

    // The two bytes go out with no length of their own, so the packed form is the code and the
    // bytes: 201 is 0xC9, and the pair 2, 3 becomes c90203. QZ_Unpack has to ask for the same
    // count.
    void QZ_Pack(QZ_IPacking& sink) const override { sink.WriteRawPacket(mBytes, 2); }
    void QZ_Unpack(QZ_IUnpacking& source) override { source.ReadRawPacket(mBytes, 2); }
    QZ_IPackable* QZ_Clone(void*) const override {
        auto* copy = new HRRawPair();
        copy->mBytes[0] = mBytes[0];
        copy->mBytes[1] = mBytes[1];
        return copy;
    }
    bool QZ_IsIdent(QZ_IPackable const& other) const override {
        auto const* p = QZ_CastTo<HRRawPair>(&other);
        return p != nullptr && p->mBytes[0] == mBytes[0] && p->mBytes[1] == mBytes[1];
    }

    unsigned char mBytes[2] = {0, 0};
};
QZ_IMPLEMENT_CLASS(HRRawPair, QZ_TObject, QZ_IPackable)

// A registered class that has no text form; reading its name must not even construct it.
class HRNoTextForm : public QZ_TObject, public virtual QZ_IPackable {
    QZ_CLASS(HRNoTextForm)
    static inline int sConstructed = 0;
    // Counts constructions, so that a test can compare the number before and after a refused text
    // and see that no instance was made on the way.
    HRNoTextForm() { ++sConstructed; }
    void QZ_Pack(QZ_IPacking&) const override {}
    void QZ_Unpack(QZ_IUnpacking&) override {}
    QZ_IPackable* QZ_Clone(void*) const override { return new HRNoTextForm(); }
    bool QZ_IsIdent(QZ_IPackable const&) const override { return false; }
};
QZ_IMPLEMENT_CLASS(HRNoTextForm, QZ_TObject, QZ_IPackable)

namespace {

using hrtest::Extract;
using hrtest::Input;
using hrtest::Output;

class HumanReadable : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        HRTestNode::QZ_ClassObject();
        HRNoTextForm::QZ_ClassObject();
        // Ties the packing code to the class, so that a packed form beginning with the byte 201
        // can be turned back into an HRRawPair although its class name is not in the data.
        QZ_TDataStream::RegisterSpecificType(HRRawPair::kCode, HRRawPair::QZ_ClassObject());
        // Makes the shared null variant null, as the library initialisation does.
        QZ_TAny::QZ_ClassObject()->Initialize();
        QZ_TString::QZ_ClassObject();
        QZ_TPackage::QZ_ClassObject();
    }
};

// The result points into the object, which the unique_ptr goes on owning, so it must not be used
// after that pointer is gone. It is null when the object is something other than a variant.
QZ_TAny* AsAny(std::unique_ptr<QZ_IInterface> const& object) {
    return QZ_CastTo<QZ_TAny>(object.get());
}

// Writes the value, checks the token, reads it back with Extract (type code and value) and
// with the typed reader of its own type.
template <class T>
void CheckScalar(T value, std::string const& token, std::int32_t type) {
    SCOPED_TRACE(token);
    Output out;
    *out << value;
    EXPECT_EQ(out.Text(), token);

    auto object = Extract(token);
    QZ_TAny* any = AsAny(object);
    ASSERT_NE(any, nullptr);
    // The type code shows that the token alone carries the type: 42 and 42X have the same value
    // but must come back as a 32-bit and a 64-bit integer.
    EXPECT_EQ(any->Type(), type);
    if constexpr (std::is_floating_point_v<T>) {
        EXPECT_EQ(static_cast<T>(*any), value);
    } else {
        EXPECT_EQ(static_cast<T>(*any), value);
    }

    // The typed reader gets a stream of its own, so its end-of-data check does not depend on how
    // much Extract took.
    Input in(token);
    T back{};
    *in >> back;
    EXPECT_EQ(back, value);
    EXPECT_EQ(in.Next(), -1);
}

// The smallest value of each signed type is here because its digits without the sign do not fit
// that type: 9223372036854775808 is one more than the largest long long. The reals have at most
// six decimals and are exact in binary, so reading the text back gives the same value and can be
// compared with ==.
TEST_F(HumanReadable, ScalarTokensBothWays) {
    CheckScalar<signed char>(-7, "-7B", QZ_TAny::kInt8);
    CheckScalar<signed char>(-128, "-128B", QZ_TAny::kInt8);
    CheckScalar<short>(300, "300S", QZ_TAny::kInt16);
    CheckScalar<short>(-32768, "-32768S", QZ_TAny::kInt16);
    CheckScalar<int>(42, "42", QZ_TAny::kInt32);
    CheckScalar<int>(std::numeric_limits<int>::min(), "-2147483648", QZ_TAny::kInt32);
    CheckScalar<long long>(42, "42X", QZ_TAny::kInt64);
    CheckScalar<long long>(std::numeric_limits<long long>::min(), "-9223372036854775808X",
                           QZ_TAny::kInt64);
    CheckScalar<unsigned char>(200, "200UB", QZ_TAny::kUInt8);
    CheckScalar<unsigned short>(7, "7US", QZ_TAny::kUInt16);
    CheckScalar<unsigned short>(65535, "65535US", QZ_TAny::kUInt16);
    CheckScalar<unsigned int>(7, "7U", QZ_TAny::kUInt32);
    CheckScalar<unsigned int>(4294967295u, "4294967295U", QZ_TAny::kUInt32);
    CheckScalar<unsigned long long>(7, "7UX", QZ_TAny::kUInt64);
    CheckScalar<unsigned long long>(18446744073709551615ull, "18446744073709551615UX",
                                    QZ_TAny::kUInt64);
    CheckScalar<bool>(true, "TRUE", QZ_TAny::kBool);
    CheckScalar<bool>(false, "FALSE", QZ_TAny::kBool);
    CheckScalar<float>(1.5f, "1.500000S", QZ_TAny::kFloat);
    CheckScalar<float>(-0.25f, "-0.250000S", QZ_TAny::kFloat);
    CheckScalar<double>(1.5, "1.500000", QZ_TAny::kDouble);
    CheckScalar<double>(-1234567.125, "-1234567.125000", QZ_TAny::kDouble);
}

TEST_F(HumanReadable, CharacterTokensBothWays) {
    struct Case {
        char c;
        char const* token;
    };
    // Common control characters have a letter escape and other unprintable bytes three octal
    // digits: 0x1b is 27, octal 033, and 0xff is octal 377. The single quote is escaped inside a
    // character literal while the double quote stands as it is.
    Case const cases[] = {
        {'a', "'a'"},        {'\'', "'\\''"},     {'\\', "'\\\\'"},    {'"', "'\"'"},
        {'\0', "'\\000'"},   {'\b', "'\\b'"},     {'\t', "'\\t'"},     {'\n', "'\\n'"},
        {'\r', "'\\r'"},     {'\x1b', "'\\033'"}, {'\x7f', "'\\177'"}, {'\xff', "'\\377'"},
        {'\x80', "'\\200'"}, {' ', "' '"},        {'~', "'~'"},
    };
    for (auto const& c : cases) {
        CheckScalar<char>(c.c, c.token, QZ_TAny::kChar);
    }
}

TEST_F(HumanReadable, FixedNotationOfReals) {
    struct Case {
        double value;
        char const* text;
    };
    // Six decimals are kept whatever the size of the value. 1e-7 vanishes but -0.0000004 keeps its
    // sign as -0.000000. The double nearest to 2.5e-6 lies a little above it, so it rounds up to
    // 0.000003 and is not a tie.
    Case const cases[] = {
        {0.1, "0.100000"},
        {1e-7, "0.000000"},
        {-0.0000004, "-0.000000"},
        {2.5e-6, "0.000003"},
        {1e20, "100000000000000000000.000000"},
    };
    for (auto const& c : cases) {
        Output out;
        *out << c.value;
        EXPECT_EQ(out.Text(), c.text);
    }
    // Large magnitudes are written whole and read back exactly.
    Output out;
    *out << 1e300;
    // 1e300 has 301 digits before the point; the point and six decimals add 7.
    EXPECT_EQ(out.Text().size(), 301u + 7u);
    Input in(out.Text());
    double back = 0;
    *in >> back;
    EXPECT_EQ(back, 1e300);
}

// The conversion of reals takes a short way for most values; whatever way a value takes, the
// text is the one the general conversion gives.
TEST_F(HumanReadable, FixedNotationMatchesTheGeneralConversion) {
    // The reference conversion does not depend on the locale. The buffer of 400 is enough for the
    // longest case: a sign, 309 digits of the largest double, a point and six decimals make 317.
    auto general = [](double v) {
        char b[400];
        return std::string(b, std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, 6).ptr);
    };
    // The parameter is generic, so a double and a float each reach the writer for their own type
    // instead of the float being widened first.
    auto written = [](auto v) {
        Output out;
        *out << v;
        return out.Text();
    };
    std::vector<double> values = {
        0.0, -0.0, 1.0, -1.0, 0.5, 2499.75, 0.1, 1e-6, 5e-7, 4.9999999e-7, 1.5e-6, 2.5e-6,
        // Halves of the last decimal that are exact in binary: ties go to the even digit.
        1.0 / 128, 3.0 / 128, 5.0 / 128, 1.0 / 1024, 1.0 / 2048, 3.0 / 2048, 0.0000005 * 3,
        // Near the end of the short way (10^6 times the value near 2^64) and past it.
        18446744073709.0, 18446744073709.55, 18446744073710.0, 4503599627370495.5, 1e15, 1e20,
        1e300, -1e300, std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 random(11);
    for (int i = 0; i < 20000; ++i) {
        // Magnitudes from 10^-12 to 10^16, signs and the low bits of the mantissa at random.
        double const magnitude = std::pow(10.0, static_cast<double>(random() % 2800) / 100 - 12);
        double const v = (random() & 1) != 0 ? -magnitude : magnitude;
        values.push_back(v);
        // Multiples of 2^-k: the exact halves again, at every scale.
        values.push_back(
            std::ldexp(static_cast<double>(random() % 100000), -static_cast<int>(random() % 30)));
    }
    for (double const v : values) {
        // Texts are compared and not values, so that NaN, which equals nothing, and the sign of
        // -0.0 are checked as well.
        ASSERT_EQ(written(v), general(v)) << v;
        float const f = static_cast<float>(v);
        // The expected text comes from the float widened to double and not from v, because
        // narrowing may already have changed the value.
        ASSERT_EQ(written(f), general(static_cast<double>(f)) + "S") << f;
    }
}

// A string's literal is its UTF-8 copy escaped, whatever path its units take (runs of plain
// ASCII, escapes, two- and three-byte units, pairs and lone surrogates, a NUL that ends the
// text), also when it is longer than one piece of the collecting buffer or all of it.
TEST_F(HumanReadable, StringLiteralsAreTheEscapedUtf8Copy) {
    // Builds the expected literal by a plain loop over the bytes of c_str(), apart from the
    // writer's own code. It ends at the first zero byte, which is what makes a NUL unit end the
    // expected text too.
    auto expected = [](QZ_TString const& s) {
        std::string text = "\"";
        for (auto const* p = reinterpret_cast<unsigned char const*>(s.c_str()); *p != 0; ++p) {
            unsigned char const b = *p;
            // Each byte of the first string is escaped with the pair at its place in the second.
            char const* const kLettered = "\b\t\n\r\"\\";
            // The escapes are two characters wide, so the one for the byte at place k starts at 2
            // * k: the line feed is at place 2, and its escape starts at offset 4.
            char const* const letters = "\\b\\t\\n\\r\\\"\\\\";
            char const* escape = nullptr;
            for (int k = 0; k < 6; ++k) {
                if (b == static_cast<unsigned char>(kLettered[k])) {
                    escape = letters + 2 * k;
                }
            }
            if (escape != nullptr) {
                text.append(escape, 2);
            } else if (b >= 0x20 && b <= 0x7E) {
                text += static_cast<char>(b);
            } else {
                // Room for the backslash, three octal digits and the ending zero. A byte has at
                // most three octal digits (0xFF gives 377), and the format pads small ones, so
                // 0x01 becomes \001.
                char octal[5];
                std::snprintf(octal, sizeof octal, "\\%03o", b);
                text += octal;
            }
        }
        return text + "\"";
    };
    std::vector<std::u16string> cases = {
        u"",
        u"plain ASCII longer than sixteen units, then \"quoted\" and \\ escaped\t.",
        u"\x7F\x01\x1F\x20\x7E\x80\u00E9\u07FF\u0800\uFFFF",
        u"pair \xD83D\xDE00 lone high \xD800x lone low \xDC00 high at the end \xDBFF",
        u"\xDC00\xD800",
        std::u16string(u"before a NUL\0after it", 22),
    };
    std::mt19937 random(5);
    // The lengths lie around sixteen units and around 1024, where a writer working in blocks has
    // to change from one to the next; 3000 and 5000 take several such pieces.
    for (std::size_t length : {15u, 16u, 17u, 1000u, 1023u, 1024u, 3000u, 5000u}) {
        std::u16string plain;
        std::u16string mixed;
        for (std::size_t i = 0; i < length; ++i) {
            // The remainder runs from 0 to 0x5E, so the units are 0x20 to 0x7E. Quotes and
            // backslashes are among them, so even this string has escapes between its runs.
            plain += static_cast<char16_t>(0x20 + random() % 0x5F);
            // One kind in eight is a two-byte unit, one a surrogate that may be alone or happen to
            // meet its partner, one a control character. The other five are printable ASCII, which
            // leaves short runs between the special units.
            unsigned const kind = random() % 8;
            mixed += static_cast<char16_t>(kind == 0   ? 0x80 + random() % 0x780
                                           : kind == 1 ? 0xD800 + random() % 0x800
                                           : kind == 2 ? 1 + random() % 0x1F
                                                       : 0x20 + random() % 0x5F);
        }
        cases.push_back(plain);
        cases.push_back(mixed);
    }
    for (auto const& units : cases) {
        QZ_TString s;
        for (char16_t const u : units) {
            // Units are appended one at a time so that lone surrogates and a NUL go in unchanged.
            // The length check after the loop confirms that none was dropped or joined.
            s += QZ_TUniChar(static_cast<std::uint16_t>(u));
        }
        ASSERT_EQ(s.Length(), units.size());
        std::string const literal = expected(s);
        SCOPED_TRACE(literal.substr(0, 80));
        Output alone;
        *alone << static_cast<QZ_IHumanReadable const&>(s);
        EXPECT_EQ(alone.Text(), literal);
        // Inside an object the pieces gather in the collecting buffer first.
        QZ_TList list;
        list.Add(QZ_TAny(static_cast<QZ_IPackable const&>(s)));
        list.Add(QZ_TAny(static_cast<QZ_IPackable const&>(s)));
        Output inside;
        *inside << static_cast<QZ_IHumanReadable const&>(list);
        EXPECT_EQ(inside.Text(), "QZ_TList {\n  " + literal + "\n  " + literal + "\n}");
    }
    // Units kept in the buffer past a shortened text's end are not part of it.
    QZ_TString shortened("plain units that stay in the buffer past the end");
    // Shortens the string to "plain". A writer that went by what the storage still holds, and not
    // by the length, would write more than these five letters.
    shortened.Truncate(5);
    Output out;
    *out << static_cast<QZ_IHumanReadable const&>(shortened);
    EXPECT_EQ(out.Text(), "\"plain\"");
}

TEST_F(HumanReadable, StringsAreQuotedAscii) {
    Output out;
    *out << "a\"b\\c\td\x01"
         << "\xC3\xA9";
    // The two strings are written with nothing between them, so their quotes touch. Reading must
    // still give two objects, as a quote that is not escaped ends its literal.
    EXPECT_EQ(out.Text(), "\"a\\\"b\\\\c\\td\\001\"\"\\303\\251\"");
    Input in(out.Text());
    std::unique_ptr<QZ_IInterface> first(in->Extract());
    std::unique_ptr<QZ_IInterface> second(in->Extract());
    auto* s1 = QZ_CastTo<QZ_TString>(first.get());
    auto* s2 = QZ_CastTo<QZ_TString>(second.get());
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s2, nullptr);
    EXPECT_STREQ(s1->c_str(), "a\"b\\c\td\x01");
    // The two bytes C3 A9 are one character, so the escapes \303\251 have to come back as the
    // single unit 0x00E9 and not as two units.
    EXPECT_EQ(s2->Length(), 1u);
    EXPECT_EQ((*s2)[0], 0x00E9);
}

TEST_F(HumanReadable, IndentationAndPrefix) {
    Output out;
    // With no indentation the prefix is empty, so nothing is written.
    out->AddPrefix();
    EXPECT_EQ(out.Text(), "");
    for (int i = 0; i < 43; ++i) {
        out->Indent();
    }
    // A step is two columns, so 43 steps make 86. Indent changes the count without writing; the
    // spaces appear when AddPrefix is called.
    EXPECT_EQ(out->Indentation(), 86u);
    out->AddPrefix();
    EXPECT_EQ(out.Text(), std::string(86, ' '));
    // Seven steps more than were made. The indentation has to stop at zero, as an unsigned count
    // that went below it would become huge.
    for (int i = 0; i < 50; ++i) {
        out->ReverseIndent();
    }
    EXPECT_EQ(out->Indentation(), 0u);

    // A prefix longer than the writers' piece of room, alone and after a line feed.
    Output deep;
    for (int i = 0; i < 1100; ++i) {
        deep->Indent();
    }
    *deep << prefix << 1 << cr << 2;
    // 1100 steps of two make 2200 spaces. They are expected twice, once from prefix alone and once
    // from cr, which writes a line feed and then the prefix.
    EXPECT_EQ(deep.Text(), std::string(2200, ' ') + "1\n" + std::string(2200, ' ') + "2");

    // Manipulators: indent, cr, back, prefix, endl, flush.
    Output m;
    *m << indent << 1 << cr << indent << prefix << 2 << back << cr << 3 << endl << flush;
    // Step by step: indent sets 2 columns and writes nothing, 1 is written, cr gives a line feed
    // and two spaces, the second indent sets 4 and prefix adds four spaces before the 2. After
    // back, cr gives two spaces again before the 3. endl ends the line without a prefix.
    EXPECT_EQ(m.Text(),
              "1\n  "
              "    2\n  3\n");
}

TEST_F(HumanReadable, RebindingResetsTheIndentation) {
    QZ_TMemoryStream a;
    QZ_TMemoryStream b;
    QZ_THumanReadableStream stream(a);
    stream.Indent();
    // Assigning the stream to itself through its interface is not a new binding, so the
    // indentation of 2 has to stay. Binding it to another stream, as below, starts again from
    // zero.
    stream = static_cast<QZ_IStream&>(stream);
    EXPECT_EQ(stream.Indentation(), 2u);
    stream = b;
    EXPECT_EQ(stream.Indentation(), 0u);
    stream << 5;
    EXPECT_EQ(b.Size(), 1u);
    EXPECT_EQ(a.Size(), 0u);

    QZ_THumanReadableStream unbound;
    EXPECT_THROW(unbound << 1, QZ_EStreamIsNotBound);
    EXPECT_THROW(unbound.Extract(), QZ_EStreamIsNotBound);
    // Asking an unbound stream whether it is readable gives false, whereas writing and extracting
    // throw.
    EXPECT_FALSE(unbound.Readable());
}

TEST_F(HumanReadable, ObjectFrames) {
    {
        Output out;
        // The outer node owns the inner one and deletes it in its destructor, so the child has to
        // come from new and must not be freed here.
        HRTestNode node(1, new HRTestNode(2));
        *out << node;
        EXPECT_EQ(out.Text(), "HRTestNode {\n  1\n  HRTestNode {\n    2\n  }\n}");
    }
    {
        Output out;
        HRTestNode node(7, nullptr, false);
        *out << node;
        EXPECT_EQ(out.Text(), "HRTestNode { 7 }");
    }
    {
        Output out;
        HRTestNode node(7, new HRTestNode(8, nullptr, false), false);
        *out << node;
        // The single-line frames add no line breaks of their own. The one in the middle comes from
        // the cr in HRTestNode::WriteTo, and the two spaces after it show that the indentation is
        // raised inside a single-line frame too. Both closing braces stay on the last line.
        EXPECT_EQ(out.Text(), "HRTestNode { 7\n  HRTestNode { 8 } }");
    }
}

TEST_F(HumanReadable, ObjectFramesReadBack) {
    Output out;
    // The innermost node is written on one line inside two multi-line ones, so the reader meets
    // both layouts in the same text.
    HRTestNode node(1, new HRTestNode(2, new HRTestNode(3, nullptr, false)));
    *out << node;

    Input in(out.Text());
    HRTestNode back;
    *in >> back;
    EXPECT_EQ(back.mValue, 1);
    ASSERT_EQ(back.Depth(), 3);
    EXPECT_EQ(back.mChild->mChild->mValue, 3);

    auto object = Extract(out.Text());
    auto* extracted = QZ_CastTo<HRTestNode>(object.get());
    ASSERT_NE(extracted, nullptr);
    EXPECT_EQ(extracted->Depth(), 3);

    // White space between the name and the brace and before the closing brace.
    Input spaced("HRTestNode\n\t{ 5 \r\n }");
    HRTestNode five;
    *spaced >> five;
    EXPECT_EQ(five.mValue, 5);

    struct Bad {
        char const* text;
    };
    // A wrong class name, a missing opening brace, a wrong closing one and a name that merely
    // begins like the right one. In the third, ReadFrom finds a byte that is not a closing brace
    // after the number and tries to extract a child there.
    Bad const bad[] = {
        {"Other { 5 }"}, {"HRTestNode 5 }"}, {"HRTestNode { 5 ]"}, {"HRTestNodeX { 5 }"}};
    for (auto const& b : bad) {
        Input bin(b.text);
        HRTestNode n;
        EXPECT_THROW(*bin >> n, QZ_EHRSyntaxError) << b.text;
    }
}

TEST_F(HumanReadable, PackableHexForm) {
    HRRawPair pair;
    pair.mBytes[0] = 0x02;
    pair.mBytes[1] = 0x03;
    Output out;
    out->WritePackable(pair);
    // The spaces after the digits are as many as those before them: two here, and four in the next
    // test, where the stream is indented once more.
    EXPECT_EQ(out.Text(), "QZ_IPackable {\n  c90203  \n}");

    auto object = Extract(out.Text());
    QZ_TAny* any = AsAny(object);
    ASSERT_NE(any, nullptr);
    // A packed object comes back wrapped in a variant that owns it, unlike an object with a text
    // form such as HRTestNode, which Extract returns directly.
    EXPECT_EQ(any->Type(), QZ_TAny::kOwnedObject);
    auto const* back = QZ_CastTo<HRRawPair>(&**any);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->QZ_IsIdent(pair));

    // Other spellings the reader takes.
    for (char const* text : {"qz_ipackable{C9 02 03}", "QZ_IPACKABLE {\n\tc902\n 03\n}"}) {
        auto o = Extract(text);
        ASSERT_NE(AsAny(o), nullptr) << text;
        EXPECT_NE(QZ_CastTo<HRRawPair>(&**AsAny(o)), nullptr) << text;
    }
}

TEST_F(HumanReadable, PackableHexFormLinesAndNesting) {
    QZ_TPackage package;
    std::vector<unsigned char> bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps the low eight bits, so the values wrap: place 37 gives 259 and is stored
        // as 3. This spreads the bytes over high and low digits.
        bytes[i] = static_cast<unsigned char>(i * 7);
    }
    package.SetData(bytes.data(), 100);

    Output out;
    out->Indent();
    out->WritePackable(package);
    std::string const text = out.Text();
    // 0D, 4-byte length, "QZ_TPackage", the body (5 + 5 + 100 bytes) and FF: 127 bytes.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    // The loop collects the pieces that end in a line feed. The closing brace has none after it,
    // so the last piece is added here.
    lines.push_back(text.substr(start));
    // A line takes 64 bytes. The 127 bytes fill one line with 128 digits and leave 63 bytes, or
    // 126 digits, for the second; the opening line and the closing brace make four.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "QZ_IPackable {");
    EXPECT_EQ(lines[1].size(), 4u + 128u);
    EXPECT_EQ(lines[1].substr(0, 14), "    0d0000000b");
    // The middle part is compared with itself, so this checks the length of the line and the four
    // spaces at both ends. The digits themselves are covered by reading the package back below.
    EXPECT_EQ(lines[2], "    " + lines[2].substr(4, 126) + "    ");
    EXPECT_EQ(lines[3], "  }");

    auto object = Extract(text);
    auto* back = QZ_CastTo<QZ_TPackage>(&**AsAny(object));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->QZ_IsIdent(package));
}

TEST_F(HumanReadable, PackableHexFormErrors) {
    for (char const* text :
         {"QZ_IPackable { c9 0 2 03 }", "QZ_IPackable { c }", "QZ_IPackable { zz }",
          "QZ_IPackable c90203 }", "QZ_IPackable { c9g2 }"}) {
        // White space may stand between bytes but not inside one, so the lone 0 in the first text
        // is an error, as is the single c. The others have a character that is no hex digit or
        // lack the opening brace.
        EXPECT_THROW(Extract(text), QZ_EHRSyntaxError) << text;
    }
    // Without bytes the packing stream meets the end of its data.
    EXPECT_THROW(Extract("QZ_IPackable { }"), QZ_EStreamEndReached);
    // A packed null has no object: the null variant.
    auto null = Extract("QZ_IPackable { 00 }");
    ASSERT_NE(AsAny(null), nullptr);
    EXPECT_EQ(AsAny(null)->Type(), QZ_TAny::kNull);
}

TEST_F(HumanReadable, TypedReaderQuirks) {
    struct Case {
        char const* text;
        long long expected;  // value read
        int next;            // the byte left unread, -1 for the end
        bool error;
    };
    // Reading an int.
    Case const ints[] = {
        {"5B", 5, -1, false},
        {"5UX", 5, -1, false},
        {"5l", 5, -1, false},
        {"5Q", 5, 'Q', false},
        {"5BB", 0, 0, true},
        {"5XU", 0, 0, true},
        {"0x1b", 27, -1, false},
        {"0x1f", 1, 'f', false},
        {"017", 15, -1, false},
        {"  -12 x", -12, ' ', false},
        {"+3us", 3, -1, false},
        {"q", 0, 'q', false},
        {"5UU", 0, 0, true},
        {"-", 0, 0, true},
        {"3000000000", -1294967296, -1, false},
    };
    // In rows marked as errors the other two numbers are not used. A number may carry a suffix of
    // another type, so 5UX gives an int 5. The b in 0x1b is taken as a digit and gives 27, but f
    // is not taken, so 0x1f gives 1 and leaves the f. 3000000000 wraps to 3000000000 - 4294967296
    // = -1294967296. Text without a number, such as q, gives 0 and stays unread.
    for (auto const& c : ints) {
        Input in(c.text);
        // The value before reading is one that no row expects, so a reader that returned without
        // storing anything would be noticed, also where the expected value is 0.
        int v = -99;
        if (c.error) {
            EXPECT_THROW(*in >> v, QZ_EHRSyntaxError) << c.text;
            continue;
        }
        *in >> v;
        EXPECT_EQ(v, c.expected) << c.text;
        EXPECT_EQ(in.Next(), c.next) << c.text;
    }
    {
        Input in("-5");
        unsigned int u = 9;
        *in >> u;
        // A minus sign does not begin an unsigned number here. As with q above, the target is set
        // to 0 and the sign is left unread.
        EXPECT_EQ(u, 0u);
        EXPECT_EQ(in.Next(), '-');
    }
    {
        Input in("300");
        signed char sc = 0;
        *in >> sc;
        // The value is cut to eight bits without an error: 300 - 256 = 44.
        EXPECT_EQ(sc, 44);
    }
    {
        Input in("70000");
        unsigned short us = 0;
        *in >> us;
        EXPECT_EQ(us, 70000 % 65536);
    }
    // The 64-bit readers need digits and a suffix.
    Case const wides[] = {
        {"5", 0, 0, true},    {"5X", 5, -1, false},   {"5x", 5, -1, false},
        {"5U", 5, -1, false}, {"5UX", 5, -1, false},  {"5XX", 0, 0, true},
        {"5BX", 0, 0, true},  {"5UU", 0, 0, true},    {"5UXB", 5, -1, false},
        {"X", 0, 0, true},    {"-9X", -9, -1, false}, {"0x10X", 0, -1, false},
    };
    // A bare 5 is refused here although the int reader takes it. The suffix may be U alone, and
    // 5UXB is used up to its end. Hexadecimal is not understood: 0x10X is consumed whole but gives
    // 0.
    for (auto const& c : wides) {
        Input in(c.text);
        long long v = -99;
        if (c.error) {
            EXPECT_THROW(*in >> v, QZ_EHRSyntaxError) << c.text;
            continue;
        }
        *in >> v;
        EXPECT_EQ(v, c.expected) << c.text;
        EXPECT_EQ(in.Next(), c.next) << c.text;
    }
}

TEST_F(HumanReadable, BoolCharAndRealReaders) {
    {
        Input in("tRuE fAlSe");
        bool a = false;
        bool b = true;
        *in >> a >> b;
        EXPECT_TRUE(a);
        EXPECT_FALSE(b);
    }
    for (char const* text : {"yes", "tru", "fals", ""}) {
        Input in(text);
        bool v = false;
        // An empty text is told apart from a wrong word: the first runs out of data, the second is
        // a syntax error.
        if (*text == '\0') {
            EXPECT_THROW(*in >> v, QZ_EStreamEndReached);
        } else {
            EXPECT_THROW(*in >> v, QZ_EHRSyntaxError) << text;
        }
    }
    {
        Input in("'\\101' '\\400'");
        char c = 0;
        *in >> c;
        // The digits after the backslash are octal: 101 is 64 + 1 = 65. In the next token 400 is 4
        // * 64 = 256, which no longer fits a byte.
        EXPECT_EQ(c, 65);
        *in >> c;
        EXPECT_EQ(c, 0);  // 256 modulo 256
    }
    for (char const* text : {"'\\10'", "'\\q'", "'ab'", "a'", "'a"}) {
        Input in(text);
        char c = 0;
        EXPECT_ANY_THROW(*in >> c) << text;
    }
    // The same texts as above except the one without a closing quote. These have to be syntax
    // errors, whereas for that one the loop above leaves the kind of exception open.
    for (char const* text : {"'\\10'", "'\\q'", "'ab'", "a'"}) {
        Input in(text);
        char c = 0;
        EXPECT_THROW(*in >> c, QZ_EHRSyntaxError) << text;
    }
    struct Case {
        char const* text;
        double value;
        bool error;
    };
    // A suffix does not tie the text to one type: 1.5L and 1.5s are read by the double and the
    // float reader alike. Two suffixes or an exponent without digits are errors, but x has no
    // number at all and gives 0 without one.
    Case const reals[] = {
        {"1.5", 1.5, false}, {"1.5L", 1.5, false}, {"1.5s", 1.5, false}, {"-2e3", -2000, false},
        {"1.5SS", 0, true},  {"1.5e", 0, true},    {"x", 0, false},      {"  .25", 0.25, false},
    };
    for (auto const& c : reals) {
        Input in(c.text);
        double d = 0;
        if (c.error) {
            EXPECT_THROW(*in >> d, QZ_EHRSyntaxError) << c.text;
        } else {
            *in >> d;
            EXPECT_EQ(d, c.value) << c.text;
        }
        // The same row goes through the float reader on a fresh stream, so both readers must agree
        // on what counts as an error.
        Input fin(c.text);
        float f = 0;
        if (c.error) {
            EXPECT_THROW(*fin >> f, QZ_EHRSyntaxError) << c.text;
        } else {
            *fin >> f;
            EXPECT_EQ(f, static_cast<float>(c.value)) << c.text;
        }
    }
}

TEST_F(HumanReadable, ExtractNumberForms) {
    struct Case {
        char const* text;
        std::int32_t type;
        double value;
    };
    // Without a suffix, a point or an exponent makes a double and plain digits a 32-bit integer.
    // With one, the value is cut to the type named: 300b becomes 300 - 256 = 44, 70000s becomes
    // 4464 and -1ub becomes 255.
    Case const cases[] = {
        {"1.5e3", QZ_TAny::kDouble, 1500},
        {".5", QZ_TAny::kDouble, 0.5},
        {"-.5L", QZ_TAny::kDouble, -0.5},
        {"2.5s", QZ_TAny::kFloat, 2.5},
        {"1e2", QZ_TAny::kDouble, 100},
        {"3000000000", QZ_TAny::kInt32, -1294967296.0},
        {"5l", QZ_TAny::kInt32, 5},
        {"300b", QZ_TAny::kInt8, 44},
        {"70000s", QZ_TAny::kInt16, 70000 - 65536},
        {"-1ub", QZ_TAny::kUInt8, 255},
        {"-1us", QZ_TAny::kUInt16, 65535},
        {"-1ul", QZ_TAny::kUInt32, 4294967295.0},
        {"+8u", QZ_TAny::kUInt32, 8},
        {"9000000000x", QZ_TAny::kInt64, 9000000000.0},
    };
    for (auto const& c : cases) {
        auto object = Extract(c.text);
        QZ_TAny* any = AsAny(object);
        ASSERT_NE(any, nullptr) << c.text;
        EXPECT_EQ(any->Type(), c.type) << c.text;
        double value = 0;
        // The variant is converted according to the type it reports, signed integers through long
        // long and the unsigned ones, left to the default, through unsigned long long. The values
        // in the table are small enough for a double to hold exactly, so they can be compared with
        // ==.
        switch (any->Type()) {
            case QZ_TAny::kDouble:
                value = static_cast<double>(*any);
                break;
            case QZ_TAny::kFloat:
                value = static_cast<float>(*any);
                break;
            case QZ_TAny::kInt8:
            case QZ_TAny::kInt16:
            case QZ_TAny::kInt32:
            case QZ_TAny::kInt64:
                value = static_cast<double>(static_cast<long long>(*any));
                break;
            default:
                value = static_cast<double>(static_cast<unsigned long long>(*any));
        }
        EXPECT_EQ(value, c.value) << c.text;
    }
    // Extract is stricter than the typed readers: 0x1b, which the int reader takes as 27, is
    // refused here, and so is an exponent written with a capital E.
    for (char const* text : {"1E3", "0x1b", "-", "+", ".", "1.5X", "5BX", "5UXX", "1ee", "5q"}) {
        if (std::string(text) == "5q") {
            // q is not part of the run: the number ends before it.
            auto object = Extract(text);
            EXPECT_EQ(AsAny(object)->Type(), QZ_TAny::kInt32);
            continue;
        }
        EXPECT_THROW(Extract(text), QZ_EHRSyntaxError) << text;
    }
}

TEST_F(HumanReadable, ExtractWords) {
    struct Case {
        char const* text;
        std::int32_t type;
    };
    Case const cases[] = {
        {"true", QZ_TAny::kBool},       {"FALSE", QZ_TAny::kBool},      {"TrUe", QZ_TAny::kBool},
        {"ILLEGAL", QZ_TAny::kIllegal}, {"illegal", QZ_TAny::kIllegal}, {"NULL", QZ_TAny::kNull},
        {" \n\tNull", QZ_TAny::kNull},  {"'x'", QZ_TAny::kChar},
    };
    for (auto const& c : cases) {
        auto object = Extract(c.text);
        ASSERT_NE(AsAny(object), nullptr) << c.text;
        EXPECT_EQ(AsAny(object)->Type(), c.type) << c.text;
    }
    // The variant belongs to the temporary that Extract returns, which lives until the end of this
    // statement. The bool is taken out before then.
    EXPECT_TRUE(static_cast<bool>(*AsAny(Extract("TrUe"))));
}

TEST_F(HumanReadable, ExtractRejectsUnknownAndUnfitClasses) {
    // Taken before the texts are tried, so the comparison at the end does not depend on what
    // earlier tests constructed.
    int const constructed = HRNoTextForm::sConstructed;
    for (char const* text : {"NoSuchClassAnywhere { }", "HRNoTextForm { }", "QZ_TTextStream { }",
                             "QZ_IStream { }", "QZ_IHumanReadable { }", "{ }", "}", "HRTestNode 5",
                             "HRTestNode { 5 ", "HRTestNode { 5 ) }", "HRTestNode { 5 6 }",
                             "TRU { }", "Truee { }", "nul { }", "HRTestNod { 5 }"}) {
        // This longer list asks merely that something is thrown, as some of the texts end before
        // their object does and may fail in another way. The shorter list below names those that
        // must be syntax errors.
        EXPECT_ANY_THROW(Extract(text)) << text;
    }
    for (char const* text : {"NoSuchClassAnywhere { }", "HRNoTextForm { }", "QZ_TTextStream { }",
                             "QZ_IStream { }", "{ }", "}", "HRTestNode 5", "HRTestNode { 5 6 }"}) {
        // In the last text the 6 is extracted as a variant and not as a node. HRTestNode::ReadFrom
        // then deletes it and raises the error itself.
        EXPECT_THROW(Extract(text), QZ_EHRSyntaxError) << text;
    }
    // HRNoTextForm was named twice above. An unchanged count shows that it was refused from its
    // class alone, before an instance existed.
    EXPECT_EQ(HRNoTextForm::sConstructed, constructed);
    EXPECT_THROW(Extract(""), QZ_EStreamEndReached);
    EXPECT_THROW(Extract("   \n"), QZ_EStreamEndReached);
    EXPECT_THROW(Extract("HRTestNode { 5 "), QZ_EStreamEndReached);
}

TEST_F(HumanReadable, SyntaxErrorNamesTheLine) {
    Input in("\n\n  }");
    try {
        in->Extract();
        FAIL() << "no syntax error";
    } catch (QZ_EHRSyntaxError const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), " at line 2");
        EXPECT_STREQ(e.QZ_ExceptionFile().c_str(),
                     "QZTypes/Private/Source/qz_thumanreadablestream");
    }
    Input first("?");
    try {
        first->SyntaxError();
    } catch (QZ_EHRSyntaxError const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), " at line 0");
    }
}

TEST_F(HumanReadable, NestingDepthIsLimited) {
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) {
            text += "HRTestNode { 1 ";
        }
        text += std::string(static_cast<std::size_t>(depth), '}');
        return text;
    };
    auto ok = Extract(nested(QZ_THumanReadableStream::kMaxNesting));
    ASSERT_NE(QZ_CastTo<HRTestNode>(ok.get()), nullptr);
    // The limit is written here as a number, so changing kMaxNesting makes this check fail and has
    // to be followed here. The text with exactly that many levels is still accepted; one level
    // more is not.
    EXPECT_EQ(QZ_CastTo<HRTestNode>(ok.get())->Depth(), 256);
    EXPECT_THROW(Extract(nested(QZ_THumanReadableStream::kMaxNesting + 1)), QZ_EHRSyntaxError);
    // Far beyond the limit: refused without running out of stack, nothing leaks.
    EXPECT_THROW(Extract(nested(100000)), QZ_EHRSyntaxError);

    // The typed object reader counts too, and the count comes back down after an error.
    Input in(nested(300));
    HRTestNode node;
    EXPECT_THROW(*in >> node, QZ_EHRSyntaxError);
    // The failed read left node without a child, because the exception leaves ReadFrom before
    // mChild is assigned. The same node can therefore be read into again.
    Input again(nested(10));
    *again >> node;
    EXPECT_EQ(node.Depth(), 10);
}

TEST_F(HumanReadable, StreamOperationsPassToTheTextStream) {
    QZ_TMemoryStream memory;
    QZ_THumanReadableStream stream(memory);
    EXPECT_TRUE(stream.Readable());
    EXPECT_TRUE(stream.Seekable());
    stream.Write("ab\ncd", 5);
    stream.Write(static_cast<unsigned char>('\n'));
    // One line feed came inside the five bytes and one as a single byte, so both ways of writing
    // take part in the count.
    EXPECT_EQ(stream.LineNr(), 2u);
    EXPECT_EQ(stream.Position(), 6u);
    // Seek returns the position it left, 6, and not the new one. Going back to the start also sets
    // the line count to zero.
    EXPECT_EQ(stream.Seek(0), 6u);
    EXPECT_EQ(stream.LineNr(), 0u);
    stream.Mark(1, 0);
    EXPECT_EQ(stream.Available(), 6u);
    EXPECT_EQ(stream.ReadChar().Unit(), 'a');
    stream.Unread(QZ_TUniChar(static_cast<unsigned short>(0xE9)));
    // Five bytes were left after the a. The character 0xE9 goes back as its two UTF-8 bytes, which
    // makes seven, and ReadChar joins them into one unit again.
    EXPECT_EQ(stream.Available(), 7u);
    EXPECT_EQ(stream.ReadChar().Unit(), 0xE9);
    char buffer[4];
    stream.Read(buffer, 2);
    EXPECT_EQ(std::string(buffer, 2), "b\n");
    EXPECT_EQ(stream.LineNr(), 1u);
    // Four bytes are asked for but c, d and a line feed are what is left, so this form returns 3
    // instead of throwing.
    EXPECT_EQ(stream.Read(buffer, 0, 4), 3u);
    // Returns to the mark set at the start of the data, so the next byte is the a again.
    stream.Rewind(1);
    EXPECT_EQ(stream.Read(), 'a');
    stream.Unread("xy", 2);
    // The two bytes put back come before the b still in the stream, and the token ends at the line
    // feed. That byte stays unread, which is why one byte is skipped next.
    EXPECT_STREQ(stream.ReadToken(QZ_THumanReadableStream::sWhiteSpace).c_str(), "xyb");
    EXPECT_TRUE(stream.Skip(1));
    // The argument is a set of characters and not a word to match, so "dc" also accepts them in
    // the order c, d.
    EXPECT_STREQ(stream.ReadSpan(QZ_TString("dc")).c_str(), "cd");
    stream.Seek(0);
    // The set has capitals and the text small letters, yet both are taken, so case does not count
    // in this call.
    EXPECT_STREQ(stream.ReadNCSpan(2, QZ_TString("AB")).c_str(), "ab");
    EXPECT_TRUE(stream.Flush());
    EXPECT_TRUE(stream.Close());
}

TEST_F(HumanReadable, ClassNameMayTouchTheBrace) {
    // The name has to end at the brace even without a space. A reader that ended names at white
    // space alone would take the brace and the number into the name.
    Input in("HRTestNode{5}");
    HRTestNode node;
    *in >> node;
    EXPECT_EQ(node.mValue, 5);
    auto object = Extract("HRTestNode{ 6 HRTestNode{7}}");
    auto* read = QZ_CastTo<HRTestNode>(object.get());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Depth(), 2);
    EXPECT_EQ(read->mChild->mValue, 7);
}

TEST_F(HumanReadable, ClassObject) {
    // An instance made by the class object is not bound to a stream, so the test asks for its
    // name, interfaces and indentation but does not read or write. The caller owns it and deletes
    // it below.
    QZ_TObject* created = QZ_THumanReadableStream::QZ_ClassObject()->CreateInstance();
    ASSERT_NE(created, nullptr);
    EXPECT_STREQ(created->ClassName(), "QZ_THumanReadableStream");
    EXPECT_NE(created->QZ_Cast("QZ_IStream"), nullptr);
    EXPECT_EQ(QZ_CastTo<QZ_THumanReadableStream>(created)->Indentation(), 0u);
    delete created;
    EXPECT_TRUE(QZ_THumanReadableStream::sWhiteSpace == " \t\n\r");
    EXPECT_TRUE(u"abc" == QZ_TString("abc"));
    EXPECT_FALSE(u"abd" == QZ_TString("abc"));
}

}  // namespace

namespace {

// The readers' shared constant sets are ready before any thread reads with them: two threads
// extracting words, numbers and objects at once, from the first use on, write nothing shared
// (ThreadSanitizer runs this test).
TEST_F(HumanReadable, TwoThreadsExtractAtOnce) {
    std::string const text = "true FALSE 12 \"s\" 'c' NULL 2.5 QZ_TString { \"in\" }";
    // What one reading gives, as text written back; made in each thread, compared at the end.
    auto readOnce = [&text] {
        Input in(text);
        std::string seen;
        // The text holds eight values, from true to the QZ_TString object. The count has to follow
        // the text: one more would meet the end of the data and throw inside a thread.
        for (int i = 0; i < 8; ++i) {
            std::unique_ptr<QZ_IInterface> object(in->Extract());
            Output out;
            *out << *QZ_CastTo<QZ_IHumanReadable>(object.get());
            seen += out.Text() + "|";
        }
        return seen;
    };
    std::string results[2];
    std::atomic<int> wrong{0};
    auto reader = [&](int which) {
        // The first reading serves as the thread's reference, and fifty more are compared with it.
        // Each thread writes its own element of the array, and the main thread looks at them after
        // both joins, so no lock is needed.
        results[which] = readOnce();
        for (int round = 0; round < 50; ++round) {
            if (readOnce() != results[which]) {
                ++wrong;
            }
        }
    };
    std::thread first(reader, 0);
    std::thread second(reader, 1);
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(results[0], results[1]);
    // Two equal but empty results would pass the check above. Finding the text of the last value
    // shows that the reading got to the end.
    EXPECT_NE(results[0].find("\"in\""), std::string::npos) << results[0];
}

}  // namespace

// A subclass that marks every piece reaching its WriteTokens and Write, as a subclass that
// changes a piece of the format would see them.
class MarkingStream : public QZ_THumanReadableStream {
  public:
    explicit MarkingStream(QZ_IStream& stream) : QZ_THumanReadableStream(stream) {}
    // The base class version is named in full for the marks as well as for the text. An
    // unqualified call would come back to this override and go on calling itself.
    QZ_THumanReadableStream& WriteTokens(char const* text) override {
        QZ_THumanReadableStream::WriteTokens("\x01");
        QZ_THumanReadableStream::WriteTokens(text);
        return QZ_THumanReadableStream::WriteTokens("\x02");
    }
    // Has marks of its own, so the test can tell which of the two methods a piece came through.
    QZ_IStream& Write(void const* bytes, std::uint32_t count) override {
        QZ_THumanReadableStream::WriteTokens("\x03");
        QZ_THumanReadableStream::Write(bytes, count);
        return QZ_THumanReadableStream::WriteTokens("\x04");
    }
};

TEST_F(HumanReadable, ASubclassSeesEveryPieceOfAnObject) {
    QZ_TList list;
    list.Add(QZ_TAny("two"));
    list.Add(QZ_TAny(true));
    list.Add(QZ_TAny(QZ_TAny::Null()));
    QZ_TDict dict;
    dict.Add("alpha", QZ_TAny("a\tb"));
    dict.Add("beta", QZ_TAny(static_cast<QZ_IPackable const&>(list)));

    Output plain;
    *plain << static_cast<QZ_IHumanReadable const&>(dict);

    QZ_TMemoryStream memory;
    MarkingStream marking(memory);
    marking << static_cast<QZ_IHumanReadable const&>(dict);
    std::string const marked(reinterpret_cast<char const*>(memory.Data()), memory.Size());

    // Without its marks the text is the plain one, and outside them stand only the spaces of
    // the prefixes.
    std::string unmarked;
    // A depth is kept and not a flag, because a marked piece may contain another one if the base
    // class passes it on through the other overridden method.
    int depth = 0;
    for (char const c : marked) {
        if (c >= '\x01' && c <= '\x04') {
            depth += c == '\x01' || c == '\x03' ? 1 : -1;
            continue;
        }
        unmarked += c;
        EXPECT_TRUE(depth > 0 || c == ' ') << marked;
    }
    // A depth of zero at the end means that the opening and closing marks balance.
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(unmarked, plain.Text());
    EXPECT_NE(marked.find("\x01QZ_TDict\x02"), std::string::npos) << marked;
    EXPECT_NE(marked.find("\x01TRUE\x02"), std::string::npos) << marked;
    EXPECT_NE(marked.find("\x01NULL\x02"), std::string::npos) << marked;
    // The class name and the words are expected between the WriteTokens marks, but a string
    // literal between the Write marks, with its quotes in the same piece.
    EXPECT_NE(marked.find("\x03\"two\"\x04"), std::string::npos) << marked;
}
