// Data formats: written data is one gzip member (RFC 1952) from deflateInit2(level -1, method 8,
// window bits 31, memory level 8, default strategy); read data is gzip or zlib (RFC 1950) data,
// recognised by inflateInit2 with window bits 47. Only the first member of the read data is
// decompressed; anything after it is reported as damage when the reader reaches the end.
#include "qz_tzipstream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "qz_exceptions.h"
#include "qz_filterbuffers.h"
#include "qz_memalloc.h"
#include "qz_tclass.h"

namespace {
// Compresses what is written to an inner stream and decompresses what is read from it, with
// separate buffers and zlib state for each direction. Writes gather in mWritePlain until
// WriteBlock deflates them into mWriteCompressed and passes them on; reads are served from
// mReadPlain, which ReadBlock refills by inflating what FetchCompressed brought. The zlib records
// are created at first use. Finish or Close must follow the last write to complete the gzip member
// and to see its errors. After that, or after a write that failed midway, further writes throw
// until another stream is assigned.
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tzipstream";

// The texts tell apart failures that share a class: kTruncated and kTrailing both go out as
// QZ_EZipDataIntegrityError, kFinished and kBroken both as QZ_EZipIOError.
constexpr char const* kEndOfFile = "End of file";
constexpr char const* kTruncated = "unexpected end of compressed data";
constexpr char const* kTrailing = "data after the end of the compressed data";
constexpr char const* kFinished = "compressed data already finished";
constexpr char const* kBroken = "compressed data incomplete after a failed write";

// Raises a size that is too small, 0 included, to the minimum. Both zlib loops need room for
// output in each round, or they could not advance.
std::uint32_t AtLeastMinimum(std::uint32_t size) {
    return std::max(size, QZ_TZipStream::kMinimumBufferSize);
}

// zlib leaves msg null when it has no text for a result, and a message string has to be built from
// a real pointer.
char const* ZlibText(z_stream const* z) {
    return z->msg != nullptr ? z->msg : "";
}

// Maps a failing zlib result to the family's leaves, with zlib's own text.
[[noreturn]] void ThrowZlibError(int result, char const* text) {
    // No case needs a break, because the throw macros end in a function that does not return.
    // Results without a class of their own, such as Z_STREAM_ERROR, become QZ_EZipIOError.
    switch (result) {
        case Z_DATA_ERROR:
            QZ_THROW_MSG(QZ_EZipDataIntegrityError, text);
        case Z_NEED_DICT:
            QZ_THROW_MSG(QZ_EZipNeedsPresetDictionary, text);
        case Z_MEM_ERROR:
            QZ_THROW_MSG(QZ_EZipMemoryError, text);
        default:
            QZ_THROW_MSG(QZ_EZipIOError, text);
    }
}

// A zeroed record asks zlib for its default allocators.
z_stream* NewRecord() {
    return static_cast<z_stream*>(QZ_CAlloc(1, sizeof(z_stream)));
}

z_stream* NewInflater() {
    z_stream* z = NewRecord();
    // 47 is 32 + 15: the 32 turns on detection of a gzip or zlib header, and 15 is the largest
    // window, 32 KB, so data made with any smaller window can be read too.
    int const result = inflateInit2(z, 47);
    if (result != Z_OK) {
        // After a failed init only the record itself is left to release; inflateEnd is for a state
        // that was set up.
        QZ_Free(z);
        ThrowZlibError(result, "");
    }
    return z;
}

z_stream* NewDeflater() {
    z_stream* z = NewRecord();
    // 31 is 16 + 15: the 16 selects a gzip header and trailer instead of the zlib ones, with a 32
    // KB window. Level -1 is zlib's default level.
    int const result = deflateInit2(z, -1, 8, 31, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        QZ_Free(z);
        ThrowZlibError(result, "");
    }
    return z;
}

// A buffer that was not allocated yet stays null in the copy, so it is still created at first use
// there.
unsigned char* Duplicate(unsigned char const* source, std::uint32_t size) {
    return source != nullptr ? static_cast<unsigned char*>(QZ_MakeCopy(source, size)) : nullptr;
}

}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TZipStream, QZ_TObject, QZ_IStream)

