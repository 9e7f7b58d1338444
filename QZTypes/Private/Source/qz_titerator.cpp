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
    return Next();
}

QZ_IIterationInfo& QZ_IIterationInfo::operator++(int) {
    return Next();
}

QZ_IIterationInfo& QZ_IIterationInfo::operator--() {
    return Prev();
}

QZ_IIterationInfo& QZ_IIterationInfo::operator--(int) {
    return Prev();
}

// ---------------------------------------------------------------------------------------------
// QZ_TConstIterator

QZ_TConstIterator::QZ_TConstIterator() : mContainer(nullptr), mState(nullptr) {}

QZ_TConstIterator::QZ_TConstIterator(QZ_IIteratable const& container)
    : mContainer(&container), mState(container.CreateIterationInfo()) {}

QZ_TConstIterator::QZ_TConstIterator(QZ_TIterator const& other)
    : QZ_IInterface(other),
      QZ_TObject(other),
      mContainer(other.mContainer),
      mState(other.mState ? other.mState->Clone() : nullptr) {}

// Each copy owns its own state: sharing one would delete it twice.
QZ_TConstIterator::QZ_TConstIterator(QZ_TConstIterator const& other)
    : QZ_IInterface(other),
      QZ_TObject(other),
      mContainer(other.mContainer),
      mState(other.mState ? other.mState->Clone() : nullptr) {}

QZ_TConstIterator::~QZ_TConstIterator() {
    delete mState;
}

QZ_TConstIterator& QZ_TConstIterator::operator=(QZ_IIteratable const& container) {
    // The new state is made first, so a failure leaves the iterator as it was.
    QZ_IIterationInfo* fresh = container.CreateIterationInfo();
    delete mState;
    mState = fresh;
    mContainer = &container;
    return *this;
}

QZ_TConstIterator& QZ_TConstIterator::operator=(QZ_TConstIterator const& other) {
    if (&other == this) {
        return *this;
    }
    QZ_IIterationInfo* fresh = other.mContainer ? other.mContainer->CreateIterationInfo() : nullptr;
    delete mState;
    mState = fresh;
    mContainer = other.mContainer;
    return *this;
}

QZ_IIterationInfo& QZ_TConstIterator::State() const {
    if (mState == nullptr) {
        QZ_THROW(QZ_EIteratorNotInitialized);
    }
    return *mState;
}

QZ_TConstIterator& QZ_TConstIterator::Start() {
    State().Start();
    return *this;
}

QZ_TConstIterator& QZ_TConstIterator::Next() {
    State().Next();
    return *this;
}

QZ_TConstIterator& QZ_TConstIterator::Prev() {
    State().Prev();
    return *this;
}

QZ_TConstIterator& QZ_TConstIterator::End() {
    State().End();
    return *this;
}

bool QZ_TConstIterator::IsBeforeStart() const {
    return State().IsBeforeStart();
}

bool QZ_TConstIterator::IsAfterEnd() const {
    return State().IsAfterEnd();
}

bool QZ_TConstIterator::IsDone() const {
    return IsBeforeStart() || IsAfterEnd();
}

QZ_IPackable const& QZ_TConstIterator::Key() const {
    return State().Key();
}

QZ_TAny const& QZ_TConstIterator::Value() const {
    return State().Value();
}

QZ_TConstIterator& QZ_TConstIterator::operator++() {
    return Next();
}

QZ_TConstIterator& QZ_TConstIterator::operator++(int) {
    return Next();
}

QZ_TConstIterator& QZ_TConstIterator::operator--() {
    return Prev();
}

QZ_TConstIterator& QZ_TConstIterator::operator--(int) {
    return Prev();
}

QZ_IIteratable const* QZ_TConstIterator::Container() const {
    return mContainer;
}

// ---------------------------------------------------------------------------------------------
// QZ_TIterator

QZ_TIterator::QZ_TIterator() : mContainer(nullptr), mState(nullptr) {}

QZ_TIterator::QZ_TIterator(QZ_IIteratable& container)
    : mContainer(&container), mState(container.CreateIterationInfo()) {}

QZ_TIterator::QZ_TIterator(QZ_TIterator const& other)
    : QZ_IInterface(other),
      QZ_TObject(other),
      mContainer(other.mContainer),
      mState(other.mState ? other.mState->Clone() : nullptr) {}

QZ_TIterator::~QZ_TIterator() {
    delete mState;
}

QZ_TIterator& QZ_TIterator::operator=(QZ_IIteratable& container) {
    QZ_IIterationInfo* fresh = container.CreateIterationInfo();
    delete mState;
    mState = fresh;
    mContainer = &container;
    return *this;
}

QZ_TIterator& QZ_TIterator::operator=(QZ_TIterator const& other) {
    if (&other == this) {
        return *this;
    }
    QZ_IIterationInfo* fresh = other.mContainer ? other.mContainer->CreateIterationInfo() : nullptr;
    delete mState;
    mState = fresh;
    mContainer = other.mContainer;
    return *this;
}

QZ_IIterationInfo& QZ_TIterator::State() const {
    if (mState == nullptr) {
        QZ_THROW(QZ_EIteratorNotInitialized);
    }
    return *mState;
}

QZ_TIterator& QZ_TIterator::Start() {
    State().Start();
    return *this;
}

QZ_TIterator& QZ_TIterator::Next() {
    State().Next();
    return *this;
}

QZ_TIterator& QZ_TIterator::Prev() {
    State().Prev();
    return *this;
}

QZ_TIterator& QZ_TIterator::End() {
    State().End();
    return *this;
}

bool QZ_TIterator::IsBeforeStart() const {
    return State().IsBeforeStart();
}

bool QZ_TIterator::IsAfterEnd() const {
    return State().IsAfterEnd();
}

bool QZ_TIterator::IsDone() const {
    return IsBeforeStart() || IsAfterEnd();
}

QZ_IPackable& QZ_TIterator::Key() const {
    return State().Key();
}

QZ_TAny& QZ_TIterator::Value() const {
    return State().Value();
}

QZ_TIterator& QZ_TIterator::operator++() {
    return Next();
}

QZ_TIterator& QZ_TIterator::operator++(int) {
    return Next();
}

QZ_TIterator& QZ_TIterator::operator--() {
    return Prev();
}

QZ_TIterator& QZ_TIterator::operator--(int) {
    return Prev();
}

QZ_TIterator& QZ_TIterator::DeleteItem() {
    State().DeleteItem();
    return *this;
}

QZ_IIteratable* QZ_TIterator::Container() const {
    return mContainer;
}
