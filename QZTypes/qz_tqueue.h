// Priority queue of variants: signed 32-bit priorities, the highest at the head, insertion order
// kept within one priority. Every element lives in a node of its own (QZ_TQueueKey), which the
// queue hands out as a handle that stays valid until the element is removed.
#ifndef QZ_TQUEUE_H
#define QZ_TQUEUE_H

#include <cstdint>
#include <iosfwd>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tany.h"
#include "qz_titerator.h"
#include "qz_tobject.h"

class QZ_TQueue;
class QZ_TQueueIterationInfo;
class QZ_THumanReadableStream;

// One node of a queue. Created and freed only by its queue.
class QZ_TQueueKey {
  public:
    QZ_TQueueKey(QZ_TQueueKey const&) = delete;
    QZ_TQueueKey& operator=(QZ_TQueueKey const&) = delete;

    QZ_TQueue* Queue() const { return mQueue; }
    QZ_TAny& Value() { return mValue; }
    QZ_TAny const& Value() const { return mValue; }
    int Priority() const { return mPriority; }
    QZ_TQueueKey* Next() const { return mNext; }
    QZ_TQueueKey* Prev() const { return mPrev; }
    // Re-links the node at the tail end of the new priority's group.
    void SetPriority(int priority);

  private:
    friend class QZ_TQueue;
    friend class QZ_TQueueIterationInfo;

    explicit QZ_TQueueKey(QZ_TQueue* queue) : mQueue(queue) {}
    ~QZ_TQueueKey() = default;

    QZ_TQueue* mQueue;
    QZ_TAny mValue;
    std::int32_t mPriority = 0;
    QZ_TQueueKey* mNext = nullptr;
    QZ_TQueueKey* mPrev = nullptr;
};

