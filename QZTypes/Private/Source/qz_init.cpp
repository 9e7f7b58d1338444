// The library initialisation: one table of every class object of the library, in the order in
// which their initialisation hooks must run. Creating a class object registers it by name and
// attaches its interfaces; Initialize then runs superclass, interfaces and the class's own hook
// once. The run stops at the first class that fails and only full success is remembered, so a
// later call repeats the run while classes that did succeed are not initialised again.
//
// Classes of parts of the library that are not built yet are marked at the places where they
// belong; whoever adds such a class adds its entry there.
#include "qz_init.h"

#include "qz_exceptions.h"
#include "qz_iinterface.h"
#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_ipacking.h"
#include "qz_iprintable.h"
#include "qz_istream.h"
#include "qz_ithrowable.h"
#include "qz_tany.h"
#include "qz_tarray.h"
#include "qz_tblockstream.h"
#include "qz_tbufferedstream.h"
#include "qz_tclass.h"
#include "qz_tcxxstream.h"
#include "qz_tdatablock.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tdynamicobject.h"
#include "qz_thumanreadablestream.h"
#include "qz_titerator.h"
#include "qz_tlist.h"
#include "qz_tmemorystream.h"
#include "qz_tobject.h"
#include "qz_tpackage.h"
#include "qz_tqueue.h"
#include "qz_tsocket.h"
#include "qz_tsocketpair.h"
#include "qz_tsocketset.h"
#include "qz_tsslsocket.h"
#include "qz_tsequenceinputstream.h"
#include "qz_tstackentry.h"
#include "qz_tstring.h"
#include "qz_ttextstream.h"
#include "qz_tthread.h"
#include "qz_ttime.h"
#include "qz_ttree.h"
#include "qz_tunknown.h"
#include "qz_tzipstream.h"
#include "qz_turl.h"
#include "qz_tuserinfo.h"
#include "qz_tvolumeinfo.h"

