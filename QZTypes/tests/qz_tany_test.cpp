// Contents, construction, assignment, ownership and conversions of the variant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tstring.h"

namespace {

// A packable object that counts its instances and can hold a variant of its own, so tests can
// assign a variant from inside the object it is about to release.
class TCounted : public QZ_TObject, public virtual QZ_IPackable, public virtual QZ_IPrintable {
    QZ_CLASS(TCounted)

    static inline int sAlive = 0;
    // Counts every destructor run since the last reset, including temporaries and clones, while
    // sAlive is the net number of instances. A double delete would drive sAlive below zero.
    static inline int sDestroyed = 0;
    static void ResetCounts() {
        sAlive = 0;
        sDestroyed = 0;
    }

    TCounted() { ++sAlive; }
    explicit TCounted(int value) : mValue(value) { ++sAlive; }
    // Copies the nested variant as well, so cloning an object that holds another one raises sAlive
    // by two. The interfaces are virtual bases, which the most derived class must initialise
    // itself.
    TCounted(TCounted const& other)
        : QZ_IInterface(),
          QZ_IPackable(),
          QZ_IPrintable(),
          QZ_TObject(),
          mValue(other.mValue),
          mInner(other.mInner) {
        ++sAlive;
    }
    // The nested variant is destroyed after this body, so an object owned by mInner is counted
    // just after its owner.
    ~TCounted() override {
        --sAlive;
        ++sDestroyed;
    }

    void QZ_Pack(QZ_IPacking&) const override {}
    void QZ_Unpack(QZ_IUnpacking&) override {}
    // Ignores the address argument and allocates with new, so whoever receives the clone must
    // delete it.
    QZ_IPackable* QZ_Clone(void*) const override { return new TCounted(*this); }
    // Compares mValue alone; two objects with different nested variants still count as identical.
    // The cast yields null for an object of another class, which then compares unequal.
    bool QZ_IsIdent(QZ_IPackable const& other) const override {
        auto const* o = QZ_CastTo<TCounted>(&other);
        return o != nullptr && o->mValue == mValue;
    }
    std::ostream& PrintOn(std::ostream& out) const override { return out << "counted " << mValue; }

    int mValue = 0;
    QZ_TAny mInner;
};

// Neither a string nor printable.
class TPlain : public QZ_TObject, public virtual QZ_IPackable {
    QZ_CLASS(TPlain)
    void QZ_Pack(QZ_IPacking&) const override {}
    void QZ_Unpack(QZ_IUnpacking&) override {}
    QZ_IPackable* QZ_Clone(void*) const override { return new TPlain(); }
    bool QZ_IsIdent(QZ_IPackable const& other) const override {
        return QZ_CastTo<TPlain>(&other) != nullptr;
    }
};

}  // namespace

// gtest prints variants through their printed form, never through a conversion.
void PrintTo(QZ_TAny const& any, std::ostream* out) {
    // Stands outside the unnamed namespace because gtest finds PrintTo by argument-dependent
    // lookup on the variant's type.
    any.PrintOn(*out);
}

QZ_IMPLEMENT_CLASS(TCounted, QZ_TObject, QZ_IPackable, QZ_IPrintable)
QZ_IMPLEMENT_CLASS(TPlain, QZ_TObject)