class QZ_TQueue : public QZ_TObject,
                  public virtual QZ_IPackable,
                  public virtual QZ_IIteratable,
                  public virtual QZ_IPrintable,
                  public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TQueue)

    QZ_TQueue();
    QZ_TQueue(QZ_TQueue const& other);
    ~QZ_TQueue() override;

    using QZ_IPackable::operator=;
    virtual QZ_TQueue& operator=(QZ_TQueue const& other);

    virtual bool IsEmpty() const;
    virtual unsigned int Entries() const;
    virtual bool Contains(QZ_TAny const& value) const;

    // Positions count from the head (0); one at or beyond Entries throws QZ_EOutOfBoundsOfQueue.
    virtual QZ_TQueueKey* KeyAt(unsigned int i);
    virtual QZ_TQueueKey const* KeyAt(unsigned int i) const;
    // The first node from the head holding an equal value; none throws QZ_EElementNotInQueue.
    virtual QZ_TQueueKey* KeyOf(QZ_TAny const& value);
    virtual QZ_TQueueKey const* KeyOf(QZ_TAny const& value) const;
    virtual int PriorityAt(unsigned int i) const;
    virtual int PriorityOf(QZ_TAny const& value) const;
    virtual QZ_TAny& ObjectAt(unsigned int i);
    virtual QZ_TAny const& ObjectAt(unsigned int i) const;
    virtual QZ_TAny& operator[](unsigned int i);
    virtual QZ_TAny const& operator[](unsigned int i) const;
    // On an empty queue these throw QZ_EOutOfBoundsOfQueue.
    virtual QZ_TQueueKey* KeyAtHead();
    virtual QZ_TQueueKey const* KeyAtHead() const;
    virtual QZ_TQueueKey* KeyAtTail();
    virtual QZ_TQueueKey const* KeyAtTail() const;
    virtual QZ_TAny& Head();
    virtual QZ_TAny const& Head() const;
    virtual QZ_TAny& Tail();
    virtual QZ_TAny const& Tail() const;

    // Add is AddAtTail. Without a priority a node takes that of its neighbour at that end (0 in
    // an empty queue); with one it goes first (AddAtHead) or last (AddAtTail) among its equals.
    virtual QZ_TQueueKey* Add(QZ_TAny const& value);
    virtual QZ_TQueueKey* Add(QZ_TAny const& value, int priority);
    virtual QZ_TQueueKey* Add(QZ_TAny&& value);
    virtual QZ_TQueueKey* Add(QZ_TAny&& value, int priority);
    virtual QZ_TQueueKey* AddAtHead(QZ_TAny const& value);
    virtual QZ_TQueueKey* AddAtHead(QZ_TAny const& value, int priority);
    virtual QZ_TQueueKey* AddAtHead(QZ_TAny&& value);
    virtual QZ_TQueueKey* AddAtHead(QZ_TAny&& value, int priority);
    virtual QZ_TQueueKey* AddAtTail(QZ_TAny const& value);
    virtual QZ_TQueueKey* AddAtTail(QZ_TAny const& value, int priority);
    virtual QZ_TQueueKey* AddAtTail(QZ_TAny&& value);
    virtual QZ_TQueueKey* AddAtTail(QZ_TAny&& value, int priority);
    // Next to a node of this queue, with its priority; a null node means the far end.
    virtual QZ_TQueueKey* AddBefore(QZ_TQueueKey* key, QZ_TAny const& value);
    virtual QZ_TQueueKey* AddBefore(QZ_TQueueKey* key, QZ_TAny&& value);
    virtual QZ_TQueueKey* AddAfter(QZ_TQueueKey* key, QZ_TAny const& value);
    virtual QZ_TQueueKey* AddAfter(QZ_TQueueKey* key, QZ_TAny&& value);
    virtual QZ_TQueue& operator+=(QZ_TAny const& value);
    virtual QZ_TQueue& operator+=(QZ_TAny&& value);

    // A null node or one of another queue throws QZ_EElementNotInQueue.
    virtual QZ_TQueue& Rem(QZ_TQueueKey const* key);
    virtual QZ_TQueue& Rem(QZ_TAny const& value);
    virtual QZ_TQueue& RemAt(unsigned int i);
    virtual QZ_TQueue& RemAtHead();
    virtual QZ_TQueue& RemAtTail();
    virtual QZ_TQueue& operator-=(QZ_TAny const& value);
    virtual QZ_TQueue& operator-=(QZ_TQueueKey const* key);

    // Re-links the node after the last one of equal or higher priority; the node stays valid.
    virtual QZ_TQueue& SetPriority(QZ_TQueueKey* key, int priority);
    virtual QZ_TQueue& SetPriority(QZ_TAny const& value, int priority);

    virtual bool operator==(QZ_TQueue const& other) const;

    // QZ_IPackable: the element count, then priority and value of each element from the head.
    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;

    // QZ_IIteratable
    QZ_IIterationInfo* CreateIterationInfo() const override;

    // QZ_IPrintable
    std::ostream& PrintOn(std::ostream& out) const override;

    // QZ_IHumanReadable
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    bool QZ_HRMultiLine() const override;

  private:
    friend class QZ_TQueueIterationInfo;

    void Clear();
    void CopyFrom(QZ_TQueue const& other);
    QZ_TQueueKey* NewKey(QZ_TAny const& value, int priority);
    QZ_TQueueKey* NewKey(QZ_TAny&& value, int priority);
    // Links an unlinked node by priority, searching from the named end.
    void LinkFromHead(QZ_TQueueKey* key);
    void LinkFromTail(QZ_TQueueKey* key);
    void LinkBefore(QZ_TQueueKey* key, QZ_TQueueKey* before);
    void LinkAfter(QZ_TQueueKey* key, QZ_TQueueKey* after);
    void Unlink(QZ_TQueueKey* key);
    QZ_TQueueKey* FindKey(QZ_TAny const& value) const;
    QZ_TQueueKey* CheckedKeyAt(unsigned int i) const;
    QZ_TQueueKey* CheckedHead() const;
    QZ_TQueueKey* CheckedTail() const;
    void CheckOwn(QZ_TQueueKey const* key) const;

    QZ_TQueueKey* mHead;
    QZ_TQueueKey* mTail;
    std::uint32_t mEntries;
};

// Iteration state of a queue. Key() is one process-wide variant set to the current node as an
// untyped pointer: every Key() of any queue iteration overwrites it.
class QZ_TQueueIterationInfo : public QZ_TObject, public virtual QZ_IIterationInfo {
    QZ_CLASS(QZ_TQueueIterationInfo)

    // Unbound: both flags set, no queue; moves throw QZ_EIteratorNotInitialized.
    QZ_TQueueIterationInfo();
    explicit QZ_TQueueIterationInfo(QZ_TQueue& queue);
    QZ_TQueueIterationInfo(QZ_TQueueIterationInfo const& other);
    QZ_TQueueIterationInfo& operator=(QZ_TQueueIterationInfo const&) = delete;
    ~QZ_TQueueIterationInfo() override = default;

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
    void CheckBound() const;

    bool mBeforeStart;
    bool mAfterEnd;
    QZ_TQueue* mQueue;
    QZ_TQueueKey* mCurrent;
};

#endif
