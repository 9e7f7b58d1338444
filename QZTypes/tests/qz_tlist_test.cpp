// The list: node handles, insertion, moving and removal, comparison, packed and text forms,
// printed form, and the shared iteration contract.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iteration_suite.h"
#include "qz_exceptions.h"
#include "qz_iprintable.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tlist.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"

#include "qz_roundtrip_test_support.h"

#include "qz_class_setup_test_support.h"

namespace {

::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new qztest::ClassesEnvironment<QZ_TAny, QZ_TString, QZ_TList>);

// KeyAtHead throws on an empty list, so the count is tested first and an empty list gives an empty
// vector. Each value is cast to int, so this suits only lists whose values convert.
std::vector<int> Ints(QZ_TList const& list) {
    std::vector<int> out;
    for (QZ_TListKey const* n = list.Entries() ? list.KeyAtHead() : nullptr; n; n = n->mNext) {
        out.push_back(static_cast<int>(n->mValue));
    }
    return out;
}

// Walks both directions and checks the links, the count and every node's owner.
void ExpectConsistent(QZ_TList const& list) {
    std::uint32_t forward = 0;
    QZ_TListKey const* last = nullptr;
    // An empty list has no first node to start the walk from. The check is that both end accessors
    // throw, and the early return keeps the loop below from calling KeyAtHead.
    if (list.Entries() == 0) {
        EXPECT_THROW(list.KeyAtHead(), QZ_EOutOfBoundsOfList);
        EXPECT_THROW(list.KeyAtTail(), QZ_EOutOfBoundsOfList);
        return;
    }
    // last trails n by one node and starts as null, so the head must have a null mPrev and every
    // later node must point back at the one just visited. A list of 1, 2, 3 compares mPrev with
    // null, then node 1, then node 2.
    for (QZ_TListKey const* n = list.KeyAtHead(); n; n = n->mNext) {
        EXPECT_EQ(n->mList, &list);
        EXPECT_EQ(n->mPrev, last);
        last = n;
        ++forward;
    }
    // After the loop last is the node whose mNext was null. It must be the recorded tail, or
    // appending and walking forward would disagree about where the list ends.
    EXPECT_EQ(last, list.KeyAtTail());
    EXPECT_EQ(forward, list.Entries());
}

// Add appends, so the values keep the order of the braces. They are stored as int variants, which
// matters because comparison tells an int 1 from a long long 1.
QZ_TList Numbers(std::initializer_list<int> values) {
    QZ_TList list;
    for (int v : values) {
        list.Add(QZ_TAny(v));
    }
    return list;
}

TEST(List, NewListIsEmptyAndRefusesPositionalAccess) {
    QZ_TList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Entries(), 0u);
    EXPECT_FALSE(list.Contains(QZ_TAny(1)));
    EXPECT_EQ(list.KeyOf(QZ_TAny(1)), nullptr);
    EXPECT_THROW(list.Head(), QZ_EOutOfBoundsOfList);
    EXPECT_THROW(list.Tail(), QZ_EOutOfBoundsOfList);
    EXPECT_THROW(list.KeyAtHead(), QZ_EOutOfBoundsOfList);
    EXPECT_THROW(list.KeyAtTail(), QZ_EOutOfBoundsOfList);
    EXPECT_THROW(list.RemAtHead(), QZ_EOutOfBoundsOfList);
    EXPECT_THROW(list.RemAtTail(), QZ_EOutOfBoundsOfList);
    EXPECT_THROW(list.KeyAt(0), QZ_EOutOfBoundsOfList);
    EXPECT_THROW(list[0], QZ_EOutOfBoundsOfList);
    // Catching by the base class shows that the thrown exception derives from QZ_EListException,
    // while ClassName still reports the derived class. FAIL covers the case where nothing is
    // thrown.
    try {
        list.ObjectAt(0);
        FAIL();
    } catch (QZ_EListException const& e) {
        EXPECT_STREQ(e.ClassName(), "QZ_EOutOfBoundsOfList");
        EXPECT_EQ(e.QZ_Message(), "QZ_EOutOfBoundsOfList");
        EXPECT_EQ(e.QZ_ExceptionFile(), "QZTypes/Private/Source/qz_tlist");
    }
}

