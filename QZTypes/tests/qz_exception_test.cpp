// The exception base: throw protocol, stack entries, printed form, identity and packed form.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_iprintable.h"
#include "qz_memalloc.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tlist.h"
#include "qz_tmemorystream.h"
#include "qz_tobject.h"
#include "qz_tstackentry.h"
#include "qz_tstring.h"

#include "qz_class_setup_test_support.h"

namespace {

// The tests fill an exception either by calling __PREPARE_FOR_THROW__ with a made-up line and file
// or through the throw macros, then read it back through accessors, as printed lines, by identity
// and as packed bytes. Text and PrintedLines turn library output into standard strings for the
// comparisons. errno and the print indentation live outside the exceptions and outlast a test, so
// tests whose result depends on them set them first. The environment initialises the variant,
// string and list classes before the first test runs.
constexpr char const* kThisFile = "QZTypes/tests/qz_exception_test";

::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new qztest::ClassesEnvironment<QZ_TAny, QZ_TString, QZ_TList>);

// Copies up to the first zero byte, so text with an embedded zero would be compared by its front
// part only.
std::string Text(QZ_TString const& s) {
    return s.c_str();
}

// Prints into a string and splits it at newlines. Empty lines inside the text are kept, but a
// final newline adds no line: "a\nb" and "a\nb\n" both give two lines, so the ending is not
// checked.
std::vector<std::string> PrintedLines(QZ_IPrintable const& object) {
    std::ostringstream out;
    object.PrintOn(out);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The indentation is static and shared by all printing. Resetting it on both sides keeps a test
// that sets it, or fails half way, from shifting the lines of another.
class PrintFixture : public ::testing::Test {
  protected:
    void SetUp() override { QZ_IPrintable::SetIndentation(0); }
    void TearDown() override { QZ_IPrintable::SetIndentation(0); }
};

// --- throw preparation ------------------------------------------------------------------------

TEST(ExceptionPrepare, EmptyMessageBecomesTheClassName) {
    // A value left over from an earlier call would be appended to the message as error text.
    errno = 0;
    QZ_ECouldNotCreateSocket e;
    // Preparing returns the address of the exception itself, so the call can be used inside a
    // larger expression.
    EXPECT_EQ(e.__PREPARE_FOR_THROW__(12, "F"), &e);
    EXPECT_EQ(Text(e.QZ_Message()), "QZ_ECouldNotCreateSocket");
    EXPECT_EQ(errno, 0);
}

TEST(ExceptionPrepare, ErrnoTextIsAppendedAndReset) {
    QZ_ECouldNotCreateSocket e;
    errno = 24;
    e.__PREPARE_FOR_THROW__(12, "F");
    // Preparing uses up errno, so the same error is not appended to the next exception as well.
    EXPECT_EQ(errno, 0);
    // The expected text is fetched at run time because the wording of strerror differs between
    // platforms.
    EXPECT_EQ(Text(e.QZ_Message()), std::string("QZ_ECouldNotCreateSocket: ") + std::strerror(24));
}

TEST(ExceptionPrepare, GivenMessageLeavesErrnoAlone) {
    QZ_ECouldNotCreateSocket e(QZ_TString("given"));
    errno = 24;
    e.__PREPARE_FOR_THROW__(12, "F");
    // With a message of its own the exception neither reads nor clears errno.
    EXPECT_EQ(errno, 24);
    EXPECT_EQ(Text(e.QZ_Message()), "given");
    // Preparing left the value in place, so the test clears it for whatever runs next.
    errno = 0;
}

TEST(ExceptionPrepare, PreparingTwiceKeepsOneEntryOfTheSecondCall) {
    errno = 0;
    QZ_EFileException e;
    e.__PREPARE_FOR_THROW__(10, "first");
    e.__PREPARE_FOR_THROW__(20, "second");
    EXPECT_EQ(e.QZ_StackTrace().Entries(), 1u);
    EXPECT_EQ(e.QZ_ExceptionLine(), 20u);
    EXPECT_EQ(Text(e.QZ_ExceptionFile()), "second");
    // The first call already filled in the class name; the second finds a message and leaves it,
    // so the name is not doubled.
    EXPECT_EQ(Text(e.QZ_Message()), "QZ_EFileException");
}

TEST(ExceptionPrepare, DefaultConstructedHasOneEmptyEntry) {
    QZ_EException e;
    // The entry exists before any throw, which lets the line and file accessors answer 0 and an
    // empty text.
    EXPECT_EQ(e.QZ_StackTrace().Entries(), 1u);
    EXPECT_EQ(e.QZ_ExceptionLine(), 0u);
    EXPECT_TRUE(e.QZ_ExceptionFile().Empty());
    EXPECT_TRUE(e.QZ_Message().Empty());
    // Without data the exception holds the illegal variant, not null, so null can still be passed
    // as real data.
    EXPECT_TRUE(e.QZ_Data() == QZ_TAny::Illegal());
    QZ_EException withData(QZ_TString("m"), QZ_TAny(7));
    EXPECT_EQ(static_cast<int>(withData.QZ_Data()), 7);
    EXPECT_EQ(Text(withData.QZ_Message()), "m");
}

// --- the throw macros ----------------------------------------------------------------------------

int gThrowLine = 0;

[[noreturn]] void ThrowZip() {
    // The macro must stay on the line directly below, since the expected line is computed as this
    // one plus one.
    gThrowLine = __LINE__ + 1;
    QZ_THROW(QZ_EZipIOError);
}

// Returns positive values and throws for the rest: 2 comes back as 2, while -3 raises "bad -3"
// with -3 as data. The throwing path needs no return because the macro does not come back.
int ThrowWithData(int n) {
    if (n > 0) {
        return n;
    }
    gThrowLine = __LINE__ + 1;
    QZ_THROW_DATA(QZ_ESocketException, QZ_TString::Format("bad %d", n), n);
}

TEST(ExceptionThrow, MacroRecordsTheSiteAndThrowsTheExactClass) {
    // The expected message is the bare class name, which requires that no errno text is added.
    errno = 0;
    try {
        ThrowZip();
    } catch (QZ_EStreamException const& e) {
        // The handler catches a base class by reference, yet the object still reports the class
        // that was thrown.
        EXPECT_STREQ(e.ClassName(), "QZ_EZipIOError");
        EXPECT_EQ(Text(e.QZ_Message()), "QZ_EZipIOError");
        EXPECT_EQ(e.QZ_ExceptionLine(), static_cast<unsigned>(gThrowLine));
        // The macro records the source path without its extension.
        EXPECT_EQ(Text(e.QZ_ExceptionFile()), kThisFile);
        EXPECT_EQ(e.QZ_StackTrace().Entries(), 1u);
    }
    // Each check passes only if a handler for that class catches the object, so the three walk up
    // the hierarchy from the exact class to the root.
    EXPECT_THROW(ThrowZip(), QZ_EZipIOError);
    EXPECT_THROW(ThrowZip(), QZ_EZipStreamException);
    EXPECT_THROW(ThrowZip(), QZ_EException);
}

TEST(ExceptionThrow, MessageAndDataTravel) {
    try {
        ThrowWithData(-3);
        // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
        FAIL();
    } catch (QZ_ESocketException const& e) {
        EXPECT_EQ(Text(e.QZ_Message()), "bad -3");
        EXPECT_EQ(static_cast<int>(e.QZ_Data()), -3);
        EXPECT_EQ(e.QZ_ExceptionLine(), static_cast<unsigned>(gThrowLine));
    }
    EXPECT_EQ(ThrowWithData(2), 2);
}

TEST(ExceptionThrow, ThrowThroughTheBaseKeepsTheMostDerivedClass) {
    QZ_ESSLHandshakeException leaf(QZ_TString("handshake"));
    QZ_EException& base = leaf;
    // QZ_Throw is called through the interface, two steps away from the leaf class. A plain throw
    // of base would copy just the QZ_EException part, because C++ throws the static type of the
    // expression.
    QZ_IThrowable& throwable = *QZ_CastTo<QZ_IThrowable>(&base);
    try {
        throwable.QZ_Throw();
    } catch (QZ_ESocketException const& e) {
        EXPECT_STREQ(e.ClassName(), "QZ_ESSLHandshakeException");
        EXPECT_EQ(Text(e.QZ_Message()), "handshake");
    }
    EXPECT_THROW(base.QZ_Throw(), QZ_ESSLSocketException);
}

TEST(ExceptionThrow, FailedCastsAndAllocationsThrowTheLibrarysClasses) {
    QZ_TList list;
    try {
        list.DynamicCast("QZ_TDict");
        FAIL();
    } catch (QZ_EIllegalCast const& e) {
        EXPECT_EQ(Text(e.QZ_Message()), "Illegal cast from \"QZ_TList\" to \"QZ_TDict\"");
        EXPECT_EQ(Text(e.QZ_ExceptionFile()), "QZTypes/Private/Source/qz_tobject");
        // Only checked to be set, as the exact line in the library source moves with any edit
        // there.
        EXPECT_NE(e.QZ_ExceptionLine(), 0u);
    }
    try {
        // The message has the same form as above, but this cast starts from an interface and the
        // throw is recorded in another source file.
        QZ_DynamicCastTo<QZ_TString>(static_cast<QZ_IInterface&>(list));
        FAIL();
    } catch (QZ_EIllegalCast const& e) {
        EXPECT_EQ(Text(e.QZ_Message()), "Illegal cast from \"QZ_TList\" to \"QZ_TString\"");
        EXPECT_EQ(Text(e.QZ_ExceptionFile()), "QZTypes/Private/Source/qz_iinterface");
    }
    try {
        // Asks for 2^63 - 1 bytes, more than any address space can provide, so the allocation has
        // to fail.
        QZ_Alloc(~std::uint64_t{0} >> 1);
        FAIL();
    } catch (QZ_EOutOfMemory const& e) {
        EXPECT_EQ(Text(e.QZ_ExceptionFile()), "QZTypes/Private/Source/qz_memalloc");
        // rfind with start 0 tests for a prefix. The rest is left open because a failed allocation
        // may set errno, whose text then follows the class name.
        EXPECT_EQ(Text(e.QZ_Message()).rfind("QZ_EOutOfMemory", 0), 0u);
    }
    // The failed allocation may have left errno set.
    errno = 0;
}

// --- stack entries -----------------------------------------------------------------------------

TEST(StackEntry, FieldsEqualityAndPrintedForm) {
    struct Case {
        QZ_TStackEntry entry;
        char const* printed;
    };
    Case const cases[] = {
        {QZ_TStackEntry(), "<unnamed>"},
        {QZ_TStackEntry(nullptr, "F", 57), "<unnamed> in F at line 57"},
        {QZ_TStackEntry("f", nullptr, 3), "f at line 3"},
        {QZ_TStackEntry("f", QZ_TString("G"), 0), "f in G"},
    };
    for (Case const& c : cases) {
        std::ostringstream out;
        c.entry.PrintOn(out);
        EXPECT_EQ(out.str(), c.printed);
        QZ_TStackEntry copy(c.entry);
        EXPECT_TRUE(copy == c.entry);
        EXPECT_TRUE(copy.QZ_IsIdent(c.entry));
    }
    // Each pair differs in a single field, first the function and then the line, so a comparison
    // that ignored that field would be caught.
    EXPECT_FALSE(QZ_TStackEntry("f", "F", 1) == QZ_TStackEntry("g", "F", 1));
    EXPECT_FALSE(QZ_TStackEntry("f", "F", 1) == QZ_TStackEntry("f", "F", 2));
    // Comparing with an object of another class gives false rather than an exception.
    EXPECT_FALSE(QZ_TStackEntry().QZ_IsIdent(QZ_TString()));

    QZ_TStackEntry source("f", "F", 9);
    // The caller owns the moved object. The source is not read again, so the test promises nothing
    // about what is left in it.
    std::unique_ptr<QZ_IPackable> moved(source.QZ_Move(nullptr));
    EXPECT_TRUE(QZ_CastTo<QZ_TStackEntry>(moved.get())->FileName() == "F");
    EXPECT_EQ(QZ_CastTo<QZ_TStackEntry>(moved.get())->LineNr(), 9u);
}

TEST(StackEntry, PacksUnderItsClassName) {
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    QZ_TStackEntry const entry("fn", "QZTypes/Private/Source/qz_x", 42);
    data << entry;
    // Stops the test before the first byte is read from a stream that is too short.
    ASSERT_GT(memory.Size(), 5u);
    EXPECT_EQ(memory.Data()[0], 13);  // packed by name: no fixed code
    // Writing and reading share one position, which stands behind the entry after packing; without
    // the seek, Extract would start at the end.
    memory.Seek(0);
    std::unique_ptr<QZ_IPackable> back(data.Extract(false));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(entry.QZ_IsIdent(*back));
}

// --- printed form ----------------------------------------------------------------------------

TEST_F(PrintFixture, IllegalCastPrintsTheSixLines) {
    QZ_EIllegalCast e(QZ_TString("M"));
    e.__PREPARE_FOR_THROW__(57, "F");
    // Six lines is the layout without data. The stack entry has no function name because preparing
    // supplies only line and file, hence "<unnamed>".
    EXPECT_EQ(PrintedLines(e), (std::vector<std::string>{
                                   "Exception of class QZ_EIllegalCast",
                                   "raised at line 57 of file \"F\"",
                                   "Additional message:",
                                   "  M",
                                   "Stack trace:",
                                   "  [1] <unnamed> in F at line 57",
                               }));
    // Printing indents the nested lines by two but must put the shared indentation back.
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);
}

