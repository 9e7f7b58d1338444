// Packed body of a QZ_TPackage (type id "QZ_TPackage", written in the type-id form):
//
//   07 size:u32be          the byte count, as the packing writes an unsigned int
//   0F size:u32be bytes    a packet of all the bytes, whatever the read position
//
// Unpacking refuses a size above kMaxUnpackedSize, or a packet whose own size differs from the
// declared one, with QZ_EWrongPacketSize. The bytes are then read in slices, so the memory held
// grows with the bytes that really arrive, never with what the sender claims.
#include "qz_tpackage.h"

#include <cstring>

#include "qz_exceptions.h"
#include "qz_tclass.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tpackage";

// The 0F that QZ_Unpack requires in front of the packet's size.
constexpr unsigned char kPacketTag = 15;
// The most QZ_Unpack grows the memory by before the bytes for it have been read: 150000 bytes
// arrive as 65536, 65536 and 18928.
constexpr std::uint32_t kSlice = 64 * 1024;
}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TPackage, QZ_TObject, QZ_IPackable, QZ_IPacking, QZ_IUnpacking)

QZ_TPackage::QZ_TPackage() : mMemoryStream(), mDataStream(mMemoryStream) {}

QZ_TPackage::QZ_TPackage(unsigned char* buffer, std::uint32_t count)
    : mMemoryStream(buffer, count, count, nullptr), mDataStream(mMemoryStream) {}

// The data stream is bound to this package's own memory stream, not copied from the other, which
// would tie the two packages together. Bytes the other's data stream holds back are therefore not
// taken over.
QZ_TPackage::QZ_TPackage(QZ_TPackage const& other)
    : QZ_TObject(), mMemoryStream(other.mMemoryStream), mDataStream(mMemoryStream) {}

QZ_TPackage::~QZ_TPackage() = default;

QZ_TPackage& QZ_TPackage::operator=(QZ_TPackage const& other) {
    // Assigning a package to itself changes nothing, so even its held-back bytes stay.
    if (&other != this) {
        mMemoryStream = other.mMemoryStream;
        ForgetPushedBack();
    }
    return *this;
}

// Bytes the data stream holds back (after a Peek or an Unread) belong to the old contents or
// the old position; binding it again to the same memory stream drops them.
void QZ_TPackage::ForgetPushedBack() {
    mDataStream = static_cast<QZ_IStream&>(mMemoryStream);
}

// Assigning a value replaces the whole contents with that one packed value. The old contents are
// gone before packing starts, so an exception from packing does not bring them back.
#define QZ_PACKAGE_ASSIGN(T)                   \
    QZ_TPackage& QZ_TPackage::operator=(T v) { \
        Clear();                               \
        static_cast<QZ_IPacking&>(*this) << v; \
        return *this;                          \
    }

QZ_PACKAGE_ASSIGN(signed char)
QZ_PACKAGE_ASSIGN(short)
QZ_PACKAGE_ASSIGN(int)
QZ_PACKAGE_ASSIGN(long long)
QZ_PACKAGE_ASSIGN(unsigned char)
QZ_PACKAGE_ASSIGN(unsigned short)
QZ_PACKAGE_ASSIGN(unsigned int)
QZ_PACKAGE_ASSIGN(unsigned long long)
QZ_PACKAGE_ASSIGN(bool)
QZ_PACKAGE_ASSIGN(char)
QZ_PACKAGE_ASSIGN(float)
QZ_PACKAGE_ASSIGN(double)
QZ_PACKAGE_ASSIGN(QZ_IPackable const&)

#undef QZ_PACKAGE_ASSIGN

QZ_TPackage& QZ_TPackage::Clear() {
    mMemoryStream.SetSize(0);
    // Otherwise a byte held back from the old contents could be read as the first of the new ones.
    ForgetPushedBack();
    return *this;
}

QZ_TPackage& QZ_TPackage::Rewind(std::uint32_t position) {
    // Seek first, then drop: after Unread(7) and Rewind(0) the next read must give the first byte
    // of the memory, not the 7.
    mDataStream.Seek(position);
    ForgetPushedBack();
    return *this;
}

std::uint32_t QZ_TPackage::Size() const {
    return mMemoryStream.Size();
}

std::uint32_t QZ_TPackage::Position() const {
    // The memory stream's own position, with no correction for bytes the data stream holds back.
    return mMemoryStream.Position();
}

QZ_TPackage& QZ_TPackage::SetSize(std::uint32_t size) {
    mMemoryStream.SetSize(size);
    return *this;
}

unsigned char* QZ_TPackage::Data() {
    return mMemoryStream.Data();
}

unsigned char const* QZ_TPackage::Data() const {
    return mMemoryStream.Data();
}

