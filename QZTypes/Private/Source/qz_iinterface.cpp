#include "qz_iinterface.h"

#include <atomic>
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

// Shared by all threads without a lock: an answer is complete before it is published and never
// changes or goes afterwards, and a slot keeps the first answer put into it (a pair that
// collides with it is simply not remembered). So the cache holds at most kCastSlots answers.
constexpr std::size_t kCastSlots = 1024;
std::atomic<CastAnswer const*> gCastAnswers[kCastSlots];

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

void Remember(std::atomic<CastAnswer const*>& slot, void const* layout, char const* name,
              void const* base, void const* part) {
    std::size_t const length = std::strlen(name);
    if (length >= sizeof CastAnswer::text || slot.load(std::memory_order_relaxed) != nullptr) {
        return;
    }
    auto* answer = new CastAnswer{layout, name, 0, part != nullptr, {}};
    if (part != nullptr) {
        answer->offset = static_cast<char const*>(part) - static_cast<char const*>(base);
    }
    std::memcpy(answer->text, name, length + 1);
    CastAnswer const* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, answer, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        delete answer;
    }
}

}  // namespace

void* qz_detail::CachedDynamicInfo(QZ_IInterface const* object, char const* name) {
    if (name == nullptr) {
        return nullptr;
    }
    void const* const layout = LayoutOf(object);
    std::atomic<CastAnswer const*>& slot = gCastAnswers[SlotOf(layout, name)];
    auto* const base = reinterpret_cast<char*>(const_cast<QZ_IInterface*>(object));
    CastAnswer const* const answer = slot.load(std::memory_order_acquire);
    if (answer != nullptr && answer->layout == layout && answer->name == name &&
        std::strcmp(answer->text, name) == 0) {
        return answer->found ? base + answer->offset : nullptr;
    }
    void* const part = object->QZ_DynamicInfo(name);
    Remember(slot, layout, name, base, part);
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
