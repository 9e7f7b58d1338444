// The iteration protocol shared by every container of the library.
//
// A container (QZ_IIteratable) hands out an iteration state of its own kind
// (QZ_IIterationInfo); user code walks with the value-like QZ_TConstIterator or QZ_TIterator,
// which own that state:
//
//     for (QZ_TConstIterator it(container); !it.IsDone(); it.Next()) { use(it.Key(), it.Value()); }
//
// Position contract of every iteration state:
// - a position is on an element, before the start or after the end; on an empty container
//   both flags hold after Start() or End(), and Next()/Prev() keep them;
// - Start() goes to the first element (after the end when there is none), End() to the last
//   (before the start when there is none);
// - Next() from before the start is Start(), from after the end stays there; Prev() mirrors it;
// - Key()/Value() off an element throw QZ_EIteratorOutOfBounds; Value() is the container's own
//   variant, so assigning through it changes the container;
// - DeleteItem() removes the current element so that the next Next() reaches its follower;
// - Clone() gives an independent state at the same position;
// - while a state is in use its container changes only through DeleteItem() or Value().
// A state refers to its container without owning it: the container must outlive it.
#ifndef QZ_TITERATOR_H
#define QZ_TITERATOR_H

#include "qz_iinterface.h"
#include "qz_tobject.h"

class QZ_IPackable;
class QZ_TAny;
class QZ_IIterationInfo;

class QZ_IIteratable : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IIteratable)

    // A new state on the first element (both flags set for an empty container); caller owns it.
    // Const so that read-only walks work on const containers; the state may still change the
    // container through Value() and DeleteItem(), as a QZ_TIterator does.
    virtual QZ_IIterationInfo* CreateIterationInfo() const = 0;

  protected:
    QZ_IIteratable() = default;
    QZ_IIteratable(QZ_IIteratable const&) = default;
    QZ_IIteratable& operator=(QZ_IIteratable const&) = default;
};

class QZ_IIterationInfo : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IIterationInfo)

    // A new state at the same position over the same container; caller owns it.
    virtual QZ_IIterationInfo* Clone() const = 0;
    virtual QZ_IIterationInfo& Start() = 0;
    virtual QZ_IIterationInfo& Next() = 0;
    virtual QZ_IIterationInfo& Prev() = 0;
    virtual QZ_IIterationInfo& End() = 0;
    virtual bool IsBeforeStart() const = 0;
    virtual bool IsAfterEnd() const = 0;
    virtual QZ_IPackable& Key() = 0;
    virtual QZ_TAny& Value() = 0;
    // The postfix forms make no copy: all four return this state after the move.
    virtual QZ_IIterationInfo& operator++();
    virtual QZ_IIterationInfo& operator++(int);
    virtual QZ_IIterationInfo& operator--();
    virtual QZ_IIterationInfo& operator--(int);
    virtual QZ_IIterationInfo& DeleteItem() = 0;

  protected:
    QZ_IIterationInfo() = default;
    QZ_IIterationInfo(QZ_IIterationInfo const&) = default;
    QZ_IIterationInfo& operator=(QZ_IIterationInfo const&) = default;
};

class QZ_TIterator;

// Read access. Copying clones the position; assignment starts a fresh walk at the first element.
class QZ_TConstIterator : public QZ_TObject {
    QZ_CLASS(QZ_TConstIterator)

    QZ_TConstIterator();
    QZ_TConstIterator(QZ_IIteratable const& container);
    QZ_TConstIterator(QZ_TIterator const& other);
    QZ_TConstIterator(QZ_TConstIterator const& other);
    ~QZ_TConstIterator() override;

    virtual QZ_TConstIterator& operator=(QZ_IIteratable const& container);
    virtual QZ_TConstIterator& operator=(QZ_TConstIterator const& other);
    virtual QZ_TConstIterator& Start();
    virtual QZ_TConstIterator& Next();
    virtual QZ_TConstIterator& Prev();
    virtual QZ_TConstIterator& End();
    virtual bool IsBeforeStart() const;
    virtual bool IsAfterEnd() const;
    virtual bool IsDone() const;
    virtual QZ_IPackable const& Key() const;
    virtual QZ_TAny const& Value() const;
    virtual QZ_TConstIterator& operator++();
    virtual QZ_TConstIterator& operator++(int);
    virtual QZ_TConstIterator& operator--();
    virtual QZ_TConstIterator& operator--(int);
    virtual QZ_IIteratable const* Container() const;

  private:
    QZ_IIterationInfo& State() const;

    QZ_IIteratable const* mContainer;
    QZ_IIterationInfo* mState;
};

// Read and delete access; Value() may be assigned to.
class QZ_TIterator : public QZ_TObject {
    QZ_CLASS(QZ_TIterator)

    QZ_TIterator();
    QZ_TIterator(QZ_IIteratable& container);
    QZ_TIterator(QZ_TIterator const& other);
    ~QZ_TIterator() override;

    virtual QZ_TIterator& operator=(QZ_IIteratable& container);
    virtual QZ_TIterator& operator=(QZ_TIterator const& other);
    virtual QZ_TIterator& Start();
    virtual QZ_TIterator& Next();
    virtual QZ_TIterator& Prev();
    virtual QZ_TIterator& End();
    virtual bool IsBeforeStart() const;
    virtual bool IsAfterEnd() const;
    virtual bool IsDone() const;
    virtual QZ_IPackable& Key() const;
    virtual QZ_TAny& Value() const;
    virtual QZ_TIterator& operator++();
    virtual QZ_TIterator& operator++(int);
    virtual QZ_TIterator& operator--();
    virtual QZ_TIterator& operator--(int);
    virtual QZ_TIterator& DeleteItem();
    virtual QZ_IIteratable* Container() const;

  private:
    friend class QZ_TConstIterator;
    QZ_IIterationInfo& State() const;

    QZ_IIteratable* mContainer;
    QZ_IIterationInfo* mState;
};

#endif
