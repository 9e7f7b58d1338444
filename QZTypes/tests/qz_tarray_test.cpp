// The array: the window of signed indices with free and fixed ends, removal, comparison, packed
// and text forms (including hostile bodies), the printed form and the iteration over non-empty
// slots.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "iteration_suite.h"
#include "qz_exceptions.h"
#include "qz_iprintable.h"
#include "qz_tany.h"
#include "qz_tarray.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"

#include "qz_roundtrip_test_support.h"

namespace {

// SetUp runs once before the first test, so every test finds the three class objects initialised.
// GoogleTest takes ownership of the registered instance, so nothing here may delete it. A failed
// ASSERT in SetUp is fatal and keeps the tests from running.
class ArrayEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(QZ_TAny::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TString::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TArray::QZ_ClassObject()->Initialize());
        QZ_TArrayIterationInfo::QZ_ClassObject();
    }
};
::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ArrayEnvironment);

// An empty slot is a real element of type kIllegal: it counts towards Size() and can be indexed,
// but the iteration passes over it.
bool IsEmptySlot(QZ_TAny const& v) {
    return v.Type() == QZ_TAny::kIllegal;
}

// Bounds, window, flags in one comparable line.
struct Shape {
    int lower;
    int upper;
    // The window is half-open and wider than int, because a window that covers index INT_MAX ends
    // one past what an int can hold.
    long long windowStart;
    long long windowEnd;
    bool lowerFixed;
    bool upperFixed;
    // The defaulted comparison includes both flags, so one EXPECT_EQ on a Shape checks bounds,
    // window and the state of each end together.
    bool operator==(Shape const&) const = default;
};

// GoogleTest picks this operator up to print both shapes when an assertion fails; without it the
// message would show raw bytes.
std::ostream& operator<<(std::ostream& out, Shape const& s) {
    return out << s.lower << ".." << s.upper << " window [" << s.windowStart << ", " << s.windowEnd
               << ") fixed " << s.lowerFixed << s.upperFixed;
}

// The initialiser is positional, so its order has to follow the fields of Shape.
Shape ShapeOf(QZ_TArray const& a) {
    return {a.LowerBound(), a.UpperBound(), a.WindowStart(),
            a.WindowEnd(),  a.LowerFixed(), a.UpperFixed()};
}

// The indices of the non-empty slots, as the iteration sees them.
std::vector<int> Indices(QZ_TArray const& a) {
    std::vector<int> out;
    for (QZ_TConstIterator it(a); !it.IsDone(); it.Next()) {
        // The key comes back as a general object, so it is cast to the QZ_TAny it really is before
        // the index can be read out of it.
        out.push_back(static_cast<int>(QZ_DynamicCastTo<QZ_TAny>(it.Key())));
    }
    return out;
}

using qztest::Pack;
using qztest::ReadText;
using qztest::Unpack;
using qztest::WriteText;

// The body text of one variant, as the array writes it after "[i] = ".
std::string ValueText(QZ_TAny const& v) {
    return WriteText(v);
}

// The length and range constructors fix both ends and make the window exactly as long as the
// bounds. The range form takes its ends in either order, so (5, 2) gives 2..5. A literal leaves
// both ends free and gets a rounded window instead: three values end at index 2 and the window at
// 9.
TEST(Array, ConstructorsGiveTheirBoundsAndFlags) {
    struct Case {
        char const* name;
        QZ_TArray array;
        Shape shape;
        std::uint32_t size;
    };
    Case const cases[] = {
        {"default", QZ_TArray(), {0, -1, 0, 0, false, false}, 0},
        {"length 3", QZ_TArray(3u), {0, 2, 0, 3, true, true}, 3},
        {"length 0", QZ_TArray(0u), {0, -1, 0, 0, true, true}, 0},
        {"range 5, 2", QZ_TArray(5, 2), {2, 5, 2, 6, true, true}, 4},
        {"range -3, -3", QZ_TArray(-3, -3), {-3, -3, -3, -2, true, true}, 1},
        {"literal", QZ_TArray{QZ_TAny(1), QZ_TAny(2), QZ_TAny(3)}, {0, 2, 0, 9, false, false}, 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShapeOf(c.array), c.shape);
        EXPECT_EQ(c.array.Size(), c.size);
    }
    QZ_TArray const three(3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(IsEmptySlot(three[i]));
    }
    QZ_TArray const literal{QZ_TAny(1), QZ_TAny(2), QZ_TAny(3)};
    EXPECT_EQ(static_cast<int>(literal[2]), 3);
    EXPECT_TRUE(Indices(QZ_TArray()).empty());
}

