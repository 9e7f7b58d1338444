/*
 * Holds a growable byte array with a size and a separate capacity, and converts it to and from
 * hexadecimal text and the packed wire format. Growth goes through Reserve, mostly in steps of
 * 1024 bytes, and Trunc lowers the size without giving memory back. Copies duplicate the bytes,
 * while moves and StealData hand the buffer over and leave an empty, reusable block. Growth may
 * move the buffer, so pointers and references into it hold only until then.
 */
#include "qz_tdatablock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qz_exceptions.h"
#include "qz_hexdigit.h"
#include "qz_ipacking.h"
#include "qz_memalloc.h"
#include "qz_tclass.h"
#include "qz_thumanreadablestream.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tdatablock";
constexpr std::uint64_t kMaxSize = 0xFFFFFFFFu;
constexpr unsigned char kPacketTag = 0x0F;
constexpr std::uint32_t kUnpackSlice = 64 * 1024;

// Turns 1 into 1024, leaves 1024 alone and turns 1025 into 2048. The 64-bit type keeps sums close
// to 4 GiB from wrapping, so that Reserve can reject them.
std::uint64_t RoundUp1024(std::uint64_t n) {
    return (n + 1023) & ~std::uint64_t{1023};
}

}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TDataBlock, QZ_TObject, QZ_IPackable, QZ_IHumanReadable)

QZ_TDataBlock::QZ_TDataBlock() = default;

QZ_TDataBlock::QZ_TDataBlock(QZ_TDataBlock const& other)
    : QZ_IInterface(), QZ_IPackable(), QZ_IHumanReadable(), QZ_TObject() {
    // The copy gets the full capacity of the source, not merely its size, and so has the same room
    // to grow.
    mData = static_cast<unsigned char*>(QZ_Alloc(other.mCapacity));
    if (other.mSize != 0) {
        std::memcpy(mData, other.mData, other.mSize);
    }
    mSize = other.mSize;
    mCapacity = other.mCapacity;
}

QZ_TDataBlock::QZ_TDataBlock(QZ_TDataBlock&& other) noexcept
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHumanReadable(),
      QZ_TObject(),
      mSize(other.mSize),
      mCapacity(other.mCapacity),
      mData(other.mData) {
    other.mSize = 0;
    other.mCapacity = 0;
    other.mData = nullptr;
}

QZ_TDataBlock::~QZ_TDataBlock() {
    QZ_Free(mData);
}

// Reuses the present buffer when it is large enough. Reserve runs before the size changes, so a
// failed allocation leaves the old contents.
QZ_TDataBlock& QZ_TDataBlock::operator=(QZ_TDataBlock const& other) {
    if (&other == this) {
        return *this;
    }
    if (mCapacity < other.mCapacity) {
        Reserve(other.mCapacity);
    }
    mSize = other.mSize;
    if (mSize != 0) {
        std::memcpy(mData, other.mData, mSize);
    }
    return *this;
}

QZ_TDataBlock& QZ_TDataBlock::operator=(QZ_TDataBlock&& other) noexcept {
    if (&other == this) {
        return *this;
    }
    QZ_Free(mData);
    mSize = other.mSize;
    mCapacity = other.mCapacity;
    mData = other.mData;
    other.mSize = 0;
    other.mCapacity = 0;
    other.mData = nullptr;
    return *this;
}

bool QZ_TDataBlock::operator==(QZ_TDataBlock const& other) const {
    // Capacity plays no part in equality. The size test also keeps null data pointers of empty
    // blocks away from memcmp.
    return mSize == other.mSize && (mSize == 0 || std::memcmp(mData, other.mData, mSize) == 0);
}

unsigned char* QZ_TDataBlock::Data() {
    return mData;
}

unsigned char const* QZ_TDataBlock::Data() const {
    return mData;
}

// Passes ownership to the caller, who has to release the memory with QZ_Free, as the destructor
// would have done.
unsigned char* QZ_TDataBlock::StealData() {
    unsigned char* data = mData;
    mData = nullptr;
    mSize = 0;
    mCapacity = 0;
    return data;
}

// Sets the capacity to exactly the given value, so callers do the rounding and must not ask for
// less than the bytes in use.
void QZ_TDataBlock::Reserve(std::uint64_t newCapacity) {
    // Capacities are 32-bit: a block cannot reach 4 GiB.
    if (newCapacity > kMaxSize) {
        QZ_THROW(QZ_EOutOfMemory);
    }
    mData = static_cast<unsigned char*>(QZ_Realloc(mData, newCapacity));
    mCapacity = static_cast<std::uint32_t>(newCapacity);
}

// Any access at or past the end enlarges the block, even one meant as a read. Index 5 in an empty
// block reserves 1024 bytes and makes the size 6; index 1024 reserves 2048. The highest indexes
// round up to 4 GiB and are refused by Reserve, so index + 1 cannot overflow.
unsigned char& QZ_TDataBlock::operator[](std::uint32_t index) {
    if (index >= mCapacity) {
        Reserve((std::uint64_t{index} & ~std::uint64_t{1023}) + 1024);
    }
    if (index >= mSize) {
        mSize = index + 1;
    }
    return mData[index];
}

// Overwrites from offset and extends the size if the range ends beyond it; a null source changes
// the size without copying.
QZ_TDataBlock& QZ_TDataBlock::SetAt(std::uint32_t offset, void const* source, std::uint32_t count) {
    std::uint64_t const end = std::uint64_t{offset} + count;
    if (end > mCapacity) {
        // Reserves from the larger of size and offset, which covers end in either case. With size
        // 1000, capacity 1024, offset 900 and count 200, end is 1100 and the capacity becomes 1200
        // rounded up to 2048.
        std::uint64_t const from = mSize > offset ? mSize : offset;
        Reserve(RoundUp1024(from + count));
    }
    if (end > mSize) {
        mSize = static_cast<std::uint32_t>(end);
    }
    if (count != 0 && source != nullptr) {
        std::memmove(mData + offset, source, count);
    }
    return *this;
}