QZ_TZipStream::QZ_TZipStream() = default;

// Leaves the stream unbound: reads and writes throw QZ_EStreamIsNotBound until an inner stream is
// assigned.
QZ_TZipStream::QZ_TZipStream(std::uint32_t readBufferSize, std::uint32_t writeBufferSize)
    : mReadBufferSize(AtLeastMinimum(readBufferSize)),
      mWriteBufferSize(AtLeastMinimum(writeBufferSize)) {}

// Keeps only the address of the inner stream and does not own it. The inner stream must outlive
// this one, since even the destructor may write to it.
QZ_TZipStream::QZ_TZipStream(QZ_IStream& inner, std::uint32_t readBufferSize,
                             std::uint32_t writeBufferSize)
    : mInner(&inner),
      mReadBufferSize(AtLeastMinimum(readBufferSize)),
      mWriteBufferSize(AtLeastMinimum(writeBufferSize)) {}

// Relies on the members' default values: the assignment tests mInner, mInflater and mDeflater
// before it copies anything.
QZ_TZipStream::QZ_TZipStream(QZ_TZipStream const& other)
    : QZ_IInterface(), QZ_IStream(), QZ_TObject() {
    *this = other;
}

QZ_TZipStream::~QZ_TZipStream() {
    // A broken stream is skipped because Finish would only throw again.
    if (mInner != nullptr && mWriteState != WriteState::kBroken) {
        // A destructor cannot report the failure; callers who care call Finish or Close first.
        try {
            Finish();
        } catch (...) {
        }
    }
    // Has to come after Finish, which still compresses from and into these buffers.
    FreeBuffers();
    if (mInflater != nullptr) {
        // inflateEnd releases what zlib allocated behind the record, so it must run before the
        // record itself is freed.
        inflateEnd(mInflater);
        QZ_Free(mInflater);
    }
    if (mDeflater != nullptr) {
        deflateEnd(mDeflater);
        QZ_Free(mDeflater);
    }
}

void QZ_TZipStream::FreeBuffers() {
    for (unsigned char** buffer :
         {&mReadCompressed, &mReadPlain, &mWriteCompressed, &mWritePlain}) {
        // Clearing the pointer makes the next use allocate a new buffer and keeps a second call
        // from freeing the old one twice.
        QZ_Free(*buffer);
        *buffer = nullptr;
    }
}

// Prepares both directions for new data while keeping the zlib records and their memory. The plain
// buffers' offsets and counts are left to the callers, which either clear them or copy them.
void QZ_TZipStream::ResetStates() {
    if (mInflater != nullptr) {
        inflateReset(mInflater);
        // inflateReset leaves the input fields alone. Without this, compressed bytes left over
        // from the previous inner stream would be decoded as the start of the new data.
        mInflater->avail_in = 0;
        mInflater->next_in = nullptr;
    }
    if (mDeflater != nullptr) {
        deflateReset(mDeflater);
    }
    mInflateEnded = false;
    mOutputPending = false;
    mWriteState = WriteState::kOpen;
}

QZ_TZipStream& QZ_TZipStream::operator=(QZ_IStream& inner) {
    // A broken member cannot be finished; re-binding is the way out of that state.
    if (mInner != nullptr && mWriteState != WriteState::kBroken) {
        // Runs while mInner is still the old stream, so pending bytes and the gzip trailer go
        // where they belong. If it throws, the old binding stays in place.
        Finish();
    }
    ResetStates();
    mInner = &inner;
    // Drops plain bytes already decompressed from the old stream but not yet read.
    mReadCount = mWriteCount = mReadOffset = mWriteOffset = 0;
    return *this;
}

