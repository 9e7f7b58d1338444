// A filter stream that compresses what is written to it and decompresses what is read from it,
// over an inner stream that the caller owns and keeps alive.
//
// Written bytes leave through the inner stream as one gzip member (RFC 1952): deflate with a
// 32 KiB window, the default level and the gzip wrapper. Read bytes are the decompressed
// contents of gzip or zlib data (RFC 1952 or RFC 1950); the wrapper is told from the data. The
// two directions have buffers and compressor states of their own.
//
// Write side: nothing reaches the inner stream until written bytes are compressed, so a stream
// that was never written writes nothing, not even a header. Flush hands the buffered bytes to the
// compressor without a flush point (compressed bytes may stay inside it); Finish and Close end
// the member with its trailer. After a member is finished, writing throws QZ_EZipIOError until
// the stream is re-bound. When the inner stream fails during a write-out, the member has a gap:
// every later write, Flush and Finish throws QZ_EZipIOError until the stream is re-bound.
//
// Read side: the inner stream is read ahead in pieces of up to the read-buffer size, and the
// decompressed bytes delivered are never more than one read buffer ahead of the reader, so the
// memory used does not depend on how far the data expands. Corrupt data, a member cut short by
// the end of the inner stream, and bytes after the end of the member raise
// QZ_EZipDataIntegrityError; the end of a complete member raises QZ_EStreamEndReached
// ("End of file"), and so does an empty inner stream. Skip only moves inside the decompressed
// bytes already buffered (false otherwise, nothing moves); Available is not supported and throws
// QZ_EStreamIsNotSeekable.
//
// Not markable, not seekable. The destructor finishes the member when bound; a failure there
// cannot be reported, so callers who care call Finish or Close first.
#ifndef QZ_TZIPSTREAM_H
#define QZ_TZIPSTREAM_H

#include <cstdint>

#include "qz_istream.h"
#include "qz_tobject.h"

namespace qz_detail {
struct ReadSide;
struct WriteSide;
}  // namespace qz_detail

struct z_stream_s;

class QZ_TZipStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(QZ_TZipStream)

    // Every buffer size below this is raised to it.
    static constexpr std::uint32_t kMinimumBufferSize = 512;
    // Inflating through 512-byte buffers runs at about two thirds of zlib's own loop; from
    // 16 KiB on it keeps up.
    static constexpr std::uint32_t kDefaultBufferSize = 16384;

    // Unbound, both buffer sizes kDefaultBufferSize.
    QZ_TZipStream();
    QZ_TZipStream(std::uint32_t readBufferSize, std::uint32_t writeBufferSize);
    QZ_TZipStream(QZ_IStream& inner, std::uint32_t readBufferSize, std::uint32_t writeBufferSize);
    // Copies buffers and counters; the compressor states of the copy start afresh.
    QZ_TZipStream(QZ_TZipStream const& other);
    ~QZ_TZipStream() override;

    // Finishes the member on the old inner stream, then starts both directions afresh on the
    // new one. Buffers and sizes stay.
    virtual QZ_TZipStream& operator=(QZ_IStream& inner);
    virtual QZ_TZipStream& operator=(QZ_TZipStream const& other);

    bool Close() override;
    bool Flush() override;
    // Ends the gzip member (remaining data, then the trailer) and flushes the inner stream. A
    // second Finish adds nothing.
    virtual bool Finish();
    bool Readable() const override;
    bool Writable() const override;
    std::uint32_t Available() const override;
    unsigned char Read() override;
    QZ_IStream& Read(void* buffer, std::uint32_t count) override;
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override;
    bool Skip(std::uint32_t count) override;
    QZ_IStream& Write(unsigned char byte) override;
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override;

    std::uint32_t ReadBufferSize() const { return mReadBufferSize; }
    std::uint32_t WriteBufferSize() const { return mWriteBufferSize; }

  private:
    enum class WriteState : unsigned char { kOpen, kFinished, kBroken };

    qz_detail::ReadSide ReadSideOf();
    qz_detail::WriteSide WriteSideOf();
    void RequireBound() const;
    void RequireWritable() const;
    // Refills the decompressed bytes; at least one byte, or an exception.
    void ReadBlock();
    // Hands the buffered compressed bytes of the read side to the decompressor.
    void FetchCompressed();
    [[noreturn]] void ThrowAtEndOfMember() const;
    // Drains the written bytes through the compressor into the inner stream.
    void WriteBlock(bool finish);
    // Both directions start afresh: compressor states reset, buffered input dropped.
    void ResetStates();
    void FreeBuffers();

    QZ_IStream* mInner = nullptr;
    unsigned char* mReadCompressed = nullptr;
    unsigned char* mReadPlain = nullptr;
    unsigned char* mWriteCompressed = nullptr;
    unsigned char* mWritePlain = nullptr;
    std::uint32_t mReadBufferSize = kDefaultBufferSize;
    std::uint32_t mWriteBufferSize = kDefaultBufferSize;
    std::uint32_t mReadCount = 0;
    std::uint32_t mWriteCount = 0;
    std::uint32_t mReadOffset = 0;
    std::uint32_t mWriteOffset = 0;
    z_stream_s* mInflater = nullptr;
    z_stream_s* mDeflater = nullptr;
    // The decompressor reported the end of the member.
    bool mInflateEnded = false;
    // The last inflate filled the whole output buffer, so it may hold more output without
    // needing further input.
    bool mOutputPending = false;
    WriteState mWriteState = WriteState::kOpen;
};

#endif