namespace {

// Returns the live object inside the variant, not a copy, so writes through the reference change
// the contents. The reference dies when the variant releases that object, and dereferencing a
// variant without an object throws.
TCounted& Held(QZ_TAny& any) {
    return QZ_DynamicCastTo<TCounted>(*any);
}

QZ_TAny MakeTemporary() {
    QZ_TAny a(1);
    // The contents go to b, which is destroyed on return, leaving a without any.
    QZ_TAny b(std::move(a));
    return a;  // moved from: no contents record
}

class Any : public ::testing::Test {
  protected:
    void SetUp() override {
        // Null() reports kIllegal until this hook has run. It is called before each test of the
        // fixture, so it has to keep returning true when repeated; a failure here makes gtest skip
        // the test body.
        ASSERT_TRUE(QZ_TAny::QZ_ClassObject()->Initialize());
        TCounted::ResetCounts();
    }
    // Runs after the locals of the test body are gone, so variants have already released what they
    // own and any remainder is a leak or a double delete.
    void TearDown() override { EXPECT_EQ(TCounted::sAlive, 0) << "owned objects leaked"; }
};

// ---------------------------------------------------------------------------------------------
// Conversion acceptance matrix.
//
// Columns, in this order: signed char, short, int, long long, unsigned char, unsigned short,
// unsigned int, unsigned long long, bool, char, float, double, void*, void const*,
// QZ_IInterface*, QZ_IInterface const*, char const*, unsigned short const*.
// Cells: 'y' converts to the expected value, '-' throws QZ_EIllegalCastFromAny, 'E' throws
// QZ_EIllegalCast (the held object is not a string).

int sObjectTarget = 0;
void* const kRawPointer = &sObjectTarget;
// Builds one object on first use and hands out the same address afterwards. The constructor raises
// sAlive by one and the lambda takes that back, so the object never shows up in a leak check.
TCounted* ObjectTarget() {
    static TCounted* const sTarget = [] {
        static TCounted target(77);
        --TCounted::sAlive;  // lives for the whole program; not one of a test's objects
        return &target;
    }();
    return sTarget;
}

struct MatrixRow {
    char const* label;
    // A factory rather than a stored variant, because the rows are static: a stored variant would
    // keep its owned object until the program ends.
    std::function<QZ_TAny()> make;
    // One character per column, matched by position. Adding or moving a column means editing this
    // string in every row.
    char const* cells;
    // With a mantissa of at least 64 bits, long double holds both -5000000000 and
    // 18446744073709551615 exactly, so one field serves the signed, unsigned and floating columns.
    long double number;   // numeric columns: expected = number converted to the column's type
    void const* pointer;  // pointer columns
    char const* text;     // text columns
};

struct MatrixColumn {
    char const* name;
    std::function<bool(QZ_TAny const&, MatrixRow const&)> converts;
};

template <class T>
MatrixColumn NumberColumn(char const* name) {
    return {name, [](QZ_TAny const& a, MatrixRow const& r) {
                // This cast must come before the expected value is computed. In a refused cell it
                // throws, so a number that does not fit T, such as -300 for unsigned char, is
                // never converted on the next line.
                T const got = static_cast<T>(a);
                return got == static_cast<T>(r.number);
            }};
}

// Widens byte by byte, which is correct for ASCII alone. The text of a matrix row must therefore
// stay ASCII, since a multi-byte UTF-8 character would become several wrong units.
std::u16string Utf16Of(char const* ascii) {
    std::u16string out;
    for (; *ascii != 0; ++ascii) {
        out.push_back(static_cast<char16_t>(*ascii));
    }
    return out;
}

// The order here must equal the order of the cells, because the test pairs columns[i] with
// cells[i].
std::vector<MatrixColumn> const& Columns() {
    static std::vector<MatrixColumn> const sColumns = {
        NumberColumn<signed char>("signed char"),
        NumberColumn<short>("short"),
        NumberColumn<int>("int"),
        NumberColumn<long long>("long long"),
        NumberColumn<unsigned char>("unsigned char"),
        NumberColumn<unsigned short>("unsigned short"),
        NumberColumn<unsigned int>("unsigned int"),
        NumberColumn<unsigned long long>("unsigned long long"),
        NumberColumn<bool>("bool"),
        NumberColumn<char>("char"),
        NumberColumn<float>("float"),
        NumberColumn<double>("double"),
        {"void*",
         [](QZ_TAny const& a, MatrixRow const& r) { return static_cast<void*>(a) == r.pointer; }},
        {"void const*",
         [](QZ_TAny const& a, MatrixRow const& r) {
             return static_cast<void const*>(a) == r.pointer;
         }},
        {"QZ_IInterface*",
         [](QZ_TAny const& a, MatrixRow const& r) {
             // Goes through QZ_IInterface* before dropping the type, as the row's pointer did.
             // Comparing the address of the whole object instead could fail, because a base part
             // may lie at another offset.
             return static_cast<void const*>(static_cast<QZ_IInterface*>(a)) == r.pointer;
         }},
        {"QZ_IInterface const*",
         [](QZ_TAny const& a, MatrixRow const& r) {
             // A null object pointer stays null through both casts, so the null row expects a
             // successful conversion to null and not an exception.
             return static_cast<void const*>(static_cast<QZ_IInterface const*>(a)) == r.pointer;
         }},
        {"char const*",
         [](QZ_TAny const& a, MatrixRow const& r) {
             return std::strcmp(static_cast<char const*>(a), r.text) == 0;
         }},
        {"unsigned short const*",
         [](QZ_TAny const& a, MatrixRow const& r) {
             // The text is read up to its zero unit and copied, since unsigned short and char16_t
             // are distinct types and the two strings could not be compared directly.
             auto const* units = static_cast<unsigned short const*>(a);
             std::u16string got;
             for (; *units != 0; ++units) {
                 got.push_back(static_cast<char16_t>(*units));
             }
             return got == Utf16Of(r.text);
         }},
    };
    return sColumns;
}

// The implicit conversion picks the QZ_IInterface part of the target, and that address is what the
// object rows expect back.
QZ_IInterface* const kObject = ObjectTarget();

// Acceptance follows the stored type, not the value: the uint8 row holds 255, which would fit a
// short, yet its short cell is '-'. Integers widen within their own signedness and also convert to
// float and double, while bool and char convert to nothing but themselves. A variant set to own a
// null object refuses text with '-', whereas one owning a non-string gives 'E'.
std::vector<MatrixRow> const& Rows() {
    static std::vector<MatrixRow> const sRows = {
        // clang-format off
        //                                                                    sc s i ll uc us ui ull b c f d p cp o co t ut
        {"temporary", [] { return MakeTemporary(); },                         "------------------", 0, nullptr, nullptr},
        {"illegal", [] { return QZ_TAny(); },                                 "------------------", 0, nullptr, nullptr},
        {"null", [] { return QZ_TAny::Null(); },                              "------------------", 0, nullptr, nullptr},
        {"int8 -1", [] { return QZ_TAny(static_cast<signed char>(-1)); },     "yyyy------yy------", -1, nullptr, nullptr},
        {"int16 -300", [] { return QZ_TAny(static_cast<short>(-300)); },      "-yyy------yy------", -300, nullptr, nullptr},
        {"int32 -70000", [] { return QZ_TAny(-70000); },                      "--yy------yy------", -70000, nullptr, nullptr},
        {"int64 -5e9", [] { return QZ_TAny(-5000000000LL); },                 "---y------yy------", -5000000000.0L, nullptr, nullptr},
        {"uint8 255", [] { return QZ_TAny(static_cast<unsigned char>(255)); },"----yyyy--yy------", 255, nullptr, nullptr},
        {"uint16 65535", [] { return QZ_TAny(static_cast<unsigned short>(65535)); }, "-----yyy--yy------", 65535, nullptr, nullptr},
        {"uint32 max", [] { return QZ_TAny(4294967295u); },                   "------yy--yy------", 4294967295.0L, nullptr, nullptr},
        {"uint64 max", [] { return QZ_TAny(18446744073709551615ULL); },       "-------y--yy------", 18446744073709551615.0L, nullptr, nullptr},
        {"bool true", [] { return QZ_TAny(true); },                           "--------y---------", 1, nullptr, nullptr},
        {"char A", [] { return QZ_TAny('A'); },                               "---------y--------", 'A', nullptr, nullptr},
        {"float 0.1", [] { return QZ_TAny(0.1f); },                           "----------yy------", 0.1f, nullptr, nullptr},
        {"double 0.1", [] { return QZ_TAny(0.1); },                           "----------yy------", 0.1, nullptr, nullptr},
        {"void*", [] { return QZ_TAny(kRawPointer); },                        "------------yy----", 0, kRawPointer, nullptr},
        {"void const*", [] { return QZ_TAny(static_cast<void const*>(kRawPointer)); }, "-------------y----", 0, kRawPointer, nullptr},
        {"object*", [] { return QZ_TAny(kObject); },                          "--------------yy--", 0, kObject, nullptr},
        {"null object*", [] { return QZ_TAny(static_cast<QZ_IInterface*>(nullptr)); }, "--------------yy--", 0, nullptr, nullptr},
        {"object const*", [] { return QZ_TAny(static_cast<QZ_IInterface const*>(kObject)); }, "---------------y--", 0, kObject, nullptr},
        {"string abc", [] { return QZ_TAny("abc"); },                         "----------------yy", 0, nullptr, "abc"},
        {"owned non-string", [] { return QZ_TAny(TPlain()); },                "----------------EE", 0, nullptr, nullptr},
        {"owned, no object", [] { QZ_TAny a; a.Assign(nullptr); return a; },  "------------------", 0, nullptr, nullptr},
        // clang-format on
    };
    return sRows;
}

TEST_F(Any, ConversionAcceptanceMatrix) {
    auto const& columns = Columns();
    for (MatrixRow const& row : Rows()) {
        // Checked before the loop because the cells are indexed by column; a string that is too
        // short would be read past its end.
        ASSERT_EQ(std::strlen(row.cells), columns.size()) << row.label;
        // Const, so the matrix also proves that the conversions are available on a variant that
        // may not be modified.
        QZ_TAny const any = row.make();
        std::int32_t const typeBefore = any.Type();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            std::string const where = std::string(row.label) + " -> " + columns[i].name;
            switch (row.cells[i]) {
                case 'y':
                    EXPECT_TRUE(columns[i].converts(any, row)) << where;
                    break;
                case '-':
                    EXPECT_THROW(columns[i].converts(any, row), QZ_EIllegalCastFromAny) << where;
                    break;
                case 'E':
                    EXPECT_THROW(columns[i].converts(any, row), QZ_EIllegalCast) << where;
                    break;
                default:
                    // FAIL returns from the test at once, so a mistyped cell stops the whole
                    // matrix, while an ordinary mismatch is reported and the loop goes on.
                    FAIL() << "bad cell in " << where;
            }
            // A conversion, failing or not, never changes the variant.
            EXPECT_EQ(any.Type(), typeBefore) << where;
        }
    }
}

