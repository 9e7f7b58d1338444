// Equality, hash values, packed body, printed form and text form of the variant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_thumanreadablestream.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"

#include "qz_roundtrip_test_support.h"

// Pins down how a QZ_TAny compares, hashes, packs, prints and writes itself as text, for plain
// values, pointers, held objects and the illegal, null and temporary states. Tables pair a variant
// with its expected result, and a loop checks each row and names it on failure. The fixture
// registers the classes before a test body runs and offers two opposite pairs: Pack and Unpack for
// bytes, Written and Read for text. Round trips send a value through one pair and compare with the
// variant's own equality, so those tests lean on the equality tests. PrintTo lets GoogleTest show
// a variant in a failure message.
void PrintTo(QZ_TAny const& any, std::ostream* out) {
    any.PrintOn(*out);
}

namespace {

// Packable but neither hashable nor printable nor human-readable.
class TOpaque : public QZ_TObject, public virtual QZ_IPackable {
    QZ_CLASS(TOpaque)
    void QZ_Pack(QZ_IPacking&) const override {}
    // Nothing is packed, so nothing may be read here; the two bodies must stay in step.
    void QZ_Unpack(QZ_IUnpacking&) override {}
    // The argument is ignored: the object has no state to copy, so a new one is as good as a
    // clone.
    QZ_IPackable* QZ_Clone(void*) const override { return new TOpaque(); }
    // Two separate objects of this class count as identical, which is what makes the row "objects
    // by QZ_IsIdent" come out true.
    bool QZ_IsIdent(QZ_IPackable const& other) const override {
        return QZ_CastTo<TOpaque>(&other) != nullptr;
    }
};

}  // namespace

QZ_IMPLEMENT_CLASS(TOpaque, QZ_TObject)

namespace {

using Bytes = std::vector<unsigned char>;

class AnyForms : public ::testing::Test {
  protected:
    // GoogleTest calls this before each test, so Initialize has to answer true on repeated calls
    // too. A failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(QZ_TAny::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TString::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TDict::QZ_ClassObject()->Initialize());
    }

    // The packed form of one object, as the packing layer writes it (class code first).
    static Bytes Pack(QZ_IPackable const& object) { return qztest::Pack(object); }

    // The variant read from packed bytes, as a peer's bytes would be read.
    static QZ_TAny Unpack(Bytes bytes) {
        QZ_TAny result;
        // The helper takes the bytes by value, so they stay alive until the read is over.
        qztest::Unpack(std::move(bytes), result);
        return result;
    }

    // Uses a new stream with default flags, so number formats set elsewhere cannot change the
    // result.
    static std::string Printed(QZ_TAny const& any) {
        std::ostringstream out;
        any.PrintOn(out);
        return out.str();
    }

    static std::string Written(QZ_TAny const& any) {
        QZ_TMemoryStream memory;
        {
            // The inner block ends the text stream's life, after its flush, before the bytes are
            // taken out of the memory stream.
            QZ_THumanReadableStream text(memory);
            text << any;
            text.Flush();
        }
        return std::string(reinterpret_cast<char const*>(memory.Data()), memory.Size());
    }

    static QZ_TAny Read(std::string const& text) {
        // The memory stream wants a writable pointer and the text is const, hence a copy. It is
        // declared before the stream, so it outlives it.
        std::string buffer = text;
        QZ_TMemoryStream memory(buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                static_cast<std::uint32_t>(buffer.size()));
        QZ_THumanReadableStream stream(memory);
        QZ_TAny result;
        stream >> result;
        return result;
    }
};

// Yields a variant in the temporary state: moving a into b takes the 1 away and leaves a marked as
// temporary, and that emptied a is what the caller gets. It prints as [QZ_TANY::TEMPORARY] and is
// not equal to a default-built, illegal variant.
QZ_TAny MakeTemporary() {
    QZ_TAny a(1);
    QZ_TAny b(std::move(a));
    return a;
}

// ---------------------------------------------------------------------------------------------
// Equality.