TEST_F(PrintFixture, DefaultExceptionAndDataSections) {
    QZ_EException plain;
    // The message section stays even when the message is empty, as a line of two spaces, while
    // illegal data leaves out its section entirely.
    EXPECT_EQ(PrintedLines(plain), (std::vector<std::string>{
                                       "Exception of class QZ_EException",
                                       "raised at line 0 of file \"\"",
                                       "Additional message:",
                                       "  ",
                                       "Stack trace:",
                                       "  [1] <unnamed>",
                                   }));

    // Null is printed separately to get the expected text, so this test does not fix how a null
    // variant looks.
    std::ostringstream nullText;
    QZ_TAny::Null().PrintOn(nullText);
    QZ_EException withNull(QZ_TString("m"), QZ_TAny::Null());
    std::vector<std::string> lines = PrintedLines(withNull);
    // The six usual lines plus a heading and one line of data. The assertion comes first because
    // the lines are then accessed by index.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[4], "Additional data:");
    EXPECT_EQ(lines[5], "  " + nullText.str());

    QZ_EException withNumber(QZ_TString("m"), QZ_TAny(5));
    lines = PrintedLines(withNumber);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[4], "Additional data:");
}

TEST_F(PrintFixture, LaysOutAtTheCurrentIndentation) {
    QZ_EIllegalCast e(QZ_TString("M"));
    e.__PREPARE_FOR_THROW__(5, "F");
    // Only the lines after the first are shifted: the first is written where the stream already
    // stands, the next start at 4 and the nested ones at 4 + 2 = 6.
    QZ_IPrintable::SetIndentation(4);
    std::vector<std::string> const lines = PrintedLines(e);
    // The value in force before printing has to come back, here 4 rather than 0.
    EXPECT_EQ(QZ_IPrintable::Indentation(), 4u);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Exception of class QZ_EIllegalCast");
    EXPECT_EQ(lines[1], "    raised at line 5 of file \"F\"");
    EXPECT_EQ(lines[3], "      M");
    EXPECT_EQ(lines[5], "      [1] <unnamed> in F at line 5");
}

