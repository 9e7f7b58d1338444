/*
 * Exercises a queue ordered by priority, highest at the head, in which each element is a linked
 * node that the caller can keep as a handle. Adding, moving and removing elements is checked by
 * comparing value and priority from head to tail, and by walking the links to see that they agree
 * with the count. The same contents are then sent through the binary form, the printed form and
 * the text form, each of which must keep order and priorities. Iterators are checked at both ends,
 * during deletion and on two threads. Global registration runs first, since packing variants and
 * strings depends on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iteration_suite.h"
#include "qz_exceptions.h"
#include "qz_iprintable.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_titerator.h"
#include "qz_tmemorystream.h"
#include "qz_tqueue.h"
#include "qz_tstring.h"

#include "qz_roundtrip_test_support.h"

namespace {

// The variant and string packing codes are registered by their classes' hooks.
class RegisterCodes : public ::testing::Environment {
  public:
    // The framework calls this once before the first test and owns the object registered below, so
    // nothing deletes it here.
    void SetUp() override {
        ASSERT_TRUE(QZ_TAny::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TString::QZ_ClassObject()->Initialize());
        // Found by name below; the library initialisation requests it the same way.
        ASSERT_TRUE(QZ_TQueueIterationInfo::QZ_ClassObject()->Initialize());
    }
};
::testing::Environment* const kCodes = ::testing::AddGlobalTestEnvironment(new RegisterCodes);

// The default comparison covers value and priority, so comparing two lists checks order and
// priorities together.
struct Element {
    int value;
    int priority;
    bool operator==(Element const&) const = default;
};

// Each value is converted to int, so this fits only queues that hold ints.
std::vector<Element> Contents(QZ_TQueue const& q) {
    std::vector<Element> out;
    for (unsigned i = 0; i < q.Entries(); ++i) {
        out.push_back({static_cast<int>(q.ObjectAt(i)), q.PriorityAt(i)});
    }
    return out;
}

// Makes a failed comparison readable: value 2 with priority 9 and value 3 with priority 5 give
// "2@9 3@5 ".
std::string Describe(std::vector<Element> const& elements) {
    std::ostringstream out;
    for (Element const& e : elements) {
        out << e.value << "@" << e.priority << " ";
    }
    return out.str();
}

// Links must agree in both directions and the count must match.
void ExpectConsistent(QZ_TQueue const& q) {
    unsigned n = 0;
    QZ_TQueueKey const* prev = nullptr;
    // KeyAtHead throws on an empty queue, so the walk starts from null there. Each step checks the
    // back link, the owning queue and that the priority does not rise.
    for (QZ_TQueueKey const* k = q.IsEmpty() ? nullptr : q.KeyAtHead(); k != nullptr;
         k = k->Next()) {
        EXPECT_EQ(k->Prev(), prev);
        EXPECT_EQ(k->Queue(), &q);
        if (prev != nullptr) {
            EXPECT_GE(prev->Priority(), k->Priority());
        }
        prev = k;
        ++n;
    }
    EXPECT_EQ(n, q.Entries());
    if (!q.IsEmpty()) {
        // The last node reached by the forward links has to be the one the queue names as its
        // tail.
        EXPECT_EQ(q.KeyAtTail(), prev);
    }
}

TEST(QueueClass, CreatedByNameWithItsInterfacesAndNoCode) {
    QZ_TClass const* cls = QZ_TQueue::QZ_ClassObject();
    EXPECT_EQ(QZ_TClass::FindClass("QZ_TQueue"), cls);
    std::unique_ptr<QZ_TObject> created(cls->CreateInstance());
    auto* queue = QZ_CastTo<QZ_TQueue>(created.get());
    ASSERT_NE(queue, nullptr);
    EXPECT_TRUE(queue->IsEmpty());
    for (char const* name :
         {"QZ_IPackable", "QZ_IIteratable", "QZ_IPrintable", "QZ_IHumanReadable", "QZ_TObject"}) {
        EXPECT_NE(queue->QZ_Cast(name), nullptr) << name;
        // QZ_TObject is a base class and not an interface, so it is left out of the HasInterface
        // check, though the cast above must find it.
        EXPECT_TRUE(name == std::string("QZ_TObject") || queue->HasInterface(name)) << name;
    }
    EXPECT_STREQ(queue->QZ_PackTypeID(), "QZ_TQueue");
    // No one-byte code may stand for the queue; it is packed under its class name instead, as the
    // packing test below shows.
    for (unsigned code = 0; code < 256; ++code) {
        EXPECT_NE(QZ_TDataStream::RegisteredType(static_cast<unsigned char>(code)), cls);
    }
    QZ_TClass const* state = QZ_TQueueIterationInfo::QZ_ClassObject();
    EXPECT_TRUE(state->Implements("QZ_IIterationInfo"));
    EXPECT_TRUE(state->HasSuperclass("QZ_TObject"));
}

TEST(Queue, EmptyQueueRefusesEveryEndAndPosition) {
    QZ_TQueue q;
    // The const reference selects the const overloads, which must refuse an empty queue as well.
    QZ_TQueue const& cq = q;
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.Entries(), 0u);
    EXPECT_FALSE(q.QZ_HRMultiLine());
    EXPECT_THROW(q.Head(), QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(q.Tail(), QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(cq.Head(), QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(q.KeyAtHead(), QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(q.KeyAtTail(), QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(q.RemAtHead(), QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(q.RemAtTail(), QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(q.KeyAt(0), QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(cq.PriorityAt(0), QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(q[0], QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(q.RemAt(0), QZ_EOutOfBoundsOfQueue);
    EXPECT_THROW(q.KeyOf(QZ_TAny(1)), QZ_EElementNotInQueue);
    EXPECT_THROW(cq.PriorityOf(QZ_TAny(1)), QZ_EElementNotInQueue);
    EXPECT_FALSE(q.Contains(QZ_TAny(1)));
    try {
        q.Head();
    } catch (QZ_EOutOfBoundsOfQueue const& e) {
        EXPECT_TRUE(e.QZ_Message() == "QZ_EOutOfBoundsOfQueue");
        // The reported file has neither its extension nor a path from the machine that built it.
        EXPECT_TRUE(e.QZ_ExceptionFile() == "QZTypes/Private/Source/qz_tqueue");
    }
}

// The names ending in P pass the step's priority on; for the others the priority in the table is
// ignored and written as 0.
enum Op { kTail, kTailP, kHead, kHeadP, kAdd, kAddP, kPlus };

struct Step {
    Op op;
    int value;
    int priority;
};

struct OrderCase {
    char const* name;
    std::vector<Step> steps;
    std::vector<Element> expected;
};

TEST(Queue, OrderingByPriorityAndEnd) {
    // In the case without priorities, 1 enters an empty queue and gets 0. 2 goes ahead of it with
    // 7, 3 takes the tail's 0, and 4 takes the head's 7. That gives 4 and 2 at 7, then 1 and 3 at
    // 0.
    OrderCase const cases[] = {
        {"tail with one priority keeps insertion order",
         {{kTailP, 1, 5}, {kTailP, 2, 5}, {kTailP, 3, 5}},
         {{1, 5}, {2, 5}, {3, 5}}},
        {"head with one priority reverses it",
         {{kHeadP, 1, 5}, {kHeadP, 2, 5}, {kHeadP, 3, 5}},
         {{3, 5}, {2, 5}, {1, 5}}},
        {"highest priority at the head",
         {{kTailP, 1, 1}, {kTailP, 2, 9}, {kTailP, 3, 5}},
         {{2, 9}, {3, 5}, {1, 1}}},
        {"head adds go first among their equals",
         {{kTailP, 1, 5}, {kTailP, 2, 3}, {kHeadP, 3, 3}, {kHeadP, 4, 5}},
         {{4, 5}, {1, 5}, {3, 3}, {2, 3}}},
        {"negative priorities stand behind zero",
         {{kTailP, 1, 0}, {kTailP, 2, -3}, {kTailP, 3, 2}, {kHeadP, 4, -3}, {kTailP, 5, -1}},
         {{3, 2}, {1, 0}, {5, -1}, {4, -3}, {2, -3}}},
        {"without priority an add takes its end's neighbour's",
         {{kHead, 1, 0}, {kTailP, 2, 7}, {kTail, 3, 0}, {kHead, 4, 0}},
         {{4, 7}, {2, 7}, {1, 0}, {3, 0}}},
        {"Add and += append at the tail end",
         {{kAddP, 1, 4}, {kAddP, 2, 6}, {kAdd, 3, 0}, {kPlus, 4, 0}, {kAddP, 5, 4}},
         {{2, 6}, {1, 4}, {3, 4}, {4, 4}, {5, 4}}},
        {"extreme priorities",
         {{kTailP, 1, INT_MIN}, {kTailP, 2, INT_MAX}, {kHeadP, 3, INT_MIN}, {kTailP, 4, 0}},
         {{2, INT_MAX}, {4, 0}, {3, INT_MIN}, {1, INT_MIN}}},
    };
    for (OrderCase const& c : cases) {
        SCOPED_TRACE(c.name);
        QZ_TQueue q;
        for (Step const& s : c.steps) {
            // Being const, the value cannot be moved from, so these steps go through the copying
            // adds; the next test covers the moving ones.
            QZ_TAny const v(s.value);
            switch (s.op) {
                case kTail:
                    q.AddAtTail(v);
                    break;
                case kTailP:
                    q.AddAtTail(v, s.priority);
                    break;
                case kHead:
                    q.AddAtHead(v);
                    break;
                case kHeadP:
                    q.AddAtHead(v, s.priority);
                    break;
                case kAdd:
                    q.Add(v);
                    break;
                case kAddP:
                    q.Add(v, s.priority);
                    break;
                case kPlus:
                    q += v;
                    break;
            }
        }
        EXPECT_EQ(Contents(q), c.expected) << Describe(Contents(q));
        ExpectConsistent(q);
    }
}

TEST(Queue, MovedValuesAreTakenOver) {
    QZ_TQueue q;
    QZ_TAny text("moved");
    q.AddAtTail(std::move(text), 2);
    QZ_TAny other("head");
    q.AddAtHead(std::move(other));
    q.Add(QZ_TAny("tail"));
    q += QZ_TAny("plus");
    EXPECT_EQ(q.Entries(), 4u);
    EXPECT_TRUE(q.Head() == QZ_TAny("head"));
    // "head" was added without a priority and took the 2 of the element that was at the head.
    EXPECT_EQ(q.PriorityAt(0), 2);
    EXPECT_TRUE(q.Tail() == QZ_TAny("plus"));
    EXPECT_TRUE(q.Contains(QZ_TAny("moved")));
}

TEST(Queue, AddNextToANode) {
    QZ_TQueue q;
    // Add returns the new node, which serves as the place for later adds and stays valid while
    // other elements come and go.
    QZ_TQueueKey* five = q.Add(QZ_TAny(5), 5);
    QZ_TQueueKey* one = q.Add(QZ_TAny(1), 1);
    q.AddBefore(one, QZ_TAny(2));      // takes priority 1, stands before 1
    q.AddAfter(five, QZ_TAny(6));      // takes priority 5, stands after 5
    q.AddBefore(nullptr, QZ_TAny(7));  // at the tail, with the tail's priority
    q.AddAfter(nullptr, QZ_TAny(8));   // at the head, with the head's priority
    EXPECT_EQ(Contents(q), (std::vector<Element>{{8, 5}, {5, 5}, {6, 5}, {2, 1}, {1, 1}, {7, 1}}));
    ExpectConsistent(q);

    QZ_TQueue other;
    QZ_TQueueKey* foreign = other.Add(QZ_TAny(9), 9);
    // The node belongs to another queue. The call must throw before linking anything, so both
    // counts and the other queue's links are checked afterwards.
    EXPECT_THROW(q.AddBefore(foreign, QZ_TAny(3)), QZ_EElementNotInQueue);
    EXPECT_THROW(q.AddAfter(foreign, QZ_TAny(3)), QZ_EElementNotInQueue);
    EXPECT_EQ(q.Entries(), 6u);
    EXPECT_EQ(other.Entries(), 1u);
    ExpectConsistent(other);
}

TEST(Queue, SetPriorityRelinksAtTheTailEndOfItsGroup) {
    QZ_TQueue q;
    QZ_TQueueKey* a = q.Add(QZ_TAny(1), 5);
    q.Add(QZ_TAny(2), 5);
    q.Add(QZ_TAny(3), 5);
    q.Add(QZ_TAny(4), 1);
    q.SetPriority(a, 5);  // the same priority: to the end of its group
    EXPECT_EQ(Contents(q), (std::vector<Element>{{2, 5}, {3, 5}, {1, 5}, {4, 1}}));
    // Called on the node itself, which changes its place in its queue just as the queue's own
    // SetPriority does: 1 leaves the group at 5 and goes behind 4 in the group at 1.
    a->SetPriority(1);
    EXPECT_EQ(Contents(q), (std::vector<Element>{{2, 5}, {3, 5}, {4, 1}, {1, 1}}));
    // Given a value instead of a node, the queue looks up the element first; an unknown value
    // throws, as checked below.
    q.SetPriority(QZ_TAny(4), 9);
    EXPECT_EQ(Contents(q), (std::vector<Element>{{4, 9}, {2, 5}, {3, 5}, {1, 1}}));
    q.SetPriority(a, -2);
    EXPECT_EQ(q.KeyAtTail(), a);  // the handle stays valid
    EXPECT_EQ(q.Entries(), 4u);
    ExpectConsistent(q);

    QZ_TQueue other;
    QZ_TQueueKey* foreign = other.Add(QZ_TAny(1), 1);
    EXPECT_THROW(q.SetPriority(foreign, 3), QZ_EElementNotInQueue);
    EXPECT_THROW(q.SetPriority(nullptr, 3), QZ_EElementNotInQueue);
    EXPECT_THROW(q.SetPriority(QZ_TAny(77), 3), QZ_EElementNotInQueue);
    // The refused call did not touch the priority of the other queue's node.
    EXPECT_EQ(foreign->Priority(), 1);
}

TEST(Queue, LookupAndRemoval) {
    QZ_TQueue q;
    q.Add(QZ_TAny(1), 3);
    QZ_TQueueKey* first7 = q.Add(QZ_TAny(7), 2);
    q.Add(QZ_TAny(7), 1);
    q.Add(QZ_TAny(9), 1);
    EXPECT_EQ(q.KeyOf(QZ_TAny(7)), first7);  // the one nearer the head
    EXPECT_EQ(q.PriorityOf(QZ_TAny(7)), 2);
    EXPECT_EQ(q.KeyAt(1), first7);
    EXPECT_TRUE(q.Contains(QZ_TAny(9)));
    EXPECT_FALSE(q.Contains(QZ_TAny(9LL)));  // another type code is another value
    EXPECT_THROW(q.KeyAt(4), QZ_EOutOfBoundsOfQueue);

    // Removes only the first match from the head, the 7 with priority 2; the 7 with priority 1
    // stays.
    q -= QZ_TAny(7);
    EXPECT_EQ(Contents(q), (std::vector<Element>{{1, 3}, {7, 1}, {9, 1}}));
    // Removals return the queue and can be chained. Index 1 is the remaining 7 and the head is
    // then 1, which leaves only 9.
    q.RemAt(1).RemAtHead();
    EXPECT_EQ(Contents(q), (std::vector<Element>{{9, 1}}));
    q.Add(QZ_TAny(4), 0);
    q.RemAtTail();
    EXPECT_EQ(Contents(q), (std::vector<Element>{{9, 1}}));
    EXPECT_THROW(q.Rem(QZ_TAny(5)), QZ_EElementNotInQueue);
    EXPECT_THROW(q.RemAt(1), QZ_EOutOfBoundsOfQueue);
    EXPECT_EQ(q.Entries(), 1u);
    // The same operator also takes a node. This removes the last element, so head and tail must
    // both be cleared.
    q -= q.KeyAtHead();
    EXPECT_TRUE(q.IsEmpty());
    ExpectConsistent(q);
}

TEST(Queue, ForeignOrNullNodeChangesNeitherQueue) {
    QZ_TQueue a;
    QZ_TQueue b;
    a.Add(QZ_TAny(1), 1);
    QZ_TQueueKey* inB = b.Add(QZ_TAny(2), 2);
    EXPECT_THROW(a.Rem(inB), QZ_EElementNotInQueue);
    EXPECT_THROW(a -= static_cast<QZ_TQueueKey const*>(inB), QZ_EElementNotInQueue);
    // The cast makes the null a node pointer, so the overload that takes a node is the one tested.
    EXPECT_THROW(a.Rem(static_cast<QZ_TQueueKey const*>(nullptr)), QZ_EElementNotInQueue);
    EXPECT_EQ(a.Entries(), 1u);
    EXPECT_EQ(b.Entries(), 1u);
    EXPECT_EQ(b.KeyAtHead(), inB);
    ExpectConsistent(a);
    ExpectConsistent(b);
}

class FilledQueue : public ::testing::Test {
  protected:
    // The order of adding differs from the queue's order, which is 10 and "text" at 4, 2.5 at 0,
    // then -3 at -1. The tests on this fixture rely on that order.
    void SetUp() override {
        mQueue.Add(QZ_TAny(10), 4);
        mQueue.Add(QZ_TAny("text"), 4);
        mQueue.Add(QZ_TAny(-3), -1);
        mQueue.Add(QZ_TAny(2.5), 0);
    }
    QZ_TQueue mQueue;
};

TEST_F(FilledQueue, CopiesKeepOrderAndPriorities) {
    QZ_TQueue copy(mQueue);
    EXPECT_TRUE(copy == mQueue);
    QZ_TQueue assigned;
    // An element that must be gone after the assignment.
    assigned.Add(QZ_TAny(99), 99);
    assigned = mQueue;
    EXPECT_TRUE(assigned == mQueue);
    // Assigning a queue to itself must not clear the elements it is about to copy.
    assigned = assigned;
    EXPECT_TRUE(assigned == mQueue);
    QZ_IPackable* clone = mQueue.QZ_Clone(nullptr);
    EXPECT_TRUE(mQueue.QZ_IsIdent(*clone));
    EXPECT_TRUE(clone->QZ_IsIdent(mQueue));
    delete clone;
    ExpectConsistent(copy);

    copy.SetPriority(copy.KeyAtTail(), 1);  // same order, another priority
    EXPECT_FALSE(copy == mQueue);
    QZ_TQueue shorter(mQueue);
    shorter.RemAtTail();
    EXPECT_FALSE(shorter == mQueue);
    // An object of another class is simply not identical; the comparison does not throw.
    EXPECT_FALSE(mQueue.QZ_IsIdent(QZ_TAny(1)));
}

TEST_F(FilledQueue, PackedUnderItsClassName) {
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    data << static_cast<QZ_IPackable const&>(mQueue);
    std::vector<unsigned char> const bytes(memory.Data(), memory.Data() + memory.Size());
    // Tag 13, the name's length 9 and its characters come first, then tag 7 with the count 4. Tag
    // 3 then carries the first priority, 4, so each element is written with its priority before
    // its value.
    std::vector<unsigned char> const head = {13,  0,   0, 0, 9, 'Q', 'Z', '_', 'T', 'Q', 'u', 'e',
                                             'u', 'e', 7, 0, 0, 0,   4,   3,   0,   0,   0,   4};
    ASSERT_GT(bytes.size(), head.size());
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + head.size()), head);
    EXPECT_EQ(bytes[head.size()], 64);  // the value as a variant
    EXPECT_EQ(bytes.back(), 255);

    memory.Seek(0);
    QZ_TQueue back;
    // Unpacking replaces this element, which is why four entries are expected and not five.
    back.Add(QZ_TAny(1), 1);
    data >> static_cast<QZ_IPackable&>(back);
    EXPECT_EQ(back.Entries(), 4u);
    EXPECT_TRUE(back == mQueue);

    // An empty queue packs as its count alone.
    QZ_TMemoryStream memory2;
    QZ_TDataStream data2(memory2);
    QZ_TQueue().QZ_Pack(data2);
    EXPECT_EQ(std::vector<unsigned char>(memory2.Data(), memory2.Data() + memory2.Size()),
              (std::vector<unsigned char>{7, 0, 0, 0, 0}));
}

TEST(Queue, UnpackingAHostileCountFailsAtTheEndOfTheData) {
    // The count claims 0xFFFFFFFF elements, but the data ends after one priority and before its
    // value. The half-read element must not be added, so the queue stays empty.
    unsigned char bytes[] = {7, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 1};
    QZ_TMemoryStream memory(bytes, sizeof bytes, sizeof bytes);
    QZ_TDataStream data(memory);
    QZ_TQueue q;
    EXPECT_THROW(q.QZ_Unpack(data), QZ_EException);
    EXPECT_TRUE(q.IsEmpty());
}

TEST_F(FilledQueue, PrintedFormHasAHeaderWherePriorityChanges) {
    QZ_IPrintable::SetIndentation(0);
    std::ostringstream out;
    mQueue.PrintOn(out);
    // Elements with equal priority share one header, so 10 and "text" both stand under "Priority
    // 4".
    EXPECT_EQ(out.str(),
              "QUEUE\n{\n  Priority 4:\n    10\n    text\n  Priority 0:\n    2.5\n"
              "  Priority -1:\n    -3\n}");
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);

    std::ostringstream empty;
    // The indentation applies to the lines after the first; the word QUEUE continues whatever line
    // the caller has begun. The setting is shared, so it goes back to 0 for the tests that follow.
    QZ_IPrintable::SetIndentation(4);
    QZ_TQueue().PrintOn(empty);
    EXPECT_EQ(empty.str(), "QUEUE\n    {\n    }");
    QZ_IPrintable::SetIndentation(0);
}

using qztest::PackBody;
using qztest::ReadText;
using qztest::WriteText;

TEST_F(FilledQueue, TextFormRoundTrip) {
    std::string const text = WriteText(mQueue);
    // Unlike the printed form, the text form repeats the priority before each value. Strings are
    // quoted and doubles get six decimals, so the reader can tell the types apart.
    EXPECT_EQ(text, "QZ_TQueue {\n  4: 10\n  4: \"text\"\n  0: 2.500000\n  -1: -3\n}");
    QZ_TQueue back;
    back.Add(QZ_TAny(1), 1);
    ReadText(text, back);
    EXPECT_TRUE(back == mQueue);

    EXPECT_EQ(WriteText(QZ_TQueue()), "QZ_TQueue {  }");
    // Reading an empty queue clears the four elements left by the read before it.
    ReadText("QZ_TQueue {  }", back);
    EXPECT_TRUE(back.IsEmpty());
    // Line breaks are not needed, and spaces around the colon are optional.
    ReadText("QZ_TQueue { 3 : 1 -2:2 }", back);
    EXPECT_EQ(Contents(back), (std::vector<Element>{{1, 3}, {2, -2}}));
}

TEST(Queue, TextFormSyntaxErrors) {
    char const* const bad[] = {
        "QZ_TQueue { 3 1 }",  // ':' missing
        "QZ_TQueue { 3: 1 ",  // the data ends
    };
    for (char const* text : bad) {
        SCOPED_TRACE(text);
        QZ_TQueue q;
        EXPECT_THROW(ReadText(text, q), QZ_EException);
    }
    QZ_TQueue q;
    EXPECT_THROW(ReadText("QZ_TQueue { 3 1 }", q), QZ_EHRSyntaxError);
    // What was read before the error stays.
    EXPECT_THROW(ReadText("QZ_TQueue { 1: 1 2 2 }", q), QZ_EHRSyntaxError);
    EXPECT_EQ(q.Entries(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Iteration

TEST_F(FilledQueue, IterationWalksFromTheHeadAndBack) {
    std::vector<int> priorities;
    for (QZ_TConstIterator it(mQueue); !it.IsDone(); it.Next()) {
        // Looking up the priority by value works here because the four values differ; with
        // duplicates it would give the one nearest the head.
        priorities.push_back(mQueue.PriorityOf(it.Value()));
    }
    EXPECT_EQ(priorities, (std::vector<int>{4, 4, 0, -1}));

    QZ_TIterator it(mQueue);
    it.End();
    EXPECT_TRUE(it.Value() == QZ_TAny(-3));
    it.Next();
    EXPECT_TRUE(it.IsAfterEnd());
    // Stepping on from behind the end changes nothing, so a single Prev is enough to return to the
    // last element. The same holds before the start, checked below.
    it.Next();
    EXPECT_TRUE(it.IsAfterEnd());
    it.Prev();
    EXPECT_TRUE(it.Value() == QZ_TAny(-3));
    it.Start().Prev();
    EXPECT_TRUE(it.IsBeforeStart());
    EXPECT_THROW(it.Value(), QZ_EIteratorOutOfBounds);
    EXPECT_THROW(it.Key(), QZ_EIteratorOutOfBounds);
    it.Prev();
    EXPECT_TRUE(it.IsBeforeStart());
    it.Next();
    EXPECT_TRUE(it.Value() == QZ_TAny(10));

    // Writing through Value changes the queue.
    it.Value() = QZ_TAny(11);
    EXPECT_TRUE(mQueue.Head() == QZ_TAny(11));
}

TEST_F(FilledQueue, KeyIsTheCurrentNodeAsAPointerInOneVariantPerThread) {
    QZ_TIterator it(mQueue);
    QZ_IPackable& first = it.Key();
    auto const* key = QZ_CastTo<QZ_TAny>(&first);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(static_cast<void*>(*key), static_cast<void*>(mQueue.KeyAtHead()));
    it.Next();
    QZ_IPackable& second = it.Key();
    // Both calls return the same variant, so the reference obtained first now shows the second
    // node. A caller that needs the earlier key has to copy it before asking again.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(static_cast<void*>(*key), static_cast<void*>(mQueue.KeyAt(1)));
}

// Each thread has its own key variant: iterations on two threads at once never see the other's
// current node in their key (and ThreadSanitizer sees no shared write).
TEST_F(FilledQueue, KeyVariantIsPerThread) {
    QZ_TIterator here(mQueue);
    void const* mine = &here.Key();
    void const* theirs = nullptr;
    // Collected before the second thread starts, so both threads only read the list and the queue
    // while they walk.
    std::vector<void*> nodes;
    for (unsigned int i = 0; i < mQueue.Entries(); ++i) {
        nodes.push_back(mQueue.KeyAt(i));
    }
    // Both threads count errors here, so it has to be atomic.
    std::atomic<int> wrong{0};
    auto walk = [&] {
        for (int round = 0; round < 200; ++round) {
            QZ_TConstIterator it(mQueue);
            for (std::size_t i = 0; !it.IsDone(); ++i, it.Next()) {
                auto const* key = QZ_CastTo<QZ_TAny>(&it.Key());
                if (i >= nodes.size() || static_cast<void*>(*key) != nodes[i]) {
                    ++wrong;
                }
            }
        }
    };
    std::thread other([&] {
        QZ_TConstIterator there(mQueue);
        theirs = &there.Key();
        walk();
    });
    walk();
    other.join();
    // The other thread's pointer is read only after the join, which makes its plain write visible
    // here. This thread's variant existed all along, so the two addresses must differ.
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(&here.Key(), mine);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FilledQueue, DeleteItemSteppingForwardRemovesEachOnce) {
    QZ_TIterator it(mQueue);
    // DeleteItem steps back to the element before the removed one, so the following Next reaches
    // the element after it and skips nothing.
    it.DeleteItem();  // the head: before the start afterwards
    EXPECT_TRUE(it.IsBeforeStart());
    it.Next();
    EXPECT_TRUE(it.Value() == QZ_TAny("text"));
    EXPECT_EQ(mQueue.Entries(), 3u);
    it.Next();
    it.DeleteItem();  // 2.5: stands on "text" again
    EXPECT_TRUE(it.Value() == QZ_TAny("text"));
    it.Next();
    EXPECT_TRUE(it.Value() == QZ_TAny(-3));
    ExpectConsistent(mQueue);

    int visited = 0;
    // Two elements are left. Deleting "text" puts the iterator before the start and Next moves to
    // -3. Deleting that empties the queue, and the next step ends the loop after two visits.
    for (it.Start(); !it.IsDone(); it.Next()) {
        it.DeleteItem();
        ++visited;
    }
    EXPECT_EQ(visited, 2);
    EXPECT_TRUE(mQueue.IsEmpty());
    EXPECT_TRUE(it.IsDone());
}

TEST(Queue, IterationStates) {
    QZ_TQueue empty;
    QZ_TConstIterator onEmpty(empty);
    // With no element to stand on, an iterator over an empty queue is before the start and after
    // the end at once.
    EXPECT_TRUE(onEmpty.IsBeforeStart());
    EXPECT_TRUE(onEmpty.IsAfterEnd());
    EXPECT_THROW(onEmpty.Key(), QZ_EIteratorOutOfBounds);
    onEmpty.Next();
    EXPECT_TRUE(onEmpty.IsDone());

    // Created by class name: unbound.
    QZ_TObject* created = QZ_TQueueIterationInfo::QZ_ClassObject()->CreateInstance();
    ASSERT_NE(created, nullptr);
    auto* state = QZ_CastTo<QZ_IIterationInfo>(created);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->IsBeforeStart());
    EXPECT_TRUE(state->IsAfterEnd());
    // An unbound state refuses each move with its own error, while Value reports being out of
    // bounds just as it does on an empty queue.
    EXPECT_THROW(state->Start(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->Next(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->Prev(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->End(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->DeleteItem(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->Value(), QZ_EIteratorOutOfBounds);
    delete created;

    QZ_TQueue q;
    q.Add(QZ_TAny(1), 1);
    q.Add(QZ_TAny(2), 1);
    QZ_IIterationInfo* a = q.CreateIterationInfo();
    // The clone starts at the same element and then moves independently: a goes on to 2 while b
    // still shows 1. Both belong to the caller, which deletes them.
    QZ_IIterationInfo* b = a->Clone();
    a->Next();
    EXPECT_TRUE(a->Value() == QZ_TAny(2));
    EXPECT_TRUE(b->Value() == QZ_TAny(1));
    (*b)++;
    EXPECT_TRUE(b->Value() == QZ_TAny(2));
    delete a;
    delete b;
}

}  // namespace

// Runs the shared iteration tests over this queue as well. The class name lets them create the
// state by name, which is why the environment above initialises that class.
INSTANTIATE_TEST_SUITE_P(Queue, QZIterationSuite,
                         ::testing::Values(QZIterationFactory{
                             "QZ_TQueueIterationInfo", true,
                             [](std::vector<int> const& values) {
                                 auto queue = std::make_shared<QZ_TQueue>();
                                 for (int v : values) {
                                     // One priority for all values keeps them in the order they
                                     // were added, so a walk from the head returns the given list.
                                     queue->Add(QZ_TAny(v), 1);
                                 }
                                 return std::shared_ptr<QZ_IIteratable>(queue);
                             }}),
                         QZIterationFactoryName);

namespace {

// Damaged copies of a valid packed body and text form either read or fail with one of the
// library's exceptions.
TEST_F(FilledQueue, DamagedInputFailsCleanly) {
    std::vector<unsigned char> const body = PackBody(mQueue);
    std::string const text = WriteText(mQueue);
    // The fixed start value gives the same damaged inputs on each run, so a failing round can be
    // repeated.
    qztest::Lcg next(777);
    for (int round = 0; round < 400; ++round) {
        std::vector<unsigned char> bytes = body;
        qztest::Scramble(bytes, next);
        QZ_TMemoryStream memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                static_cast<std::uint32_t>(bytes.size()));
        QZ_TDataStream data(memory);
        QZ_TQueue queue;
        // Damage may leave readable data, so success and a library exception are both accepted. An
        // exception of any other type escapes and fails the test.
        try {
            queue.QZ_Unpack(data);
        } catch (QZ_EException const&) {
        }
        // Holds after a failed read as well: whatever was added before the error must be linked
        // and counted correctly.
        ExpectConsistent(queue);

        std::string damaged = text;
        // Replaces one character at a random place; the remainder keeps the index inside the text.
        damaged[next() % damaged.size()] = static_cast<char>(next());
        try {
            // Reads into the queue as the binary attempt left it, so the text reader also starts
            // from partly filled queues.
            ReadText(damaged, queue);
        } catch (QZ_EException const&) {
        }
        ExpectConsistent(queue);
    }
}

}  // namespace