TEST_F(AnyForms, EqualityByTypeCode) {
    // Serves as a real address for the pointer rows; its value is not looked at.
    int target = 0;
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        QZ_TAny a;
        QZ_TAny b;
        bool equal;
        char const* what;
    };
    // Two variants must agree in type code before their values count, so int 5 differs from long
    // long 5 and void* from void const* with the same address. Floating values compare as numbers,
    // not as bytes: +0 equals -0 although their bits differ, and NaN is unequal to itself.
    Case const cases[] = {
        {MakeTemporary(), MakeTemporary(), true, "two temporaries"},
        {MakeTemporary(), QZ_TAny(), false, "temporary vs illegal"},
        {QZ_TAny(), QZ_TAny(), true, "two illegal"},
        {QZ_TAny::Null(), QZ_TAny::Null(), true, "two null"},
        {QZ_TAny(), QZ_TAny::Null(), false, "illegal vs null"},
        {QZ_TAny(5), QZ_TAny(5LL), false, "int 5 vs long long 5"},
        {QZ_TAny(5), QZ_TAny(5), true, "int 5 twice"},
        {QZ_TAny(5u), QZ_TAny(6u), false, "different unsigned values"},
        {QZ_TAny(static_cast<signed char>(-1)), QZ_TAny(static_cast<signed char>(-1)), true,
         "int8"},
        {QZ_TAny(true), QZ_TAny(false), false, "bools"},
        {QZ_TAny(0.0), QZ_TAny(-0.0), true, "+0 and -0"},
        {QZ_TAny(nan), QZ_TAny(nan), false, "NaN"},
        {QZ_TAny(std::nanf("")), QZ_TAny(std::nanf("")), false, "float NaN"},
        {QZ_TAny(1.5f), QZ_TAny(1.5), false, "float vs double"},
        {QZ_TAny(static_cast<void*>(&target)), QZ_TAny(static_cast<void*>(&target)), true,
         "same pointer"},
        {QZ_TAny(static_cast<void*>(&target)), QZ_TAny(static_cast<void const*>(&target)), false,
         "void* vs void const*"},
        {QZ_TAny("abc"), QZ_TAny("abc"), true, "equal strings"},
        {QZ_TAny("abc"), QZ_TAny("abd"), false, "different strings"},
        {QZ_TAny(TOpaque()), QZ_TAny(TOpaque()), true, "objects by QZ_IsIdent"},
        {QZ_TAny(TOpaque()), QZ_TAny("x"), false, "object vs string"},
    };
    for (auto const& c : cases) {
        // Both orders are checked because equality must be symmetric, also where the two sides
        // hold different types.
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (reversed)";
    }
    // Equal pointers of different objects with equal contents are still different pointers.
    QZ_TString one("same");
    QZ_TString two("same");
    EXPECT_NE(QZ_TAny(static_cast<QZ_IInterface*>(&one)),
              QZ_TAny(static_cast<QZ_IInterface*>(&two)));
}

// Identity is looser than equality of wrappers: a variant holding a string is identical to the
// plain string with the same text, whichever side is asked. Numbers still need the same type code,
// so int 3 and unsigned 3 differ, and a number is not identical to a string.
TEST_F(AnyForms, IdentityReachesIntoHeldStrings) {
    QZ_TAny const held("text");
    QZ_TString const same("text");
    EXPECT_TRUE(held.QZ_IsIdent(same));
    EXPECT_TRUE(held.QZ_IsIdent(QZ_TAny("text")));
    EXPECT_TRUE(same.QZ_IsIdent(held));
    EXPECT_FALSE(held.QZ_IsIdent(QZ_TString("other")));
    EXPECT_TRUE(QZ_TAny(3).QZ_IsIdent(QZ_TAny(3)));
    EXPECT_FALSE(QZ_TAny(3).QZ_IsIdent(QZ_TAny(3u)));
    EXPECT_FALSE(QZ_TAny(3).QZ_IsIdent(same));
}

// ---------------------------------------------------------------------------------------------
// Hash values.

