/*
 * Presents a QZ_TDataBlock as a readable, writable and seekable stream whose position is a plain
 * byte index into the block. The block is either borrowed from the caller, so writes show up
 * there, or a heap object owned here; mOwnsBlock tells which, and Release deletes accordingly. A
 * stream without a block is valid: reads fail, and the first write creates an owned block through
 * EnsureBlock. Reads take bytes from a MemoryBytes view and throw when it refuses, while writes
 * rely on the block's index operator to grow it. Marks are positions in a table indexed by id.
 */
#include "qz_tblockstream.h"

#include <cstring>

#include "qz_exceptions.h"
#include "qz_memalloc.h"
#include "qz_memorybytes.h"
#include "qz_tclass.h"
#include "qz_tdatablock.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tblockstream";
}  // namespace

using qz_detail::CopyMarks;
using qz_detail::kMaxStreamSize;

namespace {
// The view is built anew for each call, because growth of the block may move its bytes.
qz_detail::MemoryBytes BytesOf(QZ_TDataBlock const& block) {
    return {block.Data(), block.Size()};
}
}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TBlockStream, QZ_TObject, QZ_IStream)

QZ_TBlockStream::QZ_TBlockStream() = default;

QZ_TBlockStream::QZ_TBlockStream(QZ_TDataBlock& block) : mOwnsBlock(false), mBlock(&block) {}

QZ_TBlockStream::QZ_TBlockStream(QZ_TDataBlock const& block)
    : mOwnsBlock(true), mBlock(new QZ_TDataBlock(block)) {}

// Copying from a non-const stream shares a borrowed block, so both streams then write into the
// caller's block; an owned block is still duplicated. The const overload below duplicates a
// borrowed block as well.
QZ_TBlockStream::QZ_TBlockStream(QZ_TBlockStream& other)
    : QZ_IInterface(), QZ_IStream(), QZ_TObject() {
    Assign(other, true);
}

QZ_TBlockStream::QZ_TBlockStream(QZ_TBlockStream const& other)
    : QZ_IInterface(), QZ_IStream(), QZ_TObject() {
    Assign(other, false);
}

QZ_TBlockStream::~QZ_TBlockStream() {
    Release();
}

// Leaves an empty stream that counts as owner, ready for EnsureBlock to create a block later.
// mPosition is not touched, so the assignments set it themselves.
void QZ_TBlockStream::Release() {
    if (mOwnsBlock) {
        delete mBlock;
    }
    mBlock = nullptr;
    mOwnsBlock = true;
    qz_detail::FreeMarks(mMarks);
}

// Copies are made before anything is released, so a failed allocation changes nothing.
void QZ_TBlockStream::Assign(QZ_TBlockStream const& other, bool keepBorrowing) {
    bool const borrow = keepBorrowing && other.mBlock != nullptr && !other.mOwnsBlock;
    QZ_TDataBlock* block = other.mBlock;
    if (!borrow && block != nullptr) {
        block = new QZ_TDataBlock(*other.mBlock);
    }
    std::uint32_t* marks = nullptr;
    try {
        marks = CopyMarks(other.mMarks);
    } catch (...) {
        // A borrowed block belongs to the caller, so only a copy made above may be deleted.
        if (!borrow) {
            delete block;
        }
        throw;
    }
    Release();
    mBlock = block;
    mOwnsBlock = !borrow;
    mMarks = marks;
    mPosition = other.mPosition;
}

QZ_TBlockStream& QZ_TBlockStream::operator=(QZ_TBlockStream& other) {
    if (&other != this) {
        Assign(other, true);
    }
    return *this;
}

QZ_TBlockStream& QZ_TBlockStream::operator=(QZ_TBlockStream const& other) {
    if (&other != this) {
        Assign(other, false);
    }
    return *this;
}

// Borrows the block, which must outlive its use by this stream. Handing back the block already
// held must not reach Release, which would delete an owned one while it is being bound.
QZ_TBlockStream& QZ_TBlockStream::operator=(QZ_TDataBlock& block) {
    if (&block == mBlock) {
        // Its own block handed back: keep it as it is held.
        qz_detail::FreeMarks(mMarks);
    } else {
        Release();
        mBlock = &block;
        mOwnsBlock = false;
    }
    mPosition = 0;
    return *this;
}

QZ_TBlockStream& QZ_TBlockStream::operator=(QZ_TDataBlock const& block) {
    // Copied before Release, since block may be the very one this stream owns.
    auto* copy = new QZ_TDataBlock(block);
    Release();
    mBlock = copy;
    mOwnsBlock = true;
    mPosition = 0;
    return *this;
}

// Works on a const stream too, so that the const DataBlock can return a reference even when
// nothing has been written yet.
QZ_TDataBlock& QZ_TBlockStream::EnsureBlock() const {
    if (mBlock == nullptr) {
        mBlock = new QZ_TDataBlock();
        mOwnsBlock = true;
    }
    return *mBlock;
}

bool QZ_TBlockStream::Close() {
    return true;
}

bool QZ_TBlockStream::Flush() {
    return true;
}

