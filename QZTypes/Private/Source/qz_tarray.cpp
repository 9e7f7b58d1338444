// Packed body of QZ_TArray (class code 70 of the binary packing format, no trailer):
//
//   int   lower bound                  tag 3, 4 bytes big-endian
//   int   upper end (upper bound + 1)  tag 3, 4 bytes big-endian
//   bool  lower end fixed              tag 9, 1 byte (0 or 1)
//   bool  upper end fixed              tag 9, 1 byte (0 or 1)
//   then upper end - lower bound elements, from the lower bound upward, empty slots included,
//   each a packed QZ_TAny (code 64 ...).
//
// So indices 0 and 1 with both ends free begin 46 03 00000000 03 00000002 09 00 09 00.
// A body whose upper end lies below its lower bound is refused (QZ_EWrongPackedType). The slots
// are made as the elements arrive, so a body that announces more elements than it carries costs
// no more memory than the elements it does carry.
//
// Text form (human-readable format), the body between "QZ_TArray {" and "}":
//
//   entry := "[" index "]" "=" value        index: decimal int; value: a variant's text form
//
// one entry per line: the lower bound's element always (it carries the bound), then every
// element that is not empty. Reading places each value at its index, growing the array; indices
// not mentioned stay empty and a repeated index keeps the last value. A body whose indices span
// far more slots than it has entries is refused as a syntax error.
#include "qz_tarray.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <ostream>
#include <utility>

#include "qz_exceptions.h"
#include "qz_ipacking.h"
#include "qz_memalloc.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tstring.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tarray";

// Names the class both in QZ_Initialize and in the packed data, so changing it makes data that was
// packed earlier unreadable as this class.
constexpr unsigned char kPackingCode = 70;

// Text bodies leave out empty slots, so gaps are allowed, but the span of the array may grow only
// with the text really read for it: a fixed allowance plus a number of slots per byte read since
// the body began. A handful of bytes cannot demand gigabytes, while the arrays the writer
// produces read back unless their gaps are far larger than the allowance and their text.
constexpr long long kTextSpanAllowance = 65536;
// The limit is 65536 plus 256 slots per byte. After 30 bytes of body a span of 65536 + 7680 =
// 73216 slots is still accepted, and one slot more is a syntax error.
constexpr long long kTextSlotsPerByte = 256;

constexpr long long kIndexMin = INT_MIN;
// One past INT_MAX, because ends are exclusive: an array that uses index INT_MAX has this as its
// end. It needs long long, as do all sums on ends.
constexpr long long kIndexLimit = static_cast<long long>(INT_MAX) + 1;

// Rounds down to a multiple of 8, for negative numbers too, where plain division would round
// towards zero: 13 gives 8, -3 gives -((3 + 7) / 8 * 8) = -8, and -8 stays -8.
long long Down8(long long x) {
    return x >= 0 ? x / 8 * 8 : -((-x + 7) / 8 * 8);
}

// Rounds up by mirroring Down8 around zero: 13 gives 16, and -3 gives 0.
long long Up8(long long x) {
    return -Down8(-x);
}

bool IsEmptySlot(QZ_TAny const& slot) {
    // A slot whose record was moved away holds nothing either.
    return slot.Type() <= QZ_TAny::kIllegal;
}

void SkipWhiteSpace(QZ_THumanReadableStream& stream) {
    (void)stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
}

// White space before the wanted character is skipped, so "[ 3 ] =" reads like "[3]=". Nothing
// handles a return from SyntaxError, so the code relies on that call not coming back.
void Expect(QZ_THumanReadableStream& stream, unsigned char wanted) {
    SkipWhiteSpace(stream);
    if (stream.Read() != wanted) {
        stream.SyntaxError();
    }
}

}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(QZ_TArray, QZ_TObject, QZ_IPackable, QZ_IIteratable, QZ_IPrintable,
                        QZ_IHumanReadable)
QZ_IMPLEMENT_CLASS(QZ_TArrayIterationInfo, QZ_TObject, QZ_IIterationInfo)

bool QZ_TArray::QZ_Initialize() {
    QZ_TDataStream::RegisterSpecificType(kPackingCode, QZ_TArray::QZ_ClassObject());
    return true;
}

// --- construction -----------------------------------------------------------------------------

QZ_TArray::QZ_TArray()
    : mBlock(nullptr),
      mBlockStart(0),
      mBlockSlots(0),
      mWindowStart(0),
      mWindowEnd(0),
      mLowerBound(0),
      mUpperEnd(0),
      mLowerFixed(false),
      mUpperFixed(false) {}

