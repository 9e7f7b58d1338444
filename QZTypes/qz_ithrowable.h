// Objects that can throw a copy of themselves as their own most-derived type.
#ifndef QZ_ITHROWABLE_H
#define QZ_ITHROWABLE_H

#include "qz_iinterface.h"

class QZ_IThrowable : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IThrowable)

    [[noreturn]] virtual void QZ_Throw() = 0;

  protected:
    QZ_IThrowable() = default;
    QZ_IThrowable(QZ_IThrowable const&) = default;
    QZ_IThrowable& operator=(QZ_IThrowable const&) = default;
};

#endif
