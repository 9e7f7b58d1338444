// The catalogue of exception classes: every class with its parent, creatable by name,
// caught by its ancestors, and packed with one class header per ancestor level.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tlist.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"

#include "qz_class_setup_test_support.h"

namespace {

constexpr char const* kThisFile = "QZTypes/tests/qz_exceptioncatalogue_test";

::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new qztest::ClassesEnvironment<QZ_TAny, QZ_TString, QZ_TList>);

// One catalogue entry: the class and its parent as text, to compare with what the registry
// answers, and the same class as plain functions, so that a loop can work with types it cannot
// name. The lambdas in the rows capture nothing, which is what lets them convert to these function
// pointers.
struct Row {
    char const* name;
    char const* parent;
    // Holds the address of the class-object function and does not call it, so building the table
    // requests no class object.
    QZ_TClass* (*classObject)();
    // Throws a fresh C through the throw macro; answers the class a handler for P caught.
    std::string (*throwAndCatchByParent)();
    // Throws the given exception as it is; answers the class a handler for P caught.
    std::string (*rethrowAndCatchByParent)(QZ_EException&);
};

// Text and types come from the same two tokens, so a row cannot name one class and throw another.
// In both lambdas the handler for P stands before the catch-all; an exception that P does not
// match is swallowed there and the lambda answers "not caught by P", which equals no class name,
// so the comparison in the test fails with a readable text instead of an escaped exception.
#define ROW(C, P)                                     \
    Row {                                             \
#C, #P, &C::QZ_ClassObject,                         \
            []() -> std::string {                           \
                try {                                       \
                    QZ_THROW(C);                            \
                } catch (P const& caught) {                 \
                    return caught.ClassName();              \
                } catch (...) {                             \
                }                                           \
                return "not caught by " #P;                 \
            },                                              \
            [](QZ_EException& e) -> std::string {           \
                try {                                       \
                    e.QZ_Throw();                           \
                } catch (P const& caught) {                 \
                    return caught.ClassName();              \
                } catch (...) {                             \
                }                                           \
                return "not caught by " #P;                 \
            } \
    }