TEST_F(Any, WideningKeepsSignAndRounding) {
    QZ_TAny const minusOne(static_cast<signed char>(-1));
    // Sign extension has to turn the byte 0xFF into 0xFFFF, which is -1; filling with zeros would
    // give 255.
    EXPECT_EQ(static_cast<short>(minusOne), -1);
    EXPECT_EQ(static_cast<int>(minusOne), -1);
    EXPECT_EQ(static_cast<long long>(minusOne), -1);
    QZ_TAny const u255(static_cast<unsigned char>(255));
    // The opposite case: 255 must be filled with zeros, as sign extension of the same byte would
    // give 65535.
    EXPECT_EQ(static_cast<unsigned short>(u255), 255);
    EXPECT_EQ(static_cast<unsigned int>(u255), 255u);
    EXPECT_EQ(static_cast<unsigned long long>(u255), 255u);
    // The unsigned maximum converts as unsigned, to the nearest representable value.
    QZ_TAny const umax(18446744073709551615ULL);
    // The stored value is 2^64 - 1, which needs 64 mantissa bits. A float has 24 and a double 53,
    // so both round up to 2^64; a detour through a signed integer would give -1 instead.
    EXPECT_EQ(static_cast<float>(umax), 18446744073709551616.0f);
    EXPECT_EQ(static_cast<double>(umax), 18446744073709551616.0);
    EXPECT_EQ(static_cast<float>(QZ_TAny(0.1)), 0.1f);
    // Widening keeps the float's own rounding error, so the result equals 0.1f and not the closer
    // double 0.1.
    EXPECT_EQ(static_cast<double>(QZ_TAny(0.1f)), static_cast<double>(0.1f));
    // A void* reads back as a void const*, never the other way round.
    EXPECT_EQ(static_cast<void const*>(QZ_TAny(kRawPointer)), kRawPointer);
}