TEST_F(AnyForms, HashVectors) {
    struct Case {
        QZ_TAny any;
        // The starting value that the hash is added to.
        std::uint32_t seed;
        std::uint32_t hash;
        char const* what;
    };
    // For integers, bools and chars the hash is seed + low 32 bits of the value + a number for the
    // type. That number is not the packed type code: long long shares 4 with int, and unsigned
    // long long shares 7 with unsigned int, so later types lag behind their codes. Bool has code
    // 10 but adds 8, giving 1 + 8 = 9 for true. Doubles that are NaN, infinite or beyond the
    // 64-bit range add no value, which leaves the 11 for double.
    Case const cases[] = {
        {QZ_TAny(), 5, 5, "illegal"},
        {QZ_TAny::Null(), 0, 1, "null"},
        {QZ_TAny(7), 0, 11, "int 7"},
        {QZ_TAny(4294967303LL), 0, 11, "long long with low 32 bits 7"},
        {QZ_TAny(static_cast<signed char>(-1)), 0, 1, "int8 -1"},
        {QZ_TAny(static_cast<short>(-2)), 0, 1, "int16 -2"},
        {QZ_TAny(true), 0, 9, "true"},
        {QZ_TAny(false), 0, 8, "false"},
        {QZ_TAny('\xFF'), 0, 8, "char -1, sign-extended"},
        {QZ_TAny(static_cast<unsigned char>(200)), 0, 205, "uint8 200"},
        {QZ_TAny(static_cast<unsigned short>(1)), 0, 7, "uint16 1"},
        {QZ_TAny(1u), 0, 8, "uint32 1"},
        {QZ_TAny(4294967297ULL), 0, 8, "uint64 with low 32 bits 1"},
        {QZ_TAny(5), 100, 109, "int 5 seed 100"},
        {QZ_TAny(5LL), 100, 109, "long long 5 seed 100"},
        {QZ_TAny(1), 0xFFFFFFFFu, 4, "wraps"},
        {QZ_TAny(1.0f), 0, 3340, "float 1.0"},
        {QZ_TAny(-1.0f), 0, 53516, "float -1.0"},
        {QZ_TAny(1.0), 0, 3341, "double 1.0"},
        {QZ_TAny(1e20), 0, 11, "double beyond the 64-bit range"},
        {QZ_TAny(std::numeric_limits<double>::quiet_NaN()), 0, 11, "NaN"},
        {QZ_TAny(-std::numeric_limits<double>::infinity()), 0, 11, "-inf"},
        {QZ_TAny(reinterpret_cast<void*>(std::uintptr_t{0x100000010})), 0, 0x10 + 12, "void*"},
        {QZ_TAny(reinterpret_cast<void const*>(std::uintptr_t{0x20})), 0, 0x20 + 13, "void const*"},
        {QZ_TAny(static_cast<QZ_IInterface*>(nullptr)), 3, 3 + 14, "null object pointer"},
        {QZ_TAny(static_cast<QZ_IInterface const*>(nullptr)), 3, 3 + 15, "null const object"},
    };
    // Two rows traced: seed 100 with int 5 gives 100 + 5 + 4 = 109, and seed 0xFFFFFFFF with int 1
    // gives 0xFFFFFFFF + 1 + 4, which wraps at 32 bits to 4. Unequal variants may share a hash, as
    // int 5 and long long 5 do.
    for (auto const& c : cases) {
        EXPECT_EQ(c.any.QZ_HashValue(c.seed), c.hash) << c.what;
    }
}

TEST_F(AnyForms, HashOfHeldObjects) {
    QZ_TString const text("hash me");
    for (std::uint32_t seed : {0u, 1u, 12345u}) {
        // A held object's hash is passed through with the seed and nothing added for the type, so
        // a string and a variant holding it, which are identical to each other, hash alike.
        EXPECT_EQ(QZ_TAny(text).QZ_HashValue(seed), text.QZ_HashValue(seed));
    }
    // An object without a hash of its own makes the variant throw. So does the temporary state,
    // whereas an illegal variant simply returns the seed.
    EXPECT_THROW(QZ_TAny(TOpaque()).QZ_HashValue(0), QZ_EAnyContainsUnhashableType);
    EXPECT_THROW(MakeTemporary().QZ_HashValue(0), QZ_EAnyContainsUnhashableType);
}