QZ_TZipStream& QZ_TZipStream::operator=(QZ_TZipStream const& other) {
    // Self-assignment must leave early, or it would finish the member and reset the states of the
    // very stream being copied.
    if (&other == this) {
        return *this;
    }
    if (mInner != nullptr && mWriteState != WriteState::kBroken) {
        Finish();
    }
    // The zlib states are reset here, not taken over from other, so this stream compresses into a
    // member of its own.
    ResetStates();
    // The copies are made before this stream's buffers go, so a failed allocation leaves it as
    // it was (apart from the finished member).
    unsigned char* copies[4] = {};
    try {
        // Each copy has the size other used for that buffer. The size fields are taken over
        // further down for the same reason: buffer and size must always change together.
        copies[0] = Duplicate(other.mReadCompressed, other.mReadBufferSize);
        copies[1] = Duplicate(other.mReadPlain, other.mReadBufferSize);
        copies[2] = Duplicate(other.mWriteCompressed, other.mWriteBufferSize);
        copies[3] = Duplicate(other.mWritePlain, other.mWriteBufferSize);
    } catch (...) {
        // Slots not reached are still null from the initialiser, so each one can be passed on
        // without tracking how far the copying got.
        for (unsigned char* copy : copies) {
            QZ_Free(copy);
        }
        throw;
    }
    FreeBuffers();
    mReadCompressed = copies[0];
    mReadPlain = copies[1];
    mWriteCompressed = copies[2];
    mWritePlain = copies[3];
    mInner = other.mInner;
    mReadBufferSize = other.mReadBufferSize;
    mWriteBufferSize = other.mWriteBufferSize;
    mReadCount = other.mReadCount;
    // Bytes other had gathered but not yet compressed are now pending in both streams, and each
    // will compress them. Both also point to the same inner stream.
    mWriteCount = other.mWriteCount;
    mReadOffset = other.mReadOffset;
    mWriteOffset = other.mWriteOffset;
    return *this;
}

// Groups the read fields for the shared buffer code. The callback passed along with it is
// ReadBlock, which refills this same buffer and sets its offset and count.
qz_detail::ReadSide QZ_TZipStream::ReadSideOf() {
    return {mReadPlain, mReadOffset, mReadCount};
}

qz_detail::WriteSide QZ_TZipStream::WriteSideOf() {
    return {mWritePlain, mWriteBufferSize, mWriteOffset, mWriteCount};
}

void QZ_TZipStream::RequireBound() const {
    if (mInner == nullptr) {
        QZ_THROW(QZ_EStreamIsNotBound);
    }
}

// Checked before a byte enters the buffer, so a finished or broken stream accepts nothing it could
// not deliver.
void QZ_TZipStream::RequireWritable() const {
    RequireBound();
    if (mWriteState == WriteState::kFinished) {
        QZ_THROW_MSG(QZ_EZipIOError, kFinished);
    }
    if (mWriteState == WriteState::kBroken) {
        QZ_THROW_MSG(QZ_EZipIOError, kBroken);
    }
}

bool QZ_TZipStream::Close() {
    RequireBound();
    // Ends the member before the inner stream is closed, as the trailer still has to be written to
    // it. After an earlier Finish this writes nothing.
    WriteBlock(true);
    // A flush that returns false leaves the inner stream open.
    return mInner->Flush() && mInner->Close();
}

bool QZ_TZipStream::Flush() {
    RequireBound();
    // Hands over the gathered bytes without ending the member. zlib runs with Z_NO_FLUSH and may
    // hold some of them back, so the inner stream is sure to have everything only after Finish or
    // Close.
    WriteBlock(false);
    return mInner->Flush();
}

bool QZ_TZipStream::Finish() {
    RequireBound();
    // Ends the member but keeps the inner stream open, so its owner can go on using it. Calling it
    // again only flushes the inner stream.
    WriteBlock(true);
    return mInner->Flush();
}

bool QZ_TZipStream::Readable() const {
    return mInner != nullptr && mInner->Readable();
}

bool QZ_TZipStream::Writable() const {
    return mInner != nullptr && mInner->Writable();
}

// The decompressed length is not known in advance, so a bound stream throws as well.
// ThrowAtEndOfMember catches this when one zip stream is read through another.
std::uint32_t QZ_TZipStream::Available() const {
    RequireBound();
    QZ_THROW(QZ_EStreamIsNotSeekable);
}

