// The iteration contract, run against every container. A container's test instantiates it
// with a factory that builds the container from a list of distinct int values:
//
//     #include "iteration_suite.h"
//     INSTANTIATE_TEST_SUITE_P(List, QZIterationSuite, ::testing::Values(QZIterationFactory{
//         "QZ_TListIterationInfo", true, [](std::vector<int> const& v) { ... }}),
//         QZIterationFactoryName);
//
// The factory's container must hold exactly the given values (as 32-bit ints) as its elements;
// `ordered` says whether the walk visits them in the given order (a hashed container does not).
#ifndef QZ_TESTS_ITERATION_SUITE_H
#define QZ_TESTS_ITERATION_SUITE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_titerator.h"

// Each test runs once per factory: Make builds a container, Walk reads its visiting order with a
// fresh iterator, and the test checks how an iterator, or a bare iteration state, moves against
// that order. Expected positions come from Walk rather than from the input, so hashed containers
// share the same assertions; ExpectSameElements is where the ordered flag matters. Tests build
// their own containers and share no state, so they can run in any order.
struct QZIterationFactory {
    // Class name of the container's iteration state, created by name without a container.
    char const* stateClass;
    bool ordered;
    std::function<std::shared_ptr<QZ_IIteratable>(std::vector<int> const&)> make;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it a
// failure would show the raw bytes of the struct.
inline void PrintTo(QZIterationFactory const& factory, std::ostream* out) {
    *out << factory.stateClass;
}

// Gives the test name suffix from the state class, e.g. "QZ_TListIterationInfo" becomes
// "QZTListIterationInfo". GoogleTest rejects duplicate names, so one instantiation can't list two
// factories with the same state class.
inline std::string QZIterationFactoryName(
    ::testing::TestParamInfo<QZIterationFactory> const& info) {
    std::string name = info.param.stateClass;
    // remove_if moves the kept characters to the front and returns the new end; erase then cuts
    // off the leftover tail.
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c == '_'; }),
               name.end());
    return name;
}

class QZIterationSuite : public ::testing::TestWithParam<QZIterationFactory> {
  protected:
    // Iterators are built from a reference to the container, so a test keeps the returned pointer
    // until its iterators are gone.
    std::shared_ptr<QZ_IIteratable> Make(std::vector<int> const& values) {
        return GetParam().make(values);
    }

    static int IntOf(QZ_TAny const& v) { return static_cast<int>(v); }

    // Forward walk with a fresh iterator: the values in visiting order.
    static std::vector<int> Walk(QZ_IIteratable const& c) {
        std::vector<int> seen;
        // A new iterator already stands on the first element, so no Start is needed. An empty
        // container is done at once and gives an empty vector.
        for (QZ_TConstIterator it(c); !it.IsDone(); it.Next()) {
            seen.push_back(IntOf(it.Value()));
        }
        return seen;
    }