TEST(List, PositionsCountFromTheHead) {
    QZ_TList list = Numbers({1, 2, 3});
    EXPECT_EQ(list.KeyAt(0), list.KeyAtHead());
    EXPECT_EQ(list.KeyAt(2), list.KeyAtTail());
    // Valid positions run from 0 to Entries() - 1, so with three values the first refused position
    // is 3.
    EXPECT_THROW(list.KeyAt(3), QZ_EOutOfBoundsOfList);
    EXPECT_EQ(static_cast<int>(list[1]), 2);
    EXPECT_EQ(static_cast<int>(list.Head()), 1);
    EXPECT_EQ(static_cast<int>(list.Tail()), 3);
    // The non-const subscript gives a reference to the stored variant, so assigning through it
    // changes the value in place and leaves the node linked where it was.
    list[1] = 20;
    EXPECT_EQ(Ints(list), (std::vector<int>{1, 20, 3}));
    QZ_TList const& cref = list;
    EXPECT_EQ(static_cast<int>(cref.ObjectAt(2)), 3);
    EXPECT_THROW(cref.ObjectAt(3), QZ_EOutOfBoundsOfList);
}

TEST(List, InsertionFormsLinkWhereTheyShould) {
    QZ_TList list;
    QZ_TListKey* b = list.AddBefore(nullptr, QZ_TAny(2));  // null: append
    QZ_TListKey* a = list.AddAfter(nullptr, QZ_TAny(1));   // null: prepend
    // The list is 1, 2 at this point. Appending 4 gives 1, 2, 4; putting 3 before d and 5 after it
    // gives 1 to 5; 0 then goes in front, and the two += calls append 6 and 7.
    QZ_TListKey* d = list.AddAtTail(QZ_TAny(4));
    QZ_TListKey* c = list.AddBefore(d, QZ_TAny(3));
    QZ_TListKey* e = list.AddAfter(d, QZ_TAny(5));
    QZ_TListKey* z = list.AddAtHead(QZ_TAny(0));
    list += QZ_TAny(6);
    // A named variant is an lvalue and so selects the copying form of +=, whereas the temporary 6
    // above can bind to the moving one.
    QZ_TAny seven(7);
    list += seven;
    EXPECT_EQ(Ints(list), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(list.Entries(), 8u);
    EXPECT_EQ(list.KeyAtHead(), z);
    EXPECT_EQ(a->mNext, b);
    EXPECT_EQ(c->mNext, d);
    EXPECT_EQ(e->mPrev, d);
    EXPECT_EQ(static_cast<int>(seven), 7);  // the const form copies
    ExpectConsistent(list);
}

TEST(List, RvalueInsertionTakesTheVariantsContents) {
    QZ_TList list;
    QZ_TAny text("moved");
    list.Add(std::move(text));
    // The moved-from variant has given up its string and reports itself as temporary. The text is
    // now reachable only through the list's head.
    EXPECT_TRUE(text.IsTemporary());
    EXPECT_EQ(*static_cast<QZ_TString const*>(list.Head().QZ_Cast("QZ_TString")), "moved");
}

TEST(List, InitializerListAndCopiesAreDeep) {
    QZ_TList list{QZ_TAny(1), QZ_TAny("two"), QZ_TAny(3.0)};
    EXPECT_EQ(list.Entries(), 3u);
    QZ_TList copy(list);
    EXPECT_TRUE(copy == list);
    // Writing through the copy must not show in the source. If the two shared nodes or string
    // values, the comparison would still hold and list[1] would no longer read "two".
    copy[1] = "changed";
    EXPECT_FALSE(copy == list);
    EXPECT_EQ(*static_cast<QZ_TString const*>(list[1].QZ_Cast("QZ_TString")), "two");

    QZ_TList assigned = Numbers({9});
    assigned = list;
    EXPECT_TRUE(assigned == list);
    // Self-assignment has to keep the contents; deleting the old nodes before copying from the
    // source would leave nothing to copy.
    assigned = static_cast<QZ_TList const&>(assigned);
    EXPECT_TRUE(assigned == list);
    ExpectConsistent(assigned);
}

TEST(List, MoveConstructionHandsOverTheNodes) {
    QZ_TList source = Numbers({1, 2, 3});
    // The handle is taken before the move so that the same node can be followed from one owner to
    // the next.
    QZ_TListKey* middle = source.KeyAt(1);
    QZ_TList target(std::move(source));
    EXPECT_TRUE(source.IsEmpty());
    ExpectConsistent(source);
    ExpectConsistent(target);
    // The node now belongs to target, so the emptied source must refuse it, while target accepts
    // the very same handle on the next line. This holds only if the move updates mList in the
    // nodes.
    EXPECT_THROW(source.Rem(middle), QZ_EElementNotInList);
    target.Rem(middle);
    EXPECT_EQ(Ints(target), (std::vector<int>{1, 3}));

    QZ_TList other = Numbers({7});
    QZ_TListKey* seven = other.KeyAtHead();
    // Move assignment onto a list that already holds 1 and 3 replaces those values; the node for 7
    // is taken over, not rebuilt, so the handle stays good and names target as its owner.
    target = std::move(other);
    EXPECT_TRUE(other.IsEmpty());
    EXPECT_EQ(Ints(target), (std::vector<int>{7}));
    EXPECT_EQ(seven->mList, &target);

    // QZ_Move returns a new object that the caller must delete, hence the unique_ptr. It again
    // hands over the nodes and leaves target empty.
    std::unique_ptr<QZ_IPackable> moved(target.QZ_Move(nullptr));
    auto* movedList = QZ_CastTo<QZ_TList>(moved.get());
    ASSERT_NE(movedList, nullptr);
    EXPECT_TRUE(target.IsEmpty());
    EXPECT_EQ(seven->mList, movedList);
    ExpectConsistent(*movedList);
}

TEST(List, AssignmentFromAListItHolds) {
    // The source lives inside a value of the target, which assignment deletes.
    QZ_TList outer{QZ_TAny(Numbers({1, 2})), QZ_TAny(3)};
    // The source's nodes must be detached before the old nodes of outer are deleted, since
    // deleting the first one also destroys the list being moved from.
    outer = std::move(*QZ_CastTo<QZ_TList>(&*outer[0]));
    EXPECT_EQ(Ints(outer), (std::vector<int>{1, 2}));
    ExpectConsistent(outer);

    QZ_TList again{QZ_TAny(Numbers({4})), QZ_TAny(5)};
    // The copying form has the same hazard: every value must be copied out before the old nodes,
    // and the source within them, go away.
    again = *QZ_CastTo<QZ_TList>(&*again[0]);
    EXPECT_EQ(Ints(again), (std::vector<int>{4}));
}

TEST(List, MoveBeforeAndAfter) {
    QZ_TList list = Numbers({1, 2, 3, 4});
    QZ_TListKey* tail = list.KeyAtTail();
    // The first argument is the position and the second the node to move; the moved node is
    // returned. Here 4 goes in front of 1, so the old tail becomes the head and 3 the new tail.
    EXPECT_EQ(list.MoveBefore(list.KeyAtHead(), tail), tail);
    EXPECT_EQ(Ints(list), (std::vector<int>{4, 1, 2, 3}));
    EXPECT_EQ(list.KeyAtHead(), tail);
    EXPECT_EQ(static_cast<int>(list.Tail()), 3);
    ExpectConsistent(list);

    QZ_TListKey* head = list.KeyAtHead();
    list.MoveAfter(list.KeyAtTail(), head);
    EXPECT_EQ(Ints(list), (std::vector<int>{1, 2, 3, 4}));
    // The node at position 2, value 3, goes directly after the node at position 0, which turns 1,
    // 2, 3, 4 into 1, 3, 2, 4.
    list.MoveAfter(list.KeyAt(0), list.KeyAt(2));
    EXPECT_EQ(Ints(list), (std::vector<int>{1, 3, 2, 4}));
    // A node as its own position, and the null positions naming the ends.
    list.MoveBefore(list.KeyAt(1), list.KeyAt(1));
    EXPECT_EQ(Ints(list), (std::vector<int>{1, 3, 2, 4}));
    // As with insertion, a null position for MoveBefore means the end of the list, so 1 goes last.
    // The MoveAfter call with null then brings it back to the front.
    list.MoveBefore(nullptr, list.KeyAt(0));
    EXPECT_EQ(Ints(list), (std::vector<int>{3, 2, 4, 1}));
    list.MoveAfter(nullptr, list.KeyAt(3));
    EXPECT_EQ(Ints(list), (std::vector<int>{1, 3, 2, 4}));
    EXPECT_EQ(list.Entries(), 4u);
    ExpectConsistent(list);
}

TEST(List, ForeignHandlesLeaveBothListsUnchanged) {
    QZ_TList mine = Numbers({1, 2, 3});
    QZ_TList theirs = Numbers({7, 8});
    QZ_TListKey* foreign = theirs.KeyAtHead();
    QZ_TListKey* own = mine.KeyAt(1);
    EXPECT_THROW(mine.Rem(foreign), QZ_EElementNotInList);
    EXPECT_THROW(mine -= static_cast<QZ_TListKey const*>(foreign), QZ_EElementNotInList);
    // The cast gives the null a node handle type, so the handle form of Rem is called and not the
    // one that searches for a value.
    EXPECT_THROW(mine.Rem(static_cast<QZ_TListKey const*>(nullptr)), QZ_EElementNotInList);
    EXPECT_THROW(mine.MoveBefore(own, foreign), QZ_EElementNotInList);
    EXPECT_THROW(mine.MoveAfter(own, foreign), QZ_EElementNotInList);
    // Null is accepted as a position but not as the node to move, since there would be nothing to
    // relink.
    EXPECT_THROW(mine.MoveAfter(own, nullptr), QZ_EElementNotInList);
    EXPECT_THROW(mine.MoveBefore(foreign, own), QZ_EElementNotInList);
    EXPECT_THROW(mine.AddBefore(foreign, QZ_TAny(5)), QZ_EElementNotInList);
    EXPECT_THROW(mine.AddAfter(foreign, QZ_TAny(5)), QZ_EElementNotInList);
    // The owner check must come before any link or count changes, because a refused call has to
    // leave both lists exactly as they were.
    EXPECT_EQ(Ints(mine), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Ints(theirs), (std::vector<int>{7, 8}));
    ExpectConsistent(mine);
    ExpectConsistent(theirs);
}

TEST(List, RemovalForms) {
    QZ_TList list = Numbers({1, 2, 3, 2, 5, 6});
    list.Rem(QZ_TAny(2));  // the first equal value
    EXPECT_EQ(Ints(list), (std::vector<int>{1, 3, 2, 5, 6}));
    list -= QZ_TAny(2);
    EXPECT_EQ(Ints(list), (std::vector<int>{1, 3, 5, 6}));
    EXPECT_THROW(list.Rem(QZ_TAny(2)), QZ_EElementNotInList);
    EXPECT_THROW(list.Rem(QZ_TAny(3LL)), QZ_EElementNotInList);  // another type code
    // The list is 1, 3, 5, 6, so position 1 removes 3. With three values left, position 3 is then
    // out of range.
    list.RemAt(1);
    EXPECT_EQ(Ints(list), (std::vector<int>{1, 5, 6}));
    EXPECT_THROW(list.RemAt(3), QZ_EOutOfBoundsOfList);
    list.RemAtHead();
    list.RemAtTail();
    EXPECT_EQ(Ints(list), (std::vector<int>{5}));
    list -= list.KeyAtHead();
    EXPECT_TRUE(list.IsEmpty());
    ExpectConsistent(list);
}

TEST(List, ContainsAndKeyOf) {
    QZ_TList list{QZ_TAny(1), QZ_TAny("x"), QZ_TAny(1)};
    EXPECT_TRUE(list.Contains(QZ_TAny("x")));
    EXPECT_FALSE(list.Contains(QZ_TAny("y")));
    // With equal values at positions 0 and 2, the search from the head returns the first. A value
    // that is not found gives null here, where Rem would throw.
    EXPECT_EQ(list.KeyOf(QZ_TAny(1)), list.KeyAtHead());
    EXPECT_EQ(list.KeyOf(QZ_TAny(2)), nullptr);
}

TEST(List, EqualityNeedsTheSameValuesInTheSameOrder) {
    struct Case {
        QZ_TList a, b;
        bool equal;
    };
    Case const cases[] = {
        {Numbers({}), Numbers({}), true},
        {Numbers({1, 2}), Numbers({1, 2}), true},
        {Numbers({1, 2}), Numbers({2, 1}), false},
        {Numbers({1, 2}), Numbers({1, 2, 3}), false},
        {Numbers({1}), QZ_TList{QZ_TAny(1LL)}, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal);
        // QZ_IsIdent has to agree with == in every case, including the last, where int 1 and long
        // long 1 differ by type.
        EXPECT_EQ(c.a.QZ_IsIdent(c.b), c.equal);
    }
    QZ_TString notAList("x");
    // QZ_IsIdent accepts any packable object, so a different class must give false and not be
    // treated as a list.
    EXPECT_FALSE(Numbers({1}).QZ_IsIdent(notAList));
}

using qztest::Pack;
using qztest::ReadText;
using qztest::WriteText;

TEST(List, PackedBodyIsCountThenValues) {
    // An empty list still writes its count, so a reader knows that no values follow.
    EXPECT_EQ(Pack(QZ_TList()), (std::vector<unsigned char>{71, 7, 0, 0, 0, 0}));
    QZ_TList list{QZ_TAny(5), QZ_TAny(true)};
    // Code 71, the count, then packed variants (code 64, tagged type code, tagged value).
    EXPECT_EQ(Pack(list), (std::vector<unsigned char>{71, 7, 0, 0, 0, 2, 64, 5, 4, 3, 0, 0, 0, 5,
                                                      64, 5, 10, 9, 1}));
}

TEST(List, UnpackingReplacesTheContents) {
    QZ_TList original{QZ_TAny(1), QZ_TAny("two"), QZ_TAny(QZ_TList{QZ_TAny(3)})};
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    data << original;
    // Writing leaves the stream position at the end, so it is set back to the start before
    // reading.
    memory.Seek(0);
    // The target starts with four values, one more than the original, so any node that survived
    // the read would show up in the comparison.
    QZ_TList target = Numbers({9, 9, 9, 9});
    data >> static_cast<QZ_IPackable&>(target);
    EXPECT_TRUE(target == original);
    ExpectConsistent(target);

    memory.Seek(0);
    // Extract creates the object itself from the class code in the stream, so no target is passed
    // and the caller owns the result.
    std::unique_ptr<QZ_IPackable> extracted(data.Extract(false));
    auto* list = QZ_CastTo<QZ_TList>(extracted.get());
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(*list == original);
}

TEST(List, HostileCountFailsAtTheFirstMissingValue) {
    // Count 0xFFFFFFFF followed by one value: the read of the second must fail at once.
    unsigned char bytes[] = {7, 0xFF, 0xFF, 0xFF, 0xFF, 64, 5, 4, 3, 0, 0, 0, 1};
    QZ_TMemoryStream memory(bytes, sizeof bytes, sizeof bytes);
    QZ_TDataStream data(memory);
    QZ_TList list = Numbers({5});
    EXPECT_ANY_THROW(list.QZ_Unpack(data));
    // The nodes read so far stay, the last with whatever the failed read left in it.
    EXPECT_EQ(list.Entries(), 2u);
    EXPECT_EQ(static_cast<int>(list.Head()), 1);
    ExpectConsistent(list);
}

TEST(List, CloneIsADeepCopy) {
    QZ_TList list{QZ_TAny("a"), QZ_TAny(2)};
    std::unique_ptr<QZ_IPackable> clone(list.QZ_Clone(nullptr));
    EXPECT_TRUE(list.QZ_IsIdent(*clone));
    list[0] = "b";
    EXPECT_FALSE(list.QZ_IsIdent(*clone));
}

// The indentation is static state shared by all printing, so it is reset before each test and
// again afterwards, which keeps a test that stops halfway from shifting the output of later ones.
class ListPrint : public ::testing::Test {
  protected:
    void SetUp() override { QZ_IPrintable::SetIndentation(0); }
    void TearDown() override { QZ_IPrintable::SetIndentation(0); }
};

TEST_F(ListPrint, EmptyAndNestedLayout) {
    std::ostringstream empty;
    QZ_TList().PrintOn(empty);
    EXPECT_EQ(empty.str(), "LIST\n{\n}");

    std::ostringstream flat;
    Numbers({1, 2}).PrintOn(flat);
    std::ostringstream one, two;
    QZ_TAny(1).PrintOn(one);
    QZ_TAny(2).PrintOn(two);
    // The expected text is put together from what each variant prints by itself, so this checks
    // only the list's own layout: braces, two spaces of indentation and one value per line.
    EXPECT_EQ(flat.str(), "LIST\n{\n  " + one.str() + "\n  " + two.str() + "\n}");
    // PrintOn raises the indentation for the values and must put it back before it returns.
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);

    // A nested list opens its brace at the indentation of its own value.
    std::ostringstream nested;
    QZ_TList{QZ_TAny(QZ_TList())}.PrintOn(nested);
    EXPECT_EQ(nested.str(), "LIST\n{\n  LIST\n    {\n    }\n}");
}

