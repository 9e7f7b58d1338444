// Packed body of QZ_TQueue (binary packing format; the queue has no class code and travels
// under its class name "QZ_TQueue"):
//   unsigned int  element count n
//   n times:      int priority, then the value as a packed object (a QZ_TAny, code 64)
// Elements are written from the head; a reader appends each pair at the tail end of its
// priority, which rebuilds the same order.
//
// Text body: "priority: value" per element from the head, one per line; an empty queue has no
// body.
#include "qz_tqueue.h"

#include <ostream>
#include <utility>

#include "qz_exceptions.h"
#include "qz_ipacking.h"
#include "qz_tclass.h"
#include "qz_thumanreadablestream.h"
#include "qz_tstring.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tqueue";
}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TQueue, QZ_TObject, QZ_IPackable, QZ_IIteratable, QZ_IPrintable,
                   QZ_IHumanReadable)
QZ_IMPLEMENT_CLASS(QZ_TQueueIterationInfo, QZ_TObject, QZ_IIterationInfo)

void QZ_TQueueKey::SetPriority(int priority) {
    mQueue->SetPriority(this, priority);
}

// ---------------------------------------------------------------------------------------------
// Construction

QZ_TQueue::QZ_TQueue() : mHead(nullptr), mTail(nullptr), mEntries(0) {}

QZ_TQueue::QZ_TQueue(QZ_TQueue const& other)
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IIteratable(),
      QZ_IPrintable(),
      QZ_IHumanReadable(),
      QZ_TObject(),
      mHead(nullptr),
      mTail(nullptr),
      mEntries(0) {
    try {
        CopyFrom(other);
    } catch (...) {
        Clear();
        throw;
    }
}

QZ_TQueue::~QZ_TQueue() {
    Clear();
}