// --- identity ----------------------------------------------------------------------------------

TEST(ExceptionIdentity, ComparesStackAndMessageOnly) {
    QZ_ECouldNotOpenFile a(QZ_TString("m"), QZ_TAny(1));
    a.__PREPARE_FOR_THROW__(3, "F");
    QZ_ECouldNotOpenFile copy(a);
    EXPECT_TRUE(copy.QZ_IsIdent(a));
    std::unique_ptr<QZ_IPackable> clone(a.QZ_Clone(nullptr));
    // Cloning through the packable interface keeps the leaf class, not just the base part.
    EXPECT_STREQ(QZ_CastTo<QZ_EException>(clone.get())->ClassName(), "QZ_ECouldNotOpenFile");
    EXPECT_TRUE(a.QZ_IsIdent(*clone));

    QZ_EStreamIOError other(QZ_TString("m"), QZ_TAny(2));  // other class, other data
    other.__PREPARE_FOR_THROW__(3, "F");
    EXPECT_TRUE(other.QZ_IsIdent(a));

    // Changes only the line, and the next object only the message, to show that each of them alone
    // breaks identity.
    QZ_EStreamIOError otherLine(QZ_TString("m"));
    otherLine.__PREPARE_FOR_THROW__(4, "F");
    EXPECT_FALSE(otherLine.QZ_IsIdent(a));
    QZ_EStreamIOError otherMessage(QZ_TString("n"));
    otherMessage.__PREPARE_FOR_THROW__(3, "F");
    EXPECT_FALSE(otherMessage.QZ_IsIdent(a));
    // An object that is no exception compares as different; it does not raise a cast error.
    EXPECT_FALSE(a.QZ_IsIdent(QZ_TList()));

    QZ_EStreamIOError assigned;
    assigned = otherLine;
    EXPECT_TRUE(assigned.QZ_IsIdent(otherLine));
}