TEST(ListText, EmptyListIsOneLine) {
    EXPECT_EQ(WriteText(QZ_TList()), "QZ_TList {  }");
    // The list starts with a value so that reading an empty list has to clear it. The reader also
    // accepts less space between the braces than the writer produces.
    QZ_TList list = Numbers({4});
    ReadText("QZ_TList { }", list);
    EXPECT_TRUE(list.IsEmpty());
    ReadText("QZ_TList{}", list);
    EXPECT_TRUE(list.IsEmpty());
}

TEST(ListText, RoundTrips) {
    QZ_TList const cases[] = {
        Numbers({1}),
        QZ_TList{QZ_TAny(1), QZ_TAny("two words"), QZ_TAny(-3.5), QZ_TAny(true)},
        QZ_TList{QZ_TAny(QZ_TList{QZ_TAny(1), QZ_TAny(QZ_TList())}), QZ_TAny(2u)},
    };
    for (QZ_TList const& original : cases) {
        std::string const text = WriteText(original);
        SCOPED_TRACE(text);
        // Only an empty list is written on one line; a list with values must span several.
        EXPECT_EQ(text.find('\n') != std::string::npos, original.Entries() > 0);
        QZ_TList back = Numbers({8, 8});
        ReadText(text, back);
        // Equality also compares type codes, so the text must bring back 2u as unsigned and -3.5
        // as a floating value, not merely as equal numbers.
        EXPECT_TRUE(back == original);
        ExpectConsistent(back);
    }
}

