// While reading, the bound stream stands at readBase + readCount, just after the bytes read
// ahead; while writing it stands at writeBase, since the collected bytes are not yet written.
// The logical position is readBase + readOffset on the read side, writeBase + writeOffset on the
// write side.
#include "qz_tbufferedstream.h"

#include <algorithm>
#include <cstring>

#include "qz_exceptions.h"
#include "qz_filterbuffers.h"
#include "qz_memalloc.h"
#include "qz_memorybytes.h"
#include "qz_tclass.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tbufferedstream";

// Raises a request that is too small, 0 included, to the minimum, so a buffer has room for at
// least that many bytes.
std::uint32_t Sized(std::uint32_t requested) {
    return std::max(requested, QZ_TBufferedStream::kMinimumBufferSize);
}

// Copies the buffer at its full size, not just the filled part, because the copy goes on being
// used as a buffer of that size. A buffer not yet allocated stays null.
unsigned char* CopyBuffer(unsigned char const* source, std::uint32_t size) {
    return source != nullptr ? static_cast<unsigned char*>(QZ_MakeCopy(source, size)) : nullptr;
}

}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TBufferedStream, QZ_TObject, QZ_IStream)

QZ_TBufferedStream::QZ_TBufferedStream() = default;

QZ_TBufferedStream::QZ_TBufferedStream(std::uint32_t readBufferSize, std::uint32_t writeBufferSize)
    : mReadBufferSize(Sized(readBufferSize)), mWriteBufferSize(Sized(writeBufferSize)) {}

QZ_TBufferedStream::QZ_TBufferedStream(QZ_IStream& stream, std::uint32_t readBufferSize,
                                       std::uint32_t writeBufferSize)
    : mReadBufferSize(Sized(readBufferSize)), mWriteBufferSize(Sized(writeBufferSize)) {
    *this = stream;
}

QZ_TBufferedStream::QZ_TBufferedStream(QZ_TBufferedStream const& other)
    : QZ_IInterface(), QZ_IStream(), QZ_TObject() {
    *this = other;
}

// Collected bytes are still written here, so the bound stream must outlive this object.
QZ_TBufferedStream::~QZ_TBufferedStream() {
    if (mStream != nullptr) {
        // A destructor cannot report the failure; callers who care call Flush first.
        try {
            Flush();
        } catch (...) {
        }
    }
    FreeAll();
}

void QZ_TBufferedStream::FreeAll() {
    QZ_Free(mReadBuffer);
    QZ_Free(mWriteBuffer);
    qz_detail::FreeMarks(mMarks);
    mReadBuffer = mWriteBuffer = nullptr;
}

// Empties both sides and gives them the same base, so Position yields the same value whichever
// side is used next. Whatever was collected or read ahead is forgotten; callers write or seek
// first.
void QZ_TBufferedStream::Restart(std::uint32_t base) {
    mReadCount = mWriteCount = mReadOffset = mWriteOffset = 0;
    mReadBase = mWriteBase = base;
    mDirection = Direction::kNone;
}

QZ_TBufferedStream& QZ_TBufferedStream::operator=(QZ_IStream& stream) {
    if (mStream != nullptr) {
        // Collected bytes belong to the old stream and must reach it before mStream changes.
        Flush();
    }
    mStream = &stream;
    // A stream that cannot seek has no position to ask for, so counting starts at 0.
    Restart(stream.Seekable() ? stream.Position() : 0);
    return *this;
}

QZ_TBufferedStream& QZ_TBufferedStream::operator=(QZ_TBufferedStream const& other) {
    if (&other == this) {
        return *this;
    }
    if (mStream != nullptr) {
        Flush();
    }
    // Copies first: a failed allocation leaves this stream as it was.
    unsigned char* readCopy = nullptr;
    unsigned char* writeCopy = nullptr;
    std::uint32_t* marksCopy = nullptr;
    try {
        readCopy = CopyBuffer(other.mReadBuffer, other.mReadBufferSize);
        writeCopy = CopyBuffer(other.mWriteBuffer, other.mWriteBufferSize);
        marksCopy = qz_detail::CopyMarks(other.mMarks);
    } catch (...) {
        // The marks are copied last, so when something throws only these two can be holding
        // memory.
        QZ_Free(readCopy);
        QZ_Free(writeCopy);
        throw;
    }
    FreeAll();
    mReadBuffer = readCopy;
    mWriteBuffer = writeCopy;
    mMarks = marksCopy;
    mStream = other.mStream;
    // The sizes move together with the buffers, since each copy was allocated with the size used
    // by the other stream.
    mReadBufferSize = other.mReadBufferSize;
    mWriteBufferSize = other.mWriteBufferSize;
    mReadCount = other.mReadCount;
    mWriteCount = other.mWriteCount;
    mReadOffset = other.mReadOffset;
    mWriteOffset = other.mWriteOffset;
    mReadBase = other.mReadBase;
    mWriteBase = other.mWriteBase;
    mDirection = other.mDirection;
    return *this;
}