// --- packed form -------------------------------------------------------------------------------

class PackFixture : public ::testing::Test {
  protected:
    QZ_TMemoryStream mMemory;
    // Holds on to mMemory, so it must be declared after it: members are constructed in the order
    // of declaration.
    QZ_TDataStream mData{mMemory};

    // Copies the whole buffer and leaves the stream position where it is.
    std::vector<unsigned char> Bytes() const {
        return std::vector<unsigned char>(mMemory.Data(), mMemory.Data() + mMemory.Size());
    }
    // Moves the position only; the packed bytes stay, so one body can be unpacked several times.
    void Rewind() { mMemory.Seek(0); }
};

TEST_F(PackFixture, RoundTripRecreatesTheExactClass) {
    QZ_ECouldNotOpenFile sent(QZ_TString("no such file"), QZ_TAny("/tmp/x"));
    sent.__PREPARE_FOR_THROW__(77, "QZTypes/Private/Source/qz_tfile");
    // The stream operator writes the object with its class identity, which lets Extract create the
    // right class without being told. QZ_Pack on its own writes just the body.
    mData << sent;
    Rewind();
    std::unique_ptr<QZ_IPackable> received(mData.Extract(false));
    ASSERT_NE(received, nullptr);
    auto* e = QZ_CastTo<QZ_EException>(received.get());
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->ClassName(), "QZ_ECouldNotOpenFile");
    EXPECT_TRUE(e->QZ_IsIdent(sent));
    EXPECT_EQ(e->QZ_ExceptionLine(), 77u);
    EXPECT_EQ(Text(e->QZ_ExceptionFile()), "QZTypes/Private/Source/qz_tfile");
    // Identity ignores data, so the data has to be compared separately.
    EXPECT_TRUE(e->QZ_Data() == sent.QZ_Data());
    // Re-thrown as received, without preparing: the sender's site stays.
    try {
        e->QZ_Throw();
    } catch (QZ_EFileException const& caught) {
        EXPECT_STREQ(caught.ClassName(), "QZ_ECouldNotOpenFile");
        EXPECT_EQ(caught.QZ_ExceptionLine(), 77u);
    }
}

