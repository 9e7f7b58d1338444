/*
 * Checks a stream that reads and writes over a data block with a 32-bit position. The stream
 * either owns its block or borrows one from the caller, and the tests tell the two apart by
 * comparing block addresses and by looking for written bytes in the caller's block. A non-const
 * block is borrowed, a const or temporary one is copied. Marks and position belong to the stream,
 * not to the block.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qz_exceptions.h"
#include "qz_tblockstream.h"
#include "qz_tdatablock.h"

namespace {

// The block is returned by value, so passing the call straight to a stream gives it a temporary,
// which it copies; only a named block is borrowed.
QZ_TDataBlock Block(std::vector<unsigned char> const& bytes) {
    QZ_TDataBlock b;
    b.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return b;
}

}  // namespace

TEST(BlockStream, NewStreamHasNoBlockUntilWritten) {
    QZ_TBlockStream s;
    EXPECT_THROW(s.Read(), QZ_EStreamEndReached);
    unsigned char out[2];
    EXPECT_THROW(s.Read(out, 0, 2), QZ_EStreamEndReached);
    // Without a block even a skip of zero bytes reports failure.
    EXPECT_FALSE(s.Skip(0));
    EXPECT_EQ(s.Size(), 0u);
    EXPECT_EQ(s.Available(), 0u);
    EXPECT_TRUE(s.Readable() && s.Writable() && s.Markable() && s.Seekable());
    s.Write(out, 0);
    EXPECT_EQ(s.Size(), 0u);
    unsigned char three[3] = {1, 2, 3};
    s.Write(three, 3);
    EXPECT_EQ(s.Size(), 3u);
    EXPECT_EQ(s.DataBlock().Capacity(), 1024u);
    s.Seek(0);
    EXPECT_EQ(s.Read(), 1);
    // The minimum is 1 and the maximum 5, so the two bytes left are enough and the call returns 2.
    EXPECT_EQ(s.Read(out, 1, 5), 2u);
    EXPECT_EQ(out[1], 3);
}

TEST(BlockStream, WritesOverwriteAndNeverShorten) {
    QZ_TDataBlock caller = Block({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    QZ_TBlockStream s(caller);
    EXPECT_EQ(s.Size(), 10u);
    s.Seek(2);
    unsigned char three[3] = {20, 30, 40};
    s.Write(three, 3);
    EXPECT_EQ(s.Size(), 10u);
    // The stream works on the caller's block itself, so the new bytes show there at once and Clear
    // empties that block too.
    EXPECT_EQ(caller.Data()[2], 20);
    EXPECT_EQ(caller.Data()[4], 40);
    EXPECT_EQ(caller.Data()[5], 5);
    EXPECT_EQ(&s.DataBlock(), &caller);
    s.Clear();
    EXPECT_EQ(caller.Size(), 0u);
    EXPECT_EQ(s.Position(), 0u);
}

TEST(BlockStream, WritePastTheEndExtends) {
    QZ_TBlockStream s;
    s.Seek(50);
    s.Write(1);
    EXPECT_EQ(s.Size(), 51u);
    // A far seek followed by a write must not wrap position + count into the block.
    s.Seek(0xFFFFFFF0u);
    unsigned char bytes[32] = {};
    EXPECT_THROW(s.Write(bytes, 32), QZ_EOutOfMemory);
    EXPECT_EQ(s.Size(), 51u);
    QZ_TDataBlock caller = Block({1});
    QZ_TBlockStream borrowed(caller);
    borrowed.Seek(0xFFFFFFF0u);
    EXPECT_THROW(borrowed.Write(bytes, 32), QZ_EStreamEndReached);
    EXPECT_EQ(caller.Size(), 1u);
}

TEST(BlockStream, ReadLimits) {
    QZ_TBlockStream s(Block({1, 2, 3}));
    unsigned char out[4];
    // An exact read that cannot be met takes nothing, so the position stays at 0.
    EXPECT_THROW(s.Read(out, 4), QZ_EStreamEndReached);
    EXPECT_EQ(s.Position(), 0u);
    EXPECT_FALSE(s.Skip(4));
    EXPECT_TRUE(s.Skip(3));
    EXPECT_EQ(s.Read(out, 0, 4), 0u);
    s.Seek(10);
    EXPECT_EQ(s.Available(), 0u);
    EXPECT_THROW(s.Read(), QZ_EStreamEndReached);
}

TEST(BlockStream, SetSizeAndMarks) {
    QZ_TBlockStream s(Block({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_THROW(s.Rewind(1), QZ_EIllegalStreamMark);
    EXPECT_THROW(s.ClearMark(1), QZ_EIllegalStreamMark);
    s.Seek(3);
    s.Mark(1, 0);
    s.Seek(8);
    s.Rewind(1);
    EXPECT_EQ(s.Position(), 3u);
    // Once some mark has been set, rewinding to an unknown one goes to 0 instead of throwing.
    s.Rewind(200);
    EXPECT_EQ(s.Position(), 0u);
    s.Seek(8);
    // Shrinking pulls the position back from 8 to 4 and drops the marks, even the one at 3 that
    // would still fit.
    s.SetSize(4);
    EXPECT_EQ(s.Size(), 4u);
    EXPECT_EQ(s.Position(), 4u);
    EXPECT_THROW(s.Rewind(1), QZ_EIllegalStreamMark);
    s.SetSize(12);
    EXPECT_EQ(s.Size(), 12u);

    QZ_TBlockStream none;
    none.SetSize(5);
    EXPECT_EQ(none.Size(), 0u);
}

TEST(BlockStream, AssignmentsOwnOrBorrow) {
    QZ_TDataBlock caller = Block({1, 2, 3});
    QZ_TBlockStream borrowing(caller);
    borrowing.Seek(2);
    borrowing.Mark(0, 0);

    QZ_TBlockStream alsoBorrowing;
    // Assigning from a non-const borrowing stream shares the block and takes over position and
    // marks, while the same assignment from a const one copies the block. A stream that owns its
    // block is copied in either case.
    alsoBorrowing = borrowing;
    EXPECT_EQ(&alsoBorrowing.DataBlock(), &caller);
    EXPECT_EQ(alsoBorrowing.Position(), 2u);
    alsoBorrowing.Seek(0);
    alsoBorrowing.Rewind(0);
    EXPECT_EQ(alsoBorrowing.Position(), 2u);

    QZ_TBlockStream owning;
    owning = static_cast<QZ_TBlockStream const&>(borrowing);
    EXPECT_NE(&owning.DataBlock(), &caller);
    EXPECT_TRUE(owning.DataBlock() == caller);

    QZ_TBlockStream withOwn;
    withOwn.Write(7);
    QZ_TBlockStream copyOfOwn;
    copyOfOwn = withOwn;
    EXPECT_NE(&copyOfOwn.DataBlock(), &withOwn.DataBlock());
    EXPECT_EQ(copyOfOwn.Size(), 1u);

    QZ_TBlockStream empty;
    QZ_TBlockStream target(Block({4}));
    target = empty;
    EXPECT_EQ(target.Size(), 0u);
    EXPECT_EQ(target.Available(), 0u);

    QZ_TBlockStream viaBlock;
    viaBlock.Write(1);
    viaBlock = caller;
    EXPECT_EQ(viaBlock.Position(), 0u);
    EXPECT_EQ(&viaBlock.DataBlock(), &caller);
    viaBlock = static_cast<QZ_TDataBlock const&>(caller);
    EXPECT_NE(&viaBlock.DataBlock(), &caller);
    EXPECT_EQ(viaBlock.Size(), 3u);
}