qz_detail::ReadSide QZ_TBufferedStream::ReadSideOf() {
    return {mReadBuffer, mReadOffset, mReadCount};
}

qz_detail::WriteSide QZ_TBufferedStream::WriteSideOf() {
    return {mWriteBuffer, mWriteBufferSize, mWriteOffset, mWriteCount};
}

void QZ_TBufferedStream::RequireBound() const {
    if (mStream == nullptr) {
        QZ_THROW(QZ_EStreamIsNotBound);
    }
}

// Marks are kept here as positions and Rewind is a Seek, so the bound stream has to be seekable;
// its own Markable is not asked.
void QZ_TBufferedStream::RequireMarkable() const {
    RequireBound();
    if (!mStream->Seekable()) {
        QZ_THROW(QZ_EStreamIsNotMarkable);
    }
}

// Turning from writing to reading on a seekable stream first writes out the collected bytes, then
// restarts at the advanced writeBase: with writeBase 100 and 20 bytes collected, reading begins at
// 120. If the stream cannot seek, both sides keep their contents and only the direction changes.
void QZ_TBufferedStream::BeginRead() {
    if (mDirection == Direction::kWrite && mStream->Seekable()) {
        WriteBlock();
        std::uint32_t const base = mWriteBase;
        Restart(base);
    }
    mDirection = Direction::kRead;
}

void QZ_TBufferedStream::BeginWrite() {
    if (mDirection == Direction::kRead && mStream->Seekable()) {
        // The bound stream is ahead by the unread bytes: with readBase 0, 512 bytes read ahead and
        // 10 consumed, it stands at 512 and must go back to 10 before anything is written. The
        // value is taken before Restart clears the offsets.
        std::uint32_t const logical = mReadBase + mReadOffset;
        if (mReadOffset != mReadCount) {
            mStream->Seek(logical);
        }
        Restart(logical);
    }
    mDirection = Direction::kWrite;
}

void QZ_TBufferedStream::ReadBlock() {
    // The base moves past the old bytes before their count is cleared. Should the read below
    // throw, the side is then empty and readBase still matches the bound stream.
    mReadBase += mReadCount;
    if (mReadBuffer == nullptr) {
        mReadBuffer = static_cast<unsigned char*>(QZ_Alloc(mReadBufferSize));
    }
    mReadOffset = mReadCount = 0;
    // Asking for at least 1 byte accepts a partly filled buffer, so a caller who wants little need
    // not wait for a full one.
    mReadCount = mStream->Read(mReadBuffer, 1, mReadBufferSize);
}

void QZ_TBufferedStream::WriteBlock() {
    if (mWriteCount == 0) {
        return;
    }
    // If this throws, the counts are unchanged and the bytes remain collected.
    mStream->Write(mWriteBuffer, mWriteCount);
    if (mStream->Seekable()) {
        // Puts the bound stream at the logical position, which differs from the end of the written
        // bytes when writeOffset is not equal to writeCount.
        mStream->Seek(mWriteBase + mWriteOffset);
    }
    mWriteBase += mWriteOffset;
    mWriteOffset = mWriteCount = 0;
}

bool QZ_TBufferedStream::Close() {
    RequireBound();
    // The bound stream is closed only if Flush returns true.
    return Flush() && mStream->Close();
}

bool QZ_TBufferedStream::Flush() {
    RequireBound();
    WriteBlock();
    return mStream->Flush();
}

// An unbound stream answers false to this and the similar queries below, while Available and the
// transfers throw.
bool QZ_TBufferedStream::Readable() const {
    return mStream != nullptr && mStream->Readable();
}

bool QZ_TBufferedStream::Writable() const {
    return mStream != nullptr && mStream->Writable();
}

bool QZ_TBufferedStream::Markable() const {
    return mStream != nullptr && mStream->Seekable();
}

bool QZ_TBufferedStream::Seekable() const {
    return mStream != nullptr && mStream->Seekable();
}