// ---------------------------------------------------------------------------------------------
// Construction, type codes and the shared variants.

TEST_F(Any, EachConstructorStoresItsCode) {
    int target = 0;
    struct Case {
        QZ_TAny any;
        std::int32_t code;
        char const* className;
    };
    // std::int64_t and std::size_t get their own cases because on some platforms they are long and
    // unsigned long, types distinct from long long and unsigned long long. They must still end up
    // with the 64-bit codes. Object pointers report the class of the object they point to, or NULL
    // when there is none.
    Case const cases[] = {
        {QZ_TAny(), QZ_TAny::kIllegal, "ILLEGAL"},
        {QZ_TAny(static_cast<signed char>(1)), QZ_TAny::kInt8, "QZ_TInt8"},
        {QZ_TAny(static_cast<short>(1)), QZ_TAny::kInt16, "QZ_TInt16"},
        {QZ_TAny(1), QZ_TAny::kInt32, "QZ_TInt32"},
        {QZ_TAny(1LL), QZ_TAny::kInt64, "QZ_TInt64"},
        {QZ_TAny(std::int64_t{1}), QZ_TAny::kInt64, "QZ_TInt64"},
        {QZ_TAny(static_cast<unsigned char>(1)), QZ_TAny::kUInt8, "QZ_TUInt8"},
        {QZ_TAny(static_cast<unsigned short>(1)), QZ_TAny::kUInt16, "QZ_TUInt16"},
        {QZ_TAny(1u), QZ_TAny::kUInt32, "QZ_TUInt32"},
        {QZ_TAny(1ULL), QZ_TAny::kUInt64, "QZ_TUInt64"},
        {QZ_TAny(std::size_t{1}), QZ_TAny::kUInt64, "QZ_TUInt64"},
        {QZ_TAny(true), QZ_TAny::kBool, "QZ_TBool"},
        {QZ_TAny('x'), QZ_TAny::kChar, "QZ_TChar"},
        {QZ_TAny(1.0f), QZ_TAny::kFloat, "QZ_TFloat"},
        {QZ_TAny(1.0), QZ_TAny::kDouble, "QZ_TDouble"},
        {QZ_TAny(static_cast<void*>(&target)), QZ_TAny::kPointer, "QZ_TPointer"},
        {QZ_TAny(static_cast<void const*>(&target)), QZ_TAny::kCPointer, "QZ_TCPointer"},
        {QZ_TAny(static_cast<QZ_IInterface*>(nullptr)), QZ_TAny::kObject, "NULL"},
        {QZ_TAny(kObject), QZ_TAny::kObject, "TCounted"},
        {QZ_TAny(static_cast<QZ_IInterface const*>(kObject)), QZ_TAny::kCObject, "TCounted"},
        {QZ_TAny("abc"), QZ_TAny::kOwnedObject, "QZ_TString"},
        {QZ_TAny(u"abc"), QZ_TAny::kOwnedObject, "QZ_TString"},
        {QZ_TAny(L"abc"), QZ_TAny::kOwnedObject, "QZ_TString"},
        {QZ_TAny(reinterpret_cast<unsigned short const*>(u"abc")), QZ_TAny::kOwnedObject,
         "QZ_TString"},
        {QZ_TAny(TCounted(3)), QZ_TAny::kOwnedObject, "TCounted"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.any.Type(), c.code) << c.className;
        EXPECT_STREQ(c.any.ClassName(), c.className);
    }
    // Codes 0 to 15 must each have a class object in the table. An owned object has code 18,
    // outside this range, and takes its class name from the object itself.
    for (int code = 0; code < 16; ++code) {
        EXPECT_NE(QZ_TAny::mClasses[code], nullptr);
    }
    EXPECT_EQ(QZ_TAny::mClasses[0], &QZ_TClass::sIllegal);
    EXPECT_EQ(QZ_TAny::mClasses[15], &QZ_TClass::sCPointer);
}

TEST_F(Any, TextConstructorsGiveTheSameString) {
    // The bytes C3 A9 are the UTF-8 form of U+00E9. The escape ends at the letter l because l is
    // no hex digit; a following letter such as a or e would be read as part of it.
    QZ_TAny const fromUtf8("h\xC3\xA9llo");
    QZ_TAny const fromUtf16(u"h\u00E9llo");
    QZ_TAny const fromCodePoints(L"h\u00E9llo");
    EXPECT_STREQ(static_cast<char const*>(fromUtf8), "h\xC3\xA9llo");
    EXPECT_EQ(fromUtf8, fromUtf16);
    EXPECT_EQ(fromUtf8, fromCodePoints);
}