// ---------------------------------------------------------------------------------------------
// Packed body.

TEST_F(AnyForms, PackedBytes) {
    struct Case {
        QZ_TAny any;
        Bytes bytes;
        char const* what;
    };
    // The layout is the class code 40 05, the variant's type code, then the value with a tag of
    // its own, high byte first. For the unsigned short 0x1234 that is 40 05, type code 07, tag 06,
    // bytes 12 34. In these rows the tag is one less than the type code. Illegal and null have no
    // value and end after the type code.
    Case const cases[] = {
        {QZ_TAny(), {0x40, 0x05, 0x00}, "illegal"},
        {QZ_TAny::Null(), {0x40, 0x05, 0x01}, "null"},
        {MakeTemporary(), {0x40, 0x05, 0x00}, "temporary packs as illegal"},
        {QZ_TAny(5), {0x40, 0x05, 0x04, 0x03, 0x00, 0x00, 0x00, 0x05}, "int 5"},
        {QZ_TAny(true), {0x40, 0x05, 0x0A, 0x09, 0x01}, "true"},
        {QZ_TAny(static_cast<signed char>(-2)), {0x40, 0x05, 0x02, 0x01, 0xFE}, "int8 -2"},
        {QZ_TAny(static_cast<unsigned short>(0x1234)),
         {0x40, 0x05, 0x07, 0x06, 0x12, 0x34},
         "uint16"},
        {QZ_TAny(-1LL),
         {0x40, 0x05, 0x05, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "long long -1"},
        {QZ_TAny('a'), {0x40, 0x05, 0x0B, 0x0A, 0x61}, "char"},
        {QZ_TAny(1.0f), {0x40, 0x05, 0x0C, 0x0B, 0x3F, 0x80, 0x00, 0x00}, "float 1"},
        {QZ_TAny(-2.0),
         {0x40, 0x05, 0x0D, 0x0C, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         "double -2"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Pack(c.any), c.bytes) << c.what;
    }
}

TEST_F(AnyForms, PackUnpackRoundTrip) {
    // Mostly values at or near the ends of their ranges, where a lost sign or a narrowed type
    // would show. A NaN cannot stand in this list, because it would not equal itself after the
    // trip.
    QZ_TAny const values[] = {
        QZ_TAny(),
        QZ_TAny::Null(),
        QZ_TAny(static_cast<signed char>(-128)),
        QZ_TAny(static_cast<short>(-30000)),
        QZ_TAny(-2000000000),
        QZ_TAny(std::numeric_limits<long long>::min()),
        QZ_TAny(static_cast<unsigned char>(255)),
        QZ_TAny(static_cast<unsigned short>(65535)),
        QZ_TAny(4000000000u),
        QZ_TAny(std::numeric_limits<unsigned long long>::max()),
        QZ_TAny(false),
        QZ_TAny('\n'),
        QZ_TAny(3.25f),
        QZ_TAny(-1e300),
        QZ_TAny("packed \xE2\x82\xAC text"),
    };
    for (QZ_TAny const& value : values) {
        QZ_TAny const back = Unpack(Pack(value));
        EXPECT_EQ(back, value) << Printed(value);
        EXPECT_EQ(back.Type(), value.Type()) << Printed(value);
    }
    // Any non-zero byte a peer sends for a bool is true.
    EXPECT_EQ(Unpack({0x40, 0x05, 0x0A, 0x09, 0x02}), QZ_TAny(true));
    // The byte 02 must become a proper true while reading: 1 + 8 is 9, whereas a kept 2 would hash
    // to 10.
    EXPECT_EQ(Unpack({0x40, 0x05, 0x0A, 0x09, 0x02}).QZ_HashValue(0), 9u);
    // The text travels as a held object, so the class has to be found again from the bytes, not
    // just the characters.
    QZ_TAny const text = Unpack(Pack(QZ_TAny("abc")));
    EXPECT_STREQ(text.ClassName(), "QZ_TString");
    EXPECT_STREQ(static_cast<char const*>(text), "abc");
}

// Raw pointers never cross the wire in either direction.
TEST_F(AnyForms, PointerCodesThrowAfterTheCodeByte) {
    int target = 0;
    QZ_TString object("x");
    QZ_TAny const pointers[] = {
        QZ_TAny(static_cast<void*>(&target)),
        QZ_TAny(static_cast<void const*>(&target)),
        QZ_TAny(static_cast<QZ_IInterface*>(&object)),
        QZ_TAny(static_cast<QZ_IInterface const*>(&object)),
    };
    for (QZ_TAny const& p : pointers) {
        // The stream is built here instead of through Pack, so that what was written before the
        // exception can still be examined.
        QZ_TMemoryStream memory;
        QZ_TDataStream data(memory);
        EXPECT_THROW(data << p, QZ_EAnyContainsUnpackableType);
        Bytes const written(memory.Data(), memory.Data() + memory.Size());
        // The class code and the type code are out before the refusal; no byte of the address
        // follows.
        Bytes const expected = {0x40, 0x05, static_cast<unsigned char>(p.Type())};
        EXPECT_EQ(written, expected);
    }
    // Codes 14 to 17 are the four pointer kinds. Unlike writing, reading them does not throw: it
    // yields a variant of that kind with a null pointer.
    for (unsigned char code = 14; code <= 17; ++code) {
        // A peer's pointer value after the code is not read: it stays behind in the stream.
        Bytes bytes = {0x40, 0x05, code, 0x0E, 0xDE, 0xAD, 0xBE, 0xEF};
        QZ_TMemoryStream memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                static_cast<std::uint32_t>(bytes.size()));
        QZ_TDataStream data(memory);
        QZ_TAny result;
        data >> result;
        EXPECT_EQ(result.Type(), code);
        // Two bytes of class code and one of type code are consumed; the other five of the eight
        // remain.
        EXPECT_EQ(memory.Position(), 3u);
        // The cast yields the address of the stored pointer, so one more dereference is needed to
        // see that the pointer itself is null.
        EXPECT_EQ(*static_cast<void* const*>(result.QZ_Cast("const x*")), nullptr);
    }
}

TEST_F(AnyForms, UnknownCodeIsKeptAndDoesNothing) {
    // 0xC8 is 200, a code without a meaning to the variant. The number is kept, so packing gives
    // the same three bytes back and a copy has it too, but no value goes with it.
    QZ_TAny const odd = Unpack({0x40, 0x05, 0xC8});
    EXPECT_EQ(odd.Type(), 200);
    // With no known way to compare values, the variant is not even equal to itself.
    EXPECT_FALSE(odd == odd);
    EXPECT_NE(odd, QZ_TAny());
    EXPECT_THROW((void)static_cast<int>(odd), QZ_EIllegalCastFromAny);
    EXPECT_THROW((void)static_cast<char const*>(odd), QZ_EIllegalCastFromAny);
    EXPECT_THROW(odd.QZ_HashValue(0), QZ_EAnyContainsUnhashableType);
    // Nothing at all is printed, unlike the illegal state with its marker, although ClassName
    // calls both ILLEGAL.
    EXPECT_EQ(Printed(odd), "");
    EXPECT_EQ(Written(odd), "");
    EXPECT_STREQ(odd.ClassName(), "ILLEGAL");
    EXPECT_EQ(odd.QZ_Cast("QZ_TInt32"), nullptr);
    EXPECT_EQ(Pack(odd), (Bytes{0x40, 0x05, 0xC8}));
    QZ_TAny const copy(odd);
    EXPECT_EQ(copy.Type(), 200);
}

TEST_F(AnyForms, UnpackingReplacesTheOldValue) {
    QZ_TAny target("old text");
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    data << QZ_TAny(static_cast<unsigned short>(9));
    // Going back to the start lets the same data stream read what it has just written. Each later
    // rewind reads the same packed 9 again.
    memory.Seek(0);
    data >> target;
    EXPECT_EQ(target.Type(), QZ_TAny::kUInt16);
    EXPECT_EQ(static_cast<unsigned short>(target), 9);
    // Assigning the unpacking source reads the same way.
    QZ_TAny assigned(1.5);
    memory.Seek(0);
    // The cast selects the assignment that unpacks from a source.
    assigned = static_cast<QZ_IUnpacking&>(data);
    EXPECT_EQ(static_cast<unsigned short>(assigned), 9);

    // The same into a temporary variant.
    QZ_TAny temporary = MakeTemporary();
    memory.Seek(0);
    data >> temporary;
    EXPECT_EQ(static_cast<unsigned short>(temporary), 9);
}

TEST_F(AnyForms, TruncatedBodyLeavesTheVariantIllegal) {
    Bytes const truncated[] = {
        {0x40, 0x05, 0x04, 0x03, 0x00},  // int with two of its four bytes
        {0x40, 0x05, 0x12, 0x41},        // code 18, object of an unregistered code cut short
        {0x40, 0x05, 0x04, 0x05, 0x01},  // int announced, unsigned char delivered
    };
    for (Bytes const& bytes : truncated) {
        // The table is const and the memory stream needs writable bytes.
        Bytes copy = bytes;
        QZ_TMemoryStream memory(copy.data(), static_cast<std::uint32_t>(copy.size()),
                                static_cast<std::uint32_t>(copy.size()));
        QZ_TDataStream data(memory);
        // The target starts out owning an object, so the failed read also has to get rid of an old
        // value.
        QZ_TAny target(TOpaque{});
        EXPECT_ANY_THROW(data >> target);
        // The old value is gone and no half-read one takes its place. A failed text read behaves
        // differently and keeps the old value.
        EXPECT_EQ(target.Type(), QZ_TAny::kIllegal);
    }
}

// A few bytes per level from a peer must not take the stack down: 40 05 12 opens one more
// variant inside the previous one.
TEST_F(AnyForms, DeeplyNestedVariantsAreRefused) {
    // 200000 levels of three bytes make 600000 bytes. Unpacking that used stack for every level
    // without a limit would crash the program instead of throwing.
    Bytes bytes;
    for (int i = 0; i < 200000; ++i) {
        bytes.insert(bytes.end(), {0x40, 0x05, 0x12});
    }
    QZ_TMemoryStream memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                            static_cast<std::uint32_t>(bytes.size()));
    QZ_TDataStream data(memory);
    QZ_TAny target;
    EXPECT_ANY_THROW(data >> target);
    // The outermost variant must end up illegal once the exception has passed through the nested
    // reads.
    EXPECT_EQ(target.Type(), QZ_TAny::kIllegal);
}