    // The visiting order must be the input, or (unordered) a permutation of it.
    void ExpectSameElements(std::vector<int> seen, std::vector<int> expected) {
        // The arguments are copies, so sorting leaves the caller's order intact. A doubled or
        // missing element still shows after sorting: {30, 10, 10} becomes 10, 10, 30 and differs
        // from 10, 20, 30.
        if (!GetParam().ordered) {
            std::sort(seen.begin(), seen.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(seen, expected);
    }

    // Distinct values, so that a value identifies its position in the walk; five leave inner
    // elements besides the two ends.
    std::vector<int> const kFive{10, 20, 30, 40, 50};
};

TEST_P(QZIterationSuite, EmptyContainerIsBothBeforeStartAndAfterEnd) {
    auto c = Make({});
    QZ_TIterator it(*c);
    // The trace names the call made just before, since the same three checks run after each move.
    auto expectBoth = [&](char const* after) {
        SCOPED_TRACE(after);
        EXPECT_TRUE(it.IsBeforeStart());
        EXPECT_TRUE(it.IsAfterEnd());
        EXPECT_TRUE(it.IsDone());
    };
    expectBoth("construction");
    EXPECT_THROW(it.Key(), QZ_EIteratorOutOfBounds);
    EXPECT_THROW(it.Value(), QZ_EIteratorOutOfBounds);
    // Deleting without a current element is an error, not a silent no-op.
    EXPECT_THROW(it.DeleteItem(), QZ_EIteratorOutOfBounds);
    it.Next();
    expectBoth("Next");
    it.Prev();
    expectBoth("Prev");
    it.End();
    expectBoth("End");
    it.Start();
    expectBoth("Start");
}

TEST_P(QZIterationSuite, WalksForwardAndBackwardOverEveryElement) {
    auto c = Make(kFive);
    std::vector<int> forward = Walk(*c);
    ExpectSameElements(forward, kFive);

    std::vector<int> backward;
    QZ_TConstIterator it(*c);
    // End stands on the last element itself, not one past it, so the loop reads a value before its
    // first Prev.
    for (it.End(); !it.IsDone(); it.Prev()) {
        backward.push_back(IntOf(it.Value()));
    }
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);
    // IsDone holds at either end; this checks that walking backward left the container at the
    // front.
    EXPECT_TRUE(it.IsBeforeStart());
}

TEST_P(QZIterationSuite, PastTheEndStaysThereAndPrevReturnsToTheLast) {
    auto c = Make(kFive);
    std::vector<int> const order = Walk(*c);
    QZ_TConstIterator it(*c);
    it.End();
    ASSERT_FALSE(it.IsDone());
    EXPECT_EQ(IntOf(it.Value()), order.back());
    it.Next();
    EXPECT_TRUE(it.IsAfterEnd());
    EXPECT_FALSE(it.IsBeforeStart());
    EXPECT_THROW(it.Key(), QZ_EIteratorOutOfBounds);
    EXPECT_THROW(it.Value(), QZ_EIteratorOutOfBounds);
    // A further Next must not be counted as a step: the single Prev below has to land on the last
    // element again.
    it.Next();
    EXPECT_TRUE(it.IsAfterEnd());
    it.Prev();
    ASSERT_FALSE(it.IsDone());
    EXPECT_EQ(IntOf(it.Value()), order.back());
}

TEST_P(QZIterationSuite, BeforeTheStartStaysThereAndNextReturnsToTheFirst) {
    auto c = Make(kFive);
    std::vector<int> const order = Walk(*c);
    QZ_TConstIterator it(*c);
    ASSERT_EQ(IntOf(it.Value()), order.front());
    it.Prev();
    EXPECT_TRUE(it.IsBeforeStart());
    EXPECT_FALSE(it.IsAfterEnd());
    EXPECT_THROW(it.Value(), QZ_EIteratorOutOfBounds);
    // The same rule at the front: two Prev calls are undone by one Next.
    it.Prev();
    EXPECT_TRUE(it.IsBeforeStart());
    it.Next();
    ASSERT_FALSE(it.IsDone());
    EXPECT_EQ(IntOf(it.Value()), order.front());
}

TEST_P(QZIterationSuite, DeleteLoopVisitsEachElementOnceAndEmptiesTheContainer) {
    // The single-element case deletes first and last at once, so the container is already empty
    // when Next is called.
    for (std::vector<int> const& values : {std::vector<int>{7}, kFive}) {
        SCOPED_TRACE(values.size());
        auto c = Make(values);
        std::vector<int> visited;
        QZ_TIterator it(*c);
        while (!it.IsDone()) {
            // The value is read before the deletion, and Next is still called after it: DeleteItem
            // doesn't itself advance to the follower.
            visited.push_back(IntOf(it.Value()));
            it.DeleteItem();
            it.Next();
        }
        ExpectSameElements(visited, values);
        EXPECT_TRUE(Walk(*c).empty());
        QZ_TConstIterator fresh(*c);
        EXPECT_TRUE(fresh.IsDone());
    }
}

TEST_P(QZIterationSuite, NextAfterDeleteReachesTheFollower) {
    auto c = Make(kFive);
    // Taken before any deletion, so the comparison with seen shows a follower that was skipped or
    // visited twice.
    std::vector<int> const order = Walk(*c);
    std::vector<int> kept;
    std::vector<int> seen;
    std::size_t i = 0;
    for (QZ_TIterator it(*c); !it.IsDone(); it.Next(), ++i) {
        seen.push_back(IntOf(it.Value()));
        // Deletes positions 0, 2 and 4, which covers the first, an inner and the last element. An
        // ordered container is left with 20 and 40.
        if (i % 2 == 0) {
            it.DeleteItem();
        } else {
            kept.push_back(IntOf(it.Value()));
        }
    }
    EXPECT_EQ(seen, order);
    // Compared without sorting: deletions must not change the relative order of the survivors,
    // even in a hashed container.
    EXPECT_EQ(Walk(*c), kept);
}

TEST_P(QZIterationSuite, ValueIsTheContainersOwnVariant) {
    auto c = Make(kFive);
    QZ_TIterator it(*c);
    it.Next();
    // Value gives a reference into the container. Had it given a copy, the fresh walk below would
    // find no 99, a value that is not in kFive.
    it.Value() = 99;
    std::vector<int> const after = Walk(*c);
    EXPECT_EQ(std::count(after.begin(), after.end(), 99), 1);
    EXPECT_EQ(after.size(), kFive.size());
}

TEST_P(QZIterationSuite, CopyKeepsThePositionAssignmentRestarts) {
    auto c = Make(kFive);
    std::vector<int> const order = Walk(*c);
    QZ_TIterator it(*c);
    it.Next();
    QZ_TIterator copy(it);
    EXPECT_EQ(IntOf(copy.Value()), order[1]);
    EXPECT_EQ(copy.Container(), c.get());
    it.Next();  // the copy has its own state
    EXPECT_EQ(IntOf(copy.Value()), order[1]);
    EXPECT_EQ(IntOf(it.Value()), order[2]);

    // A const iterator built from a mutable one takes over its position as well, here order[2].
    QZ_TConstIterator constCopy(it);
    EXPECT_EQ(IntOf(constCopy.Value()), order[2]);
    QZ_TConstIterator constCopy2(constCopy);
    constCopy.Next();
    EXPECT_EQ(IntOf(constCopy2.Value()), order[2]);

    QZ_TIterator assigned;
    // Unlike copy construction, assignment takes the container but not the position: it stands on
    // order[2], assigned starts again on order[0].
    assigned = it;
    EXPECT_EQ(IntOf(assigned.Value()), order[0]);
    EXPECT_EQ(IntOf(it.Value()), order[2]);
    assigned = assigned;  // self-assignment keeps the walk where it is
    assigned.Next();
    // Repeated from order[1], since at order[0] a restart could not be told from staying in place.
    assigned = static_cast<QZ_TIterator&>(assigned);
    EXPECT_EQ(IntOf(assigned.Value()), order[1]);

    QZ_TConstIterator constAssigned;
    constAssigned = constCopy;
    EXPECT_EQ(IntOf(constAssigned.Value()), order[0]);
    // Moves off the first element so that assigning the container visibly restarts the walk.
    constAssigned.End();
    constAssigned = *c;
    EXPECT_EQ(IntOf(constAssigned.Value()), order[0]);
}

TEST_P(QZIterationSuite, IncrementAndDecrementReturnTheMovedIterator) {
    auto c = Make(kFive);
    std::vector<int> const order = Walk(*c);
    QZ_TIterator it(*c);
    // The postfix form returns the iterator itself after the move, not a copy of the old position
    // as is usual in C++. Starting at order[0], the calls below therefore read order[1], [2], [1]
    // and [0].
    QZ_TIterator& post = it++;
    EXPECT_EQ(&post, &it);
    EXPECT_EQ(IntOf(post.Value()), order[1]);
    EXPECT_EQ(IntOf((++it).Value()), order[2]);
    EXPECT_EQ(IntOf((it--).Value()), order[1]);
    EXPECT_EQ(IntOf((--it).Value()), order[0]);

    QZ_TConstIterator cit(*c);
    EXPECT_EQ(IntOf((cit++).Value()), order[1]);
    EXPECT_EQ(IntOf((cit--).Value()), order[0]);
}

TEST_P(QZIterationSuite, StateCloneIsIndependent) {
    auto c = Make(kFive);
    std::vector<int> const order = Walk(*c);
    // The caller owns the state the container creates, and likewise its clone. It starts on the
    // first element, so one Next puts it on order[1].
    std::unique_ptr<QZ_IIterationInfo> state(c->CreateIterationInfo());
    state->Next();
    std::unique_ptr<QZ_IIterationInfo> clone(state->Clone());
    EXPECT_EQ(IntOf(clone->Value()), order[1]);
    (*state)++;
    EXPECT_EQ(IntOf(state->Value()), order[2]);
    EXPECT_EQ(IntOf(clone->Value()), order[1]);
    (*clone)--;
    EXPECT_EQ(IntOf(clone->Value()), order[0]);
}

TEST_P(QZIterationSuite, IteratorsWithoutStateAndStatesWithoutContainerRefuse) {
    QZ_TIterator none;
    QZ_TConstIterator constNone;
    EXPECT_THROW(none.Start(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(none.IsDone(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(none.Key(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(none.DeleteItem(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(constNone.Next(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(constNone.Value(), QZ_EIteratorNotInitialized);
    // Unlike the calls above, Container answers without a state, with a null pointer.
    EXPECT_EQ(none.Container(), nullptr);
    QZ_TIterator copyOfNone(none);
    EXPECT_THROW(copyOfNone.End(), QZ_EIteratorNotInitialized);

    // The state a container hands out is the class of that name, which can be created by name.
    auto c = Make({1});
    std::unique_ptr<QZ_IIterationInfo> real(c->CreateIterationInfo());
    EXPECT_STREQ(real->ClassName(), GetParam().stateClass);
    QZ_TClass const* cls = QZ_TClass::FindClass(GetParam().stateClass);
    ASSERT_NE(cls, nullptr);
    std::unique_ptr<QZ_TObject> object(cls->CreateInstance());
    ASSERT_NE(object, nullptr);
    // The cast result only borrows the instance; object keeps ownership and deletes it.
    auto* state = QZ_CastTo<QZ_IIterationInfo>(object.get());
    ASSERT_NE(state, nullptr);
    // A state created by name has no container yet, so moving or deleting throws instead of acting
    // as if on an empty container.
    EXPECT_THROW(state->Start(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->Next(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->Prev(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->End(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->DeleteItem(), QZ_EIteratorNotInitialized);
}

#endif
