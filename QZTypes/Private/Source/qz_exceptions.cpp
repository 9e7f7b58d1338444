// Generated members of every exception class below QZ_EException.
//
// Packed form of a class C with parent P: class header naming P, P's packed form, class
// trailer naming P; the chain ends at QZ_EException's body. C's own name travels only in the
// object header that the packing sink writes around the whole object.
#include "qz_exceptions.h"

#include "qz_ipacking.h"
#include "qz_tclass.h"
#include "qz_tstackentry.h"

#define QZ_IMPLEMENT_EXCEPTION(C, P)                                           \
    QZ_IMPLEMENT_CLASS(C, P)                                                   \
    C::C() = default;                                                          \
    C::C(QZ_TString const& message) : P(message) {}                            \
    C::C(QZ_TString const& message, QZ_TAny const& data) : P(message, data) {} \
    C::C(C const& other)                                                       \
        : QZ_IInterface(other),                                                \
          QZ_IThrowable(other),                                                \
          QZ_IPackable(other),                                                 \
          QZ_IPrintable(other),                                                \
          P(other) {}                                                          \
    C& C::operator=(C const& other) {                                          \
        P::operator=(other);                                                   \
        return *this;                                                          \
    }                                                                          \
    C::~C() = default;                                                         \
    void C::QZ_Throw() {                                                       \
        throw C(*this);                                                        \
    }                                                                          \
    void C::QZ_Pack(QZ_IPacking& sink) const {                                 \
        char const* parent = P::QZ_ClassObject()->Name();                      \
        sink.InsertClassHeader(parent);                                        \
        P::QZ_Pack(sink);                                                      \
        sink.InsertClassTrailer(parent);                                       \
    }                                                                          \
    void C::QZ_Unpack(QZ_IUnpacking& source) {                                 \
        char const* parent = P::QZ_ClassObject()->Name();                      \
        source.ExtractClassHeader(parent);                                     \
        P::QZ_Unpack(source);                                                  \
        source.ExtractClassTrailer(parent);                                    \
    }                                                                          \
    QZ_IPackable* C::QZ_Clone(void*) const {                                   \
        return new C(*this);                                                   \
    }

QZ_EXCEPTION_CATALOGUE(QZ_IMPLEMENT_EXCEPTION)

#define QZ_TOUCH_EXCEPTION_CLASS(C, P) C::QZ_ClassObject();

void QZ_RegisterExceptionClasses() {
    // The stack entries travel inside every packed exception and are re-created by name.
    QZ_TStackEntry::QZ_ClassObject();
    QZ_EException::QZ_ClassObject();
    QZ_EXCEPTION_CATALOGUE(QZ_TOUCH_EXCEPTION_CLASS)
}

namespace {
// Any program that can throw links this file, so its exception classes are known by name
// before main even when the library initialisation is not called.
bool const mRegistered = (QZ_RegisterExceptionClasses(), true);
}  // namespace
