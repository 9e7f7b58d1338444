/*
 * Defaults for packable objects: moving falls back to cloning, and the packed type name comes from
 * the object's class object.
 */
#include "qz_ipackable.h"

#include "qz_ipacking.h"
#include "qz_tclass.h"

QZ_IMPLEMENT_INTERFACE(QZ_IPackable, QZ_IInterface)
QZ_IMPLEMENT_INTERFACE(QZ_IHashable, QZ_IPackable)

QZ_IPackable* QZ_IPackable::QZ_Move(void* context) {
    // A type without a cheaper move hands out a clone.
    return QZ_Clone(context);
}

QZ_IPackable& QZ_IPackable::operator=(QZ_IUnpacking& source) {
    source >> *this;
    return *this;
}

QZ_TClass const* QZ_IPackable::QZ_PackClassObject() const {
    return static_cast<QZ_IInterface const*>(this)->ClassObject();
}

char const* QZ_IPackable::QZ_PackTypeID() const {
    return QZ_PackClassObject()->Name();
}