TEST_F(PackFixture, SubclassWrapsEveryAncestorLevel) {
    QZ_ESocketTimeOutException e;
    // Called directly, so the bytes begin with the body and no object header comes before the
    // ancestor levels.
    e.QZ_Pack(mData);
    std::vector<unsigned char> const bytes = Bytes();
    std::size_t pos = 0;
    // The levels run from the direct parent up to the base; the object's own class is not among
    // them.
    for (char const* name :
         {"QZ_ECouldNotReadFromSocket", "QZ_ESocketException", "QZ_EException"}) {
        std::size_t const n = std::strlen(name);
        // Guards the reads below, as the header is five bytes plus the name.
        ASSERT_GE(bytes.size(), pos + 5 + n);
        EXPECT_EQ(bytes[pos], 14) << name;
        // The length is four bytes with the most significant first: the 13 characters of
        // "QZ_EException" are stored as 0, 0, 0, 13.
        EXPECT_EQ(bytes[pos + 1] * 16777216u + bytes[pos + 2] * 65536u + bytes[pos + 3] * 256u +
                      bytes[pos + 4],
                  n);
        EXPECT_EQ(std::string(bytes.begin() + pos + 5, bytes.begin() + pos + 5 + n), name);
        // The names have 26, 19 and 13 characters, so the three headers take 31 + 24 + 18 = 73
        // bytes.
        pos += 5 + n;
    }
    EXPECT_EQ(bytes[pos], 71);  // the stack list follows
    // One closing byte for each of the three levels, all at the very end because the levels are
    // nested.
    EXPECT_EQ(std::vector<unsigned char>(bytes.end() - 3, bytes.end()),
              (std::vector<unsigned char>{255, 255, 255}));

    QZ_EException base;
    QZ_TMemoryStream baseMemory;
    QZ_TDataStream baseData(baseMemory);
    // The base class has no ancestor level to wrap, so its body starts directly with the stack
    // list. It serves as the measure: the subclass body is 73 + 3 = 76 bytes longer.
    base.QZ_Pack(baseData);
    // The subclass adds exactly its three headers and three trailers around the base body.
    EXPECT_EQ(bytes.size(), baseMemory.Size() + pos + 3);
}