// The window ends one past the multiple of 8 at or above the last index. At n = 9 the last index
// is 8 and (8 + 7) / 8 * 8 + 1 gives 9, so the value still fits; at n = 10 the last index is 9 and
// the end jumps to 17.
TEST(Array, AppendingWidensTheWindowEightSlotsAtATime) {
    QZ_TArray a;
    for (int n = 1; n <= 40; ++n) {
        a += QZ_TAny(n);
        long long const last = n - 1;
        long long const expectedEnd = (last + 7) / 8 * 8 + 1;
        ASSERT_EQ(ShapeOf(a), (Shape{0, n - 1, 0, expectedEnd, false, false})) << n;
    }
    // Growing downward goes to the multiple of 8 below.
    a[-1] = 0;
    EXPECT_EQ(a.WindowStart(), -8);
    a[-9] = 0;
    EXPECT_EQ(a.WindowStart(), -16);
    EXPECT_EQ(a.LowerBound(), -9);
    // After growth at both ends each value must still answer at the index it was appended under,
    // since growing moves the storage and not the numbering.
    for (int n = 1; n <= 40; ++n) {
        ASSERT_EQ(static_cast<int>(a[n - 1]), n);
    }
}

// The addresses of two held objects are taken before about two thousand further elements force the
// window to grow on both sides. Equal addresses afterwards show that growth passed the objects on;
// a copy would live elsewhere.
TEST(Array, GrowthHandsTheHeldObjectsOverInsteadOfCopyingThem) {
    QZ_TArray a;
    a += QZ_TAny(QZ_TString("first"));
    a[-1] = QZ_TAny(QZ_TString("below"));
    QZ_IPackable const* first = &*a[0];
    QZ_IPackable const* below = &*a[-1];
    for (int i = 0; i < 1000; ++i) {
        a += QZ_TAny(i);
        a[-2 - i] = QZ_TAny(i);
    }
    EXPECT_EQ(&*a[0], first);
    EXPECT_EQ(&*a[-1], below);
    // The indices run from -1001 to 1000: one value at 0 and 1000 appended above it, one at -1 and
    // 1000 below it.
    EXPECT_EQ(a.Size(), 2002u);
}

TEST(Array, AppendingManyValuesStaysLinear) {
    // A steady clock is used because a change of the system time must not distort the measured
    // span.
    auto const start = std::chrono::steady_clock::now();
    QZ_TArray a;
    for (int i = 0; i < 100000; ++i) {
        a += QZ_TAny(i);
    }
    // Downward growth gets its own array, since reallocating at the lower end is a separate case
    // that can be slow while appending is fast.
    QZ_TArray down;
    for (int i = 0; i < 100000; ++i) {
        down[-i] = QZ_TAny(i);
    }
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(a.Size(), 100000u);
    EXPECT_EQ(static_cast<int>(a[99999]), 99999);
    EXPECT_EQ(down.LowerBound(), -99999);
    EXPECT_EQ(static_cast<int>(down[-99999]), 99999);
    // Carrying every element over every 8 appends would take minutes here.
    EXPECT_LT(seconds, 20.0);
}

// Indexing a default array at 5 keeps the lower bound at 0 and fills the gap, so six slots exist
// and five of them are empty. Indexing at -2 then extends the other end without touching the upper
// bound.
TEST(Array, IndexingPastFreeEndsGrowsAndLeavesEmptySlots) {
    QZ_TArray a;
    a[5] = 50;
    EXPECT_EQ(a.LowerBound(), 0);
    EXPECT_EQ(a.UpperBound(), 5);
    EXPECT_EQ(a.Size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(IsEmptySlot(a[i])) << i;
    }
    a[-2] = -20;
    EXPECT_EQ(ShapeOf(a).lower, -2);
    EXPECT_EQ(ShapeOf(a).upper, 5);
    EXPECT_EQ(a.WindowStart(), -8);
    EXPECT_EQ(Indices(a), (std::vector<int>{-2, 5}));
    // Contains looks at empty slots as well, so an illegal value is found as long as a gap exists.
    EXPECT_TRUE(a.Contains(QZ_TAny::Illegal()));
    EXPECT_TRUE(a.Contains(QZ_TAny(50)));
    EXPECT_FALSE(a.Contains(QZ_TAny(51)));
}

