#include "qz_ihumanreadable.h"

#include "qz_tclass.h"

QZ_IMPLEMENT_INTERFACE(QZ_IHumanReadable, QZ_IInterface)

bool QZ_IHumanReadable::QZ_HRMultiLine() const {
    return true;
}