// The classes and parents as the catalogue lists them, family base first.
Row const kCatalogue[] = {
    ROW(QZ_EException, QZ_TObject),
    ROW(QZ_EIllegalCast, QZ_EException),
    ROW(QZ_EOutOfMemory, QZ_EException),
    ROW(QZ_EAnyException, QZ_EException),
    ROW(QZ_EIllegalCastFromAny, QZ_EAnyException),
    ROW(QZ_EAnyContainsUnpackableType, QZ_EAnyException),
    ROW(QZ_EAnyContainsUnhashableType, QZ_EAnyException),
    ROW(QZ_EArrayException, QZ_EException),
    ROW(QZ_EOutOfBoundsOfArray, QZ_EArrayException),
    ROW(QZ_EDictException, QZ_EException),
    ROW(QZ_ENoMatchingDictKey, QZ_EDictException),
    ROW(QZ_ENoMatchingDictValue, QZ_EDictException),
    ROW(QZ_EDynamicObjectException, QZ_EException),
    ROW(QZ_EDynamicObjectIsNotLoaded, QZ_EDynamicObjectException),
    ROW(QZ_ECouldNotLoadDynamicObject, QZ_EDynamicObjectException),
    ROW(QZ_ECouldNotCopyDynamicObject, QZ_EDynamicObjectException),
    ROW(QZ_ECouldNotUnloadDynamicObject, QZ_EDynamicObjectException),
    ROW(QZ_EDynamicObjectSymbolNotFound, QZ_EDynamicObjectException),
    ROW(QZ_EEventException, QZ_EException),
    ROW(QZ_ECouldNotWaitOnEvent, QZ_EEventException),
    ROW(QZ_ECouldNotLockEvent, QZ_EEventException),
    ROW(QZ_ECouldNotCreateEvent, QZ_EEventException),
    ROW(QZ_ECouldNotSignalEvent, QZ_EEventException),
    ROW(QZ_ECouldNotUnlockEvent, QZ_EEventException),
    ROW(QZ_EFileException, QZ_EException),
    ROW(QZ_ECouldNotOpenFile, QZ_EFileException),
    ROW(QZ_ECouldNotRemoveFile, QZ_EFileException),
    ROW(QZ_ECouldNotRenameFile, QZ_EFileException),
    ROW(QZ_EFileInfoException, QZ_EException),
    ROW(QZ_ECouldNotGetFileInfo, QZ_EFileInfoException),
    ROW(QZ_ENotADirectory, QZ_EFileInfoException),
    ROW(QZ_ECouldNotCheckFileExistence, QZ_EFileInfoException),
    ROW(QZ_ECouldNotCreateDirectory, QZ_EFileInfoException),
    ROW(QZ_EHRException, QZ_EException),
    ROW(QZ_EHRSyntaxError, QZ_EHRException),
    ROW(QZ_EIteratorException, QZ_EException),
    ROW(QZ_EIteratorNotInitialized, QZ_EIteratorException),
    ROW(QZ_EIteratorOutOfBounds, QZ_EIteratorException),
    ROW(QZ_EListException, QZ_EException),
    ROW(QZ_EOutOfBoundsOfList, QZ_EListException),
    ROW(QZ_EElementNotInList, QZ_EListException),
    ROW(QZ_EMutexException, QZ_EException),
    ROW(QZ_ECouldNotCreateMutex, QZ_EMutexException),
    ROW(QZ_ECouldNotLockMutex, QZ_EMutexException),
    ROW(QZ_ECouldNotUnlockMutex, QZ_EMutexException),
    ROW(QZ_EPackageException, QZ_EException),
    ROW(QZ_EEndOfPackageReached, QZ_EPackageException),
    ROW(QZ_EWrongTypeInPackage, QZ_EPackageException),
    ROW(QZ_EPackingException, QZ_EException),
    ROW(QZ_EWrongPackedType, QZ_EPackingException),
    ROW(QZ_EWrongPacketSize, QZ_EPackingException),
    ROW(QZ_EProcessException, QZ_EException),
    ROW(QZ_EProcessAlreadyBound, QZ_EProcessException),
    ROW(QZ_EProcessNotBound, QZ_EProcessException),
    ROW(QZ_ECouldNotCreateProcess, QZ_EProcessException),
    ROW(QZ_ECouldNotKillProcess, QZ_EProcessException),
    ROW(QZ_ECouldNotFindProcess, QZ_EProcessException),
    ROW(QZ_EQueueException, QZ_EException),
    ROW(QZ_EOutOfBoundsOfQueue, QZ_EQueueException),
    ROW(QZ_EElementNotInQueue, QZ_EQueueException),
    ROW(QZ_ESemaphoreException, QZ_EException),
    ROW(QZ_ECouldNotCreateSemaphore, QZ_ESemaphoreException),
    ROW(QZ_ECouldNotLockSemaphore, QZ_ESemaphoreException),
    ROW(QZ_ECouldNotUnlockSemaphore, QZ_ESemaphoreException),
    ROW(QZ_ESocketException, QZ_EException),
    ROW(QZ_ECouldNotWriteToSocket, QZ_ESocketException),
    ROW(QZ_ECouldNotReadFromSocket, QZ_ESocketException),
    ROW(QZ_ESocketTimeOutException, QZ_ECouldNotReadFromSocket),
    ROW(QZ_ECouldNotCreateSocket, QZ_ESocketException),
    ROW(QZ_ECouldNotBindSocket, QZ_ESocketException),
    ROW(QZ_ECouldNotListenOnSocket, QZ_ESocketException),
    ROW(QZ_ENoConnectionForAccept, QZ_ESocketException),
    ROW(QZ_ESSLSocketException, QZ_ESocketException),
    ROW(QZ_ESSLHandshakeException, QZ_ESSLSocketException),
    ROW(QZ_EStreamException, QZ_EException),
    ROW(QZ_EStreamIsNotBound, QZ_EStreamException),
    ROW(QZ_EStreamIsNotReadable, QZ_EStreamException),
    ROW(QZ_EStreamIsNotWritable, QZ_EStreamException),
    ROW(QZ_EStreamIsNotMarkable, QZ_EStreamException),
    ROW(QZ_EStreamIsNotSeekable, QZ_EStreamException),
    ROW(QZ_EStreamIOError, QZ_EStreamException),
    ROW(QZ_EStreamEndReached, QZ_EStreamException),
    ROW(QZ_EIllegalStreamMark, QZ_EStreamException),
    ROW(QZ_EZipStreamException, QZ_EStreamException),
    ROW(QZ_EZipDataIntegrityError, QZ_EZipStreamException),
    ROW(QZ_EZipNeedsPresetDictionary, QZ_EZipStreamException),
    ROW(QZ_EZipMemoryError, QZ_EZipStreamException),
    ROW(QZ_EZipIOError, QZ_EZipStreamException),
    ROW(QZ_EStringException, QZ_EException),
    ROW(QZ_EIllegalUnicodeMapping, QZ_EStringException),
    ROW(QZ_EStringFormatException, QZ_EStringException),
    ROW(QZ_EIllegalUTF8Character, QZ_EStringException),
    ROW(QZ_EUserInfoException, QZ_EException),
    ROW(QZ_ENoSuchUser, QZ_EUserInfoException),
    ROW(QZ_ENoSuchDomain, QZ_EUserInfoException),
    ROW(QZ_ENotLoggedOn, QZ_EUserInfoException),
    ROW(QZ_EThreadException, QZ_EException),
    ROW(QZ_ECouldNotCreateThread, QZ_EThreadException),
    ROW(QZ_ECouldNotStartThread, QZ_EThreadException),
    ROW(QZ_EThreadAlreadyStarted, QZ_EThreadException),
    ROW(QZ_EThreadAccountDisabled, QZ_EThreadException),
    ROW(QZ_EThreadAccountLockedOut, QZ_EThreadException),
    ROW(QZ_EThreadAccountExpired, QZ_EThreadException),
    ROW(QZ_EThreadLogonTypeNotGranted, QZ_EThreadException),
    ROW(QZ_EThreadPasswordMustChange, QZ_EThreadException),
    ROW(QZ_EThreadIllegalUserOrPassword, QZ_EThreadException),
    ROW(QZ_EThreadNotPrivileged, QZ_EThreadException),
    ROW(QZ_ETimeException, QZ_EException),
    ROW(QZ_EIllegalTime, QZ_ETimeException),
    ROW(QZ_ECouldNotGetTime, QZ_ETimeException),
    ROW(QZ_ETreeException, QZ_EException),
    ROW(QZ_ENoMatchingTreeValue, QZ_ETreeException),
    ROW(QZ_EEntryIsNotASubtree, QZ_ETreeException),
    ROW(QZ_ENoMatchingTreeKey, QZ_ETreeException),
    ROW(QZ_EURLException, QZ_EException),
    ROW(QZ_EIllegalURLName, QZ_EURLException),
    ROW(QZ_EURLParameterNotSet, QZ_EURLException),
    ROW(QZ_EIllegalURLParams, QZ_EURLException),
    ROW(QZ_EURLTopReached, QZ_EURLException),
    ROW(QZ_EURLIsNoRelative, QZ_EURLException),
    ROW(QZ_EIllegalURLFileName, QZ_EURLException),
    ROW(QZ_EIllegalURLExtension, QZ_EURLException),
    ROW(QZ_ENotALocalURL, QZ_EURLException),
    ROW(QZ_EIllegalURLEncoding, QZ_EURLException),
    ROW(QZ_ERemovableMediumChanged, QZ_EURLException),
    ROW(QZ_EVolumeInfoException, QZ_EException),
    ROW(QZ_ENoSuchDevice, QZ_EVolumeInfoException),
};