TEST_F(PackFixture, MismatchedParentChainIsRefused) {
    QZ_ECouldNotOpenFile file(QZ_TString("m"));
    file.QZ_Pack(mData);
    Rewind();
    QZ_ESocketTimeOutException socket;
    // The first header names a file exception class where this class expects its own socket
    // parent, so unpacking stops with an exception.
    EXPECT_THROW(socket.QZ_Unpack(mData), QZ_EWrongPackedType);

    // Same chain: the bodies are interchangeable, identity lives in the object header.
    Rewind();
    QZ_ECouldNotRemoveFile sibling;
    sibling.QZ_Unpack(mData);
    EXPECT_EQ(Text(sibling.QZ_Message()), "m");

    Rewind();
    QZ_EException shorter;
    // The base expects the stack list at once and meets an ancestor header instead.
    EXPECT_THROW(shorter.QZ_Unpack(mData), QZ_EWrongPackedType);
}

TEST_F(PackFixture, EmptyStackFromASenderHasNoSite) {
    // Writes a base class body by hand in its field order: stack, message, data. No ancestor
    // headers are needed for QZ_EException.
    mData << QZ_TList() << QZ_TString("remote") << QZ_TAny();
    Rewind();
    QZ_EException e;
    e.QZ_Unpack(mData);
    EXPECT_EQ(e.QZ_StackTrace().Entries(), 0u);
    EXPECT_EQ(e.QZ_ExceptionLine(), 0u);
    EXPECT_TRUE(e.QZ_ExceptionFile().Empty());
    QZ_IPrintable::SetIndentation(0);
    std::vector<std::string> const lines = PrintedLines(e);
    // With an empty stack the trace heading is dropped too, leaving the two site lines, the
    // message heading and the message.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "  remote");
}

TEST_F(PackFixture, ForeignStackElementFailsAsACast) {
    mData << QZ_TList{QZ_TAny(5)} << QZ_TString("remote") << QZ_TAny();
    Rewind();
    QZ_EException e;
    // Unpacking accepts a list with any elements. The wrong type surfaces only when an accessor
    // casts the first entry, so callers of the accessors must expect QZ_EIllegalCast on received
    // exceptions.
    e.QZ_Unpack(mData);
    EXPECT_THROW(e.QZ_ExceptionLine(), QZ_EIllegalCast);
    EXPECT_THROW(e.QZ_ExceptionFile(), QZ_EIllegalCast);
}

TEST(ExceptionClass, BaseClassObject) {
    QZ_TClass const* cls = QZ_TClass::FindClass("QZ_EException");
    ASSERT_NE(cls, nullptr);
    // Lookup by name and the static accessor give the same object, so class objects can be
    // compared by address.
    EXPECT_EQ(cls, QZ_EException::QZ_ClassObject());
    EXPECT_STREQ(cls->Superclass()->Name(), "QZ_TObject");
    // The order below is checked as well as the count, so reordering the declared interfaces
    // breaks this test.
    ASSERT_EQ(cls->InterfaceCount(), 3u);
    EXPECT_STREQ(cls->InterfaceAt(0)->Name(), "QZ_IThrowable");
    EXPECT_STREQ(cls->InterfaceAt(1)->Name(), "QZ_IPackable");
    EXPECT_STREQ(cls->InterfaceAt(2)->Name(), "QZ_IPrintable");

    QZ_EIllegalCast cast;
    // HasInterface does not report an interface that comes from the base class, whereas QZ_Cast
    // does reach it. To find out whether an object can be used through an interface, cast it.
    EXPECT_FALSE(cast.HasInterface("QZ_IPackable"));
    EXPECT_NE(cast.QZ_Cast("QZ_IPackable"), nullptr);
    EXPECT_TRUE(cast.HasSuperclass("QZ_EException"));

    QZ_TClass const* entry = QZ_TClass::FindClass("QZ_TStackEntry");
    ASSERT_NE(entry, nullptr);
    std::unique_ptr<QZ_TObject> created(entry->CreateInstance());
    EXPECT_EQ(QZ_CastTo<QZ_TStackEntry>(created.get())->LineNr(), 0u);
}

}  // namespace