// An object of a class this process does not know is kept as it came and sent on unchanged.
TEST_F(AnyForms, HeldObjectOfUnknownClassIsPassedOn) {
    // Type code 12 hex announces a held object. After 0D come the four-byte length 0x0B, which is
    // 11, the eleven letters of the class name and three more bytes.
    Bytes const bytes = {0x40, 0x05, 0x12, 0x0D, 0x00, 0x00, 0x00, 0x0B, 'N',  'o',  'S',
                         'u',  'c',  'h',  'C',  'l',  'a',  's',  's',  0x05, 0x07, 0xFF};
    QZ_TAny const kept = Unpack(bytes);
    EXPECT_EQ(kept.Type(), QZ_TAny::kOwnedObject);
    EXPECT_EQ(Pack(kept), bytes);
    // A copy has to carry the raw bytes along as well, or it could not be sent on.
    QZ_TAny const copy(kept);
    EXPECT_EQ(Pack(copy), bytes);
}

TEST_F(AnyForms, HeldObjectWithoutObjectTravelsAsNull) {
    QZ_TAny empty;
    // This makes an owned object that is null: type code 18 followed by a single 00. It is not the
    // same as QZ_TAny::Null(), which has type code 1 and packs nothing after it.
    empty.Assign(nullptr);
    Bytes const bytes = Pack(empty);
    EXPECT_EQ(bytes, (Bytes{0x40, 0x05, 0x12, 0x00}));
    QZ_TAny const back = Unpack(bytes);
    EXPECT_EQ(back.Type(), QZ_TAny::kOwnedObject);
    EXPECT_EQ(back, empty);
}