TEST(ListText, BrokenValueKeepsWhatWasRead) {
    QZ_TList list;
    EXPECT_THROW(ReadText("QZ_TList { 1 2 @@@ }", list), QZ_EHRSyntaxError);
    // Only the complete values 1 and 2 remain, so a failed text read leaves no extra node, unlike
    // a failed packed read.
    EXPECT_EQ(Ints(list), (std::vector<int>{1, 2}));
}

TEST(ListIteration, DeleteHeadRestartsAtTheNewHead) {
    QZ_TList list = Numbers({1, 2, 3});
    QZ_TIterator it(list);
    it.DeleteItem();
    // With no earlier node to step back to, the iterator rests before the start, so the usual Next
    // lands on 2 and skips nothing.
    EXPECT_TRUE(it.IsBeforeStart());
    it.Next();
    EXPECT_EQ(static_cast<int>(it.Value()), 2);
    it.End();
    it.DeleteItem();  // the tail: steps back to the new tail
    EXPECT_EQ(static_cast<int>(it.Value()), 2);
    it.Next();
    EXPECT_TRUE(it.IsAfterEnd());
    EXPECT_EQ(Ints(list), (std::vector<int>{2}));
}

TEST(ListIteration, KeyIsOneSharedVariantNamingTheNode) {
    QZ_TList list = Numbers({1, 2});
    QZ_TConstIterator first(list);
    QZ_TConstIterator second(list);
    second.Next();
    // Both calls return the same variant, rewritten by each call. As second is asked last, it
    // names node 1 when it is examined below.
    QZ_IPackable const& k1 = first.Key();
    QZ_IPackable const& k2 = second.Key();
    EXPECT_EQ(&k1, &k2);
    auto const& key = *QZ_CastTo<QZ_TAny>(&k2);
    EXPECT_EQ(static_cast<void*>(key), static_cast<void*>(list.KeyAt(1)));
    // Asking the other iterator overwrites what key refers to, so a key has to be copied if it is
    // needed beyond the next Key call on this thread.
    first.Key();
    EXPECT_EQ(static_cast<void*>(key), static_cast<void*>(list.KeyAt(0)));
}