// With both ends fixed, anything that would move a bound outwards or inwards by indexing,
// appending or a setter has to throw before it changes something. The shape taken beforehand and
// the value at index 1 prove that.
TEST(Array, FixedEndsRefuseAndLeaveTheArrayUnchanged) {
    QZ_TArray a(3u);
    a[1] = 7;
    Shape const before = ShapeOf(a);
    EXPECT_THROW(a[3], QZ_EOutOfBoundsOfArray);
    EXPECT_THROW(a[-1], QZ_EOutOfBoundsOfArray);
    EXPECT_THROW(a += QZ_TAny(1), QZ_EOutOfBoundsOfArray);
    EXPECT_THROW(a.SetSize(0), QZ_EOutOfBoundsOfArray);
    EXPECT_THROW(a.SetLowerBound(3, false), QZ_EOutOfBoundsOfArray);
    EXPECT_THROW(a.SetUpperBound(-1, false), QZ_EOutOfBoundsOfArray);
    // The reference to const selects the const index operator, which a call through the non-const
    // array would not reach.
    QZ_TArray const& constant = a;
    EXPECT_THROW(constant[3], QZ_EOutOfBoundsOfArray);
    EXPECT_THROW(constant[-1], QZ_EOutOfBoundsOfArray);
    EXPECT_THROW(a.RemAt(3), QZ_EOutOfBoundsOfArray);
    EXPECT_EQ(ShapeOf(a), before);
    EXPECT_EQ(static_cast<int>(a[1]), 7);

    // The const form never grows, even past a free end.
    QZ_TArray const free{QZ_TAny(1)};
    EXPECT_THROW(free[1], QZ_EOutOfBoundsOfArray);
    EXPECT_EQ(free.Size(), 1u);

    // Removal shrinks a fixed array too.
    a.RemAt(0);
    EXPECT_EQ(a.LowerBound(), 0);
    EXPECT_EQ(a.UpperBound(), 1);
    // The slots above the removed one move down by one, so the 7 that stood at index 1 is now
    // found at 0 while the lower bound stays.
    EXPECT_EQ(static_cast<int>(a[0]), 7);
}

