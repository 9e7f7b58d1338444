// Objects that travel in the binary packing format, and packable objects with a hash value.
#ifndef QZ_IPACKABLE_H
#define QZ_IPACKABLE_H

#include <cstdint>

#include "qz_iinterface.h"

class QZ_IPacking;
class QZ_IUnpacking;

class QZ_IPackable : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IPackable)

    // Writes exactly the object's body; QZ_Unpack reads exactly that back into this object.
    virtual void QZ_Pack(QZ_IPacking& sink) const = 0;
    virtual void QZ_Unpack(QZ_IUnpacking& source) = 0;
    // A new heap copy, owned by the caller; the context (the future owner) is not used here.
    virtual QZ_IPackable* QZ_Clone(void* context) const = 0;
    // True when other casts to this object's class and equals it in value.
    virtual bool QZ_IsIdent(QZ_IPackable const& other) const = 0;
    // A new heap object that has taken this one's contents; this one is left empty.
    virtual QZ_IPackable* QZ_Move(void* context);
    // Reads this object from the source (its extraction of a packable).
    virtual QZ_IPackable& operator=(QZ_IUnpacking& source);
    // The class under which the object is packed, and that class's name.
    virtual QZ_TClass const* QZ_PackClassObject() const;
    virtual char const* QZ_PackTypeID() const;

  protected:
    QZ_IPackable() = default;
    QZ_IPackable(QZ_IPackable const&) = default;
    QZ_IPackable& operator=(QZ_IPackable const&) = default;
};

class QZ_IHashable : public virtual QZ_IPackable {
    QZ_INTERFACE(QZ_IHashable)

    using QZ_IPackable::operator=;
    virtual std::uint32_t QZ_HashValue(std::uint32_t seed) const = 0;

  protected:
    QZ_IHashable() = default;
    QZ_IHashable(QZ_IHashable const&) = default;
    QZ_IHashable& operator=(QZ_IHashable const&) = default;
};

#endif
