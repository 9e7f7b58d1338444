// The byte-stream interface of the library. Every stream implements it: in-memory streams,
// filters (packing, text, buffering, compression) bound to another stream, files and sockets.
//
// Positions, sizes and counts are unsigned 32-bit byte counts from the start of the stream; a
// mark id is one byte, so a stream has 256 marks. A class claims its capabilities through the
// four queries and overrides exactly the operations it supports; the bodies given here answer
// false or throw the exception named after the missing capability, and change nothing.
//
// End of data, the one rule for every stream: a read that needs bytes the device will never
// deliver (the end of a memory buffer or file, a connection the peer has closed, the end of a
// compressed or concatenated input) throws QZ_EStreamEndReached, never a special value and
// never a device exception. A failure of the device itself (a reset connection, a time-out, an
// I/O error) throws the device's own exception and is never reported as the end. Filters pass
// both on unchanged; the text readers turn only QZ_EStreamEndReached into a short last result,
// so reading lines up to the end of a connection ends with its last line, then
// QZ_EStreamEndReached.
#ifndef QZ_ISTREAM_H
#define QZ_ISTREAM_H

#include <cstdint>

#include "qz_iinterface.h"

class QZ_IStream : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IStream)

    // Ends the use of the device (in-memory streams do nothing); true on success.
    virtual bool Close() = 0;
    // Hands output held back by the stream to the device; true on success.
    virtual bool Flush() = 0;

    virtual bool Readable() const;
    virtual bool Writable() const;
    virtual bool Markable() const;
    virtual bool Seekable() const;

    // Bytes that can be read now without waiting; exactly the bytes left for in-memory streams.
    virtual std::uint32_t Available() const;
    // True only when Available() is exactly the number of bytes left before the end, so a reader
    // may refuse a length claim larger than that before allocating for it. Streams over devices
    // that cannot tell (sockets, pipes, filters) keep the default.
    virtual bool AvailableIsExact() const;
    virtual unsigned char Read();
    // Exactly count bytes, or QZ_EStreamEndReached.
    virtual QZ_IStream& Read(void* buffer, std::uint32_t count);
    // At least min and at most max bytes; returns how many. Callers keep min <= max.
    virtual std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max);
    // False when fewer than count bytes are left.
    virtual bool Skip(std::uint32_t count);

    virtual QZ_IStream& Write(unsigned char byte);
    virtual QZ_IStream& Write(void const* buffer, std::uint32_t count);

    // The limit is accepted for callers' sake; no stream of the library uses it.
    virtual QZ_IStream& Mark(unsigned char id, std::uint32_t limit);
    virtual QZ_IStream& ClearMark(unsigned char id);
    virtual QZ_IStream& Rewind(unsigned char id);

    virtual std::uint32_t Position() const;
    // Moves to the absolute position and returns the previous one.
    virtual std::uint32_t Seek(std::uint32_t position);

  protected:
    QZ_IStream() = default;
    QZ_IStream(QZ_IStream const&) = default;
    QZ_IStream& operator=(QZ_IStream const&) = default;
};

#endif
