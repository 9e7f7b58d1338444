// Root of the class tree and the class-object pattern shared by every class of the library.
//
// Identity is the class name: an object answers its class object, whether it is or derives from
// a class of a given name, whether it implements a named interface, and hands out the sub-object
// of a named class or interface (a cast by name). Packed objects and exceptions are re-created in
// other processes by that name, so the names are the contract, not the C++ types.
#ifndef QZ_IINTERFACE_H
#define QZ_IINTERFACE_H

#include <cstring>

class QZ_TClass;
class QZ_TObject;

class QZ_IInterface {
  public:
    // The complete object, whichever sub-object the call is made through.
    virtual void const* QZ_MostDerivedObject() const;
    // Null name: the class object. A name: the sub-object of that class or interface, or null.
    // The untyped result points at the sub-object of exactly the named type.
    virtual void* QZ_DynamicInfo(char const* name) const;
    virtual QZ_TClass const* ClassObject() const;
    virtual char const* ClassName() const;
    virtual bool HasSuperclass(char const* name) const;
    virtual bool HasInterface(char const* name) const;
    virtual ~QZ_IInterface() = default;
    virtual void* QZ_Cast(char const* name) const;

    void* DynamicCast(char const* name);
    void const* DynamicCast(char const* name) const;
    void* DynamicCast(char const* name, char const* file, unsigned line);
    void const* DynamicCast(char const* name, char const* file, unsigned line) const;

    static QZ_TClass* QZ_ClassObject();
    static constexpr char const* QZ_StaticClassName() { return "QZ_IInterface"; }
};

// Typed helpers over the untyped casts: T must follow the class-object pattern.
template <class T>
T* QZ_CastTo(QZ_IInterface const* object);
template <class T>
T& QZ_DynamicCastTo(QZ_IInterface& object);
template <class T>
T const& QZ_DynamicCastTo(QZ_IInterface const& object);

// ---------------------------------------------------------------------------------------------
// Class-object pattern.
//
// In the class body:   QZ_CLASS(X)           concrete class (has QZ_Create)
//                      QZ_ABSTRACT_CLASS(X)  class without creation function
//                      QZ_INTERFACE(X)       interface
// In one source file:  QZ_IMPLEMENT_CLASS(X, Super, Interfaces...)
//                      QZ_IMPLEMENT_CLASS_HOOK(X, Super, Interfaces...)      with X::QZ_Initialize
//                      QZ_IMPLEMENT_ABSTRACT_CLASS(X, Super, Interfaces...)
//                      QZ_IMPLEMENT_ABSTRACT_CLASS_HOOK(X, Super, Interfaces...)
//                      QZ_IMPLEMENT_INTERFACE(X, BaseInterface)
// Interfaces are listed in declaration order; the superclass part is asked before them.
// X::QZ_ClassObject() creates the class object on first use (thread-safe) and attaches the
// interfaces before anyone can see it, so the class object is complete without an instance.
// ---------------------------------------------------------------------------------------------

#define QZ_CLASS_COMMON_(X)                                \
  public:                                                  \
    static QZ_TClass* QZ_ClassObject();                    \
    void const* QZ_MostDerivedObject() const override;     \
    void* QZ_DynamicInfo(char const* name) const override; \
    void* QZ_AskBases_(char const* name) const;            \
    static constexpr char const* QZ_StaticClassName() {    \
        return #X;                                         \
    }

#define QZ_CLASS(X)     \
    QZ_CLASS_COMMON_(X) \
    static QZ_TObject* QZ_Create();

#define QZ_ABSTRACT_CLASS(X) QZ_CLASS_COMMON_(X)
#define QZ_INTERFACE(X) QZ_CLASS_COMMON_(X)

namespace qz_detail {

// The object's QZ_DynamicInfo(name) for a name, answered from a process-wide cache after the
// first time for objects laid out alike (the same table of virtual functions: one dynamic type,
// seen through the same part). A repeated cast costs a comparison of the name's pointer and
// text instead of a walk through every class and interface. Null for a null name.
void* CachedDynamicInfo(QZ_IInterface const* object, char const* name);

using CreateFn = QZ_TObject* (*)();
using HookFn = bool (*)();

QZ_TClass* MakeClassObject(bool isInterface, char const* name, unsigned size,
                           QZ_TClass const* superclass, CreateFn create, HookFn hook);
void AttachInterface(QZ_TClass* cls, QZ_TClass const* iface);
void MarkInterfacesAttached(QZ_TClass* cls);

template <class... Is>
QZ_TClass* Finish(QZ_TClass* cls) {
    (AttachInterface(cls, Is::QZ_ClassObject()), ...);
    MarkInterfacesAttached(cls);
    return cls;
}

// One base part's own answer (a separate function: clang cannot expand a pack inside a
// qualified member name).
template <class Base, class X>
void* AskBase(X const* self, char const* name) {
    return self->Base::QZ_DynamicInfo(name);
}

// Asks the superclass part and then each interface sub-object; the first answer wins.
template <class X, class... Bases>
void* AskBases(X const* self, char const* name) {
    void* found = nullptr;
    ((found = found ? found : AskBase<Bases>(self, name)), ...);
    return found;
}

}  // namespace qz_detail