TEST(ListIteration, KeyVariantIsPerThread) {
    QZ_TList list = Numbers({1});
    QZ_TConstIterator here(list);
    void const* mine = &here.Key();
    void const* theirs = nullptr;
    std::thread other([&] {
        QZ_TConstIterator there(list);
        theirs = &there.Key();
    });
    // The join makes the write to theirs visible before it is compared. The other thread's variant
    // may be gone by then, so only the address is used and never what it points to.
    other.join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(&here.Key(), mine);
}

TEST(ListClass, RegisteredWithItsInterfacesAndCode) {
    QZ_TClass const* cls = QZ_TClass::FindClass("QZ_TList");
    ASSERT_NE(cls, nullptr);
    // CreateInstance hands back a new object through the base class pointer, and the caller has to
    // delete it.
    std::unique_ptr<QZ_TObject> created(cls->CreateInstance());
    auto* list = QZ_CastTo<QZ_TList>(created.get());
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->IsEmpty());
    for (char const* name :
         {"QZ_IPackable", "QZ_IIteratable", "QZ_IPrintable", "QZ_IHumanReadable", "QZ_TObject"}) {
        EXPECT_NE(list->QZ_Cast(name), nullptr) << name;
    }
    // This is the same code that leads the packed bytes of a list, and it must lead back to this
    // class for extraction from a stream to work.
    EXPECT_EQ(QZ_TDataStream::RegisteredType(71), QZ_TList::QZ_ClassObject());
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(List, QZIterationSuite,
                         ::testing::Values(QZIterationFactory{
                             "QZ_TListIterationInfo", true,
                             [](std::vector<int> const& values) {
                                 // Each call builds a fresh list in the order of the given values,
                                 // so a test that deletes items cannot affect another. The
                                 // returned interface pointer shares ownership and keeps the list
                                 // alive.
                                 auto list = std::make_shared<QZ_TList>();
                                 for (int v : values) {
                                     list->Add(QZ_TAny(v));
                                 }
                                 return std::shared_ptr<QZ_IIteratable>(list);
                             }}),
                         QZIterationFactoryName);
