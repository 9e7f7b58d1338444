/*
 * Defines the class support of QZ_IThrowable, with QZ_IInterface as base.
 */
#include "qz_ithrowable.h"

#include "qz_tclass.h"

QZ_IMPLEMENT_INTERFACE(QZ_IThrowable, QZ_IInterface)