#undef ROW

// Child name to parent name, built from kCatalogue on the first call and then shared by later
// calls. The returned reference stays valid until the program ends.
std::map<std::string, std::string> const& Parents() {
    static std::map<std::string, std::string> const parents = [] {
        std::map<std::string, std::string> m;
        for (Row const& r : kCatalogue) {
            // A class listed twice would keep the parent of its last row here, without any error.
            m[r.name] = r.parent;
        }
        return m;
    }();
    return parents;
}

// Ancestors below QZ_TObject, nearest first: the class headers of the packed form.
std::vector<std::string> Ancestors(std::string name) {
    std::vector<std::string> chain;
    // Climbs until the parent is QZ_TObject, which has no row itself. For
    // QZ_ESocketTimeOutException this gives QZ_ECouldNotReadFromSocket, QZ_ESocketException,
    // QZ_EException; for QZ_EException it gives an empty chain. A parent without a row of its own
    // makes at() throw std::out_of_range, so a gap in the catalogue fails the test rather than
    // shortening the chain.
    for (std::string p = Parents().at(name); p != "QZ_TObject"; p = Parents().at(p)) {
        chain.push_back(p);
    }
    return chain;
}

// Reads four bytes, highest first: 00 00 01 02 gives 258. The index is not checked, so pos + 3
// must lie inside the vector. Each byte is widened to unsigned before the shift, because a byte of
// 128 or more shifted by 24 as a plain int would reach the sign bit.
std::uint32_t Be32(std::vector<unsigned char> const& b, std::size_t pos) {
    return (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) |
           (std::uint32_t{b[pos + 2]} << 8) | std::uint32_t{b[pos + 3]};
}

