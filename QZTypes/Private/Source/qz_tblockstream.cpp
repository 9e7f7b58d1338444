#include "qz_tblockstream.h"

#include <cstring>

#include "qz_exceptions.h"
#include "qz_memalloc.h"
#include "qz_tclass.h"
#include "qz_tdatablock.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tblockstream";
constexpr std::uint32_t kMarkCount = 256;
constexpr std::uint64_t kMaxSize = 0xFFFFFFFFu;

std::uint32_t* CopyMarks(std::uint32_t const* marks) {
    if (marks == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<std::uint32_t*>(QZ_Alloc(kMarkCount * sizeof(std::uint32_t)));
    std::memcpy(copy, marks, kMarkCount * sizeof(std::uint32_t));
    return copy;
}
}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TBlockStream, QZ_TObject, QZ_IStream)

QZ_TBlockStream::QZ_TBlockStream() = default;

QZ_TBlockStream::QZ_TBlockStream(QZ_TDataBlock& block) : mOwnsBlock(false), mBlock(&block) {}

QZ_TBlockStream::QZ_TBlockStream(QZ_TDataBlock const& block)
    : mOwnsBlock(true), mBlock(new QZ_TDataBlock(block)) {}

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

void QZ_TBlockStream::Release() {
    if (mOwnsBlock) {
        delete mBlock;
    }
    mBlock = nullptr;
    mOwnsBlock = true;
    QZ_Free(mMarks);
    mMarks = nullptr;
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

QZ_TBlockStream& QZ_TBlockStream::operator=(QZ_TDataBlock& block) {
    if (&block == mBlock) {
        // Its own block handed back: keep it as it is held.
        QZ_Free(mMarks);
        mMarks = nullptr;
    } else {
        Release();
        mBlock = &block;
        mOwnsBlock = false;
    }
    mPosition = 0;
    return *this;
}

QZ_TBlockStream& QZ_TBlockStream::operator=(QZ_TDataBlock const& block) {
    auto* copy = new QZ_TDataBlock(block);
    Release();
    mBlock = copy;
    mOwnsBlock = true;
    mPosition = 0;
    return *this;
}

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

std::uint32_t QZ_TBlockStream::Available() const {
    if (mBlock == nullptr || mPosition >= mBlock->Size()) {
        return 0;
    }
    return mBlock->Size() - mPosition;
}

unsigned char QZ_TBlockStream::Read() {
    if (mBlock == nullptr || mPosition >= mBlock->Size()) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    return (*mBlock)[mPosition++];
}

QZ_IStream& QZ_TBlockStream::Read(void* buffer, std::uint32_t count) {
    if (mBlock == nullptr || Available() < count) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    if (count != 0) {
        std::memcpy(buffer, mBlock->Data() + mPosition, count);
        mPosition += count;
    }
    return *this;
}

std::uint32_t QZ_TBlockStream::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    std::uint32_t const available = Available();
    if (mBlock == nullptr || available < min) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    std::uint32_t const count = available < max ? available : max;
    if (count != 0) {
        std::memcpy(buffer, mBlock->Data() + mPosition, count);
        mPosition += count;
    }
    return count;
}

bool QZ_TBlockStream::Skip(std::uint32_t count) {
    if (mBlock == nullptr || Available() < count) {
        return false;
    }
    mPosition += count;
    return true;
}

QZ_IStream& QZ_TBlockStream::Write(unsigned char byte) {
    EnsureBlock()[mPosition] = byte;
    ++mPosition;
    return *this;
}

QZ_IStream& QZ_TBlockStream::Write(void const* buffer, std::uint32_t count) {
    QZ_TDataBlock& block = EnsureBlock();
    if (count == 0) {
        return *this;
    }
    // Summed in 64 bits: a far Seek followed by a write must not wrap into the block.
    std::uint64_t const end = std::uint64_t{mPosition} + count;
    if (end > kMaxSize) {
        if (mOwnsBlock) {
            QZ_THROW(QZ_EOutOfMemory);
        }
        QZ_THROW(QZ_EStreamEndReached);
    }
    block[static_cast<std::uint32_t>(end - 1)];
    std::memcpy(block.Data() + mPosition, buffer, count);
    mPosition += count;
    return *this;
}

QZ_IStream& QZ_TBlockStream::Mark(unsigned char id, std::uint32_t) {
    if (mMarks == nullptr) {
        mMarks = static_cast<std::uint32_t*>(QZ_CAlloc(kMarkCount, sizeof(std::uint32_t)));
    }
    mMarks[id] = mPosition;
    return *this;
}

QZ_IStream& QZ_TBlockStream::ClearMark(unsigned char id) {
    if (mMarks == nullptr) {
        QZ_THROW(QZ_EIllegalStreamMark);
    }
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
        mBlock->Trunc(0);
    }
    QZ_Free(mMarks);
    mMarks = nullptr;
    mPosition = 0;
    return *this;
}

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
    QZ_Free(mMarks);
    mMarks = nullptr;
    return *this;
}