// Free ends round the window to multiples of 8 (plus one at the top) and fixed ends cut it
// exactly: lower bound -3 starts the window at -8 or at -3, upper bound 12 ends it at 17 or at 13.
// A bound that moves inside the window leaves the window alone. The four cases that empty the
// array keep its width of nine slots and only shift it, for example from [0, 9) to [10, 19).
TEST(Array, BoundSetters) {
    struct Case {
        char const* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; one
        // with a capture would not convert.
        void (*run)(QZ_TArray&);
        Shape shape;
    };
    auto filled = [] {
        QZ_TArray a;
        for (int i = 0; i < 4; ++i) {
            a += QZ_TAny(i + 1);
        }
        return a;  // 0..3, window [0, 9)
    };
    Case const cases[] = {
        {"lower past the upper end (free)",
         [](QZ_TArray& a) { a.SetLowerBound(10, false); },
         {10, 9, 8, 17, false, false}},
        {"lower past the upper end (fixed)",
         [](QZ_TArray& a) { a.SetLowerBound(10, true); },
         {10, 9, 10, 19, true, false}},
        {"lower below the window (free)",
         [](QZ_TArray& a) { a.SetLowerBound(-3, false); },
         {-3, 3, -8, 9, false, false}},
        {"lower below the window (fixed)",
         [](QZ_TArray& a) { a.SetLowerBound(-3, true); },
         {-3, 3, -3, 9, true, false}},
        {"lower inside",
         [](QZ_TArray& a) { a.SetLowerBound(2, false); },
         {2, 3, 0, 9, false, false}},
        {"upper beyond the window (free)",
         [](QZ_TArray& a) { a.SetUpperBound(12, false); },
         {0, 12, 0, 17, false, false}},
        {"upper beyond the window (fixed)",
         [](QZ_TArray& a) { a.SetUpperBound(12, true); },
         {0, 12, 0, 13, false, true}},
        {"upper inside", [](QZ_TArray& a) { a.SetUpperBound(1, true); }, {0, 1, 0, 9, false, true}},
        {"upper below the lower bound",
         [](QZ_TArray& a) { a.SetUpperBound(-5, false); },
         {-4, -5, -8, 1, false, false}},
        {"size 0", [](QZ_TArray& a) { a.SetSize(0); }, {0, -1, -9, 0, true, true}},
        {"size 6", [](QZ_TArray& a) { a.SetSize(6); }, {0, 5, 0, 9, true, true}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh array, because the setters change flags that would make a
        // later case refuse.
        QZ_TArray a = filled();
        c.run(a);
        EXPECT_EQ(ShapeOf(a), c.shape);
        for (int i = a.LowerBound(); i <= a.UpperBound(); ++i) {
            // Slots that enter the array come in empty; those that stay keep their values.
            bool const kept = i >= 0 && i <= 3;
            if (kept) {
                EXPECT_EQ(static_cast<int>(a[i]), i + 1) << i;
            } else {
                EXPECT_TRUE(IsEmptySlot(a[i])) << i;
            }
        }
    }

    // Slots that left through one end come back empty.
    QZ_TArray a = filled();
    a.SetUpperBound(1, false);
    a.SetUpperBound(3, false);
    EXPECT_TRUE(IsEmptySlot(a[2]));
    EXPECT_TRUE(IsEmptySlot(a[3]));
    a.SetLowerBound(2, false);
    a.SetLowerBound(0, false);
    EXPECT_TRUE(IsEmptySlot(a[0]));
    // An emptied array grows afresh where it stands.
    QZ_TArray b = filled();
    // Moving the lower bound past all four values leaves the bounds at 100..99. Growth then
    // continues from there and not from 0, and index 99 remains as an empty gap.
    b.SetLowerBound(100, false);
    b[100] = 1;
    b[98] = 2;
    EXPECT_EQ(b.LowerBound(), 98);
    EXPECT_EQ(b.UpperBound(), 100);
    EXPECT_EQ(Indices(b), (std::vector<int>{98, 100}));
}

TEST(Array, RemovalAndComparison) {
    QZ_TArray a{QZ_TAny(1), QZ_TAny(2), QZ_TAny(1), QZ_TAny(3)};
    // Rem takes out the first match only: {1, 2, 1, 3} becomes {2, 1, 3}, with the second 1 still
    // present.
    EXPECT_TRUE(a.Rem(QZ_TAny(1)));
    EXPECT_TRUE(a == (QZ_TArray{QZ_TAny(2), QZ_TAny(1), QZ_TAny(3)}));
    EXPECT_FALSE(a.Rem(QZ_TAny(4)));
    EXPECT_EQ(a.Size(), 3u);
    a.RemAt(2);
    EXPECT_TRUE(a == (QZ_TArray{QZ_TAny(2), QZ_TAny(1)}));

    QZ_TArray shifted{QZ_TAny(2), QZ_TAny(1)};
    // Widening to -1 puts an empty slot in front, and removing it pulls both values down by one.
    // The result holds 2 and 1 at -1..0, while a holds them at 0..1.
    shifted.SetLowerBound(-1, false);
    shifted.RemAt(-1);
    EXPECT_FALSE(shifted == a) << "same values, different lower bounds";
    QZ_TArray fixedCopy(a);
    // The fixed flags are no part of equality, neither for the operator nor for QZ_IsIdent.
    fixedCopy.SetLowerFixed(true).SetUpperFixed(true);
    EXPECT_TRUE(fixedCopy == a);
    EXPECT_TRUE(a.QZ_IsIdent(fixedCopy));
    QZ_TString notAnArray("x");
    EXPECT_FALSE(a.QZ_IsIdent(notAnArray));
    QZ_TArray longer(a);
    // An empty slot at the end still counts, since it makes the bounds differ.
    longer += QZ_TAny::Illegal();
    EXPECT_FALSE(longer == a);
}

// Copying, cloning, assigning and moving are all measured against the same array with a gap, a
// negative bound and one fixed end. The copy's window shows both rules at once: -8 at the free
// lower end, 5 directly after the fixed upper bound 4.
TEST(Array, CopiesAreDeepAndMovesLeaveAnEmptyArray) {
    QZ_TArray a;
    a[-3] = QZ_TAny(QZ_TString("x"));
    a[4] = 4;
    a.SetUpperFixed(true);
    QZ_TArray copy(a);
    EXPECT_EQ(ShapeOf(copy), (Shape{-3, 4, -8, 5, false, true}));
    EXPECT_TRUE(copy == a);
    // Overwriting the string in the copy must not show through in a, which would happen if both
    // shared the held object.
    copy[-3] = 1;
    EXPECT_FALSE(copy == a);

    // The clone is handed over to the caller, so a unique_ptr takes charge of deleting it.
    std::unique_ptr<QZ_IPackable> clone(a.QZ_Clone(nullptr));
    EXPECT_TRUE(a.QZ_IsIdent(*clone));

    QZ_TArray moved(std::move(a));
    // The source is not merely emptied: its fixed upper end is gone too, so it equals a default
    // array and can be filled again.
    EXPECT_EQ(ShapeOf(a), (Shape{0, -1, 0, 0, false, false}));
    EXPECT_EQ(moved.Size(), 8u);
    a = moved;
    EXPECT_TRUE(a == moved);
    // Self-assignment must not release the elements before they are copied.
    a = a;
    EXPECT_TRUE(a == moved);
    QZ_TArray target{QZ_TAny(9)};
    target = std::move(moved);
    EXPECT_TRUE(target == a);
    EXPECT_EQ(moved.Size(), 0u);

    // QZ_Move hands out a new object that the caller has to delete and empties the array it is
    // called on.
    std::unique_ptr<QZ_IPackable> taken(target.QZ_Move(nullptr));
    EXPECT_EQ(target.Size(), 0u);
    EXPECT_TRUE(a.QZ_IsIdent(*taken));
}

TEST(Array, PackedBytesOfTheExample) {
    QZ_TArray a{QZ_TAny(5), QZ_TAny(true)};
    std::vector<unsigned char> const expected{
        0x46, 0x03, 0,  0, 0, 0, 0x03, 0, 0, 0, 2, 0x09, 0, 0x09, 0,  // bounds and flags
        64,   5,    4,  3, 0, 0, 0,    5,                             // the int 5
        64,   5,    10, 9, 1,                                         // true
    };
    EXPECT_EQ(Pack(a), expected);
    EXPECT_EQ(Pack(QZ_TArray()),
              (std::vector<unsigned char>{0x46, 3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 9, 0, 9, 0}));
    // Fixed flags and negative bounds.
    std::vector<unsigned char> fixedBytes = Pack(QZ_TArray(-1, 0));
    std::vector<unsigned char> const head{0x46, 3, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0,
                                          0,    0, 1,    9,    1,    9,    1};
    // The size is checked with a fatal assertion first, because the next line forms begin() + 15
    // and would run past the end of a shorter vector.
    ASSERT_GE(fixedBytes.size(), head.size());
    EXPECT_EQ(std::vector<unsigned char>(fixedBytes.begin(), fixedBytes.begin() + 15), head);
}

// The cases cover an empty array, one of empty slots only, one with a nested array and a sparse
// one with a single fixed end.
TEST(Array, PackingRoundTripKeepsBoundsFlagsAndEmptySlots) {
    std::vector<QZ_TArray> cases;
    cases.emplace_back();
    cases.emplace_back(3u);
    cases.emplace_back(QZ_TArray{QZ_TAny(1), QZ_TAny("two"), QZ_TAny(QZ_TArray{QZ_TAny(3)})});
    QZ_TArray sparse;
    sparse[-5] = 1.5;
    sparse[9] = QZ_TAny(QZ_TString("nine"));
    sparse.SetLowerFixed(true);
    cases.push_back(sparse);
    for (QZ_TArray const& original : cases) {
        SCOPED_TRACE(original.LowerBound());
        // The target starts with two other values, so unpacking has to replace contents, bounds
        // and flags and not add to them.
        QZ_TArray target{QZ_TAny(7), QZ_TAny(8)};
        Unpack(Pack(original), target);
        EXPECT_TRUE(target == original);
        EXPECT_EQ(target.LowerFixed(), original.LowerFixed());
        EXPECT_EQ(target.UpperFixed(), original.UpperFixed());
        EXPECT_EQ(Indices(target), Indices(original));
    }
    // Window after unpacking: multiples of 8 at free ends, exact at fixed ones.
    QZ_TArray target;
    Unpack(Pack(sparse), target);
    // The free upper end lands at 16 here, whereas growth by indexing up to 9 would end the window
    // at 17. Code that relies on the exact window therefore has to know how the array came about.
    EXPECT_EQ(ShapeOf(target), (Shape{-5, 9, -5, 16, true, false}));

    // An empty body leaves no storage; indexing grows afresh.
    QZ_TArray full{QZ_TAny(1), QZ_TAny(2)};
    Unpack(Pack(QZ_TArray()), full);
    EXPECT_EQ(ShapeOf(full), (Shape{0, -1, 0, 0, false, false}));
    // With no storage left, growth starts from the default state and gives the same window as for
    // a new array.
    full[2] = 1;
    EXPECT_EQ(ShapeOf(full), (Shape{0, 2, 0, 9, false, false}));
}

// The bounds come from the data and may claim the whole index range, so storage must follow the
// elements that really arrive. The time limit and the limit on the window would both be missed if
// the claimed range were allocated up front.
TEST(Array, HostilePackedBodiesAreRefusedWithoutHugeWindows) {
    struct Case {
        char const* name;
        std::vector<unsigned char> bytes;
        bool wrongType;  // refused as a malformed body rather than by running out of data
    };
    Case const cases[] = {
        {"whole index range, one element",
         {0x46, 3, 0x80, 0, 0, 0, 3, 0x7F, 0xFF, 0xFF, 0xFF, 9, 0, 9, 0, 64, 5, 4, 3, 0, 0, 0, 1},
         false},
        {"whole index range, fixed ends, no element",
         {0x46, 3, 0x80, 0, 0, 0, 3, 0x7F, 0xFF, 0xFF, 0xFF, 9, 1, 9, 1},
         false},
        {"upper end below the lower bound",
         {0x46, 3, 0, 0, 0, 10, 3, 0, 0, 0, 2, 9, 0, 9, 0},
         true},
        {"truncated bounds", {0x46, 3, 0, 0}, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The array holds one value beforehand, so a leftover from earlier contents and a partly
        // read body are both covered by the size limit below.
        QZ_TArray a{QZ_TAny(1)};
        auto const start = std::chrono::steady_clock::now();
        if (c.wrongType) {
            EXPECT_THROW(Unpack(c.bytes, a), QZ_EWrongPackedType);
        } else {
            EXPECT_ANY_THROW(Unpack(c.bytes, a));
        }
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  1.0);
        // Only what the data carried stays; the window holds no more than a few slots.
        EXPECT_LE(a.Size(), 1u);
        EXPECT_LE(a.WindowEnd() - a.WindowStart(), 16);
        EXPECT_LE(a.WindowStart(), a.WindowEnd());
    }
    // The element that arrived stays at its index.
    QZ_TArray a;
    // The exception does not roll the array back: the one element read before the data ran out
    // stays, and the bounds shrink to that element alone.
    EXPECT_ANY_THROW(Unpack(cases[0].bytes, a));
    EXPECT_EQ(a.LowerBound(), INT_MIN);
    EXPECT_EQ(a.Size(), 1u);
    EXPECT_EQ(static_cast<int>(a[INT_MIN]), 1);
    // A bad header leaves the default array.
    QZ_TArray b{QZ_TAny(1)};
    EXPECT_THROW(Unpack(cases[2].bytes, b), QZ_EWrongPackedType);
    EXPECT_EQ(ShapeOf(b), (Shape{0, -1, 0, 0, false, false}));
}

class ArrayPrint : public ::testing::Test {
  protected:
    // The indentation is shared by all printing, so it is reset before and after each test; a
    // print broken off halfway would otherwise shift the output of later tests.
    void SetUp() override { QZ_IPrintable::SetIndentation(0); }
    void TearDown() override { QZ_IPrintable::SetIndentation(0); }
};

TEST_F(ArrayPrint, ListsEverySlotWithItsIndex) {
    std::ostringstream empty;
    QZ_TArray().PrintOn(empty);
    EXPECT_EQ(empty.str(), "ARRAY\n{\n}");

    QZ_TArray a;
    a[-1] = 5;
    // The slot is set to an empty value on purpose: the printed form lists it, unlike the text
    // form, which leaves such slots out.
    a[0] = QZ_TAny();
    std::ostringstream five, illegal, out;
    QZ_TAny(5).PrintOn(five);
    QZ_TAny().PrintOn(illegal);
    a.PrintOn(out);
    EXPECT_EQ(out.str(), "ARRAY\n{\n  [-1] = " + five.str() + "\n  [0] = " + illegal.str() + "\n}");
    // Printing raises the indentation for its entries and has to bring it back down to where it
    // was.
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);

    std::ostringstream nested;
    // The inner array prints its braces four columns in: two levels of two, one for the entry and
    // one for its value.
    QZ_TArray{QZ_TAny(QZ_TArray())}.PrintOn(nested);
    EXPECT_EQ(nested.str(), "ARRAY\n{\n  [0] = ARRAY\n    {\n    }\n}");
}

