// A readable, writable, markable and seekable stream over bytes in memory: either an own buffer
// that grows on demand, or a caller's buffer that is never freed (optionally replaced by a
// larger one from an expander function, or by an own copy when it is too small).
//
// Every write ends the stream at the end of that write: size = position + count. A position may
// lie past the size after Seek or Rewind; reads then throw QZ_EStreamEndReached.
#ifndef QZ_TMEMORYSTREAM_H
#define QZ_TMEMORYSTREAM_H

#include <cstdint>

#include "qz_istream.h"
#include "qz_tobject.h"

class QZ_TMemoryStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(QZ_TMemoryStream)

    // Supplies a larger caller-side buffer. It receives the stream (Data() is still the old
    // buffer, Position() where the write starts) and the capacity wanted, which it may change
    // to what it really provides; it carries the old bytes over itself. Null: out of memory.
    using Expander = void* (*)(QZ_TMemoryStream& stream, std::uint32_t& capacity);

    QZ_TMemoryStream();
    // Works on the caller's buffer; to read a caller's bytes pass capacity == size.
    QZ_TMemoryStream(void* buffer, std::uint32_t capacity, std::uint32_t size,
                     Expander expander = nullptr);
    // Shares a caller's buffer of the source, duplicates an own one.
    QZ_TMemoryStream(QZ_TMemoryStream& other);
    // Always an own copy.
    QZ_TMemoryStream(QZ_TMemoryStream const& other);
    ~QZ_TMemoryStream() override;

    virtual QZ_TMemoryStream& operator=(QZ_TMemoryStream& other);
    virtual QZ_TMemoryStream& operator=(QZ_TMemoryStream const& other);
    // Drops an own buffer and the marks, then works on the caller's buffer from position 0.
    virtual QZ_TMemoryStream& SetBuffer(void* buffer, std::uint32_t capacity, std::uint32_t size,
                                        Expander expander = nullptr);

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
    QZ_IStream& ClearMark(unsigned char id) override;
    QZ_IStream& Rewind(unsigned char id) override;
    std::uint32_t Position() const override;
    std::uint32_t Seek(std::uint32_t position) override;

    // Valid until the next operation that grows, clears or replaces the buffer.
    virtual unsigned char* Data();
    virtual unsigned char const* Data() const;
    // At or past the size: extends the stream to index + 1 as a write would.
    virtual unsigned char& operator[](std::uint32_t index);
    // At or past the size: QZ_EStreamEndReached.
    virtual unsigned char const& operator[](std::uint32_t index) const;
    virtual std::uint32_t Size() const;
    // Becomes an empty own stream; a caller's buffer is forgotten, not freed.
    virtual QZ_TMemoryStream& Clear();
    // Marks are kept; a position past the new size is pulled back to it.
    virtual QZ_TMemoryStream& SetSize(std::uint32_t size);
    virtual bool CopyIfNeeded() const;
    virtual QZ_TMemoryStream& SetCopyIfNeeded(bool copy);
    // Makes room for count bytes at the position and sets the size to position + count. On
    // failure nothing changes.
    virtual QZ_TMemoryStream& ExpandIfNeeded(std::uint32_t count);

    // Direct access for a filter that has checked that the stream is exactly this class (not a
    // derived one) and so may bypass the virtual calls. WriteWindow makes room for count bytes
    // as a write of them would (the size becomes the new position) and moves past them; the
    // caller fills them before anything else touches the stream. ReadWindow gives the next
    // count bytes and moves past them, or null (nothing moved) when fewer are left.
    unsigned char* WriteWindow(std::uint32_t count) {
        std::uint64_t const end = std::uint64_t{mPosition} + count;
        if (end > mCapacity || mBuffer == nullptr) {
            Grow(end);
        } else {
            mSize = static_cast<std::uint32_t>(end);
        }
        unsigned char* const window = mBuffer + mPosition;
        mPosition = static_cast<std::uint32_t>(end);
        return window;
    }
    unsigned char const* ReadWindow(std::uint32_t count) {
        unsigned char const* const window = PeekWindow(count);
        if (window != nullptr) {
            mPosition += count;
        }
        return window;
    }
    // The next count bytes without moving past them, or null when fewer are left.
    unsigned char const* PeekWindow(std::uint32_t count) const {
        if (mPosition > mSize || mSize - mPosition < count) {
            return nullptr;
        }
        return mBuffer + mPosition;
    }

    // The bytes a ReadWindow may give: from the position to the size, 0 past it.
    std::uint32_t BytesLeft() const { return mPosition < mSize ? mSize - mPosition : 0; }
    std::uint32_t Capacity() const { return mCapacity; }
    bool OwnsBuffer() const { return mOwnsBuffer; }

  private:
    void Release();
    void CopyFrom(QZ_TMemoryStream const& other, bool share);
    // Room for the stream to end at needed; size = needed.
    void Grow(std::uint64_t needed);

    bool mOwnsBuffer = true;
    bool mCopyIfNeeded = false;
    std::uint32_t mPosition = 0;
    std::uint32_t mSize = 0;
    std::uint32_t mCapacity = 0;
    unsigned char* mBuffer = nullptr;
    std::uint32_t* mMarks = nullptr;
    Expander mExpander = nullptr;
};

#endif
