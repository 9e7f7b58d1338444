/*
 * Implements a byte stream over one block of memory, either allocated here or lent by a caller,
 * with one position shared by reads and writes. Reads go through a MemoryBytes view bounded by the
 * size, while writes first pass through ExpandIfNeeded to Grow, which finds the room and sets the
 * size. Where room comes from depends on ownership: an own buffer is reallocated, and a lent one
 * is replaced by an own copy, extended by its expander, or refused. Copying, SetBuffer and Clear
 * drop the old buffer and marks through Release before the new state is set.
 */
#include "qz_tmemorystream.h"

#include <cstring>

#include "qz_exceptions.h"
#include "qz_memalloc.h"
#include "qz_memorybytes.h"
#include "qz_tclass.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tmemorystream";
// From this need on, an own buffer grows by a quarter instead of doubling.
constexpr std::uint64_t kQuarterGrowth = std::uint64_t{16} << 20;
}  // namespace

using qz_detail::CopyMarks;
using qz_detail::kMaxStreamSize;

QZ_IMPLEMENT_CLASS(QZ_TMemoryStream, QZ_TObject, QZ_IStream)

QZ_TMemoryStream::QZ_TMemoryStream() = default;

// The buffer stays the caller's and is not freed here, so it must outlive its use by this stream.
// The first size bytes count as content already; capacity is the room writes have before Grow must
// look for more.
QZ_TMemoryStream::QZ_TMemoryStream(void* buffer, std::uint32_t capacity, std::uint32_t size,
                                   Expander expander)
    : mOwnsBuffer(false),
      mSize(size),
      mCapacity(capacity),
      mBuffer(static_cast<unsigned char*>(buffer)),
      mExpander(expander) {}

// Chosen for a non-const source. Over a lent buffer both streams then write to the same bytes, yet
// each keeps its own position, size and marks.
QZ_TMemoryStream::QZ_TMemoryStream(QZ_TMemoryStream& other)
    : QZ_IInterface(), QZ_IStream(), QZ_TObject() {
    CopyFrom(other, true);
}

// A const source gives a stream with its own buffer and no expander, even when the source works on
// a lent one.
QZ_TMemoryStream::QZ_TMemoryStream(QZ_TMemoryStream const& other)
    : QZ_IInterface(), QZ_IStream(), QZ_TObject() {
    CopyFrom(other, false);
}

QZ_TMemoryStream::~QZ_TMemoryStream() {
    Release();
}

// Leaves position, size, capacity and the ownership flag as they were; a caller that keeps the
// stream in use must set them afterwards.
void QZ_TMemoryStream::Release() {
    if (mOwnsBuffer) {
        QZ_Free(mBuffer);
    }
    mBuffer = nullptr;
    qz_detail::FreeMarks(mMarks);
}

// Takes the source's state; share keeps a caller's buffer shared (own buffers are always
// duplicated). The copies are made before anything is released, so a failed allocation
// leaves this stream as it was.
void QZ_TMemoryStream::CopyFrom(QZ_TMemoryStream const& other, bool share) {
    bool const shareBuffer = share && !other.mOwnsBuffer;
    unsigned char* buffer = other.mBuffer;
    if (!shareBuffer) {
        buffer = static_cast<unsigned char*>(QZ_Alloc(other.mCapacity));
        // The whole capacity is copied, not just the size, because mCapacity is taken over as
        // well.
        if (other.mCapacity != 0 && other.mBuffer != nullptr) {
            std::memcpy(buffer, other.mBuffer, other.mCapacity);
        }
    }
    std::uint32_t* marks = nullptr;
    try {
        marks = CopyMarks(other.mMarks);
    } catch (...) {
        // Only a duplicate made above may be freed here; a shared buffer still belongs to the
        // caller.
        if (!shareBuffer) {
            QZ_Free(buffer);
        }
        throw;
    }
    Release();
    mBuffer = buffer;
    mMarks = marks;
    mOwnsBuffer = !shareBuffer;
    mPosition = other.mPosition;
    mSize = other.mSize;
    mCapacity = other.mCapacity;
    mCopyIfNeeded = share ? other.mCopyIfNeeded : false;
    mExpander = share ? other.mExpander : nullptr;
}

QZ_TMemoryStream& QZ_TMemoryStream::operator=(QZ_TMemoryStream& other) {
    if (&other != this) {
        CopyFrom(other, true);
    }
    return *this;
}

