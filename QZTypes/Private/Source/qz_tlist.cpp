// QZ_TList and its iteration state.
//
// Packed body (class code 71 of the binary packing format, no trailer):
//     count     unsigned 32-bit integer (packed as such)
//     count x   packed variant, head first
// Unpacking first empties the list and appends one node per value as it arrives, so a count
// that the data cannot fill costs nothing before the read of the first missing value fails.
//
// Text form (body of "QZ_TList { ... }"): the values in order, one per line; "}" ends the list.
#include "qz_tlist.h"

#include <ostream>
#include <utility>

#include "qz_exceptions.h"
#include "qz_ipacking.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tstring.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tlist";
constexpr unsigned char kPackingCode = 71;
}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(QZ_TList, QZ_TObject, QZ_IPackable, QZ_IIteratable, QZ_IPrintable,
                        QZ_IHumanReadable)
QZ_IMPLEMENT_CLASS(QZ_TListIterationInfo, QZ_TObject, QZ_IIterationInfo)

bool QZ_TList::QZ_Initialize() {
    QZ_TDataStream::RegisterSpecificType(kPackingCode, QZ_TList::QZ_ClassObject());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Construction and assignment

QZ_TList::QZ_TList() : mHead(nullptr), mTail(nullptr), mEntries(0) {}

QZ_TList::QZ_TList(QZ_TList const& other)
    : QZ_IInterface(other),
      QZ_IPackable(other),
      QZ_IIteratable(other),
      QZ_IPrintable(other),
      QZ_IHumanReadable(other),
      QZ_TObject(other),
      mHead(nullptr),
      mTail(nullptr),
      mEntries(0) {
    try {
        for (QZ_TListKey const* n = other.mHead; n != nullptr; n = n->mNext) {
            AddAtTail(n->mValue);
        }
    } catch (...) {
        DeleteAll();
        throw;
    }
}

QZ_TList::QZ_TList(std::initializer_list<QZ_TAny> values)
    : mHead(nullptr), mTail(nullptr), mEntries(0) {
    try {
        for (QZ_TAny const& v : values) {
            AddAtTail(v);
        }
    } catch (...) {
        DeleteAll();
        throw;
    }
}

QZ_TList::QZ_TList(QZ_TList&& other) noexcept
    : QZ_IInterface(other),
      QZ_IPackable(other),
      QZ_IIteratable(other),
      QZ_IPrintable(other),
      QZ_IHumanReadable(other),
      QZ_TObject(other),
      mHead(nullptr),
      mTail(nullptr),
      mEntries(0) {
    TakeFrom(other);
}

QZ_TList::~QZ_TList() {
    DeleteAll();
}

QZ_TList& QZ_TList::operator=(QZ_TList const& other) {
    if (&other == this) {
        return *this;
    }
    // The copy is complete before the old nodes go, so a failed copy leaves this list as it was.
    QZ_TList copy(other);
    DeleteAll();
    TakeFrom(copy);
    return *this;
}

QZ_TList& QZ_TList::operator=(QZ_TList&& other) {
    if (&other == this) {
        return *this;
    }
    // The source may live inside one of this list's values: take its nodes before ours go.
    QZ_TList taken(std::move(other));
    DeleteAll();
    TakeFrom(taken);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Node helpers

// The value is made in the node, so no empty record is made there first and dropped again.
QZ_TListKey* QZ_TList::NewNode(QZ_TAny const* copyFrom, QZ_TAny* moveFrom) {
    if (moveFrom != nullptr) {
        return new QZ_TListKey{this, std::move(*moveFrom), nullptr, nullptr};
    }
    return new QZ_TListKey{this, *copyFrom, nullptr, nullptr};
}

// Links a new or unlinked node before next (null: at the tail).
void QZ_TList::LinkBefore(QZ_TListKey* next, QZ_TListKey* node) {
    node->mList = this;
    node->mNext = next;
    node->mPrev = next != nullptr ? next->mPrev : mTail;
    if (node->mPrev != nullptr) {
        node->mPrev->mNext = node;
    } else {
        mHead = node;
    }
    if (next != nullptr) {
        next->mPrev = node;
    } else {
        mTail = node;
    }
    ++mEntries;
}

// Links a new or unlinked node after prev (null: at the head).
void QZ_TList::LinkAfter(QZ_TListKey* prev, QZ_TListKey* node) {
    LinkBefore(prev != nullptr ? prev->mNext : mHead, node);
}

void QZ_TList::Unlink(QZ_TListKey* node) {
    if (node->mPrev != nullptr) {
        node->mPrev->mNext = node->mNext;
    } else {
        mHead = node->mNext;
    }
    if (node->mNext != nullptr) {
        node->mNext->mPrev = node->mPrev;
    } else {
        mTail = node->mPrev;
    }
    node->mNext = nullptr;
    node->mPrev = nullptr;
    --mEntries;
}

void QZ_TList::DeleteAll() {
    QZ_TListKey* n = mHead;
    mHead = nullptr;
    mTail = nullptr;
    mEntries = 0;
    while (n != nullptr) {
        QZ_TListKey* next = n->mNext;
        delete n;
        n = next;
    }
}

void QZ_TList::TakeFrom(QZ_TList& other) {
    mHead = other.mHead;
    mTail = other.mTail;
    mEntries = other.mEntries;
    other.mHead = nullptr;
    other.mTail = nullptr;
    other.mEntries = 0;
    for (QZ_TListKey* n = mHead; n != nullptr; n = n->mNext) {
        n->mList = this;
    }
}

bool QZ_TList::Owns(QZ_TListKey const* node) const {
    return node != nullptr && node->mList == this;
}

// ---------------------------------------------------------------------------------------------
// Queries

bool QZ_TList::IsEmpty() const {
    return mEntries == 0;
}

std::uint32_t QZ_TList::Entries() const {
    return mEntries;
}

bool QZ_TList::Contains(QZ_TAny const& value) const {
    return KeyOf(value) != nullptr;
}

QZ_TListKey* QZ_TList::KeyAt(unsigned int pos) {
    if (pos >= mEntries) {
        QZ_THROW(QZ_EOutOfBoundsOfList);
    }
    QZ_TListKey* n = mHead;
    while (pos-- > 0) {
        n = n->mNext;
    }
    return n;
}

QZ_TListKey const* QZ_TList::KeyAt(unsigned int pos) const {
    return const_cast<QZ_TList*>(this)->KeyAt(pos);
}

QZ_TListKey* QZ_TList::KeyOf(QZ_TAny const& value) {
    for (QZ_TListKey* n = mHead; n != nullptr; n = n->mNext) {
        if (n->mValue == value) {
            return n;
        }
    }
    return nullptr;
}

QZ_TListKey const* QZ_TList::KeyOf(QZ_TAny const& value) const {
    return const_cast<QZ_TList*>(this)->KeyOf(value);
}

QZ_TAny& QZ_TList::ObjectAt(unsigned int pos) {
    return KeyAt(pos)->mValue;
}

QZ_TAny const& QZ_TList::ObjectAt(unsigned int pos) const {
    return KeyAt(pos)->mValue;
}

QZ_TAny& QZ_TList::operator[](unsigned int pos) {
    return ObjectAt(pos);
}

QZ_TAny const& QZ_TList::operator[](unsigned int pos) const {
    return ObjectAt(pos);
}

QZ_TListKey* QZ_TList::KeyAtHead() {
    if (mHead == nullptr) {
        QZ_THROW(QZ_EOutOfBoundsOfList);
    }
    return mHead;
}

QZ_TListKey const* QZ_TList::KeyAtHead() const {
    return const_cast<QZ_TList*>(this)->KeyAtHead();
}

QZ_TListKey* QZ_TList::KeyAtTail() {
    if (mTail == nullptr) {
        QZ_THROW(QZ_EOutOfBoundsOfList);
    }
    return mTail;
}

QZ_TListKey const* QZ_TList::KeyAtTail() const {
    return const_cast<QZ_TList*>(this)->KeyAtTail();
}

QZ_TAny& QZ_TList::Head() {
    return KeyAtHead()->mValue;
}

QZ_TAny const& QZ_TList::Head() const {
    return KeyAtHead()->mValue;
}

QZ_TAny& QZ_TList::Tail() {
    return KeyAtTail()->mValue;
}

QZ_TAny const& QZ_TList::Tail() const {
    return KeyAtTail()->mValue;
}

// ---------------------------------------------------------------------------------------------
// Insertion. A position of another list is refused before anything is allocated: linking next
// to it would splice the new node into the other list while counting it in this one.

QZ_TListKey* QZ_TList::Add(QZ_TAny const& value) {
    return AddAtTail(value);
}

// A null position stands for an end, as LinkBefore and LinkAfter take it; another position
// must be a node of this list. The new node's value is copied from copyFrom or moved from
// moveFrom.
QZ_TListKey* QZ_TList::AddBeside(QZ_TListKey const* pos, bool after, QZ_TAny const* copyFrom,
                                 QZ_TAny* moveFrom) {
    if (pos != nullptr && !Owns(pos)) {
        QZ_THROW(QZ_EElementNotInList);
    }
    QZ_TListKey* node = NewNode(copyFrom, moveFrom);
    if (after) {
        LinkAfter(const_cast<QZ_TListKey*>(pos), node);
    } else {
        LinkBefore(const_cast<QZ_TListKey*>(pos), node);
    }
    return node;
}

QZ_TListKey* QZ_TList::AddAtHead(QZ_TAny const& value) {
    return AddBeside(mHead, false, &value, nullptr);
}

QZ_TListKey* QZ_TList::AddAtTail(QZ_TAny const& value) {
    return AddBeside(nullptr, false, &value, nullptr);
}

QZ_TListKey* QZ_TList::AddBefore(QZ_TListKey const* pos, QZ_TAny const& value) {
    return AddBeside(pos, false, &value, nullptr);
}

QZ_TListKey* QZ_TList::AddAfter(QZ_TListKey const* pos, QZ_TAny const& value) {
    return AddBeside(pos, true, &value, nullptr);
}

QZ_TListKey* QZ_TList::Add(QZ_TAny&& value) {
    return AddAtTail(std::move(value));
}

QZ_TListKey* QZ_TList::AddAtHead(QZ_TAny&& value) {
    return AddBeside(mHead, false, nullptr, &value);
}

QZ_TListKey* QZ_TList::AddAtTail(QZ_TAny&& value) {
    return AddBeside(nullptr, false, nullptr, &value);
}

QZ_TListKey* QZ_TList::AddBefore(QZ_TListKey const* pos, QZ_TAny&& value) {
    return AddBeside(pos, false, nullptr, &value);
}

QZ_TListKey* QZ_TList::AddAfter(QZ_TListKey const* pos, QZ_TAny&& value) {
    return AddBeside(pos, true, nullptr, &value);
}

// A null position stands for the end it names (before nothing: the tail; after nothing: the
// head), as for AddBefore and AddAfter; the node itself as position leaves the list as it is.
QZ_TListKey* QZ_TList::MoveBeside(QZ_TListKey const* pos, bool after, QZ_TListKey* node) {
    if (!Owns(node) || (pos != nullptr && !Owns(pos))) {
        QZ_THROW(QZ_EElementNotInList);
    }
    if (pos == node) {
        return node;
    }
    Unlink(node);
    if (after) {
        LinkAfter(const_cast<QZ_TListKey*>(pos), node);
    } else {
        LinkBefore(const_cast<QZ_TListKey*>(pos), node);
    }
    return node;
}

QZ_TListKey* QZ_TList::MoveBefore(QZ_TListKey const* pos, QZ_TListKey* node) {
    return MoveBeside(pos, false, node);
}

QZ_TListKey* QZ_TList::MoveAfter(QZ_TListKey const* pos, QZ_TListKey* node) {
    return MoveBeside(pos, true, node);
}

QZ_TList& QZ_TList::operator+=(QZ_TAny const& value) {
    Add(value);
    return *this;
}

QZ_TList& QZ_TList::operator+=(QZ_TAny&& value) {
    Add(std::move(value));
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Removal

QZ_TList& QZ_TList::Rem(QZ_TListKey const* node) {
    if (!Owns(node)) {
        QZ_THROW(QZ_EElementNotInList);
    }
    auto* n = const_cast<QZ_TListKey*>(node);
    Unlink(n);
    delete n;
    return *this;
}

QZ_TList& QZ_TList::Rem(QZ_TAny const& value) {
    QZ_TListKey* node = KeyOf(value);
    if (node == nullptr) {
        QZ_THROW(QZ_EElementNotInList);
    }
    return Rem(static_cast<QZ_TListKey const*>(node));
}

QZ_TList& QZ_TList::RemAt(unsigned int pos) {
    return Rem(static_cast<QZ_TListKey const*>(KeyAt(pos)));
}

QZ_TList& QZ_TList::RemAtHead() {
    return Rem(static_cast<QZ_TListKey const*>(KeyAtHead()));
}

QZ_TList& QZ_TList::RemAtTail() {
    return Rem(static_cast<QZ_TListKey const*>(KeyAtTail()));
}

QZ_TList& QZ_TList::operator-=(QZ_TAny const& value) {
    return Rem(value);
}

QZ_TList& QZ_TList::operator-=(QZ_TListKey const* node) {
    return Rem(node);
}

// ---------------------------------------------------------------------------------------------
// Comparison and packing

bool QZ_TList::operator==(QZ_TList const& other) const {
    if (mEntries != other.mEntries) {
        return false;
    }
    QZ_TListKey const* b = other.mHead;
    for (QZ_TListKey const* a = mHead; a != nullptr; a = a->mNext, b = b->mNext) {
        if (!(a->mValue == b->mValue)) {
            return false;
        }
    }
    return true;
}

void QZ_TList::QZ_Pack(QZ_IPacking& sink) const {
    sink << static_cast<unsigned int>(mEntries);
    for (QZ_TListKey const* n = mHead; n != nullptr; n = n->mNext) {
        sink << static_cast<QZ_IPackable const&>(n->mValue);
    }
}

void QZ_TList::QZ_Unpack(QZ_IUnpacking& source) {
    DeleteAll();
    unsigned int count = 0;
    source >> count;
    source.ExpectObjects(count);
    for (unsigned int i = 0; i < count; ++i) {
        QZ_TListKey* node = AddAtTail(QZ_TAny());
        source >> static_cast<QZ_IPackable&>(node->mValue);
    }
}

QZ_IPackable* QZ_TList::QZ_Clone(void*) const {
    return new QZ_TList(*this);
}

QZ_IPackable* QZ_TList::QZ_Move(void*) {
    return new QZ_TList(std::move(*this));
}

bool QZ_TList::QZ_IsIdent(QZ_IPackable const& other) const {
    QZ_TList const* list = QZ_CastTo<QZ_TList>(&other);
    return list != nullptr && list->operator==(*this);
}

// ---------------------------------------------------------------------------------------------
// Iteration and text forms

QZ_IIterationInfo* QZ_TList::CreateIterationInfo() const {
    return new QZ_TListIterationInfo(const_cast<QZ_TList*>(this));
}

std::ostream& QZ_TList::PrintOn(std::ostream& out) const {
    out << "LIST\n" << QZ_IPrintable::Prefix() << "{\n";
    QZ_IPrintable::Indent();
    for (QZ_TListKey const* n = mHead; n != nullptr; n = n->mNext) {
        out << QZ_IPrintable::Prefix();
        QZ_IPrintable::Indent();
        n->mValue.PrintOn(out);
        out << '\n';
        QZ_IPrintable::ReverseIndent();
    }
    QZ_IPrintable::ReverseIndent();
    out << QZ_IPrintable::Prefix() << "}";
    return out;
}

void QZ_TList::WriteTo(QZ_THumanReadableStream& stream) const {
    for (QZ_TListKey const* n = mHead; n != nullptr; n = n->mNext) {
        // The next node is asked for while this value is written.
        __builtin_prefetch(n->mNext);
        if (n != mHead) {
            stream.LineBreak();
        }
        stream << static_cast<QZ_IHumanReadable const&>(n->mValue);
    }
}

bool QZ_TList::ReadFrom(QZ_THumanReadableStream& stream) {
    DeleteAll();
    for (;;) {
        if (stream.PeekAfterWhiteSpace() == '}') {
            stream.Read();
            break;
        }
        QZ_TAny value;
        stream >> static_cast<QZ_IHumanReadable&>(value);
        AddAtTail(std::move(value));
    }
    return true;
}

bool QZ_TList::QZ_HRMultiLine() const {
    return mEntries != 0;
}

// ---------------------------------------------------------------------------------------------
// QZ_TListIterationInfo

QZ_TListIterationInfo::QZ_TListIterationInfo()
    : mBeforeStart(1), mAfterEnd(1), mList(nullptr), mCurrent(nullptr) {}

QZ_TListIterationInfo::QZ_TListIterationInfo(QZ_TList* list)
    : mBeforeStart(0), mAfterEnd(0), mList(list), mCurrent(nullptr) {
    Start();
}

QZ_TListIterationInfo::QZ_TListIterationInfo(QZ_TListIterationInfo const& other)
    : QZ_IInterface(other),
      QZ_IIterationInfo(other),
      QZ_TObject(other),
      mBeforeStart(other.mBeforeStart),
      mAfterEnd(other.mAfterEnd),
      mList(other.mList),
      mCurrent(other.mCurrent) {}

QZ_TListIterationInfo& QZ_TListIterationInfo::operator=(QZ_TListIterationInfo const& other) {
    mBeforeStart = other.mBeforeStart;
    mAfterEnd = other.mAfterEnd;
    mList = other.mList;
    mCurrent = other.mCurrent;
    return *this;
}

QZ_TListIterationInfo::~QZ_TListIterationInfo() = default;

QZ_IIterationInfo* QZ_TListIterationInfo::Clone() const {
    return new QZ_TListIterationInfo(*this);
}

QZ_TList& QZ_TListIterationInfo::List() const {
    if (mList == nullptr) {
        QZ_THROW(QZ_EIteratorNotInitialized);
    }
    return *mList;
}

// Start() and End(): onto node, or off both ends when the list is empty.
QZ_IIterationInfo& QZ_TListIterationInfo::Settle(QZ_TListKey* node) {
    mCurrent = node;
    mBeforeStart = mAfterEnd = (mCurrent == nullptr);
    return *this;
}

// Next() (forward) and Prev(): from off the end behind, the walk begins at that end.
QZ_IIterationInfo& QZ_TListIterationInfo::Step(bool forward) {
    QZ_TList& list = List();
    std::uint8_t const behind = forward ? mBeforeStart : mAfterEnd;
    std::uint8_t& ahead = forward ? mAfterEnd : mBeforeStart;
    if (behind) {
        return Settle(forward ? list.mHead : list.mTail);
    }
    if (mCurrent != nullptr) {
        mCurrent = forward ? mCurrent->mNext : mCurrent->mPrev;
        ahead = (mCurrent == nullptr);
    } else {
        ahead = 1;
    }
    return *this;
}

QZ_IIterationInfo& QZ_TListIterationInfo::Start() {
    return Settle(List().mHead);
}

QZ_IIterationInfo& QZ_TListIterationInfo::Next() {
    return Step(true);
}

QZ_IIterationInfo& QZ_TListIterationInfo::Prev() {
    return Step(false);
}

QZ_IIterationInfo& QZ_TListIterationInfo::End() {
    return Settle(List().mTail);
}

bool QZ_TListIterationInfo::IsBeforeStart() const {
    return mBeforeStart != 0;
}

bool QZ_TListIterationInfo::IsAfterEnd() const {
    return mAfterEnd != 0;
}

QZ_IPackable& QZ_TListIterationInfo::Key() {
    if (mCurrent == nullptr) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    // One key variant per thread, overwritten by every call on that thread; a variant shared
    // by all threads would be written concurrently.
    static thread_local QZ_TAny tKey;
    tKey = static_cast<void*>(mCurrent);
    return tKey;
}

QZ_TAny& QZ_TListIterationInfo::Value() {
    if (mCurrent == nullptr) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    return mCurrent->mValue;
}

QZ_IIterationInfo& QZ_TListIterationInfo::DeleteItem() {
    QZ_TList& list = List();
    if (mCurrent == nullptr) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    QZ_TListKey const* doomed = mCurrent;
    Prev();
    list.Rem(doomed);
    return *this;
}
