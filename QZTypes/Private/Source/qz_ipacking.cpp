#include "qz_ipacking.h"

#include "qz_tclass.h"

QZ_IMPLEMENT_INTERFACE(QZ_IPacking, QZ_IInterface)
QZ_IMPLEMENT_INTERFACE(QZ_IUnpacking, QZ_IInterface)