TEST(ArrayText, WritesTheLowerBoundAndTheNonEmptySlots) {
    EXPECT_EQ(WriteText(QZ_TArray()), "QZ_TArray {  }");

    QZ_TArray a;
    a.SetLowerBound(3, false);
    a[3] = 3;
    a[5] = QZ_TAny(QZ_TString("five"));
    // This empty slot at the upper end is not written, so the upper bound 6 cannot survive the
    // text form and comes back as 5.
    a[6] = QZ_TAny();
    EXPECT_EQ(WriteText(a), "QZ_TArray {\n  [3] = " + ValueText(QZ_TAny(3)) +
                                "\n  [5] = " + ValueText(QZ_TAny(QZ_TString("five"))) + "\n}");
    QZ_TArray back{QZ_TAny(1)};
    ReadText(WriteText(a), back);
    // Reading places the array at the first index it meets. Plain indexing of a default array at 3
    // would have left the lower bound at 0.
    EXPECT_EQ(ShapeOf(back).lower, 3);
    EXPECT_EQ(ShapeOf(back).upper, 5);
    EXPECT_FALSE(back.LowerFixed());
    EXPECT_FALSE(back.UpperFixed());
    EXPECT_TRUE(IsEmptySlot(back[4]));
    EXPECT_EQ(Indices(back), (std::vector<int>{3, 5}));

    // An only slot that is empty is still written: it carries the lower bound.
    QZ_TArray lone(1u);
    EXPECT_EQ(WriteText(lone), "QZ_TArray {\n  [0] = " + ValueText(QZ_TAny()) + "\n}");
    QZ_TArray loneBack;
    ReadText(WriteText(lone), loneBack);
    // The original had both ends fixed, but the text carries no flags, so the array read back has
    // free ends and the window of one grown by a single element.
    EXPECT_EQ(ShapeOf(loneBack), (Shape{0, 0, 0, 1, false, false}));
}