// ---------------------------------------------------------------------------------------------
// Printed form.

TEST_F(AnyForms, PrintedForms) {
    QZ_TString const pointed("pointed");
    struct Case {
        QZ_TAny any;
        char const* printed;
    };
    // The one-byte integer types print as characters, so 65 comes out as A, while the wider ones
    // print as numbers. An object that cannot print itself gives a marker and does not throw.
    Case const cases[] = {
        {MakeTemporary(), "[QZ_TANY::TEMPORARY]"},
        {QZ_TAny(), "[QZ_TANY::ILLEGAL]"},
        {QZ_TAny::Null(), "[QZ_TANY::NULL]"},
        {QZ_TAny(static_cast<signed char>(65)), "A"},
        {QZ_TAny(static_cast<unsigned char>(66)), "B"},
        {QZ_TAny('C'), "C"},
        {QZ_TAny(static_cast<short>(-12)), "-12"},
        {QZ_TAny(-70000), "-70000"},
        {QZ_TAny(-5LL), "-5"},
        {QZ_TAny(static_cast<unsigned short>(65535)), "65535"},
        {QZ_TAny(4000000000u), "4000000000"},
        {QZ_TAny(18446744073709551615ULL), "18446744073709551615"},
        {QZ_TAny(false), "FALSE"},
        {QZ_TAny(true), "TRUE"},
        {QZ_TAny(1.5f), "1.5"},
        {QZ_TAny(0.25), "0.25"},
        {QZ_TAny(static_cast<QZ_IInterface*>(nullptr)), "NULL"},
        {QZ_TAny(static_cast<QZ_IInterface const*>(nullptr)), "NULL"},
        {QZ_TAny(TOpaque()), "<NON-PRINTABLE>"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Printed(c.any), c.printed);
    }
    // Objects print themselves, whether held or pointed to.
    std::ostringstream direct;
    // The string's own output is the expected value, so this test does not fix how strings print.
    pointed.PrintOn(direct);
    EXPECT_EQ(Printed(QZ_TAny(pointed)), direct.str());
    EXPECT_EQ(Printed(QZ_TAny(static_cast<QZ_IInterface const*>(&pointed))), direct.str());
    // Integers follow the stream's flags, the 64-bit ones are always decimal.
    std::ostringstream hex;
    hex << std::hex;
    QZ_TAny(255).PrintOn(hex);
    hex << ' ';
    QZ_TAny(255LL).PrintOn(hex);
    EXPECT_EQ(hex.str(), "ff 255");
}

