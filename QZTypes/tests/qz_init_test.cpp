/*
 * Runs initialisation tables and then uses the classes they set up. A small table of three local
 * classes shows that a run stops at a failing hook and that the next call resumes; the library's
 * own table is then checked for names, class objects and stream type codes. The fixture packs one
 * set of sample objects through the binary and the text format and compares what comes back with
 * the original. The local hooks count in global variables that are not reset, so the numbers
 * expected hold for one run of that test per process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Private/Source/qz_init.h"
#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tarray.h"
#include "qz_tclass.h"
#include "qz_tdatablock.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_thumanreadablestream.h"
#include "qz_tlist.h"
#include "qz_tmemorystream.h"
#include "qz_tpackage.h"
#include "qz_tqueue.h"
#include "qz_tstackentry.h"
#include "qz_tstring.h"
#include "qz_ttime.h"
#include "qz_ttree.h"
#include "qz_turl.h"
#include "qz_tuserinfo.h"

#include "../../platform/tests/qz_scoped_tz.h"

namespace {

// Classes whose hooks count their runs; the flaky one fails while failures are left.
int gFirstRuns = 0;
// Counts failed runs as well as the one that succeeds.
int gFlakyRuns = 0;
int gLastRuns = 0;
// How many more runs of the flaky hook are to fail; the test sets it before the first attempt.
int gFlakyFailuresLeft = 0;
// Counts calls made through CountedFirst, as a sign of whether a run looked at the table at all.
int gClassObjectRequests = 0;

class TInitFirst : public QZ_TObject {
    QZ_CLASS(TInitFirst)
    static bool QZ_Initialize() {
        ++gFirstRuns;
        return true;
    }
};

// Stands in the middle of the table. With one failure left, the first run answers false and uses
// it up, and the second answers true.
class TInitFlaky : public QZ_TObject {
    QZ_CLASS(TInitFlaky)
    static bool QZ_Initialize() {
        ++gFlakyRuns;
        if (gFlakyFailuresLeft > 0) {
            --gFlakyFailuresLeft;
            return false;
        }
        return true;
    }
};

// Comes after the flaky class, so its counter shows whether a run went on past the failure.
class TInitLast : public QZ_TObject {
    QZ_CLASS(TInitLast)
    static bool QZ_Initialize() {
        ++gLastRuns;
        return true;
    }
};

}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(TInitFirst, QZ_TObject)
QZ_IMPLEMENT_CLASS_HOOK(TInitFlaky, QZ_TObject)
QZ_IMPLEMENT_CLASS_HOOK(TInitLast, QZ_TObject)

namespace {

// Takes the place of the plain class-object function in the table, so that each request by a run
// can be counted.
QZ_TClass* CountedFirst() {
    ++gClassObjectRequests;
    return TInitFirst::QZ_ClassObject();
}

TEST(InitializationRun, FailureStopsTheRunAndARetryResumesWithoutRepeatingHooks) {
    qz_detail::InitEntry const table[] = {
        {"TInitFirst", &CountedFirst},
        {"TInitFlaky", &TInitFlaky::QZ_ClassObject},
        {"TInitLast", &TInitLast::QZ_ClassObject},
    };
    // One failure makes the first attempt stop and the second succeed.
    gFlakyFailuresLeft = 1;
    bool done = false;

    EXPECT_FALSE(qz_detail::InitializeOnce(done, table, 3));
    // The flag must stay false after a failure, since it is what decides whether a later call
    // tries again.
    EXPECT_FALSE(done);
    EXPECT_EQ(gFirstRuns, 1);
    EXPECT_EQ(gFlakyRuns, 1);
    EXPECT_EQ(gLastRuns, 0);  // stopped at the failure
    // Asking for the class object here must not run the failed hook again: gFlakyRuns is expected
    // to be 2 after the retry, not 3.
    EXPECT_FALSE(TInitFlaky::QZ_ClassObject()->InitSucceeded());
    // Looks the class up by name, because calling its class-object function would itself request
    // it.
    EXPECT_EQ(QZ_TClass::FindClass("TInitLast"), nullptr);  // not even requested

    // The retry starts from the top of the table: the first class is requested a second time, but
    // its hook, having succeeded, is skipped.
    EXPECT_TRUE(qz_detail::InitializeOnce(done, table, 3));
    EXPECT_TRUE(done);
    EXPECT_EQ(gFirstRuns, 1);  // succeeded before: not run again
    EXPECT_EQ(gFlakyRuns, 2);
    EXPECT_EQ(gLastRuns, 1);
    EXPECT_EQ(gClassObjectRequests, 2);

    // After success nothing is looked at any more, not even the class objects.
    EXPECT_TRUE(qz_detail::InitializeOnce(done, table, 3));
    EXPECT_EQ(gClassObjectRequests, 2);
    EXPECT_EQ(gFlakyRuns, 2);
    EXPECT_EQ(gLastRuns, 1);

    // An empty table counts as success. RunInitTable is called directly, because InitializeOnce
    // would already return on the flag.
    EXPECT_TRUE(qz_detail::RunInitTable(table, 0));
}

TEST(LibraryInitialization, SucceedsOnceAndRegistersEveryClassAndCode) {
    // The lookups below need the registered classes, so a failure ends the test here.
    ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_qztypes__());
    EXPECT_TRUE(__QZ_INITIALIZATION_FUNCTION_qztypes__());
    EXPECT_TRUE(QZ_TClass::Initialized());

    std::size_t count = 0;
    qz_detail::InitEntry const* table = qz_detail::LibraryInitTable(count);
    EXPECT_EQ(count, 178u);  // 176 of the list that exist, and the two iteration states
    std::set<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].name);
        // insert() answers false in second when the name is already in the set.
        EXPECT_TRUE(names.insert(table[i].name).second) << "listed twice";
        QZ_TClass const* cls = QZ_TClass::FindClass(table[i].name);
        ASSERT_NE(cls, nullptr);
        // The entry's function and the lookup by name must lead to the same object, so an entry
        // that pairs a name with another class is found.
        EXPECT_EQ(cls, table[i].classObject());
        EXPECT_STREQ(cls->Name(), table[i].name);
        EXPECT_TRUE(cls->InitSucceeded());
        EXPECT_TRUE(cls->InterfacesAttached());
    }
    EXPECT_STREQ(table[0].name, "QZ_IInterface");
    EXPECT_NE(QZ_TClass::FindClass("QZ_TQueueIterationInfo"), nullptr);
    EXPECT_NE(QZ_TClass::FindClass("QZ_TTreeIterationInfo"), nullptr);

    struct Code {
        unsigned char code;
        QZ_TClass const* cls;
    };
    Code const codes[] = {
        {64, QZ_TAny::QZ_ClassObject()},  {65, QZ_TString::QZ_ClassObject()},
        {69, QZ_TDict::QZ_ClassObject()}, {70, QZ_TArray::QZ_ClassObject()},
        {71, QZ_TList::QZ_ClassObject()}, {72, QZ_TTime::QZ_ClassObject()},
        {73, QZ_TTree::QZ_ClassObject()}, {67, QZ_TURL::QZ_ClassObject()},
        {68, QZ_TUserInfo::QZ_ClassObject()},
    };
    for (Code const& c : codes) {
        // The code is converted to int so that a failure prints a number and not a character.
        EXPECT_EQ(QZ_TDataStream::RegisteredType(c.code), c.cls) << int{c.code};
    }
    // The shared null variant is null from now on.
    EXPECT_EQ(QZ_TAny::Null().Type(), QZ_TAny::kNull);
}

// ---------------------------------------------------------------------------------------------
// End to end: every packable class of the object model, strings, time and streams, through the
// binary format and the text format, re-created by its class code or name.

class RoundTrip : public ::testing::Test {
  protected:
    // Extraction finds classes by code or name, so they must be registered first. The call may be
    // repeated for each test, as it does nothing further after success.
    void SetUp() override { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_qztypes__()); }

    // Builds new objects on each call, so neither test sees samples the other has used. The vector
    // owns them.
    static std::vector<std::unique_ptr<QZ_IPackable>> Samples() {
        std::vector<std::unique_ptr<QZ_IPackable>> samples;
        // Hands the object to the vector at once. The raw pointer stays usable, as a growing
        // vector moves the owners and not the objects; dict is read again for the tree after it
        // was added.
        auto add = [&samples](QZ_IPackable* p) { samples.emplace_back(p); };
        add(new QZ_TString("text with ümlaut"));
        add(new QZ_TAny(-7));
        add(new QZ_TAny(2.5));
        // Widened before the shift, since an int cannot be shifted by 40; the value,
        // 1099511627776, does not fit into 32 bits.
        add(new QZ_TAny(static_cast<unsigned long long>(1) << 40));
        add(new QZ_TAny('q'));
        add(new QZ_TAny(QZ_TString("in a variant")));
        add(new QZ_TList{QZ_TAny(1), QZ_TAny("two"), QZ_TAny(3.0)});
        auto* dict = new QZ_TDict();
        dict->Add("name", QZ_TAny("value"));
        dict->Add("number", QZ_TAny(42));
        add(dict);
        add(new QZ_TArray{QZ_TAny(1), QZ_TAny(true), QZ_TAny("x")});
        auto* queue = new QZ_TQueue();
        queue->Add(QZ_TAny("low"), -1);
        queue->Add(QZ_TAny("high"), 9);
        add(queue);
        auto* tree = new QZ_TTree();
        (*tree)("a/b/c", QZ_TUniChar('/')) = QZ_TAny(1);
        tree->Add("leaf", QZ_TAny("v"));
        (*tree)("a/d", QZ_TUniChar('/')) = QZ_TAny(*dict);
        add(tree);
        add(new QZ_TTime(1797533199ull, 250));
        // Two to the power of 32 is the first number of seconds that no longer fits into 32 bits,
        // and would come back as 0 if it were cut.
        add(new QZ_TTime(4294967296ull, 1));
        add(new QZ_TInterval(2, 300000));
        add(new QZ_TInterval(-90, -250000));
        add(new QZ_TStackEntry("Function", "QZTypes/Private/Source/qz_sample", 12));
        auto* block = new QZ_TDataBlock();
        // The length is given because the data begins with a zero byte, where a string function
        // would stop. The z ends the hex escape, as it is no hex digit, so there are four bytes.
        block->Append("\x00\x01\xFFz", 4);
        add(block);
        auto* package = new QZ_TPackage();
        *package << 5 << static_cast<QZ_IPackable const&>(QZ_TString("in a package"));
        add(package);
        auto* plain = new QZ_EException(QZ_TString("plain failure"));
        plain->__PREPARE_FOR_THROW__(10, "QZTypes/Private/Source/qz_sample");
        add(plain);
        // A derived class with both message and data, beside the plain base exception above.
        auto* timeFailure = new QZ_EIllegalTime(QZ_TString("overflow"),
                                                QZ_TAny(static_cast<unsigned long long>(7)));
        timeFailure->__PREPARE_FOR_THROW__(20, "QZTypes/Private/Source/qz_sample");
        add(timeFailure);
        return samples;
    }

    // Set when the fixture is constructed, before SetUp(), and kept for the whole test, so that
    // the samples are written and read under the same time zone.
    ScopedTZ mZone{"UTC0"};
};

TEST_F(RoundTrip, BinaryFormat) {
    for (auto const& sample : Samples()) {
        char const* name = static_cast<QZ_IInterface const*>(sample.get())->ClassName();
        SCOPED_TRACE(name);
        QZ_TMemoryStream memory;
        QZ_TDataStream data(memory);
        data << *sample;
        memory.Seek(0);
        std::unique_ptr<QZ_IPackable> back(data.Extract(true));
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(static_cast<QZ_IInterface const*>(back.get())->ClassName(), name);
        EXPECT_TRUE(sample->QZ_IsIdent(*back));
        EXPECT_EQ(memory.Position(), memory.Size());  // everything read
    }
}

TEST_F(RoundTrip, TextFormat) {
    for (auto const& sample : Samples()) {
        char const* name = static_cast<QZ_IInterface const*>(sample.get())->ClassName();
        SCOPED_TRACE(name);
        QZ_TMemoryStream memory;
        {
            // This writer lives in a block of its own and is gone before the reading starts; a
            // second stream then reads the same memory.
            QZ_THumanReadableStream text(memory);
            // Objects without a text form of their own travel as their packed bytes.
            if (auto const* readable = QZ_CastTo<QZ_IHumanReadable>(sample.get())) {
                text << *readable;
            } else {
                text.WritePackable(*sample);
            }
            // Puts out what the writer may still hold, so that the memory is complete when it is
            // copied and rewound.
            text.Flush();
        }
        std::string const written(reinterpret_cast<char const*>(memory.Data()), memory.Size());
        SCOPED_TRACE(written);
        memory.Seek(0);
        QZ_THumanReadableStream text(memory);
        std::unique_ptr<QZ_IInterface> back(text.Extract());
        ASSERT_NE(back, nullptr);
        QZ_IPackable const* packable = nullptr;
        // Asks the original object the same question as the writing did, so that reading follows
        // the branch that was written.
        if (QZ_CastTo<QZ_IHumanReadable>(sample.get()) != nullptr) {
            packable = QZ_CastTo<QZ_IPackable>(back.get());
        } else {
            auto* holder = QZ_CastTo<QZ_TAny>(back.get());
            ASSERT_NE(holder, nullptr);
            // Packed bytes come back inside a variant: the first star reaches the variant, the
            // second the object it holds. The pointer is valid as long as back lives.
            packable = &**holder;
        }
        ASSERT_NE(packable, nullptr);
        EXPECT_STREQ(static_cast<QZ_IInterface const*>(packable)->ClassName(), name);
        EXPECT_TRUE(sample->QZ_IsIdent(*packable));
    }
}

}  // namespace