TEST(ArrayText, RoundTrips) {
    std::vector<QZ_TArray> cases;
    cases.push_back(QZ_TArray{QZ_TAny(1), QZ_TAny(-2.5), QZ_TAny("text"), QZ_TAny(true)});
    cases.push_back(QZ_TArray{QZ_TAny(QZ_TArray{QZ_TAny(1), QZ_TAny(2)}), QZ_TAny(QZ_TArray())});
    // Indexing only negative slots checks that the signs of the indices survive, with a char and
    // an unsigned value on the way.
    QZ_TArray negative;
    negative[-10] = 'c';
    negative[-1] = 7u;
    cases.push_back(negative);
    for (QZ_TArray const& original : cases) {
        SCOPED_TRACE(WriteText(original));
        QZ_TArray back;
        ReadText(WriteText(original), back);
        EXPECT_TRUE(back == original);
    }
    // Indices in any order; a repeated index keeps the last value.
    QZ_TArray a;
    // The first entry sets the bounds to 2..2 and the second widens them down to 0, which leaves
    // index 1 empty. The third overwrites the 2 with 22.
    ReadText("QZ_TArray { [2] = 2 [0] = 0 [2] = 22 }", a);
    EXPECT_EQ(a.LowerBound(), 0);
    EXPECT_EQ(a.UpperBound(), 2);
    EXPECT_EQ(static_cast<int>(a[2]), 22);
    EXPECT_TRUE(IsEmptySlot(a[1]));
}

