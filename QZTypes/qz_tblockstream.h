// A readable, writable, markable and seekable stream over a QZ_TDataBlock: its own (made on
// the first write, or a copy of a caller's block) or a caller's block that it borrows.
//
// Unlike the memory stream, writes never shorten the data: a write inside the data overwrites
// and the size stays.
#ifndef QZ_TBLOCKSTREAM_H
#define QZ_TBLOCKSTREAM_H

#include <cstdint>

#include "qz_istream.h"
#include "qz_tobject.h"

class QZ_TDataBlock;

class QZ_TBlockStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(QZ_TBlockStream)

    QZ_TBlockStream();
    // Borrows the caller's block, which must outlive the stream's use of it.
    explicit QZ_TBlockStream(QZ_TDataBlock& block);
    // Owns a copy of the block.
    explicit QZ_TBlockStream(QZ_TDataBlock const& block);
    QZ_TBlockStream(QZ_TBlockStream& other);
    QZ_TBlockStream(QZ_TBlockStream const& other);
    ~QZ_TBlockStream() override;

    // Owns a copy of an own block of the source, borrows a block the source borrows.
    virtual QZ_TBlockStream& operator=(QZ_TBlockStream& other);
    // Always owns a copy of the source's block.
    virtual QZ_TBlockStream& operator=(QZ_TBlockStream const& other);
    virtual QZ_TBlockStream& operator=(QZ_TDataBlock& block);
    virtual QZ_TBlockStream& operator=(QZ_TDataBlock const& block);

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

    // Both forms first create an own empty block when there is none.
    virtual QZ_TDataBlock& DataBlock();
    virtual QZ_TDataBlock const& DataBlock() const;
    virtual std::uint32_t Size() const;
    // Empties the block (a borrowed one too), drops the marks, position 0.
    virtual QZ_TBlockStream& Clear();
    // Truncates or extends the block to exactly size bytes; drops the marks.
    virtual QZ_TBlockStream& SetSize(std::uint32_t size);

  private:
    void Release();
    void Assign(QZ_TBlockStream const& other, bool keepBorrowing);
    QZ_TDataBlock& EnsureBlock() const;

    mutable bool mOwnsBlock = true;
    mutable QZ_TDataBlock* mBlock = nullptr;
    std::uint32_t mPosition = 0;
    std::uint32_t* mMarks = nullptr;
};

#endif
