// A filter stream with a read buffer and a write buffer in front of a bound stream, which the
// caller owns and keeps alive; it is never closed by the buffered stream's destructor.
//
// Reads fetch the bound stream in blocks of up to the read-buffer size; written bytes collect in
// the write buffer and reach the bound stream when it is full and on Flush, Close, Seek,
// re-binding, assignment and destruction. The stream claims the capabilities of the bound stream;
// marks exist exactly when the bound stream can seek, since a mark is a position reached by
// Seek. Buffer sizes are 4096 bytes by default; a requested size of 256 or less becomes 256.
//
// Position rule: the stream remembers the direction of its last read, skip or write. Position()
// is the read side (the block start plus the bytes delivered from it) after a read or skip, the
// write side (where the next written byte belongs) after a write, and the bound position after
// binding or Seek, when both sides agree. Over a seekable bound stream a change of direction
// first brings the bound stream to the logical position: a write after reads drops the bytes
// read ahead and seeks back to the last byte delivered; a read after writes hands the collected
// bytes on first. Over a stream that cannot seek the two sides stay independent (a socket's
// input and output), and collected bytes wait for Flush.
//
// A Flush that fails in the destructor cannot be reported; callers who care call Flush first.
#ifndef QZ_TBUFFEREDSTREAM_H
#define QZ_TBUFFEREDSTREAM_H

#include <cstdint>

#include "qz_istream.h"
#include "qz_tobject.h"

namespace qz_detail {
struct ReadSide;
struct WriteSide;
}  // namespace qz_detail

class QZ_TBufferedStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(QZ_TBufferedStream)

    static constexpr std::uint32_t kDefaultBufferSize = 4096;
    // Requested sizes up to this one become this one.
    static constexpr std::uint32_t kMinimumBufferSize = 256;

    QZ_TBufferedStream();
    QZ_TBufferedStream(std::uint32_t readBufferSize, std::uint32_t writeBufferSize);
    QZ_TBufferedStream(QZ_IStream& stream, std::uint32_t readBufferSize = kDefaultBufferSize,
                       std::uint32_t writeBufferSize = kDefaultBufferSize);
    // Shares the bound stream; duplicates buffers, counters and marks.
    QZ_TBufferedStream(QZ_TBufferedStream const& other);
    ~QZ_TBufferedStream() override;

    // Flushes, then binds the stream at its current position. Buffers and marks are kept.
    virtual QZ_TBufferedStream& operator=(QZ_IStream& stream);
    virtual QZ_TBufferedStream& operator=(QZ_TBufferedStream const& other);

    bool Close() override;
    bool Flush() override;
    bool Readable() const override;
    bool Writable() const override;
    bool Markable() const override;
    bool Seekable() const override;
    std::uint32_t Available() const override;
    bool AvailableIsExact() const override;
    unsigned char Read() override;
    QZ_IStream& Read(void* buffer, std::uint32_t count) override;
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override;
    bool Skip(std::uint32_t count) override;
    QZ_IStream& Write(unsigned char byte) override;
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override;
    QZ_IStream& Mark(unsigned char id, std::uint32_t limit) override;
    // Does nothing before the first Mark.
    QZ_IStream& ClearMark(unsigned char id) override;
    QZ_IStream& Rewind(unsigned char id) override;
    std::uint32_t Position() const override;
    std::uint32_t Seek(std::uint32_t position) override;

    std::uint32_t ReadBufferSize() const { return mReadBufferSize; }
    std::uint32_t WriteBufferSize() const { return mWriteBufferSize; }

  private:
    enum class Direction : unsigned char { kNone, kRead, kWrite };

    // Refills the read buffer from the bound stream (at least one byte, or QZ_EStreamEndReached).
    void ReadBlock();
    // Hands the collected bytes to the bound stream.
    void WriteBlock();

    qz_detail::ReadSide ReadSideOf();
    qz_detail::WriteSide WriteSideOf();
    void RequireBound() const;
    void RequireMarkable() const;
    void BeginRead();
    void BeginWrite();
    void Restart(std::uint32_t base);
    void FreeAll();

    QZ_IStream* mStream = nullptr;
    unsigned char* mReadBuffer = nullptr;
    unsigned char* mWriteBuffer = nullptr;
    std::uint32_t mReadBufferSize = kDefaultBufferSize;
    std::uint32_t mWriteBufferSize = kDefaultBufferSize;
    std::uint32_t mReadCount = 0;
    std::uint32_t mWriteCount = 0;
    std::uint32_t mReadOffset = 0;
    std::uint32_t mWriteOffset = 0;
    std::uint32_t mReadBase = 0;
    std::uint32_t mWriteBase = 0;
    std::uint32_t* mMarks = nullptr;
    Direction mDirection = Direction::kNone;
};

#endif