QZ_TPackage& QZ_TPackage::SetData(unsigned char const* bytes, std::uint32_t count) {
    // Emptied first, so that 3 new bytes over 10 old ones leave no tail of 7.
    mMemoryStream.SetSize(0);
    mMemoryStream.Write(bytes, count);
    // Writing moves the stream past the new bytes; reading has to start at the first of them.
    mDataStream.Seek(0);
    ForgetPushedBack();
    return *this;
}

QZ_TPackage& QZ_TPackage::SetBuffer(unsigned char* buffer, std::uint32_t count) {
    // Hands the pointer itself to the memory stream, where SetData writes the bytes through it.
    mMemoryStream.SetBuffer(buffer, count, count, nullptr);
    ForgetPushedBack();
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Packing and unpacking through the package: the data stream does the work.

#define QZ_PACKAGE_WRITE(T)                          \
    QZ_IPacking& QZ_TPackage::operator<<(T v) {      \
        static_cast<QZ_IPacking&>(mDataStream) << v; \
        return *this;                                \
    }
// Returns the package rather than the data stream, so a chain of reads keeps going through the
// package.
#define QZ_PACKAGE_READ(T)                             \
    QZ_IUnpacking& QZ_TPackage::operator>>(T& v) {     \
        static_cast<QZ_IUnpacking&>(mDataStream) >> v; \
        return *this;                                  \
    }
// A conversion is a read: it takes the next value from the current position and moves on, so
// converting twice to int gives two successive values, not the same one twice. The order of
// conversions must match the order of packing.
#define QZ_PACKAGE_CONVERT(T)                    \
    QZ_TPackage::operator T() {                  \
        T v{};                                   \
        static_cast<QZ_IUnpacking&>(*this) >> v; \
        return v;                                \
    }

QZ_PACKAGE_WRITE(signed char)
QZ_PACKAGE_WRITE(short)
QZ_PACKAGE_WRITE(int)
QZ_PACKAGE_WRITE(long long)
QZ_PACKAGE_WRITE(unsigned char)
QZ_PACKAGE_WRITE(unsigned short)
QZ_PACKAGE_WRITE(unsigned int)
QZ_PACKAGE_WRITE(unsigned long long)
QZ_PACKAGE_WRITE(bool)
QZ_PACKAGE_WRITE(char)
QZ_PACKAGE_WRITE(float)
QZ_PACKAGE_WRITE(double)
QZ_PACKAGE_WRITE(QZ_IPackable const&)

QZ_PACKAGE_READ(signed char)
QZ_PACKAGE_READ(short)
QZ_PACKAGE_READ(int)
QZ_PACKAGE_READ(long long)
QZ_PACKAGE_READ(unsigned char)
QZ_PACKAGE_READ(unsigned short)
QZ_PACKAGE_READ(unsigned int)
QZ_PACKAGE_READ(unsigned long long)
QZ_PACKAGE_READ(bool)
QZ_PACKAGE_READ(char)
QZ_PACKAGE_READ(float)
QZ_PACKAGE_READ(double)
QZ_PACKAGE_READ(QZ_IPackable)

QZ_PACKAGE_CONVERT(signed char)
QZ_PACKAGE_CONVERT(short)
QZ_PACKAGE_CONVERT(int)
QZ_PACKAGE_CONVERT(long long)
QZ_PACKAGE_CONVERT(unsigned char)
QZ_PACKAGE_CONVERT(unsigned short)
QZ_PACKAGE_CONVERT(unsigned int)
QZ_PACKAGE_CONVERT(unsigned long long)
QZ_PACKAGE_CONVERT(bool)
QZ_PACKAGE_CONVERT(char)
QZ_PACKAGE_CONVERT(float)
QZ_PACKAGE_CONVERT(double)

#undef QZ_PACKAGE_WRITE
#undef QZ_PACKAGE_READ
#undef QZ_PACKAGE_CONVERT

QZ_IPacking& QZ_TPackage::WritePacket(void const* bytes, std::uint32_t n) {
    // This and the calls below go to the data stream, not straight to the memory stream, so that
    // they share its held-back bytes and its packed format with the operators above.
    mDataStream.WritePacket(bytes, n);
    return *this;
}

QZ_IPacking& QZ_TPackage::WriteRawPacket(void const* bytes, std::uint32_t n) {
    mDataStream.WriteRawPacket(bytes, n);
    return *this;
}

QZ_IPacking& QZ_TPackage::InsertClassHeader(char const* className) {
    mDataStream.InsertClassHeader(className);
    return *this;
}

QZ_IPacking& QZ_TPackage::InsertClassTrailer(char const* className) {
    mDataStream.InsertClassTrailer(className);
    return *this;
}

QZ_IPacking& QZ_TPackage::WriteNull() {
    mDataStream.WriteNull();
    return *this;
}

std::uint32_t QZ_TPackage::ReadPacket(void* buffer, std::uint32_t min, std::uint32_t max) {
    return mDataStream.ReadPacket(buffer, min, max);
}

QZ_IUnpacking& QZ_TPackage::ReadRawPacket(void* buffer, std::uint32_t n) {
    mDataStream.ReadRawPacket(buffer, n);
    return *this;
}

QZ_IUnpacking& QZ_TPackage::ExtractClassHeader(char const* className) {
    mDataStream.ExtractClassHeader(className);
    return *this;
}

QZ_IUnpacking& QZ_TPackage::ExtractClassTrailer(char const* className) {
    mDataStream.ExtractClassTrailer(className);
    return *this;
}

QZ_IPackable* QZ_TPackage::Extract(bool keepUnknown) {
    return mDataStream.Extract(keepUnknown);
}

QZ_IUnpacking& QZ_TPackage::SkipData() {
    mDataStream.SkipData();
    return *this;
}

bool QZ_TPackage::CanContain(std::uint64_t count) const {
    return mDataStream.CanContain(count);
}

unsigned char QZ_TPackage::Peek() {
    // The byte looked at may stay held back in the data stream, which is why whatever replaces the
    // contents or moves the position has to call ForgetPushedBack.
    return mDataStream.Peek();
}

QZ_IUnpacking& QZ_TPackage::Unread(unsigned char byte) {
    mDataStream.Unread(byte);
    return *this;
}

QZ_TPackage::operator QZ_IPackable*() {
    // A packed object comes back as a pointer, so it has its own conversion instead of one from
    // the macro. It fixes keepUnknown to true; call Extract for the other choice.
    return Extract(true);
}

// ---------------------------------------------------------------------------------------------
// The package as a packable object.

void QZ_TPackage::QZ_Pack(QZ_IPacking& sink) const {
    // Read once and written twice, as the count and as the packet's size, because QZ_Unpack
    // refuses the two if they differ. Three bytes give a body of 5 + 5 + 3 = 13 bytes. The read
    // position is neither used nor moved.
    std::uint32_t const size = mMemoryStream.Size();
    sink << size;
    sink.WritePacket(mMemoryStream.Data(), size);
}

void QZ_TPackage::QZ_Unpack(QZ_IUnpacking& source) {
    std::uint32_t size = 0;
    source >> size;
    // Checked before the contents are touched, so a refused size leaves the package as it was. A
    // size of exactly kMaxUnpackedSize passes.
    if (size > kMaxUnpackedSize) {
        QZ_THROW(QZ_EWrongPacketSize);
    }
    // The packet's header is read by hand so that its bytes can arrive slice by slice; the
    // bytes on the wire are those of ReadPacket of exactly size bytes.
    unsigned char header[5];
    // The tag is read alone, so a wrong one is reported before four more bytes are taken from the
    // source.
    source.ReadRawPacket(header, 1);
    if (header[0] != kPacketTag) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    source.ReadRawPacket(header + 1, 4);
    // Most significant byte first: 00 01 00 02 gives 65536 + 2 = 65538. Each byte is widened
    // before its shift, so a first byte of 80 or more cannot reach the sign bit of an int.
    std::uint64_t const declared = (std::uint64_t{header[1]} << 24) |
                                   (std::uint64_t{header[2]} << 16) |
                                   (std::uint64_t{header[3]} << 8) | std::uint64_t{header[4]};
    if (declared != size) {
        QZ_THROW(QZ_EWrongPacketSize);
    }
    // Both sizes agree by now, so the old contents can go. If the source fails after this, they
    // are not restored.
    mMemoryStream.Clear();
    std::uint32_t done = 0;
    while (done < size) {
        // Cannot wrap, as done is below size here. A size of 0 skips the loop and leaves an empty
        // package.
        std::uint32_t const n = size - done < kSlice ? size - done : kSlice;
        mMemoryStream.SetSize(done + n);
        // Data() is asked for again in each round, after SetSize, because growing may move the
        // memory.
        source.ReadRawPacket(mMemoryStream.Data() + done, n);
        done += n;
    }
    // The packed form carries no read position, so an unpacked package starts at its first byte.
    mDataStream.Seek(0);
    ForgetPushedBack();
}

QZ_IPackable* QZ_TPackage::QZ_Clone(void* /*context*/) const {
    // The copy is made with new and handed out as a plain pointer; the context plays no part.
    return new QZ_TPackage(*this);
}

bool QZ_TPackage::QZ_IsIdent(QZ_IPackable const& other) const {
    auto const* package = QZ_CastTo<QZ_TPackage>(&other);
    if (package == nullptr) {
        return false;
    }
    std::uint32_t const size = Size();
    // Sizes must agree before the bytes are compared, or memcmp would run past the shorter
    // package. Read positions do not count towards identity.
    if (package->Size() != size) {
        return false;
    }
    // Two empty packages are equal without calling memcmp, which must not be given a null pointer
    // even for zero bytes.
    return size == 0 || std::memcmp(Data(), package->Data(), size) == 0;
}
