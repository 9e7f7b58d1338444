// A byte buffer in the binary packing format that is itself a packing and unpacking stream and
// a packable object: values are written into it and read back with the packing operators, and
// the whole buffer packs into another stream as one value (type id "QZ_TPackage"). Reading and
// writing share one position: values written at the end are read after Rewind(0).
#ifndef QZ_TPACKAGE_H
#define QZ_TPACKAGE_H

#include <cstdint>

#include "qz_ipackable.h"
#include "qz_ipacking.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_tobject.h"

class QZ_TPackage : public QZ_TObject,
                    public virtual QZ_IPackable,
                    public virtual QZ_IPacking,
                    public virtual QZ_IUnpacking {
    QZ_CLASS(QZ_TPackage)

    // Largest package body accepted from the wire. The memory stream counts in 32 bits, and a
    // declared size is refused before anything is allocated for it.
    static constexpr std::uint32_t kMaxUnpackedSize = 0x7FFFFFF0u;

    QZ_TPackage();
    // Reads the caller's bytes from position 0; the caller keeps the buffer alive, and the
    // package cannot grow beyond it.
    QZ_TPackage(unsigned char* buffer, std::uint32_t count);
    QZ_TPackage(QZ_TPackage const& other);
    ~QZ_TPackage() override;

    // Copies the other's bytes, size, position and marks.
    virtual QZ_TPackage& operator=(QZ_TPackage const& other);
    // Clear, then the packed value: the package holds exactly it, the position at its end.
    virtual QZ_TPackage& operator=(signed char v);
    virtual QZ_TPackage& operator=(short v);
    virtual QZ_TPackage& operator=(int v);
    virtual QZ_TPackage& operator=(long long v);
    virtual QZ_TPackage& operator=(unsigned char v);
    virtual QZ_TPackage& operator=(unsigned short v);
    virtual QZ_TPackage& operator=(unsigned int v);
    virtual QZ_TPackage& operator=(unsigned long long v);
    virtual QZ_TPackage& operator=(bool v);
    virtual QZ_TPackage& operator=(char v);
    virtual QZ_TPackage& operator=(float v);
    virtual QZ_TPackage& operator=(double v);
    virtual QZ_TPackage& operator=(QZ_IPackable const& object);
    using QZ_IPackable::operator=;

    // Size 0 (and position 0).
    virtual QZ_TPackage& Clear();
    // Moves the shared position.
    virtual QZ_TPackage& Rewind(std::uint32_t position);
    virtual std::uint32_t Size() const;
    virtual std::uint32_t Position() const;
    virtual QZ_TPackage& SetSize(std::uint32_t size);
    virtual unsigned char* Data();
    virtual unsigned char const* Data() const;
    // A copy of exactly these bytes, ready to be read from position 0.
    virtual QZ_TPackage& SetData(unsigned char const* bytes, std::uint32_t count);
    // Works on the caller's bytes from position 0 without growing.
    virtual QZ_TPackage& SetBuffer(unsigned char* buffer, std::uint32_t count);

    // Packing, forwarded to the data stream.
    QZ_IPacking& operator<<(signed char v) override;
    QZ_IPacking& operator<<(short v) override;
    QZ_IPacking& operator<<(int v) override;
    QZ_IPacking& operator<<(long long v) override;
    QZ_IPacking& operator<<(unsigned char v) override;
    QZ_IPacking& operator<<(unsigned short v) override;
    QZ_IPacking& operator<<(unsigned int v) override;
    QZ_IPacking& operator<<(unsigned long long v) override;
    QZ_IPacking& operator<<(bool v) override;
    QZ_IPacking& operator<<(char v) override;
    QZ_IPacking& operator<<(float v) override;
    QZ_IPacking& operator<<(double v) override;
    QZ_IPacking& operator<<(QZ_IPackable const& object) override;
    QZ_IPacking& WritePacket(void const* bytes, std::uint32_t n) override;
    QZ_IPacking& WriteRawPacket(void const* bytes, std::uint32_t n) override;
    QZ_IPacking& InsertClassHeader(char const* className) override;
    QZ_IPacking& InsertClassTrailer(char const* className) override;
    QZ_IPacking& WriteNull() override;

    // Unpacking, forwarded to the data stream.
    QZ_IUnpacking& operator>>(signed char& v) override;
    QZ_IUnpacking& operator>>(short& v) override;
    QZ_IUnpacking& operator>>(int& v) override;
    QZ_IUnpacking& operator>>(long long& v) override;
    QZ_IUnpacking& operator>>(unsigned char& v) override;
    QZ_IUnpacking& operator>>(unsigned short& v) override;
    QZ_IUnpacking& operator>>(unsigned int& v) override;
    QZ_IUnpacking& operator>>(unsigned long long& v) override;
    QZ_IUnpacking& operator>>(bool& v) override;
    QZ_IUnpacking& operator>>(char& v) override;
    QZ_IUnpacking& operator>>(float& v) override;
    QZ_IUnpacking& operator>>(double& v) override;
    QZ_IUnpacking& operator>>(QZ_IPackable& object) override;
    using QZ_IUnpacking::ReadPacket;
    std::uint32_t ReadPacket(void* buffer, std::uint32_t min, std::uint32_t max) override;
    QZ_IUnpacking& ReadRawPacket(void* buffer, std::uint32_t n) override;
    QZ_IUnpacking& ExtractClassHeader(char const* className) override;
    QZ_IUnpacking& ExtractClassTrailer(char const* className) override;
    QZ_IPackable* Extract(bool keepUnknown) override;
    QZ_IUnpacking& SkipData() override;
    // Exact: the bytes left after the position, pushed-back ones included.
    bool CanContain(std::uint64_t count) const override;
    unsigned char Peek() override;
    QZ_IUnpacking& Unread(unsigned char byte) override;

    // The value of that type at the current position.
    virtual operator signed char();
    virtual operator short();
    virtual operator int();
    virtual operator long long();
    virtual operator unsigned char();
    virtual operator unsigned short();
    virtual operator unsigned int();
    virtual operator unsigned long long();
    virtual operator bool();
    virtual operator char();
    virtual operator float();
    virtual operator double();
    // Extract keeping unknown classes; the caller owns the object.
    virtual operator QZ_IPackable*();

    // Size, then a packet of all bytes whatever the position.
    void QZ_Pack(QZ_IPacking& sink) const override;
    // Replaces the contents by the packed bytes; the position is then 0. A declared size above
    // kMaxUnpackedSize throws QZ_EWrongPacketSize before anything is allocated.
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    // Same size and bytes; positions do not count.
    bool QZ_IsIdent(QZ_IPackable const& other) const override;

    QZ_TMemoryStream& MemoryStream() { return mMemoryStream; }
    QZ_TDataStream& DataStream() { return mDataStream; }

  private:
    void ForgetPushedBack();

    QZ_TMemoryStream mMemoryStream;
    QZ_TDataStream mDataStream;
};

#endif
