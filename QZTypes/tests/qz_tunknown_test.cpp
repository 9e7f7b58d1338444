/*
 * Builds packed objects byte by byte, extracts them as QZ_TUnknown and checks that packing gives
 * the same bytes again. Named and Cat compose the streams, ExtractKeeping reads them through a
 * memory stream and a data stream, and Pack produces the bytes to compare. Further tests cover
 * inflating an unknown object to a base class that is known, comparing objects, the exceptions
 * thrown by incomplete ones, and how offset and length choose the part of the data block that is
 * packed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_tunknown.h"

#include "qz_roundtrip_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Gives the tag, the name length as four bytes with the highest first, then the name without a
// terminator. For 0x0D and "TZork" that is 0D 00 00 00 05 and five letters, 10 bytes in all.
Bytes Named(unsigned char tag, std::string const& name) {
    auto const n = static_cast<std::uint32_t>(name.size());
    // Reserved up front: g++ 12 misreads an insert after list-initialisation as out of bounds.
    Bytes b;
    b.reserve(5 + name.size());
    for (unsigned char const c :
         {tag, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}) {
        b.push_back(c);
    }
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// A braced part such as {0, 1} becomes a vector of those two bytes, not a count and a fill value,
// because the initializer-list constructor is preferred.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (Bytes const& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

using qztest::Pack;

// Takes ownership of what Extract(true) gives for the bytes.
std::unique_ptr<QZ_IPackable> ExtractKeeping(Bytes bytes) {
    QZ_TMemoryStream memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                            static_cast<std::uint32_t>(bytes.size()));
    QZ_TDataStream data(memory);
    // The bytes and both streams end with this function, while the tests go on using the object it
    // returns.
    return std::unique_ptr<QZ_IPackable>(data.Extract(true));
}

// A 10-byte name section, five body bytes and a closing 0xFF. The tests' offset 10 and length 5
// come from this layout; the closing byte is not part of the body.
Bytes const kPlain = Cat({Named(0x0D, "TZork"), {0x03, 0, 0, 0, 7, 0xFF}});

// An object of an unknown class whose body carries an exception's class levels.
Bytes UnknownException() {
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    QZ_EException known(QZ_TString("from far away"));
    // Header, body and trailer must be written in this order to form one complete class level,
    // which is then placed under a name that is not known.
    data.InsertClassHeader("QZ_EException");
    known.QZ_Pack(data);
    data.InsertClassTrailer("QZ_EException");
    Bytes const section(memory.Data(), memory.Data() + memory.Size());
    return Cat({Named(0x0D, "QZ_EFromAnotherModule"), section, {0xFF}});
}

}  // namespace

class Unknown : public ::testing::Test {
  protected:
    // Runs once before the first test, so the exception's class object has been requested before
    // any extraction meets its name.
    static void SetUpTestSuite() { QZ_EException::QZ_ClassObject(); }
};

TEST_F(Unknown, ExtractedObjectPacksToTheSameBytes) {
    auto p = ExtractKeeping(kPlain);
    // A borrowed pointer; p remains the owner.
    auto* u = QZ_CastTo<QZ_TUnknown>(p.get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Offset(), 10u);
    EXPECT_EQ(u->Length(), 5u);
    EXPECT_STREQ(u->QZ_PackTypeID(), "TZork");
    EXPECT_EQ(u->QZ_PackClassObject(), nullptr);
    EXPECT_EQ(Pack(*u), kPlain);
    std::unique_ptr<QZ_IPackable> clone(u->QZ_Clone(nullptr));
    EXPECT_EQ(Pack(*clone), kPlain);
    QZ_TUnknown assigned;
    assigned = *u;
    EXPECT_EQ(Pack(assigned), kPlain);

    // A lone section comes out in the type-id form.
    Bytes section = kPlain;
    // Changes only the tag. The result must still equal kPlain, so the object does not bring back
    // the tag it was read with.
    section[0] = 0x0E;
    auto s = ExtractKeeping(section);
    EXPECT_EQ(Pack(*s), kPlain);
}

TEST_F(Unknown, ClassAndCastsWithoutAKnownLevel) {
    auto p = ExtractKeeping(kPlain);
    auto* u = QZ_CastTo<QZ_TUnknown>(p.get());
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->ClassName(), "ILLEGAL");
    EXPECT_EQ(u->ClassObject(), &QZ_TClass::sIllegal);
    // The inner cast matters: a base class subobject can have a different address from the whole
    // object, and void pointers compare plain addresses.
    EXPECT_EQ(u->QZ_Cast("QZ_IHashable"), static_cast<void*>(static_cast<QZ_IHashable*>(u)));
    EXPECT_EQ(u->QZ_Cast("QZ_EException"), nullptr);
    EXPECT_EQ(u->QZ_Cast(nullptr), nullptr);
    EXPECT_FALSE(u->Inflate());
    // With nothing to inflate, the argument comes back unchanged.
    EXPECT_EQ(u->QZ_HashValue(7), 7u);
}

TEST_F(Unknown, InflatesToTheKnownBaseLevel) {
    auto p = ExtractKeeping(UnknownException());
    auto* u = QZ_CastTo<QZ_TUnknown>(p.get());
    ASSERT_NE(u, nullptr);
    // QZ_Cast returns a void pointer, so the type cast to here must be exactly the one named in
    // the string.
    auto* e = static_cast<QZ_EException*>(u->QZ_Cast("QZ_EException"));
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->QZ_Message() == QZ_TString("from far away"));
    EXPECT_STREQ(u->ClassName(), "QZ_EException");
    EXPECT_TRUE(u->HasSuperclass("QZ_TObject"));
    EXPECT_EQ(Pack(*u), UnknownException());  // the cache does not change the packed form

    QZ_EException same(QZ_TString("from far away"));
    // Identity with a known object goes through the inflated object.
    EXPECT_EQ(u->QZ_IsIdent(same), e->QZ_IsIdent(same));
}

TEST_F(Unknown, EqualityAndIdentity) {
    auto a = ExtractKeeping(kPlain);
    auto b = ExtractKeeping(kPlain);
    auto* ua = QZ_CastTo<QZ_TUnknown>(a.get());
    auto* ub = QZ_CastTo<QZ_TUnknown>(b.get());
    ASSERT_TRUE(ua && ub);
    EXPECT_TRUE(*ua == *ub);
    EXPECT_TRUE(ua->QZ_IsIdent(*ub));
    // The stored bytes stay equal; the shorter length alone must make the objects differ.
    ub->SetLength(4);
    EXPECT_FALSE(*ua == *ub);
    EXPECT_FALSE(ua->QZ_IsIdent(*ub));

    QZ_TUnknown none1, none2;
    EXPECT_TRUE(none1 == none2);
    EXPECT_FALSE(none1 == *ua);
    EXPECT_FALSE(*ua == none1);
    // Same bytes, offset and length as ua, so only the name can cause the inequality.
    QZ_TUnknown otherName("TZorp", ua->DataBlock().Data(), ua->DataBlock().Size());
    otherName.SetOffset(10).SetLength(5);
    EXPECT_FALSE(otherName == *ua);
}

TEST_F(Unknown, FailuresAreIllegalCasts) {
    QZ_TUnknown empty;
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    EXPECT_THROW(empty.QZ_Pack(data), QZ_EIllegalCast);
    EXPECT_THROW(empty.QZ_PackTypeID(), QZ_EIllegalCast);
    EXPECT_THROW(empty.QZ_Unpack(data), QZ_EIllegalCast);
    // A name alone is not enough for unpacking either.
    QZ_TUnknown named("TZork");
    EXPECT_THROW(named.QZ_Unpack(data), QZ_EIllegalCast);
    EXPECT_STREQ(named.ClassName(), "ILLEGAL");  // nothing to inflate
}

TEST_F(Unknown, BuiltFromBytesPacksAnEmptyBodyUntilPlaced) {
    Bytes const body = {0x03, 0, 0, 0, 1};
    QZ_TUnknown u("TMade", body.data(), static_cast<std::uint32_t>(body.size()));
    EXPECT_EQ(u.DataBlock().Size(), 5u);
    EXPECT_EQ(u.DataBlock().Capacity(), 1024u);
    // A new object starts with length 0, so the five stored bytes stay out of the packed form
    // until SetLength is called.
    EXPECT_EQ(Pack(u), Cat({Named(0x0D, "TMade"), {0xFF}}));
    u.SetLength(5);
    EXPECT_EQ(Pack(u), Cat({Named(0x0D, "TMade"), body, {0xFF}}));
    u.SetOffset(3);  // the length is cut to what the block holds
    // Five stored bytes less offset 3 leave two, the 0 and the 1, although the length was set to
    // 5.
    EXPECT_EQ(Pack(u), Cat({Named(0x0D, "TMade"), {0, 1}, {0xFF}}));
    // Past the end of the block nothing remains, so the body is empty and no error is raised.
    u.SetOffset(9);
    EXPECT_EQ(Pack(u), Cat({Named(0x0D, "TMade"), {0xFF}}));

    // A null source with a size gives a block of that many zero bytes.
    QZ_TUnknown zeros("TZeros", nullptr, 3);
    zeros.SetLength(3);
    EXPECT_EQ(Pack(zeros), Cat({Named(0x0D, "TZeros"), {0, 0, 0}, {0xFF}}));
}
