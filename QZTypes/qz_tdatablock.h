// A growable byte block that is also a packable, human-readable object of the library. The
// packing stream records the bytes of objects of unknown classes into one.
//
// The capacity grows in multiples of 1024 and never falls below the size. Bytes between an old
// size and a larger new one (operator[], SetAt past the end, SetData without source) are left
// as the buffer held them.
#ifndef QZ_TDATABLOCK_H
#define QZ_TDATABLOCK_H

#include <cstdint>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_tobject.h"

class QZ_TDataBlock : public QZ_TObject,
                      public virtual QZ_IPackable,
                      public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TDataBlock)

    QZ_TDataBlock();
    QZ_TDataBlock(QZ_TDataBlock const& other);
    QZ_TDataBlock(QZ_TDataBlock&& other) noexcept;
    ~QZ_TDataBlock() override;

    using QZ_IPackable::operator=;
    virtual QZ_TDataBlock& operator=(QZ_TDataBlock const& other);
    virtual QZ_TDataBlock& operator=(QZ_TDataBlock&& other) noexcept;
    // Same size and same bytes.
    virtual bool operator==(QZ_TDataBlock const& other) const;

    virtual unsigned char* Data();
    virtual unsigned char const* Data() const;
    // Hands the bytes to the caller (who frees them with QZ_Free) and leaves the block empty.
    virtual unsigned char* StealData();
    // Grows the block to index + 1 when the index is at or past the size.
    virtual unsigned char& operator[](std::uint32_t index);
    virtual QZ_TDataBlock& SetAt(std::uint32_t offset, void const* source, std::uint32_t count);
    virtual QZ_TDataBlock& Append(unsigned char byte);
    virtual QZ_TDataBlock& Append(void const* source, std::uint32_t count);
    virtual std::uint32_t Size() const;
    // Shortens to at most size bytes; capacity and bytes are kept.
    virtual QZ_TDataBlock& Trunc(std::uint32_t size);
    // Size becomes count; bytes are copied only when a source is given.
    virtual QZ_TDataBlock& SetData(void const* source, std::uint32_t count);

    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    bool QZ_HRMultiLine() const override;
    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;

    std::uint32_t Capacity() const { return mCapacity; }

  private:
    // Reallocates to newCapacity (64-bit, so that a rounded size cannot wrap).
    void Reserve(std::uint64_t newCapacity);

    std::uint32_t mSize = 0;
    std::uint32_t mCapacity = 0;
    unsigned char* mData = nullptr;
};

#endif