// Because this constructor delegates, the object counts as built once the empty array exists. If
// Widen throws, the destructor still runs, so the fields must be consistent at that point; hence
// mUpperEnd is raised only after the slots are there.
QZ_TArray::QZ_TArray(unsigned int n) : QZ_TArray() {
    mLowerFixed = true;
    mUpperFixed = true;
    if (n == 0) {
        return;
    }
    // Lengths beyond the index range are clipped to it.
    long long const end = std::min<long long>(n, kIndexLimit - 1);
    mWindowStart = mWindowEnd = 0;
    Widen(0, end);
    mUpperEnd = end;
}

// The bounds may come in either order: (5, 2) and (2, 5) both give indices 2 to 5, with four empty
// slots. Working in long long keeps high + 1 from overflowing when a bound is INT_MAX.
QZ_TArray::QZ_TArray(int a, int b) : QZ_TArray() {
    mLowerFixed = true;
    mUpperFixed = true;
    long long const low = std::min(a, b);
    long long const high = std::max(a, b);
    mLowerBound = static_cast<int>(low);
    mUpperEnd = mWindowStart = mWindowEnd = low;
    Widen(low, high + 1);
    mUpperEnd = high + 1;
}

// Values are appended one by one, so they take the indices from 0 upward and both ends stay free
// for later growth.
QZ_TArray::QZ_TArray(std::initializer_list<QZ_TAny> values) : QZ_TArray() {
    for (QZ_TAny const& value : values) {
        *this += value;
    }
}

QZ_TArray::QZ_TArray(QZ_TArray const& other)
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IIteratable(),
      QZ_IPrintable(),
      QZ_IHumanReadable(),
      QZ_TObject(other) {
    // Widen looks at mBlock and the window to decide what to carry over and which block to free,
    // so the fields must describe an array without storage before CopyFrom runs.
    mBlock = nullptr;
    mBlockStart = mBlockSlots = 0;
    mWindowStart = mWindowEnd = 0;
    mLowerBound = 0;
    mUpperEnd = 0;
    mLowerFixed = mUpperFixed = false;
    CopyFrom(other);
}

QZ_TArray::QZ_TArray(QZ_TArray&& other) noexcept
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IIteratable(),
      QZ_IPrintable(),
      QZ_IHumanReadable(),
      QZ_TObject(other) {
    mBlock = nullptr;
    TakeFrom(other);
}

QZ_TArray::~QZ_TArray() {
    Release();
}

QZ_TArray& QZ_TArray::operator=(QZ_TArray const& other) {
    if (this != &other) {
        // The copy is made before the old contents are released, so if copying throws, this array
        // is unchanged. Afterwards the emptied temporary has nothing left to free.
        QZ_TArray copy(other);
        Release();
        TakeFrom(copy);
    }
    return *this;
}

QZ_TArray& QZ_TArray::operator=(QZ_TArray&& other) {
    if (this != &other) {
        // TakeFrom overwrites the block pointer without freeing it, so the old block has to go
        // first.
        Release();
        TakeFrom(other);
    }
    return *this;
}

void QZ_TArray::CopyFrom(QZ_TArray const& other) {
    // Called on an array without storage.
    mLowerBound = other.mLowerBound;
    mUpperEnd = other.mUpperEnd;
    mLowerFixed = other.mLowerFixed;
    mUpperFixed = other.mUpperFixed;
    long long start = mLowerBound;
    long long end = mUpperEnd;
    if (other.mWindowStart != other.mWindowEnd) {
        // A free end keeps the spare slots of the source and a fixed end is trimmed to the bound.
        // With elements 0 to 2 in a window of 0 up to 9, the copy gets the window 0 up to 9 if its
        // upper end is free, and 0 up to 3 if it is fixed.
        start = mLowerFixed ? start : std::min(start, other.mWindowStart);
        end = mUpperFixed ? end : std::max(end, other.mWindowEnd);
    }
    mWindowStart = mWindowEnd = mLowerBound;
    if (start < end) {
        Widen(start, end);
    }
    // Only slots within the bounds are copied; the spare slots around them stay as Widen made
    // them.
    for (long long i = mLowerBound; i < mUpperEnd; ++i) {
        Slot(i) = other.Slot(i);
    }
}

