/*
 * Holds an object as a class name plus raw bytes, so that it can be copied, compared and packed
 * again without its class being needed. Offset and length select the part of the bytes that
 * packing writes. Questions about the real class go through Inflate, which builds the object from
 * the bytes on first need and keeps it in mInflated, owned here. Copies take over the name, bytes
 * and window, but not that object.
 */
#include "qz_tunknown.h"

#include <cstring>

#include "qz_exceptions.h"
#include "qz_ipacking.h"
#include "qz_memalloc.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tunknown";

// Null stays null, which marks an object without a name. The caller owns the copy and releases it
// with QZ_Free.
char* CopyName(char const* name) {
    if (name == nullptr) {
        return nullptr;
    }
    std::size_t const length = std::strlen(name) + 1;
    auto* copy = static_cast<char*>(QZ_Alloc(length));
    std::memcpy(copy, name, length);
    return copy;
}
}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TUnknown, QZ_TObject, QZ_IHashable)

QZ_TUnknown::QZ_TUnknown() = default;

QZ_TUnknown::QZ_TUnknown(char const* className) : mClassName(CopyName(className)) {}

QZ_TUnknown::QZ_TUnknown(char const* className, void const* bytes, std::uint32_t count)
    : mClassName(CopyName(className)) {
    try {
        mRawBytes.SetData(bytes, count);
        // A null source with a nonzero count stands for that many zero bytes.
        if (bytes == nullptr && count != 0) {
            std::memset(mRawBytes.Data(), 0, count);
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the name is released by hand.
        QZ_Free(mClassName);
        throw;
    }
}

QZ_TUnknown::QZ_TUnknown(QZ_TUnknown const& other)
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHashable(),
      QZ_TObject(),
      mBodyOffset(other.mBodyOffset),
      mBodyLength(other.mBodyLength),
      mRawBytes(other.mRawBytes) {
    mClassName = CopyName(other.mClassName);
}

QZ_TUnknown& QZ_TUnknown::operator=(QZ_TUnknown const& other) {
    if (&other == this) {
        return *this;
    }
    // The name is copied before anything changes: if this or the byte copy throws, the old name,
    // window and inflated object remain.
    char* name = CopyName(other.mClassName);
    try {
        mRawBytes = other.mRawBytes;
    } catch (...) {
        QZ_Free(name);
        throw;
    }
    QZ_Free(mClassName);
    mClassName = name;
    mBodyOffset = other.mBodyOffset;
    mBodyLength = other.mBodyLength;
    // It was built from the old bytes; the next Inflate builds a new one.
    delete mInflated;
    mInflated = nullptr;
    return *this;
}

QZ_TUnknown::~QZ_TUnknown() {
    QZ_Free(mClassName);
    delete mInflated;
}

QZ_TClass const* QZ_TUnknown::ClassObject() const {
    if (Inflate()) {
        return mInflated->ClassObject();
    }
    return &QZ_TClass::sIllegal;
}

void* QZ_TUnknown::QZ_Cast(char const* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    // The interfaces of this class are tried first, so asking for them never triggers inflation.
    if (void* own = qz_detail::CachedDynamicInfo(this, name)) {
        return own;
    }
    return Inflate() ? mInflated->QZ_Cast(name) : nullptr;
}

bool QZ_TUnknown::operator==(QZ_TUnknown const& other) const {
    if (mClassName == nullptr) {
        return other.mClassName == nullptr;
    }
    return other.mClassName != nullptr && std::strcmp(mClassName, other.mClassName) == 0 &&
           mBodyOffset == other.mBodyOffset && mBodyLength == other.mBodyLength &&
           mRawBytes == other.mRawBytes;
}

QZ_TDataBlock& QZ_TUnknown::DataBlock() {
    return mRawBytes;
}

QZ_TDataBlock const& QZ_TUnknown::DataBlock() const {
    return mRawBytes;
}

std::uint32_t QZ_TUnknown::Offset() const {
    return mBodyOffset;
}

QZ_TUnknown& QZ_TUnknown::SetOffset(std::uint32_t offset) {
    mBodyOffset = offset;
    return *this;
}

std::uint32_t QZ_TUnknown::Length() const {
    return mBodyLength;
}

QZ_TUnknown& QZ_TUnknown::SetLength(std::uint32_t length) {
    mBodyLength = length;
    return *this;
}

void QZ_TUnknown::QZ_Pack(QZ_IPacking& sink) const {
    if (mClassName == nullptr) {
        QZ_THROW(QZ_EIllegalCast);
    }
    std::uint32_t const size = mRawBytes.Size();
    if (mBodyOffset < size) {
        // Cannot wrap, since the offset is below the size. With size 10, offset 4 and length 20,
        // left is 6 and 6 bytes are written.
        std::uint32_t const left = size - mBodyOffset;
        sink.WriteRawPacket(mRawBytes.Data() + mBodyOffset,
                            mBodyLength < left ? mBodyLength : left);
    }
}

void QZ_TUnknown::QZ_Unpack(QZ_IUnpacking&) {
    QZ_THROW(QZ_EIllegalCast);
}

QZ_IPackable* QZ_TUnknown::QZ_Clone(void*) const {
    return new QZ_TUnknown(*this);
}

bool QZ_TUnknown::QZ_IsIdent(QZ_IPackable const& other) const {
    if (auto const* unknown = QZ_CastTo<QZ_TUnknown>(&other)) {
        return *this == *unknown;
    }
    return Inflate() && mInflated->QZ_IsIdent(other);
}

std::uint32_t QZ_TUnknown::QZ_HashValue(std::uint32_t seed) const {
    // Constant for a given seed, so equal objects hash alike.
    return seed;
}

QZ_TClass const* QZ_TUnknown::QZ_PackClassObject() const {
    return nullptr;
}

char const* QZ_TUnknown::QZ_PackTypeID() const {
    if (mClassName == nullptr) {
        QZ_THROW(QZ_EIllegalCast);
    }
    return mClassName;
}

bool QZ_TUnknown::Inflate() const {
    if (mInflated != nullptr) {
        return true;
    }
    try {
        std::uint32_t const size = mRawBytes.Size();
        QZ_TMemoryStream memory(const_cast<unsigned char*>(mRawBytes.Data()), size, size);
        QZ_TDataStream data(memory);
        mInflated = data.Extract(false);
    } catch (...) {
        // Any failure becomes a false result and is not remembered: the next call tries again.
        mInflated = nullptr;
    }
    return mInflated != nullptr;
}
