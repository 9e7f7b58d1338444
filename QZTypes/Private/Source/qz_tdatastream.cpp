// Binary packing format (normative).
//
// Every value opens with one tag byte. All lengths and numbers are big-endian (most
// significant byte first). Lengths are unsigned 32-bit.
//
//   tag        value                          bytes after the tag
//   00         null (no object)               none
//   01 .. 04   signed 8/16/32/64-bit int      1 / 2 / 4 / 8, two's complement
//   05 .. 08   unsigned 8/16/32/64-bit int    1 / 2 / 4 / 8
//   09         bool                           1: 01 true, 00 false (readers: non-zero is true)
//   0A         char                           1: the byte
//   0B         float                          4: 32-bit pattern (below)
//   0C         double                         8: 64-bit pattern, high word then low word
//   0D         object by type id              length n, n name bytes, body, FF
//   0E         class-level section            length n, n name bytes, body, FF
//   0F         packet                         length n, n data bytes
//   10 .. FE   object of the class registered under the code: the body only, no trailer
//   FF         trailer of a 0D object or a 0E section
//
// Each writer uses the tag of its own argument type: nothing is widened or narrowed on the
// wire, and a reader accepts only its own tag (QZ_EWrongPackedType otherwise, after reading
// the tag and its own payload width). Names (type ids, class names) are written without a
// terminating zero. A raw packet is data bytes alone; its reader must know the count.
//
// Registered class codes (one byte instead of 0D + name + FF): 64 (40) QZ_TAny, 65 (41)
// QZ_TString, 66 (42) QZ_TFileInfo, 67 (43) QZ_TURL, 68 (44) QZ_TUserInfo, 69 (45) QZ_TDict,
// 70 (46) QZ_TArray, 71 (47) QZ_TList, 72 (48) QZ_TTime, 73 (49) QZ_TTree. No other code is
// registered; 00 to 0F and FF never are. A writer searches the table from FF down and takes
// the highest code of the object's pack class; without one it writes the 0D form with the
// object's pack type id. Inside a body, a class writes the part of a base class as a 0E
// section named after that base class; exceptions carry one nested section per class level
// down to "QZ_EException", so a reader that knows only a base class still finds its part.
//
// float pattern, written from the value (never copied from memory): NaN 7FC00000; +0 and -0
// 00000000; infinities and overflow s.7F800000; with e = floor(log2 |x|) + 127: e < 0 gives
// the sign bit alone, else s.2^31 + e.2^23 + (floor(|x|.2^(150-e)) mod 2^23). Read: E = 255
// is NaN (F != 0) or infinity; 00000000 is +0; else (-1)^S.(F + 2^23).2^(E-150), so 80000000
// reads as -2^-127.
// double pattern likewise: NaN 7FF80000 00000000; zeros all zero; infinities and overflow
// s.7FF00000 00000000; e = floor(log2 |x|) < -1023 gives the sign bit alone; else the
// IEEE 754 fields with exponent e + 1023 (e = -1023: exponent field 0 and the fraction of
// |x|.2^1075 without its leading bit). Read: E = 2047 NaN or infinity; all zero +0; else
// (-1)^S.(F + 2^52).2^(E-1075).
//
// Readers of untrusted data: a name length above kMaxNameLength, or above what an in-memory
// stream still holds, is refused with QZ_EWrongPackedType before anything is allocated; a
// name with a zero byte is refused too; values nest at most kMaxNesting deep.

#include "qz_tdatastream.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <typeinfo>

#include "qz_exceptions.h"
#include "qz_memalloc.h"
#include "qz_pushback.h"
#include "qz_tclass.h"
#include "qz_tdatablock.h"
#include "qz_tmemorystream.h"
#include "qz_tunknown.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tdatastream";

enum Tag : unsigned char {
    kNull = 0x00,
    kInt8 = 0x01,
    kInt16 = 0x02,
    kInt32 = 0x03,
    kInt64 = 0x04,
    kUInt8 = 0x05,
    kUInt16 = 0x06,
    kUInt32 = 0x07,
    kUInt64 = 0x08,
    kBool = 0x09,
    kChar = 0x0A,
    kFloat = 0x0B,
    kDouble = 0x0C,
    kTypeId = 0x0D,
    kClassHeader = 0x0E,
    kPacket = 0x0F,
    kTrailer = 0xFF,
};

// Payload widths of tags 01 to 0C.
constexpr std::uint32_t kWidth[13] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 1, 1, 4, 8};

constexpr std::uint32_t kScratchSize = 4096;