// Precondition: this array owns no block, since mBlock is simply overwritten. The source ends as
// an empty array at 0 with both ends free, so its destructor cannot free the block that has
// changed hands.
void QZ_TArray::TakeFrom(QZ_TArray& other) noexcept {
    mBlock = other.mBlock;
    mBlockStart = other.mBlockStart;
    mBlockSlots = other.mBlockSlots;
    mWindowStart = other.mWindowStart;
    mWindowEnd = other.mWindowEnd;
    mLowerBound = other.mLowerBound;
    mUpperEnd = other.mUpperEnd;
    mLowerFixed = other.mLowerFixed;
    mUpperFixed = other.mUpperFixed;
    other.mBlock = nullptr;
    other.mBlockStart = other.mBlockSlots = 0;
    other.mWindowStart = other.mWindowEnd = 0;
    other.mLowerBound = 0;
    other.mUpperEnd = 0;
    other.mLowerFixed = other.mUpperFixed = false;
}

// --- storage ----------------------------------------------------------------------------------

QZ_TAny& QZ_TArray::Slot(long long index) const {
    // Three nested half-open ranges apply: the block is raw memory from mBlockStart on, the window
    // is the part of it with constructed slots, and the elements from mLowerBound up to mUpperEnd
    // lie within the window. The index is not checked here, so callers must stay inside the
    // window, except when constructing a slot in place.
    return mBlock[index - mBlockStart];
}

void QZ_TArray::Release() noexcept {
    if (mBlock != nullptr) {
        // Runs over the whole window, not just the elements, because spare slots are constructed
        // objects too.
        for (long long i = mWindowStart; i < mWindowEnd; ++i) {
            Slot(i).~QZ_TAny();
        }
        QZ_Free(mBlock);
    }
    mBlock = nullptr;
    mBlockStart = mBlockSlots = 0;
    // The empty array is placed at the current lower bound. Callers that want it elsewhere set
    // mLowerBound first; the fixed flags are left alone.
    mWindowStart = mWindowEnd = mUpperEnd = mLowerBound;
}

// Makes the window cover the requested range as well as what it covers already; it never shrinks
// and leaves the bounds alone. If making a slot or getting the block throws, window and elements
// are as before. A new block moves the elements, so references to slots obtained earlier become
// invalid.
void QZ_TArray::Widen(long long start, long long end) {
    bool const empty = mWindowStart == mWindowEnd;
    if (!empty) {
        start = std::min(start, mWindowStart);
        end = std::max(end, mWindowEnd);
    }
    if (start >= end) {
        return;
    }
    if (mBlock != nullptr && start >= mBlockStart && end <= mBlockStart + mBlockSlots) {
        // Room in the block: only the new slots are made.
        long long const keepStart = empty ? end : mWindowStart;
        long long const keepEnd = empty ? end : mWindowEnd;
        long long made = start;
        try {
            for (; made < keepStart; ++made) {
                new (&Slot(made)) QZ_TAny();
            }
        } catch (...) {
            for (long long i = start; i < made; ++i) {
                Slot(i).~QZ_TAny();
            }
            throw;
        }
        long long high = keepEnd;
        try {
            for (; high < end; ++high) {
                new (&Slot(high)) QZ_TAny();
            }
        } catch (...) {
            for (long long i = keepEnd; i < high; ++i) {
                Slot(i).~QZ_TAny();
            }
            // The window has not been enlarged yet, so the slots made below it would never be
            // destroyed if they were left; they go together with the upper ones.
            for (long long i = start; i < keepStart; ++i) {
                Slot(i).~QZ_TAny();
            }
            throw;
        }
        mWindowStart = start;
        mWindowEnd = end;
        return;
    }

    // A new block, with room for as many slots again on each side that grows, so that a window
    // widened 8 slots at a time carries its elements over only now and then.
    long long const oldLength = empty ? 0 : mWindowEnd - mWindowStart;
    bool const growsDown = empty || start < mWindowStart;
    bool const growsUp = empty || end > mWindowEnd;
    // Going from the window 0 up to 9 to an end of 17, the old length 9 is added above: the block
    // runs from 0 up to 26. The next step to 25 then fits without moving anything, while 33 needs
    // another block.
    long long blockStart = growsDown ? start - oldLength : start;
    long long blockEnd = growsUp ? end + oldLength : end;
    // Spare room stops at the limits of int indices. The window itself may reach past them, since
    // ShiftWindow keeps its length, and in that case the limit gives way so that the block still
    // holds the whole range.
    blockStart = std::max(blockStart, std::min(start, kIndexMin));
    blockEnd = std::min(blockEnd, std::max(end, kIndexLimit));
    long long const slots = blockEnd - blockStart;
    auto* block =
        static_cast<QZ_TAny*>(QZ_Alloc(static_cast<std::uint64_t>(slots) * sizeof(QZ_TAny)));

    auto at = [&](long long index) -> QZ_TAny* { return block + (index - blockStart); };
    long long const keepStart = empty ? end : mWindowStart;
    long long const keepEnd = empty ? end : mWindowEnd;
    long long made = start;
    long long high = keepEnd;
    // All new slots are made before an element leaves the old block, so a throw in this part only
    // has to undo the new block.
    try {
        for (; made < keepStart; ++made) {
            new (at(made)) QZ_TAny();
        }
        for (; high < end; ++high) {
            new (at(high)) QZ_TAny();
        }
    } catch (...) {
        for (long long i = start; i < made; ++i) {
            at(i)->~QZ_TAny();
        }
        for (long long i = keepEnd; i < high; ++i) {
            at(i)->~QZ_TAny();
        }
        QZ_Free(block);
        throw;
    }
    // The elements change blocks by handing over their contents records.
    for (long long i = keepStart; i < keepEnd; ++i) {
        new (at(i)) QZ_TAny(std::move(Slot(i)));
        Slot(i).~QZ_TAny();
    }
    QZ_Free(mBlock);
    mBlock = block;
    mBlockStart = blockStart;
    mBlockSlots = slots;
    mWindowStart = start;
    mWindowEnd = end;
}

