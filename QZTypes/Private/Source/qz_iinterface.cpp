#include "qz_iinterface.h"

#include "qz_tclass.h"
#include "qz_throwhelpers.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_iinterface";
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
    return name == nullptr ? nullptr : QZ_DynamicInfo(name);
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