struct FreeDeleter {
    void operator()(void* p) const { QZ_Free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

void PutBE(unsigned char* out, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
    }
}

std::uint64_t GetBE(unsigned char const* in, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

std::uint32_t FloatPattern(float value) {
    if (std::isnan(value)) {
        return 0x7FC00000u;
    }
    if (value == 0.0f) {
        return 0;
    }
    std::uint32_t const sign = value < 0 ? 0x80000000u : 0;
    double const m = std::fabs(static_cast<double>(value));
    if (std::isinf(m)) {
        return sign | 0x7F800000u;
    }
    int const e = std::ilogb(m) + 127;
    if (e >= 255) {
        return sign | 0x7F800000u;
    }
    if (e < 0) {
        return sign;
    }
    auto const fraction = static_cast<std::uint64_t>(std::floor(std::ldexp(m, 150 - e)));
    return sign | (static_cast<std::uint32_t>(e) << 23) |
           static_cast<std::uint32_t>(fraction & 0x7FFFFFu);
}

float FloatFromPattern(std::uint32_t pattern) {
    std::uint32_t const exponent = (pattern >> 23) & 0xFFu;
    std::uint32_t const fraction = pattern & 0x7FFFFFu;
    bool const negative = (pattern & 0x80000000u) != 0;
    if (exponent == 255) {
        if (fraction != 0) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        return negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
    }
    if (pattern == 0) {
        return 0.0f;
    }
    double const m =
        std::ldexp(static_cast<double>(fraction + 0x800000u), static_cast<int>(exponent) - 150);
    return static_cast<float>(negative ? -m : m);
}

std::uint64_t DoublePattern(double value) {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    if (std::isnan(value)) {
        high = 0x7FF80000u;
    } else if (value != 0.0) {
        std::uint32_t const sign = value < 0 ? 0x80000000u : 0;
        double const m = std::fabs(value);
        int const e = std::isinf(m) ? 1024 : std::ilogb(m);
        if (e >= 1024) {
            high = sign | 0x7FF00000u;
        } else if (e < -1023) {
            high = sign;
        } else {
            double const h = std::ldexp(m, 20 - e) - 1048576.0;
            double const whole = std::trunc(h);
            auto const t = static_cast<std::uint32_t>(whole) & 0xFFFFFu;
            low = static_cast<std::uint32_t>(std::ldexp(h - whole, 32));
            high = sign | (static_cast<std::uint32_t>(e + 1023) << 20) | t;
        }
    }
    return (std::uint64_t{high} << 32) | low;
}

double DoubleFromPattern(std::uint64_t pattern) {
    auto const exponent = static_cast<int>((pattern >> 52) & 0x7FFu);
    std::uint64_t const fraction = pattern & 0xFFFFFFFFFFFFFull;
    bool const negative = (pattern >> 63) != 0;
    if (exponent == 2047) {
        if (fraction != 0) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (pattern == 0) {
        return 0.0;
    }
    double const m =
        std::ldexp(static_cast<double>(fraction + 0x10000000000000ull), exponent - 1075);
    return negative ? -m : m;
}

// A class object that is, derives from or implements the named class or interface.
bool IsKind(QZ_TClass const* cls, char const* name) {
    for (QZ_TClass const* c = cls; c != nullptr; c = c->Superclass()) {
        if (c->RecImplements(name)) {
            return true;
        }
    }
    return false;
}

QZ_IPackable* AsPackable(QZ_TObject* object) {
    try {
        return static_cast<QZ_IPackable*>(object->DynamicCast("QZ_IPackable", kThisFile, __LINE__));
    } catch (...) {
        delete object;
        throw;
    }
}
}  // namespace

class QZ_TDataStream::NestingGuard {
  public:
    explicit NestingGuard(QZ_TDataStream& stream) : mStream(stream) {
        if (mStream.mNesting >= kMaxNesting) {
            QZ_THROW(QZ_EWrongPackedType);
        }
        ++mStream.mNesting;
    }
    NestingGuard(NestingGuard const&) = delete;
    NestingGuard& operator=(NestingGuard const&) = delete;
    ~NestingGuard() { --mStream.mNesting; }

  private:
    QZ_TDataStream& mStream;
};

QZ_TClass const* QZ_TDataStream::mRegisteredTypes[256] = {};
unsigned char QZ_TDataStream::mRegisteredCodes[256] = {};
unsigned QZ_TDataStream::mRegisteredCount = 0;
QZ_TDataStream::CodeOfClass QZ_TDataStream::mCodeOfClass[QZ_TDataStream::kCodeSlots] = {};

QZ_IMPLEMENT_CLASS(QZ_TDataStream, QZ_TObject, QZ_IStream, QZ_IPacking, QZ_IUnpacking)

QZ_TDataStream::QZ_TDataStream() = default;

QZ_TDataStream::QZ_TDataStream(QZ_IStream& stream) {
    Bind(&stream);
}

QZ_TDataStream::~QZ_TDataStream() {
    QZ_Free(mUnreadBuffer);
}

QZ_TDataStream& QZ_TDataStream::operator=(QZ_IStream& stream) {
    if (&stream != static_cast<QZ_IStream*>(this)) {
        Bind(&stream);
        mUnreadCount = 0;
        mRecordIndex = 0;
    }
    return *this;
}

unsigned char QZ_TDataStream::RegisterSpecificType(unsigned char code,
                                                   QZ_TClass const* classObject) {
    mRegisteredTypes[code] = classObject;
    mPackablePart[code].store(0, std::memory_order_relaxed);
    unsigned at = 0;
    while (at < mRegisteredCount && mRegisteredCodes[at] > code) {
        ++at;
    }
    if (at == mRegisteredCount || mRegisteredCodes[at] != code) {
        std::memmove(mRegisteredCodes + at + 1, mRegisteredCodes + at, mRegisteredCount - at);
        mRegisteredCodes[at] = code;
        ++mRegisteredCount;
    }
    RebuildCodes();
    return code;
}

// The codes from FF down: the first code met for a class is its highest.
void QZ_TDataStream::RebuildCodes() {
    for (CodeOfClass& entry : mCodeOfClass) {
        entry = CodeOfClass{nullptr, 0};
    }
    for (unsigned i = 0; i < mRegisteredCount; ++i) {
        unsigned char const code = mRegisteredCodes[i];
        QZ_TClass const* const cls = mRegisteredTypes[code];
        if (cls == nullptr) {
            continue;
        }
        unsigned slot = CodeSlot(cls);
        while (mCodeOfClass[slot].cls != nullptr && mCodeOfClass[slot].cls != cls) {
            slot = (slot + 1) % kCodeSlots;
        }
        if (mCodeOfClass[slot].cls == nullptr) {
            mCodeOfClass[slot] = CodeOfClass{cls, code};
        }
    }
}

// A class derived from the memory stream may change what its reads and writes do, so only the
// class itself is read and written in place.
void QZ_TDataStream::Bind(QZ_IStream* stream) {
    mStream = stream;
    mMemory = nullptr;
    if (stream != nullptr && typeid(*stream) == typeid(QZ_TMemoryStream)) {
        mMemory = dynamic_cast<QZ_TMemoryStream*>(stream);
    }
}

// The windows skip this class's own Read and Write, so a derived class keeps them.
signed char QZ_TDataStream::ComputeExact() const {
    return typeid(*this) == typeid(QZ_TDataStream) ? 1 : 0;
}

// A tag or code byte, in place where the target is memory.
inline void QZ_TDataStream::PutByte(unsigned char byte) {
    if (QZ_TMemoryStream* const sink = DirectSink()) {
        *sink->WriteWindow(1) = byte;
    } else {
        Write(byte);
    }
}

inline unsigned char QZ_TDataStream::TakeByte() {
    if (Direct()) {
        if (unsigned char const* in = mMemory->ReadWindow(1)) {
            return *in;
        }
    }
    return Read();
}

unsigned char* QZ_TDataStream::RawWriteWindow(std::uint32_t count) {
    return Direct() ? mMemory->WriteWindow(count) : nullptr;
}

unsigned char const* QZ_TDataStream::RawReadWindow(std::uint32_t count) {
    return Direct() ? mMemory->ReadWindow(count) : nullptr;
}

unsigned char const* QZ_TDataStream::RawPeekWindow(std::uint32_t count) {
    return Direct() ? mMemory->PeekWindow(count) : nullptr;
}

QZ_TMemoryStream* QZ_TDataStream::RawWindowMemory() {
    return Direct() ? mMemory : nullptr;
}

QZ_IStream& QZ_TDataStream::Bound() const {
    if (mStream == nullptr) {
        QZ_THROW(QZ_EStreamIsNotBound);
    }
    return *mStream;
}

void QZ_TDataStream::RecordInto(void const* bytes, std::uint32_t count) {
    mRecordBlock->SetAt(mRecordIndex, bytes, count);
    mRecordIndex += count;
}

// ---- stream operations ----------------------------------------------------------------------

bool QZ_TDataStream::Close() {
    QZ_IStream& stream = Bound();
    mUnreadCount = 0;
    mRecordIndex = 0;
    return stream.Close();
}

bool QZ_TDataStream::Flush() {
    return Bound().Flush();
}

bool QZ_TDataStream::Readable() const {
    return mStream != nullptr && mStream->Readable();
}

bool QZ_TDataStream::Writable() const {
    return mStream != nullptr && mStream->Writable();
}

bool QZ_TDataStream::Markable() const {
    return mStream != nullptr && mStream->Markable();
}

bool QZ_TDataStream::Seekable() const {
    return mStream != nullptr && mStream->Seekable();
}

std::uint32_t QZ_TDataStream::Available() const {
    std::uint64_t const total = std::uint64_t{mUnreadCount} + Bound().Available();
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(total);
}

// Pushed-back bytes are counted exactly, so the answer is the bound stream's.
bool QZ_TDataStream::AvailableIsExact() const {
    return mStream != nullptr && mStream->AvailableIsExact();
}

unsigned char QZ_TDataStream::Read() {
    if (mMemory != nullptr && mUnreadCount == 0) {
        if (unsigned char const* in = mMemory->ReadWindow(1)) {
            Record(in, 1);
            return *in;
        }
    }
    QZ_IStream& stream = Bound();
    unsigned char byte;
    if (mUnreadCount > 0) {
        byte = mUnreadBuffer[--mUnreadCount];
    } else {
        byte = stream.Read();
    }
    Record(&byte, 1);
    return byte;
}

QZ_IStream& QZ_TDataStream::Read(void* buffer, std::uint32_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    if (mMemory != nullptr && mUnreadCount == 0 && count != 0) {
        if (unsigned char const* in = mMemory->ReadWindow(count)) {
            std::memcpy(out, in, count);
            Record(out, count);
            return *this;
        }
    }
    QZ_IStream& stream = Bound();
    std::uint32_t const taken = qz_detail::TakePushedBack(mUnreadBuffer, mUnreadCount, out, count);
    if (taken < count) {
        stream.Read(out + taken, count - taken);
    }
    Record(out, count);
    return *this;
}

std::uint32_t QZ_TDataStream::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    QZ_IStream& stream = Bound();
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t taken = qz_detail::TakePushedBack(mUnreadBuffer, mUnreadCount, out, max);
    if (taken < max) {
        taken += stream.Read(out + taken, min > taken ? min - taken : 0, max - taken);
    }
    Record(out, taken);
    return taken;
}

unsigned char QZ_TDataStream::Peek() {
    QZ_IStream& stream = Bound();
    if (mUnreadCount > 0) {
        return mUnreadBuffer[mUnreadCount - 1];
    }
    unsigned char const byte = stream.Read();
    // Not recorded now: Unread takes the index back, and the byte is recorded when read.
    if (mRecordBlock != nullptr) {
        ++mRecordIndex;
    }
    Unread(byte);
    return byte;
}

QZ_IUnpacking& QZ_TDataStream::Unread(unsigned char byte) {
    if (!qz_detail::PushBack(mUnreadBuffer, mUnreadCapacity, mUnreadCount, byte)) {
        QZ_THROW(QZ_EOutOfMemory);
    }
    if (mRecordBlock != nullptr && mRecordIndex > 0) {
        --mRecordIndex;
    }
    return *this;
}

QZ_IUnpacking& QZ_TDataStream::Unread(void const* bytes, std::uint32_t count) {
    std::uint64_t const needed = std::uint64_t{mUnreadCount} + count;
    if (needed > mUnreadCapacity) {
        std::uint64_t const capacity = (needed + 255) & ~std::uint64_t{255};
        if (capacity > 0xFFFFFFFFu) {
            QZ_THROW(QZ_EOutOfMemory);
        }
        mUnreadBuffer = static_cast<unsigned char*>(QZ_Realloc(mUnreadBuffer, capacity));
        mUnreadCapacity = static_cast<std::uint32_t>(capacity);
    }
    if (mRecordBlock != nullptr) {
        mRecordIndex = mRecordIndex > count ? mRecordIndex - count : 0;
    }
    auto const* in = static_cast<unsigned char const*>(bytes);
    for (std::uint32_t i = count; i > 0; --i) {
        mUnreadBuffer[mUnreadCount++] = in[i - 1];
    }
    return *this;
}

bool QZ_TDataStream::Skip(std::uint32_t count) {
    QZ_IStream& stream = Bound();
    if (mRecordBlock != nullptr) {
        // Skipped bytes belong to the recording: read them.
        unsigned char scratch[kScratchSize];
        while (count > 0) {
            std::uint32_t const chunk = count < kScratchSize ? count : kScratchSize;
            Read(scratch, chunk);
            count -= chunk;
        }
        return true;
    }
    if (mUnreadCount >= count) {
        mUnreadCount -= count;
        return true;
    }
    std::uint32_t const rest = count - mUnreadCount;
    mUnreadCount = 0;
    return stream.Skip(rest);
}

QZ_IStream& QZ_TDataStream::Write(unsigned char byte) {
    if (mMemory != nullptr) {
        *mMemory->WriteWindow(1) = byte;
        return *this;
    }
    Bound().Write(byte);
    return *this;
}

QZ_IStream& QZ_TDataStream::Write(void const* buffer, std::uint32_t count) {
    if (mMemory != nullptr && count != 0) {
        std::memcpy(mMemory->WriteWindow(count), buffer, count);
        return *this;
    }
    Bound().Write(buffer, count);
    return *this;
}

QZ_IStream& QZ_TDataStream::Mark(unsigned char id, std::uint32_t limit) {
    Bound().Mark(id, limit);
    return *this;
}

QZ_IStream& QZ_TDataStream::ClearMark(unsigned char id) {
    Bound().ClearMark(id);
    return *this;
}

QZ_IStream& QZ_TDataStream::Rewind(unsigned char id) {
    Bound().Rewind(id);
    return *this;
}

std::uint32_t QZ_TDataStream::Position() const {
    return Bound().Position();
}

std::uint32_t QZ_TDataStream::Seek(std::uint32_t position) {
    return Bound().Seek(position);
}

// ---- writers --------------------------------------------------------------------------------

// Tag and payload go into the memory target in place, through one window.
#define QZ_WRITE_SCALAR_(TYPE, TAG, WIDTH, BITS)                                             \
    QZ_IPacking& QZ_TDataStream::operator<<(TYPE v) {                                        \
        unsigned char bytes[1 + (WIDTH)];                                                    \
        QZ_TMemoryStream* const sink = DirectSink();                                         \
        unsigned char* const out = sink != nullptr ? sink->WriteWindow(1 + (WIDTH)) : bytes; \
        out[0] = (TAG);                                                                      \
        PutBE(out + 1, (BITS), (WIDTH));                                                     \
        if (sink == nullptr) {                                                               \
            Write(bytes, 1 + (WIDTH));                                                       \
        }                                                                                    \
        return *this;                                                                        \
    }

QZ_WRITE_SCALAR_(signed char, kInt8, 1, static_cast<std::uint8_t>(v))
QZ_WRITE_SCALAR_(short, kInt16, 2, static_cast<std::uint16_t>(v))
QZ_WRITE_SCALAR_(int, kInt32, 4, static_cast<std::uint32_t>(v))
QZ_WRITE_SCALAR_(long long, kInt64, 8, static_cast<std::uint64_t>(v))
QZ_WRITE_SCALAR_(unsigned char, kUInt8, 1, v)
QZ_WRITE_SCALAR_(unsigned short, kUInt16, 2, v)
QZ_WRITE_SCALAR_(unsigned int, kUInt32, 4, v)
QZ_WRITE_SCALAR_(unsigned long long, kUInt64, 8, v)
QZ_WRITE_SCALAR_(bool, kBool, 1, v ? 1u : 0u)
QZ_WRITE_SCALAR_(char, kChar, 1, static_cast<unsigned char>(v))
QZ_WRITE_SCALAR_(float, kFloat, 4, FloatPattern(v))
QZ_WRITE_SCALAR_(double, kDouble, 8, DoublePattern(v))

#undef QZ_WRITE_SCALAR_

QZ_IPacking& QZ_TDataStream::operator<<(QZ_IPackable const& object) {
    if (QZ_TClass const* cls = object.QZ_PackClassObject()) {
        if (unsigned char const code = CodeOf(cls)) {
            PutByte(code);
            object.QZ_Pack(*this);
            return *this;
        }
    }
    char const* id = object.QZ_PackTypeID();
    auto const length = static_cast<std::uint32_t>(std::strlen(id));
    unsigned char header[5] = {kTypeId};
    PutBE(header + 1, length, 4);
    Write(header, 5);
    Write(id, length);
    object.QZ_Pack(*this);
    Write(static_cast<unsigned char>(kTrailer));
    return *this;
}

QZ_IPacking& QZ_TDataStream::WritePacket(void const* bytes, std::uint32_t n) {
    unsigned char header[5] = {kPacket};
    PutBE(header + 1, n, 4);
    Write(header, 5);
    if (n != 0) {
        Write(bytes, n);
    }
    return *this;
}

QZ_IPacking& QZ_TDataStream::WriteRawPacket(void const* bytes, std::uint32_t n) {
    Write(bytes, n);
    return *this;
}

QZ_IPacking& QZ_TDataStream::InsertClassHeader(char const* className) {
    auto const length = static_cast<std::uint32_t>(std::strlen(className));
    unsigned char header[5] = {kClassHeader};
    PutBE(header + 1, length, 4);
    Write(header, 5);
    Write(className, length);
    return *this;
}

QZ_IPacking& QZ_TDataStream::InsertClassTrailer(char const*) {
    Write(static_cast<unsigned char>(kTrailer));
    return *this;
}

QZ_IPacking& QZ_TDataStream::WriteNull() {
    Write(static_cast<unsigned char>(kNull));
    return *this;
}

// ---- readers --------------------------------------------------------------------------------

// From the memory source in place when it holds the whole value; else through Read.
#define QZ_READ_SCALAR_(TYPE, TAG, WIDTH, CONVERT)                                       \
    QZ_IUnpacking& QZ_TDataStream::operator>>(TYPE& v) {                                 \
        unsigned char bytes[1 + (WIDTH)];                                                \
        unsigned char const* in = Direct() ? mMemory->ReadWindow(1 + (WIDTH)) : nullptr; \
        if (in == nullptr) {                                                             \
            Read(bytes, 1 + (WIDTH));                                                    \
            in = bytes;                                                                  \
        }                                                                                \
        if (in[0] != (TAG)) {                                                            \
            QZ_THROW(QZ_EWrongPackedType);                                               \
        }                                                                                \
        std::uint64_t const bits = GetBE(in + 1, (WIDTH));                               \
        v = CONVERT;                                                                     \
        return *this;                                                                    \
    }

QZ_READ_SCALAR_(signed char, kInt8, 1, static_cast<signed char>(static_cast<std::uint8_t>(bits)))
QZ_READ_SCALAR_(short, kInt16, 2, static_cast<short>(static_cast<std::uint16_t>(bits)))
QZ_READ_SCALAR_(int, kInt32, 4, static_cast<int>(static_cast<std::uint32_t>(bits)))
QZ_READ_SCALAR_(long long, kInt64, 8, static_cast<long long>(bits))
QZ_READ_SCALAR_(unsigned char, kUInt8, 1, static_cast<unsigned char>(bits))
QZ_READ_SCALAR_(unsigned short, kUInt16, 2, static_cast<unsigned short>(bits))
QZ_READ_SCALAR_(unsigned int, kUInt32, 4, static_cast<unsigned int>(bits))
QZ_READ_SCALAR_(unsigned long long, kUInt64, 8, static_cast<unsigned long long>(bits))
QZ_READ_SCALAR_(bool, kBool, 1, bits != 0)
QZ_READ_SCALAR_(char, kChar, 1, static_cast<char>(static_cast<unsigned char>(bits)))
QZ_READ_SCALAR_(float, kFloat, 4, FloatFromPattern(static_cast<std::uint32_t>(bits)))
QZ_READ_SCALAR_(double, kDouble, 8, DoubleFromPattern(bits))

#undef QZ_READ_SCALAR_

std::uint32_t QZ_TDataStream::ReadLength() {
    unsigned char bytes[4];
    Read(bytes, 4);
    return static_cast<std::uint32_t>(GetBE(bytes, 4));
}

// A zero-terminated name of length bytes from the stream, freed with QZ_Free. The length
// comes from the wire: it is checked before anything is allocated for it.
char* QZ_TDataStream::ReadName(std::uint32_t length) {
    if (length > kMaxNameLength || !CanContain(length)) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    Buffer name(static_cast<char*>(QZ_Alloc(std::uint64_t{length} + 1)));
    if (length != 0) {
        Read(name.get(), length);
    }
    name.get()[length] = '\0';
    if (std::memchr(name.get(), '\0', length) != nullptr) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    return name.release();
}

// Passes over count bytes without allocating for them: streams held in memory skip at once,
// any other stream is read through a fixed scratch buffer.
void QZ_TDataStream::SkipBytes(std::uint32_t count) {
    if (mRecordBlock != nullptr || Bound().AvailableIsExact()) {
        if (!Skip(count)) {
            QZ_THROW(QZ_EWrongPackedType);
        }
        return;
    }
    unsigned char scratch[kScratchSize];
    while (count > 0) {
        std::uint32_t const chunk = count < kScratchSize ? count : kScratchSize;
        Read(scratch, chunk);
        count -= chunk;
    }
}

bool QZ_TDataStream::CanContain(std::uint64_t count) const {
    if (mMemory != nullptr) {
        return count <= std::uint64_t{mUnreadCount} + mMemory->QZ_TMemoryStream::Available();
    }
    QZ_IStream const& stream = Bound();
    if (stream.AvailableIsExact()) {
        return count <= std::uint64_t{mUnreadCount} + stream.Available();
    }
    return count <= kMaxUncheckedLength;
}

std::uint32_t QZ_TDataStream::ReadPacket(void* buffer, std::uint32_t n) {
    return ReadPacket(buffer, n, n);
}

std::uint32_t QZ_TDataStream::ReadPacket(void* buffer, std::uint32_t min, std::uint32_t max) {
    unsigned char header[5];
    Read(header, 5);
    if (header[0] != kPacket) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    auto const length = static_cast<std::uint32_t>(GetBE(header + 1, 4));
    if (length < min || length > max) {
        QZ_THROW(QZ_EWrongPacketSize);
    }
    if (length != 0) {
        Read(buffer, length);
    }
    return length;
}

QZ_IUnpacking& QZ_TDataStream::ReadRawPacket(void* buffer, std::uint32_t n) {
    Read(buffer, n);
    return *this;
}

QZ_IUnpacking& QZ_TDataStream::ExtractClassHeader(char const* className) {
    unsigned char header[5];
    Read(header, 5);
    if (header[0] != kClassHeader) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    auto const length = static_cast<std::uint32_t>(GetBE(header + 1, 4));
    if (length != std::strlen(className)) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    if (length != 0) {
        Buffer name(static_cast<char*>(QZ_Alloc(length)));
        Read(name.get(), length);
        if (std::memcmp(name.get(), className, length) != 0) {
            QZ_THROW(QZ_EWrongPackedType);
        }
    }
    return *this;
}

QZ_IUnpacking& QZ_TDataStream::ExtractClassTrailer(char const*) {
    if (Read() != kTrailer) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    return *this;
}

// ---- objects --------------------------------------------------------------------------------

void QZ_TDataStream::SetObjectBudget(std::uint64_t objects) {
    mObjectBudget = objects;
    mObjectsLeft = objects;
    mOverObjectBudget = false;
}

void QZ_TDataStream::OverObjectBudget() {
    // Nothing read after this may make objects either: a reader that swallowed the exception
    // and went on would only meet it again.
    mObjectsLeft = 0;
    mOverObjectBudget = true;
    QZ_THROW_MSG(QZ_EException, QZ_TString::Format("Packed data makes more than %llu objects",
                                                   static_cast<unsigned long long>(mObjectBudget)));
}

void QZ_TDataStream::CountObjects(std::uint32_t count) {
    if (count > mObjectsLeft) {
        OverObjectBudget();
    }
    mObjectsLeft -= count;
}

void QZ_TDataStream::ExpectObjects(std::uint64_t count) {
    if (count > mObjectsLeft) {
        OverObjectBudget();
    }
}

QZ_IUnpacking& QZ_TDataStream::operator>>(QZ_IPackable& object) {
    NestingGuard guard(*this);
    TakeObject();
    unsigned char const tag = TakeByte();
    if (tag == kNull) {
        return *this;
    }
    QZ_TClass const* cls = object.QZ_PackClassObject();
    if (cls != nullptr && mRegisteredTypes[tag] == cls) {
        object.QZ_Unpack(*this);
        return *this;
    }
    if (tag != kTypeId || !ExtractPackable(object)) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    return *this;
}

bool QZ_TDataStream::ExtractPackable(QZ_IPackable& object) {
    NestingGuard guard(*this);
    char const* id = object.QZ_PackTypeID();
    std::size_t const idLength = std::strlen(id);
    std::uint32_t const length = ReadLength();
    if (length == idLength) {
        bool same = true;
        if (length != 0) {
            Buffer name(static_cast<char*>(QZ_Alloc(length)));
            Read(name.get(), length);
            same = std::memcmp(name.get(), id, length) == 0;
        }
        if (same) {
            object.QZ_Unpack(*this);
            if (Read() != kTrailer) {
                QZ_THROW(QZ_EWrongPackedType);
            }
            return true;
        }
    } else {
        SkipBytes(length);
    }
    for (;;) {
        unsigned char const next = Peek();
        if (next == kClassHeader) {
            Read();
            if (ExtractPackable(object)) {
                while (Peek() != kTrailer) {
                    SkipData();
                }
                Read();
                return true;
            }
        } else if (next == kTrailer) {
            Read();
            return false;
        } else {
            SkipData();
        }
    }
}

QZ_IPackable* QZ_TDataStream::Extract(bool keepUnknown) {
    return ExtractImpl(keepUnknown, nullptr);
}

QZ_IPackable* QZ_TDataStream::ExtractOfKind(char const* className) {
    return ExtractImpl(false, className);
}

QZ_IPackable* QZ_TDataStream::ExtractImpl(bool keepUnknown, char const* kind) {
    NestingGuard guard(*this);
    TakeObject();
    unsigned char const tag = TakeByte();
    if (tag == kNull) {
        return nullptr;
    }
    if (mRegisteredTypes[tag] != nullptr) {
        return CreateRegistered(tag, kind);
    }
    if (tag != kTypeId && tag != kClassHeader) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    return ExtractByName(tag, keepUnknown, kind);
}

// Where the packable part of an object made for a registered code lies: objects of one
// dynamic type (one table of virtual functions) have it at the same offset from their object
// part, so the cast by name is made once per code. Kept as the table's address (user space
// fits 48 bits) with the offset in the low 16 bits; 0 when not known yet.
std::atomic<std::uint64_t> QZ_TDataStream::mPackablePart[256] = {};

QZ_IPackable* QZ_TDataStream::PackablePart(unsigned char code, QZ_TObject* instance) {
    void const* layout;
    std::memcpy(&layout, static_cast<void const*>(instance), sizeof layout);
    auto const table = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(layout));
    std::uint64_t const known = mPackablePart[code].load(std::memory_order_relaxed);
    auto* const base = reinterpret_cast<char*>(instance);
    if (known != 0 && (known >> 16) == table) {
        auto const offset = static_cast<std::int16_t>(static_cast<std::uint16_t>(known & 0xFFFFu));
        return reinterpret_cast<QZ_IPackable*>(base + offset);
    }
    QZ_IPackable* const object = AsPackable(instance);
    std::ptrdiff_t const offset = reinterpret_cast<char*>(object) - base;
    if ((table >> 48) == 0 && offset >= INT16_MIN && offset <= INT16_MAX) {
        auto const low = static_cast<std::uint16_t>(static_cast<std::int16_t>(offset));
        mPackablePart[code].store((table << 16) | low, std::memory_order_relaxed);
    }
    return object;
}

