// A package answers how much data it still holds exactly, as its data stream does, so readers
// that take a length from the package refuse a claim the bytes cannot back before allocating.
#include <gtest/gtest.h>

#include <cstdint>

#include "qz_exceptions.h"
#include "qz_tdatablock.h"
#include "qz_tpackage.h"

namespace {

TEST(PackageBounds, CanContainCountsTheBytesLeft) {
    QZ_TPackage p;
    p << 7 << 1000000;
    p.Rewind(0);
    std::uint32_t const size = p.Size();
    EXPECT_TRUE(p.CanContain(size));
    EXPECT_FALSE(p.CanContain(size + 1));
    int first = 0;
    p >> first;
    std::uint32_t const left = size - p.Position();
    EXPECT_TRUE(p.CanContain(left));
    EXPECT_FALSE(p.CanContain(left + 1));
    // A peeked byte is held back by the data stream and still counts as left.
    p.Peek();
    EXPECT_TRUE(p.CanContain(left));
    EXPECT_FALSE(p.CanContain(left + 1));
    // Far below the interface's general allowance, which must not be what answers.
    EXPECT_FALSE(p.CanContain(QZ_IUnpacking::kMaxUncheckedLength));
}

TEST(PackageBounds, BlockSizeClaimBeyondTheDataIsRefused) {
    // A block claiming 200 MB, followed by three bytes only.
    QZ_TPackage p;
    p << 200u * 1024u * 1024u;
    p.WriteRawPacket("abc", 3);
    p.Rewind(0);
    QZ_TDataBlock block;
    EXPECT_THROW(block.QZ_Unpack(p), QZ_EWrongPacketSize);
    EXPECT_EQ(block.Size(), 0u);
    EXPECT_LT(block.Capacity(), 1024u * 1024u);
}

}  // namespace
