/*
 * Gives the root class its lookup by name, its checked casts and its allocation. QZ_DynamicInfo
 * answers two questions through one call: a null name asks for the class object, any other name
 * for the address of the matching part. The casts go through a cached form of that lookup in
 * QZ_Cast, and DynamicCast adds an exception where QZ_Cast would yield null.
 */
#include "qz_tobject.h"

#include "qz_memalloc.h"
#include "qz_smallstore.h"
#include "qz_tclass.h"
#include "qz_throwhelpers.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tobject";

// Lives in static storage and is registered by its constructor; it attaches no interfaces, so
// a bare QZ_TObject does not answer to "QZ_IInterface".
QZ_TClass& ObjectClass() {
    static QZ_TClass sClass(false, "QZ_TObject", sizeof(QZ_TObject), nullptr, nullptr, nullptr);
    sClass.SetInterfacesAttached();
    return sClass;
}

// Registered during static initialisation, so FindClass("QZ_TObject") works from the start.
[[maybe_unused]] QZ_TClass& sRegistered = ObjectClass();
}  // namespace

QZ_TClass* QZ_TObject::QZ_ClassObject() {
    return &ObjectClass();
}

void const* QZ_TObject::QZ_MostDerivedObject() const {
    return this;
}

void* QZ_TObject::QZ_DynamicInfo(char const* name) const {
    if (name == nullptr) {
        return QZ_ClassObject();
    }
    // Compared by text, since equal names need not share one address.
    if (std::strcmp(name, "QZ_TObject") == 0) {
        return const_cast<QZ_TObject*>(this);
    }
    return nullptr;
}

QZ_TClass const* QZ_TObject::ClassObject() const {
    return static_cast<QZ_TClass const*>(QZ_DynamicInfo(nullptr));
}

char const* QZ_TObject::ClassName() const {
    return ClassObject()->Name();
}

bool QZ_TObject::HasSuperclass(char const* name) const {
    return ClassObject()->HasSuperclass(name);
}

void* QZ_TObject::operator new(std::size_t size) {
    return qz_detail::SmallAllocInline(size);
}

// The size goes back with the block, so it must be the one given to operator new; deleting through
// a base pointer needs a virtual destructor for that.
void QZ_TObject::operator delete(void* block, std::size_t size) noexcept {
    qz_detail::SmallFreeInline(block, size);
}

void* QZ_TObject::QZ_Cast(char const* name) const {
    return qz_detail::CachedDynamicInfo(this, name);
}

void* QZ_TObject::DynamicCast(char const* name) {
    // The position recorded here is this line, not the caller's; a caller that wants its own in
    // the exception uses the three-argument form.
    return DynamicCast(name, kThisFile, __LINE__);
}

void const* QZ_TObject::DynamicCast(char const* name) const {
    return DynamicCast(name, kThisFile, __LINE__);
}

void* QZ_TObject::DynamicCast(char const* name, char const* file, unsigned line) {
    if (void* p = QZ_Cast(name)) {
        return p;
    }
    // Must not return: there is no value to give back after it.
    qz_detail::ThrowIllegalCast(ClassName(), name, file, line);
}

void const* QZ_TObject::DynamicCast(char const* name, char const* file, unsigned line) const {
    if (void* p = QZ_Cast(name)) {
        return p;
    }
    qz_detail::ThrowIllegalCast(ClassName(), name, file, line);
}