unsigned char QZ_TZipStream::Read() {
    RequireBound();
    // ReadBlock either leaves at least one byte or throws, so the access below needs no further
    // test.
    if (mReadOffset >= mReadCount) {
        ReadBlock();
    }
    return mReadPlain[mReadOffset++];
}

QZ_IStream& QZ_TZipStream::Read(void* buffer, std::uint32_t count) {
    RequireBound();
    ReadSideOf().ReadExactly(buffer, count, [this] { ReadBlock(); });
    return *this;
}

std::uint32_t QZ_TZipStream::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    RequireBound();
    // Asking for no minimum returns at once, even when max is larger and bytes are buffered.
    if (min == 0) {
        return 0;
    }
    return ReadSideOf().ReadRange(buffer, min, max, [this] { ReadBlock(); });
}

bool QZ_TZipStream::Skip(std::uint32_t count) {
    RequireBound();
    // Skips only within what is already decompressed. With 10 bytes left, Skip(12) returns false
    // and moves nothing. The unsigned difference relies on mReadOffset never passing mReadCount.
    if (count > mReadCount - mReadOffset) {
        return false;
    }
    mReadOffset += count;
    return true;
}

void QZ_TZipStream::ReadBlock() {
    if (mInflater == nullptr) {
        mInflater = NewInflater();
    }
    if (mReadCompressed == nullptr) {
        mReadCompressed = static_cast<unsigned char*>(QZ_Alloc(mReadBufferSize));
    }
    if (mReadPlain == nullptr) {
        mReadPlain = static_cast<unsigned char*>(QZ_Alloc(mReadBufferSize));
    }
    // Marks the buffer as empty before anything can throw, so a failed refill does not let old
    // bytes be read a second time.
    mReadOffset = mReadCount = 0;
    for (;;) {
        // Tested at the top so that the last bytes of a member are delivered first and the end is
        // reported by the next call. An empty member comes back here directly, as it produces
        // nothing.
        if (mInflateEnded) {
            ThrowAtEndOfMember();
        }
        // Input is fetched only when zlib has used up the last lot and holds no output back.
        // Fetching earlier could block, or report truncation, while decompressed bytes are still
        // waiting.
        if (mInflater->avail_in == 0 && !mOutputPending) {
            FetchCompressed();
        }
        mInflater->next_out = mReadPlain;
        mInflater->avail_out = mReadBufferSize;
        int const result = inflate(mInflater, Z_NO_FLUSH);
        std::uint32_t const produced = mReadBufferSize - mInflater->avail_out;
        if (result == Z_STREAM_END) {
            // From here on inflate is not called again until ResetStates.
            mInflateEnded = true;
        } else if (result == Z_BUF_ERROR && mInflater->avail_in == 0) {
            // Nothing was left inside the decompressor: it needs more input.
        } else if (result != Z_OK) {
            ThrowZlibError(result, ZlibText(mInflater));
        }
        // A completely filled buffer may mean that more output is waiting inside zlib. With a
        // 4096-byte buffer and 5000 bytes to deliver, the first call fills 4096 and sets this; the
        // next gets the other 904 without new input.
        mOutputPending = result == Z_OK && mInflater->avail_out == 0;
        // A round may yield nothing, for instance when the input held only part of the header; the
        // loop then goes on, as callers count on at least one byte.
        if (produced != 0) {
            mReadCount = produced;
            return;
        }
    }
}

void QZ_TZipStream::FetchCompressed() {
    std::uint32_t got = 0;
    try {
        // Asks for one byte at least and a full buffer at most, so a short delivery from the inner
        // stream is decompressed at once instead of waiting for more.
        got = mInner->Read(mReadCompressed, 1, mReadBufferSize);
    } catch (QZ_EStreamEndReached const&) {
        // An inner stream that throws at its end and one that returns 0 are treated alike below.
        got = 0;
    }
    if (got == 0) {
        // Nothing of a member read yet: the data is simply empty.
        if (mInflater->total_in == 0) {
            QZ_THROW_MSG(QZ_EStreamEndReached, kEndOfFile);
        }
        QZ_THROW_MSG(QZ_EZipDataIntegrityError, kTruncated);
    }
    mInflater->next_in = mReadCompressed;
    mInflater->avail_in = got;
}

