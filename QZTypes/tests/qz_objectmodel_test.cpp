/*
 * Exercises casting by class name, class queries, creation by name and the exceptions raised when
 * a cast or an allocation fails. Small classes registered through the class macros supply the
 * cases: one with interfaces, a subclass that adds none, and one without interfaces. Others change
 * the object layout without registering, so that a cast answered from remembered data can be
 * compared with the address the compiler computes. The last tests check which exception the
 * library throws, and which place in the source it names.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tclass.h"
#include "qz_tobject.h"

namespace {

// A concrete class with interfaces, a plain subclass of it, and a class with no interfaces.
class TSample : public QZ_TObject, public virtual QZ_IHashable, public virtual QZ_IPrintable {
    // The tests call the members that follow from outside the class, so the macro has to leave
    // public access in force.
    QZ_CLASS(TSample)
    void QZ_Pack(QZ_IPacking&) const override {}
    void QZ_Unpack(QZ_IUnpacking&) override {}
    QZ_IPackable* QZ_Clone(void*) const override { return new TSample(*this); }
    // TSample has no state to compare, so every object that casts to TSample counts as identical.
    bool QZ_IsIdent(QZ_IPackable const& other) const override {
        return QZ_CastTo<TSample>(&other) != nullptr;
    }
    std::uint32_t QZ_HashValue(std::uint32_t seed) const override { return seed; }
    std::ostream& PrintOn(std::ostream& out) const override { return out << "sample"; }
};

// Overrides nothing and registers no interfaces of its own, so a cast of it to an interface has to
// be answered through its superclass.
class TSampleChild : public TSample {
    QZ_CLASS(TSampleChild)
};

class TBare : public QZ_TObject {
    QZ_CLASS(TBare)
};

}  // namespace

// The superclass comes first, then the interfaces. QZ_IPackable and QZ_IInterface are not listed,
// yet the tests expect TSample to answer to both, so they must be reached through the listed
// interfaces.
QZ_IMPLEMENT_CLASS(TSample, QZ_TObject, QZ_IHashable, QZ_IPrintable)
QZ_IMPLEMENT_CLASS(TSampleChild, TSample)
QZ_IMPLEMENT_CLASS(TBare, QZ_TObject)

TEST(ObjectModel, CastMatrix) {
    TSample sample;
    TSampleChild child;
    TBare bare;
    struct Case {
        QZ_TObject const* object;
        char const* name;
        void const* expected;
    };
    // The expected addresses come from static_cast, because an interface part may lie elsewhere
    // than the start of the object. The last row expects null although TBare converts to
    // QZ_IInterface in C++: the lookup follows what was registered, and TBare registers no
    // interface.
    Case const cases[] = {
        {&sample, "TSample", static_cast<TSample const*>(&sample)},
        {&sample, "QZ_TObject", static_cast<QZ_TObject const*>(&sample)},
        {&sample, "QZ_IHashable", static_cast<QZ_IHashable const*>(&sample)},
        {&sample, "QZ_IPackable", static_cast<QZ_IPackable const*>(&sample)},
        {&sample, "QZ_IPrintable", static_cast<QZ_IPrintable const*>(&sample)},
        {&sample, "QZ_IInterface", static_cast<QZ_IInterface const*>(&sample)},
        {&sample, "tsample", nullptr},
        {&sample, "TSampleChild", nullptr},
        {&sample, "QZ_IScanable", nullptr},
        {&child, "TSampleChild", static_cast<TSampleChild const*>(&child)},
        {&child, "TSample", static_cast<TSample const*>(&child)},
        {&child, "QZ_IPackable", static_cast<QZ_IPackable const*>(&child)},
        {&child, "QZ_IInterface", static_cast<QZ_IInterface const*>(&child)},
        {&bare, "TBare", static_cast<TBare const*>(&bare)},
        {&bare, "QZ_TObject", static_cast<QZ_TObject const*>(&bare)},
        {&bare, "QZ_IInterface", nullptr},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.object->QZ_Cast(c.name), c.expected)
            << c.object->ClassName() << " -> " << c.name;
        // Through an interface sub-object the answers are the same.
        QZ_IInterface const* root = c.object;
        EXPECT_EQ(root->QZ_Cast(c.name), c.expected) << "via root: " << c.name;
    }
    // A null name is a valid question and gives null instead of failing.
    EXPECT_EQ(sample.QZ_Cast(nullptr), nullptr);
    EXPECT_EQ(sample.QZ_DynamicInfo(nullptr), TSample::QZ_ClassObject());
}

namespace {

// Repeated casts are answered from a cache; the answers must follow the name's text (a buffer
// reused for another name) and the object's layout (a class derived without the class macro
// places the shared interface parts elsewhere; a base under construction has its own layout).
class TPadding : public virtual QZ_IPrintable {
  public:
    std::ostream& PrintOn(std::ostream& out) const override { return out << "padding"; }
    char pad[40] = {};
};

// TPadding comes first so that the TSampleChild part is displaced. Both bases override PrintOn of
// the one shared QZ_IPrintable, so the class needs its own override; without it there is no unique
// final overrider and it does not compile.
class TUnmarked : public TPadding, public TSampleChild {
  public:
    std::ostream& PrintOn(std::ostream& out) const override { return out << "unmarked"; }
};

// Records what a cast of itself gives while its constructor runs.
class TSelfCaster : public QZ_TObject, public virtual QZ_IHashable {
    QZ_CLASS(TSelfCaster)
    TSelfCaster() {
        castHashable = QZ_Cast("QZ_IHashable");
        realHashable = static_cast<QZ_IHashable const*>(this);
    }
    void QZ_Pack(QZ_IPacking&) const override {}
    void QZ_Unpack(QZ_IUnpacking&) override {}
    // Builds a new object instead of copying, since a copy would carry over the addresses recorded
    // for the original.
    QZ_IPackable* QZ_Clone(void*) const override { return new TSelfCaster(); }
    bool QZ_IsIdent(QZ_IPackable const&) const override { return false; }
    std::uint32_t QZ_HashValue(std::uint32_t seed) const override { return seed; }
    void const* castHashable = nullptr;
    void const* realHashable = nullptr;
};

// A base of its own in front moves every part of the self-caster.
struct TPlainPadding {
    // The virtual destructor matters for the layout: common ABIs place the first polymorphic base
    // at the start, so without it TSelfCaster could take that place and would not be moved.
    virtual ~TPlainPadding() = default;
    char pad[40] = {};
};

class TSelfCasterHolder : public TPlainPadding, public TSelfCaster {};

}  // namespace

QZ_IMPLEMENT_CLASS(TSelfCaster, QZ_TObject, QZ_IHashable)

TEST(ObjectModel, RepeatedCastsFollowTextAndLayout) {
    TSample sample;
    struct Case {
        char const* name;
        void const* expected;
    };
    Case const cases[] = {
        {"QZ_IHashable", static_cast<QZ_IHashable const*>(&sample)},
        {"QZ_IPrintable", static_cast<QZ_IPrintable const*>(&sample)},
        {"QZ_IScanable", nullptr},
        {"TSample", static_cast<TSample const*>(&sample)},
        {"QZ_IPackabl", nullptr},
        {"QZ_IPackable", static_cast<QZ_IPackable const*>(&sample)},
        // Too long to be remembered, and equal to a remembered one for its first 38 characters.
        {"QZ_IPackable_with_a_long_tail_that_runs_on", nullptr},
        {"QZ_IPackable_with_a_long_tail_that_run", nullptr},
    };
    // The longest name below has 42 characters, 43 bytes with its terminator, so strcpy fits. A
    // longer case needs a larger buffer.
    char buffer[64];
    // The first round asks each name for the first time, and later rounds repeat it when an answer
    // may already be remembered.
    for (int round = 0; round < 3; ++round) {
        for (Case const& c : cases) {
            // The buffer keeps its address while its text changes. If answers were remembered by
            // pointer alone, "QZ_IPrintable" would get the address found for "QZ_IHashable" just
            // before it.
            std::strcpy(buffer, c.name);
            EXPECT_EQ(sample.QZ_Cast(buffer), c.expected) << c.name << " round " << round;
            EXPECT_EQ(sample.QZ_Cast(c.name), c.expected) << c.name << " round " << round;
        }
    }

    TSampleChild child;
    TUnmarked unmarked;
    // The two objects are asked in turn for the same names, so an offset remembered for a plain
    // TSampleChild and applied to TUnmarked, or the reverse, would show as a wrong address.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(child.QZ_Cast("QZ_IPrintable"), static_cast<QZ_IPrintable const*>(&child));
        EXPECT_EQ(unmarked.QZ_Cast("QZ_IPrintable"),
                  static_cast<QZ_IPrintable const*>(static_cast<TSampleChild const*>(&unmarked)));
        EXPECT_EQ(unmarked.QZ_Cast("QZ_IHashable"), static_cast<QZ_IHashable const*>(&unmarked));
        EXPECT_EQ(child.QZ_Cast("QZ_IHashable"), static_cast<QZ_IHashable const*>(&child));
    }

    for (int round = 0; round < 3; ++round) {
        TSelfCaster alone;
        EXPECT_EQ(alone.castHashable, alone.realHashable);
        EXPECT_EQ(alone.QZ_Cast("QZ_IHashable"), static_cast<QZ_IHashable const*>(&alone));
        // The same class is now built inside a holder, right after a free-standing one. The
        // recorded pair covers the cast during construction, and the cast of held below covers the
        // finished object.
        TSelfCasterHolder held;
        TSelfCaster const& inner = held;
        EXPECT_EQ(inner.castHashable, inner.realHashable);
        EXPECT_EQ(held.QZ_Cast("QZ_IHashable"), static_cast<QZ_IHashable const*>(&held));
    }
}

TEST(ObjectModel, ClassQueries) {
    TSampleChild child;
    QZ_IPackable const& packable = child;
    EXPECT_STREQ(packable.ClassName(), "TSampleChild");
    // Asked through an interface part, this must still give the address of the whole object.
    EXPECT_EQ(packable.QZ_MostDerivedObject(), static_cast<void const*>(&child));
    EXPECT_TRUE(child.HasSuperclass("TSampleChild"));
    EXPECT_TRUE(child.HasSuperclass("TSample"));
    EXPECT_TRUE(child.HasSuperclass("QZ_TObject"));
    // A class counts as its own superclass, but interfaces are not part of the superclass chain.
    EXPECT_FALSE(child.HasSuperclass("QZ_IPackable"));
    // Only the object's own class object's interfaces count, not the superclass's.
    EXPECT_FALSE(child.HasInterface("QZ_IPackable"));
    TSample sample;
    EXPECT_TRUE(sample.HasInterface("QZ_IHashable"));
    EXPECT_TRUE(sample.HasInterface("QZ_IPackable"));
    EXPECT_TRUE(sample.HasInterface("QZ_IInterface"));
    EXPECT_FALSE(sample.HasInterface("QZ_IScanable"));
    EXPECT_STREQ(sample.QZ_PackTypeID(), "TSample");
    EXPECT_EQ(TSampleChild::QZ_ClassObject()->Superclass(), TSample::QZ_ClassObject());
}

TEST(ObjectModel, DynamicCastThrowsOnMismatch) {
    TSample sample;
    EXPECT_EQ(sample.DynamicCast("QZ_IPackable"), static_cast<QZ_IPackable*>(&sample));
    // Where QZ_Cast would return null, DynamicCast throws, so its callers need no null check.
    EXPECT_ANY_THROW(sample.DynamicCast("QZ_TDict"));
}

TEST(ObjectModel, CreateByName) {
    // Asking for the class object first ensures that it exists before FindClass looks up its name.
    TSampleChild::QZ_ClassObject();
    QZ_TClass const* cls = QZ_TClass::FindClass("TSampleChild");
    ASSERT_NE(cls, nullptr);
    // The new object belongs to the caller and is deleted through its QZ_TObject base.
    QZ_TObject* made = cls->CreateInstance();
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->ClassName(), "TSampleChild");
    delete made;
}

// The failures of the object model and the allocator are the library's own exceptions.
#include <cerrno>
#include <new>

#include "qz_exceptions.h"
#include "qz_memalloc.h"
#include "qz_tstring.h"

TEST(ObjectModel, FailedCastsAreIllegalCastsNamingBothClasses) {
    QZ_TString text("abc");
    EXPECT_NE(text.QZ_Cast("QZ_TObject"), nullptr);
    EXPECT_NE(text.QZ_Cast("QZ_IHashable"), nullptr);
    EXPECT_NE(text.QZ_Cast("QZ_IPackable"), nullptr);
    EXPECT_NE(text.QZ_Cast("QZ_IInterface"), nullptr);
    // Class names are matched with regard to case.
    EXPECT_EQ(text.QZ_Cast("qz_tstring"), nullptr);
    try {
        text.DynamicCast("QZ_TDict");
        FAIL() << "no exception";
    } catch (QZ_EIllegalCast const& e) {
        EXPECT_STREQ(e.ClassName(), "QZ_EIllegalCast");
        EXPECT_TRUE(e.QZ_Message() ==
                    QZ_TString("Illegal cast from \"QZ_TString\" to \"QZ_TDict\""));
        EXPECT_TRUE(e.QZ_ExceptionFile() == QZ_TString("QZTypes/Private/Source/qz_tobject"));
        // Only a nonzero line is required, so edits that move the throwing code do not break the
        // test.
        EXPECT_GT(e.QZ_ExceptionLine(), 0u);
    }
    try {
        // With a place passed in, the exception reports the caller's file and line instead of the
        // library's. Catching the base class shows that ClassName still gives the thrown type.
        static_cast<QZ_IInterface const&>(text).DynamicCast("QZ_TDict", "Caller/site", 12);
        FAIL() << "no exception";
    } catch (QZ_EException const& e) {
        EXPECT_STREQ(e.ClassName(), "QZ_EIllegalCast");
        EXPECT_TRUE(e.QZ_ExceptionFile() == QZ_TString("Caller/site"));
        EXPECT_EQ(e.QZ_ExceptionLine(), 12u);
    }
}

TEST(ObjectModel, ExhaustedMemoryIsOutOfMemory) {
    errno = 0;
    try {
        // The size is 2^63 - 1 bytes, more than an allocator can provide.
        QZ_Alloc(~std::uint64_t{0} >> 1);
        FAIL() << "no exception";
    } catch (QZ_EOutOfMemory const& e) {
        EXPECT_TRUE(e.QZ_ExceptionFile() == QZ_TString("QZTypes/Private/Source/qz_memalloc"));
    }
    // The product is (2^60 - 1) * 64 = 2^66 - 64, which does not fit in 64 bits, so this covers
    // overflow of the multiplication as well as sheer size.
    EXPECT_THROW(QZ_CAlloc(~std::uint64_t{0} >> 4, 64), QZ_EOutOfMemory);
    EXPECT_THROW(QZ_PoolAlloc(~std::uint64_t{0} >> 1), QZ_EOutOfMemory);

    // The handler is called rather than provoked: the sanitizer's allocator aborts instead of
    // calling a new-handler.
    std::new_handler const before = QZ_CatchOutOfMemory();
    // Stops the test if no handler is installed, because the next line calls through the pointer.
    ASSERT_NE(std::get_new_handler(), nullptr);
    EXPECT_THROW(std::get_new_handler()(), QZ_EOutOfMemory);
    EXPECT_NE(QZ_IgnoreOutOfMemory(), nullptr);
    EXPECT_EQ(std::get_new_handler(), nullptr);
    // The handler is global to the process, so the one found at the start is put back for the
    // tests that follow.
    std::set_new_handler(before);
}
