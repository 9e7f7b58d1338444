// Generated members of every exception class below QZ_EException.
#include "qz_exceptions.h"

#include "qz_ipacking.h"
#include "qz_tclass.h"
#include "qz_tstackentry.h"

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