QZ_IPackable* QZ_TDataStream::CreateRegistered(unsigned char code, char const* kind) {
    QZ_TClass const* cls = mRegisteredTypes[code];
    if (kind != nullptr && !IsKind(cls, kind)) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    QZ_TObject* instance = cls->CreateInstance();
    if (instance == nullptr) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    QZ_IPackable* object = PackablePart(code, instance);
    try {
        object->QZ_Unpack(*this);
    } catch (...) {
        delete instance;
        throw;
    }
    return object;
}

QZ_IPackable* QZ_TDataStream::ExtractByName(unsigned char tag, bool keepUnknown, char const* kind) {
    std::uint32_t const length = ReadLength();
    Buffer name(ReadName(length));
    QZ_TClass const* cls = QZ_TClass::FindClass(name.get());
    if (cls != nullptr && !cls->IsInterface()) {
        // A name from the wire may only make objects that the packing format carries.
        if (!IsKind(cls, "QZ_IPackable") || (kind != nullptr && !IsKind(cls, kind))) {
            QZ_THROW(QZ_EWrongPackedType);
        }
        if (QZ_TObject* instance = cls->CreateInstance()) {
            QZ_IPackable* object = AsPackable(instance);
            try {
                object->QZ_Unpack(*this);
                if (Read() != kTrailer) {
                    QZ_THROW(QZ_EWrongPackedType);
                }
            } catch (...) {
                delete instance;
                throw;
            }
            return object;
        }
    }
    if (keepUnknown && kind == nullptr) {
        return ExtractUnknown(tag, length, name.get());
    }
    return ExtractKnownLevel(kind);
}