TEST_F(Any, SharedVariants) {
    EXPECT_EQ(QZ_TAny::Illegal().Type(), QZ_TAny::kIllegal);
    EXPECT_EQ(QZ_TAny::Null().Type(), QZ_TAny::kNull);
    EXPECT_STREQ(QZ_TAny::Null().ClassName(), "NULL");
    // The same address twice shows that callers share one variant instead of receiving copies.
    EXPECT_EQ(&QZ_TAny::Illegal(), &QZ_TAny::Illegal());
}

// Runs in a process of its own under CTest; skipped when another test initialised first.
TEST(AnyBeforeInitialisation, NullIsIllegalUntilTheHookRuns) {
    // Uses TEST and not the fixture, whose SetUp would run the initialisation that this test has
    // to observe from before.
    if (QZ_TAny::QZ_ClassObject()->InitSucceeded()) {
        GTEST_SKIP() << "the class was initialised earlier in this process";
    }
    EXPECT_EQ(QZ_TAny::Null().Type(), QZ_TAny::kIllegal);
    ASSERT_TRUE(QZ_TAny::QZ_ClassObject()->Initialize());
    EXPECT_EQ(QZ_TAny::Null().Type(), QZ_TAny::kNull);
    EXPECT_EQ(QZ_TAny::Illegal().Type(), QZ_TAny::kIllegal);
}

TEST_F(Any, ClassObjectIsRegisteredWithItsInterfaces) {
    QZ_TClass const* cls = QZ_TClass::FindClass("QZ_TAny");
    ASSERT_EQ(cls, QZ_TAny::QZ_ClassObject());
    EXPECT_STREQ(cls->Superclass()->Name(), "QZ_TObject");
    EXPECT_TRUE(cls->Implements("QZ_IHashable"));
    EXPECT_TRUE(cls->Implements("QZ_IPackable"));
    EXPECT_TRUE(cls->Implements("QZ_IPrintable"));
    EXPECT_TRUE(cls->Implements("QZ_IHumanReadable"));
    // The new instance belongs to the caller, hence the delete at the end of the test.
    QZ_TObject* created = cls->CreateInstance();
    ASSERT_NE(created, nullptr);
    // QZ_Cast returns a void* already adjusted to the named class, so the static_cast is valid
    // only for exactly that class. Casting the QZ_TObject pointer's raw address instead could miss
    // the offset.
    auto* any = static_cast<QZ_TAny*>(created->QZ_Cast("QZ_TAny"));
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->Type(), QZ_TAny::kIllegal);
    delete created;
}

// ---------------------------------------------------------------------------------------------
// Ownership of code-18 objects.

TEST_F(Any, OwnedObjectIsDeletedExactlyOnce) {
    struct Step {
        char const* what;
        std::function<void(QZ_TAny&)> act;
        int destroyed;  // objects destroyed by the step (clones included)
    };
    // The object held at the start has value 1. Replacing it with an int destroys that one, giving
    // 1; replacing it with TCounted(9) also destroys the argument, giving 2. The self-assignments
    // expect 0 because the held object must survive them.
    Step const steps[] = {
        {"assign int", [](QZ_TAny& a) { a = 1; }, 1},
        {"assign text", [](QZ_TAny& a) { a = "x"; }, 1},
        {"assign another object", [](QZ_TAny& a) { a = TCounted(9); }, 2},  // old + argument
        {"Assign(new)", [](QZ_TAny& a) { a.Assign(new TCounted(9)); }, 1},
        {"copy-assign", [](QZ_TAny& a) { a = QZ_TAny(5); }, 1},
        {"move-assign", [](QZ_TAny& a) { a = MakeTemporary(); }, 1},
        {"swap out and drop",
         [](QZ_TAny& a) {
             // The empty variant takes over the object and destroys it when the lambda ends, while
             // the tested one is left with nothing to release.
             QZ_TAny other;
             other.Swap(a);
         },
         1},
        {"Assign(held object)", [](QZ_TAny& a) { a.Assign(&*a); }, 0},
        {"self copy-assign", [](QZ_TAny& a) { a = static_cast<QZ_TAny const&>(a); }, 0},
        {"self move-assign", [](QZ_TAny& a) { a = std::move(a); }, 0},
    };
    for (Step const& step : steps) {
        TCounted::ResetCounts();
        {
            QZ_TAny a;
            a.Assign(new TCounted(1));
            step.act(a);
            // Read while the variant is still in scope, so whatever it holds after the step is not
            // part of the count.
            EXPECT_EQ(TCounted::sDestroyed, step.destroyed) << step.what;
        }
        // Zero means that each object was deleted, and none twice, once the variant itself is
        // gone.
        EXPECT_EQ(TCounted::sAlive, 0) << step.what;
    }
}

TEST_F(Any, CopiesAreDeepAndIndependent) {
    QZ_TAny a(TCounted(1));
    QZ_TAny b(a);
    // One object per variant: the temporary passed to the constructor is already destroyed here.
    EXPECT_EQ(TCounted::sAlive, 2);
    Held(b).mValue = 2;
    EXPECT_EQ(Held(a).mValue, 1);
    EXPECT_NE(a, b);
    QZ_TAny c;
    c = b;
    EXPECT_EQ(c, b);
    EXPECT_EQ(TCounted::sAlive, 3);
}

