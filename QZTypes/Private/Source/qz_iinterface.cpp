#include "qz_iinterface.h"

#include <cstddef>
#include <cstdint>

#include "qz_tclass.h"
#include "qz_throwhelpers.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_iinterface";

// One remembered answer: for objects whose interface part has the table `layout`, the name
// `name` (whose text is kept too, since a caller's buffer may hold another name later at the
// same address) gives the part at `offset` from the interface part, or nothing.
struct CastAnswer {
    void const* layout;
    char const* name;
    std::ptrdiff_t offset;
    bool found;
    char text[39];
};

constexpr std::size_t kCastSlots = 128;

struct CastCache {
    CastAnswer slots[kCastSlots];
};

// Per thread and trivially destructible: no lock, and usable until the thread's very end.
thread_local CastCache tCastCache;

// The table of virtual functions of the interface part. Objects with the same table have the
// same dynamic type and the same layout around that part (an object under construction as a
// base has its own table), so a part found at an offset once lies there for all of them.
void const* LayoutOf(QZ_IInterface const* object) {
    void const* layout;
    std::memcpy(&layout, static_cast<void const*>(object), sizeof layout);
    return layout;
}

std::size_t SlotOf(void const* layout, char const* name) {
    auto const a = reinterpret_cast<std::uintptr_t>(layout);
    auto const b = reinterpret_cast<std::uintptr_t>(name);
    return ((a >> 4) * 31 + (b >> 3) * 17 + (b >> 9)) % kCastSlots;
}

}  // namespace

void* qz_detail::CachedDynamicInfo(QZ_IInterface const* object, char const* name) {
    if (name == nullptr) {
        return nullptr;
    }
    void const* const layout = LayoutOf(object);
    CastAnswer& slot = tCastCache.slots[SlotOf(layout, name)];
    auto* const base = reinterpret_cast<char*>(const_cast<QZ_IInterface*>(object));
    if (slot.layout == layout && slot.name == name && std::strcmp(slot.text, name) == 0) {
        return slot.found ? base + slot.offset : nullptr;
    }
    void* const part = object->QZ_DynamicInfo(name);
    std::size_t const length = std::strlen(name);
    if (length < sizeof slot.text) {
        slot.layout = layout;
        slot.name = name;
        slot.found = part != nullptr;
        slot.offset = part != nullptr ? static_cast<char*>(part) - base : 0;
        std::memcpy(slot.text, name, length + 1);
    }
    return part;
}

QZ_TClass* QZ_IInterface::QZ_ClassObject() {
    static QZ_TClass* const sClass = [] {
        QZ_TClass* cls =
            QZ_TClass::GetClassObject(true, "QZ_IInterface", 0, nullptr, nullptr, nullptr);
        cls->SetInterfacesAttached();
        return cls;
    }();
    return sClass;
}

void const* QZ_IInterface::QZ_MostDerivedObject() const {
    return this;
}

void* QZ_IInterface::QZ_DynamicInfo(char const* name) const {
    if (name == nullptr) {
        return QZ_ClassObject();
    }
    if (std::strcmp(name, "QZ_IInterface") == 0) {
        return const_cast<QZ_IInterface*>(this);
    }
    return nullptr;
}

QZ_TClass const* QZ_IInterface::ClassObject() const {
    return static_cast<QZ_TClass const*>(QZ_DynamicInfo(nullptr));
}

char const* QZ_IInterface::ClassName() const {
    return ClassObject()->Name();
}

bool QZ_IInterface::HasSuperclass(char const* name) const {
    return ClassObject()->HasSuperclass(name);
}

bool QZ_IInterface::HasInterface(char const* name) const {
    return ClassObject()->Implements(name);
}

void* QZ_IInterface::QZ_Cast(char const* name) const {
    return qz_detail::CachedDynamicInfo(this, name);
}

void* QZ_IInterface::DynamicCast(char const* name) {
    return DynamicCast(name, kThisFile, __LINE__);
}

void const* QZ_IInterface::DynamicCast(char const* name) const {
    return DynamicCast(name, kThisFile, __LINE__);
}

void* QZ_IInterface::DynamicCast(char const* name, char const* file, unsigned line) {
    if (void* p = QZ_Cast(name)) {
        return p;
    }
    qz_detail::ThrowIllegalCast(ClassName(), name, file, line);
}

void const* QZ_IInterface::DynamicCast(char const* name, char const* file, unsigned line) const {
    if (void* p = QZ_Cast(name)) {
        return p;
    }
    qz_detail::ThrowIllegalCast(ClassName(), name, file, line);
}
