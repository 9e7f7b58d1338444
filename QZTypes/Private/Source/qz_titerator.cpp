/*
 * Walks a container in either direction through iterators that hold no position of their own. An
 * iterator keeps a container pointer and a heap-allocated state made by that container's
 * CreateIterationInfo(), and it forwards moves, end tests and element access to that state. One
 * macro body is expanded for the read-only and the mutable iterator, and small helpers clone,
 * replace or check the state. An iterator must be given a container before it is moved or read,
 * because without a state those calls throw QZ_EIteratorNotInitialized. A mutable iterator also
 * converts to a read-only one, which gets its own clone of the state.
 */
#include "qz_titerator.h"

#include "qz_exceptions.h"
#include "qz_tclass.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_titerator";
}  // namespace

QZ_IMPLEMENT_INTERFACE(QZ_IIteratable, QZ_IInterface)
QZ_IMPLEMENT_INTERFACE(QZ_IIterationInfo, QZ_IInterface)
QZ_IMPLEMENT_CLASS(QZ_TConstIterator, QZ_TObject)
QZ_IMPLEMENT_CLASS(QZ_TIterator, QZ_TObject)

// ---------------------------------------------------------------------------------------------
// QZ_IIterationInfo: the operators are plain moves; the postfix forms make no copy.

QZ_IIterationInfo& QZ_IIterationInfo::operator++() {
    // Both increment forms end in Next(), so the state's own Next() alone decides what a step
    // means.
    return Next();
}

// The unnamed int only marks the postfix form. The result is the same object after the move: with
// the state on the third item, info++ yields a reference that already stands on the fourth, not
// the old position.
QZ_IIterationInfo& QZ_IIterationInfo::operator++(int) {
    return Next();
}

QZ_IIterationInfo& QZ_IIterationInfo::operator--() {
    return Prev();
}

// As with the postfix increment, the caller gets the state after the step back, so an expression
// that needs the old position must read it before this call.
QZ_IIterationInfo& QZ_IIterationInfo::operator--(int) {
    return Prev();
}

// ---------------------------------------------------------------------------------------------
// The two iterators differ only in the constness of what they hand out; the ownership of the
// state and the moves are written once here.

namespace {

// Each copy owns its own state: sharing one would delete it twice.
QZ_IIterationInfo* CloneState(QZ_IIterationInfo const* state) {
    // A null state stays null, so copying an iterator that has no container gives another one that
    // throws on use. Otherwise the clone belongs to the caller, whose destructor deletes it.
    return state != nullptr ? state->Clone() : nullptr;
}

// The new state is made first, so a failure leaves the iterator as it was.
void Restart(QZ_IIterationInfo*& state, QZ_IIteratable const* container) {
    // A null container is allowed and gives a null state. This happens when an iterator is
    // assigned from a default-constructed one: the target drops its old state and is uninitialized
    // again.
    QZ_IIterationInfo* const fresh =
        container != nullptr ? container->CreateIterationInfo() : nullptr;
    // The old pointer is deleted unconditionally, so it must be either null or owned by the
    // iterator. That is why the constructor taking a container sets mState to null before it calls
    // Restart(); deleting null does nothing.
    delete state;
    state = fresh;
}

// Turns the missing-state case into an exception at a single point. Moves, end tests, Key(),
// Value() and DeleteItem() reach the state through State(), which calls this, so they need no null
// check of their own.
QZ_IIterationInfo& RequireState(QZ_IIterationInfo* state) {
    if (state == nullptr) {
        // This has to leave the function, since the return below dereferences the pointer.
        QZ_THROW(QZ_EIteratorNotInitialized);
    }
    return *state;
}

}  // namespace