void QZ_TZipStream::ThrowAtEndOfMember() const {
    // Bytes fetched together with the end of the member are still in avail_in; only when there are
    // none is the inner stream asked.
    bool trailing = mInflater->avail_in != 0;
    if (!trailing && mInner->Readable()) {
        // Streams that cannot tell what they hold (Available unsupported) count as empty.
        try {
            trailing = mInner->Available() != 0;
        } catch (QZ_EStreamException const&) {
        }
    }
    if (trailing) {
        QZ_THROW_MSG(QZ_EZipDataIntegrityError, kTrailing);
    }
    QZ_THROW_MSG(QZ_EStreamEndReached, kEndOfFile);
}

QZ_IStream& QZ_TZipStream::Write(unsigned char byte) {
    RequireWritable();
    // The callback empties the buffer through Flush, which sets mWriteCount back to 0. It flushes
    // the inner stream too, so larger write buffers mean fewer inner flushes.
    WriteSideOf().Put(byte, [this] { Flush(); });
    return *this;
}

QZ_IStream& QZ_TZipStream::Write(void const* buffer, std::uint32_t count) {
    RequireWritable();
    WriteSideOf().Put(buffer, count, [this] { Flush(); });
    return *this;
}

void QZ_TZipStream::WriteBlock(bool finish) {
    // With finish set it ends the gzip member, otherwise it only passes the gathered bytes to
    // zlib. Output is written to the inner stream one full or partly filled buffer at a time.
    if (mWriteState == WriteState::kBroken) {
        QZ_THROW_MSG(QZ_EZipIOError, kBroken);
    }
    // Without new bytes there is work only when ending a member that zlib has begun, since it may
    // still hold data and has to write the trailer. A stream never written to has no deflater and
    // so leaves the inner stream untouched.
    if (mWriteCount == 0 &&
        (!finish || mDeflater == nullptr || mWriteState == WriteState::kFinished)) {
        return;
    }
    if (mDeflater == nullptr) {
        mDeflater = NewDeflater();
    }
    if (mWriteCompressed == nullptr) {
        mWriteCompressed = static_cast<unsigned char*>(QZ_Alloc(mWriteBufferSize));
    }
    mDeflater->next_in = mWritePlain;
    mDeflater->avail_in = mWriteCount;
    int const mode = finish ? Z_FINISH : Z_NO_FLUSH;
    // Repeats as long as zlib fills the output buffer. With a 4096-byte buffer and 5000 bytes of
    // output, the first round writes 4096 and the second 904, where the space left over ends the
    // loop.
    for (;;) {
        mDeflater->next_out = mWriteCompressed;
        mDeflater->avail_out = mWriteBufferSize;
        int const result = deflate(mDeflater, mode);
        // Z_BUF_ERROR only says that this call had nothing to do.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            mWriteState = WriteState::kBroken;
            ThrowZlibError(result, ZlibText(mDeflater));
        }
        std::uint32_t const produced = mWriteBufferSize - mDeflater->avail_out;
        if (produced != 0) {
            try {
                mInner->Write(mWriteCompressed, produced);
            } catch (...) {
                // Part of this block may already be out and zlib has moved past it, so a retry
                // would damage the member. The state blocks further writes and keeps the
                // destructor from finishing.
                mWriteState = WriteState::kBroken;
                throw;
            }
        }
        // Output that exactly fills the buffer takes one more round, which produces nothing and
        // leaves avail_out above 0. When finishing, Z_STREAM_END comes once the trailer is out.
        if (result == Z_STREAM_END || mDeflater->avail_out != 0) {
            break;
        }
    }
    if (finish) {
        mWriteState = WriteState::kFinished;
    }
    // Reached only after all output was accepted, so the gathered bytes count as delivered from
    // here.
    mWriteOffset = mWriteCount = 0;
}
