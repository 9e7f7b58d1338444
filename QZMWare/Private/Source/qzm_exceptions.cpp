/*
 * Defines the exception classes by expanding their shared catalogue with the implementing macro.
 */
#include "qzm_exceptions.h"

#include "qz_ipacking.h"
#include "qz_tclass.h"

QZM_EXCEPTION_CATALOGUE(QZ_IMPLEMENT_EXCEPTION)