QZ_TMemoryStream& QZ_TMemoryStream::operator=(QZ_TMemoryStream const& other) {
    if (&other != this) {
        CopyFrom(other, false);
    }
    return *this;
}

QZ_TMemoryStream& QZ_TMemoryStream::SetBuffer(void* buffer, std::uint32_t capacity,
                                              std::uint32_t size, Expander expander) {
    Release();
    mOwnsBuffer = false;
    mCopyIfNeeded = false;
    mPosition = 0;
    mSize = size;
    mCapacity = capacity;
    mBuffer = static_cast<unsigned char*>(buffer);
    mExpander = expander;
    return *this;
}

// Nothing is released on closing: the content stays readable and the stream writable.
bool QZ_TMemoryStream::Close() {
    return true;
}

bool QZ_TMemoryStream::Flush() {
    return true;
}

bool QZ_TMemoryStream::Readable() const {
    return true;
}

bool QZ_TMemoryStream::Writable() const {
    return true;
}

bool QZ_TMemoryStream::Markable() const {
    return true;
}

bool QZ_TMemoryStream::Seekable() const {
    return true;
}

std::uint32_t QZ_TMemoryStream::Available() const {
    // The view ends at mSize, not mCapacity, so spare room behind the content is not offered to
    // readers.
    return qz_detail::MemoryBytes{mBuffer, mSize}.Left(mPosition);
}

bool QZ_TMemoryStream::AvailableIsExact() const {
    return true;
}

unsigned char QZ_TMemoryStream::Read() {
    unsigned char byte = 0;
    if (!qz_detail::MemoryBytes{mBuffer, mSize}.Take(mPosition, byte)) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    return byte;
}

QZ_IStream& QZ_TMemoryStream::Read(void* buffer, std::uint32_t count) {
    if (!qz_detail::MemoryBytes{mBuffer, mSize}.Take(mPosition, buffer, count)) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    return *this;
}

std::uint32_t QZ_TMemoryStream::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    std::uint32_t count = 0;
    if (!qz_detail::MemoryBytes{mBuffer, mSize}.Take(mPosition, buffer, min, max, count)) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    return count;
}

bool QZ_TMemoryStream::Skip(std::uint32_t count) {
    return qz_detail::MemoryBytes{mBuffer, mSize}.Skip(mPosition, count);
}

QZ_IStream& QZ_TMemoryStream::Write(unsigned char byte) {
    // Must come before mBuffer is used, since growing may put another block in its place.
    ExpandIfNeeded(1);
    mBuffer[mPosition++] = byte;
    return *this;
}

// The source must not lie in this stream's own buffer: growing may free that block before the copy
// is made.
QZ_IStream& QZ_TMemoryStream::Write(void const* buffer, std::uint32_t count) {
    ExpandIfNeeded(count);
    if (count != 0) {
        std::memcpy(mBuffer + mPosition, buffer, count);
        mPosition += count;
    }
    return *this;
}

QZ_IStream& QZ_TMemoryStream::Mark(unsigned char id, std::uint32_t) {
    qz_detail::SetMark(mMarks, id, mPosition);
    return *this;
}

QZ_IStream& QZ_TMemoryStream::ClearMark(unsigned char id) {
    if (mMarks == nullptr) {
        QZ_THROW(QZ_EIllegalStreamMark);
    }
    // A cleared mark is position 0, not a missing one, so a later Rewind to it goes to the start.
    mMarks[id] = 0;
    return *this;
}

QZ_IStream& QZ_TMemoryStream::Rewind(unsigned char id) {
    if (mMarks == nullptr) {
        QZ_THROW(QZ_EIllegalStreamMark);
    }
    Seek(mMarks[id]);
    return *this;
}

std::uint32_t QZ_TMemoryStream::Position() const {
    return mPosition;
}

// The position is not checked against the size. After Seek(100) in a stream of 10 bytes, writing
// one byte makes the size 101.
std::uint32_t QZ_TMemoryStream::Seek(std::uint32_t position) {
    std::uint32_t const previous = mPosition;
    mPosition = position;
    return previous;
}

unsigned char* QZ_TMemoryStream::Data() {
    return mBuffer;
}

unsigned char const* QZ_TMemoryStream::Data() const {
    return mBuffer;
}