QZ_TDataBlock& QZ_TDataBlock::Append(unsigned char byte) {
    (*this)[mSize] = byte;
    return *this;
}

QZ_TDataBlock& QZ_TDataBlock::Append(void const* source, std::uint32_t count) {
    return SetAt(mSize, source, count);
}

std::uint32_t QZ_TDataBlock::Size() const {
    return mSize;
}

// Never enlarges: a size above the present one is ignored.
QZ_TDataBlock& QZ_TDataBlock::Trunc(std::uint32_t size) {
    if (size < mSize) {
        mSize = size;
    }
    return *this;
}

// Replaces the whole contents. With a null source only the size is set, and the caller can fill
// the bytes through Data().
QZ_TDataBlock& QZ_TDataBlock::SetData(void const* source, std::uint32_t count) {
    if (mCapacity < count) {
        Reserve(RoundUp1024(count));
    }
    mSize = count;
    if (count != 0 && source != nullptr) {
        std::memmove(mData, source, count);
    }
    return *this;
}

// Writes two bytes per group and eight groups per line. The bytes 01 02 ff come out as "0102 " and
// "ff".
void QZ_TDataBlock::WriteTo(QZ_THumanReadableStream& stream) const {
    char digits[8];
    for (std::uint32_t i = 0; i < mSize; i += 2) {
        if (i != 0 && i % 16 == 0) {
            stream << cr;
        }
        if (i + 1 < mSize) {
            std::snprintf(digits, sizeof digits, "%04x ", mData[i] * 256u + mData[i + 1]);
            stream.WriteTokens(digits);
        } else {
            std::snprintf(digits, sizeof digits, "%04x", mData[i] * 256u);
            // A lone last byte is formatted as the high half of a pair, for example "ff00", and
            // cut after two digits.
            digits[2] = '\0';
            stream.WriteTokens(digits);
        }
    }
}

// Replaces the contents with hex digit pairs up to a closing brace, which is consumed. White space
// may stand between bytes but not between the two digits of one.
bool QZ_TDataBlock::ReadFrom(QZ_THumanReadableStream& stream) {
    Trunc(0);
    for (;;) {
        stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
        unsigned char const c = stream.Read();
        if (c == '}') {
            return true;
        }
        int const high = qz_detail::HexDigitValue(c);
        int const low = high < 0 ? -1 : qz_detail::HexDigitValue(stream.Read());
        if (low < 0) {
            stream.SyntaxError();
        }
        Append(static_cast<unsigned char>(high * 16 + low));
    }
}

bool QZ_TDataBlock::QZ_HRMultiLine() const {
    return true;
}

void QZ_TDataBlock::QZ_Pack(QZ_IPacking& sink) const {
    sink << static_cast<unsigned int>(mSize);
    if (mSize != 0) {
        // An empty block sends its size alone, and QZ_Unpack likewise expects no packet after a
        // size of 0.
        sink.WritePacket(mData, mSize);
    }
}

// A size from the wire is only believed when the data left can hold it; the bytes are then read
// in slices, so the memory held grows with the bytes that really arrive, never with the claim.
// The packet header is read by hand; its bytes are those ReadPacket of exactly size bytes reads.
void QZ_TDataBlock::QZ_Unpack(QZ_IUnpacking& source) {
    // The size stays 0 until the last slice has arrived, so an exception on the way leaves an
    // empty block instead of a half-filled one.
    mSize = 0;
    unsigned int size = 0;
    source >> size;
    if (!source.CanContain(size)) {
        QZ_THROW(QZ_EWrongPacketSize);
    }
    if (size == 0) {
        return;
    }
    unsigned char header[5];
    source.ReadRawPacket(header, sizeof header);
    if (header[0] != kPacketTag) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    // The length follows the tag with its highest byte first: 00 01 00 00 means 65536. It repeats
    // the size sent before the packet, and both must agree.
    std::uint32_t const declared = (std::uint32_t{header[1]} << 24) |
                                   (std::uint32_t{header[2]} << 16) |
                                   (std::uint32_t{header[3]} << 8) | header[4];
    if (declared != size) {
        QZ_THROW(QZ_EWrongPacketSize);
    }
    std::uint64_t const full = RoundUp1024(size);
    for (std::uint32_t done = 0; done < size;) {
        std::uint32_t const slice = size - done < kUnpackSlice ? size - done : kUnpackSlice;
        if (mCapacity < done + slice) {
            // Doubling keeps reallocations few, and full caps it. For 200000 bytes into an empty
            // block the capacity goes 65536, 131072, then 200704 instead of 262144, and the fourth
            // slice of 3392 bytes fits without growth.
            std::uint64_t const grown =
                std::max(RoundUp1024(done + slice), std::uint64_t{mCapacity} * 2);
            Reserve(std::min(full, grown));
        }
        source.ReadRawPacket(mData + done, slice);
        done += slice;
    }
    mSize = size;
}

QZ_IPackable* QZ_TDataBlock::QZ_Clone(void*) const {
    return new QZ_TDataBlock(*this);
}

// The new object takes over the buffer and this block is left empty; the caller owns the result.
QZ_IPackable* QZ_TDataBlock::QZ_Move(void*) {
    return new QZ_TDataBlock(std::move(*this));
}

bool QZ_TDataBlock::QZ_IsIdent(QZ_IPackable const& other) const {
    // The cast gives null for an object of another class, which then counts as different.
    auto const* block = QZ_CastTo<QZ_TDataBlock>(&other);
    return block != nullptr && *this == *block;
}
