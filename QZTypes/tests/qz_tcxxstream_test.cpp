/*
 * Checks an adapter that offers the library's own stream calls over a standard C++ stream and
 * turns failures into the library's exceptions. Construction or assignment binds the adapter to an
 * input, output or input-output stream, and that kind decides which calls are allowed. Adapters
 * refer to the standard stream without owning it, so several can share one, together with its
 * position and its error flags.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "qz_exceptions.h"
#include "qz_tcxxstream.h"

namespace {

// An output buffer that accepts bytes and refuses to move, as a terminal or a pipe does.
class TUnseekableBuffer : public std::streambuf {
  public:
    std::string written;

  protected:
    // Bytes arrive here one at a time because no put area is set up. The seek functions are not
    // overridden, so the base class reports failure for them. not_eof returns a success value even
    // when c is the end marker.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            written.push_back(static_cast<char>(c));
        }
        return traits_type::not_eof(c);
    }
};

TEST(CxxStream, OverAnInputStringStream) {
    std::istringstream in("abc");
    QZ_TCxxStream adapter(in);
    EXPECT_EQ(adapter.BoundKind(), QZ_TCxxStream::Kind::kInput);
    EXPECT_TRUE(adapter.Readable());
    EXPECT_FALSE(adapter.Writable());
    // 1 only says that reading may go on; three bytes are really left.
    EXPECT_EQ(adapter.Available(), 1u);
    unsigned char out[10];
    // The two numbers are the least and the most bytes wanted. Three bytes satisfy a minimum of 2,
    // while the minimum of 4 further down cannot be met and throws.
    EXPECT_EQ(adapter.Read(out, 2, 10), 3u);
    EXPECT_EQ(out[2], 'c');
    EXPECT_EQ(adapter.Available(), 0u);  // the short read set the end flag

    std::istringstream fresh("abc");
    adapter = fresh;
    EXPECT_THROW(adapter.Read(out, 4, 10), QZ_EStreamIOError);

    std::istringstream bytes("ab\xFF");
    adapter = bytes;
    EXPECT_EQ(adapter.Read(), 'a');
    EXPECT_EQ(adapter.Read(), 'b');
    EXPECT_EQ(adapter.Read(), 0xFF);  // a byte, not the end marker
    // A single-byte read at the end throws QZ_EStreamEndReached, whereas a block read that falls
    // short throws QZ_EStreamIOError.
    EXPECT_THROW(adapter.Read(), QZ_EStreamEndReached);
}

TEST(CxxStream, ExactReadsAndSkipsOnInput) {
    std::istringstream in("0123456789");
    QZ_TCxxStream adapter(in);
    unsigned char out[4];
    adapter.Read(out, 4);
    EXPECT_EQ(out[3], '3');
    EXPECT_TRUE(adapter.Skip(3));
    EXPECT_EQ(adapter.Read(), '7');
    EXPECT_THROW(adapter.Skip(100), QZ_EStreamIOError);  // past the end: refused
    std::istringstream shortInput("xy");
    adapter = shortInput;
    EXPECT_THROW(adapter.Read(out, 3), QZ_EStreamIOError);
}

TEST(CxxStream, OutputOnlyStreams) {
    TUnseekableBuffer buffer;
    std::ostream out(&buffer);
    QZ_TCxxStream adapter(out);
    EXPECT_FALSE(adapter.Readable());
    EXPECT_TRUE(adapter.Writable());
    EXPECT_EQ(adapter.Available(), 0u);
    unsigned char byte = 0;
    EXPECT_THROW(adapter.Read(), QZ_EStreamIsNotReadable);
    EXPECT_THROW(adapter.Read(&byte, 1), QZ_EStreamIsNotReadable);
    EXPECT_THROW(adapter.Read(&byte, 0, 1), QZ_EStreamIsNotReadable);
    adapter.Write('h').Write("ello", 4);
    EXPECT_TRUE(adapter.Flush());
    EXPECT_EQ(buffer.written, "hello");
    EXPECT_THROW(adapter.Skip(2), QZ_EStreamIOError);  // the buffer refuses to move
    EXPECT_TRUE(out.fail());                           // and the flag stays: never cleared
    // The failed skip left the fail flag set on out, so even a write that the buffer would accept
    // is now refused.
    EXPECT_THROW(adapter.Write('x'), QZ_EStreamIOError);
}

TEST(CxxStream, OverAnInputOutputStream) {
    std::stringstream both("0123456789");  // both positions at the start
    QZ_TCxxStream adapter(both);
    EXPECT_EQ(adapter.BoundKind(), QZ_TCxxStream::Kind::kInputOutput);
    EXPECT_TRUE(adapter.Readable() && adapter.Writable());
    EXPECT_TRUE(adapter.Skip(2));  // moves both sides
    EXPECT_EQ(adapter.Read(), '2');
    // The two positions are separate: the read moved its side to 3, while the write side still
    // stands at 2, so X replaces the 2.
    adapter.Write('X');
    EXPECT_EQ(both.str(), "01X3456789");
    EXPECT_THROW(adapter.Skip(20), QZ_EStreamIOError);  // the output side goes first, and fails

    std::stringstream fresh;
    adapter = fresh;
    adapter.Write("ab", 2);
    EXPECT_EQ(adapter.Read(), 'a');
}

TEST(CxxStream, InputOnlyAdapterRefusesWritesAndCloseChangesNothing) {
    std::istringstream in("abc");
    QZ_TCxxStream adapter(in);
    EXPECT_THROW(adapter.Write('x'), QZ_EStreamIsNotWritable);
    EXPECT_THROW(adapter.Write("xy", 2), QZ_EStreamIsNotWritable);
    // Close reports success without unbinding, and the refused writes above did not move the read
    // position either.
    EXPECT_TRUE(adapter.Close());
    EXPECT_EQ(adapter.Read(), 'a');
}

TEST(CxxStream, UnboundAdapterAndDestruction) {
    QZ_TCxxStream adapter;
    unsigned char byte = 0;
    EXPECT_FALSE(adapter.Markable());
    EXPECT_FALSE(adapter.Seekable());
    // Even the plain queries Readable, Writable and Available throw while unbound, unlike Markable
    // and Seekable above, which answer false.
    std::function<void()> const calls[] = {
        [&] { adapter.Close(); },         [&] { adapter.Flush(); },
        [&] { adapter.Readable(); },      [&] { adapter.Writable(); },
        [&] { adapter.Available(); },     [&] { adapter.Read(); },
        [&] { adapter.Read(&byte, 1); },  [&] { adapter.Read(&byte, 0, 1); },
        [&] { adapter.Skip(1); },         [&] { adapter.Write(byte); },
        [&] { adapter.Write(&byte, 1); },
    };
    for (auto const& call : calls) {
        EXPECT_THROW(call(), QZ_EStreamIsNotBound);
    }
    std::ostringstream out;
    {
        QZ_TCxxStream bound(out);
        bound.Write("abc", 3);
        QZ_TCxxStream copy(bound);
        copy.Write('d');
        // Assigning from an adapter takes over its binding to out, so this adapter still works
        // after bound and copy are destroyed.
        adapter = copy;
    }
    out << "e";  // the standard stream stays usable after the adapters went
    EXPECT_EQ(out.str(), "abcde");
    adapter.Write('f');
    EXPECT_EQ(out.str(), "abcdef");
}

}  // namespace