void QZ_TArray::ClearElements() {
    // Empties the values but keeps the slots and the bounds; the callers move the bounds
    // themselves.
    for (long long i = mLowerBound; i < mUpperEnd; ++i) {
        Slot(i) = QZ_TAny::Illegal();
    }
}

// --- queries and bounds -----------------------------------------------------------------------

std::uint32_t QZ_TArray::Size() const {
    return static_cast<std::uint32_t>(mUpperEnd - mLowerBound);
}

int QZ_TArray::LowerBound() const {
    return mLowerBound;
}

int QZ_TArray::UpperBound() const {
    // For an empty array this is one less than the lower bound, for example -1 when the lower
    // bound is 0.
    return static_cast<int>(mUpperEnd - 1);
}

bool QZ_TArray::LowerFixed() const {
    return mLowerFixed;
}

bool QZ_TArray::UpperFixed() const {
    return mUpperFixed;
}

QZ_TArray& QZ_TArray::SetLowerFixed(bool fixed) {
    mLowerFixed = fixed;
    return *this;
}

QZ_TArray& QZ_TArray::SetUpperFixed(bool fixed) {
    mUpperFixed = fixed;
    return *this;
}

QZ_TArray& QZ_TArray::SetSize(unsigned int n) {
    // With lower bound 2 and n 5 the last index becomes 6. With n 0 it lies just below the lower
    // bound, which SetUpperBound refuses if the lower end is fixed.
    long long const last =
        std::min<long long>(static_cast<long long>(mLowerBound) + n - 1, INT_MAX);
    SetUpperBound(static_cast<int>(last), true);
    // Set only after SetUpperBound, which tests this flag: setting it earlier would make n 0 throw
    // on an array whose lower end is free.
    mLowerFixed = true;
    return *this;
}

// Renumbers the slots without touching them: block and window start move by the same distance, so
// each slot keeps its memory and gets a new index. The callers empty the elements first, as their
// values would otherwise turn up at other indices.
void QZ_TArray::ShiftWindow(long long start) {
    long long const length = mWindowEnd - mWindowStart;
    mBlockStart += start - mWindowStart;
    mWindowStart = start;
    mWindowEnd = start + length;
}

QZ_TArray& QZ_TArray::SetLowerBound(int first, bool fixed) {
    // A bound at or above the end leaves no elements, so the array becomes empty at the new place.
    // That moves the upper end too, which is why a fixed upper end refuses it.
    if (first >= mUpperEnd) {
        if (mUpperFixed) {
            QZ_THROW(QZ_EOutOfBoundsOfArray);
        }
        ClearElements();
        if (mWindowStart == mWindowEnd) {
            mWindowStart = mWindowEnd = first;
        } else {
            // The window keeps its slots and length and is moved to the new empty place.
            long long const length = mWindowEnd - mWindowStart;
            // A free end starts the window on a multiple of 8 if it still reaches the new place.
            // For first 21, a window of 9 slots goes to 16 up to 25; one of 3 slots would end at
            // 19, so it starts at 21 instead.
            ShiftWindow(!fixed && Down8(first) + length >= first ? Down8(first) : first);
        }
        mUpperEnd = first;
    } else if (mWindowStart == mWindowEnd || first < mWindowStart) {
        // A free end is rounded down to leave spare slots for further growth: index -3 widens the
        // window to -8, while a fixed end widens it to -3 exactly.
        Widen(fixed ? first : Down8(first), mWindowStart == mWindowEnd ? mUpperEnd : mWindowEnd);
    } else if (first < mLowerBound) {
        // Raising the bound only moves it and leaves the values in their slots, so slots that come
        // back into the array inside the window are emptied here.
        for (long long i = first; i < mLowerBound; ++i) {
            Slot(i) = QZ_TAny::Illegal();
        }
    }
    mLowerBound = first;
    mLowerFixed = fixed;
    return *this;
}