// The rest of an object of an unknown class: its first known class level in wire order.
QZ_IPackable* QZ_TDataStream::ExtractKnownLevel(char const* kind) {
    QZ_IPackable* result = nullptr;
    try {
        while (Peek() != kTrailer) {
            if (result == nullptr && Peek() == kClassHeader) {
                result = ExtractImpl(false, kind);
            } else {
                SkipData();
            }
        }
        Read();
    } catch (...) {
        delete result;
        throw;
    }
    return result;
}

QZ_IPackable* QZ_TDataStream::ExtractUnknown(unsigned char tag, std::uint32_t length,
                                             char const* name) {
    auto* unknown = new QZ_TUnknown(name);
    QZ_TDataBlock* const savedBlock = mRecordBlock;
    std::uint32_t const savedIndex = mRecordIndex;
    try {
        QZ_TDataBlock& block = unknown->DataBlock();
        mRecordBlock = &block;
        unsigned char header[5] = {tag};
        PutBE(header + 1, length, 4);
        block.Append(header, 5);
        block.Append(name, length);
        std::uint32_t const bodyStart = block.Size();
        mRecordIndex = bodyStart;
        unknown->SetOffset(bodyStart);
        while (Peek() != kTrailer) {
            SkipData();
        }
        unknown->SetLength(mRecordIndex - bodyStart);
        Read();
        block.Trunc(mRecordIndex);
        std::uint32_t const recorded = mRecordIndex - bodyStart;
        if (savedBlock != nullptr) {
            // The enclosing recording already holds the header bytes; it gets body and trailer.
            savedBlock->SetAt(savedIndex, block.Data() + bodyStart, recorded);
            mRecordIndex = savedIndex + recorded;
        } else {
            mRecordIndex = savedIndex;
        }
        mRecordBlock = savedBlock;
    } catch (...) {
        mRecordBlock = savedBlock;
        mRecordIndex = savedIndex;
        delete unknown;
        throw;
    }
    return unknown;
}

QZ_IUnpacking& QZ_TDataStream::SkipData() {
    NestingGuard guard(*this);
    unsigned char const tag = Read();
    if (tag >= kInt8 && tag <= kDouble) {
        if (!Skip(kWidth[tag])) {
            QZ_THROW(QZ_EWrongPackedType);
        }
    } else if (tag == kTypeId || tag == kClassHeader) {
        std::uint32_t const length = ReadLength();
        if (length > kMaxNameLength) {
            QZ_THROW(QZ_EWrongPackedType);
        }
        SkipBytes(length);
        while (Peek() != kTrailer) {
            SkipData();
        }
        Read();
    } else if (tag == kPacket) {
        SkipBytes(ReadLength());
    } else if (mRegisteredTypes[tag] != nullptr) {
        delete CreateRegistered(tag, nullptr);
    }
    return *this;
}