bool QZ_TBlockStream::Readable() const {
    return true;
}

bool QZ_TBlockStream::Writable() const {
    return true;
}

bool QZ_TBlockStream::Markable() const {
    return true;
}

bool QZ_TBlockStream::Seekable() const {
    return true;
}

// Without a block every read fails, even of no bytes.
std::uint32_t QZ_TBlockStream::Available() const {
    return mBlock == nullptr ? 0 : BytesOf(*mBlock).Left(mPosition);
}

bool QZ_TBlockStream::AvailableIsExact() const {
    return true;
}

unsigned char QZ_TBlockStream::Read() {
    unsigned char byte = 0;
    if (mBlock == nullptr || !BytesOf(*mBlock).Take(mPosition, byte)) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    return byte;
}

QZ_IStream& QZ_TBlockStream::Read(void* buffer, std::uint32_t count) {
    if (mBlock == nullptr || !BytesOf(*mBlock).Take(mPosition, buffer, count)) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    return *this;
}

std::uint32_t QZ_TBlockStream::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    std::uint32_t count = 0;
    if (mBlock == nullptr || !BytesOf(*mBlock).Take(mPosition, buffer, min, max, count)) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    return count;
}

// Reports failure through its result, where the Read methods throw.
bool QZ_TBlockStream::Skip(std::uint32_t count) {
    return mBlock != nullptr && BytesOf(*mBlock).Skip(mPosition, count);
}

QZ_IStream& QZ_TBlockStream::Write(unsigned char byte) {
    EnsureBlock()[mPosition] = byte;
    // Advanced only after the store, so a growth that throws leaves the position where it was.
    ++mPosition;
    return *this;
}

QZ_IStream& QZ_TBlockStream::Write(void const* buffer, std::uint32_t count) {
    QZ_TDataBlock& block = EnsureBlock();
    // Must come before end - 1 is used as an index, which for no bytes would name the byte before
    // the position. EnsureBlock has already run, so even an empty write gives the stream a block.
    if (count == 0) {
        return *this;
    }
    // Summed in 64 bits: a far Seek followed by a write must not wrap into the block.
    std::uint64_t const end = std::uint64_t{mPosition} + count;
    if (end > kMaxStreamSize) {
        if (mOwnsBlock) {
            QZ_THROW(QZ_EOutOfMemory);
        }
        QZ_THROW(QZ_EStreamEndReached);
    }
    // Indexing the last byte grows the block once to its final size: at position 10 with count 5,
    // index 14 makes the size at least 15. Data() has to be fetched afterwards, because growth may
    // move the bytes.
    block[static_cast<std::uint32_t>(end - 1)];
    std::memcpy(block.Data() + mPosition, buffer, count);
    mPosition += count;
    return *this;
}

QZ_IStream& QZ_TBlockStream::Mark(unsigned char id, std::uint32_t) {
    qz_detail::SetMark(mMarks, id, mPosition);
    return *this;
}

QZ_IStream& QZ_TBlockStream::ClearMark(unsigned char id) {
    if (mMarks == nullptr) {
        QZ_THROW(QZ_EIllegalStreamMark);
    }
    // A cleared mark is stored as 0, so a later Rewind to it goes to the start. The exception
    // above depends on the whole table being absent, not on this id.
    mMarks[id] = 0;
    return *this;
}

QZ_IStream& QZ_TBlockStream::Rewind(unsigned char id) {
    if (mMarks == nullptr) {
        QZ_THROW(QZ_EIllegalStreamMark);
    }
    Seek(mMarks[id]);
    return *this;
}

std::uint32_t QZ_TBlockStream::Position() const {
    return mPosition;
}

// Takes a position past the end without complaint; the block grows only when something is written
// there.
std::uint32_t QZ_TBlockStream::Seek(std::uint32_t position) {
    std::uint32_t const previous = mPosition;
    mPosition = position;
    return previous;
}

QZ_TDataBlock& QZ_TBlockStream::DataBlock() {
    return EnsureBlock();
}

QZ_TDataBlock const& QZ_TBlockStream::DataBlock() const {
    return EnsureBlock();
}

std::uint32_t QZ_TBlockStream::Size() const {
    return mBlock == nullptr ? 0 : mBlock->Size();
}

QZ_TBlockStream& QZ_TBlockStream::Clear() {
    if (mBlock != nullptr) {
        // Trunc keeps the memory for reuse. A borrowed block is emptied for its owner as well.
        mBlock->Trunc(0);
    }
    qz_detail::FreeMarks(mMarks);
    mPosition = 0;
    return *this;
}

// Trunc only shrinks and indexing only grows, so together they give the exact size: a block of 4
// bytes set to 10 stays at 4 after Trunc, then index 9 makes it 10. Without a block none is
// created.
QZ_TBlockStream& QZ_TBlockStream::SetSize(std::uint32_t size) {
    if (mBlock != nullptr) {
        mBlock->Trunc(size);
        if (size != 0) {
            (*mBlock)[size - 1];
        }
        if (mPosition > size) {
            mPosition = size;
        }
    }
    qz_detail::FreeMarks(mMarks);
    return *this;
}
