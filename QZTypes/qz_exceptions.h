// The exception classes of the library. A failure is identified by its class alone, so the
// tree below is a contract: a handler catches a class with everything under it, and the packed
// form of an exception spells out its whole parent chain, so moving a class to another parent
// makes it a different packed type for peers.
//
// Include this header from source files only; public headers forward-declare what they throw.
#ifndef QZ_EXCEPTIONS_H
#define QZ_EXCEPTIONS_H

#include "qz_eexception.h"

// Every class adds nothing to its parent but its identity: the generated members below.
#define QZ_DECLARE_EXCEPTION(C, P)                            \
    class C : public P {                                      \
        QZ_CLASS(C)                                           \
        C();                                                  \
        explicit C(QZ_TString const& message);                \
        C(QZ_TString const& message, QZ_TAny const& data);    \
        C(C const& other);                                    \
        C& operator=(C const& other);                         \
        ~C() override;                                        \
        [[noreturn]] void QZ_Throw() override;                \
        void QZ_Pack(QZ_IPacking& sink) const override;       \
        void QZ_Unpack(QZ_IUnpacking& source) override;       \
        QZ_IPackable* QZ_Clone(void* context) const override; \
    };

// The members declared above, for one source file per family (this library's and every module
// that adds a family of its own). Packed form of a class C with parent P: class header naming
// P, P's packed form, class trailer naming P; the chain ends at QZ_EException's body. C's own
// name travels only in the object header that the packing sink writes around the whole object.
// The source file includes qz_ipacking.h and qz_tclass.h.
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

