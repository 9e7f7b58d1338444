/*
 * Checks an in-memory byte stream by driving it through small scenarios and looking at its size,
 * position, capacity and buffer address after each step. One group covers storage: how the buffer
 * grows, who owns it, and when a caller's buffer is kept, copied or replaced. Another covers the
 * cursor: reads, skips, seeks, marks and writes past the end. Failures are expected as exceptions,
 * and several tests look at the stream afterwards to show that the refused call changed nothing.
 * Each test builds its own streams, while the expander callbacks work through a file-level buffer
 * and call counter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tmemorystream.h"

namespace {

// The two pointers select the vector's iterator-range constructor despite the braces, since a
// pointer does not convert to unsigned char.
std::vector<unsigned char> Bytes(QZ_TMemoryStream const& s) {
    return {s.Data(), s.Data() + s.Size()};
}

}  // namespace

TEST(MemoryStream, NewStreamIsEmpty) {
    QZ_TMemoryStream s;
    EXPECT_EQ(s.Size(), 0u);
    EXPECT_EQ(s.Position(), 0u);
    EXPECT_EQ(s.Available(), 0u);
    // No buffer exists before the first write, so code that takes Data() must allow for null when
    // the size is 0.
    EXPECT_EQ(s.Data(), nullptr);
    EXPECT_THROW(s.Read(), QZ_EStreamEndReached);
    EXPECT_TRUE(s.Readable() && s.Writable() && s.Markable() && s.Seekable());
    EXPECT_TRUE(s.Close());
    EXPECT_TRUE(s.Flush());
    EXPECT_STREQ(s.ClassName(), "QZ_TMemoryStream");
    EXPECT_TRUE(s.HasInterface("QZ_IStream"));
}

// The new capacity is twice the needed size, rounded up to a multiple of 1024. A need of 600 gives
// 1200 and so 2048; a need of 1 gives 1024.
TEST(MemoryStream, GrowthDoublesTheNeedInWholeKilobytes) {
    QZ_TMemoryStream one;
    one.Write(1);
    EXPECT_EQ(one.Capacity(), 1024u);
    EXPECT_EQ(one.Size(), 1u);

    QZ_TMemoryStream s;
    std::vector<unsigned char> block(600, 0xAB);
    s.Write(block.data(), 600);
    EXPECT_EQ(s.Capacity(), 2048u);
    // The 601st byte fits in the 2048 already held, so the address must stay the same.
    unsigned char const* before = s.Data();
    s.Write(7);
    EXPECT_EQ(s.Data(), before);
    EXPECT_EQ(s.Size(), 601u);

    // Written byte by byte: 1024 up to the 1024th byte, 3072 from the 1025th, 7168 from 3073rd.
    QZ_TMemoryStream bytes;
    for (unsigned i = 1; i <= 3073; ++i) {
        bytes.Write(static_cast<unsigned char>(i));
        if (i == 1024) {
            EXPECT_EQ(bytes.Capacity(), 1024u);
        }
        // Both ends of the 3072 step are checked: a need of 1025 doubles to 2050 and rounds to
        // 3072, which lasts through byte 3072. The next need, 3073, doubles to 6146 and rounds to
        // 7168.
        if (i == 1025 || i == 3072) {
            EXPECT_EQ(bytes.Capacity(), 3072u) << i;
        }
    }
    EXPECT_EQ(bytes.Capacity(), 7168u);
    // Contents must survive both moves. The expected value wraps with the cast, so index 255 holds
    // 0.
    for (unsigned i = 0; i < 3073; ++i) {
        ASSERT_EQ(bytes.Data()[i], static_cast<unsigned char>(i + 1));
    }
}

// A large packed value must not hold up to twice its size: from a need of 16 MB on the buffer
// grows by a quarter, in whole 64 KB, and keeps every byte written.
TEST(MemoryStream, LargeBufferGrowsByAQuarter) {
    QZ_TMemoryStream s;
    std::uint32_t const mb = 1u << 20;
    std::vector<unsigned char> chunk(mb);
    unsigned quarterGrowths = 0;
    for (unsigned i = 0; i < 48; ++i) {
        // A different fill value for each megabyte makes a lost or misplaced chunk show up in the
        // final check.
        std::fill(chunk.begin(), chunk.end(), static_cast<unsigned char>(i));
        std::uint32_t const before = s.Capacity();
        s.Write(chunk.data(), mb);
        std::uint64_t const size = s.Size();
        if (s.Capacity() != before && size >= 16 * mb) {
            ++quarterGrowths;
            EXPECT_GE(s.Capacity(), size + size / 4) << i;
            // The allowance of 0xFFFF is the most that rounding up to 64 KB can add.
            EXPECT_LE(s.Capacity(), size + size / 4 + 0xFFFF) << i;
            EXPECT_EQ(s.Capacity() % 0x10000, 0u) << i;
        }
    }
    // Doubling gives 2, 6, 14 and 30 MB for needs of 1, 3, 7 and 15 MB. The need of 31 MB then
    // gives 38.75 MB and the need of 39 MB gives 48.75 MB, which holds all 48.
    EXPECT_EQ(quarterGrowths, 2u);
    for (unsigned i = 0; i < 48; ++i) {
        ASSERT_EQ(s.Data()[std::size_t{i} * mb], i);
        ASSERT_EQ(s.Data()[std::size_t{i} * mb + mb - 1], i);
    }
}

// A write sets the size to the position after it, even when that cuts off older data: two bytes
// written at 0 turn a size of 10 into 2.
TEST(MemoryStream, WriteEndsTheStreamAtItsEnd) {
    QZ_TMemoryStream s;
    unsigned char ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    s.Write(ten, 10);
    s.Seek(0);
    s.Write(ten, 2);
    EXPECT_EQ(s.Size(), 2u);
    EXPECT_EQ(s.Position(), 2u);
}

// Space for the prefix is reserved first and filled in last through the index operator. Going back
// with Seek and Write would cut the stream off after the prefix.
TEST(MemoryStream, LengthPrefixFraming) {
    QZ_TMemoryStream s;
    s.SetSize(4);
    s.Seek(4);
    unsigned char body[6] = {1, 2, 3, 4, 5, 6};
    s.Write(body, 6);
    EXPECT_EQ(s.Size(), 10u);
    std::uint32_t const length = s.Size() - 4;
    for (unsigned i = 0; i < 4; ++i) {
        // Shifts of 24, 16, 8 and 0 put the high byte first, so a length of 6 becomes 0, 0, 0, 6.
        s[i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    }
    EXPECT_EQ(s.Size(), 10u);
    EXPECT_EQ(Bytes(s), (std::vector<unsigned char>{0, 0, 0, 6, 1, 2, 3, 4, 5, 6}));
}

TEST(MemoryStream, IndexOperators) {
    QZ_TMemoryStream s;
    // Indexing a non-const stream past its end extends it to index + 1, whereas the const operator
    // below throws instead.
    s[9] = 0x55;
    EXPECT_EQ(s.Size(), 10u);
    EXPECT_EQ(s.Capacity(), 1024u);
    QZ_TMemoryStream const& c = s;
    EXPECT_EQ(c[9], 0x55);
    EXPECT_THROW(c[10], QZ_EStreamEndReached);
    // Index past the size with the position beyond it still extends to index + 1.
    s.Seek(500);
    s[19] = 1;
    EXPECT_EQ(s.Size(), 20u);
}

TEST(MemoryStream, ReadsAndSkips) {
    unsigned char data[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    // The arguments after the buffer are its capacity and the number of bytes already valid in it.
    QZ_TMemoryStream s(data, 8, 8);
    EXPECT_EQ(s.Read(), 10);
    unsigned char out[8] = {};
    s.Read(out, 2);
    EXPECT_EQ(out[0], 11);
    EXPECT_EQ(out[1], 12);
    EXPECT_THROW(s.Read(out, 6), QZ_EStreamEndReached);
    EXPECT_EQ(s.Position(), 3u);  // nothing consumed
    // With a minimum and a maximum, the read takes what is there as long as the minimum is met: 5
    // bytes remain of the 8 asked for. At the end, a minimum of 0 returns 0 and a minimum of 1
    // throws.
    EXPECT_EQ(s.Read(out, 1, 8), 5u);
    EXPECT_EQ(out[4], 17);
    EXPECT_EQ(s.Read(out, 0, 10), 0u);
    EXPECT_THROW(s.Read(out, 1, 10), QZ_EStreamEndReached);
    s.Seek(5);
    // Only 3 bytes remain after position 5, so the skip is refused whole and the position stays.
    EXPECT_FALSE(s.Skip(5));
    EXPECT_EQ(s.Position(), 5u);
    EXPECT_TRUE(s.Skip(3));
    EXPECT_EQ(s.Available(), 0u);
}

TEST(MemoryStream, CallersBufferWithoutGrowthRefusesToOverflow) {
    unsigned char buffer[16];
    std::memset(buffer, 0x22, sizeof buffer);
    QZ_TMemoryStream s(buffer, 16, 16);
    EXPECT_FALSE(s.OwnsBuffer());
    EXPECT_EQ(s.Read(), 0x22);
    s.Seek(16);
    EXPECT_THROW(s.Write(1), QZ_EStreamEndReached);
    EXPECT_EQ(s.Size(), 16u);
    EXPECT_EQ(s.Capacity(), 16u);
    EXPECT_EQ(s.Data(), buffer);
    EXPECT_THROW(s.SetSize(17), QZ_EStreamEndReached);
    EXPECT_EQ(s.Size(), 16u);
}

TEST(MemoryStream, CallersBufferCopiedWhenTooSmall) {
    unsigned char buffer[16];
    std::memset(buffer, 0, sizeof buffer);
    // A valid size of 0 makes the 16 bytes free space to write into.
    QZ_TMemoryStream s(buffer, 16, 0);
    s.SetCopyIfNeeded(true);
    EXPECT_TRUE(s.CopyIfNeeded());
    unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    s.Write(ten, 10);
    EXPECT_EQ(s.Data(), buffer);
    unsigned char more[10] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // The need of 20 exceeds 16, so the stream moves to a buffer of its own, and the caller's
    // array keeps just the first ten bytes.
    s.Write(more, 10);
    EXPECT_NE(s.Data(), buffer);
    EXPECT_TRUE(s.OwnsBuffer());
    EXPECT_EQ(s.Capacity(), 1024u);
    EXPECT_EQ(s.Size(), 20u);
    for (unsigned i = 0; i < 20; ++i) {
        EXPECT_EQ(s.Data()[i], i + 1);
    }
    EXPECT_EQ(buffer[9], 10);
    EXPECT_EQ(buffer[10], 0);  // not written again
}

namespace {
unsigned char gBig[4096];
int gExpanderCalls = 0;

// The callback carries the existing bytes over itself and reports the new capacity through the
// reference. The stream does not own the returned buffer, which here has static storage and so
// outlives it.
void* ToBig(QZ_TMemoryStream& stream, std::uint32_t& capacity) {
    ++gExpanderCalls;
    std::memcpy(gBig, stream.Data(), stream.Size());
    capacity = sizeof gBig;
    return gBig;
}

void* Refuse(QZ_TMemoryStream&, std::uint32_t&) {
    return nullptr;
}
}  // namespace

TEST(MemoryStream, ExpanderSuppliesTheLargerBuffer) {
    unsigned char small[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    QZ_TMemoryStream s(small, 8, 8, &ToBig);
    s.Seek(8);
    s.Write(9);
    EXPECT_EQ(gExpanderCalls, 1);
    EXPECT_EQ(s.Data(), gBig);
    EXPECT_EQ(s.Capacity(), 4096u);
    EXPECT_FALSE(s.OwnsBuffer());
    EXPECT_EQ(s.Size(), 9u);
    EXPECT_EQ(gBig[0], 1);
    EXPECT_EQ(gBig[8], 9);

    // A null result from the expander becomes an out-of-memory exception, with buffer, size and
    // position as before.
    QZ_TMemoryStream r(small, 8, 8, &Refuse);
    r.Seek(8);
    EXPECT_THROW(r.Write(1), QZ_EOutOfMemory);
    EXPECT_EQ(r.Size(), 8u);
    EXPECT_EQ(r.Capacity(), 8u);
    EXPECT_EQ(r.Data(), small);
    EXPECT_EQ(r.Position(), 8u);
}

TEST(MemoryStream, SeekPastTheEnd) {
    QZ_TMemoryStream s;
    unsigned char ten[10] = {};
    s.Write(ten, 10);
    EXPECT_EQ(s.Seek(100), 10u);
    EXPECT_EQ(s.Available(), 0u);
    EXPECT_THROW(s.Read(), QZ_EStreamEndReached);
    // The write lands at position 100, so the size becomes 101.
    s.Write(1);
    EXPECT_EQ(s.Size(), 101u);
}

// A far seek followed by a write must not wrap position + count into the buffer.
TEST(MemoryStream, WriteAtTheTopOfTheRangeIsRefused) {
    QZ_TMemoryStream own;
    own.Write(1);
    own.Seek(0xFFFFFFF0u);
    unsigned char bytes[32] = {};
    // In 32 bits, 0xFFFFFFF0 + 32 wraps to 16, which would seem to fit the 1024 bytes held.
    EXPECT_THROW(own.Write(bytes, 32), QZ_EOutOfMemory);
    EXPECT_EQ(own.Size(), 1u);
    EXPECT_EQ(own.Capacity(), 1024u);
    own.Seek(0xFFFFFFFFu);
    EXPECT_THROW(own.Write(1), QZ_EOutOfMemory);
    EXPECT_THROW(own.ExpandIfNeeded(2), QZ_EOutOfMemory);

    unsigned char buffer[16] = {};
    QZ_TMemoryStream caller(buffer, 16, 16);
    caller.Seek(0xFFFFFFF8u);
    // Here 0xFFFFFFF8 + 16 wraps to 8, within the caller's 16 bytes; for the index below, index +
    // 1 wraps to 0.
    EXPECT_THROW(caller.Write(bytes, 16), QZ_EStreamEndReached);
    EXPECT_EQ(caller.Size(), 16u);
    EXPECT_THROW(caller[0xFFFFFFFFu], QZ_EStreamEndReached);
}

TEST(MemoryStream, Marks) {
    QZ_TMemoryStream s;
    unsigned char data[20] = {};
    s.Write(data, 20);
    // With no mark set at all, rewinding or clearing throws. Once some mark exists, an unset one
    // rewinds to 0 instead.
    EXPECT_THROW(s.Rewind(7), QZ_EIllegalStreamMark);
    EXPECT_THROW(s.ClearMark(7), QZ_EIllegalStreamMark);
    s.Seek(5);
    s.Mark(1, 0);
    s.Seek(9);
    s.Mark(0, 0);
    s.Seek(12);
    s.Mark(255, 0);
    s.Read();
    s.Rewind(1);
    EXPECT_EQ(s.Position(), 5u);
    s.Rewind(0);
    EXPECT_EQ(s.Position(), 9u);
    s.Rewind(255);
    EXPECT_EQ(s.Position(), 12u);
    s.Rewind(7);  // never set
    EXPECT_EQ(s.Position(), 0u);
    s.ClearMark(1);
    // Moving off 0 first makes the rewind to the cleared mark visible.
    s.Seek(3);
    s.Rewind(1);
    EXPECT_EQ(s.Position(), 0u);
    s.SetSize(4);  // keeps the marks
    s.Rewind(0);
    // Mark 0 still holds 9 although the size is now 4, so a rewind can land past the end.
    EXPECT_EQ(s.Position(), 9u);
    s.Clear();
    EXPECT_THROW(s.Rewind(1), QZ_EIllegalStreamMark);
    EXPECT_EQ(s.Size(), 0u);
    EXPECT_EQ(s.Data(), nullptr);
}

TEST(MemoryStream, CopiesShareOrOwnAsAsked) {
    unsigned char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    QZ_TMemoryStream caller(buffer, 8, 8);
    caller.Seek(3);
    caller.Mark(2, 0);

    // Copying from a non-const stream shares the caller's buffer and takes over position and
    // marks; the const source below forces an owned duplicate.
    QZ_TMemoryStream shared(caller);
    EXPECT_EQ(shared.Data(), buffer);
    EXPECT_FALSE(shared.OwnsBuffer());
    EXPECT_EQ(shared.Position(), 3u);
    shared.Seek(0);
    shared.Rewind(2);
    EXPECT_EQ(shared.Position(), 3u);

    QZ_TMemoryStream const& constCaller = caller;
    QZ_TMemoryStream owned(constCaller);
    EXPECT_NE(owned.Data(), buffer);
    EXPECT_TRUE(owned.OwnsBuffer());
    EXPECT_EQ(owned.Size(), 8u);
    EXPECT_EQ(std::memcmp(owned.Data(), buffer, 8), 0);
    owned.Seek(0);
    owned.Write(99);
    EXPECT_EQ(buffer[0], 1);

    QZ_TMemoryStream own;
    own.Write(5);
    QZ_TMemoryStream dup;
    dup = own;  // non-const source with an own buffer: duplicated
    EXPECT_NE(dup.Data(), own.Data());
    EXPECT_EQ(dup.Data()[0], 5);
    // Self-assignment must not lose the buffer it is about to copy from.
    dup = dup;
    EXPECT_EQ(dup.Size(), 1u);
}

TEST(MemoryStream, SetBufferDropsOwnBufferAndMarks) {
    QZ_TMemoryStream s;
    s.Write(1);
    s.Mark(0, 0);
    unsigned char buffer[4] = {9, 8, 7, 6};
    s.SetBuffer(buffer, 4, 4);
    EXPECT_EQ(s.Position(), 0u);
    EXPECT_EQ(s.Read(), 9);
    EXPECT_THROW(s.Rewind(0), QZ_EIllegalStreamMark);
}