TEST(ExceptionCatalogue, TreeHasTheListedShape) {
    // The depths expected below add up to this number: QZ_EException itself, 27 direct children,
    // 93 at the second level and 6 at the third make 127. A new class changes this count and one
    // of the depth counts.
    ASSERT_EQ(std::size(kCatalogue), 127u);
    std::map<std::size_t, int> byDepth;
    for (Row const& r : kCatalogue) {
        // The family base is left out because its chain is empty and would add an entry for depth
        // 0.
        if (std::string(r.name) != "QZ_EException") {
            ++byDepth[Ancestors(r.name).size()];
        }
    }
    // The key is the number of ancestors below QZ_TObject. The six at depth 3 are the socket
    // time-out, the SSL handshake error and the four zip errors.
    EXPECT_EQ(byDepth, (std::map<std::size_t, int>{{1, 27}, {2, 93}, {3, 6}}));
}

TEST(ExceptionCatalogue, EveryClassIsRegisteredWithItsParent) {
    for (Row const& r : kCatalogue) {
        SCOPED_TRACE(r.name);
        // The lookup by text comes before the call of classObject(), so the class has to be in the
        // registry before this loop asks for it directly.
        QZ_TClass const* cls = QZ_TClass::FindClass(r.name);
        // The lines below dereference cls, so a missing class ends the whole test here; the trace
        // names the row.
        ASSERT_NE(cls, nullptr);
        // Compares addresses: the registry and the class itself must hand out one and the same
        // class object.
        EXPECT_EQ(cls, r.classObject());
        EXPECT_STREQ(cls->Name(), r.name);
        ASSERT_NE(cls->Superclass(), nullptr);
        EXPECT_STREQ(cls->Superclass()->Name(), r.parent);
        EXPECT_FALSE(cls->IsInterface());
        EXPECT_TRUE(cls->InterfacesAttached());
        EXPECT_TRUE(cls->HasSuperclass("QZ_EException"));
        EXPECT_TRUE(cls->HasSuperclass(r.parent));
    }
}