#define QZ_IMPLEMENT_BODY_(X)                         \
    void const* X::QZ_MostDerivedObject() const {     \
        return static_cast<X const*>(this);           \
    }                                                 \
    void* X::QZ_DynamicInfo(char const* name) const { \
        if (name == nullptr) {                        \
            return X::QZ_ClassObject();               \
        }                                             \
        if (std::strcmp(name, #X) == 0) {             \
            return const_cast<X*>(this);              \
        }                                             \
        return X::QZ_AskBases_(name);                 \
    }

#define QZ_IMPLEMENT_CLASS_IMPL_(X, SUPER, CREATE, HOOK, ...)                        \
    QZ_TClass* X::QZ_ClassObject() {                                                 \
        static QZ_TClass* const sClass =                                             \
            qz_detail::Finish<__VA_ARGS__>(qz_detail::MakeClassObject(               \
                false, #X, sizeof(X), SUPER::QZ_ClassObject(), CREATE, HOOK));       \
        return sClass;                                                               \
    }                                                                                \
    void* X::QZ_AskBases_(char const* name) const {                                  \
        return qz_detail::AskBases<X, SUPER __VA_OPT__(, ) __VA_ARGS__>(this, name); \
    }                                                                                \
    QZ_IMPLEMENT_BODY_(X)

#define QZ_IMPLEMENT_CLASS(X, SUPER, ...) \
    QZ_TObject* X::QZ_Create() {          \
        return new X();                   \
    }                                     \
    QZ_IMPLEMENT_CLASS_IMPL_(X, SUPER, &X::QZ_Create, nullptr __VA_OPT__(, ) __VA_ARGS__)

#define QZ_IMPLEMENT_CLASS_HOOK(X, SUPER, ...) \
    QZ_TObject* X::QZ_Create() {               \
        return new X();                        \
    }                                          \
    QZ_IMPLEMENT_CLASS_IMPL_(X, SUPER, &X::QZ_Create, &X::QZ_Initialize __VA_OPT__(, ) __VA_ARGS__)

#define QZ_IMPLEMENT_ABSTRACT_CLASS(X, SUPER, ...) \
    QZ_IMPLEMENT_CLASS_IMPL_(X, SUPER, nullptr, nullptr __VA_OPT__(, ) __VA_ARGS__)

#define QZ_IMPLEMENT_ABSTRACT_CLASS_HOOK(X, SUPER, ...) \
    QZ_IMPLEMENT_CLASS_IMPL_(X, SUPER, nullptr, &X::QZ_Initialize __VA_OPT__(, ) __VA_ARGS__)

// An interface answers its own name, then hands the name to its base interface part.
#define QZ_IMPLEMENT_INTERFACE(X, BASE)                                          \
    QZ_TClass* X::QZ_ClassObject() {                                             \
        static QZ_TClass* const sClass = qz_detail::Finish<BASE>(                \
            qz_detail::MakeClassObject(true, #X, 0, nullptr, nullptr, nullptr)); \
        return sClass;                                                           \
    }                                                                            \
    void* X::QZ_AskBases_(char const* name) const {                              \
        return this->BASE::QZ_DynamicInfo(name);                                 \
    }                                                                            \
    QZ_IMPLEMENT_BODY_(X)

// ---------------------------------------------------------------------------------------------

template <class T>
T* QZ_CastTo(QZ_IInterface const* object) {
    return object ? static_cast<T*>(object->QZ_Cast(T::QZ_StaticClassName())) : nullptr;
}
template <class T>
T& QZ_DynamicCastTo(QZ_IInterface& object) {
    return *static_cast<T*>(object.DynamicCast(T::QZ_StaticClassName()));
}
template <class T>
T const& QZ_DynamicCastTo(QZ_IInterface const& object) {
    return *static_cast<T const*>(object.DynamicCast(T::QZ_StaticClassName()));
}

#endif
