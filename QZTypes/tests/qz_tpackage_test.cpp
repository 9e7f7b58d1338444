/*
 * Checks the byte layout, the position and the refusals of a package, which is a growing byte
 * buffer that values are written to and read from with a type tag before each one. Most tests
 * write values, rewind and read them back in the same order, since a read fails when the tag at
 * the position is another type's. Packed bodies go through a data stream laid over a memory
 * stream, and both share the memory stream's position, so it is set back to 0 before reading what
 * was just written. The last tests feed hand-built bodies whose sizes or nesting must be refused
 * without large allocations or deep recursion.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_tpackage.h"
#include "qz_tstring.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the whole contents from the first byte, wherever the position stands.
Bytes BytesOf(QZ_TPackage const& p) {
    return Bytes(p.Data(), p.Data() + p.Size());
}

Bytes BytesOf(QZ_TMemoryStream const& m) {
    return Bytes(m.Data(), m.Data() + m.Size());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (auto const& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Bytes Text(char const* s) {
    return Bytes(s, s + std::strlen(s));
}

// The package's packed body written into a fresh memory stream.
Bytes PackedBody(QZ_TPackage const& p) {
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    p.QZ_Pack(data);
    return BytesOf(memory);
}

class Package : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the class object has been requested before
    // any test extracts a package by its class name.
    static void SetUpTestSuite() { QZ_TPackage::QZ_ClassObject(); }
};

TEST_F(Package, EmptyPackage) {
    QZ_TPackage p;
    EXPECT_EQ(p.Size(), 0u);
    EXPECT_EQ(p.Position(), 0u);
    // The body is two counts, one behind tag 0x07 and one behind 0x0F, each in four bytes, and
    // then the raw bytes, of which there are none here.
    EXPECT_EQ(PackedBody(p), (Bytes{0x07, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0}));
}

TEST_F(Package, AssignedValueAndConversions) {
    QZ_TPackage p;
    p = 300;
    // 300 is 0x012C, stored with the high byte first behind the int tag 0x03, which makes five
    // bytes. The position ends behind them, so a read without Rewind finds no data.
    EXPECT_EQ(BytesOf(p), (Bytes{0x03, 0x00, 0x00, 0x01, 0x2C}));
    EXPECT_EQ(p.Size(), 5u);
    EXPECT_EQ(p.Position(), 5u);
    EXPECT_THROW(static_cast<void>(static_cast<int>(p)), QZ_EStreamEndReached);
    p.Rewind(0);
    EXPECT_EQ(static_cast<int>(p), 300);

    // Another type at the position is refused.
    p.Rewind(0);
    EXPECT_THROW(static_cast<void>(static_cast<short>(p)), QZ_EWrongPackedType);

    // Assignment replaces the contents.
    p = 'x';
    EXPECT_EQ(p.Size(), 2u);
    p.Rewind(0);
    EXPECT_EQ(static_cast<char>(p), 'x');
}

TEST_F(Package, EveryScalarThroughThePackage) {
    QZ_TPackage p;
    // The static type of each operand picks the tag, hence the casts and suffixes. The reads below
    // must name the same types in the same order.
    p << static_cast<signed char>(-1) << static_cast<short>(-2) << 3 << 4LL
      << static_cast<unsigned char>(5) << static_cast<unsigned short>(6) << 7u << 8ULL << true
      << 'c' << 1.5f << 2.5;
    p.Rewind(0);
    EXPECT_EQ(static_cast<signed char>(p), -1);
    EXPECT_EQ(static_cast<short>(p), -2);
    EXPECT_EQ(static_cast<int>(p), 3);
    EXPECT_EQ(static_cast<long long>(p), 4);
    EXPECT_EQ(static_cast<unsigned char>(p), 5);
    EXPECT_EQ(static_cast<unsigned short>(p), 6);
    EXPECT_EQ(static_cast<unsigned int>(p), 7u);
    EXPECT_EQ(static_cast<unsigned long long>(p), 8u);
    EXPECT_TRUE(static_cast<bool>(p));
    EXPECT_EQ(static_cast<char>(p), 'c');
    EXPECT_EQ(static_cast<float>(p), 1.5f);
    EXPECT_EQ(static_cast<double>(p), 2.5);
    // Equal only if each read took exactly the bytes its write produced.
    EXPECT_EQ(p.Position(), p.Size());
}

TEST_F(Package, PackedFormsOfAPackage) {
    QZ_TPackage p;
    unsigned char const abc[] = {0xAA, 0xBB, 0xCC};
    p.SetData(abc, 3);
    Bytes const body{0x07, 0, 0, 0, 3, 0x0F, 0, 0, 0, 3, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(PackedBody(p), body);

    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    static_cast<QZ_IPacking&>(data) << p;
    // The framed form is 0x0D, the length of the class name (0x0B, 11 characters), the name, the
    // same body as above and 0xFF as the end mark.
    EXPECT_EQ(BytesOf(memory), Concat({{0x0D, 0, 0, 0, 0x0B}, Text("QZ_TPackage"), body, {0xFF}}));

    // Unpacking the body gives the bytes at position 0.
    QZ_TMemoryStream in(const_cast<unsigned char*>(body.data()),
                        static_cast<std::uint32_t>(body.size()),
                        static_cast<std::uint32_t>(body.size()));
    QZ_TDataStream reader(in);
    QZ_TPackage back;
    // Earlier contents, to show that unpacking replaces them and does not append.
    back = 12345;
    back.QZ_Unpack(reader);
    EXPECT_EQ(back.Size(), 3u);
    EXPECT_EQ(back.Position(), 0u);
    EXPECT_EQ(BytesOf(back), (Bytes{0xAA, 0xBB, 0xCC}));

    // And the framed form comes back through the registry.
    memory.Seek(0);
    std::unique_ptr<QZ_IPackable> extracted(data.Extract(true));
    auto* package = QZ_CastTo<QZ_TPackage>(extracted.get());
    ASSERT_NE(package, nullptr);
    EXPECT_TRUE(package->QZ_IsIdent(p));
}

TEST_F(Package, SetDataAndSetBuffer) {
    QZ_TPackage p;
    unsigned char const bytes[] = {0x02, 0xFF, 0xFE};
    p.SetData(bytes, 3);
    // No Rewind is needed: SetData leaves the position at 0, while assigning a value leaves it at
    // the end. 0xFFFE read as a signed 16-bit number is -2.
    EXPECT_EQ(static_cast<short>(p), -2);
    EXPECT_EQ(p.Position(), 3u);

    unsigned char caller[] = {0x03, 0, 0, 0, 9};
    QZ_TPackage over(caller, sizeof caller);
    EXPECT_EQ(static_cast<int>(over), 9);
    p.SetBuffer(caller, sizeof caller);
    EXPECT_EQ(p.Position(), 0u);
    EXPECT_EQ(static_cast<int>(p), 9);
    // The package works on the caller's array itself and not on a copy, so the array has to
    // outlive every use of its contents through the package.
    EXPECT_EQ(p.Data(), caller);
}

TEST_F(Package, StaleLookAheadIsDroppedWithTheContents) {
    QZ_TPackage p;
    p = 1;
    p.Rewind(0);
    // Peek holds the byte 0x03 back for the next read. If SetData kept it, the next read would see
    // an int tag and refuse the short.
    EXPECT_EQ(p.Peek(), 0x03);
    unsigned char const bytes[] = {0x02, 0x00, 0x07};
    p.SetData(bytes, 3);
    EXPECT_EQ(static_cast<short>(p), 7);

    p.Rewind(0);
    EXPECT_EQ(p.Peek(), 0x02);
    p = 'z';
    p.Rewind(0);
    EXPECT_EQ(static_cast<char>(p), 'z');

    p.Rewind(0);
    // An unread byte belongs to the position it was put back at. Rewind must drop it, or 0x01
    // would be taken for the tag of the char.
    p.Unread(0x01);
    p.Rewind(0);
    EXPECT_EQ(static_cast<char>(p), 'z');
}

TEST_F(Package, IdentityCopiesAndClones) {
    QZ_TPackage a;
    a << 1 << 2;
    QZ_TPackage b(a);
    b.Rewind(0);
    // The positions differ now while the bytes are equal, so identity depends on the contents
    // alone.
    EXPECT_NE(a.Position(), b.Position());
    EXPECT_TRUE(a.QZ_IsIdent(b));
    std::unique_ptr<QZ_IPackable> clone(a.QZ_Clone(nullptr));
    EXPECT_TRUE(clone->QZ_IsIdent(a));
    EXPECT_EQ(QZ_CastTo<QZ_TPackage>(clone.get())->Position(), a.Position());

    // A copy owns its bytes.
    b << 3;
    EXPECT_FALSE(a.QZ_IsIdent(b));
    // Still two ints of five bytes each; the write to the copy did not reach the original.
    EXPECT_EQ(a.Size(), 10u);

    QZ_TPackage c;
    c = a;
    EXPECT_TRUE(c.QZ_IsIdent(a));
    EXPECT_NE(c.Data(), a.Data());

    QZ_TString const s("text");
    EXPECT_FALSE(a.QZ_IsIdent(s));

    QZ_TPackage empty1;
    QZ_TPackage empty2;
    EXPECT_TRUE(empty1.QZ_IsIdent(empty2));
}

TEST_F(Package, ObjectsThroughThePackage) {
    QZ_TPackage p;
    QZ_TString const s("h\xC3\xA9llo");
    p << s;
    p.InsertClassHeader("Section").InsertClassTrailer("Section");
    p.WriteNull();
    p.Rewind(0);
    std::unique_ptr<QZ_IPackable> back(static_cast<QZ_IPackable*>(p));
    ASSERT_NE(QZ_CastTo<QZ_TString>(back.get()), nullptr);
    EXPECT_TRUE(*QZ_CastTo<QZ_TString>(back.get()) == s);
    // The header and trailer must be extracted in the order they were inserted, with the same
    // name, before the null that follows them can be read.
    p.ExtractClassHeader("Section").ExtractClassTrailer("Section");
    EXPECT_EQ(p.Extract(true), nullptr);

    p.Rewind(0);
    p.SkipData();
    // SkipData passes the whole string object, so the next byte is the tag of the class header for
    // "Section".
    EXPECT_EQ(p.Peek(), 0x0E);
}

TEST_F(Package, ClassObject) {
    QZ_TObject* created = QZ_TPackage::QZ_ClassObject()->CreateInstance();
    ASSERT_NE(created, nullptr);
    EXPECT_STREQ(created->ClassName(), "QZ_TPackage");
    for (char const* name : {"QZ_IPackable", "QZ_IPacking", "QZ_IUnpacking", "QZ_TObject"}) {
        EXPECT_NE(created->QZ_Cast(name), nullptr) << name;
    }
    EXPECT_STREQ(QZ_CastTo<QZ_TPackage>(created)->QZ_PackTypeID(), "QZ_TPackage");
    delete created;
}

// Bodies from a peer that claim more than they hold.
TEST_F(Package, HostileSizesAreRefusedBeforeAllocating) {
    struct Case {
        Bytes bytes;
        bool sizeError;  // QZ_EWrongPacketSize; otherwise the data ends first
    };
    auto be = [](std::uint32_t v) {
        return Bytes{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                     static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    };
    // Counts of 0x7FFFFFFF and more, and two counts that disagree, are size errors. The second
    // case stops after its first count and still gives that error, so the first count is judged
    // before the second is read. 0x7FFFFFF0 is an acceptable count, so there the failure comes
    // only when the three bytes run out.
    Case const cases[] = {
        {Concat({{0x07}, be(0xFFFFFFFFu), {0x0F}, be(0xFFFFFFFFu)}), true},
        {Concat({{0x07}, be(0xFFFFFFFFu)}), true},
        {Concat({{0x07}, be(0x80000000u), {0x0F}, be(0x80000000u), {1, 2}}), true},
        {Concat({{0x07}, be(0x7FFFFFFFu), {0x0F}, be(0x7FFFFFFFu)}), true},
        {Concat({{0x07}, be(3), {0x0F}, be(4), {1, 2, 3, 4}}), true},
        {Concat({{0x07}, be(4), {0x0F}, be(3), {1, 2, 3}}), true},
        {Concat({{0x07}, be(0x7FFFFFF0u), {0x0F}, be(0x7FFFFFF0u), {1, 2, 3}}), false},
        {Concat({{0x07}, be(1000000), {0x0F}, be(1000000), Bytes(10, 0)}), false},
    };
    auto const start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        QZ_TMemoryStream in(const_cast<unsigned char*>(c.bytes.data()),
                            static_cast<std::uint32_t>(c.bytes.size()),
                            static_cast<std::uint32_t>(c.bytes.size()));
        QZ_TDataStream reader(in);
        QZ_TPackage p;
        if (c.sizeError) {
            EXPECT_THROW(p.QZ_Unpack(reader), QZ_EWrongPacketSize) << i;
        } else {
            EXPECT_THROW(p.QZ_Unpack(reader), QZ_EStreamEndReached) << i;
            // The package may have grown with the bytes that really arrived, but not to the
            // claimed size.
            EXPECT_LE(p.Size(), 64u * 1024u) << i;
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // The wrong packet tag.
    Bytes const wrong = Concat({{0x07}, be(1), {0x03}, be(1)});
    QZ_TMemoryStream in(const_cast<unsigned char*>(wrong.data()),
                        static_cast<std::uint32_t>(wrong.size()),
                        static_cast<std::uint32_t>(wrong.size()));
    QZ_TDataStream reader(in);
    QZ_TPackage p;
    EXPECT_THROW(p.QZ_Unpack(reader), QZ_EWrongPackedType);
}

TEST_F(Package, LargeBodyRoundTrip) {
    Bytes big(300000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The low byte of i * 131 repeats every 256 bytes. The shifted term adds one every 512, so
        // a block that is repeated or put in the wrong place changes the comparison.
        big[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    }
    QZ_TPackage p;
    p.SetData(big.data(), static_cast<std::uint32_t>(big.size()));
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    p.QZ_Pack(data);
    memory.Seek(0);
    QZ_TPackage back;
    back.QZ_Unpack(data);
    EXPECT_EQ(BytesOf(back), big);
    EXPECT_EQ(back.Position(), 0u);
}

// Nested class headers from a peer are refused at a fixed depth instead of exhausting the
// stack of the recursive extraction.
TEST_F(Package, DeeplyNestedBinaryInputIsRefused) {
    Bytes hostile;
    Bytes const header = Concat({{0x0E, 0, 0, 0, 12}, Text("Unknown.Nest")});
    // Each header takes 17 bytes, so 1.7 MB of input would ask for 100000 levels of recursion.
    for (int i = 0; i < 100000; ++i) {
        hostile.insert(hostile.end(), header.begin(), header.end());
    }
    QZ_TPackage p;
    p.SetData(hostile.data(), static_cast<std::uint32_t>(hostile.size()));
    // Should Extract return instead of throwing, delete frees the result and the expectation
    // fails.
    EXPECT_ANY_THROW(delete p.Extract(false));
    p.Rewind(0);
    EXPECT_ANY_THROW(delete p.Extract(true));
    p.Rewind(0);
    EXPECT_ANY_THROW(p.SkipData());
}

}  // namespace
