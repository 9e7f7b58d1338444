// The exception classes of the messaging module. They cross process boundaries: a server packs
// the exception of a failed request into its reply and the client re-creates it by class name
// and throws it again, so the names and parents below are part of the wire format and must be
// the same at both ends.
#ifndef QZM_EXCEPTIONS_H
#define QZM_EXCEPTIONS_H

#include "qz_exceptions.h"

// (class, parent), parents before their children.
#define QZM_EXCEPTION_CATALOGUE(X)                           \
    X(QZM_EException, QZ_EException)                         \
    X(QZM_EServerNotFound, QZM_EException)                   \
    X(QZM_ECFSIsNotRunning, QZM_EException)                  \
    X(QZM_EQZMDIsNotRunning, QZM_EException)                 \
    X(QZM_EServerStartFailed, QZM_EException)                \
    X(QZM_EServerCouldNotStart, QZM_EException)              \
    X(QZM_EWrongConfiguration, QZM_EServerCouldNotStart)     \
    X(QZM_ENoServerImplementation, QZM_EServerCouldNotStart) \
    X(QZM_ENotAnAsyncRequest, QZM_EException)                \
    X(QZM_EConnectionDropped, QZM_EException)                \
    X(QZM_EAsyncHandlingNotPossible, QZM_EException)         \
    X(QZM_ENoSuchServerMethod, QZM_EException)               \
    X(QZM_EShutdownInProgress, QZM_EException)               \
    X(QZM_EDuplicateInstance, QZM_EException)                \
    X(QZM_ETryAgain, QZM_EException)                         \
    X(QZM_EVersionConflict, QZM_EException)                  \
    X(QZM_EIllegalArgument, QZM_EException)                  \
    X(QZM_ECannotChangePassword, QZM_EException)             \
    X(QZM_ECannotQueryService, QZM_EException)               \
    X(QZM_ECannotChangeService, QZM_EException)              \
    X(QZM_EServiceDoesNotExist, QZM_EException)              \
    X(QZM_EExceptionDuringMethod, QZM_EException)

QZM_EXCEPTION_CATALOGUE(QZ_DECLARE_EXCEPTION)

#endif
