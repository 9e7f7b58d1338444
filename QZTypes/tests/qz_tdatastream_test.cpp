/*
 * Checks the binary packing format from both ends: the exact bytes written and the values read
 * back. A value is a tag byte followed by a big-endian payload; an object is either a registered
 * one-byte code with its body, or a class name with its body and a closing 0xFF. Writer packs into
 * a memory stream, Reader unpacks from a byte vector, and small packable classes supply the
 * bodies. The code table and the class registry are shared state, which the fixture fills before
 * its first test. Malformed, cut or oversized input has to end in an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qz_tdatablock.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qz_tunknown.h"

#include "qz_untold_stream.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Contents(QZ_TMemoryStream const& s) {
    return s.Size() ? Bytes(s.Data(), s.Data() + s.Size()) : Bytes();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (Bytes const& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Bytes Str(std::string const& s) {
    return Bytes(s.begin(), s.end());
}

// Tag and 4-byte big-endian length of a name, then the name.
Bytes Named(unsigned char tag, std::string const& name) {
    // Named(0x0E, "TBase") gives 0E 00 00 00 05 and then the five letters.
    auto const n = static_cast<std::uint32_t>(name.size());
    return Cat({{tag, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)},
                Str(name)});
}

// A data stream reading a copy of the given bytes from a memory stream.
struct Reader {
    // Members are built in the order of their declaration, and each one needs the one before:
    // bytes holds the copy, memory is made from bytes.data(), and data is bound to memory.
    // Reordering the declarations would use a member before it exists.
    explicit Reader(Bytes const& b)
        : bytes(b), memory(bytes.data(), Size(), Size()), data(memory) {}
    std::uint32_t Size() const { return static_cast<std::uint32_t>(bytes.size()); }
    // This counts what was taken from the memory stream, so a byte that was peeked at and waits in
    // the push-back store already counts as consumed.
    std::uint32_t Consumed() const { return memory.Position() - 0; }
    Bytes bytes;
    QZ_TMemoryStream memory;
    QZ_TDataStream data;
};

// memory is declared before data because data is bound to it at construction, and so it also
// outlives data at destruction.
struct Writer {
    Writer() : data(memory) {}
    Bytes Out() const { return Contents(memory); }
    QZ_TMemoryStream memory;
    QZ_TDataStream data;
};

// Packable classes for the object forms: one without a code, packing its base level as a
// section, the base itself, one with a registered code holding a nested object, one whose
// body fails, and a class that is not packable at all.
class TBase : public QZ_TObject, public virtual QZ_IPackable {
    QZ_CLASS(TBase)
    int base = 0;
    void QZ_Pack(QZ_IPacking& out) const override { out << base; }
    void QZ_Unpack(QZ_IUnpacking& in) override { in >> base; }
    QZ_IPackable* QZ_Clone(void*) const override { return new TBase(*this); }
    // The cast gives null for an object of another kind, so a comparison with a foreign object
    // answers false.
    bool QZ_IsIdent(QZ_IPackable const& o) const override {
        auto const* b = QZ_CastTo<TBase>(&o);
        return b != nullptr && b->base == base;
    }
};

class TDerived : public TBase {
    QZ_CLASS(TDerived)
    short extra = 0;
    void QZ_Pack(QZ_IPacking& out) const override {
        out << extra;
        // The base level follows the class's own field as a named section. A reader that knows
        // only TBase can then pass over extra, find the section by its name and fill itself from
        // it.
        out.InsertClassHeader("TBase");
        TBase::QZ_Pack(out);
        out.InsertClassTrailer("TBase");
    }
    void QZ_Unpack(QZ_IUnpacking& in) override {
        in >> extra;
        // The steps mirror QZ_Pack exactly. The format carries tags but no field names, so reading
        // in another order would meet the wrong tag.
        in.ExtractClassHeader("TBase");
        TBase::QZ_Unpack(in);
        in.ExtractClassTrailer("TBase");
    }
    QZ_IPackable* QZ_Clone(void*) const override { return new TDerived(*this); }
};

// SetUpTestSuite ties these codes to TBox and TFailing, whose objects then travel as one byte and
// a body instead of a class name, a body and a trailer.
constexpr unsigned char kBoxCode = 0xC9;
constexpr unsigned char kFailCode = 0xCA;

// Owns its content, which may be null. The body is nothing but the nested object or a null tag, so
// boxes can be nested to make input of any depth.
class TBox : public QZ_TObject, public virtual QZ_IPackable {
    QZ_CLASS(TBox)
    ~TBox() override { delete content; }
    QZ_IPackable* content = nullptr;
    void QZ_Pack(QZ_IPacking& out) const override {
        if (content) {
            out << *content;
        } else {
            out.WriteNull();
        }
    }
    void QZ_Unpack(QZ_IUnpacking& in) override {
        // The pointer is cleared before Extract because Extract can throw; otherwise the
        // destructor would delete the old content a second time.
        delete content;
        content = nullptr;
        // Passing true asks for an object of unknown class to be kept as a QZ_TUnknown, which the
        // test of nested recordings depends on.
        content = in.Extract(true);
    }
    QZ_IPackable* QZ_Clone(void*) const override { return new TBox(); }
    bool QZ_IsIdent(QZ_IPackable const&) const override { return false; }
};

// sLive goes up in the constructor and down in the destructor, so an object left behind by a
// failed read shows as a count other than zero.
class TFailing : public QZ_TObject, public virtual QZ_IPackable {
    QZ_CLASS(TFailing)
    static int sLive;
    TFailing() { ++sLive; }
    ~TFailing() override { --sLive; }
    void QZ_Pack(QZ_IPacking&) const override {}
    void QZ_Unpack(QZ_IUnpacking& in) override {
        int v;
        in >> v;
        // The failure comes after the int has been read, in the middle of the body, when the
        // object already exists.
        throw QZ_EWrongPacketSize();
    }
    QZ_IPackable* QZ_Clone(void*) const override { return new TFailing(); }
    bool QZ_IsIdent(QZ_IPackable const&) const override { return false; }
};
int TFailing::sLive = 0;

// A body read with every kind of read, push-back and skip, to check what the recording sees.
constexpr unsigned char kFussyCode = 0xCB;

class TFussy : public QZ_TObject, public virtual QZ_IPackable {
    QZ_CLASS(TFussy)
    void QZ_Pack(QZ_IPacking&) const override {}
    void QZ_Unpack(QZ_IUnpacking& in) override {
        // Peeking and pushing back are done on the data stream itself, not through the unpacking
        // interface, and the cast result is used directly. An object of this class can therefore
        // be unpacked only from a QZ_TDataStream.
        auto& data = *QZ_CastTo<QZ_TDataStream>(&in);
        unsigned char two[2];
        // On balance the body takes nine bytes: the int with its tag is 5, the block read takes 3,
        // and the skip takes the returned byte once more and one new byte. The two bytes read here
        // go back before the int is read.
        data.Read(two, 2);
        data.Unread(two, 2);
        data.Peek();
        int v;
        in >> v;  // 5 bytes, the first two from the push-back store
        unsigned char rest[8];
        data.Read(rest, 1, 3);  // 3 bytes
        data.Unread(rest[2]);
        data.Skip(2);  // the pushed-back byte and one more
    }
    QZ_IPackable* QZ_Clone(void*) const override { return new TFussy(); }
    bool QZ_IsIdent(QZ_IPackable const&) const override { return false; }
};

// sMade counts constructions and is never lowered, so it also betrays an object that was created
// and destroyed again before the refusal.
class TNotPackable : public QZ_TObject {
    QZ_CLASS(TNotPackable)
    static int sMade;
    TNotPackable() { ++sMade; }
};
int TNotPackable::sMade = 0;

}  // namespace

// The interface list decides whether a class may be re-created from a name in the data. TDerived
// gets QZ_IPackable through TBase, while TNotPackable names no interface and has to be refused.
QZ_IMPLEMENT_CLASS(TBase, QZ_TObject, QZ_IPackable)
QZ_IMPLEMENT_CLASS(TDerived, TBase)
QZ_IMPLEMENT_CLASS(TBox, QZ_TObject, QZ_IPackable)
QZ_IMPLEMENT_CLASS(TFailing, QZ_TObject, QZ_IPackable)
QZ_IMPLEMENT_CLASS(TNotPackable, QZ_TObject)
QZ_IMPLEMENT_CLASS(TFussy, QZ_TObject, QZ_IPackable)

class DataStream : public ::testing::Test {
  protected:
    // Runs once before the fixture's tests, as the code table and the registry are static and
    // shared between them.
    static void SetUpTestSuite() {
        QZ_TDataStream::RegisterSpecificType(kBoxCode, TBox::QZ_ClassObject());
        QZ_TDataStream::RegisterSpecificType(kFailCode, TFailing::QZ_ClassObject());
        QZ_TDataStream::RegisterSpecificType(kFussyCode, TFussy::QZ_ClassObject());
        // Classes are found by name once their class objects exist.
        TBase::QZ_ClassObject();
        TDerived::QZ_ClassObject();
        TNotPackable::QZ_ClassObject();
        QZ_TMemoryStream::QZ_ClassObject();
        QZ_TDataStream::QZ_ClassObject();
        QZ_TString::QZ_ClassObject()->Initialize();
        QZ_EWrongPackedType::QZ_ClassObject();
        QZ_EStreamEndReached::QZ_ClassObject();
    }
};

// ---- scalars --------------------------------------------------------------------------------

TEST_F(DataStream, EveryScalarHasItsTagAndBigEndianPayload) {
    Writer w;
    // The casts choose the overload and with it the tag: a plain -2 would be written as an int
    // under 0x03. The int 300 is 0x012C, hence 00 00 01 2C after its tag.
    w.data << static_cast<signed char>(-2) << static_cast<short>(-2) << 300 << -1LL
           << static_cast<unsigned char>(0xFE) << static_cast<unsigned short>(0xBEEF) << 0xDEADBEEFu
           << 0x0102030405060708ULL << true << false << 'A' << 1.5f << -2.0f << 0.1;
    Bytes const expected = {
        0x01, 0xFE,                                            // signed char
        0x02, 0xFF, 0xFE,                                      // short
        0x03, 0x00, 0x00, 0x01, 0x2C,                          // int
        0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // long long
        0x05, 0xFE,                                            // unsigned char
        0x06, 0xBE, 0xEF,                                      // unsigned short
        0x07, 0xDE, 0xAD, 0xBE, 0xEF,                          // unsigned int
        0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // unsigned long long
        0x09, 0x01, 0x09, 0x00,                                // bools
        0x0A, 0x41,                                            // char
        0x0B, 0x3F, 0xC0, 0x00, 0x00,                          // float 1.5
        0x0B, 0xC0, 0x00, 0x00, 0x00,                          // float -2
        0x0C, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A,  // double 0.1
    };
    EXPECT_EQ(w.Out(), expected);

    // Reading starts from the expected table and not from the writer's output, so the reader is
    // checked independently of the writer.
    Reader r(expected);
    signed char sc;
    short s;
    int i;
    long long ll;
    unsigned char uc;
    unsigned short us;
    unsigned int ui;
    unsigned long long ull;
    bool t, f;
    char c;
    float f1, f2;
    double d;
    r.data >> sc >> s >> i >> ll >> uc >> us >> ui >> ull >> t >> f >> c >> f1 >> f2 >> d;
    EXPECT_EQ(sc, -2);
    EXPECT_EQ(s, -2);
    EXPECT_EQ(i, 300);
    EXPECT_EQ(ll, -1);
    EXPECT_EQ(uc, 0xFE);
    EXPECT_EQ(us, 0xBEEF);
    EXPECT_EQ(ui, 0xDEADBEEFu);
    EXPECT_EQ(ull, 0x0102030405060708ULL);
    EXPECT_TRUE(t);
    EXPECT_FALSE(f);
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(f1, 1.5f);
    EXPECT_EQ(f2, -2.0f);
    EXPECT_EQ(d, 0.1);
    EXPECT_EQ(r.memory.Available(), 0u);
}

TEST_F(DataStream, ExtremeIntegersRoundTrip) {
    Writer w;
    w.data << std::numeric_limits<signed char>::min() << std::numeric_limits<short>::min()
           << std::numeric_limits<int>::min() << std::numeric_limits<long long>::min()
           << std::numeric_limits<unsigned long long>::max();
    // A signed minimum has just its top bit set, so its payload is 0x80 followed by zeros in the
    // width of the type.
    EXPECT_EQ(w.Out(), (Bytes{0x01, 0x80, 0x02, 0x80, 0x00, 0x03, 0x80, 0,   0, 0,
                              0x04, 0x80, 0,    0,    0,    0,    0,    0,   0, 0x08,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    Reader r(w.Out());
    signed char sc;
    short s;
    int i;
    long long ll;
    unsigned long long ull;
    r.data >> sc >> s >> i >> ll >> ull;
    EXPECT_EQ(sc, std::numeric_limits<signed char>::min());
    EXPECT_EQ(s, std::numeric_limits<short>::min());
    EXPECT_EQ(i, std::numeric_limits<int>::min());
    EXPECT_EQ(ll, std::numeric_limits<long long>::min());
    EXPECT_EQ(ull, std::numeric_limits<unsigned long long>::max());
}

namespace {
Bytes FloatWire(float v) {
    Writer w;
    w.data << v;
    return w.Out();
}
Bytes DoubleWire(double v) {
    Writer w;
    w.data << v;
    return w.Out();
}
float ReadFloat(Bytes const& b) {
    Reader r(b);
    // The start value is one that no case expects, so a read that stored nothing would show.
    float v = 123.0f;
    r.data >> v;
    return v;
}
double ReadDouble(Bytes const& b) {
    Reader r(b);
    double v = 123.0;
    r.data >> v;
    return v;
}
}  // namespace

TEST_F(DataStream, FloatSpecialValues) {
    float const inf = std::numeric_limits<float>::infinity();
    // The writer folds special values: a NaN of either sign becomes 7F C0 00 00, and negative zero
    // loses its sign. A magnitude too small for the format keeps its sign but loses its fraction,
    // so the smallest negative denormal becomes 80 00 00 00.
    struct Case {
        float value;
        Bytes wire;
    } const cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), {0x0B, 0x7F, 0xC0, 0x00, 0x00}},
        {-std::numeric_limits<float>::quiet_NaN(), {0x0B, 0x7F, 0xC0, 0x00, 0x00}},
        {inf, {0x0B, 0x7F, 0x80, 0x00, 0x00}},
        {-inf, {0x0B, 0xFF, 0x80, 0x00, 0x00}},
        {0.0f, {0x0B, 0, 0, 0, 0}},
        {-0.0f, {0x0B, 0, 0, 0, 0}},
        {std::numeric_limits<float>::denorm_min(), {0x0B, 0, 0, 0, 0}},
        {-std::numeric_limits<float>::denorm_min(), {0x0B, 0x80, 0, 0, 0}},
        {std::numeric_limits<float>::max(), {0x0B, 0x7F, 0x7F, 0xFF, 0xFF}},
        {std::numeric_limits<float>::min(), {0x0B, 0x00, 0x80, 0x00, 0x00}},
        // Between 2^-127 and 2^-126: exponent field 0, fraction without its leading bit.
        {std::ldexp(1.5f, -127), {0x0B, 0x00, 0x40, 0x00, 0x00}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(FloatWire(c.value), c.wire) << c.value;
    }
    EXPECT_TRUE(std::isnan(ReadFloat({0x0B, 0x7F, 0xC0, 0, 0})));
    // An exponent field of all ones with a fraction other than zero reads as NaN whatever the
    // sign. With a zero fraction it is an infinity, as the next two lines check.
    EXPECT_TRUE(std::isnan(ReadFloat({0x0B, 0xFF, 0x80, 0, 1})));
    EXPECT_EQ(ReadFloat({0x0B, 0xFF, 0x80, 0, 0}), -inf);
    EXPECT_EQ(ReadFloat({0x0B, 0x7F, 0x80, 0, 0}), inf);
    float const zero = ReadFloat({0x0B, 0, 0, 0, 0});
    EXPECT_EQ(zero, 0.0f);
    EXPECT_FALSE(std::signbit(zero));
    // Only the pattern of all zeros reads as zero. With the sign bit set, exponent field 0 keeps
    // its implied leading 1, so the value is -1.0 times 2^-127 and not negative zero.
    EXPECT_EQ(ReadFloat({0x0B, 0x80, 0, 0, 0}), -std::ldexp(1.0f, -127));
    EXPECT_EQ(ReadFloat({0x0B, 0x00, 0x40, 0, 0}), std::ldexp(1.5f, -127));
}

// The rules are those for floats with a bias of 1023 instead of 127. 1.5 times 2^-1023 has
// exponent field 0 and a fraction of one half, which gives 00 08 and six zero bytes.
TEST_F(DataStream, DoubleSpecialValues) {
    double const inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        Bytes wire;
    } const cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), {0x0C, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0}},
        {inf, {0x0C, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {-inf, {0x0C, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0}},
        {-0.0, {0x0C, 0, 0, 0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<double>::denorm_min(), {0x0C, 0, 0, 0, 0, 0, 0, 0, 0}},
        {-std::numeric_limits<double>::denorm_min(), {0x0C, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<double>::max(),
         {0x0C, 0x7F, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {-1.0, {0x0C, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
        {std::ldexp(1.5, -1023), {0x0C, 0x00, 0x08, 0, 0, 0, 0, 0, 0}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(DoubleWire(c.value), c.wire) << c.value;
    }
    EXPECT_TRUE(std::isnan(ReadDouble({0x0C, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(std::isnan(ReadDouble({0x0C, 0x7F, 0xF0, 0, 0, 0, 0, 0, 1})));
    EXPECT_EQ(ReadDouble({0x0C, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0}), -inf);
    double const zero = ReadDouble({0x0C, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(zero, 0.0);
    EXPECT_FALSE(std::signbit(zero));
    EXPECT_EQ(ReadDouble({0x0C, 0x80, 0, 0, 0, 0, 0, 0, 0}), -std::ldexp(1.0, -1023));
    EXPECT_EQ(ReadDouble({0x0C, 0x00, 0x08, 0, 0, 0, 0, 0, 0}), std::ldexp(1.5, -1023));
}

// For normal numbers the computed patterns are exactly the IEEE 754 encodings.
TEST_F(DataStream, NormalNumbersMatchIeeeEncodings) {
    // The fixed seed makes a failing bit pattern come back on the next run.
    std::mt19937_64 random(12345);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t const bits = random();
        std::uint32_t fbits = static_cast<std::uint32_t>(bits);
        std::uint64_t dbits = bits;
        float fv;
        double dv;
        std::memcpy(&fv, &fbits, 4);
        std::memcpy(&dv, &dbits, 8);
        // One random word serves as a double, and its low half as a float. Zeros, denormals,
        // infinities and NaNs are passed over because the writer folds some of them, as the two
        // tests above pin down.
        if (std::isnormal(fv)) {
            Bytes const wire = FloatWire(fv);
            Bytes const ieee = {0x0B, static_cast<unsigned char>(fbits >> 24),
                                static_cast<unsigned char>(fbits >> 16),
                                static_cast<unsigned char>(fbits >> 8),
                                static_cast<unsigned char>(fbits)};
            ASSERT_EQ(wire, ieee) << fv;
            ASSERT_EQ(ReadFloat(wire), fv);
        }
        if (std::isnormal(dv)) {
            Bytes const wire = DoubleWire(dv);
            Bytes ieee = {0x0C};
            // k runs from 7 down to 0 so that the most significant byte comes first, as on the
            // wire.
            for (int k = 7; k >= 0; --k) {
                ieee.push_back(static_cast<unsigned char>(dbits >> (8 * k)));
            }
            ASSERT_EQ(wire, ieee) << dv;
            ASSERT_EQ(ReadDouble(wire), dv);
        }
    }
}

TEST_F(DataStream, WrongTagConsumesTheReadersWidthAndLeavesTheValue) {
    // A short lies here where an int is asked for. The reader takes its own width, 1 + 4 bytes,
    // although the short occupies only 3, so after a mismatch the stream no longer stands at the
    // start of a value.
    Reader r({0x02, 0x00, 0x05, 0xAA, 0xBB, 0xCC});
    int v = 77;
    EXPECT_THROW(r.data >> v, QZ_EWrongPackedType);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(r.memory.Position(), 5u);

    struct Case {
        Bytes wire;
    } const cases[] = {{{0x03, 0, 0, 0, 1}}, {{0x07, 0, 0, 0, 1}}, {{0x05, 1, 0, 0, 0}}};
    // There is no conversion between types: an int or unsigned int of 1 would fit a short, yet the
    // tag has to match exactly.
    for (Case const& c : cases) {
        Reader other(c.wire);
        short s = 5;
        EXPECT_THROW(other.data >> s, QZ_EWrongPackedType);
        EXPECT_EQ(s, 5);
    }
    // The writer stores 1 for true, but the reader also takes 2 as true.
    Reader b({0x09, 0x02});
    bool flag = false;
    b.data >> flag;
    EXPECT_TRUE(flag);
}

// ---- packets, headers, trailers -------------------------------------------------------------

TEST_F(DataStream, Packets) {
    Writer w;
    unsigned char three[3] = {7, 8, 9};
    w.data.WritePacket(three, 3);
    w.data.WritePacket(nullptr, 0);
    w.data.WriteRawPacket(three, 2);
    // A packet costs five bytes for tag and length, while a raw packet has neither. The three
    // writes take 8, 5 and 2 bytes, and the reader needs to know the length of the raw one
    // beforehand.
    EXPECT_EQ(w.Out(), (Bytes{0x0F, 0, 0, 0, 3, 7, 8, 9, 0x0F, 0, 0, 0, 0, 7, 8}));

    Reader r(w.Out());
    unsigned char out[10] = {};
    EXPECT_EQ(r.data.ReadPacket(out, 3), 3u);
    EXPECT_EQ(out[2], 9);
    // With a least and a most size given, an empty packet is acceptable because the minimum is 0.
    // The position after it is 8 + 5 = 13.
    EXPECT_EQ(r.data.ReadPacket(out, 0, 10), 0u);
    EXPECT_EQ(r.memory.Position(), 13u);
    r.data.ReadRawPacket(out, 2);
    EXPECT_EQ(out[1], 8);

    Bytes eleven = Cat({{0x0F, 0, 0, 0, 0x0B}, Bytes(11, 1)});
    Reader big(eleven);
    // Eleven bytes do not fit the maximum of ten. The refusal comes after the header and before
    // the payload, so no byte reaches out and the position is 5.
    EXPECT_THROW(big.data.ReadPacket(out, 0, 10), QZ_EWrongPacketSize);
    EXPECT_EQ(big.memory.Position(), 5u);
    Reader small({0x0F, 0, 0, 0, 2, 1, 2});
    // The form with a single count wants exactly that many bytes, so a packet of 2 is refused for
    // a count of 3.
    EXPECT_THROW(small.data.ReadPacket(out, 3), QZ_EWrongPacketSize);
    Reader wrong({0x07, 0, 0, 0, 2, 1, 2});
    EXPECT_THROW(wrong.data.ReadPacket(out, 0, 10), QZ_EWrongPackedType);
}

TEST_F(DataStream, ClassHeadersAndTrailers) {
    Writer w;
    w.data.InsertClassHeader("QZ_TURL");
    w.data.InsertClassTrailer("QZ_TURL");
    w.data.WriteNull();
    EXPECT_EQ(w.Out(), Cat({Named(0x0E, "QZ_TURL"), {0xFF, 0x00}}));
    Reader r(w.Out());
    r.data.ExtractClassHeader("QZ_TURL");
    // A trailer is the single byte 0xFF and carries no name, so the name passed in cannot be
    // checked against the data.
    r.data.ExtractClassTrailer("anything");
    EXPECT_THROW(r.data.ExtractClassTrailer("x"), QZ_EWrongPackedType);  // the 00

    // Lengths are compared before the name is read: QZ_URL has six letters and QZ_TURL seven.
    // QZ_TUR_ further down has seven as well, so it must be read before the difference shows.
    Reader shorter(Named(0x0E, "QZ_URL"));
    EXPECT_THROW(shorter.data.ExtractClassHeader("QZ_TURL"), QZ_EWrongPackedType);
    EXPECT_EQ(shorter.memory.Position(), 5u);  // name bytes unread
    Reader other(Named(0x0E, "QZ_TUR_"));
    EXPECT_THROW(other.data.ExtractClassHeader("QZ_TURL"), QZ_EWrongPackedType);
    EXPECT_EQ(other.memory.Available(), 0u);  // consumed
    // The name matches, but 0x0D opens an object and not a section, which needs 0x0E.
    Reader typeId(Named(0x0D, "QZ_TURL"));
    EXPECT_THROW(typeId.data.ExtractClassHeader("QZ_TURL"), QZ_EWrongPackedType);
}

// ---- stream face and push-back --------------------------------------------------------------

TEST_F(DataStream, PushBackStore) {
    Reader r({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(r.data.Peek(), 1);
    // Peek fetches the byte from the memory stream and puts it into the push-back store. Memory
    // has thus moved on by one, while Available still counts one stored byte and five in memory.
    EXPECT_EQ(r.memory.Position(), 1u);
    EXPECT_EQ(r.data.Available(), 6u);
    EXPECT_EQ(r.data.Read(), 1);
    unsigned char abc[3] = {'A', 'B', 'C'};
    // A block pushed back comes out in its own order, A first.
    r.data.Unread(abc, 3);
    EXPECT_EQ(r.data.Read(), 'A');
    EXPECT_EQ(r.data.Read(), 'B');
    // C is still in the store at this point, and Z goes in front of it. Reading four bytes
    // therefore gives Z and C from the store, then 2 and 3 from memory.
    r.data.Unread(static_cast<unsigned char>('Z'));
    unsigned char out[4];
    r.data.Read(out, 4);  // store first, then the bound stream
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{'Z', 'C', 2, 3}));
    r.data.Unread(abc, 2);
    EXPECT_EQ(r.data.Read(out, 1, 4), 4u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{'A', 'B', 4, 5}));
    // Skip empties the store first: three pushed-back bytes and the last byte of memory make four.
    // After that nothing is left, and a further Skip answers false instead of throwing.
    r.data.Unread(abc, 3);
    EXPECT_TRUE(r.data.Skip(4));
    EXPECT_EQ(r.memory.Position(), 6u);
    EXPECT_FALSE(r.data.Skip(1));
    for (int i = 0; i < 600; ++i) {  // grows past several 256-byte steps
        r.data.Unread(static_cast<unsigned char>(i));
    }
    // Bytes pushed back singly come out last in, first out, so the check runs backwards.
    for (int i = 599; i >= 0; --i) {
        ASSERT_EQ(r.data.Read(), static_cast<unsigned char>(i));
    }
    EXPECT_THROW(r.data.Read(), QZ_EStreamEndReached);
}

TEST_F(DataStream, UnboundAndRebinding) {
    QZ_TDataStream data;
    EXPECT_FALSE(data.Readable());
    EXPECT_FALSE(data.Writable());
    EXPECT_FALSE(data.Markable());
    EXPECT_FALSE(data.Seekable());
    // Pushing back works without a bound stream, but reading does not, even though a byte is
    // waiting in the store.
    data.Unread(static_cast<unsigned char>(1));
    EXPECT_THROW(data.Read(), QZ_EStreamIsNotBound);
    EXPECT_THROW(data.Peek(), QZ_EStreamIsNotBound);
    EXPECT_THROW(data << 1, QZ_EStreamIsNotBound);
    int v;
    EXPECT_THROW(data >> v, QZ_EStreamIsNotBound);
    EXPECT_THROW(data.Position(), QZ_EStreamIsNotBound);
    EXPECT_THROW(data.Close(), QZ_EStreamIsNotBound);
    EXPECT_THROW(data.Extract(true), QZ_EStreamIsNotBound);

    unsigned char bytes[2] = {0x44, 0x55};
    QZ_TMemoryStream memory(bytes, 2, 2);
    data = memory;  // drops the pushed-back byte
    EXPECT_TRUE(data.Readable() && data.Writable() && data.Markable() && data.Seekable());
    EXPECT_EQ(data.Read(), 0x44);
    // 3 names the mark, and Rewind(3) goes back to where it was set, just after the first byte.
    data.Mark(3, 0);
    data.Read();
    data.Rewind(3);
    EXPECT_EQ(data.Position(), 1u);
    data.Unread(static_cast<unsigned char>(9));
    // The cast picks the assignment that binds a stream; without it, this would be an assignment
    // between two data streams.
    data = static_cast<QZ_IStream&>(data);  // itself: nothing changes
    EXPECT_EQ(data.Read(), 9);
    EXPECT_EQ(data.BoundStream(), &memory);
    data.Unread(static_cast<unsigned char>(9));
    // Close drops the pushed-back 9 but keeps the binding, so the next byte comes from memory.
    EXPECT_TRUE(data.Close());
    EXPECT_EQ(data.Read(), 0x55);
}

// ---- objects --------------------------------------------------------------------------------

TEST_F(DataStream, RegisteredAndTypeIdForms) {
    EXPECT_EQ(QZ_TDataStream::RegisteredType(kBoxCode), TBox::QZ_ClassObject());
    EXPECT_EQ(QZ_TDataStream::RegisteredType(0x10), nullptr);

    Writer w;
    TDerived d;
    d.base = 300;
    d.extra = -2;
    TBox box;
    // The box deletes its content, so it is given a heap copy and not the local d.
    box.content = d.QZ_Clone(nullptr);
    // Written through the operator, an object gets its code or class name in front; calling
    // QZ_Pack directly would write the bare body.
    w.data << static_cast<QZ_IPackable const&>(box);
    // The first 0xFF closes the TBase section and the second the TDerived object. The box around
    // it adds only its code byte, since the coded form has no trailer.
    Bytes const typeIdForm = Cat({Named(0x0D, "TDerived"),
                                  {0x02, 0xFF, 0xFE},
                                  Named(0x0E, "TBase"),
                                  {0x03, 0, 0, 1, 0x2C, 0xFF, 0xFF}});
    EXPECT_EQ(w.Out(), Cat({{kBoxCode}, typeIdForm}));

    Reader r(w.Out());
    QZ_IPackable* back = r.data.Extract(true);
    ASSERT_NE(back, nullptr);
    auto* backBox = QZ_CastTo<TBox>(back);
    ASSERT_NE(backBox, nullptr);
    auto* inner = QZ_CastTo<TDerived>(backBox->content);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->base, 300);
    EXPECT_EQ(inner->extra, -2);
    EXPECT_EQ(r.memory.Available(), 0u);
    delete back;

    // The derived object read into its base class takes the base's section.
    Reader intoBase(typeIdForm);
    TBase base;
    // extra is passed over on the way to the section, and both trailers are consumed, so nothing
    // remains in memory.
    intoBase.data >> base;
    EXPECT_EQ(base.base, 300);
    EXPECT_EQ(intoBase.memory.Available(), 0u);
}

TEST_F(DataStream, StringWorkedExample) {
    Writer w;
    w.data << 300 << static_cast<QZ_IPackable const&>(QZ_TString("Hi"));
    // The string is its code 0x41, the length of 2 units under 0x07, and a packet of 4 bytes with
    // two big-endian units, 0048 and 0069. The count is in units first and in bytes in the packet.
    Bytes const expected = {0x03, 0,    0, 1, 0x2C, 0x41, 0x07, 0,    0, 0,
                            2,    0x0F, 0, 0, 0,    4,    0,    0x48, 0, 0x69};
    EXPECT_EQ(w.Out(), expected);
    Reader r(expected);
    int i;
    r.data >> i;
    QZ_IPackable* s = r.data.Extract(true);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->QZ_IsIdent(QZ_TString("Hi")));
    delete s;
}

TEST_F(DataStream, ReadingIntoAnExistingObject) {
    // A null leaves the object as it is and takes one byte.
    Reader null({0x00, 0x03});
    TBase kept;
    // 5 is the witness for the cases below: it must survive a null, a wrong code and an unrelated
    // object.
    kept.base = 5;
    null.data >> kept;
    EXPECT_EQ(kept.base, 5);
    EXPECT_EQ(null.memory.Position(), 1u);

    // Another class's code: only the tag is consumed.
    Reader boxed({kBoxCode, 0x00});
    EXPECT_THROW(boxed.data >> kept, QZ_EWrongPackedType);
    EXPECT_EQ(boxed.memory.Position(), 1u);

    // A type id without a section of the object's class: the whole object is consumed.
    Bytes const other =
        Cat({Named(0x0D, "TOther"), {0x03, 0, 0, 0, 1}, Named(0x0E, "TElse"), {0xFF, 0xFF, 0x09}});
    Reader unrelated(other);
    EXPECT_THROW(unrelated.data >> kept, QZ_EWrongPackedType);
    // The two 0xFF bytes close TElse and TOther. The 0x09 lies behind the object and has to stay
    // for the next read.
    EXPECT_EQ(unrelated.memory.Available(), 1u);
    EXPECT_EQ(kept.base, 5);

    // A matching type id without its trailer.
    Reader noTrailer(Cat({Named(0x0D, "TBase"), {0x03, 0, 0, 0, 1, 0x00}}));
    EXPECT_THROW(noTrailer.data >> kept, QZ_EWrongPackedType);

    // The lone section form is no object to read into.
    Reader section(Cat({Named(0x0E, "TBase"), {0x03, 0, 0, 0, 1, 0xFF}}));
    EXPECT_THROW(section.data >> kept, QZ_EWrongPackedType);
}

TEST_F(DataStream, ExtractTagErrorsAndSkips) {
    Reader null({0x00});
    EXPECT_EQ(null.data.Extract(true), nullptr);
    // A trailer, a scalar, an unregistered code and a packet cannot start an object. Just the tag
    // is taken, so the five zeros behind it stay unread.
    for (unsigned char tag : {0xFF, 0x05, 0x30, 0x0F}) {
        Reader r({tag, 0, 0, 0, 0, 0});
        EXPECT_THROW(r.data.Extract(true), QZ_EWrongPackedType) << int(tag);
        EXPECT_EQ(r.memory.Position(), 1u) << int(tag);
    }
    // SkipData is more lenient than Extract: a trailer, an unregistered code and a null are passed
    // over as single bytes without an exception.
    for (unsigned char tag : {0xFF, 0x30, 0x00}) {
        Reader r({tag, 0x01});
        r.data.SkipData();
        EXPECT_EQ(r.memory.Position(), 1u) << int(tag);
    }
    struct Case {
        Bytes value;
    } const values[] = {
        {{0x01, 1}},
        {{0x04, 1, 2, 3, 4, 5, 6, 7, 8}},
        {{0x0C, 1, 2, 3, 4, 5, 6, 7, 8}},
        {{0x0F, 0, 0, 0, 3, 1, 2, 3}},
        {Cat({Named(0x0D, "TUnheard"), {0x03, 0, 0, 0, 7}, Named(0x0E, "TX"), {0xFF, 0xFF}})},
        {{kBoxCode, 0x00}},
    };
    for (Case const& c : values) {
        // The 0x77 behind each value shows that the skip ends exactly where the value does.
        Reader r(Cat({c.value, {0x77}}));
        r.data.SkipData();
        EXPECT_EQ(r.memory.Available(), 1u);
        EXPECT_EQ(r.data.Read(), 0x77);
    }
    // The packet claims nine bytes and two are there, so it is refused as malformed.
    Reader shortSkip({0x0F, 0, 0, 0, 9, 1, 2});
    EXPECT_THROW(shortSkip.data.SkipData(), QZ_EWrongPackedType);
}

TEST_F(DataStream, FailingBodyLeavesNoObjectBehind) {
    Reader r({kFailCode, 0x03, 0, 0, 0, 1});
    EXPECT_THROW(r.data.Extract(true), QZ_EWrongPacketSize);
    EXPECT_EQ(TFailing::sLive, 0);
    Reader skip({kFailCode, 0x03, 0, 0, 0, 1});
    // The body's own exception comes out of SkipData too, which shows that an object with a
    // registered code is skipped by unpacking it. That temporary object must be destroyed as well.
    EXPECT_THROW(skip.data.SkipData(), QZ_EWrongPacketSize);
    EXPECT_EQ(TFailing::sLive, 0);
    Reader byName(Cat({Named(0x0D, "TBase"), {0x03, 0, 0, 0, 1, 0x00}}));
    EXPECT_THROW(byName.data.Extract(true), QZ_EWrongPackedType);  // no trailer
}

// A name from the wire may only re-create classes that the packing format carries.
TEST_F(DataStream, NamesOfClassesThatAreNotPackableAreRefused) {
    // These names belong to registered classes, so the lookup succeeds; what stops them is that
    // they are not packable. sMade staying 0 shows that the check comes before construction.
    for (char const* name : {"TNotPackable", "QZ_TMemoryStream", "QZ_TDataStream"}) {
        Reader r(Cat({Named(0x0D, name), {0xFF}}));
        EXPECT_THROW(r.data.Extract(true), QZ_EWrongPackedType) << name;
        // With false, Extract looks for a known section inside the unknown object, and the same
        // check has to apply to the names of sections.
        Reader section(Cat({Named(0x0D, "TUnheard"), Named(0x0E, name), {0xFF, 0xFF}}));
        EXPECT_THROW(section.data.Extract(false), QZ_EWrongPackedType) << name;
    }
    EXPECT_EQ(TNotPackable::sMade, 0);

    // Names of interfaces and abstract classes create nothing: unknown objects.
    Reader iface(Cat({Named(0x0D, "QZ_IPackable"), {0x03, 0, 0, 0, 1, 0xFF}}));
    QZ_IPackable* u = iface.data.Extract(true);
    ASSERT_NE(QZ_CastTo<QZ_TUnknown>(u), nullptr);
    delete u;
}

TEST_F(DataStream, ExtractOfKindCreatesOnlyThatKind) {
    Writer w;
    TBase base;
    base.base = 1;
    w.data << static_cast<QZ_IPackable const&>(base);
    QZ_EWrongPackedType error;
    w.data << static_cast<QZ_IPackable const&>(error);
    w.data << static_cast<QZ_IPackable const&>(QZ_TString("x"));
    Reader r(w.Out());
    // The class name has been consumed when the kind is found wrong, but no object is made and the
    // body is left unread.
    EXPECT_THROW(r.data.ExtractOfKind("QZ_EException"), QZ_EWrongPackedType);
    r.data.SkipData();  // the rest of TBase's object: its body and trailer
    r.data.SkipData();
    // A subclass of the kind asked for is accepted, and the object keeps its real class.
    QZ_IPackable* e = r.data.ExtractOfKind("QZ_EException");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->ClassName(), "QZ_EWrongPackedType");
    delete e;
    EXPECT_THROW(r.data.ExtractOfKind("QZ_EException"), QZ_EWrongPackedType);
    // The packed "x" takes 13 bytes: the code, 5 for its length, 5 for the packet header and 2 for
    // the one unit. With the code taken, 12 are left.
    EXPECT_EQ(r.memory.Position(), r.Size() - 12);  // only the code byte of the string taken
}

TEST_F(DataStream, PackedExceptionLayout) {
    Writer w;
    QZ_EWrongPackedType e;
    w.data << static_cast<QZ_IPackable const&>(e);
    Bytes const out = w.Out();
    // Here each level opens its base section before anything else, so the three names stand
    // together at the front and the three trailers together at the end.
    Bytes const head = Cat({Named(0x0D, "QZ_EWrongPackedType"), Named(0x0E, "QZ_EPackingException"),
                            Named(0x0E, "QZ_EException")});
    ASSERT_GT(out.size(), head.size() + 3);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + head.size()), head);
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), (Bytes{0xFF, 0xFF, 0xFF}));

    // Read into a base exception: filled from the innermost section, every byte consumed.
    Reader r(Cat({out, {0x42}}));
    // The message starts out different, so that the comparison below proves it was replaced.
    QZ_EException base(QZ_TString("before"));
    r.data >> base;
    EXPECT_EQ(r.memory.Available(), 1u);
    EXPECT_TRUE(base.QZ_Message() == e.QZ_Message());
}

// An exception of a class only the peer knows comes out as its nearest known level.
TEST_F(DataStream, UnknownExceptionSubclassGivesNearestKnownAncestor) {
    Writer w;
    QZ_EStreamEndReached known(QZ_TString("the peer's message"));
    // Calling QZ_Pack directly writes the levels without a type id or a final trailer, which lets
    // them be set into the section of an invented class.
    known.QZ_Pack(w.data);  // its levels: "QZ_EStreamException" section, "QZ_EException" inside
    Bytes const body = w.Out();
    // Two unknown names wrap the known levels, and an int of the unknown class must be passed
    // over. The two 0xFF bytes close the two invented levels, and 0x42 lies behind the object.
    Bytes const wire = Cat({Named(0x0D, "QZ_EMysteryFailure"),
                            {0x03, 0, 0, 0, 4},
                            Named(0x0E, "QZ_EMysteryBase"),
                            body,
                            {0xFF, 0xFF, 0x42}});
    Reader r(wire);
    QZ_IPackable* p = r.data.Extract(false);
    ASSERT_NE(p, nullptr);
    // The outermost section with a known name decides the class. QZ_EException would be found too,
    // but lies one level deeper.
    EXPECT_STREQ(p->ClassName(), "QZ_EStreamException");
    auto* ex = QZ_CastTo<QZ_EException>(p);
    ASSERT_NE(ex, nullptr);
    EXPECT_TRUE(ex->QZ_Message() == QZ_TString("the peer's message"));
    EXPECT_EQ(r.memory.Available(), 1u);
    delete p;

    Reader nothingKnown(Cat({Named(0x0D, "TUnheard"),
                             Named(0x0E, "TUnheardBase"),
                             {0x03, 0, 0, 0, 1, 0xFF, 0xFF, 0x42}}));
    // With no known section at all, the answer is null, yet the whole object is consumed and the
    // stream stands at the next value.
    EXPECT_EQ(nothingKnown.data.Extract(false), nullptr);
    EXPECT_EQ(nothingKnown.memory.Available(), 1u);
}

TEST_F(DataStream, UnknownObjectRecordsItsExactBytes) {
    Bytes const wire = Cat({Named(0x0D, "TZork"), {0x03, 0, 0, 0, 7, 0xFF}});
    ASSERT_EQ(wire.size(), 16u);
    Reader r(wire);
    QZ_IPackable* p = r.data.Extract(true);
    auto* u = QZ_CastTo<QZ_TUnknown>(p);
    ASSERT_NE(u, nullptr);
    Bytes const recorded(u->DataBlock().Data(), u->DataBlock().Data() + u->DataBlock().Size());
    EXPECT_EQ(recorded, wire);
    // The body starts behind the tag, four length bytes and the five letters of TZork, which is
    // 10. Its length of 5 covers the tagged int; the closing 0xFF is in the block but not in the
    // length.
    EXPECT_EQ(u->Offset(), 10u);
    EXPECT_EQ(u->Length(), 5u);
    Writer w;
    w.data << *p;
    // Writing an unknown object repeats the recorded bytes, so it passes through a program that
    // does not know its class without a change.
    EXPECT_EQ(w.Out(), wire);
    delete p;
}

// An unknown object inside a known body inside an unknown object lands in both recordings.
TEST_F(DataStream, NestedUnknownObjectsAreRecordedInBothBlocks) {
    Bytes const inner = Cat({Named(0x0D, "TInner"), {0x01, 0x05, 0xFF}});
    Bytes const outer = Cat({Named(0x0D, "TOuter"), {0x09, 0x01, kBoxCode}, inner, {0xFF}});
    // Known and unknown take turns: a box, TOuter, a box inside it, and TInner. The inner box is
    // read by TBox itself, which starts a recording for TInner while the one for TOuter is still
    // running.
    Reader r(Cat({{kBoxCode}, outer}));
    QZ_IPackable* p = r.data.Extract(true);
    auto* box = QZ_CastTo<TBox>(p);
    ASSERT_NE(box, nullptr);
    auto* u = QZ_CastTo<QZ_TUnknown>(box->content);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(Bytes(u->DataBlock().Data(), u->DataBlock().Data() + u->DataBlock().Size()), outer);
    Writer w;
    w.data << *p;
    EXPECT_EQ(w.Out(), r.bytes);
    delete p;
}

// Push-back, peeking and skipping inside a body do not disturb the recording.
TEST_F(DataStream, RecordingFollowsPushBackAndSkips) {
    Bytes const wire = Cat(
        {Named(0x0D, "TRecorded"), {kFussyCode, 0x03, 0, 0, 0, 1, 0xA1, 0xA2, 0xA3, 0xA4, 0xFF}});
    Reader r(wire);
    std::unique_ptr<QZ_IPackable> p(r.data.Extract(true));
    auto* u = QZ_CastTo<QZ_TUnknown>(p.get());
    ASSERT_NE(u, nullptr);
    // Bytes that were pushed back and read again must appear once in the block, and bytes that
    // were skipped must appear as well.
    EXPECT_EQ(Bytes(u->DataBlock().Data(), u->DataBlock().Data() + u->DataBlock().Size()), wire);
    // One code byte and the nine bytes that TFussy takes.
    EXPECT_EQ(u->Length(), 10u);
    Writer w;
    w.data << *p;
    EXPECT_EQ(w.Out(), wire);
}

TEST_F(DataStream, TruncatedObjectEndsAtTheMemoryStreamsEnd) {
    Bytes const wire = Cat({Named(0x0D, "TZork"), {0x03, 0, 0, 0, 7}});
    Reader r(wire);
    // The search for the trailer runs into the end of memory. Keeping or dropping the unknown
    // object makes no difference to the error.
    EXPECT_THROW(r.data.Extract(true), QZ_EStreamEndReached);
    Reader f(wire);
    EXPECT_THROW(f.data.Extract(false), QZ_EStreamEndReached);
}

// Every prefix of a valid message fails with a stream or packing error, never worse.
TEST_F(DataStream, TruncationAtEveryByteNeverCrashes) {
    Writer w;
    TDerived d;
    d.base = 1;
    TBox box;
    box.content = new QZ_TUnknown("TSomething");
    QZ_EWrongPackedType e;
    w.data << 7 << 2.5 << static_cast<QZ_IPackable const&>(d) << static_cast<QZ_IPackable const&>(e)
           << static_cast<QZ_IPackable const&>(QZ_TString("text"));
    w.data.WritePacket("abc", 3);
    Bytes const unknownWire =
        Cat({Named(0x0D, "TUnheard"), {kBoxCode}, Named(0x0D, "TInner"), {0x01, 1, 0xFF, 0xFF}});
    Bytes const message = Cat({w.Out(), unknownWire});
    for (bool keep : {true, false}) {
        // Cuts run from an empty message to one that lacks only its last byte.
        for (std::size_t cut = 0; cut < message.size(); ++cut) {
            Reader r(Bytes(message.begin(), message.begin() + cut));
            // Errors of the stream and of the packing format are the accepted outcomes. Another
            // exception type would pass the handlers and fail the test.
            try {
                int i;
                double x;
                r.data >> i >> x;
                for (int k = 0; k < 5; ++k) {
                    // Extract may return null, which delete accepts.
                    delete r.data.Extract(keep);
                }
                FAIL() << "a message cut at " << cut << " was read whole";
            } catch (QZ_EStreamException const&) {
            } catch (QZ_EPackingException const&) {
            }
        }
    }
}

// Lengths near 4 GiB in five bytes are refused before anything is allocated for them.
TEST_F(DataStream, HugeDeclaredLengthsAreRefusedWithoutAllocating) {
    // The name claims 0xFFFFFFFF bytes, and two are there.
    Bytes const hugeName = {0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 'Q', 'Z'};
    Reader memory(hugeName);
    EXPECT_THROW(memory.data.Extract(true), QZ_EWrongPackedType);
    QZ_TDataStream untold;
    TUntoldStream socketLike(hugeName);
    untold = socketLike;
    EXPECT_THROW(untold.Extract(true), QZ_EWrongPackedType);
    // Over the seven-byte TUntoldStream a claim of 1000 still passes, so the check there stops
    // huge sizes and not every false one. Over memory, where the remaining bytes are known, 100 is
    // already refused.
    EXPECT_FALSE(untold.CanContain(std::uint64_t{1} << 31));
    EXPECT_TRUE(untold.CanContain(1000));
    EXPECT_FALSE(memory.data.CanContain(100));

    // Skipping a huge packet reads through a fixed buffer and ends at the end of the data.
    TUntoldStream skipped(Bytes{0x0F, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3});
    QZ_TDataStream skipper(skipped);
    // The two sources fail differently. Over TUntoldStream the shortage shows only when the bytes
    // run out, while over memory the claim is refused up front as a malformed value.
    EXPECT_THROW(skipper.SkipData(), QZ_EStreamEndReached);
    Reader memorySkip({0x0F, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3});
    EXPECT_THROW(memorySkip.data.SkipData(), QZ_EWrongPackedType);

    // A class section whose name cannot be in the data.
    Reader section({0x0D, 0, 0, 0, 1, 'X', 0x0E, 0x7F, 0xFF, 0xFF, 0xFF});
    EXPECT_THROW(section.data.Extract(false), QZ_EWrongPackedType);
}

TEST_F(DataStream, MalformedNamesAndDeepNestingAreRefused) {
    // The seven bytes hold a zero after TBase. Taken as a C string the name would end there and
    // match a real class, so it has to be refused.
    Reader zero(Cat({Named(0x0D, std::string("TBase\0x", 7)), {0x03, 0, 0, 0, 1, 0xFF}}));
    EXPECT_THROW(zero.data.Extract(true), QZ_EWrongPackedType);

    Bytes deep;
    for (int i = 0; i < 5000; ++i) {
        // Each header has an empty name and no trailer, so every one of the 5000 opens another
        // level inside the last.
        Bytes const level = Named(0x0E, "");
        deep.insert(deep.end(), level.begin(), level.end());
    }
    for (bool keep : {true, false}) {
        Reader r(deep);
        EXPECT_THROW(r.data.Extract(keep), QZ_EWrongPackedType);
    }
    Reader skip(deep);
    EXPECT_THROW(skip.data.SkipData(), QZ_EWrongPackedType);
    Reader into(Cat({Named(0x0D, "TNope"), deep}));
    TBase base;
    EXPECT_THROW(into.data >> base, QZ_EWrongPackedType);
    // Here the depth comes from TBox, whose unpacking calls Extract for the next box. The
    // exception is the one for wrong types and not for the end of data, so the nesting is refused
    // before the bytes run out.
    Bytes boxes(5000, kBoxCode);
    Reader nestedBoxes(boxes);
    EXPECT_THROW(nestedBoxes.data.Extract(true), QZ_EWrongPackedType);
}

// ---- memory read and written in place -----------------------------------------------------

namespace {

// A memory stream of a derived class: its own reads and writes must still be the ones used.
class TCountingMemory : public QZ_TMemoryStream {
  public:
    using QZ_TMemoryStream::QZ_TMemoryStream;
    // Counts the call and passes it on. A data stream that went straight to the buffer would leave
    // both counters at zero. The Read with a least and a most count is not overridden, so it is
    // not counted.
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override {
        ++writes;
        return QZ_TMemoryStream::Write(buffer, count);
    }
    QZ_IStream& Write(unsigned char byte) override {
        ++writes;
        return QZ_TMemoryStream::Write(byte);
    }
    QZ_IStream& Read(void* buffer, std::uint32_t count) override {
        ++reads;
        return QZ_TMemoryStream::Read(buffer, count);
    }
    unsigned char Read() override {
        ++reads;
        return QZ_TMemoryStream::Read();
    }
    int writes = 0;
    int reads = 0;
};

// Texts around the writer's chunk of 2048 units, with units whose two bytes differ and a
// surrogate pair, so that a unit written in the wrong byte order shows.
std::vector<QZ_TString> SampleTexts() {
    std::vector<QZ_TString> texts;
    for (std::uint32_t length : {0u, 1u, 15u, 16u, 2047u, 2048u, 2049u, 5000u}) {
        std::vector<unsigned short> units(length);
        for (std::uint32_t k = 0; k < length; ++k) {
            units[k] = static_cast<unsigned short>(k % 3 == 0 ? 0x20AC : 0x41 + k % 26);
        }
        // The pair takes the last two units, and only where there is room for both halves. At
        // length 2049 it sits at indexes 2047 and 2048, on either side of the chunk boundary.
        if (length >= 2) {
            units[length - 2] = 0xD83D;
            units[length - 1] = 0xDE00;
        }
        texts.push_back(QZ_TString::FromUnits(units.data(), length));
    }
    return texts;
}

void PackTexts(QZ_TDataStream& data, std::vector<QZ_TString> const& texts) {
    for (QZ_TString const& text : texts) {
        data << static_cast<QZ_IPackable const&>(text);
        // Each text goes out twice, once as an object with its code and once as a bare body.
        // ExpectTexts has to read in the same order, by Extract and then by QZ_Unpack.
        text.QZ_Pack(data);
    }
}

void ExpectTexts(QZ_TDataStream& data, std::vector<QZ_TString> const& texts) {
    for (QZ_TString const& text : texts) {
        std::unique_ptr<QZ_IPackable> extracted(data.Extract(true));
        auto const* string = QZ_CastTo<QZ_TString>(extracted.get());
        // On failure ASSERT_NE leaves this helper only, and the calling test goes on.
        ASSERT_NE(string, nullptr);
        EXPECT_TRUE(*string == text) << text.Length();
        QZ_TString into("a text whose buffer is reused or replaced");
        into.QZ_Unpack(data);
        EXPECT_TRUE(into == text) << text.Length();
        EXPECT_EQ(into.Length(), text.Length());
    }
}

}  // namespace

TEST_F(DataStream, MemoryReadAndWrittenInPlaceGivesTheBytesOfTheStreamPath) {
    std::vector<QZ_TString> const texts = SampleTexts();
    Writer direct;
    PackTexts(direct.data, texts);
    // A plain QZ_TMemoryStream can be written in place, but a derived one has overrides that must
    // be honoured. The counters show that they were called, and the comparison shows that both
    // ways give the same bytes.
    TCountingMemory counted;
    QZ_TDataStream throughCalls(counted);
    PackTexts(throughCalls, texts);
    EXPECT_GT(counted.writes, 0);
    ASSERT_EQ(direct.Out(), Contents(counted));

    Reader reader(direct.Out());
    ExpectTexts(reader.data, texts);
    EXPECT_EQ(reader.Consumed(), reader.Size());

    // The data stream reads at the memory's own position, so moving that back is enough to read
    // what was just written.
    counted.Seek(0);
    ExpectTexts(throughCalls, texts);
    EXPECT_GT(counted.reads, 0);

    // With a byte pushed back the stream path is taken; the texts read the same.
    Reader pushed(direct.Out());
    // 65 is 0x41, the code byte of a string. Peeking leaves it in the push-back store, where a
    // read directly from memory would miss it.
    EXPECT_EQ(pushed.data.Peek(), 65);
    ExpectTexts(pushed.data, texts);
}

TEST_F(DataStream, InPlaceWritesAndReadsKeepTheStreamsLimits) {
    QZ_TString const text("twelve units");
    // A caller's buffer that cannot grow refuses the whole text and stays as it was.
    unsigned char small[8] = {};
    QZ_TMemoryStream fixed(small, sizeof small, 0);
    QZ_TDataStream data(fixed);
    // The packed text needs 5 + 5 + 24 = 34 bytes, and the buffer holds 8. The length field alone
    // would have fitted, so position 0 shows that nothing is written piecemeal.
    EXPECT_THROW(text.QZ_Pack(data), QZ_EStreamEndReached);
    EXPECT_EQ(fixed.Position(), 0u);

    // Units cut short: the reader refuses the claim before reading, in place or not.
    Writer w;
    text.QZ_Pack(w.data);
    Bytes cut = w.Out();
    // The packet still claims 24 bytes, but only 23 are left.
    cut.resize(cut.size() - 1);
    Reader r(cut);
    QZ_TString into("kept");
    EXPECT_THROW(into.QZ_Unpack(r.data), QZ_EWrongPacketSize);

    // A packet header that is not the text's is left unread for the next reader.
    Bytes wrong = w.Out();
    // Index 5 is the packet's tag, behind the five bytes of the length. Unlike a scalar read,
    // which consumes its full width on a mismatch, this one leaves the wrong tag to be read again.
    wrong[5] = 0x07;
    Reader rw(wrong);
    EXPECT_THROW(into.QZ_Unpack(rw.data), QZ_EWrongPackedType);
    EXPECT_EQ(rw.data.Peek(), 0x07);
}
