/*
 * Checks a growable block of bytes: its size and capacity rules, copying, moving and giving up its
 * buffer, and its two stored forms. The packed form runs through a tagged data stream over a
 * memory stream, and the text form through a human-readable stream as hexadecimal digits. Capacity
 * is counted in steps of 1024 bytes and kept apart from the size. Small helpers turn blocks and
 * memory streams into vectors so that contents compare by value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_memalloc.h"
#include "qz_tdatablock.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tmemorystream.h"

namespace {

// An empty block has a null Data(), so the pointer range is formed only when there are bytes in
// it.
std::vector<unsigned char> Bytes(QZ_TDataBlock const& b) {
    return b.Size() ? std::vector<unsigned char>(b.Data(), b.Data() + b.Size())
                    : std::vector<unsigned char>();
}

std::vector<unsigned char> Bytes(QZ_TMemoryStream const& s) {
    return s.Size() ? std::vector<unsigned char>(s.Data(), s.Data() + s.Size())
                    : std::vector<unsigned char>();
}

QZ_TDataBlock Block(std::vector<unsigned char> const& bytes) {
    QZ_TDataBlock b;
    b.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return b;
}

}  // namespace

TEST(DataBlock, IndexGrowsCapacityInKilobytes) {
    QZ_TDataBlock b;
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_EQ(b.Data(), nullptr);
    struct Case {
        std::uint32_t index, capacity, size;
    } const cases[] = {{0, 1024, 1}, {1023, 1024, 1024}, {1024, 2048, 1025}, {5000, 5120, 5001}};
    for (Case const& c : cases) {
        // Writing through the index stretches the size to index + 1 and rounds the capacity up:
        // index 1024 needs 1025 bytes and gets 2048, index 5000 needs 5001 and gets 5120. The
        // block is shared by the cases, so their indexes must ascend.
        b[c.index] = 1;
        EXPECT_EQ(b.Capacity(), c.capacity) << c.index;
        EXPECT_EQ(b.Size(), c.size) << c.index;
    }
}

TEST(DataBlock, SizingOperations) {
    std::vector<unsigned char> big(1025, 3);
    QZ_TDataBlock a;
    a.SetData(big.data(), 1025);
    EXPECT_EQ(a.Capacity(), 2048u);
    EXPECT_EQ(a.Size(), 1025u);

    QZ_TDataBlock b;
    // A null source still sets the size and allocates; what the ten bytes contain is not checked.
    b.SetData(nullptr, 10);
    EXPECT_EQ(b.Size(), 10u);
    EXPECT_EQ(b.Capacity(), 1024u);

    QZ_TDataBlock c = Block({1, 2, 3});
    // Trunc only shortens. A length beyond the size changes nothing, and shortening keeps the
    // allocated capacity.
    c.Trunc(5);
    EXPECT_EQ(c.Size(), 3u);
    c.Trunc(1);
    EXPECT_EQ(Bytes(c), (std::vector<unsigned char>{1}));
    EXPECT_EQ(c.Capacity(), 1024u);

    QZ_TDataBlock d;
    // This fills the first kilobyte exactly, so the Append of four bytes has to cross into a
    // second one: 1024 + 4 = 1028, with the last byte at 1027.
    d[1023] = 0;
    EXPECT_EQ(d.Size(), 1024u);
    unsigned char four[4] = {1, 2, 3, 4};
    d.Append(four, 4);
    EXPECT_EQ(d.Capacity(), 2048u);
    EXPECT_EQ(d.Size(), 1028u);
    EXPECT_EQ(d.Data()[1027], 4);
    d.Append(static_cast<unsigned char>(9));
    EXPECT_EQ(d.Size(), 1029u);
    EXPECT_EQ(d.Data()[1028], 9);

    QZ_TDataBlock e;
    // Writing beyond the end of an empty block moves the size to 2000 + 4. The content of the gap
    // before it is not examined.
    e.SetAt(2000, four, 4);
    EXPECT_EQ(e.Size(), 2004u);
    EXPECT_GE(e.Capacity(), 2004u);
    EXPECT_EQ(e.Capacity() % 1024, 0u);
    EXPECT_EQ(e.Data()[2003], 4);
}

TEST(DataBlock, CopyMoveStealAndCompare) {
    QZ_TDataBlock a = Block({5, 6, 7});
    QZ_TDataBlock copy(a);
    EXPECT_TRUE(copy == a);
    EXPECT_EQ(copy.Capacity(), a.Capacity());
    EXPECT_NE(copy.Data(), a.Data());
    // The write must stay in the copy: a still begins with 5, which shows that the two do not
    // share a buffer.
    copy[0] = 9;
    EXPECT_FALSE(copy == a);

    QZ_TDataBlock assigned;
    assigned = a;
    EXPECT_TRUE(assigned == a);

    QZ_TDataBlock moved;
    moved = std::move(copy);
    EXPECT_EQ(copy.Size(), 0u);
    EXPECT_EQ(copy.Capacity(), 0u);
    EXPECT_EQ(copy.Data(), nullptr);
    EXPECT_EQ(moved.Data()[0], 9);

    // The block forgets its buffer and the caller becomes the owner, who must release it with
    // QZ_Free.
    unsigned char* stolen = moved.StealData();
    EXPECT_EQ(stolen[1], 6);
    EXPECT_EQ(moved.Size(), 0u);
    EXPECT_EQ(moved.Data(), nullptr);
    QZ_Free(stolen);

    // Called with null, QZ_Clone and QZ_Move hand back objects that the caller owns and deletes
    // below. Cloning leaves the source alone, while moving empties it.
    QZ_IPackable* clone = a.QZ_Clone(nullptr);
    EXPECT_TRUE(a.QZ_IsIdent(*clone));
    EXPECT_TRUE(clone->QZ_IsIdent(a));
    QZ_IPackable* taken = a.QZ_Move(nullptr);
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_TRUE(taken->QZ_IsIdent(*clone));
    delete clone;
    delete taken;

    QZ_TDataBlock empty;
    EXPECT_TRUE(empty == QZ_TDataBlock());
}

TEST(DataBlock, PackedForm) {
    // The size goes first as an unsigned int under tag 0x07, then the bytes as a packet under 0x0F
    // with a length of its own. Two bytes thus take 5 + 5 + 2 = 12 on the wire, and an empty block
    // stops after its size, with no packet.
    struct Case {
        std::vector<unsigned char> content, wire;
    } const cases[] = {
        {{}, {0x07, 0, 0, 0, 0}},
        {{1, 2}, {0x07, 0, 0, 0, 2, 0x0F, 0, 0, 0, 2, 1, 2}},
    };
    for (Case const& c : cases) {
        QZ_TMemoryStream memory;
        QZ_TDataStream data(memory);
        QZ_TDataBlock block = Block(c.content);
        block.QZ_Pack(data);
        EXPECT_EQ(Bytes(memory), c.wire);

        memory.Seek(0);
        // The block starts with other bytes to show that unpacking replaces them and does not
        // append.
        QZ_TDataBlock back = Block({9, 9, 9});
        back.QZ_Unpack(data);
        EXPECT_TRUE(back == block);
        EXPECT_TRUE(back.QZ_IsIdent(block));
        EXPECT_EQ(memory.Available(), 0u);
    }
}

TEST(DataBlock, UnpackWithWrongTagLeavesTheBlockEmpty) {
    unsigned char wire[] = {0x03, 0, 0, 0, 2};
    QZ_TMemoryStream memory(wire, sizeof wire, sizeof wire);
    QZ_TDataStream data(memory);
    QZ_TDataBlock block = Block({1, 2, 3});
    EXPECT_THROW(block.QZ_Unpack(data), QZ_EWrongPackedType);
    // The old contents are gone although the read failed: 0x03 stands where the size's tag 0x07 is
    // due.
    EXPECT_EQ(block.Size(), 0u);
}

// A size near 4 GiB in five bytes must neither wrap the rounding nor allocate it.
TEST(DataBlock, HugeDeclaredSizeIsRefusedBeforeAllocating) {
    // The packet behind the size holds five bytes throughout. Adding 1023 to round up would wrap
    // the first two sizes in 32 bits, to 1022 and to 0; the third does not wrap but is far too
    // large, and 6 is just one more than is there.
    for (std::uint32_t size : {0xFFFFFFFFu, 0xFFFFFC01u, 0x10000000u, 6u}) {
        unsigned char wire[] = {0x07,
                                static_cast<unsigned char>(size >> 24),
                                static_cast<unsigned char>(size >> 16),
                                static_cast<unsigned char>(size >> 8),
                                static_cast<unsigned char>(size),
                                0x0F,
                                0,
                                0,
                                0,
                                5,
                                1,
                                2,
                                3,
                                4,
                                5};
        QZ_TMemoryStream memory(wire, sizeof wire, sizeof wire);
        QZ_TDataStream data(memory);
        QZ_TDataBlock block;
        EXPECT_THROW(block.QZ_Unpack(data), QZ_EPackingException) << size;
        EXPECT_LT(block.Capacity(), 4096u) << size;
    }
}

// The writer sets a space after every second byte and a line break after sixteen bytes, but the
// break comes only when another byte follows. Sixteen bytes therefore end in a space, and the
// seventeenth starts a new line.
TEST(DataBlock, TextForm) {
    struct Case {
        std::vector<unsigned char> bytes;
        char const* body;
    };
    std::vector<unsigned char> sixteen(16), seventeen(17);
    for (unsigned i = 0; i < 17; ++i) {
        if (i < 16) {
            sixteen[i] = static_cast<unsigned char>(i);
        }
        seventeen[i] = static_cast<unsigned char>(i);
    }
    Case const cases[] = {
        {{}, ""},
        {{0x12, 0x34, 0xAB}, "1234 ab"},
        {{1, 2, 3}, "0102 03"},
        {sixteen, "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f "},
        {seventeen, "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f \n10"},
    };
    for (Case const& c : cases) {
        QZ_TMemoryStream memory;
        {
            QZ_THumanReadableStream text(memory);
            Block(c.bytes).WriteTo(text);
            // The text stream may hold output back, so it is flushed and closed by the inner scope
            // before the memory is examined.
            text.Flush();
        }
        std::string const written(reinterpret_cast<char const*>(memory.Data()), memory.Size());
        EXPECT_EQ(written, c.body);
    }
}

TEST(DataBlock, ReadsItsTextBody) {
    // The closing brace ends the body. White space may stand between bytes and digits may be of
    // either case, but the two digits of a byte must adjoin: "0 1}" is refused just like a single
    // digit or a letter beyond f.
    struct Case {
        char const* text;
        bool ok;
        std::vector<unsigned char> bytes;
    } const cases[] = {
        {"0102 03}", true, {1, 2, 3}},
        {"  0A0b\n  FF }", true, {0x0A, 0x0B, 0xFF}},
        {"}", true, {}},
        {"0}", false, {}},
        {"zz}", false, {}},
        {"0 1}", false, {}},
    };
    for (Case const& c : cases) {
        std::string text = c.text;
        QZ_TMemoryStream memory(text.data(), static_cast<std::uint32_t>(text.size()),
                                static_cast<std::uint32_t>(text.size()));
        QZ_THumanReadableStream reader(memory);
        QZ_TDataBlock block;
        if (c.ok) {
            EXPECT_TRUE(block.ReadFrom(reader)) << c.text;
            EXPECT_EQ(Bytes(block), c.bytes) << c.text;
        } else {
            EXPECT_THROW(block.ReadFrom(reader), QZ_EHRSyntaxError) << c.text;
        }
    }
}