// ---------------------------------------------------------------------------------------------
// Text form.

TEST_F(AnyForms, TextRoundTrips) {
    struct Case {
        QZ_TAny any;
        char const* written;
        bool readsBackEqual;
    };
    // The suffix carries the type, since reading back must restore the exact type code to compare
    // equal: B, S, none and X for the signed sizes, with U in front for the unsigned ones. S after
    // a number with decimals means float, so 7US is an unsigned short and 1.500000S a float.
    Case const cases[] = {
        {QZ_TAny(), "ILLEGAL", true},
        {MakeTemporary(), "ILLEGAL", false},  // reads back as illegal, not temporary
        {QZ_TAny::Null(), "NULL", true},
        {QZ_TAny(static_cast<signed char>(-7)), "-7B", true},
        {QZ_TAny(static_cast<short>(-3)), "-3S", true},
        {QZ_TAny(42), "42", true},
        {QZ_TAny(-9000000000LL), "-9000000000X", true},
        {QZ_TAny(static_cast<unsigned char>(200)), "200UB", true},
        {QZ_TAny(static_cast<unsigned short>(7)), "7US", true},
        {QZ_TAny(7u), "7U", true},
        {QZ_TAny(7ULL), "7UX", true},
        {QZ_TAny(true), "TRUE", true},
        {QZ_TAny(false), "FALSE", true},
        {QZ_TAny('a'), "'a'", true},
        {QZ_TAny('\''), "'\\''", true},
        {QZ_TAny(0.5), "0.500000", true},
        {QZ_TAny(1.5f), "1.500000S", true},
    };
    for (auto const& c : cases) {
        std::string const written = Written(c.any);
        EXPECT_EQ(written, c.written);
        QZ_TAny const back = Read(written);
        // The temporary state is written as ILLEGAL and so comes back as illegal, which is not
        // equal to temporary.
        if (c.readsBackEqual) {
            EXPECT_EQ(back, c.any) << written;
        }
    }
    // Six decimals are all that survive.
    EXPECT_EQ(Written(QZ_TAny(0.0000001f)), "0.000000S");
    QZ_TAny const tiny = Read("0.000000S");
    // The value is lost but the type is not: the suffix still makes it a float.
    EXPECT_EQ(tiny.Type(), QZ_TAny::kFloat);
    EXPECT_EQ(static_cast<float>(tiny), 0.0f);
    EXPECT_EQ(Read("ILLEGAL"), QZ_TAny());
}

