/*
 * Puts bytes into a memory stream, reads them back through a text stream and compares the lines,
 * tokens, spans, characters and line numbers that come out. Bytes given to Unread are held by the
 * text stream and are read before those of the bound stream, and reading or pushing back line
 * feeds moves the line count. Running out of data is reported by an exception, so many blocks end
 * with a read that must throw. Later tests cover writing, seeking, marking, binding to another
 * stream and use without a bound stream.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qz_ttextstream.h"
#include "qz_tunichar.h"

namespace {

// The copy stops at the first NUL character, so a comparison through this helper does not see text
// behind an embedded NUL.
std::string Utf8(QZ_TString const& s) {
    return std::string(s.c_str());
}

// A text stream over a memory stream holding the given bytes.
class TextInput {
  public:
    // Writing leaves the memory stream at its end, so it must go back to 0 or the first read would
    // find no data. The assignment then binds the text stream to the memory stream; it does not
    // copy the bytes.
    explicit TextInput(std::string const& bytes) {
        mMemory.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        mMemory.Seek(0);
        mText = mMemory;
    }
    QZ_TTextStream& operator*() { return mText; }
    QZ_TTextStream* operator->() { return &mText; }
    QZ_TMemoryStream& Memory() { return mMemory; }

  private:
    // Declared before the text stream so that it is destroyed after it, because the text stream
    // refers to this object while bound.
    QZ_TMemoryStream mMemory;
    QZ_TTextStream mText;
};

TEST(TextStream, LineEndingsAndLineNumbers) {
    struct Case {
        char const* input;
        std::vector<std::string> lines;
        std::uint32_t lineNr;
    };
    // A CR LF pair, a lone CR and a lone LF each end a line, but the line number counts line feeds
    // alone. In the first case "cd" ends at a lone CR, so three lines give a count of 2. In the
    // last case the two CR LF pairs count and the CR after "one" does not.
    Case const cases[] = {
        {"ab\r\ncd\rx\n", {"ab", "cd", "x"}, 2},
        {"\n", {""}, 1},
        {"a\n\nb", {"a", "", "b"}, 2},
        {"one\rtwo\r\n\r\nthree", {"one", "two", "", "three"}, 2},
    };
    for (auto const& c : cases) {
        TextInput in(c.input);
        for (auto const& expected : c.lines) {
            EXPECT_EQ(Utf8(in->ReadLine()), expected) << c.input;
        }
        EXPECT_EQ(in->LineNr(), c.lineNr) << c.input;
        EXPECT_THROW(in->ReadLine(), QZ_EStreamEndReached) << c.input;
    }
}

TEST(TextStream, NulEndsALineAndTheRestFollows) {
    // The explicit length keeps the bytes behind the NUL, which a plain literal would lose. The
    // NUL ends the first line without being counted, so the line number is 1 after the line feed.
    TextInput in(std::string("a\0b\n", 4));
    EXPECT_EQ(Utf8(in->ReadLine()), "a");
    EXPECT_EQ(Utf8(in->ReadLine()), "b");
    EXPECT_EQ(in->LineNr(), 1u);
}

TEST(TextStream, EndOfDataRules) {
    {
        // Data that stops without a line ending still gives a line. The exception comes when a
        // read starts with nothing left.
        TextInput in("ab");
        EXPECT_EQ(Utf8(in->ReadLine()), "ab");
        EXPECT_THROW(in->ReadLine(), QZ_EStreamEndReached);
    }
    {
        // The lone carriage return is consumed before the end is met with an empty line.
        TextInput in("\r");
        EXPECT_THROW(in->ReadLine(), QZ_EStreamEndReached);
        EXPECT_EQ(in->Available(), 0u);
    }
    {
        TextInput in("  tail");
        EXPECT_EQ(Utf8(in->ReadToken(QZ_TTextStream::sWhiteSpace)), "tail");
        EXPECT_THROW(in->ReadToken(QZ_TTextStream::sWhiteSpace), QZ_EStreamEndReached);
    }
    {
        // ReadSpan skips leading white space first and so meets the end before it has seen a
        // character that could end the span.
        TextInput in("   ");
        EXPECT_THROW(in->ReadSpan(QZ_TString("0123456789")), QZ_EStreamEndReached);
    }
    {
        // A lead byte at the end of the data is consumed; the end passes out.
        TextInput in("\xC3");
        EXPECT_THROW(in->ReadChar(), QZ_EStreamEndReached);
        EXPECT_THROW(in->Read(), QZ_EStreamEndReached);
    }
}

TEST(TextStream, LenientCharacterDecoding) {
    struct Case {
        std::string input;
        std::vector<unsigned short> units;
    };
    // Two- and three-byte sequences are combined: C3 A9 gives 3 * 64 + 0x29 = 0xE9. Where a
    // continuation byte does not fit, the lead byte comes out as its own value and the bytes after
    // it are read afresh, as in C3 41. Four-byte sequences come out byte by byte. Overlong forms
    // and surrogates are accepted, so C0 80 gives 0 and ED A0 80 gives 0xD800.
    Case const cases[] = {
        {"\xC3\xA9", {0x00E9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", {0x00F0, 0x009F, 0x0098, 0x0080}},
        {"\xC3\x41", {0x00C3, 0x0041}},
        {std::string("\xC0\x80", 2), {0x0000}},
        {"\xE2\x82\x41", {0x00E2, 0x0082, 0x0041}},
        {"\xED\xA0\x80", {0xD800}},
        {"\x80\xFF"
         "a",
         {0x0080, 0x00FF, 0x0061}},
        {"\xE0\x80\x80", {0x0000}},
    };
    for (auto const& c : cases) {
        TextInput in(c.input);
        for (unsigned short const u : c.units) {
            EXPECT_EQ(in->ReadChar().Unit(), u);
        }
        EXPECT_EQ(in->Available(), 0u);
    }
}

TEST(TextStream, OverlongNulEndsALine) {
    // The bytes C0 80 decode to character 0 and end the line as a plain NUL byte does, so line
    // ends are recognised after decoding. The literal is split because "\x80cd" would be taken as
    // one long hex escape.
    TextInput in(
        std::string("ab\xC0\x80"
                    "cd",
                    6));
    EXPECT_EQ(Utf8(in->ReadLine()), "ab");
    EXPECT_EQ(Utf8(in->ReadLine()), "cd");
}

TEST(TextStream, TokensSpansAndWhatStaysUnread) {
    {
        TextInput in("  hello world");
        // The separator that ends a token stays unread. The next ReadToken skips it as leading
        // white space, which is why putting the blank back does no harm to "world".
        EXPECT_EQ(Utf8(in->ReadToken(QZ_TTextStream::sWhiteSpace)), "hello");
        EXPECT_EQ(in->Read(), ' ');
        in->Unread(static_cast<unsigned char>(' '));
        EXPECT_EQ(Utf8(in->ReadToken(QZ_TTextStream::sWhiteSpace)), "world");
    }
    {
        TextInput in("{abc");
        // Leading white space is skipped but other separators are not, so a brace at the start
        // gives an empty token and stays in the stream. A caller looping over tokens must consume
        // it itself.
        EXPECT_EQ(Utf8(in->ReadToken(QZ_TString(" {"))), "");
        EXPECT_EQ(in->Read(), '{');
    }
    {
        TextInput in("  42x");
        EXPECT_EQ(Utf8(in->ReadSpan(QZ_TString("0123456789"))), "42");
        EXPECT_EQ(in->Read(), 'x');
    }
    {
        TextInput in("x42");
        // A first character outside the set gives an empty span rather than an exception, and it
        // is still there to read.
        EXPECT_EQ(Utf8(in->ReadSpan(QZ_TString("0123456789"))), "");
        EXPECT_EQ(in->Read(), 'x');
    }
    {
        TextInput in("CAB1");
        // Case is ignored when matching, whichever side has the capitals, but the text is returned
        // as it was spelled in the input.
        EXPECT_EQ(Utf8(in->ReadNCSpan(QZ_TString("abc"))), "CAB");
        EXPECT_EQ(in->Read(), '1');
    }
    {
        TextInput in("xyz");
        EXPECT_EQ(Utf8(in->ReadNCSpan(QZ_TString("XY"))), "xy");
    }
    {
        // NUL bytes are skipped before a token and also end one, although sWhiteSpace does not
        // contain them.
        TextInput in(std::string("\0\0ab\0cd", 7));
        EXPECT_EQ(Utf8(in->ReadToken(QZ_TTextStream::sWhiteSpace)), "ab");
        EXPECT_EQ(Utf8(in->ReadToken(QZ_TTextStream::sWhiteSpace)), "cd");
    }
    {
        // A multi-byte separator is pushed back whole and read again as one character.
        TextInput in("ab\xC3\xA9z");
        EXPECT_EQ(Utf8(in->ReadToken(QZ_TString(u"\u00E9"))), "ab");
        EXPECT_EQ(in->ReadChar().Unit(), 0x00E9);
        EXPECT_EQ(in->ReadChar().Unit(), 'z');
    }
}

TEST(TextStream, LengthLimits) {
    {
        TextInput in("abcdef");
        // A token that reaches its limit stops without needing a separator, and the next call goes
        // on with the following character.
        EXPECT_EQ(Utf8(in->ReadToken(3, QZ_TTextStream::sWhiteSpace)), "abc");
        EXPECT_EQ(Utf8(in->ReadToken(3, QZ_TTextStream::sWhiteSpace)), "def");
    }
    {
        TextInput in("abcdefg\n");
        EXPECT_EQ(Utf8(in->ReadLine(4)), "abcd");
        EXPECT_EQ(Utf8(in->ReadLine()), "efg");
    }
    {
        TextInput in("xyz\n");
        // A limit of 0 acts like 1: one character is still returned, here and in the ReadNCSpan
        // call below.
        EXPECT_EQ(Utf8(in->ReadLine(0)), "x");
        EXPECT_EQ(Utf8(in->ReadSpan(1, QZ_TString("yz"))), "y");
        EXPECT_EQ(Utf8(in->ReadNCSpan(0, QZ_TString("Z"))), "z");
    }
}

TEST(TextStream, PushBackOrderAndLineCount) {
    TextInput in("\n\n");
    in->Read();
    in->Read();
    EXPECT_EQ(in->LineNr(), 2u);
    // A block is pushed back so that it reads in its written order. Its one line feed takes the
    // count from 2 to 1, and reading it again restores 2.
    in->Unread("a\nb", 3);
    EXPECT_EQ(in->LineNr(), 1u);
    EXPECT_EQ(in->Read(), 'a');
    EXPECT_EQ(in->Read(), '\n');
    EXPECT_EQ(in->LineNr(), 2u);
    EXPECT_EQ(in->Read(), 'b');

    // Pushing back more line feeds than were read never takes the count below 0.
    in->Unread("\n\n\n", 3);
    EXPECT_EQ(in->LineNr(), 0u);
}

TEST(TextStream, BlockReadTakesPushedBackBytesFirst) {
    TextInput in("\nb");
    // The count is still 0 here, so the pushed-back line feed cannot lower it. Both line feeds are
    // counted when the block is read, giving 2.
    in->Unread("a\n", 2);
    char buffer[4];
    in->Read(buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "a\n\nb");
    EXPECT_EQ(in->LineNr(), 2u);
}

TEST(TextStream, MinMaxReadAndSkip) {
    TextInput in("cdef\ngh");
    in->Unread("ab", 2);
    char buffer[16];
    // The two numbers are the least and the most bytes wanted. With a minimum of 0 a short or
    // empty result is allowed; with a minimum of 1 the exhausted stream throws.
    EXPECT_EQ(in->Read(buffer, 0, 0), 0u);
    // Two bytes come from the pushed-back ones and the third from the memory stream, in a single
    // call.
    EXPECT_EQ(in->Read(buffer, 1, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(in->Read(buffer, 0, 16), 6u);
    EXPECT_EQ(std::string(buffer, 6), "def\ngh");
    EXPECT_EQ(in->LineNr(), 1u);
    EXPECT_THROW(in->Read(buffer, 1, 2), QZ_EStreamEndReached);

    TextInput skip("x\ny");
    skip->Unread(static_cast<unsigned char>('w'));
    // The skipped bytes are the pushed-back 'w', then 'x' and the line feed, which still counts as
    // a line.
    EXPECT_TRUE(skip->Skip(3));
    EXPECT_EQ(skip->LineNr(), 1u);
    EXPECT_EQ(skip->Read(), 'y');
    EXPECT_THROW(skip->Skip(1), QZ_EStreamEndReached);
}

TEST(TextStream, UnreadCharacterPushesItsUtf8Bytes) {
    TextInput in("");
    in->Unread(QZ_TUniChar(static_cast<unsigned short>(0x20AC)));
    // Character 0 pushes back nothing. A byte for it would make Available 4 and would be read
    // before 0xE2.
    in->Unread(QZ_TUniChar(static_cast<unsigned short>(0)));
    EXPECT_EQ(in->Available(), 3u);
    EXPECT_EQ(in->Read(), 0xE2);
    EXPECT_EQ(in->Read(), 0x82);
    EXPECT_EQ(in->Read(), 0xAC);
}

TEST(TextStream, WritingDropsPushedBackBytesAndCountsLineFeeds) {
    QZ_TMemoryStream memory;
    memory.Write("z", 1);
    memory.Seek(0);
    QZ_TTextStream text(memory);
    text.Unread(static_cast<unsigned char>('x'));
    // The memory stream is moved behind its 'z' directly, so the pushed-back 'x' is still held
    // when Write is called. Write drops it, and the later read from the start gives 'z' and 'y'.
    memory.Seek(1);
    text.Write("y\n", 2);
    EXPECT_EQ(text.LineNr(), 1u);
    text << "two\nlines\n";
    text.Write(static_cast<unsigned char>('\n'));
    EXPECT_EQ(text.LineNr(), 4u);
    memory.Seek(0);
    EXPECT_EQ(text.Read(), 'z');
    EXPECT_EQ(text.Read(), 'y');
}

TEST(TextStream, SeekRewindAndRebindingResetTheLineNumber) {
    TextInput in("a\nb\nc");
    in->ReadLine();
    in->ReadLine();
    EXPECT_EQ(in->LineNr(), 2u);
    in->Unread(static_cast<unsigned char>('q'));
    // Seek returns the position before the move: two lines of "a\nb\nc" are 4 bytes. It also drops
    // the pushed-back 'q', as the next read shows.
    EXPECT_EQ(in->Seek(1), 4u);
    EXPECT_EQ(in->LineNr(), 0u);
    EXPECT_EQ(in->Read(), '\n');

    in->Mark(3, 0);
    in->ReadLine();
    EXPECT_EQ(in->LineNr(), 2u);
    in->Unread(static_cast<unsigned char>('q'));
    // Returns to the position marked with the same number, 2, drops the pushed-back byte and
    // restarts the count at 0 instead of restoring the count at the mark.
    in->Rewind(3);
    EXPECT_EQ(in->LineNr(), 0u);
    EXPECT_EQ(in->Position(), 2u);
    EXPECT_EQ(in->Read(), 'b');

    // Binding to itself changes nothing; to another stream restarts the count.
    in->Unread(static_cast<unsigned char>('\n'));
    in->Read();
    EXPECT_EQ(in->LineNr(), 1u);
    *in = static_cast<QZ_IStream&>(*in);
    // The cast above picks the assignment that binds a stream rather than the copying of one text
    // stream to another.
    EXPECT_EQ(in->LineNr(), 1u);
    QZ_TMemoryStream other;
    *in = other;
    EXPECT_EQ(in->LineNr(), 0u);
    EXPECT_EQ(in->BoundStream(), static_cast<QZ_IStream*>(&other));
    EXPECT_EQ(in->Available(), 0u);
}

TEST(TextStream, UnboundStream) {
    QZ_TTextStream text;
    // Pushing back is accepted without a bound stream, yet the byte cannot be read: Read checks
    // the binding first. The capability queries answer false instead of throwing.
    text.Unread(static_cast<unsigned char>('a'));
    EXPECT_THROW(text.Read(), QZ_EStreamIsNotBound);
    EXPECT_THROW(text.ReadChar(), QZ_EStreamIsNotBound);
    EXPECT_THROW(text.ReadLine(), QZ_EStreamIsNotBound);
    EXPECT_THROW(text.Write(static_cast<unsigned char>('a')), QZ_EStreamIsNotBound);
    EXPECT_THROW(text << "a", QZ_EStreamIsNotBound);
    EXPECT_THROW(text.Available(), QZ_EStreamIsNotBound);
    EXPECT_THROW(text.Seek(0), QZ_EStreamIsNotBound);
    EXPECT_THROW(text.Close(), QZ_EStreamIsNotBound);
    EXPECT_FALSE(text.Readable());
    EXPECT_FALSE(text.Writable());
    EXPECT_FALSE(text.Markable());
    EXPECT_FALSE(text.Seekable());
    EXPECT_EQ(text.LineNr(), 0u);
}

TEST(TextStream, ClassObjectAndWhiteSpaceSet) {
    QZ_TObject* created = QZ_TTextStream::QZ_ClassObject()->CreateInstance();
    ASSERT_NE(created, nullptr);
    EXPECT_STREQ(created->ClassName(), "QZ_TTextStream");
    EXPECT_NE(created->QZ_Cast("QZ_IStream"), nullptr);
    // CreateInstance hands the new object to the caller, who must delete it.
    delete created;
    EXPECT_EQ(QZ_TTextStream::sWhiteSpace.Length(), 4u);
    EXPECT_TRUE(QZ_TTextStream::sWhiteSpace == " \t\n\r");
}

TEST(TextStream, LongPushBack) {
    TextInput in("");
    std::string bytes(100000, 'a');
    bytes[99999] = 'z';
    in->Unread(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    EXPECT_EQ(in->Available(), 100000u);
    // No separator occurs in the data, so the token ends at the end of the stream and its length
    // shows that no pushed-back byte was lost.
    EXPECT_EQ(Utf8(in->ReadToken(QZ_TTextStream::sWhiteSpace)).size(), 100000u);
}

}  // namespace