QZ_TQueue& QZ_TQueue::operator=(QZ_TQueue const& other) {
    if (&other != this) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

void QZ_TQueue::Clear() {
    QZ_TQueueKey* key = mHead;
    while (key != nullptr) {
        QZ_TQueueKey* next = key->mNext;
        delete key;
        key = next;
    }
    mHead = mTail = nullptr;
    mEntries = 0;
}

void QZ_TQueue::CopyFrom(QZ_TQueue const& other) {
    for (QZ_TQueueKey const* key = other.mHead; key != nullptr; key = key->mNext) {
        AddAtTail(key->mValue, key->mPriority);
    }
}

// ---------------------------------------------------------------------------------------------
// Linking

// The node is complete (value and priority) before it is linked, so a failing copy of the
// value leaves the queue as it was.
QZ_TQueueKey* QZ_TQueue::NewKey(QZ_TAny const& value, int priority) {
    auto* key = new QZ_TQueueKey(this);
    try {
        key->mValue = value;
    } catch (...) {
        delete key;
        throw;
    }
    key->mPriority = priority;
    return key;
}

QZ_TQueueKey* QZ_TQueue::NewKey(QZ_TAny&& value, int priority) {
    auto* key = new QZ_TQueueKey(this);
    key->mValue = std::move(value);
    key->mPriority = priority;
    return key;
}

void QZ_TQueue::LinkBefore(QZ_TQueueKey* key, QZ_TQueueKey* before) {
    if (before == nullptr) {
        LinkAfter(key, mTail);
        return;
    }
    key->mNext = before;
    key->mPrev = before->mPrev;
    if (before->mPrev != nullptr) {
        before->mPrev->mNext = key;
    } else {
        mHead = key;
    }
    before->mPrev = key;
}

void QZ_TQueue::LinkAfter(QZ_TQueueKey* key, QZ_TQueueKey* after) {
    if (after == nullptr) {
        // At the head.
        key->mPrev = nullptr;
        key->mNext = mHead;
        if (mHead != nullptr) {
            mHead->mPrev = key;
        } else {
            mTail = key;
        }
        mHead = key;
        return;
    }
    key->mPrev = after;
    key->mNext = after->mNext;
    if (after->mNext != nullptr) {
        after->mNext->mPrev = key;
    } else {
        mTail = key;
    }
    after->mNext = key;
}

void QZ_TQueue::LinkFromHead(QZ_TQueueKey* key) {
    QZ_TQueueKey* at = mHead;
    while (at != nullptr && at->mPriority > key->mPriority) {
        at = at->mNext;
    }
    if (at != nullptr) {
        LinkBefore(key, at);
    } else if (mTail != nullptr) {
        LinkAfter(key, mTail);
    } else {
        LinkAfter(key, nullptr);
    }
}

void QZ_TQueue::LinkFromTail(QZ_TQueueKey* key) {
    QZ_TQueueKey* at = mTail;
    while (at != nullptr && at->mPriority < key->mPriority) {
        at = at->mPrev;
    }
    LinkAfter(key, at);  // null: at the head
}

void QZ_TQueue::Unlink(QZ_TQueueKey* key) {
    if (key->mPrev != nullptr) {
        key->mPrev->mNext = key->mNext;
    } else {
        mHead = key->mNext;
    }
    if (key->mNext != nullptr) {
        key->mNext->mPrev = key->mPrev;
    } else {
        mTail = key->mPrev;
    }
    key->mNext = key->mPrev = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Queries

bool QZ_TQueue::IsEmpty() const {
    return mEntries == 0;
}

unsigned int QZ_TQueue::Entries() const {
    return mEntries;
}

QZ_TQueueKey* QZ_TQueue::FindKey(QZ_TAny const& value) const {
    for (QZ_TQueueKey* key = mHead; key != nullptr; key = key->mNext) {
        if (key->mValue == value) {
            return key;
        }
    }
    return nullptr;
}

bool QZ_TQueue::Contains(QZ_TAny const& value) const {
    return FindKey(value) != nullptr;
}

QZ_TQueueKey* QZ_TQueue::CheckedKeyAt(unsigned int i) const {
    if (i >= mEntries) {
        QZ_THROW(QZ_EOutOfBoundsOfQueue);
    }
    QZ_TQueueKey* key = mHead;
    while (i-- > 0) {
        key = key->mNext;
    }
    return key;
}

QZ_TQueueKey* QZ_TQueue::CheckedHead() const {
    if (mHead == nullptr) {
        QZ_THROW(QZ_EOutOfBoundsOfQueue);
    }
    return mHead;
}

QZ_TQueueKey* QZ_TQueue::CheckedTail() const {
    if (mTail == nullptr) {
        QZ_THROW(QZ_EOutOfBoundsOfQueue);
    }
    return mTail;
}

void QZ_TQueue::CheckOwn(QZ_TQueueKey const* key) const {
    if (key == nullptr || key->mQueue != this) {
        QZ_THROW(QZ_EElementNotInQueue);
    }
}

QZ_TQueueKey* QZ_TQueue::KeyAt(unsigned int i) {
    return CheckedKeyAt(i);
}
QZ_TQueueKey const* QZ_TQueue::KeyAt(unsigned int i) const {
    return CheckedKeyAt(i);
}

QZ_TQueueKey* QZ_TQueue::KeyOf(QZ_TAny const& value) {
    QZ_TQueueKey* key = FindKey(value);
    if (key == nullptr) {
        QZ_THROW(QZ_EElementNotInQueue);
    }
    return key;
}
QZ_TQueueKey const* QZ_TQueue::KeyOf(QZ_TAny const& value) const {
    return const_cast<QZ_TQueue*>(this)->KeyOf(value);
}

int QZ_TQueue::PriorityAt(unsigned int i) const {
    return CheckedKeyAt(i)->mPriority;
}
int QZ_TQueue::PriorityOf(QZ_TAny const& value) const {
    return KeyOf(value)->mPriority;
}

QZ_TAny& QZ_TQueue::ObjectAt(unsigned int i) {
    return CheckedKeyAt(i)->mValue;
}
QZ_TAny const& QZ_TQueue::ObjectAt(unsigned int i) const {
    return CheckedKeyAt(i)->mValue;
}
QZ_TAny& QZ_TQueue::operator[](unsigned int i) {
    return CheckedKeyAt(i)->mValue;
}
QZ_TAny const& QZ_TQueue::operator[](unsigned int i) const {
    return CheckedKeyAt(i)->mValue;
}

QZ_TQueueKey* QZ_TQueue::KeyAtHead() {
    return CheckedHead();
}
QZ_TQueueKey const* QZ_TQueue::KeyAtHead() const {
    return CheckedHead();
}
QZ_TQueueKey* QZ_TQueue::KeyAtTail() {
    return CheckedTail();
}
QZ_TQueueKey const* QZ_TQueue::KeyAtTail() const {
    return CheckedTail();
}
QZ_TAny& QZ_TQueue::Head() {
    return CheckedHead()->mValue;
}
QZ_TAny const& QZ_TQueue::Head() const {
    return CheckedHead()->mValue;
}
QZ_TAny& QZ_TQueue::Tail() {
    return CheckedTail()->mValue;
}
QZ_TAny const& QZ_TQueue::Tail() const {
    return CheckedTail()->mValue;
}

// ---------------------------------------------------------------------------------------------
// Insertion

QZ_TQueueKey* QZ_TQueue::AddAtHead(QZ_TAny const& value) {
    QZ_TQueueKey* key = NewKey(value, mHead != nullptr ? mHead->mPriority : 0);
    LinkAfter(key, nullptr);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::AddAtHead(QZ_TAny&& value) {
    QZ_TQueueKey* key = NewKey(std::move(value), mHead != nullptr ? mHead->mPriority : 0);
    LinkAfter(key, nullptr);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::AddAtHead(QZ_TAny const& value, int priority) {
    QZ_TQueueKey* key = NewKey(value, priority);
    LinkFromHead(key);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::AddAtHead(QZ_TAny&& value, int priority) {
    QZ_TQueueKey* key = NewKey(std::move(value), priority);
    LinkFromHead(key);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::AddAtTail(QZ_TAny const& value) {
    QZ_TQueueKey* key = NewKey(value, mTail != nullptr ? mTail->mPriority : 0);
    LinkBefore(key, nullptr);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::AddAtTail(QZ_TAny&& value) {
    QZ_TQueueKey* key = NewKey(std::move(value), mTail != nullptr ? mTail->mPriority : 0);
    LinkBefore(key, nullptr);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::AddAtTail(QZ_TAny const& value, int priority) {
    QZ_TQueueKey* key = NewKey(value, priority);
    LinkFromTail(key);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::AddAtTail(QZ_TAny&& value, int priority) {
    QZ_TQueueKey* key = NewKey(std::move(value), priority);
    LinkFromTail(key);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::Add(QZ_TAny const& value) {
    return AddAtTail(value);
}
QZ_TQueueKey* QZ_TQueue::Add(QZ_TAny const& value, int priority) {
    return AddAtTail(value, priority);
}
QZ_TQueueKey* QZ_TQueue::Add(QZ_TAny&& value) {
    return AddAtTail(std::move(value));
}
QZ_TQueueKey* QZ_TQueue::Add(QZ_TAny&& value, int priority) {
    return AddAtTail(std::move(value), priority);
}

// A node of another queue would be linked into this one and corrupt both lists, so it is
// refused like the foreign node of Rem.
QZ_TQueueKey* QZ_TQueue::AddBefore(QZ_TQueueKey* at, QZ_TAny const& value) {
    if (at == nullptr) {
        return AddAtTail(value);
    }
    CheckOwn(at);
    QZ_TQueueKey* key = NewKey(value, at->mPriority);
    LinkBefore(key, at);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::AddBefore(QZ_TQueueKey* at, QZ_TAny&& value) {
    if (at == nullptr) {
        return AddAtTail(std::move(value));
    }
    CheckOwn(at);
    QZ_TQueueKey* key = NewKey(std::move(value), at->mPriority);
    LinkBefore(key, at);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::AddAfter(QZ_TQueueKey* at, QZ_TAny const& value) {
    if (at == nullptr) {
        return AddAtHead(value);
    }
    CheckOwn(at);
    QZ_TQueueKey* key = NewKey(value, at->mPriority);
    LinkAfter(key, at);
    ++mEntries;
    return key;
}

QZ_TQueueKey* QZ_TQueue::AddAfter(QZ_TQueueKey* at, QZ_TAny&& value) {
    if (at == nullptr) {
        return AddAtHead(std::move(value));
    }
    CheckOwn(at);
    QZ_TQueueKey* key = NewKey(std::move(value), at->mPriority);
    LinkAfter(key, at);
    ++mEntries;
    return key;
}

QZ_TQueue& QZ_TQueue::operator+=(QZ_TAny const& value) {
    Add(value);
    return *this;
}

QZ_TQueue& QZ_TQueue::operator+=(QZ_TAny&& value) {
    Add(std::move(value));
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Removal and priorities

QZ_TQueue& QZ_TQueue::Rem(QZ_TQueueKey const* key) {
    CheckOwn(key);
    auto* node = const_cast<QZ_TQueueKey*>(key);
    Unlink(node);
    --mEntries;
    delete node;
    return *this;
}

QZ_TQueue& QZ_TQueue::Rem(QZ_TAny const& value) {
    return Rem(KeyOf(value));
}

QZ_TQueue& QZ_TQueue::RemAt(unsigned int i) {
    return Rem(KeyAt(i));
}

QZ_TQueue& QZ_TQueue::RemAtHead() {
    return Rem(KeyAtHead());
}

QZ_TQueue& QZ_TQueue::RemAtTail() {
    return Rem(KeyAtTail());
}

QZ_TQueue& QZ_TQueue::operator-=(QZ_TAny const& value) {
    return Rem(value);
}

QZ_TQueue& QZ_TQueue::operator-=(QZ_TQueueKey const* key) {
    return Rem(key);
}

QZ_TQueue& QZ_TQueue::SetPriority(QZ_TQueueKey* key, int priority) {
    CheckOwn(key);
    Unlink(key);
    key->mPriority = priority;
    LinkFromTail(key);
    return *this;
}

QZ_TQueue& QZ_TQueue::SetPriority(QZ_TAny const& value, int priority) {
    return SetPriority(KeyOf(value), priority);
}

// ---------------------------------------------------------------------------------------------
// Comparison, packing

bool QZ_TQueue::operator==(QZ_TQueue const& other) const {
    if (mEntries != other.mEntries) {
        return false;
    }
    QZ_TQueueKey const* a = mHead;
    QZ_TQueueKey const* b = other.mHead;
    for (; a != nullptr && b != nullptr; a = a->mNext, b = b->mNext) {
        if (a->mPriority != b->mPriority || !(a->mValue == b->mValue)) {
            return false;
        }
    }
    return a == nullptr && b == nullptr;
}

bool QZ_TQueue::QZ_IsIdent(QZ_IPackable const& other) const {
    QZ_TQueue const* queue = QZ_CastTo<QZ_TQueue>(&other);
    return queue != nullptr && *this == *queue;
}

void QZ_TQueue::QZ_Pack(QZ_IPacking& sink) const {
    sink << static_cast<unsigned int>(mEntries);
    for (QZ_TQueueKey const* key = mHead; key != nullptr; key = key->mNext) {
        sink << static_cast<int>(key->mPriority);
        sink << static_cast<QZ_IPackable const&>(key->mValue);
    }
}

void QZ_TQueue::QZ_Unpack(QZ_IUnpacking& source) {
    Clear();
    unsigned int count = 0;
    source >> count;
    source.ExpectObjects(count);
    // Each element is read before it is stored, so a declared count larger than the data only
    // ends in the reader's end-of-data error; nothing is reserved up front.
    for (unsigned int i = 0; i < count; ++i) {
        int priority = 0;
        source >> priority;
        QZ_TAny value;
        source >> static_cast<QZ_IPackable&>(value);
        AddAtTail(std::move(value), priority);
    }
}

QZ_IPackable* QZ_TQueue::QZ_Clone(void*) const {
    return new QZ_TQueue(*this);
}

QZ_IIterationInfo* QZ_TQueue::CreateIterationInfo() const {
    return new QZ_TQueueIterationInfo(const_cast<QZ_TQueue&>(*this));
}

// ---------------------------------------------------------------------------------------------
// Printed and text forms

std::ostream& QZ_TQueue::PrintOn(std::ostream& out) const {
    out << "QUEUE\n";
    out << QZ_IPrintable::Prefix() << "{\n";
    QZ_IPrintable::Indent();
    for (QZ_TQueueKey const* key = mHead; key != nullptr; key = key->mNext) {
        if (key == mHead || key->mPriority != key->mPrev->mPriority) {
            out << QZ_IPrintable::Prefix() << "Priority " << key->mPriority << ":\n";
        }
        QZ_IPrintable::Indent();
        out << QZ_IPrintable::Prefix();
        key->mValue.PrintOn(out);
        out << "\n";
        QZ_IPrintable::ReverseIndent();
    }
    QZ_IPrintable::ReverseIndent();
    out << QZ_IPrintable::Prefix() << "}";
    return out;
}

void QZ_TQueue::WriteTo(QZ_THumanReadableStream& stream) const {
    for (QZ_TQueueKey const* key = mHead; key != nullptr; key = key->mNext) {
        if (key != mHead) {
            stream << cr;
        }
        stream << static_cast<int>(key->mPriority);
        stream.WriteTokens(": ");
        stream << static_cast<QZ_IHumanReadable const&>(key->mValue);
    }
}

bool QZ_TQueue::ReadFrom(QZ_THumanReadableStream& stream) {
    Clear();
    for (;;) {
        stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
        unsigned char const c = stream.Read();
        if (c == '}') {
            return true;
        }
        stream.Unread(c);
        int priority = 0;
        stream >> priority;
        stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
        if (stream.Read() != ':') {
            stream.SyntaxError();
        }
        QZ_TAny value;
        stream >> static_cast<QZ_IHumanReadable&>(value);
        AddAtTail(std::move(value), priority);
    }
}

bool QZ_TQueue::QZ_HRMultiLine() const {
    return mEntries != 0;
}

// ---------------------------------------------------------------------------------------------
// Iteration

QZ_TQueueIterationInfo::QZ_TQueueIterationInfo()
    : mBeforeStart(true), mAfterEnd(true), mQueue(nullptr), mCurrent(nullptr) {}

QZ_TQueueIterationInfo::QZ_TQueueIterationInfo(QZ_TQueue& queue)
    : mBeforeStart(false), mAfterEnd(false), mQueue(&queue), mCurrent(nullptr) {
    Start();
}

QZ_TQueueIterationInfo::QZ_TQueueIterationInfo(QZ_TQueueIterationInfo const& other)
    : QZ_IInterface(),
      QZ_IIterationInfo(),
      QZ_TObject(),
      mBeforeStart(other.mBeforeStart),
      mAfterEnd(other.mAfterEnd),
      mQueue(other.mQueue),
      mCurrent(other.mCurrent) {}

void QZ_TQueueIterationInfo::CheckBound() const {
    if (mQueue == nullptr) {
        QZ_THROW(QZ_EIteratorNotInitialized);
    }
}

QZ_IIterationInfo* QZ_TQueueIterationInfo::Clone() const {
    return new QZ_TQueueIterationInfo(*this);
}

QZ_IIterationInfo& QZ_TQueueIterationInfo::Start() {
    CheckBound();
    mCurrent = mQueue->mHead;
    mBeforeStart = mAfterEnd = mCurrent == nullptr;
    return *this;
}

QZ_IIterationInfo& QZ_TQueueIterationInfo::End() {
    CheckBound();
    mCurrent = mQueue->mTail;
    mBeforeStart = mAfterEnd = mCurrent == nullptr;
    return *this;
}

QZ_IIterationInfo& QZ_TQueueIterationInfo::Next() {
    CheckBound();
    if (mBeforeStart) {
        return Start();
    }
    if (mCurrent != nullptr) {
        mCurrent = mCurrent->mNext;
        if (mCurrent == nullptr) {
            mAfterEnd = true;
        }
    } else {
        mAfterEnd = true;
    }
    return *this;
}

QZ_IIterationInfo& QZ_TQueueIterationInfo::Prev() {
    CheckBound();
    if (mAfterEnd) {
        return End();
    }
    if (mCurrent != nullptr) {
        mCurrent = mCurrent->mPrev;
        if (mCurrent == nullptr) {
            mBeforeStart = true;
        }
    } else {
        mBeforeStart = true;
    }
    return *this;
}

bool QZ_TQueueIterationInfo::IsBeforeStart() const {
    return mBeforeStart;
}

bool QZ_TQueueIterationInfo::IsAfterEnd() const {
    return mAfterEnd;
}

QZ_IPackable& QZ_TQueueIterationInfo::Key() {
    if (mCurrent == nullptr) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    // One key variant per thread, overwritten by every call on that thread; a variant shared
    // by all threads would be written concurrently.
    static thread_local QZ_TAny tKey;
    tKey = static_cast<void*>(mCurrent);
    return tKey;
}

QZ_TAny& QZ_TQueueIterationInfo::Value() {
    if (mCurrent == nullptr) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    return mCurrent->mValue;
}

QZ_IIterationInfo& QZ_TQueueIterationInfo::DeleteItem() {
    CheckBound();
    if (mCurrent == nullptr) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    QZ_TQueueKey* removed = mCurrent;
    Prev();
    mQueue->Rem(removed);
    return *this;
}