// The new value lies in the object that the assignment releases: it must be taken first.
TEST_F(Any, AssigningFromInsideTheHeldObject) {
    {
        QZ_TAny a;
        auto* outer = new TCounted(1);
        outer->mInner.Assign(new TCounted(2));
        a.Assign(outer);
        // From here on outer dangles. The source must be copied before the old object goes: three
        // objects exist for a moment, then outer and its nested object die and the copy with value
        // 2 remains.
        a = outer->mInner;  // copy of a variant that lives inside the held object
        EXPECT_EQ(Held(a).mValue, 2);
        EXPECT_EQ(TCounted::sAlive, 1);
    }
    {
        QZ_TAny a;
        auto* outer = new TCounted(1);
        outer->mInner.Assign(new TCounted(2));
        a.Assign(outer);
        // Here the nested contents must be detached before outer is deleted, otherwise outer's
        // destructor would take the object with value 2 along.
        a = std::move(outer->mInner);
        EXPECT_EQ(Held(a).mValue, 2);
        EXPECT_EQ(TCounted::sAlive, 1);
    }
    {
        QZ_TAny a(TCounted(4));
        a = *a;  // the held object itself, as QZ_IPackable const&
        EXPECT_EQ(Held(a).mValue, 4);
        EXPECT_EQ(TCounted::sAlive, 1);
    }
    {
        QZ_TAny a("some text");
        // The new string has to be built before the old one is freed, because its source is the
        // old one's buffer.
        a = static_cast<char const*>(a);  // the held string's own buffer
        EXPECT_STREQ(static_cast<char const*>(a), "some text");
    }
}

TEST_F(Any, FailedTextAssignmentKeepsTheOldValue) {
    QZ_TAny a(TCounted(5));
    // FF cannot occur in UTF-8, so building the new string throws. That must happen before the old
    // object is released, or the variant would be left without its value.
    EXPECT_THROW(a = "\xFF\xFE", QZ_EIllegalUTF8Character);
    EXPECT_EQ(a.Type(), QZ_TAny::kOwnedObject);
    EXPECT_EQ(Held(a).mValue, 5);
    // C3 opens a two-byte sequence and the text ends there, so a truncated character is refused
    // just like a wrong byte.
    EXPECT_THROW(QZ_TAny("\xC3"), QZ_EIllegalUTF8Character);
}

TEST_F(Any, CodeEighteenWithoutObjectIsSafe) {
    QZ_TAny a;
    // Gives the variant the owning code with no object behind it. Operations that need the object
    // throw, while casts by name return null and printing gives NULL.
    a.Assign(nullptr);
    EXPECT_EQ(a.Type(), QZ_TAny::kOwnedObject);
    QZ_TAny const copy(a);
    EXPECT_EQ(copy.Type(), QZ_TAny::kOwnedObject);
    EXPECT_EQ(copy, a);
    // An owning variant without an object equals another such variant but not one that owns
    // something.
    EXPECT_NE(a, QZ_TAny(TCounted(1)));
    EXPECT_STREQ(a.ClassName(), "NULL");
    EXPECT_EQ(a.QZ_Cast("QZ_TString"), nullptr);
    EXPECT_THROW(*a, QZ_EIllegalCastFromAny);
    EXPECT_THROW((void)a->QZ_PackTypeID(), QZ_EIllegalCastFromAny);
    EXPECT_THROW(a.QZ_HashValue(0), QZ_EAnyContainsUnhashableType);
    std::ostringstream out;
    a.PrintOn(out);
    EXPECT_EQ(out.str(), "NULL");
}

// ---------------------------------------------------------------------------------------------
// Moves and the temporary state.

TEST_F(Any, MovedFromVariantIsTemporaryUntilAssigned) {
    QZ_TAny a(TCounted(1));
    QZ_TAny b;
    b = std::move(a);
    EXPECT_TRUE(a.IsTemporary());
    EXPECT_EQ(a.Type(), QZ_TAny::kTemporary);
    // A single instance remains, so exactly one of the two variants is its owner.
    EXPECT_EQ(TCounted::sAlive, 1);
    EXPECT_THROW((void)static_cast<int>(a), QZ_EIllegalCastFromAny);
    // Even bool throws, so a conversion cannot serve as a test for contents; IsTemporary() is the
    // query for that.
    EXPECT_THROW((void)static_cast<bool>(a), QZ_EIllegalCastFromAny);
    EXPECT_THROW(*a, QZ_EIllegalCastFromAny);
    EXPECT_EQ(a.ClassObject(), &QZ_TClass::sIllegal);
    EXPECT_EQ(a.QZ_Cast("QZ_TInt32"), nullptr);
    // The variant's own class name still finds the variant, because that cast does not depend on
    // the contents.
    EXPECT_EQ(a.QZ_Cast("QZ_TAny"), &a);
    EXPECT_THROW(a.QZ_HashValue(0), QZ_EAnyContainsUnhashableType);
    std::ostringstream out;
    a.PrintOn(out);
    EXPECT_EQ(out.str(), "[QZ_TANY::TEMPORARY]");
    a = 3;
    EXPECT_EQ(static_cast<int>(a), 3);
}