// The members both iterators define alike.
#define QZ_ITERATOR_COMMON_(CLASS, CONTAINER)                                      \
    CLASS::CLASS() : mContainer(nullptr), mState(nullptr) {}                       \
                                                                                   \
    CLASS::CLASS(CONTAINER& container) : mContainer(&container), mState(nullptr) { \
        Restart(mState, &container);                                               \
    }                                                                              \
                                                                                   \
    CLASS::CLASS(CLASS const& other)                                               \
        : QZ_IInterface(other),                                                    \
          QZ_TObject(other),                                                       \
          mContainer(other.mContainer),                                            \
          mState(CloneState(other.mState)) {}                                      \
                                                                                   \
    CLASS::~CLASS() {                                                              \
        delete mState;                                                             \
    }                                                                              \
                                                                                   \
    CLASS& CLASS::operator=(CONTAINER& container) {                                \
        Restart(mState, &container);                                               \
        mContainer = &container;                                                   \
        return *this;                                                              \
    }                                                                              \
                                                                                   \
    CLASS& CLASS::operator=(CLASS const& other) {                                  \
        if (&other != this) {                                                      \
            Restart(mState, other.mContainer);                                     \
            mContainer = other.mContainer;                                         \
        }                                                                          \
        return *this;                                                              \
    }                                                                              \
                                                                                   \
    QZ_IIterationInfo& CLASS::State() const {                                      \
        return RequireState(mState);                                               \
    }                                                                              \
                                                                                   \
    CLASS& CLASS::Start() {                                                        \
        State().Start();                                                           \
        return *this;                                                              \
    }                                                                              \
                                                                                   \
    CLASS& CLASS::Next() {                                                         \
        State().Next();                                                            \
        return *this;                                                              \
    }                                                                              \
                                                                                   \
    CLASS& CLASS::Prev() {                                                         \
        State().Prev();                                                            \
        return *this;                                                              \
    }                                                                              \
                                                                                   \
    CLASS& CLASS::End() {                                                          \
        State().End();                                                             \
        return *this;                                                              \
    }                                                                              \
                                                                                   \
    bool CLASS::IsBeforeStart() const {                                            \
        return State().IsBeforeStart();                                            \
    }                                                                              \
                                                                                   \
    bool CLASS::IsAfterEnd() const {                                               \
        return State().IsAfterEnd();                                               \
    }                                                                              \
                                                                                   \
    bool CLASS::IsDone() const {                                                   \
        return IsBeforeStart() || IsAfterEnd();                                    \
    }                                                                              \
                                                                                   \
    CLASS& CLASS::operator++() {                                                   \
        return Next();                                                             \
    }                                                                              \
                                                                                   \
    CLASS& CLASS::operator++(int) {                                                \
        return Next();                                                             \
    }                                                                              \
                                                                                   \
    CLASS& CLASS::operator--() {                                                   \
        return Prev();                                                             \
    }                                                                              \
                                                                                   \
    CLASS& CLASS::operator--(int) {                                                \
        return Prev();                                                             \
    }                                                                              \
                                                                                   \
    CONTAINER* CLASS::Container() const {                                          \
        return mContainer;                                                         \
    }

// Copy construction clones the other iterator's state, but copy assignment asks the container for
// a new one, so the other's progress is not carried over; self-assignment changes nothing. Both
// assignments call Restart() before setting mContainer, so if creating the state throws, the old
// container and state still match. The container is only pointed to and is not deleted here.
// IsDone() is true past either end, which suits loops in both directions, but on a
// default-constructed iterator it throws instead of returning true, while Container() simply
// returns null.
QZ_ITERATOR_COMMON_(QZ_TConstIterator, QZ_IIteratable const)
QZ_ITERATOR_COMMON_(QZ_TIterator, QZ_IIteratable)

#undef QZ_ITERATOR_COMMON_

// ---------------------------------------------------------------------------------------------
// QZ_TConstIterator

QZ_TConstIterator::QZ_TConstIterator(QZ_TIterator const& other)
    : QZ_IInterface(other),
      QZ_TObject(other),
      mContainer(other.mContainer),
      mState(CloneState(other.mState)) {}

// State() returns a non-const reference even from a const method, so the read-only promise of this
// iterator rests on the const return types here and in Value().
QZ_IPackable const& QZ_TConstIterator::Key() const {
    return State().Key();
}

QZ_TAny const& QZ_TConstIterator::Value() const {
    return State().Value();
}

// ---------------------------------------------------------------------------------------------
// QZ_TIterator

QZ_IPackable& QZ_TIterator::Key() const {
    // The const applies to the iterator, not to the element: as with a constant pointer to mutable
    // data, a const QZ_TIterator still hands out a key that can be changed. Value() works the same
    // way.
    return State().Key();
}

QZ_TAny& QZ_TIterator::Value() const {
    return State().Value();
}

// Removal is left to the state, which also determines where the iterator stands afterwards. Only
// this iterator's state is called; separate clones held by copies are not told by this method.
QZ_TIterator& QZ_TIterator::DeleteItem() {
    State().DeleteItem();
    // Returning the iterator lets a call be chained, as with the moves.
    return *this;
}