// (class, parent), parents before their children; QZ_EException itself is not listed.
#define QZ_EXCEPTION_CATALOGUE(X)                                  \
    X(QZ_EIllegalCast, QZ_EException)                              \
    X(QZ_EOutOfMemory, QZ_EException)                              \
    X(QZ_EAnyException, QZ_EException)                             \
    X(QZ_EIllegalCastFromAny, QZ_EAnyException)                    \
    X(QZ_EAnyContainsUnpackableType, QZ_EAnyException)             \
    X(QZ_EAnyContainsUnhashableType, QZ_EAnyException)             \
    X(QZ_EArrayException, QZ_EException)                           \
    X(QZ_EOutOfBoundsOfArray, QZ_EArrayException)                  \
    X(QZ_EDictException, QZ_EException)                            \
    X(QZ_ENoMatchingDictKey, QZ_EDictException)                    \
    X(QZ_ENoMatchingDictValue, QZ_EDictException)                  \
    X(QZ_EDynamicObjectException, QZ_EException)                   \
    X(QZ_EDynamicObjectIsNotLoaded, QZ_EDynamicObjectException)    \
    X(QZ_ECouldNotLoadDynamicObject, QZ_EDynamicObjectException)   \
    X(QZ_ECouldNotCopyDynamicObject, QZ_EDynamicObjectException)   \
    X(QZ_ECouldNotUnloadDynamicObject, QZ_EDynamicObjectException) \
    X(QZ_EDynamicObjectSymbolNotFound, QZ_EDynamicObjectException) \
    X(QZ_EEventException, QZ_EException)                           \
    X(QZ_ECouldNotWaitOnEvent, QZ_EEventException)                 \
    X(QZ_ECouldNotLockEvent, QZ_EEventException)                   \
    X(QZ_ECouldNotCreateEvent, QZ_EEventException)                 \
    X(QZ_ECouldNotSignalEvent, QZ_EEventException)                 \
    X(QZ_ECouldNotUnlockEvent, QZ_EEventException)                 \
    X(QZ_EFileException, QZ_EException)                            \
    X(QZ_ECouldNotOpenFile, QZ_EFileException)                     \
    X(QZ_ECouldNotRemoveFile, QZ_EFileException)                   \
    X(QZ_ECouldNotRenameFile, QZ_EFileException)                   \
    X(QZ_EFileInfoException, QZ_EException)                        \
    X(QZ_ECouldNotGetFileInfo, QZ_EFileInfoException)              \
    X(QZ_ENotADirectory, QZ_EFileInfoException)                    \
    X(QZ_ECouldNotCheckFileExistence, QZ_EFileInfoException)       \
    X(QZ_ECouldNotCreateDirectory, QZ_EFileInfoException)          \
    X(QZ_EHRException, QZ_EException)                              \
    X(QZ_EHRSyntaxError, QZ_EHRException)                          \
    X(QZ_EIteratorException, QZ_EException)                        \
    X(QZ_EIteratorNotInitialized, QZ_EIteratorException)           \
    X(QZ_EIteratorOutOfBounds, QZ_EIteratorException)              \
    X(QZ_EListException, QZ_EException)                            \
    X(QZ_EOutOfBoundsOfList, QZ_EListException)                    \
    X(QZ_EElementNotInList, QZ_EListException)                     \
    X(QZ_EMutexException, QZ_EException)                           \
    X(QZ_ECouldNotCreateMutex, QZ_EMutexException)                 \
    X(QZ_ECouldNotLockMutex, QZ_EMutexException)                   \
    X(QZ_ECouldNotUnlockMutex, QZ_EMutexException)                 \
    X(QZ_EPackageException, QZ_EException)                         \
    X(QZ_EEndOfPackageReached, QZ_EPackageException)               \
    X(QZ_EWrongTypeInPackage, QZ_EPackageException)                \
    X(QZ_EPackingException, QZ_EException)                         \
    X(QZ_EWrongPackedType, QZ_EPackingException)                   \
    X(QZ_EWrongPacketSize, QZ_EPackingException)                   \
    X(QZ_EProcessException, QZ_EException)                         \
    X(QZ_EProcessAlreadyBound, QZ_EProcessException)               \
    X(QZ_EProcessNotBound, QZ_EProcessException)                   \
    X(QZ_ECouldNotCreateProcess, QZ_EProcessException)             \
    X(QZ_ECouldNotKillProcess, QZ_EProcessException)               \
    X(QZ_ECouldNotFindProcess, QZ_EProcessException)               \
    X(QZ_EQueueException, QZ_EException)                           \
    X(QZ_EOutOfBoundsOfQueue, QZ_EQueueException)                  \
    X(QZ_EElementNotInQueue, QZ_EQueueException)                   \
    X(QZ_ESemaphoreException, QZ_EException)                       \
    X(QZ_ECouldNotCreateSemaphore, QZ_ESemaphoreException)         \
    X(QZ_ECouldNotLockSemaphore, QZ_ESemaphoreException)           \
    X(QZ_ECouldNotUnlockSemaphore, QZ_ESemaphoreException)         \
    X(QZ_ESocketException, QZ_EException)                          \
    X(QZ_ECouldNotWriteToSocket, QZ_ESocketException)              \
    X(QZ_ECouldNotReadFromSocket, QZ_ESocketException)             \
    X(QZ_ESocketTimeOutException, QZ_ECouldNotReadFromSocket)      \
    X(QZ_ECouldNotCreateSocket, QZ_ESocketException)               \
    X(QZ_ECouldNotBindSocket, QZ_ESocketException)                 \
    X(QZ_ECouldNotListenOnSocket, QZ_ESocketException)             \
    X(QZ_ENoConnectionForAccept, QZ_ESocketException)              \
    X(QZ_ESSLSocketException, QZ_ESocketException)                 \
    X(QZ_ESSLHandshakeException, QZ_ESSLSocketException)           \
    X(QZ_EStreamException, QZ_EException)                          \
    X(QZ_EStreamIsNotBound, QZ_EStreamException)                   \
    X(QZ_EStreamIsNotReadable, QZ_EStreamException)                \
    X(QZ_EStreamIsNotWritable, QZ_EStreamException)                \
    X(QZ_EStreamIsNotMarkable, QZ_EStreamException)                \
    X(QZ_EStreamIsNotSeekable, QZ_EStreamException)                \
    X(QZ_EStreamIOError, QZ_EStreamException)                      \
    X(QZ_EStreamEndReached, QZ_EStreamException)                   \
    X(QZ_EIllegalStreamMark, QZ_EStreamException)                  \
    X(QZ_EZipStreamException, QZ_EStreamException)                 \
    X(QZ_EZipDataIntegrityError, QZ_EZipStreamException)           \
    X(QZ_EZipNeedsPresetDictionary, QZ_EZipStreamException)        \
    X(QZ_EZipMemoryError, QZ_EZipStreamException)                  \
    X(QZ_EZipIOError, QZ_EZipStreamException)                      \
    X(QZ_EStringException, QZ_EException)                          \
    X(QZ_EIllegalUnicodeMapping, QZ_EStringException)              \
    X(QZ_EStringFormatException, QZ_EStringException)              \
    X(QZ_EIllegalUTF8Character, QZ_EStringException)               \
    X(QZ_EUserInfoException, QZ_EException)                        \
    X(QZ_ENoSuchUser, QZ_EUserInfoException)                       \
    X(QZ_ENoSuchDomain, QZ_EUserInfoException)                     \
    X(QZ_ENotLoggedOn, QZ_EUserInfoException)                      \
    X(QZ_EThreadException, QZ_EException)                          \
    X(QZ_ECouldNotCreateThread, QZ_EThreadException)               \
    X(QZ_ECouldNotStartThread, QZ_EThreadException)                \
    X(QZ_EThreadAlreadyStarted, QZ_EThreadException)               \
    X(QZ_EThreadAccountDisabled, QZ_EThreadException)              \
    X(QZ_EThreadAccountLockedOut, QZ_EThreadException)             \
    X(QZ_EThreadAccountExpired, QZ_EThreadException)               \
    X(QZ_EThreadLogonTypeNotGranted, QZ_EThreadException)          \
    X(QZ_EThreadPasswordMustChange, QZ_EThreadException)           \
    X(QZ_EThreadIllegalUserOrPassword, QZ_EThreadException)        \
    X(QZ_EThreadNotPrivileged, QZ_EThreadException)                \
    X(QZ_ETimeException, QZ_EException)                            \
    X(QZ_EIllegalTime, QZ_ETimeException)                          \
    X(QZ_ECouldNotGetTime, QZ_ETimeException)                      \
    X(QZ_ETreeException, QZ_EException)                            \
    X(QZ_ENoMatchingTreeValue, QZ_ETreeException)                  \
    X(QZ_EEntryIsNotASubtree, QZ_ETreeException)                   \
    X(QZ_ENoMatchingTreeKey, QZ_ETreeException)                    \
    X(QZ_EURLException, QZ_EException)                             \
    X(QZ_EIllegalURLName, QZ_EURLException)                        \
    X(QZ_EURLParameterNotSet, QZ_EURLException)                    \
    X(QZ_EIllegalURLParams, QZ_EURLException)                      \
    X(QZ_EURLTopReached, QZ_EURLException)                         \
    X(QZ_EURLIsNoRelative, QZ_EURLException)                       \
    X(QZ_EIllegalURLFileName, QZ_EURLException)                    \
    X(QZ_EIllegalURLExtension, QZ_EURLException)                   \
    X(QZ_ENotALocalURL, QZ_EURLException)                          \
    X(QZ_EIllegalURLEncoding, QZ_EURLException)                    \
    X(QZ_ERemovableMediumChanged, QZ_EURLException)                \
    X(QZ_EVolumeInfoException, QZ_EException)                      \
    X(QZ_ENoSuchDevice, QZ_EVolumeInfoException)

// Turns each pair of the catalogue into a class that can be thrown, caught, packed and cloned as
// its own type. Parents come first because a base class must be complete before another derives
// from it. Throwing goes through the virtual QZ_Throw, which each class overrides to throw a copy
// of itself, so a call through a QZ_EException pointer is not cut down to the base.
// QZ_ESocketTimeOutException, for instance, also reaches handlers for QZ_ECouldNotReadFromSocket,
// QZ_ESocketException and QZ_EException. A new entry also needs QZ_IMPLEMENT_EXCEPTION with the
// same parent, expanded in one source file.
QZ_EXCEPTION_CATALOGUE(QZ_DECLARE_EXCEPTION)

// Creates the class object of every exception class and of QZ_TStackEntry, so each can be
// re-created by its name from a packed form. For the library initialisation; calling it again
// does nothing more.
void QZ_RegisterExceptionClasses();

#endif