TEST_F(AnyForms, TextFormOfObjects) {
    // A held string writes its own text form and reads back as a held string.
    QZ_TAny const text("say \"hi\"");
    std::string const written = Written(text);
    QZ_TAny const back = Read(written);
    EXPECT_EQ(back, text) << written;
    EXPECT_STREQ(back.ClassName(), "QZ_TString");

    // An object without a text form of its own is written as its packed bytes.
    EXPECT_EQ(Written(QZ_TAny(TOpaque())).rfind("QZ_IPackable {", 0), 0u);

    int target = 0;
    // Raw pointers are refused here just as in the packed form, even a null one, although printing
    // shows that as NULL.
    EXPECT_THROW(Written(QZ_TAny(static_cast<void*>(&target))), QZ_EAnyContainsUnpackableType);
    EXPECT_THROW(Written(QZ_TAny(static_cast<QZ_IInterface const*>(nullptr))),
                 QZ_EAnyContainsUnpackableType);
}

TEST_F(AnyForms, FailedTextReadLeavesTheVariant) {
    QZ_TAny target(12);
    // The first word is taken for a class name, and no class has this one.
    std::string buffer = "NoSuchClassAnywhere { }";
    QZ_TMemoryStream memory(buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                            static_cast<std::uint32_t>(buffer.size()));
    QZ_THumanReadableStream stream(memory);
    EXPECT_THROW(stream >> target, QZ_EHRSyntaxError);
    // The target is left alone until the read succeeds, whereas a failed packed read leaves it
    // illegal.
    EXPECT_EQ(static_cast<int>(target), 12);
}

// A variant holding a container, as every remote-call request is.
TEST_F(AnyForms, HeldDictionary) {
    QZ_TDict dict;
    dict["name"] = "value";
    dict["count"] = 3;
    QZ_TAny held(dict);
    EXPECT_STREQ(held.ClassName(), "QZ_TDict");
    // Points at the dictionary inside held, so it is valid until held is given a new value at the
    // end of the test.
    auto* inside = static_cast<QZ_TDict*>(held.QZ_Cast("QZ_TDict"));
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->Entries(), 2u);
    EXPECT_THROW(held.QZ_HashValue(0), QZ_EAnyContainsUnhashableType);
    // This is QZ_EIllegalCast, not the QZ_EIllegalCastFromAny that a variant with an unknown code
    // throws.
    EXPECT_THROW((void)static_cast<char const*>(held), QZ_EIllegalCast);

    QZ_TAny const packed = Unpack(Pack(held));
    EXPECT_EQ(packed, held);
    QZ_TAny const text = Read(Written(held));
    EXPECT_EQ(text, held) << Written(held);

    // The new value is a variant inside the dictionary that the assignment releases.
    held = (*inside)["name"];
    // The text is intact only if the assignment secured the new value before letting the
    // dictionary go. From here on inside must not be used.
    EXPECT_STREQ(static_cast<char const*>(held), "value");
}

}  // namespace