QZ_TArray& QZ_TArray::SetUpperBound(int last, bool fixed) {
    long long const end = static_cast<long long>(last) + 1;
    // Mirror of SetLowerBound: a last index below the lower bound empties the array and takes the
    // lower bound along to last + 1, which a fixed lower end refuses.
    if (last < mLowerBound) {
        if (mLowerFixed) {
            QZ_THROW(QZ_EOutOfBoundsOfArray);
        }
        ClearElements();
        if (mWindowStart == mWindowEnd) {
            mWindowStart = mWindowEnd = end;
        } else {
            long long const length = mWindowEnd - mWindowStart;
            // For last 3 the rounded window end is 9. A window of 9 slots then lies at 0 up to 9
            // and includes the empty place 4; one of 3 slots would start at 6, so it ends at 4
            // instead.
            long long const windowEnd =
                !fixed && Up8(last) + 1 - length <= end ? Up8(last) + 1 : end;
            ShiftWindow(windowEnd - length);
        }
        mLowerBound = static_cast<int>(end);
    } else if (mWindowStart == mWindowEnd || end > mWindowEnd) {
        // A free end is rounded up, so last 5 gives a window end of 9 and the appends up to index
        // 8 need no widening. Near INT_MAX the rounded end would pass the index range and is cut
        // to kIndexLimit.
        long long const newEnd = std::min((fixed ? last : Up8(last)) + 1, kIndexLimit);
        Widen(mWindowStart == mWindowEnd ? mLowerBound : mWindowStart, newEnd);
    } else if (end > mUpperEnd) {
        for (long long i = mUpperEnd; i < end; ++i) {
            Slot(i) = QZ_TAny::Illegal();
        }
    }
    mUpperEnd = end;
    mUpperFixed = fixed;
    return *this;
}

// --- elements ---------------------------------------------------------------------------------

QZ_TAny& QZ_TArray::operator[](int i) {
    // Writing or merely reading outside the bounds through this overload grows a free end: on an
    // empty array at 0, index 5 creates elements 0 to 5, the first five of them empty. The
    // reference lasts only until the slots next move to another block.
    if (i < mLowerBound) {
        if (mLowerFixed) {
            QZ_THROW(QZ_EOutOfBoundsOfArray);
        }
        SetLowerBound(i, false);
    }
    if (i >= mUpperEnd) {
        if (mUpperFixed) {
            QZ_THROW(QZ_EOutOfBoundsOfArray);
        }
        SetUpperBound(i, false);
    }
    return Slot(i);
}

QZ_TAny const& QZ_TArray::operator[](int i) const {
    // A const array cannot grow, so here an index outside the bounds throws even when the ends are
    // free.
    if (i < mLowerBound || i >= mUpperEnd) {
        QZ_THROW(QZ_EOutOfBoundsOfArray);
    }
    return Slot(i);
}

bool QZ_TArray::Contains(QZ_TAny const& value) const {
    for (long long i = mLowerBound; i < mUpperEnd; ++i) {
        if (Slot(i) == value) {
            return true;
        }
    }
    return false;
}

QZ_TArray& QZ_TArray::RemAt(int i) {
    if (i < mLowerBound || i >= mUpperEnd) {
        QZ_THROW(QZ_EOutOfBoundsOfArray);
    }
    // Each follower moves down one slot by exchanging records; the removed value ends in the
    // slot that was last.
    for (long long j = static_cast<long long>(i) + 1; j < mUpperEnd; ++j) {
        Slot(j - 1).Swap(Slot(j));
    }
    // The upper end drops by one even if it is fixed. The vacated slot stays in the window as a
    // spare, so it can still be reached to drop the removed value.
    --mUpperEnd;
    Slot(mUpperEnd) = QZ_TAny::Illegal();
    return *this;
}