// Each text must fail quickly and leave at most the one entry that was read before the error. The
// large indices are refused before the gap is allocated, since a few characters could otherwise
// claim memory for millions of slots.
TEST(ArrayText, SyntaxErrorsAndHostileSpans) {
    char const* const bad[] = {
        "QZ_TArray { 1 }",
        "QZ_TArray { [0 = 1 }",
        "QZ_TArray { [0] 1 }",
        "QZ_TArray { [0] = 1",
        // Two entries must not demand four billion slots.
        "QZ_TArray { [-2147483648] = 1 [2147483647] = 2 }",
        "QZ_TArray { [0] = 1 [100000000] = 2 }",
        "QZ_TArray { [0] = 1 [2000000] = 2 }",
    };
    for (char const* text : bad) {
        SCOPED_TRACE(text);
        QZ_TArray a;
        auto const start = std::chrono::steady_clock::now();
        EXPECT_ANY_THROW(ReadText(text, a));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  1.0);
        EXPECT_LE(a.Size(), 1u);
    }
    QZ_TArray a;
    EXPECT_THROW(ReadText("QZ_TArray { [0] = 1 [-2147483648] = 2 }", a), QZ_EHRSyntaxError);
    EXPECT_EQ(static_cast<int>(a[0]), 1) << "entries read before stay";
    // Gaps that the text read can pay for are fine.
    QZ_TArray sparse;
    ReadText("QZ_TArray { [0] = 1 [4000] = 2 }", sparse);
    // Both ends count: indices 0 to 4000 make 4001 slots.
    EXPECT_EQ(sparse.Size(), 4001u);
}