std::uint32_t QZ_TBufferedStream::Available() const {
    RequireBound();
    // Bytes already read ahead have left the bound stream, so they are added to what it still
    // reports.
    return mReadCount - mReadOffset + mStream->Available();
}

bool QZ_TBufferedStream::AvailableIsExact() const {
    return mStream != nullptr && mStream->AvailableIsExact();
}

unsigned char QZ_TBufferedStream::Read() {
    RequireBound();
    BeginRead();
    if (mReadOffset >= mReadCount) {
        ReadBlock();
    }
    // ReadBlock asks for at least one byte, so after it returns the offset points at a valid one.
    return mReadBuffer[mReadOffset++];
}

QZ_IStream& QZ_TBufferedStream::Read(void* buffer, std::uint32_t count) {
    RequireBound();
    BeginRead();
    ReadSideOf().ReadExactly(buffer, count, [this] { ReadBlock(); });
    return *this;
}

std::uint32_t QZ_TBufferedStream::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    RequireBound();
    // Returns before BeginRead, so such a call neither switches the direction nor touches the
    // bound stream, whatever max is.
    if (min == 0) {
        return 0;
    }
    BeginRead();
    return ReadSideOf().ReadRange(buffer, min, max, [this] { ReadBlock(); });
}

// Uses up the bytes read ahead first and passes only the rest on. With readBase 0, 100 bytes read
// ahead and 90 consumed, skipping 30 leaves 20 for the bound stream, which moves from 100 to 120,
// and readBase becomes 0 + 100 + 20.
bool QZ_TBufferedStream::Skip(std::uint32_t count) {
    RequireBound();
    BeginRead();
    std::uint32_t const buffered = mReadCount - mReadOffset;
    if (count <= buffered) {
        mReadOffset += count;
        return true;
    }
    std::uint32_t const rest = count - buffered;
    std::uint32_t const from = mReadBase + mReadOffset;
    bool const skipped = mStream->Skip(rest);
    if (!skipped && mStream->Seekable()) {
        // A short skip moves nothing, as on the bound stream itself; the bytes read ahead are
        // read again.
        mStream->Seek(from);
        Restart(from);
        // Restart has reset the direction, but the stream is still reading.
        mDirection = Direction::kRead;
        return false;
    }
    mReadBase += mReadCount + rest;
    mReadCount = mReadOffset = 0;
    return skipped;
}

QZ_IStream& QZ_TBufferedStream::Write(unsigned char byte) {
    RequireBound();
    BeginWrite();
    // A full buffer goes out through Flush, which flushes the bound stream too and not just this
    // buffer.
    WriteSideOf().Put(byte, [this] { Flush(); });
    return *this;
}

QZ_IStream& QZ_TBufferedStream::Write(void const* buffer, std::uint32_t count) {
    RequireBound();
    BeginWrite();
    WriteSideOf().Put(buffer, count, [this] { Flush(); });
    return *this;
}

QZ_IStream& QZ_TBufferedStream::Mark(unsigned char id, std::uint32_t) {
    RequireMarkable();
    // Position is the logical one, so bytes collected or read ahead are accounted for.
    qz_detail::SetMark(mMarks, id, Position());
    return *this;
}

QZ_IStream& QZ_TBufferedStream::ClearMark(unsigned char id) {
    RequireMarkable();
    if (mMarks != nullptr) {
        mMarks[id] = 0;
    }
    return *this;
}

QZ_IStream& QZ_TBufferedStream::Rewind(unsigned char id) {
    RequireMarkable();
    if (mMarks == nullptr) {
        QZ_THROW(QZ_EIllegalStreamMark);
    }
    Seek(mMarks[id]);
    return *this;
}

std::uint32_t QZ_TBufferedStream::Position() const {
    RequireBound();
    if (!mStream->Seekable()) {
        QZ_THROW(QZ_EStreamIsNotSeekable);
    }
    return mDirection == Direction::kWrite ? mWriteBase + mWriteOffset : mReadBase + mReadOffset;
}

// Position comes first because it also throws for an unbound or unseekable stream. Flush must run
// before the bound stream is moved, or the collected bytes would land at the new place; Restart
// then drops the bytes read ahead.
std::uint32_t QZ_TBufferedStream::Seek(std::uint32_t position) {
    std::uint32_t const old = Position();
    Flush();
    mStream->Seek(position);
    Restart(position);
    return old;
}
