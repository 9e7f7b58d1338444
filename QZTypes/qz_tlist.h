// Doubly linked list of variants with node handles that stay valid while the node is in the
// list, so insertion next to, moving and removal at a known node take constant time.
#ifndef QZ_TLIST_H
#define QZ_TLIST_H

#include <cstdint>
#include <initializer_list>
#include <iosfwd>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tany.h"
#include "qz_titerator.h"
#include "qz_tobject.h"

class QZ_TList;

// One node: owned by its list, deleted with its value when removed.
struct QZ_TListKey {
    QZ_TList* mList;
    QZ_TAny mValue;
    QZ_TListKey* mNext;
    QZ_TListKey* mPrev;
};

class QZ_TList : public QZ_TObject,
                 public virtual QZ_IPackable,
                 public virtual QZ_IIteratable,
                 public virtual QZ_IPrintable,
                 public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TList)

    QZ_TList();
    QZ_TList(QZ_TList const& other);
    QZ_TList(std::initializer_list<QZ_TAny> values);
    QZ_TList(QZ_TList&& other) noexcept;
    ~QZ_TList() override;

    using QZ_IPackable::operator=;
    virtual QZ_TList& operator=(QZ_TList const& other);
    virtual QZ_TList& operator=(QZ_TList&& other);

    virtual bool IsEmpty() const;
    virtual std::uint32_t Entries() const;
    virtual bool Contains(QZ_TAny const& value) const;
    // Positions count from 0 at the head; out of range throws QZ_EOutOfBoundsOfList.
    virtual QZ_TListKey* KeyAt(unsigned int pos);
    virtual QZ_TListKey const* KeyAt(unsigned int pos) const;
    // The first node holding an equal value, or null.
    virtual QZ_TListKey* KeyOf(QZ_TAny const& value);
    virtual QZ_TListKey const* KeyOf(QZ_TAny const& value) const;
    virtual QZ_TAny& ObjectAt(unsigned int pos);
    virtual QZ_TAny const& ObjectAt(unsigned int pos) const;
    virtual QZ_TAny& operator[](unsigned int pos);
    virtual QZ_TAny const& operator[](unsigned int pos) const;
    virtual QZ_TListKey* KeyAtHead();
    virtual QZ_TListKey const* KeyAtHead() const;
    virtual QZ_TListKey* KeyAtTail();
    virtual QZ_TListKey const* KeyAtTail() const;
    virtual QZ_TAny& Head();
    virtual QZ_TAny const& Head() const;
    virtual QZ_TAny& Tail();
    virtual QZ_TAny const& Tail() const;

    // Each returns the new node. A null position: AddBefore appends, AddAfter prepends.
    virtual QZ_TListKey* Add(QZ_TAny const& value);
    virtual QZ_TListKey* AddAtHead(QZ_TAny const& value);
    virtual QZ_TListKey* AddAtTail(QZ_TAny const& value);
    virtual QZ_TListKey* AddBefore(QZ_TListKey const* pos, QZ_TAny const& value);
    virtual QZ_TListKey* AddAfter(QZ_TListKey const* pos, QZ_TAny const& value);
    virtual QZ_TListKey* Add(QZ_TAny&& value);
    virtual QZ_TListKey* AddAtHead(QZ_TAny&& value);
    virtual QZ_TListKey* AddAtTail(QZ_TAny&& value);
    virtual QZ_TListKey* AddBefore(QZ_TListKey const* pos, QZ_TAny&& value);
    virtual QZ_TListKey* AddAfter(QZ_TListKey const* pos, QZ_TAny&& value);
    // The moved node (second argument) must be of this list, else QZ_EElementNotInList.
    virtual QZ_TListKey* MoveBefore(QZ_TListKey const* pos, QZ_TListKey* node);
    virtual QZ_TListKey* MoveAfter(QZ_TListKey const* pos, QZ_TListKey* node);
    virtual QZ_TList& operator+=(QZ_TAny const& value);
    virtual QZ_TList& operator+=(QZ_TAny&& value);

    virtual QZ_TList& Rem(QZ_TListKey const* node);
    virtual QZ_TList& Rem(QZ_TAny const& value);
    virtual QZ_TList& RemAt(unsigned int pos);
    virtual QZ_TList& RemAtHead();
    virtual QZ_TList& RemAtTail();
    virtual QZ_TList& operator-=(QZ_TAny const& value);
    virtual QZ_TList& operator-=(QZ_TListKey const* node);

    virtual bool operator==(QZ_TList const& other) const;

    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    QZ_IIterationInfo* CreateIterationInfo() const override;
    std::ostream& PrintOn(std::ostream& out) const override;
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    bool QZ_HRMultiLine() const override;

    // Registers packing code 71.
    static bool QZ_Initialize();

  private:
    friend class QZ_TListIterationInfo;

    QZ_TListKey* NewNode(QZ_TAny const* copyFrom, QZ_TAny* moveFrom);
    void LinkBefore(QZ_TListKey* next, QZ_TListKey* node);
    void LinkAfter(QZ_TListKey* prev, QZ_TListKey* node);
    QZ_TListKey* AddBeside(QZ_TListKey const* pos, bool after, QZ_TAny const* copyFrom,
                           QZ_TAny* moveFrom);
    QZ_TListKey* MoveBeside(QZ_TListKey const* pos, bool after, QZ_TListKey* node);
    void Unlink(QZ_TListKey* node);
    void DeleteAll();
    void TakeFrom(QZ_TList& other);
    bool Owns(QZ_TListKey const* node) const;

    QZ_TListKey* mHead;
    QZ_TListKey* mTail;
    std::uint32_t mEntries;
};

// The list's iteration state, head to tail. Key() is a raw-pointer variant naming the current
// node, shared by all list iteration states of a thread: each call overwrites it.
class QZ_TListIterationInfo : public QZ_TObject, public virtual QZ_IIterationInfo {
    QZ_CLASS(QZ_TListIterationInfo)

    QZ_TListIterationInfo();
    explicit QZ_TListIterationInfo(QZ_TList* list);
    QZ_TListIterationInfo(QZ_TListIterationInfo const& other);
    QZ_TListIterationInfo& operator=(QZ_TListIterationInfo const& other);
    ~QZ_TListIterationInfo() override;

    QZ_IIterationInfo* Clone() const override;
    QZ_IIterationInfo& Start() override;
    QZ_IIterationInfo& Next() override;
    QZ_IIterationInfo& Prev() override;
    QZ_IIterationInfo& End() override;
    bool IsBeforeStart() const override;
    bool IsAfterEnd() const override;
    QZ_IPackable& Key() override;
    QZ_TAny& Value() override;
    QZ_IIterationInfo& DeleteItem() override;

  private:
    QZ_TList& List() const;
    QZ_IIterationInfo& Settle(QZ_TListKey* node);
    QZ_IIterationInfo& Step(bool forward);

    std::uint8_t mBeforeStart;
    std::uint8_t mAfterEnd;
    QZ_TList* mList;
    QZ_TListKey* mCurrent;
};

#endif