bool QZ_TArray::Rem(QZ_TAny const& value) {
    // Only the first equal element goes. The loop must stop there, because RemAt has changed the
    // indices of the later elements.
    for (long long i = mLowerBound; i < mUpperEnd; ++i) {
        if (Slot(i) == value) {
            RemAt(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

QZ_TArray& QZ_TArray::operator+=(QZ_TAny const& value) {
    // At kIndexLimit the last index is already INT_MAX, so there is no int index left for another
    // element.
    if (mUpperFixed || mUpperEnd >= kIndexLimit) {
        QZ_THROW(QZ_EOutOfBoundsOfArray);
    }
    (*this)[static_cast<int>(mUpperEnd)] = value;
    return *this;
}

QZ_TArray& QZ_TArray::operator+=(QZ_TAny&& value) {
    if (mUpperFixed || mUpperEnd >= kIndexLimit) {
        QZ_THROW(QZ_EOutOfBoundsOfArray);
    }
    (*this)[static_cast<int>(mUpperEnd)] = std::move(value);
    return *this;
}

bool QZ_TArray::operator==(QZ_TArray const& other) const {
    // Equal values at different indices make different arrays, and so do empty arrays with
    // different lower bounds. The fixed flags are not compared.
    if (mLowerBound != other.mLowerBound || mUpperEnd != other.mUpperEnd) {
        return false;
    }
    for (long long i = mLowerBound; i < mUpperEnd; ++i) {
        if (!(Slot(i) == other.Slot(i))) {
            return false;
        }
    }
    return true;
}

// --- packing ----------------------------------------------------------------------------------

void QZ_TArray::QZ_Pack(QZ_IPacking& sink) const {
    // The order must match the reads in QZ_Unpack: both bounds, then both flags, then the
    // elements.
    sink << mLowerBound << static_cast<int>(mUpperEnd) << mLowerFixed << mUpperFixed;
    for (long long i = mLowerBound; i < mUpperEnd; ++i) {
        sink << static_cast<QZ_IPackable const&>(Slot(i));
    }
}

void QZ_TArray::QZ_Unpack(QZ_IUnpacking& source) {
    // The old contents are dropped before anything is read, so a failure in the four header values
    // leaves an empty array at 0 with both ends free.
    mLowerBound = 0;
    Release();
    mLowerFixed = mUpperFixed = false;

    int lower = 0;
    int upperEnd = 0;
    bool lowerFixed = false;
    bool upperFixed = false;
    source >> lower >> upperEnd >> lowerFixed >> upperFixed;
    if (upperEnd < lower) {
        QZ_THROW(QZ_EWrongPackedType);
    }
    mLowerBound = lower;
    // There is no block to free here; the call moves the empty window and the upper end to the new
    // lower bound, where the elements will be added.
    Release();
    mLowerFixed = lowerFixed;
    mUpperFixed = upperFixed;
    if (lower == upperEnd) {
        return;
    }
    // The subtraction is done in long long, because the distance between two ints can exceed an
    // int.
    source.ExpectObjects(static_cast<std::uint64_t>(static_cast<long long>(upperEnd) - lower));
    long long const windowStart = lowerFixed ? lower : Down8(lower);
    // With lower bound 3 and upper end 12, free ends give the window 0 up to 16 and fixed ends 3
    // up to 12. The spare slots above are made only after the last element has been read.
    long long const windowEnd = upperFixed ? upperEnd : Up8(upperEnd);
    // Slots are made as elements arrive; a failing element ends the array before it.
    for (long long i = lower; i < upperEnd; ++i) {
        Widen(windowStart, i + 1);
        try {
            source >> static_cast<QZ_IPackable&>(Slot(i));
        } catch (...) {
            // mUpperEnd still equals i, so the half-read slot lies outside the array; emptying it
            // drops whatever was read into it. The elements before it remain usable.
            Slot(i) = QZ_TAny::Illegal();
            throw;
        }
        mUpperEnd = i + 1;
    }
    Widen(windowStart, windowEnd);
}

QZ_IPackable* QZ_TArray::QZ_Clone(void*) const {
    return new QZ_TArray(*this);
}

QZ_IPackable* QZ_TArray::QZ_Move(void*) {
    // The new object takes over the block, leaving this array empty at 0 with both ends free.
    return new QZ_TArray(std::move(*this));
}

bool QZ_TArray::QZ_IsIdent(QZ_IPackable const& other) const {
    QZ_TArray const* array = QZ_CastTo<QZ_TArray>(&other);
    return array != nullptr && *array == *this;
}

QZ_IIterationInfo* QZ_TArray::CreateIterationInfo() const {
    // The iterator can change elements through Value and DeleteItem, hence the const_cast. It
    // keeps a plain pointer, so the array must outlive it.
    return new QZ_TArrayIterationInfo(const_cast<QZ_TArray*>(this));
}

// --- text forms -------------------------------------------------------------------------------

std::ostream& QZ_TArray::PrintOn(std::ostream& out) const {
    out << "ARRAY\n";
    out << QZ_IPrintable::Prefix() << "{\n";
    QZ_IPrintable::Indent();
    // Unlike WriteTo, this prints empty slots as well, so the listing shows the full range of
    // indices.
    for (long long i = mLowerBound; i < mUpperEnd; ++i) {
        out << QZ_IPrintable::Prefix() << "[" << i << "] = ";
        QZ_IPrintable::Indent();
        Slot(i).PrintOn(out);
        out << "\n";
        QZ_IPrintable::ReverseIndent();
    }
    QZ_IPrintable::ReverseIndent();
    out << QZ_IPrintable::Prefix() << "}";
    return out;
}

void QZ_TArray::WriteTo(QZ_THumanReadableStream& stream) const {
    // The fixed flags and empty slots after the last filled one are not written, so reading back
    // yields free ends and possibly a smaller upper bound. An empty array writes nothing, and its
    // lower bound is lost.
    for (long long i = mLowerBound; i < mUpperEnd; ++i) {
        QZ_TAny const& slot = Slot(i);
        if (i != mLowerBound) {
            if (IsEmptySlot(slot)) {
                continue;
            }
            stream << cr;
        }
        // The longest head, "[-2147483648] = ", takes 16 characters and the closing null.
        char head[32];
        std::snprintf(head, sizeof head, "[%d] = ", static_cast<int>(i));
        stream.WriteTokens(head);
        stream << indent << static_cast<QZ_IHumanReadable const&>(slot) << back;
    }
}

bool QZ_TArray::ReadFrom(QZ_THumanReadableStream& stream) {
    mLowerBound = 0;
    Release();
    mLowerFixed = mUpperFixed = false;
    long long entries = 0;
    std::uint64_t const start = stream.TextStream().BytesTaken();
    for (;;) {
        SkipWhiteSpace(stream);
        unsigned char const c = stream.Read();
        if (c == '}') {
            return true;
        }
        if (c != '[') {
            stream.SyntaxError();
        }
        int index = 0;
        stream >> index;
        Expect(stream, ']');
        Expect(stream, '=');
        QZ_TAny value;
        stream >> static_cast<QZ_IHumanReadable&>(value);
        ++entries;
        if (entries == 1) {
            // The first entry decides where the array begins; without this, a first index of 5
            // would create empty elements 0 to 4. Later entries may still extend it downward.
            mLowerBound = index;
            Release();
        } else {
            long long const low = std::min<long long>(mLowerBound, index);
            long long const high =
                std::max<long long>(mUpperEnd, static_cast<long long>(index) + 1);
            auto const read = static_cast<long long>(stream.TextStream().BytesTaken() - start);
            // Checked before the assignment below, which is what allocates the slots. With a first
            // index of 0, an entry at 100000 within 30 bytes spans 100001 slots against a limit of
            // 73216 and is refused.
            if (high - low > kTextSpanAllowance + kTextSlotsPerByte * read) {
                stream.SyntaxError();
            }
        }
        (*this)[index] = std::move(value);
    }
}

bool QZ_TArray::QZ_HRMultiLine() const {
    return Size() != 0;
}

// --- iteration --------------------------------------------------------------------------------

QZ_TArrayIterationInfo::QZ_TArrayIterationInfo() : mArray(nullptr), mIndex(0) {}

QZ_TArrayIterationInfo::QZ_TArrayIterationInfo(QZ_TArray* array) : mArray(array), mIndex(0) {
    // Moves to the first filled slot, and throws QZ_EIteratorNotInitialized if the array pointer
    // is null.
    Start();
}

QZ_TArrayIterationInfo::QZ_TArrayIterationInfo(QZ_TArrayIterationInfo const& other)
    : QZ_IInterface(),
      QZ_IIterationInfo(),
      QZ_TObject(other),
      mArray(other.mArray),
      mIndex(other.mIndex) {}

QZ_TArrayIterationInfo& QZ_TArrayIterationInfo::operator=(QZ_TArrayIterationInfo const& other) {
    mArray = other.mArray;
    mIndex = other.mIndex;
    return *this;
}

QZ_TArrayIterationInfo::~QZ_TArrayIterationInfo() = default;

QZ_TArray& QZ_TArrayIterationInfo::Array() const {
    if (mArray == nullptr) {
        QZ_THROW(QZ_EIteratorNotInitialized);
    }
    return *mArray;
}

QZ_IIterationInfo* QZ_TArrayIterationInfo::Clone() const {
    return new QZ_TArrayIterationInfo(*this);
}

// Bounds are read from the array on each call, so they may change between steps. If no slot is
// filled, the cursor stops at the upper end, which IsAfterEnd reports.
QZ_IIterationInfo& QZ_TArrayIterationInfo::Start() {
    QZ_TArray& a = Array();
    mIndex = a.mLowerBound;
    while (mIndex < a.mUpperEnd && IsEmptySlot(a.Slot(mIndex))) {
        ++mIndex;
    }
    return *this;
}

QZ_IIterationInfo& QZ_TArrayIterationInfo::End() {
    QZ_TArray& a = Array();
    // If no slot is filled, the cursor stops one below the lower bound, which needs the wider type
    // when that bound is INT_MIN.
    mIndex = a.mUpperEnd - 1;
    while (mIndex >= a.mLowerBound && IsEmptySlot(a.Slot(mIndex))) {
        --mIndex;
    }
    return *this;
}

// With elements 0 to 3 and slot 2 empty, the cursor goes from 1 to 3, then to 4, and stays at 4.
// From a place before the lower bound it enters at the first filled slot.
QZ_IIterationInfo& QZ_TArrayIterationInfo::Next() {
    QZ_TArray& a = Array();
    long long const upper = a.mUpperEnd - 1;
    if (mIndex < upper) {
        if (mIndex < a.mLowerBound) {
            return Start();
        }
        do {
            ++mIndex;
        } while (mIndex <= upper && IsEmptySlot(a.Slot(mIndex)));
    } else {
        mIndex = upper + 1;
    }
    return *this;
}

// Mirror of Next: from past the end it enters at the last filled slot, and once below the lower
// bound it stays there.
QZ_IIterationInfo& QZ_TArrayIterationInfo::Prev() {
    QZ_TArray& a = Array();
    long long const lower = a.mLowerBound;
    if (mIndex > lower) {
        if (mIndex > a.mUpperEnd - 1) {
            return End();
        }
        do {
            --mIndex;
        } while (mIndex >= lower && IsEmptySlot(a.Slot(mIndex)));
    } else {
        mIndex = lower - 1;
    }
    return *this;
}

bool QZ_TArrayIterationInfo::IsBeforeStart() const {
    QZ_TArray& a = Array();
    if (mIndex < a.mLowerBound) {
        return true;
    }
    // True as long as no filled slot lies at or below the cursor: with 0 and 1 empty and 2 filled,
    // a cursor at 1 is still before the start. A cursor past the end is first brought back to the
    // last slot, so that no slot outside the array is read.
    for (long long i = std::min(mIndex, a.mUpperEnd - 1); i >= a.mLowerBound; --i) {
        if (!IsEmptySlot(a.Slot(i))) {
            return false;
        }
    }
    return true;
}

bool QZ_TArrayIterationInfo::IsAfterEnd() const {
    QZ_TArray& a = Array();
    if (mIndex >= a.mUpperEnd) {
        return true;
    }
    // True once no filled slot lies at or above the cursor, so it becomes true right after
    // DeleteItem on the last filled slot. In an array of empty slots both this and IsBeforeStart
    // hold.
    for (long long i = std::max<long long>(mIndex, a.mLowerBound); i < a.mUpperEnd; ++i) {
        if (!IsEmptySlot(a.Slot(i))) {
            return false;
        }
    }
    return true;
}

QZ_IPackable& QZ_TArrayIterationInfo::Key() {
    QZ_TArray& a = Array();
    if (mIndex < a.mLowerBound || mIndex >= a.mUpperEnd) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    auto* key = new QZ_TAny(static_cast<int>(mIndex));
    // The key is a fresh object on each call and is handed to QZ_RegisterTemp; callers get a
    // reference and must not delete it.
    QZ_RegisterTemp(static_cast<QZ_IInterface*>(key));
    return *key;
}

QZ_TAny& QZ_TArrayIterationInfo::Value() {
    QZ_TArray& a = Array();
    if (mIndex < a.mLowerBound || mIndex >= a.mUpperEnd) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    // The bounds were checked above, so this access cannot grow the array.
    return a[static_cast<int>(mIndex)];
}

QZ_IIterationInfo& QZ_TArrayIterationInfo::DeleteItem() {
    QZ_TArray& a = Array();
    if (mIndex < a.mLowerBound || mIndex >= a.mUpperEnd) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    // Empties the slot instead of closing the gap as RemAt does, so size, other indices and the
    // cursor stay put and Next carries on from here.
    a.Slot(mIndex) = QZ_TAny::Illegal();
    return *this;
}
