// Array of variants indexed by a signed 32-bit index running from a lower to an upper bound.
//
// Either end is free or fixed. Indexing past a free end grows the array at that end, so an array
// can be filled by plain assignment to a[i], downward as well as upward; negative indices are
// ordinary. Slots never assigned hold the illegal variant and count as empty: iteration skips
// them and the text form leaves them out.
//
// The elements live in a window of slots that a free end widens to the next multiple of 8 and a
// fixed end exactly to the bound; the slots of the window outside the bounds are reserve. Growth
// hands the elements over by their contents records, never by copying the values.
#ifndef QZ_TARRAY_H
#define QZ_TARRAY_H

#include <cstdint>
#include <initializer_list>
#include <iosfwd>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tany.h"
#include "qz_titerator.h"
#include "qz_tobject.h"

class QZ_THumanReadableStream;

class QZ_TArray : public QZ_TObject,
                  public virtual QZ_IPackable,
                  public virtual QZ_IIteratable,
                  public virtual QZ_IPrintable,
                  public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TArray)

    // Registers packing code 70.
    static bool QZ_Initialize();

    // Empty: bounds 0..-1, both ends free, no storage.
    QZ_TArray();
    // Indices 0..n-1, all empty, both ends fixed.
    explicit QZ_TArray(unsigned int n);
    // Indices min(a, b)..max(a, b), all empty, both ends fixed.
    QZ_TArray(int a, int b);
    // Indices 0..n-1 appended in order, both ends free.
    QZ_TArray(std::initializer_list<QZ_TAny> values);
    QZ_TArray(QZ_TArray const& other);
    // The source is left as QZ_TArray().
    QZ_TArray(QZ_TArray&& other) noexcept;
    ~QZ_TArray() override;

    using QZ_IPackable::operator=;
    virtual QZ_TArray& operator=(QZ_TArray const& other);
    virtual QZ_TArray& operator=(QZ_TArray&& other);

    // Upper end minus lower bound.
    virtual std::uint32_t Size() const;
    virtual int LowerBound() const;
    virtual int UpperBound() const;
    // Both ends fixed afterwards; n = 0 empties the array (refused when the lower end is fixed).
    virtual QZ_TArray& SetSize(unsigned int n);
    // Move one end; afterwards that end's fixed flag equals fixed. Moving an end past the other
    // empties the array at the new bound (refused when the other end is fixed).
    virtual QZ_TArray& SetLowerBound(int first, bool fixed);
    virtual QZ_TArray& SetUpperBound(int last, bool fixed);
    virtual bool LowerFixed() const;
    virtual bool UpperFixed() const;
    virtual QZ_TArray& SetLowerFixed(bool fixed);
    virtual QZ_TArray& SetUpperFixed(bool fixed);

    // The slot of index i, growing the array past a free end (QZ_EOutOfBoundsOfArray past a
    // fixed one).
    virtual QZ_TAny& operator[](int i);
    // Outside the bounds: QZ_EOutOfBoundsOfArray; never grows.
    virtual QZ_TAny const& operator[](int i) const;
    virtual bool Contains(QZ_TAny const& value) const;
    // Removes element i and closes the gap; fixed ends shrink too.
    virtual QZ_TArray& RemAt(int i);
    // Removes the lowest-indexed element equal to value; false when there is none.
    virtual bool Rem(QZ_TAny const& value);
    // Appends at UpperBound() + 1 (QZ_EOutOfBoundsOfArray with a fixed upper end).
    virtual QZ_TArray& operator+=(QZ_TAny const& value);
    virtual QZ_TArray& operator+=(QZ_TAny&& value);
    // Same bounds and equal elements; fixed flags and reserve play no part.
    virtual bool operator==(QZ_TArray const& other) const;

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

    // The window of slots (reserve included); both equal without storage. For diagnostics.
    long long WindowStart() const { return mWindowStart; }
    long long WindowEnd() const { return mWindowEnd; }

  private:
    friend class QZ_TArrayIterationInfo;

    QZ_TAny& Slot(long long index) const;
    // Widens the window to [start, end) (a superset of the current one); new slots are empty.
    void Widen(long long start, long long end);
    // Moves the window, slots and length kept, so that it begins at start.
    void ShiftWindow(long long start);
    void Release() noexcept;
    void CopyFrom(QZ_TArray const& other);
    void TakeFrom(QZ_TArray& other) noexcept;
    void ClearElements();
    void ReadElements(QZ_IUnpacking& source, long long count);

    // Constructed slots cover [mWindowStart, mWindowEnd); the block itself may reach further
    // ([mBlockStart, mBlockStart + mBlockSlots)), so that a window widening by 8 slots at a time
    // does not carry every element over each time.
    QZ_TAny* mBlock;
    long long mBlockStart;
    long long mBlockSlots;
    long long mWindowStart;
    long long mWindowEnd;
    int mLowerBound;
    long long mUpperEnd;
    bool mLowerFixed;
    bool mUpperFixed;
};

// The array's iteration state: an index read against the array's bounds at every step, so the
// array may change in between. Empty slots are skipped.
class QZ_TArrayIterationInfo : public QZ_TObject, public virtual QZ_IIterationInfo {
    QZ_CLASS(QZ_TArrayIterationInfo)

    QZ_TArrayIterationInfo();
    explicit QZ_TArrayIterationInfo(QZ_TArray* array);
    QZ_TArrayIterationInfo(QZ_TArrayIterationInfo const& other);
    QZ_TArrayIterationInfo& operator=(QZ_TArrayIterationInfo const& other);
    ~QZ_TArrayIterationInfo() override;

    QZ_IIterationInfo* Clone() const override;
    QZ_IIterationInfo& Start() override;
    QZ_IIterationInfo& Next() override;
    QZ_IIterationInfo& Prev() override;
    QZ_IIterationInfo& End() override;
    bool IsBeforeStart() const override;
    bool IsAfterEnd() const override;
    // A temporary variant (of the ring) holding the index.
    QZ_IPackable& Key() override;
    QZ_TAny& Value() override;
    // Empties the slot; bounds and position stay.
    QZ_IIterationInfo& DeleteItem() override;

  private:
    QZ_TArray& Array() const;

    QZ_TArray* mArray;
    long long mIndex;
};

#endif
