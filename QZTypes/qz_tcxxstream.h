// Lets code that works on QZ_IStream read from and write to a standard library stream (an
// input-output, input or output stream) that the caller owns and keeps alive.
//
// The adapter keeps no buffer: every operation is one call on the standard stream followed by a
// look at its state flags, which decides between success and an exception. It never clears the
// flags, so once the standard stream has failed, every later operation fails too. An unbound
// adapter throws QZ_EStreamIsNotBound from every operation but Markable and Seekable; neither
// re-binding nor destruction flushes or closes the standard stream.
#ifndef QZ_TCXXSTREAM_H
#define QZ_TCXXSTREAM_H

#include <cstdint>
#include <iosfwd>

#include "qz_istream.h"
#include "qz_tobject.h"

class QZ_TCxxStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(QZ_TCxxStream)

    enum class Kind : std::uint8_t { kNone = 0, kInputOutput = 1, kInput = 2, kOutput = 3 };

    QZ_TCxxStream();
    explicit QZ_TCxxStream(std::iostream& stream);
    explicit QZ_TCxxStream(std::istream& stream);
    explicit QZ_TCxxStream(std::ostream& stream);
    QZ_TCxxStream(QZ_TCxxStream const& other);
    ~QZ_TCxxStream() override;

    virtual QZ_TCxxStream& operator=(std::iostream& stream);
    virtual QZ_TCxxStream& operator=(std::istream& stream);
    virtual QZ_TCxxStream& operator=(std::ostream& stream);
    virtual QZ_TCxxStream& operator=(QZ_TCxxStream const& other);

    // Flush; the standard stream stays open.
    bool Close() override;
    // Flushes the output side; true whatever the flush did.
    bool Flush() override;
    bool Readable() const override;
    bool Writable() const override;
    bool Markable() const override;
    bool Seekable() const override;
    // 1 while the input side's state flags are all clear, else 0 (0 for an output stream).
    std::uint32_t Available() const override;
    // QZ_EStreamEndReached when the get yields no byte.
    unsigned char Read() override;
    // QZ_EStreamIOError when fewer than count bytes arrive.
    QZ_IStream& Read(void* buffer, std::uint32_t count) override;
    // One read of max bytes (waits for max bytes or the end of the data); QZ_EStreamIOError when
    // fewer than min arrive.
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override;
    // Moves the position forward (the output position first for an input-output stream);
    // QZ_EStreamIOError when a state flag is set afterwards.
    bool Skip(std::uint32_t count) override;
    QZ_IStream& Write(unsigned char byte) override;
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override;

    Kind BoundKind() const { return mKind; }

  private:
    void RequireBound() const;
    std::istream& Input() const;
    std::ostream& Output() const;

    Kind mKind = Kind::kNone;
    std::istream* mIn = nullptr;
    std::ostream* mOut = nullptr;
};

#endif
