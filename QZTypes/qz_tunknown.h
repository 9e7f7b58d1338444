// Stand-in for a packed object of a class this process does not know. It keeps the class name
// and the exact bytes of the packed object, from its tag to its trailer, and packs them again
// unchanged. Asked for its class, for a cast or for an identity test, it inflates: it re-reads
// its bytes as the nearest class level this process knows and answers through that object.
#ifndef QZ_TUNKNOWN_H
#define QZ_TUNKNOWN_H

#include <cstdint>

#include "qz_ipackable.h"
#include "qz_tdatablock.h"
#include "qz_tobject.h"

class QZ_TUnknown : public QZ_TObject, public virtual QZ_IHashable {
    QZ_CLASS(QZ_TUnknown)

    QZ_TUnknown();
    // With a copy of the class name (null: none); what Extract uses.
    explicit QZ_TUnknown(char const* className);
    // The block holds a copy of count bytes (zeros for a null source); offset and length stay
    // 0 until set, so the object packs an empty body.
    QZ_TUnknown(char const* className, void const* bytes, std::uint32_t count);
    // The copy is not inflated.
    QZ_TUnknown(QZ_TUnknown const& other);
    QZ_TUnknown& operator=(QZ_TUnknown const& other);
    ~QZ_TUnknown() override;

    using QZ_IHashable::operator=;

    // The inflated object's class, or QZ_TClass::sIllegal ("ILLEGAL").
    QZ_TClass const* ClassObject() const override;
    // Own class information first, then the inflated object's.
    void* QZ_Cast(char const* name) const override;

    virtual bool operator==(QZ_TUnknown const& other) const;
    virtual QZ_TDataBlock& DataBlock();
    virtual QZ_TDataBlock const& DataBlock() const;
    virtual std::uint32_t Offset() const;
    virtual QZ_TUnknown& SetOffset(std::uint32_t offset);
    virtual std::uint32_t Length() const;
    virtual QZ_TUnknown& SetLength(std::uint32_t length);

    // Writes the recorded body raw; QZ_EIllegalCast without a class name.
    void QZ_Pack(QZ_IPacking& sink) const override;
    // Always QZ_EIllegalCast: unknown objects are made only by extraction.
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    // The seed, unchanged.
    std::uint32_t QZ_HashValue(std::uint32_t seed) const override;
    // Null, so the object is always written in the type-id form.
    QZ_TClass const* QZ_PackClassObject() const override;
    // The stored class name; QZ_EIllegalCast without one.
    char const* QZ_PackTypeID() const override;

    // Never throws; a failed attempt is repeated on the next call.
    bool Inflate() const;
    // The inflated object, or null while not inflated.
    QZ_IPackable* Inflated() const { return mInflated; }

  private:
    char* mClassName = nullptr;
    std::uint32_t mBodyOffset = 0;
    std::uint32_t mBodyLength = 0;
    QZ_TDataBlock mRawBytes;
    mutable QZ_IPackable* mInflated = nullptr;
};

#endif
