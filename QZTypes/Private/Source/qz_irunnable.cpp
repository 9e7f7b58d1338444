/*
 * Defines the class support of QZ_IRunnable, with QZ_IInterface as base.
 */
#include "qz_irunnable.h"

#include "qz_tclass.h"

QZ_IMPLEMENT_INTERFACE(QZ_IRunnable, QZ_IInterface)
