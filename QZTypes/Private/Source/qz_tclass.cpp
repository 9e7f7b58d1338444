// Class registry: 4096 buckets keyed by a hash of the class name, each an array grown by one
// entry per registration and searched newest first. The table is constant-initialised so that
// static constructors of any file can register into it before main.
#include "qz_tclass.h"

#include <cstdlib>
#include <cstring>

#include "qz_iinterface.h"
#include "qz_memalloc.h"

QZ_TClass::Bucket QZ_TClass::mHashTable[QZ_TClass::kBucketCount] = {};
bool QZ_TClass::mIsInitialized = false;

// Each of these definitions registers itself through the constructor, which makes the built-in
// types findable by name. They have no create function and no hook, so CreateInstance gives null
// for them.
QZ_TClass QZ_TClass::sIllegal(true, "ILLEGAL", 0, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sNull(true, "NULL", 0, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sInt8(false, "QZ_TInt8", 1, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sInt16(false, "QZ_TInt16", 2, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sInt32(false, "QZ_TInt32", 4, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sInt64(false, "QZ_TInt64", 8, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sUInt8(false, "QZ_TUInt8", 1, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sUInt16(false, "QZ_TUInt16", 2, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sUInt32(false, "QZ_TUInt32", 4, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sUInt64(false, "QZ_TUInt64", 8, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sBool(false, "QZ_TBool", 1, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sChar(false, "QZ_TChar", 1, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sFloat(false, "QZ_TFloat", 4, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sDouble(false, "QZ_TDouble", 8, nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sPointer(false, "QZ_TPointer", sizeof(void*), nullptr, nullptr, nullptr);
QZ_TClass QZ_TClass::sCPointer(false, "QZ_TCPointer", sizeof(void*), nullptr, nullptr, nullptr);

// Keeps the name pointer as passed, so the string must live as long as the class object.
// Registration comes last, when the fields it relies on are set.
QZ_TClass::QZ_TClass(bool isInterface, char const* name, std::uint32_t size,
                     QZ_TClass const* superclass, CreateFunction create, InitHook hook)
    : mInterfacesAttached(false),
      mIsInterface(isInterface),
      mInitSucceeded(false),
      mName(name),
      mSize(size),
      mCreate(create),
      mInitHook(hook),
      mSuperclass(superclass),
      mInterfaceCount(0),
      mInterfaces(nullptr) {
    Register(this);
}

// Multiplies and adds with 32-bit wraparound. Characters are read as signed so that bytes from
// 0x80 up hash alike whether plain char is signed or not. For "AB" h is 65, then 65 * 65521 + 66 =
// 4258931, which modulo 4096 gives bucket 3187.
std::uint32_t QZ_TClass::BucketOf(char const* name) {
    std::uint32_t h = 0;
    for (auto const* p = reinterpret_cast<signed char const*>(name); *p != 0; ++p) {
        h = h * 65521u + static_cast<std::uint32_t>(static_cast<std::int32_t>(*p));
    }
    return h % kBucketCount;
}

// Does not look for an existing entry: a second class of the same name is added behind the first
// and hides it from Lookup.
void QZ_TClass::Register(QZ_TClass* cls) {
    Bucket& bucket = mHashTable[BucketOf(cls->mName)];
    // Grown before the count changes, so a failed allocation leaves the bucket as it was.
    auto** grown = static_cast<QZ_TClass**>(
        QZ_Realloc(bucket.entries, (std::uint64_t{bucket.count} + 1) * sizeof(QZ_TClass*)));
    grown[bucket.count] = cls;
    bucket.entries = grown;
    ++bucket.count;
}

QZ_TClass* QZ_TClass::Lookup(char const* name) {
    if (name == nullptr) {
        return nullptr;
    }
    Bucket const& bucket = mHashTable[BucketOf(name)];
    // Different names can share a bucket, hence the comparison. Counting down with i - 1 keeps the
    // unsigned index from passing below 0.
    for (std::uint32_t i = bucket.count; i > 0; --i) {
        if (std::strcmp(bucket.entries[i - 1]->mName, name) == 0) {
            return bucket.entries[i - 1];
        }
    }
    return nullptr;
}

// Callers that pass the same name share one object; when it exists already, the other arguments
// are ignored.
QZ_TClass* QZ_TClass::GetClassObject(bool isInterface, char const* name, std::uint32_t size,
                                     QZ_TClass const* superclass, CreateFunction create,
                                     InitHook hook) {
    if (QZ_TClass* found = Lookup(name)) {
        return found;
    }
    // Built on the C heap by hand: the constructor registers, and registration must not happen
    // when the object cannot be kept.
    void* raw = QZ_Alloc(sizeof(QZ_TClass));
    try {
        return ::new (raw) QZ_TClass(isInterface, name, size, superclass, create, hook);
    } catch (...) {
        QZ_Free(raw);
        throw;
    }
}

QZ_TClass* QZ_TClass::FindClass(char const* name) {
    return Lookup(name);
}

// Visits in bucket order, which is neither alphabetical nor the order of registration, and
// includes classes hidden by a newer one of the same name. The count is read afresh at each step,
// so a class registered by visit is seen if its bucket is not finished yet.
void QZ_TClass::ForEachClass(void (*visit)(QZ_TClass const& cls, void* context), void* context) {
    for (Bucket const& bucket : mHashTable) {
        for (std::uint32_t i = 0; i < bucket.count; ++i) {
            visit(*bucket.entries[i], context);
        }
    }
}

// Tells whether an Initialize call has run its course for some class, not whether it succeeded.
bool QZ_TClass::Initialized() {
    return mIsInitialized;
}

// The walk begins at this class, so its own name counts as a match.
bool QZ_TClass::HasSuperclass(char const* name) const {
    if (name == nullptr) {
        return false;
    }
    for (QZ_TClass const* c = this; c != nullptr; c = c->mSuperclass) {
        if (std::strcmp(c->mName, name) == 0) {
            return true;
        }
    }
    return false;
}

// Searches the attached interfaces and, through recursion, the interfaces they in turn have
// attached. Neither this class's own name nor its superclass chain is examined; RecImplements adds
// the own name.
bool QZ_TClass::Implements(char const* name) const {
    if (name == nullptr) {
        return false;
    }
    for (std::uint32_t i = mInterfaceCount; i > 0; --i) {
        QZ_TClass const* iface = mInterfaces[i - 1];
        if (std::strcmp(iface->mName, name) == 0 || iface->Implements(name)) {
            return true;
        }
    }
    return false;
}

bool QZ_TClass::RecImplements(char const* name) const {
    return (name != nullptr && std::strcmp(mName, name) == 0) || Implements(name);
}

// Stores the pointer without taking ownership. The array is enlarged before the count changes, so
// a failed allocation leaves the list intact.
QZ_TClass* QZ_TClass::AddInterface(QZ_TClass const* iface) {
    auto** grown = static_cast<QZ_TClass const**>(
        QZ_Realloc(mInterfaces, (std::uint64_t{mInterfaceCount} + 1) * sizeof(QZ_TClass*)));
    grown[mInterfaceCount] = iface;
    mInterfaces = grown;
    ++mInterfaceCount;
    return this;
}

QZ_TObject* QZ_TClass::CreateInstance() const {
    return mCreate ? mCreate() : nullptr;
}

// Runs depth first: superclass, then interfaces from the last attached to the first, then the
// class's own hook, stopping at the first failure. Success is remembered, so a class shared by
// several others runs its hook successfully once. Failure is not, so a later call tries again,
// with the parts that succeeded returning at once.
bool QZ_TClass::Initialize() const {
    if (mInitSucceeded) {
        return true;
    }
    bool ok = mSuperclass == nullptr || mSuperclass->Initialize();
    for (std::uint32_t i = mInterfaceCount; ok && i > 0; --i) {
        ok = mInterfaces[i - 1]->Initialize();
    }
    bool const result = ok && (mInitHook == nullptr || mInitHook());
    mInitSucceeded = result;
    mIsInitialized = true;
    return result;
}

namespace qz_detail {

QZ_TClass* MakeClassObject(bool isInterface, char const* name, unsigned size,
                           QZ_TClass const* superclass, CreateFn create, HookFn hook) {
    return QZ_TClass::GetClassObject(isInterface, name, size, superclass, create, hook);
}

// Does nothing once the class is marked. Since GetClassObject can hand the same object to several
// callers, this keeps later ones from attaching the interfaces again.
void AttachInterface(QZ_TClass* cls, QZ_TClass const* iface) {
    if (!cls->InterfacesAttached()) {
        cls->AddInterface(iface);
    }
}

// To be called after the last AttachInterface for the class, because later attachments are
// ignored.
void MarkInterfacesAttached(QZ_TClass* cls) {
    cls->SetInterfacesAttached();
}

}  // namespace qz_detail