// Even reading through this overload extends the stream when index is past the end. The reference
// holds only until the buffer is next replaced.
unsigned char& QZ_TMemoryStream::operator[](std::uint32_t index) {
    if (index >= mSize) {
        // Added in 64 bits, as index 0xFFFFFFFF would otherwise give a need of 0 and pass the
        // capacity test in Grow.
        Grow(std::uint64_t{index} + 1);
    }
    return mBuffer[index];
}

unsigned char const& QZ_TMemoryStream::operator[](std::uint32_t index) const {
    if (index >= mSize) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    return mBuffer[index];
}

std::uint32_t QZ_TMemoryStream::Size() const {
    return mSize;
}

QZ_TMemoryStream& QZ_TMemoryStream::Clear() {
    Release();
    // With no buffer and capacity 0, the next write takes the own-buffer branch of Grow, which
    // then reallocates from null; one byte gets 1024.
    mOwnsBuffer = true;
    mCopyIfNeeded = false;
    mPosition = 0;
    mSize = 0;
    mCapacity = 0;
    mExpander = nullptr;
    return *this;
}

QZ_TMemoryStream& QZ_TMemoryStream::SetSize(std::uint32_t size) {
    if (mCapacity < size) {
        Grow(size);
    }
    mSize = size;
    if (mPosition > size) {
        mPosition = size;
    }
    return *this;
}

bool QZ_TMemoryStream::CopyIfNeeded() const {
    return mCopyIfNeeded;
}

QZ_TMemoryStream& QZ_TMemoryStream::SetCopyIfNeeded(bool copy) {
    mCopyIfNeeded = copy;
    return *this;
}

QZ_TMemoryStream& QZ_TMemoryStream::ExpandIfNeeded(std::uint32_t count) {
    // Summed in 64 bits: a far Seek followed by a write must not wrap into the buffer.
    Grow(std::uint64_t{mPosition} + count);
    return *this;
}

void QZ_TMemoryStream::Grow(std::uint64_t needed) {
    // The size becomes the need itself, also when that is smaller: at position 10 of 100 bytes,
    // writing 4 leaves a size of 14.
    if (needed <= mCapacity) {
        mSize = static_cast<std::uint32_t>(needed);
        return;
    }
    if (needed > kMaxStreamSize) {
        if (mOwnsBuffer || mCopyIfNeeded) {
            QZ_THROW(QZ_EOutOfMemory);
        }
        QZ_THROW(QZ_EStreamEndReached);
    }
    // Twice the need, in whole kilobytes; past the 32-bit range only the need itself. A large
    // buffer grows by a quarter, in whole 64 KB: the C heap maps it on its own and resizes it
    // without copying, and doubling would leave up to as much again unused.
    std::uint64_t wanted = needed < kQuarterGrowth
                               ? (2 * needed + 1023) & ~std::uint64_t{1023}
                               : (needed + needed / 4 + 0xFFFF) & ~std::uint64_t{0xFFFF};
    // A need of 1500 gives 3072 here, and one of 16 MB gives 20 MB.
    if (wanted > kMaxStreamSize) {
        wanted = needed;
    }
    auto newCapacity = static_cast<std::uint32_t>(wanted);
    if (mOwnsBuffer) {
        mBuffer = static_cast<unsigned char*>(QZ_Realloc(mBuffer, newCapacity));
    } else if (mCopyIfNeeded) {
        // The lent block is left to its caller, not freed. Until this point writes went straight
        // into it; from now on they reach only the copy.
        auto* own = static_cast<unsigned char*>(QZ_Alloc(newCapacity));
        if (mCapacity != 0 && mBuffer != nullptr) {
            std::memcpy(own, mBuffer, mCapacity);
        }
        mBuffer = own;
        mOwnsBuffer = true;
    } else if (mExpander != nullptr) {
        std::uint32_t const oldCapacity = mCapacity;
        // The capacity holds the wanted value during the call and is read back afterwards, as the
        // expander may settle on another one. The block it returns remains unowned.
        mCapacity = newCapacity;
        void* supplied = mExpander(*this, mCapacity);
        if (supplied == nullptr) {
            mCapacity = oldCapacity;
            QZ_THROW(QZ_EOutOfMemory);
        }
        mBuffer = static_cast<unsigned char*>(supplied);
        if (mCapacity < needed) {
            // The expander gave less than asked for: the write must not run past it.
            QZ_THROW(QZ_EOutOfMemory);
        }
        newCapacity = mCapacity;
    } else {
        QZ_THROW(QZ_EStreamEndReached);
    }
    mCapacity = newCapacity;
    mSize = static_cast<std::uint32_t>(needed);
}