TEST(ExceptionCatalogue, EveryClassIsCreatableByName) {
    for (Row const& r : kCatalogue) {
        SCOPED_TRACE(r.name);
        // The caller owns what CreateInstance() returns, so the object is deleted at the end of
        // each round.
        std::unique_ptr<QZ_TObject> object(QZ_TClass::FindClass(r.name)->CreateInstance());
        ASSERT_NE(object, nullptr);
        // The string given to QZ_Cast and the type of the static_cast must name the same class,
        // since the compiler cannot check one against the other.
        auto* e = static_cast<QZ_EException*>(object->QZ_Cast("QZ_EException"));
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->ClassName(), r.name);
        // The casts go down to the class itself, up to its parent and across to the interfaces;
        // the unrelated QZ_TString must give null, which shows that the answer depends on the name
        // asked for.
        EXPECT_NE(object->QZ_Cast(r.name), nullptr);
        EXPECT_NE(object->QZ_Cast(r.parent), nullptr);
        EXPECT_NE(object->QZ_Cast("QZ_IThrowable"), nullptr);
        EXPECT_NE(object->QZ_Cast("QZ_IPackable"), nullptr);
        EXPECT_EQ(object->QZ_Cast("QZ_TString"), nullptr);
        EXPECT_EQ(e->QZ_StackTrace().Entries(), 1u);
        EXPECT_EQ(e->QZ_ExceptionLine(), 0u);
        EXPECT_TRUE(e->QZ_Message().Empty());
        EXPECT_TRUE(e->QZ_Data() == QZ_TAny::Illegal());
    }
}

TEST(ExceptionCatalogue, EveryClassIsCaughtByItsParentAndTheBase) {
    for (Row const& r : kCatalogue) {
        SCOPED_TRACE(r.name);
        // Here the type thrown is fixed at compile time by the macro; the second half throws an
        // object made from its name.
        EXPECT_EQ(r.throwAndCatchByParent(), r.name);
        std::unique_ptr<QZ_TObject> object(QZ_TClass::FindClass(r.name)->CreateInstance());
        auto* e = static_cast<QZ_EException*>(object->QZ_Cast("QZ_EException"));
        try {
            // Called through a pointer to the base, so QZ_Throw() has to throw the object's real
            // class. A plain throw of *e would copy just the base part, and the handler would see
            // QZ_EException for every row.
            e->QZ_Throw();
        } catch (QZ_EException const& caught) {
            EXPECT_STREQ(caught.ClassName(), r.name);
        }
    }
}

// Packed, extracted by name on the reading side, thrown as received and caught by the parent.
TEST(ExceptionCatalogue, EveryClassSurvivesThePackedRoundTrip) {
    for (Row const& r : kCatalogue) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<QZ_TObject> object(QZ_TClass::FindClass(r.name)->CreateInstance());
        auto* sent = static_cast<QZ_EException*>(object->QZ_Cast("QZ_EException"));
        // Message, data and line get values that differ from those of a fresh object, so a field
        // lost on the way cannot pass for one that was carried.
        sent->QZ_Message() = QZ_TString(r.name) + QZ_TString(" sent");
        sent->QZ_Data() = 42;
        sent->__PREPARE_FOR_THROW__(99, "QZTypes/Private/Source/qz_sender");

        QZ_TMemoryStream memory;
        QZ_TDataStream data(memory);
        data << static_cast<QZ_IPackable const&>(*sent);
        // A copy of the packed form, so the layout can be examined without moving the position of
        // the memory stream.
        std::vector<unsigned char> const bytes(memory.Data(), memory.Data() + memory.Size());

        // Object header naming the class, then one class header per ancestor, nearest first.
        ASSERT_GT(bytes.size(), 5u);
        ASSERT_EQ(bytes[0], 13);
        // The name starts after one tag byte and a four-byte length. For QZ_EStreamException, 19
        // characters long, pos becomes 24, the first byte behind the name.
        std::size_t pos = 5 + Be32(bytes, 1);
        EXPECT_EQ(std::string(bytes.begin() + 5, bytes.begin() + pos), r.name);
        std::vector<std::string> headers;
        // The size is tested before the byte is read. Each round takes one header of tag, length
        // and name and moves on by 5 + n; the first byte that is not a header tag ends the loop,
        // so the headers must follow each other without content between them.
        while (pos < bytes.size() && bytes[pos] == 14) {
            std::uint32_t const n = Be32(bytes, pos + 1);
            headers.emplace_back(bytes.begin() + pos + 5, bytes.begin() + pos + 5 + n);
            pos += 5 + n;
        }
        // Comparing whole vectors checks number and order together. QZ_EException has no ancestors
        // listed, so its object must carry no class header at all.
        EXPECT_EQ(headers, Ancestors(r.name));
        // One trailer per header, then the object's end mark.
        std::size_t const marks = headers.size() + 1;
        // Keeps bytes.end() - marks inside the vector. QZ_EZipIOError has three ancestors and so
        // must end in four bytes of 255.
        ASSERT_GE(bytes.size(), marks);
        EXPECT_EQ(std::vector<unsigned char>(bytes.end() - marks, bytes.end()),
                  std::vector<unsigned char>(marks, 255));

        // Packing left the position at the end; without going back there would be nothing to
        // extract.
        memory.Seek(0);
        // The extracted object belongs to the caller. It is a new object, apart from the one that
        // was sent, which is still alive for the comparison below.
        std::unique_ptr<QZ_IPackable> received(data.Extract(false));
        ASSERT_NE(received, nullptr);
        auto* e = static_cast<QZ_EException*>(received->QZ_Cast("QZ_EException"));
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->ClassName(), r.name);
        // Compares the two objects as a whole; the checks after it read data and line one by one,
        // so that they do not rest on the comparison alone.
        EXPECT_TRUE(e->QZ_IsIdent(*sent));
        EXPECT_EQ(static_cast<int>(e->QZ_Data()), 42);
        EXPECT_EQ(e->QZ_ExceptionLine(), 99u);
        // The received object was built from the name in the stream, yet a C++ handler for its
        // parent must catch it just like one thrown by the macro.
        EXPECT_EQ(r.rethrowAndCatchByParent(*e), r.name);
    }
}