TEST_F(Any, TemporaryVariantsCompareAndCopySafely) {
    QZ_TAny const t1 = MakeTemporary();
    QZ_TAny const t2 = MakeTemporary();
    EXPECT_TRUE(t1.IsTemporary());
    EXPECT_EQ(t1, t2);
    // A temporary and an illegal variant differ although both report the illegal class object, so
    // equality takes the state into account and not just the class.
    EXPECT_NE(t1, QZ_TAny());
    QZ_TAny const copy(t1);
    EXPECT_TRUE(copy.IsTemporary());
    QZ_TAny target(TCounted(1));
    target = t1;
    EXPECT_TRUE(target.IsTemporary());
    // Checked while target is still in scope: taking over the temporary state has already released
    // the object it owned.
    EXPECT_EQ(TCounted::sAlive, 0);
    // With a null address the clone comes from the heap and is deleted by the test. Cloning does
    // not throw for lack of contents; it reproduces the temporary state.
    QZ_IPackable* clone = t1.QZ_Clone(nullptr);
    EXPECT_TRUE(static_cast<QZ_TAny*>(clone->QZ_Cast("QZ_TAny"))->IsTemporary());
    delete clone;
}

TEST_F(Any, SwapAndMoveExchangeRecords) {
    QZ_TAny a(42);
    QZ_TAny t = MakeTemporary();
    a.Swap(t);
    EXPECT_TRUE(a.IsTemporary());
    EXPECT_EQ(static_cast<int>(t), 42);

    QZ_TAny source(TCounted(8));
    // The address is remembered because it tells a transfer from a clone, which an equal value
    // could not do.
    QZ_IPackable const* held = &*source;
    QZ_TAny moved(std::move(source));
    EXPECT_EQ(&*moved, held);  // the object itself moved, nothing was cloned
    EXPECT_TRUE(source.IsTemporary());

    QZ_IPackable* viaMove = moved.QZ_Move(nullptr);
    EXPECT_TRUE(moved.IsTemporary());
    auto* movedAny = static_cast<QZ_TAny*>(viaMove->QZ_Cast("QZ_TAny"));
    // The first star gives the variant, the second its held object. The address is still the
    // original one after two moves.
    EXPECT_EQ(&**movedAny, held);
    delete viaMove;
    // The deleted variant was the last owner, so the count is zero although source and moved are
    // still in scope.
    EXPECT_EQ(TCounted::sAlive, 0);
}

TEST_F(Any, ConstructionFromAMovedObjectTakesItsContents) {
    QZ_TString text("moved text");
    QZ_TAny a(std::move(text));
    EXPECT_STREQ(static_cast<char const*>(a), "moved text");
    QZ_TAny b;
    b = QZ_TString("assigned");
    EXPECT_STREQ(static_cast<char const*>(b), "assigned");
}

// ---------------------------------------------------------------------------------------------
// Casts by class name.

TEST_F(Any, CastsByValueClassName) {
    QZ_TAny a(9);
    // The result points at the value stored in the variant, so writing 10 through it changes what
    // the next conversion reads.
    auto* value = static_cast<int*>(a.DynamicCast("QZ_TInt32"));
    EXPECT_EQ(*value, 9);
    *value = 10;
    EXPECT_EQ(static_cast<int>(a), 10);
    EXPECT_THROW(a.DynamicCast("QZ_TBool"), QZ_EIllegalCast);
    // The name must match the stored type: an unsigned 9 is no QZ_TInt32 even though the value
    // would fit. DynamicCast throws on a mismatch where QZ_Cast returns null.
    EXPECT_THROW(QZ_TAny(9u).DynamicCast("QZ_TInt32"), QZ_EIllegalCast);
    // The variant's own class and interfaces find the variant, not the contents.
    for (char const* own : {"QZ_TAny", "QZ_TObject", "QZ_IPackable", "QZ_IHashable",
                            "QZ_IPrintable", "QZ_IHumanReadable", "QZ_IInterface"}) {
        void* p = a.QZ_Cast(own);
        EXPECT_NE(p, nullptr) << own;
        EXPECT_NE(p, value) << own;
    }
    // The address is that of the QZ_IPrintable part, so the caller may use the void* as that
    // interface directly.
    EXPECT_EQ(a.QZ_Cast("QZ_IPrintable"), static_cast<QZ_IPrintable*>(&a));
    EXPECT_EQ(a.QZ_Cast(nullptr), nullptr);
    // A null name makes the contents cast return the class object, while the plain cast above
    // returns null.
    EXPECT_EQ(a.QZ_Cast_Contents(nullptr), QZ_TAny::QZ_ClassObject());
    EXPECT_TRUE(a.HasSuperclass("QZ_TInt32"));

    int target = 0;
    QZ_TAny p(static_cast<void*>(&target));
    // For a pointer variant the cast yields the address of the stored pointer, so one more
    // dereference is needed to reach the target's address.
    EXPECT_EQ(*static_cast<void**>(p.QZ_Cast("QZ_TPointer")), &target);
    EXPECT_EQ(*static_cast<void**>(p.QZ_Cast("int *  ")), &target);
    EXPECT_EQ(*static_cast<void**>(p.QZ_Cast("*")), &target);
    // Names are stricter than conversion operators: a void* variant converts to void const*, but
    // does not answer to the class name of the const pointer.
    EXPECT_EQ(p.QZ_Cast("QZ_TCPointer"), nullptr);

    QZ_TAny s("abc");
    // Code 18: the held object's parts.
    EXPECT_EQ(s.QZ_Cast("QZ_TString"), (*s).QZ_Cast("QZ_TString"));
    // Without this check the comparison above would also pass if both casts returned null.
    EXPECT_NE(s.QZ_Cast("QZ_TString"), nullptr);
    EXPECT_EQ(QZ_TAny().QZ_Cast("ILLEGAL"), nullptr);
    EXPECT_EQ(QZ_TAny::Null().QZ_Cast("NULL"), nullptr);
}