// Whatever sparse array the writer produces reads back, the gaps between a few entries too.
TEST(ArrayText, SparseArraysTheWriterProducesReadBack) {
    // The layouts put wide gaps above the first entry, below the last one, several times in a row
    // and at uneven distances, so that reader and writer agree on what counts as an acceptable
    // gap.
    std::vector<std::vector<int>> const layouts = {
        {0, 5000}, {0, 10000}, {-10000, 0}, {0, 10000, 20000, 30000}, {-3, 7000, 14001}};
    for (auto const& indices : layouts) {
        QZ_TArray original;
        for (int i : indices) {
            original[i] = QZ_TAny(i);
        }
        std::string const text = WriteText(original);
        SCOPED_TRACE(text);
        QZ_TArray back;
        ASSERT_NO_THROW(ReadText(text, back));
        EXPECT_TRUE(back == original);
    }
}

// Deleting through the iterator empties the slot and moves nothing, so the indices of later values
// stay valid during the loop and size and bounds are unchanged at the end.
TEST(ArrayIteration, KeysAreIndicesAndDeletingEmptiesSlotsOnly) {
    QZ_TArray a;
    a[-7] = 1;
    a[-3] = 2;
    a[2] = 3;
    EXPECT_EQ(Indices(a), (std::vector<int>{-7, -3, 2}));
    QZ_TIterator it(a);
    QZ_TAny const& key = QZ_DynamicCastTo<QZ_TAny>(it.Key());
    EXPECT_EQ(key.Type(), QZ_TAny::kInt32);
    EXPECT_EQ(static_cast<int>(key), -7);

    std::uint32_t const size = a.Size();
    while (!it.IsDone()) {
        it.DeleteItem();
        // The position stays on the emptied slot, whose key and value are still answered.
        EXPECT_TRUE(IsEmptySlot(it.Value()));
        // Next is needed even after a deletion, because the iterator does not advance by itself;
        // without it the loop would never end.
        it.Next();
    }
    EXPECT_EQ(a.Size(), size);
    EXPECT_EQ(a.LowerBound(), -7);
    EXPECT_TRUE(Indices(a).empty());

    // The index is read against the bounds as they are at each call.
    QZ_TArray b{QZ_TAny(1), QZ_TAny(2), QZ_TAny(3)};
    QZ_TIterator walk(b);
    // The iterator stands on index 1 when the upper bound drops to 0. It then counts as past the
    // end and Value throws, yet Prev brings it back to index 0, which still exists.
    walk.Next();
    b.SetUpperBound(0, false);
    EXPECT_TRUE(walk.IsAfterEnd());
    EXPECT_THROW(walk.Value(), QZ_EIteratorOutOfBounds);
    walk.Prev();
    EXPECT_EQ(static_cast<int>(walk.Value()), 1);
}

// The shared contract, on arrays whose values sit between empty slots.
INSTANTIATE_TEST_SUITE_P(Array, QZIterationSuite,
                         ::testing::Values(QZIterationFactory{
                             "QZ_TArrayIterationInfo", true,
                             [](std::vector<int> const& values) -> std::shared_ptr<QZ_IIteratable> {
                                 auto a = std::make_shared<QZ_TArray>();
                                 // An empty slot at -3 comes first, so the iteration has to skip
                                 // forward before it finds a value.
                                 a->SetLowerBound(-3, false);
                                 int index = -2;
                                 for (int v : values) {
                                     (*a)[index] = v;
                                     // A step of two leaves an empty slot after each value: two
                                     // values land at -2 and 0, and the empty one set after the
                                     // loop goes to 2, so the end has to be skipped as well.
                                     index += 2;
                                 }
                                 (*a)[index] = QZ_TAny();
                                 return a;
                             }}),
                         QZIterationFactoryName);

}  // namespace