// The table tests try the direct parent and the family base; these cases add ancestors in between,
// such as QZ_EStreamException for QZ_EZipIOError, two levels up.
TEST(ExceptionCatalogue, FamilyHandlersCatchTheirMembers) {
    EXPECT_THROW(QZ_THROW(QZ_ESocketTimeOutException), QZ_ECouldNotReadFromSocket);
    EXPECT_THROW(QZ_THROW(QZ_ESocketTimeOutException), QZ_ESocketException);
    EXPECT_THROW(QZ_THROW(QZ_ESSLHandshakeException), QZ_ESocketException);
    EXPECT_THROW(QZ_THROW(QZ_EZipIOError), QZ_EStreamException);
    // Siblings do not catch each other.
    try {
        // The inner handler is for a sibling and must be passed over, so that the exception
        // reaches the outer handler for the parent both share. If the inner one did match, FAIL()
        // would end the test there.
        try {
            QZ_THROW(QZ_ECouldNotWriteToSocket);
        } catch (QZ_ECouldNotReadFromSocket const&) {
            FAIL() << "caught by a sibling";
        }
    } catch (QZ_ESocketException const& e) {
        EXPECT_STREQ(e.ClassName(), "QZ_ECouldNotWriteToSocket");
    }
}

TEST(ExceptionCatalogue, DynamicInfoAnswersTheChainAndTheBaseInterfaces) {
    // Lives on the stack and is never thrown, so the answers depend on the class alone.
    QZ_EZipIOError e;
    // The expected pointers come from static_cast, which moves the address to the base part where
    // the layout needs it. An answer that returned the start of the object for each name could
    // therefore fail for an interface.
    EXPECT_EQ(e.QZ_DynamicInfo("QZ_EStreamException"), static_cast<QZ_EStreamException*>(&e));
    EXPECT_EQ(e.QZ_DynamicInfo("QZ_IThrowable"), static_cast<QZ_IThrowable*>(&e));
    EXPECT_EQ(e.QZ_DynamicInfo("QZ_TString"), nullptr);
    // A null name asks for no base at all and is answered with the class object instead of a part
    // of e.
    EXPECT_EQ(e.QZ_DynamicInfo(nullptr), QZ_EZipIOError::QZ_ClassObject());
}

}  // namespace
