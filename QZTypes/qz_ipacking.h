// The writing and reading interfaces of the binary packing format. QZ_TDataStream implements
// both; the format itself is documented where that class is implemented.
#ifndef QZ_IPACKING_H
#define QZ_IPACKING_H

#include <cstdint>

#include "qz_iinterface.h"

class QZ_IPackable;
class QZ_TMemoryStream;

class QZ_IPacking : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IPacking)

    virtual QZ_IPacking& operator<<(signed char v) = 0;
    virtual QZ_IPacking& operator<<(short v) = 0;
    virtual QZ_IPacking& operator<<(int v) = 0;
    virtual QZ_IPacking& operator<<(long long v) = 0;
    virtual QZ_IPacking& operator<<(unsigned char v) = 0;
    virtual QZ_IPacking& operator<<(unsigned short v) = 0;
    virtual QZ_IPacking& operator<<(unsigned int v) = 0;
    virtual QZ_IPacking& operator<<(unsigned long long v) = 0;
    virtual QZ_IPacking& operator<<(bool v) = 0;
    virtual QZ_IPacking& operator<<(char v) = 0;
    virtual QZ_IPacking& operator<<(float v) = 0;
    virtual QZ_IPacking& operator<<(double v) = 0;
    virtual QZ_IPacking& operator<<(QZ_IPackable const& object) = 0;
    virtual QZ_IPacking& WritePacket(void const* bytes, std::uint32_t n) = 0;
    // The bytes alone, without tag or length; the reader must know the count.
    virtual QZ_IPacking& WriteRawPacket(void const* bytes, std::uint32_t n) = 0;
    virtual QZ_IPacking& WriteNull() = 0;
    virtual QZ_IPacking& InsertClassHeader(char const* className) = 0;
    virtual QZ_IPacking& InsertClassTrailer(char const* className) = 0;
    // Where the target is one piece of memory: room for count raw bytes at the write position,
    // which the caller fills at once, as WriteRawPacket of them would have written them. Null
    // (nothing written) for every other target; the caller then writes as usual.
    virtual unsigned char* RawWriteWindow(std::uint32_t) { return nullptr; }
    // The memory stream whose windows RawWriteWindow hands out right now, for a writer that
    // fills many windows in a row with nothing else between them; null where there are none.
    // Fetched again after any other write.
    virtual QZ_TMemoryStream* RawWindowMemory() { return nullptr; }
};

class QZ_IUnpacking : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IUnpacking)

    virtual QZ_IUnpacking& operator>>(signed char& v) = 0;
    virtual QZ_IUnpacking& operator>>(short& v) = 0;
    virtual QZ_IUnpacking& operator>>(int& v) = 0;
    virtual QZ_IUnpacking& operator>>(long long& v) = 0;
    virtual QZ_IUnpacking& operator>>(unsigned char& v) = 0;
    virtual QZ_IUnpacking& operator>>(unsigned short& v) = 0;
    virtual QZ_IUnpacking& operator>>(unsigned int& v) = 0;
    virtual QZ_IUnpacking& operator>>(unsigned long long& v) = 0;
    virtual QZ_IUnpacking& operator>>(bool& v) = 0;
    virtual QZ_IUnpacking& operator>>(char& v) = 0;
    virtual QZ_IUnpacking& operator>>(float& v) = 0;
    virtual QZ_IUnpacking& operator>>(double& v) = 0;
    virtual QZ_IUnpacking& operator>>(QZ_IPackable& object) = 0;
    // Reads a packet of exactly n bytes (the three-argument form with min == max == n).
    virtual std::uint32_t ReadPacket(void* buffer, std::uint32_t n);
    // Reads a packet of min..max bytes and returns its size.
    virtual std::uint32_t ReadPacket(void* buffer, std::uint32_t min, std::uint32_t max) = 0;
    // Exactly n bytes without tag or length (the counterpart of WriteRawPacket).
    virtual QZ_IUnpacking& ReadRawPacket(void* buffer, std::uint32_t n) = 0;
    virtual QZ_IUnpacking& ExtractClassHeader(char const* className) = 0;
    virtual QZ_IUnpacking& ExtractClassTrailer(char const* className) = 0;
    // A new object owned by the caller, created by its class code or name; null for a packed null.
    virtual QZ_IPackable* Extract(bool keepUnknown) = 0;
    QZ_IPackable* operator*() { return Extract(true); }
    QZ_IPackable* operator->() { return Extract(true); }
    virtual QZ_IUnpacking& SkipData() = 0;
    // False when the data left cannot hold count more bytes, as far as the source can tell.
    // Readers check a length taken from the wire with it before they allocate for it; this
    // default only refuses lengths beyond kMaxUncheckedLength.
    virtual bool CanContain(std::uint64_t count) const;
    static constexpr std::uint64_t kMaxUncheckedLength = std::uint64_t{256} << 20;
    virtual unsigned char Peek() = 0;
    virtual QZ_IUnpacking& Unread(unsigned char byte) = 0;
    // Where the source is one piece of memory holding count more bytes: those bytes, read as
    // ReadRawPacket would have read them. Null (nothing read) otherwise, also when fewer bytes
    // are left; the caller then reads as usual.
    virtual unsigned char const* RawReadWindow(std::uint32_t) { return nullptr; }
    // The same bytes left unread: the next read still delivers them. Null as above.
    virtual unsigned char const* RawPeekWindow(std::uint32_t) { return nullptr; }
    // The memory stream whose windows RawReadWindow and RawPeekWindow hand out right now, for a
    // reader that takes many windows in a row with nothing else between them; null where there
    // are none. Fetched again after any other read.
    virtual QZ_TMemoryStream* RawWindowMemory() { return nullptr; }
    // For a source that bounds the objects one read may make (where a few bytes of input would
    // otherwise make millions of nodes): readers count there each object they read in place,
    // without operator>> or Extract, which count their own; and a container announces the count
    // of entries it is about to read, each of which makes an object at least, so that a count
    // beyond the bound is refused before any entry is made. A source without bound ignores both.
    virtual void CountObjects(std::uint32_t) {}
    virtual void ExpectObjects(std::uint64_t) {}
};

#endif