TEST_F(Any, CastsByPointerName) {
    // The variant merely points to this string and does not own it, so text must outlive a.
    QZ_TString text("pointed");
    QZ_IInterface* object = &text;
    QZ_TAny a(object);
    void* const stringPart = text.QZ_Cast("QZ_TString");
    for (char const* name :
         {"QZ_TString*", "QZ_TString *", "const QZ_TString*", "const   QZ_TString  *  "}) {
        // A pointer name returns the address of a slot holding the adjusted pointer. The spellings
        // show that const and extra blanks are accepted for an object that is not const.
        auto** slot = static_cast<void**>(a.QZ_Cast(name));
        ASSERT_NE(slot, nullptr) << name;
        EXPECT_EQ(*slot, stringPart) << name;
    }
    // The pointed object is no QZ_TDict, so the slot exists but contains null. The plain name,
    // without a star, returns null directly.
    EXPECT_EQ(*static_cast<void**>(a.QZ_Cast("QZ_TDict*")), nullptr);
    // A plain name is looked for in the pointed object.
    EXPECT_EQ(a.QZ_Cast("QZ_TString"), stringPart);
    EXPECT_EQ(a.QZ_Cast("QZ_TDict"), nullptr);
    // An object pointer needs a class name before the star, so these names throw, while a void*
    // variant accepts a bare star.
    for (char const* bad : {"*", "* ", "const *", "  *"}) {
        EXPECT_THROW(a.QZ_Cast(bad), QZ_EIllegalCastFromAny) << bad;
    }

    QZ_TAny nullObject(static_cast<QZ_IInterface*>(nullptr));
    EXPECT_STREQ(nullObject.ClassName(), "NULL");
    auto** slot = static_cast<void**>(nullObject.QZ_Cast("QZ_TString*"));
    // The slot is there even for a null object; what it contains is null. Callers must check both
    // levels.
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, nullptr);
    EXPECT_THROW(nullObject.QZ_Cast("*"), QZ_EIllegalCastFromAny);

    QZ_TAny constObject(static_cast<QZ_IInterface const*>(object));
    // Constness is kept: asking a const object for a non-const pointer throws instead of returning
    // null, and the const spelling on the next line works.
    EXPECT_THROW(constObject.QZ_Cast("QZ_TString*"), QZ_EIllegalCastFromAny);
    EXPECT_EQ(*static_cast<void**>(constObject.QZ_Cast("const QZ_TString*")), stringPart);
    EXPECT_STREQ(constObject.ClassName(), "QZ_TString");
}

// Each thread has its own result slot: a cast on one thread never changes what another holds.
TEST_F(Any, PointerCastSlotsArePerThread) {
    QZ_TString first("first");
    QZ_TString second("second");
    QZ_TAny a(static_cast<QZ_IInterface*>(&first));
    QZ_TAny b(static_cast<QZ_IInterface*>(&second));
    auto** mine = static_cast<void**>(a.QZ_Cast("QZ_TString*"));
    void** theirs = nullptr;
    std::thread other([&] { theirs = static_cast<void**>(b.QZ_Cast("QZ_TString*")); });
    // The join makes the write to theirs visible here. The slot may be gone with its thread, so
    // theirs is compared as an address and never dereferenced.
    other.join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(*mine, first.QZ_Cast("QZ_TString"));
}

TEST_F(Any, PointerCyclesDoNotRecurseForever) {
    QZ_TAny self;
    // The variant now points to itself, so following object pointers to find the class would never
    // end. The lookup must notice this and settle on the illegal class.
    self = static_cast<QZ_IInterface*>(&self);
    EXPECT_EQ(self.ClassObject(), &QZ_TClass::sIllegal);
    EXPECT_EQ(self.QZ_Cast("QZ_TString"), nullptr);
    std::ostringstream out;
    self.PrintOn(out);
    // The printed text is not checked; reaching this line shows that printing came to an end.
    SUCCEED();

    QZ_TAny x;
    QZ_TAny y(static_cast<QZ_IInterface const*>(&x));
    // Closes a cycle over two variants, x to y and back to x, which a check for a variant pointing
    // directly at itself would miss.
    x = static_cast<QZ_IInterface*>(&y);
    EXPECT_EQ(x.QZ_Cast("QZ_TDict"), nullptr);
    EXPECT_EQ(*static_cast<void**>(x.QZ_Cast("QZ_TDict*")), nullptr);
}

}  // namespace