namespace {

// clang-format off
#define QZ_INIT_ENTRY(X) qz_detail::InitEntry{#X, &X::QZ_ClassObject}
// clang-format on

qz_detail::InitEntry const kLibraryClasses[] = {
    // 1. Interfaces and roots
    QZ_INIT_ENTRY(QZ_IInterface),
    QZ_INIT_ENTRY(QZ_TObject),
    QZ_INIT_ENTRY(QZ_IThrowable),
    QZ_INIT_ENTRY(QZ_IPackable),
    QZ_INIT_ENTRY(QZ_IPacking),
    QZ_INIT_ENTRY(QZ_IUnpacking),
    QZ_INIT_ENTRY(QZ_IPrintable),
    QZ_INIT_ENTRY(QZ_IHashable),
    QZ_INIT_ENTRY(QZ_IScanable),
    QZ_INIT_ENTRY(QZ_IHumanReadable),
    // 2. Core values
    QZ_INIT_ENTRY(QZ_TString),
    QZ_INIT_ENTRY(QZ_TAny),
    QZ_INIT_ENTRY(QZ_IIterationInfo),
    QZ_INIT_ENTRY(QZ_IIteratable),
    QZ_INIT_ENTRY(QZ_TList),
    QZ_INIT_ENTRY(QZ_TStackEntry),
    QZ_INIT_ENTRY(QZ_EException),
    QZ_INIT_ENTRY(QZ_EOutOfMemory),
    // 3. Packing and streams
    QZ_INIT_ENTRY(QZ_EPackingException),
    QZ_INIT_ENTRY(QZ_EWrongPackedType),
    QZ_INIT_ENTRY(QZ_EWrongPacketSize),
    // QZ_IRunnable: not built yet (the runnable interface of the thread subsystem); its entry goes
    // here.
    QZ_INIT_ENTRY(QZ_EStreamException),
    QZ_INIT_ENTRY(QZ_EStreamIsNotBound),
    QZ_INIT_ENTRY(QZ_EStreamIsNotReadable),
    QZ_INIT_ENTRY(QZ_EStreamIsNotWritable),
    QZ_INIT_ENTRY(QZ_EStreamIsNotMarkable),
    QZ_INIT_ENTRY(QZ_EStreamIsNotSeekable),
    QZ_INIT_ENTRY(QZ_EStreamIOError),
    QZ_INIT_ENTRY(QZ_EStreamEndReached),
    QZ_INIT_ENTRY(QZ_EIllegalStreamMark),
    QZ_INIT_ENTRY(QZ_IStream),
    QZ_INIT_ENTRY(QZ_EIllegalCast),
    // 4. Strings, variants, iterators, dictionary, list
    QZ_INIT_ENTRY(QZ_EStringException),
    QZ_INIT_ENTRY(QZ_EIllegalUnicodeMapping),
    QZ_INIT_ENTRY(QZ_EStringFormatException),
    QZ_INIT_ENTRY(QZ_EIllegalUTF8Character),
    QZ_INIT_ENTRY(QZ_EAnyException),
    QZ_INIT_ENTRY(QZ_EIllegalCastFromAny),
    QZ_INIT_ENTRY(QZ_EAnyContainsUnpackableType),
    QZ_INIT_ENTRY(QZ_EAnyContainsUnhashableType),
    QZ_INIT_ENTRY(QZ_EIteratorException),
    QZ_INIT_ENTRY(QZ_EIteratorNotInitialized),
    QZ_INIT_ENTRY(QZ_EIteratorOutOfBounds),
    QZ_INIT_ENTRY(QZ_EDictException),
    QZ_INIT_ENTRY(QZ_ENoMatchingDictKey),
    QZ_INIT_ENTRY(QZ_ENoMatchingDictValue),
    QZ_INIT_ENTRY(QZ_TDict),
    QZ_INIT_ENTRY(QZ_EListException),
    QZ_INIT_ENTRY(QZ_EOutOfBoundsOfList),
    QZ_INIT_ENTRY(QZ_EElementNotInList),
    // 5. Users and threads
    QZ_INIT_ENTRY(QZ_EUserInfoException),
    QZ_INIT_ENTRY(QZ_ENoSuchUser),
    QZ_INIT_ENTRY(QZ_ENoSuchDomain),
    QZ_INIT_ENTRY(QZ_ENotLoggedOn),
    QZ_INIT_ENTRY(QZ_TUserInfo),
    QZ_INIT_ENTRY(QZ_EThreadException),
    QZ_INIT_ENTRY(QZ_ECouldNotCreateThread),
    QZ_INIT_ENTRY(QZ_ECouldNotStartThread),
    QZ_INIT_ENTRY(QZ_EThreadAlreadyStarted),
    QZ_INIT_ENTRY(QZ_EThreadAccountDisabled),
    QZ_INIT_ENTRY(QZ_EThreadAccountLockedOut),
    QZ_INIT_ENTRY(QZ_EThreadAccountExpired),
    QZ_INIT_ENTRY(QZ_EThreadLogonTypeNotGranted),
    QZ_INIT_ENTRY(QZ_EThreadPasswordMustChange),
    QZ_INIT_ENTRY(QZ_EThreadIllegalUserOrPassword),
    QZ_INIT_ENTRY(QZ_EThreadNotPrivileged),
    QZ_INIT_ENTRY(QZ_TThread),
    // 6. Array, processes and synchronisation
    QZ_INIT_ENTRY(QZ_EArrayException),
    QZ_INIT_ENTRY(QZ_EOutOfBoundsOfArray),
    QZ_INIT_ENTRY(QZ_TArray),
    QZ_INIT_ENTRY(QZ_EProcessException),
    QZ_INIT_ENTRY(QZ_EProcessNotBound),
    QZ_INIT_ENTRY(QZ_EProcessAlreadyBound),
    QZ_INIT_ENTRY(QZ_ECouldNotCreateProcess),
    QZ_INIT_ENTRY(QZ_ECouldNotFindProcess),
    QZ_INIT_ENTRY(QZ_ECouldNotKillProcess),
    // QZ_TProcess: not built yet (child processes: its hook installs the SIGCHLD handler and is the
    // one
    // that can fail); its entry goes here.
    QZ_INIT_ENTRY(QZ_ESemaphoreException),
    QZ_INIT_ENTRY(QZ_ECouldNotCreateSemaphore),
    QZ_INIT_ENTRY(QZ_ECouldNotLockSemaphore),
    QZ_INIT_ENTRY(QZ_ECouldNotUnlockSemaphore),
    // QZ_TSemaphore: not built yet (semaphores); its entry goes here.
    QZ_INIT_ENTRY(QZ_EMutexException),
    QZ_INIT_ENTRY(QZ_ECouldNotCreateMutex),
    QZ_INIT_ENTRY(QZ_ECouldNotLockMutex),
    QZ_INIT_ENTRY(QZ_ECouldNotUnlockMutex),
    // QZ_TMutex: not built yet (mutexes); its entry goes here.
    QZ_INIT_ENTRY(QZ_EEventException),
    QZ_INIT_ENTRY(QZ_ECouldNotCreateEvent),
    QZ_INIT_ENTRY(QZ_ECouldNotWaitOnEvent),
    QZ_INIT_ENTRY(QZ_ECouldNotSignalEvent),
    QZ_INIT_ENTRY(QZ_ECouldNotLockEvent),
    QZ_INIT_ENTRY(QZ_ECouldNotUnlockEvent),
    // QZ_TEvent: not built yet (events); its entry goes here.
    // 7. Data streams, packages, sockets, time
    QZ_INIT_ENTRY(QZ_TDataStream),
    QZ_INIT_ENTRY(QZ_TMemoryStream),
    QZ_INIT_ENTRY(QZ_EPackageException),
    QZ_INIT_ENTRY(QZ_EEndOfPackageReached),
    QZ_INIT_ENTRY(QZ_EWrongTypeInPackage),
    QZ_INIT_ENTRY(QZ_TPackage),
    QZ_INIT_ENTRY(QZ_ESocketException),
    QZ_INIT_ENTRY(QZ_ECouldNotCreateSocket),
    QZ_INIT_ENTRY(QZ_ENoConnectionForAccept),
    QZ_INIT_ENTRY(QZ_ECouldNotReadFromSocket),
    QZ_INIT_ENTRY(QZ_ECouldNotWriteToSocket),
    QZ_INIT_ENTRY(QZ_ECouldNotBindSocket),
    QZ_INIT_ENTRY(QZ_ECouldNotListenOnSocket),
    QZ_INIT_ENTRY(QZ_ESocketTimeOutException),
    QZ_INIT_ENTRY(QZ_TSocket),
    QZ_INIT_ENTRY(QZ_TSocketPair),
    QZ_INIT_ENTRY(QZ_TSocketSet),
    QZ_INIT_ENTRY(QZ_ETimeException),
    QZ_INIT_ENTRY(QZ_ECouldNotGetTime),
    QZ_INIT_ENTRY(QZ_EIllegalTime),
    QZ_INIT_ENTRY(QZ_TTime),
    QZ_INIT_ENTRY(QZ_TInterval),
    QZ_INIT_ENTRY(QZ_ESSLSocketException),
    QZ_INIT_ENTRY(QZ_ESSLHandshakeException),
    QZ_INIT_ENTRY(QZ_TSSLSocket),
    // 8. Text and buffered streams, tree, queue, iterators
    QZ_INIT_ENTRY(QZ_TTextStream),
    QZ_INIT_ENTRY(QZ_TCxxStream),
    QZ_INIT_ENTRY(QZ_EHRException),
    QZ_INIT_ENTRY(QZ_EHRSyntaxError),
    QZ_INIT_ENTRY(QZ_THumanReadableStream),
    QZ_INIT_ENTRY(QZ_TBufferedStream),
    QZ_INIT_ENTRY(QZ_ETreeException),
    QZ_INIT_ENTRY(QZ_ENoMatchingTreeKey),
    QZ_INIT_ENTRY(QZ_EEntryIsNotASubtree),
    QZ_INIT_ENTRY(QZ_ENoMatchingTreeValue),
    QZ_INIT_ENTRY(QZ_TTree),
    QZ_INIT_ENTRY(QZ_EQueueException),
    QZ_INIT_ENTRY(QZ_EOutOfBoundsOfQueue),
    QZ_INIT_ENTRY(QZ_EElementNotInQueue),
    QZ_INIT_ENTRY(QZ_TQueue),
    QZ_INIT_ENTRY(QZ_TConstIterator),
    QZ_INIT_ENTRY(QZ_TIterator),
    // 9. URLs, files and volumes
    QZ_INIT_ENTRY(QZ_EURLException),
    QZ_INIT_ENTRY(QZ_EIllegalURLName),
    QZ_INIT_ENTRY(QZ_EIllegalURLParams),
    QZ_INIT_ENTRY(QZ_EIllegalURLFileName),
    QZ_INIT_ENTRY(QZ_EIllegalURLExtension),
    QZ_INIT_ENTRY(QZ_EIllegalURLEncoding),
    QZ_INIT_ENTRY(QZ_EURLIsNoRelative),
    QZ_INIT_ENTRY(QZ_EURLTopReached),
    QZ_INIT_ENTRY(QZ_ENotALocalURL),
    QZ_INIT_ENTRY(QZ_EURLParameterNotSet),
    QZ_INIT_ENTRY(QZ_ERemovableMediumChanged),
    QZ_INIT_ENTRY(QZ_TURL),
    QZ_INIT_ENTRY(QZ_EFileException),
    QZ_INIT_ENTRY(QZ_ECouldNotOpenFile),
    QZ_INIT_ENTRY(QZ_ECouldNotRemoveFile),
    QZ_INIT_ENTRY(QZ_ECouldNotRenameFile),
    // QZ_TFile: not built yet (files); its entry goes here.
    QZ_INIT_ENTRY(QZ_TDataBlock),
    QZ_INIT_ENTRY(QZ_TUnknown),
    QZ_INIT_ENTRY(QZ_EFileInfoException),
    QZ_INIT_ENTRY(QZ_ECouldNotGetFileInfo),
    QZ_INIT_ENTRY(QZ_ECouldNotCreateDirectory),
    QZ_INIT_ENTRY(QZ_ECouldNotCheckFileExistence),
    QZ_INIT_ENTRY(QZ_ENotADirectory),
    // QZ_TFileInfo: not built yet (file information; its hook registers packing code 66); its entry
    // goes here.
    QZ_INIT_ENTRY(QZ_EVolumeInfoException),
    QZ_INIT_ENTRY(QZ_ENoSuchDevice),
    QZ_INIT_ENTRY(QZ_TVolumeInfo),
    QZ_INIT_ENTRY(QZ_TBlockStream),
    // 10. Dynamic modules, compression and the rest
    QZ_INIT_ENTRY(QZ_EDynamicObjectException),
    QZ_INIT_ENTRY(QZ_ECouldNotLoadDynamicObject),
    QZ_INIT_ENTRY(QZ_ECouldNotCopyDynamicObject),
    QZ_INIT_ENTRY(QZ_ECouldNotUnloadDynamicObject),
    QZ_INIT_ENTRY(QZ_EDynamicObjectIsNotLoaded),
    QZ_INIT_ENTRY(QZ_EDynamicObjectSymbolNotFound),
    QZ_INIT_ENTRY(QZ_TDynamicObject),
    QZ_INIT_ENTRY(QZ_EZipStreamException),
    QZ_INIT_ENTRY(QZ_EZipDataIntegrityError),
    QZ_INIT_ENTRY(QZ_EZipNeedsPresetDictionary),
    QZ_INIT_ENTRY(QZ_EZipMemoryError),
    QZ_INIT_ENTRY(QZ_EZipIOError),
    QZ_INIT_ENTRY(QZ_TZipStream),
    QZ_INIT_ENTRY(QZ_TSequenceInputStream),
    QZ_INIT_ENTRY(QZ_TDictIterationInfo),
    QZ_INIT_ENTRY(QZ_TListIterationInfo),
    QZ_INIT_ENTRY(QZ_TArrayIterationInfo),
    // The iteration states of the queue and the tree would otherwise register on first use,
    // possibly from two threads at once while the registry (which has no lock) is being read.
    // Requesting them here keeps every registration of the library inside this function.
    QZ_INIT_ENTRY(QZ_TQueueIterationInfo),
    QZ_INIT_ENTRY(QZ_TTreeIterationInfo),
};

#undef QZ_INIT_ENTRY

}  // namespace

namespace qz_detail {

InitEntry const* LibraryInitTable(std::size_t& count) {
    count = sizeof kLibraryClasses / sizeof kLibraryClasses[0];
    return kLibraryClasses;
}

bool RunInitTable(InitEntry const* table, std::size_t count) {
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
        ok = table[i].classObject()->Initialize();
    }
    return ok;
}

bool InitializeOnce(bool& done, InitEntry const* table, std::size_t count) {
    if (done) {
        return true;
    }
    done = RunInitTable(table, count);
    return done;
}

}  // namespace qz_detail

// Meant to run on one thread before any other thread uses the library.
extern "C" __attribute__((visibility("default"))) bool __QZ_INITIALIZATION_FUNCTION_qztypes__() {
    static bool isInitialized = false;
    std::size_t count = 0;
    qz_detail::InitEntry const* table = qz_detail::LibraryInitTable(count);
    return qz_detail::InitializeOnce(isInitialized, table, count);
}
