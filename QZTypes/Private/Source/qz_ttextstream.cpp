#include "qz_ttextstream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <typeinfo>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "qz_exceptions.h"
#include "qz_memalloc.h"
#include "qz_pushback.h"
#include "qz_stringunits.h"
#include "qz_tblockstream.h"
#include "qz_tclass.h"
#include "qz_tdatablock.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qz_tunichar.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_ttextstream";

constexpr unsigned char kLineFeed = 0x0A;
constexpr unsigned char kCarriageReturn = 0x0D;

bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

std::uint16_t UnitOf(QZ_TUniChar c) {
    return static_cast<std::uint16_t>(c);
}

// The bytes from the position to the end of a stream whose data lie in one piece in memory.
struct InPlaceBytes {
    unsigned char const* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t position = 0;
};

// Nothing (data null) when there is no byte left: the caller's read reports that. The streams
// are of exactly these classes (FindLinePath), so their own functions are called directly.
InPlaceBytes InPlace(QZ_TMemoryStream const* memory, QZ_TBlockStream const* block) {
    InPlaceBytes bytes;
    if (memory != nullptr) {
        std::uint32_t const position = memory->QZ_TMemoryStream::Position();
        std::uint32_t const size = memory->QZ_TMemoryStream::Size();
        if (position < size) {
            bytes = {memory->QZ_TMemoryStream::Data() + position, size - position, position};
        }
    } else if (block != nullptr) {
        std::uint32_t const position = block->QZ_TBlockStream::Position();
        std::uint32_t const size = block->QZ_TBlockStream::Size();
        if (position < size) {
            bytes = {block->DataBlock().Data() + position, size - position, position};
        }
    }
    return bytes;
}

// How many bytes lie before the first line feed, carriage return or NUL (all of them when there
// is none), tested sixteen at a time where SSE2 is there.
std::uint32_t BytesBeforeLineEnd(InPlaceBytes const& in) {
    std::uint32_t i = 0;
#ifdef __SSE2__
    __m128i const lineFeed = _mm_set1_epi8(static_cast<char>(kLineFeed));
    __m128i const carriageReturn = _mm_set1_epi8(static_cast<char>(kCarriageReturn));
    __m128i const zero = _mm_setzero_si128();
    for (; in.size - i >= 16; i += 16) {
        __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in.data + i));
        __m128i const ends = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(b, lineFeed), _mm_cmpeq_epi8(b, carriageReturn)),
            _mm_cmpeq_epi8(b, zero));
        if (auto const found = static_cast<unsigned>(_mm_movemask_epi8(ends))) {
            return i + static_cast<std::uint32_t>(__builtin_ctz(found));
        }
    }
#endif
    while (i < in.size && in.data[i] != kLineFeed && in.data[i] != kCarriageReturn &&
           in.data[i] != 0) {
        ++i;
    }
    return i;
}

}  // namespace

// The units of a line, gathered in runs before they go to the string in one append; the string
// is made from the first run, so a short line costs one allocation.
class QZ_TTextStream::UnitRun {
  public:
    UnitRun() = default;
    UnitRun(UnitRun const&) = delete;
    UnitRun& operator=(UnitRun const&) = delete;

    void Add(std::uint16_t unit) {
        if (mCount == kSize) {
            Flush();
        }
        mUnits[mCount++] = unit;
    }
    // The line's length so far, gathered units included.
    std::uint32_t Length() const { return mFlushed + mCount; }
    // Where the next units go, after a flush if the run is full; room: how many fit.
    unsigned short* Tail(std::uint32_t& room) {
        if (mCount == kSize) {
            Flush();
        }
        room = kSize - mCount;
        return mUnits + mCount;
    }
    // Takes count units written at Tail.
    void Commit(std::uint32_t count) { mCount += count; }
    // The run's own room is all it has: nothing to prepare.
    void Expect(std::uint32_t) {}
    QZ_TString Take() {
        if (!mLine) {
            // No unit is 0 (a NUL ends the line): handed over as they are, without a scan.
            return QZ_TString::FromUnits(mUnits, mCount);
        }
        Flush();
        return std::move(*mLine);
    }

  private:
    void Flush() {
        if (!mLine) {
            mLine.emplace(QZ_TString::FromUnits(mUnits, mCount));
        } else if (mCount != 0) {
            // Never a 0 among the units (a NUL ends the line), so the terminator ends the run.
            mUnits[mCount] = 0;
            *mLine += mUnits;
        }
        mFlushed += mCount;
        mCount = 0;
    }

    static constexpr std::uint32_t kSize = 512;
    std::optional<QZ_TString> mLine;
    std::uint32_t mFlushed = 0;
    std::uint32_t mCount = 0;
    unsigned short mUnits[kSize + 1];
};

// The units of a line written straight into a caller's string: its buffer is reused while it
// has room and grows by doubling past that. The string is emptied first, so an exception leaves
// it empty and whole; Finish sets the length the units give.
class QZ_TTextStream::StringRun {
  public:
    explicit StringRun(QZ_TString& line) : mLine(line) {
        mLine.mLength = 0;
        if (mLine.mUnits != nullptr) {
            mLine.mUnits[0] = 0;
        }
        mLine.Touch();
    }
    StringRun(StringRun const&) = delete;
    StringRun& operator=(StringRun const&) = delete;

    void Add(std::uint16_t unit) {
        std::uint32_t room = 0;
        *Tail(room) = unit;
        ++mLength;
    }
    std::uint32_t Length() const { return mLength; }
    // Where the next units go; room: how many fit before the terminator's place (one at least).
    unsigned short* Tail(std::uint32_t& room) {
        if (mLine.mUnits == nullptr || mLength + 1 >= mLine.mCapacity) {
            Grow();
        }
        room = mLine.mCapacity - 1 - mLength;
        return mLine.mUnits + mLength;
    }
    void Commit(std::uint32_t count) { mLength += count; }
    // Room for the line about to be read from the span of bytes in memory before the first that
    // may end it: they give at least as many units as the line has (as many for ASCII), and one
    // more is room to see its end without growing. A string without a buffer yet is given one of
    // that size, so a fresh line costs one allocation.
    void Expect(std::uint32_t span) {
        std::uint64_t const need = std::uint64_t{mLength} + span + 1;
        if ((mLine.mUnits == nullptr || need >= mLine.mCapacity) && need <= 0x7FFFFFF0u) {
            Grow(static_cast<std::uint32_t>(need));
        }
    }
    void Finish() {
        if (mLine.mUnits == nullptr) {
            Grow();
        }
        mLine.mLength = mLength;
        mLine.mUnits[mLength] = 0;
    }

  private:
    // To twice the units (128 at least) or to room for `units`, whichever is more; a string
    // without a buffer gets just the room asked for.
    void Grow(std::uint32_t units = 0) {
        if (mLength > 0x7FFFFFF0u) {
            QZ_THROW(QZ_EOutOfMemory);
        }
        std::uint32_t const doubled = mLength < 64 ? 128 : mLength * 2;
        std::uint32_t const size =
            units != 0 && (mLine.mUnits == nullptr || units > doubled) ? units : doubled;
        if (mLine.mUnits == nullptr) {
            // Nothing to keep: a buffer of the size is all the string needs.
            std::uint32_t const capacity = QZ_TString::CapacityFor(size);
            mLine.mUnits = qz_detail::AllocStringUnits(capacity);
            mLine.mCapacity = capacity;
            mLine.mUnits[0] = 0;
            return;
        }
        // A move of the buffer keeps only the string's own units, so the run's units count as
        // the string's while it grows; the string stays empty to everyone else.
        mLine.mLength = mLength;
        try {
            mLine.Reserve(size);
        } catch (...) {
            mLine.mLength = 0;
            if (mLine.mUnits != nullptr) {
                mLine.mUnits[0] = 0;
            }
            throw;
        }
        mLine.mLength = 0;
    }

    QZ_TString& mLine;
    std::uint32_t mLength = 0;
};

namespace {

// A byte the run loop takes as it is: above CR (so neither NUL nor a line end) and below the
// lead bytes of sequences. Every other byte is decoded on its own.
bool IsPlain(unsigned char b) {
    return b > kCarriageReturn && b < 0xC0;
}

// Widens the run of plain bytes in [from, end) into out (room for end - from units) and answers
// where it ends. Sixteen bytes are tested and widened at a time where the vector unit allows;
// units past the run's end may be written, inside the room.
std::uint32_t WidenPlainRun(unsigned char const* __restrict data, std::uint32_t from,
                            std::uint32_t end, unsigned short* __restrict out) {
    std::uint32_t i = from;
#ifdef __SSE2__
    __m128i const zero = _mm_setzero_si128();
    __m128i const lowest = _mm_set1_epi8(static_cast<char>(kCarriageReturn + 1));
    __m128i const highest = _mm_set1_epi8(static_cast<char>(0xBF));
    while (end - i >= 16) {
        __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (i - from)),
                         _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (i - from) + 8),
                         _mm_unpackhi_epi8(bytes, zero));
        // Plain: not below CR + 1 and not above 0xBF, compared without sign.
        __m128i const plain = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(bytes, lowest), bytes),
                                            _mm_cmpeq_epi8(_mm_min_epu8(bytes, highest), bytes));
        auto const stops = static_cast<unsigned>(~_mm_movemask_epi8(plain)) & 0xFFFFu;
        if (stops != 0) {
            return i + static_cast<std::uint32_t>(__builtin_ctz(stops));
        }
        i += 16;
    }
#endif
    while (i < end && IsPlain(data[i])) {
        out[i - from] = data[i];
        ++i;
    }
    return i;
}

// The bytes of the line end at in.data[span] that can be settled in place: a line feed or a NUL
// (1), a carriage return and a line feed (2); 0 for a lone carriage return, whose follower is
// read again, and at the end of the data.
std::uint32_t LineEndAt(InPlaceBytes const& in, std::uint32_t span) {
    if (span >= in.size) {
        return 0;
    }
    unsigned char const end = in.data[span];
    if (end == kLineFeed || end == 0) {
        return 1;
    }
    return span + 1 < in.size && in.data[span + 1] == kLineFeed ? 2 : 0;
}

// Decodes the bytes [0, span), none of them a line feed, carriage return or NUL, as ReadChar
// does, into out (room for span units): ASCII sixteen bytes at a time where SSE2 is there,
// complete two- and three-byte sequences as their units, every other byte as itself. Stops in
// front of a lead byte whose sequence is cut (by the span's end too) or decodes to a unit that
// may end a line, which the character loop settles; answers the bytes taken, units the units.
std::uint32_t DecodeSpan(unsigned char const* data, std::uint32_t span, unsigned short* out,
                         std::uint32_t& units) {
    std::uint32_t i = 0;
    std::uint32_t n = 0;
    while (i < span) {
#ifdef __SSE2__
        if (span - i >= 16) {
            // All sixteen widened; those up to the first byte outside ASCII are kept.
            __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + i));
            __m128i const zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n + 8),
                             _mm_unpackhi_epi8(bytes, zero));
            auto const high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
            if (high == 0) {
                i += 16;
                n += 16;
                continue;
            }
            auto const ascii = static_cast<std::uint32_t>(__builtin_ctz(high));
            i += ascii;
            n += ascii;
        }
#endif
        unsigned char const a = data[i];
        if (a < 0xC0 || a > 0xEF) {
            out[n++] = a;
            ++i;
            continue;
        }
        std::uint16_t u = 0;
        std::uint32_t length = 0;
        if (a <= 0xDF) {
            if (span - i < 2 || !IsContinuation(data[i + 1])) {
                break;
            }
            u = static_cast<std::uint16_t>(((a & 0x1F) << 6) | (data[i + 1] & 0x3F));
            length = 2;
        } else {
            if (span - i < 3 || !IsContinuation(data[i + 1]) || !IsContinuation(data[i + 2])) {
                break;
            }
            u = static_cast<std::uint16_t>(((a & 0x0F) << 12) | ((data[i + 1] & 0x3F) << 6) |
                                           (data[i + 2] & 0x3F));
            length = 3;
        }
        if (u == 0 || u == kLineFeed || u == kCarriageReturn) {
            break;
        }
        out[n++] = u;
        i += length;
    }
    units = n;
    return i;
}

// Scans a line's characters decoded as ReadChar does, as far as they can be settled without
// pushing back: up to the terminator (consumed; a line feed byte counted) or the length limit,
// true then; or false in front of a carriage return or of a lead byte whose sequence is not
// complete here. used: the bytes taken.
template <class Run>
bool ScanPlain(InPlaceBytes const& in, std::uint32_t max, Run& run, std::uint32_t& used,
               std::uint32_t& lineNr) {
    unsigned char const* const data = in.data;
    std::uint32_t const size = in.size;
    std::uint32_t i = 0;
    // Most lines are settled in one pass over the bytes before the line's end.
    std::uint32_t const span = BytesBeforeLineEnd(in);
    if (span < max - (max > run.Length() ? run.Length() : max)) {
        run.Expect(span);
        std::uint32_t room = 0;
        unsigned short* const out = run.Tail(room);
        if (room > span) {
            std::uint32_t units = 0;
            i = DecodeSpan(data, span, out, units);
            run.Commit(units);
            std::uint32_t const end = i == span ? LineEndAt(in, span) : 0;
            if (end != 0) {
                // A line feed counts, alone or after a carriage return; a NUL does not.
                lineNr += data[span] != 0 ? 1 : 0;
                used = span + end;
                return true;
            }
            // A sequence the scan below settles (or leaves to the character path), a lone
            // carriage return or the end of the data.
        }
    }
    for (;;) {
        // The run of bytes that stand for themselves and cannot end the line, widened in a
        // loop of its own; at most as many as the limit still lets in (one at least).
        std::uint32_t room = 0;
        unsigned short* const out = run.Tail(room);
        std::uint32_t const length = run.Length();
        std::uint32_t const allowed = max > length ? max - length : 1;
        std::uint32_t const stop = size - i < room ? size : i + room;
        std::uint32_t const end = stop - i > allowed ? i + allowed : stop;
        std::uint32_t const j = WidenPlainRun(data, i, end, out);
        std::uint32_t const k = j - i;
        i = j;
        run.Commit(k);
        if (k != 0 && run.Length() >= max) {
            used = i;
            return true;
        }
        if (i == size) {
            used = i;
            return false;
        }
        if (i == stop) {
            continue;
        }
        unsigned char const a = data[i];
        std::uint16_t u = a;
        std::uint32_t bytes = 1;
        if (a >= 0xC0 && a <= 0xEF) {
            if (a <= 0xDF) {
                if (size - i < 2 || !IsContinuation(data[i + 1])) {
                    used = i;
                    return false;
                }
                u = static_cast<std::uint16_t>(((a & 0x1F) << 6) | (data[i + 1] & 0x3F));
                bytes = 2;
            } else {
                if (size - i < 3 || !IsContinuation(data[i + 1]) || !IsContinuation(data[i + 2])) {
                    used = i;
                    return false;
                }
                u = static_cast<std::uint16_t>(((a & 0x0F) << 12) | ((data[i + 1] & 0x3F) << 6) |
                                               (data[i + 2] & 0x3F));
                bytes = 3;
            }
        }
        if (u == kCarriageReturn) {
            used = i;
            return false;
        }
        i += bytes;
        if (u == 0 || u == kLineFeed) {
            // Only a line feed byte counts; an overlong form of it ends the line uncounted.
            if (a == kLineFeed) {
                ++lineNr;
            }
            used = i;
            return true;
        }
        run.Add(u);
        if (run.Length() >= max) {
            used = i;
            return true;
        }
    }
}

}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TTextStream, QZ_TObject, QZ_IStream)

QZ_TString const QZ_TTextStream::sWhiteSpace = QZ_TString::Prepared(QZ_TString(" \t\n\r", 4));

QZ_TTextStream::QZ_TTextStream() = default;

QZ_TTextStream::QZ_TTextStream(QZ_IStream& stream) : mStream(&stream) {}

QZ_TTextStream::~QZ_TTextStream() {
    QZ_Free(mUnreadBuffer);
}

QZ_TTextStream& QZ_TTextStream::operator=(QZ_IStream& stream) {
    if (&stream == static_cast<QZ_IStream*>(this)) {
        return *this;
    }
    mStream = &stream;
    mLinePath = LinePath::kUnknown;
    mLineNr = 0;
    mUnreadCount = 0;
    return *this;
}

// A subclass may read characters its own way, and only the library's memory-backed classes are
// known to read as their bytes lie (by exact type: a subclass of theirs may differ, and one
// declared without a class name of its own would still answer the base's name).
void QZ_TTextStream::FindLinePath() {
    mMemory = nullptr;
    mBlock = nullptr;
    if (typeid(*this) != typeid(QZ_TTextStream)) {
        mLinePath = LinePath::kByCharacter;
        return;
    }
    if (typeid(*mStream) == typeid(QZ_TMemoryStream)) {
        mMemory = QZ_CastTo<QZ_TMemoryStream>(mStream);
    } else if (typeid(*mStream) == typeid(QZ_TBlockStream)) {
        mBlock = QZ_CastTo<QZ_TBlockStream>(mStream);
    }
    mLinePath = mMemory != nullptr || mBlock != nullptr ? LinePath::kInPlace : LinePath::kByByte;
}

QZ_IStream& QZ_TTextStream::Bound() const {
    if (mStream == nullptr) {
        QZ_THROW(QZ_EStreamIsNotBound);
    }
    return *mStream;
}

// Written text has a line feed every few dozen bytes: they are counted sixteen bytes at a time
// where SSE2 is there rather than searched for one by one.
void QZ_TTextStream::CountLineFeeds(void const* bytes, std::uint32_t count) {
    auto const* p = static_cast<unsigned char const*>(bytes);
    std::uint32_t i = 0;
    std::uint32_t found = 0;
#ifdef __SSE2__
    // Byte lanes count up to 255 matches each before they are summed.
    __m128i const lineFeed = _mm_set1_epi8(static_cast<char>(kLineFeed));
    __m128i const zero = _mm_setzero_si128();
    while (count - i >= 16) {
        std::uint32_t const blocks = std::min<std::uint32_t>((count - i) / 16, 255);
        __m128i lanes = zero;
        for (std::uint32_t b = 0; b < blocks; ++b, i += 16) {
            __m128i const chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(chunk, lineFeed));
        }
        __m128i const sums = _mm_sad_epu8(lanes, zero);
        found += static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    }
#endif
    for (; i < count; ++i) {
        found += p[i] == kLineFeed ? 1 : 0;
    }
    mLineNr += found;
}

void QZ_TTextStream::Push(unsigned char byte) {
    if (!qz_detail::PushBack(mUnreadBuffer, mUnreadCapacity, mUnreadCount, byte)) {
        QZ_THROW(QZ_EOutOfMemory);
    }
    if (byte == kLineFeed && mLineNr > 0) {
        --mLineNr;
    }
}

bool QZ_TTextStream::Close() {
    QZ_IStream& s = Bound();
    mUnreadCount = 0;
    return s.Close();
}

bool QZ_TTextStream::Flush() {
    return Bound().Flush();
}

bool QZ_TTextStream::Readable() const {
    return mStream != nullptr && mStream->Readable();
}

bool QZ_TTextStream::Writable() const {
    return mStream != nullptr && mStream->Writable();
}

bool QZ_TTextStream::Markable() const {
    return mStream != nullptr && mStream->Markable();
}

bool QZ_TTextStream::Seekable() const {
    return mStream != nullptr && mStream->Seekable();
}

std::uint32_t QZ_TTextStream::Available() const {
    std::uint64_t const n = std::uint64_t{Bound().Available()} + mUnreadCount;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

// Pushed-back bytes are counted exactly, so the answer is the bound stream's.
bool QZ_TTextStream::AvailableIsExact() const {
    return mStream != nullptr && mStream->AvailableIsExact();
}

unsigned char QZ_TTextStream::Read() {
    if (mUnreadCount == 0 && mLinePath == LinePath::kInPlace && mMemory != nullptr) {
        // The memory stream's own read, without the call through its interface.
        if (unsigned char const* const p = mMemory->ReadWindow(1)) {
            ++mBytesTaken;
            if (*p == kLineFeed) {
                ++mLineNr;
            }
            return *p;
        }
    }
    QZ_IStream& s = Bound();
    unsigned char b;
    if (mUnreadCount > 0) {
        b = mUnreadBuffer[--mUnreadCount];
    } else {
        b = s.Read();
        ++mBytesTaken;
    }
    if (b == kLineFeed) {
        ++mLineNr;
    }
    return b;
}

QZ_IStream& QZ_TTextStream::Read(void* buffer, std::uint32_t count) {
    QZ_IStream& s = Bound();
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t const taken = qz_detail::TakePushedBack(mUnreadBuffer, mUnreadCount, out, count);
    CountLineFeeds(out, taken);
    if (taken < count) {
        s.Read(out + taken, count - taken);
        mBytesTaken += count - taken;
        CountLineFeeds(out + taken, count - taken);
    }
    return *this;
}

std::uint32_t QZ_TTextStream::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    QZ_IStream& s = Bound();
    if (max == 0) {
        return 0;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t taken = qz_detail::TakePushedBack(mUnreadBuffer, mUnreadCount, out, max);
    CountLineFeeds(out, taken);
    if (taken < max) {
        std::uint32_t const n = s.Read(out + taken, taken >= min ? 0 : min - taken, max - taken);
        mBytesTaken += n;
        CountLineFeeds(out + taken, n);
        taken += n;
    }
    return taken;
}

QZ_TUniChar QZ_TTextStream::ReadChar() {
    unsigned char const a = Read();
    // A byte that cannot start a two- or three-byte sequence stands for itself whatever
    // follows, so nothing more is read for it (and a last such byte is not lost at the end).
    if (a < 0xC0 || a > 0xEF) {
        return QZ_TUniChar(static_cast<std::uint16_t>(a));
    }
    unsigned char const c = Read();
    if (IsContinuation(c)) {
        if (a <= 0xDF) {
            return QZ_TUniChar(static_cast<std::uint16_t>(((a & 0x1F) << 6) | (c & 0x3F)));
        }
        unsigned char const e = Read();
        if (IsContinuation(e)) {
            return QZ_TUniChar(
                static_cast<std::uint16_t>(((a & 0x0F) << 12) | ((c & 0x3F) << 6) | (e & 0x3F)));
        }
        Push(e);
    }
    Push(c);
    return QZ_TUniChar(static_cast<std::uint16_t>(a));
}

QZ_TTextStream& QZ_TTextStream::Unread(unsigned char byte) {
    Push(byte);
    return *this;
}

QZ_TTextStream& QZ_TTextStream::Unread(void const* bytes, std::uint32_t count) {
    auto const* p = static_cast<unsigned char const*>(bytes);
    for (std::uint32_t i = count; i > 0; --i) {
        Push(p[i - 1]);
    }
    return *this;
}

QZ_TTextStream& QZ_TTextStream::Unread(QZ_TUniChar c) {
    std::uint16_t const u = UnitOf(c);
    unsigned char bytes[3];
    std::uint32_t n = 0;
    if (u == 0) {
        return *this;
    }
    if (u < 0x80) {
        bytes[n++] = static_cast<unsigned char>(u);
    } else if (u < 0x800) {
        bytes[n++] = static_cast<unsigned char>(0xC0 | (u >> 6));
        bytes[n++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else {
        bytes[n++] = static_cast<unsigned char>(0xE0 | (u >> 12));
        bytes[n++] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
        bytes[n++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
    return Unread(bytes, n);
}

bool QZ_TTextStream::Skip(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        Read();
    }
    return true;
}

QZ_IStream& QZ_TTextStream::Write(unsigned char byte) {
    QZ_IStream& s = Bound();
    mUnreadCount = 0;
    s.Write(byte);
    if (byte == kLineFeed) {
        ++mLineNr;
    }
    return *this;
}

QZ_IStream& QZ_TTextStream::Write(void const* buffer, std::uint32_t count) {
    QZ_IStream& s = Bound();
    mUnreadCount = 0;
    CountLineFeeds(buffer, count);
    s.Write(buffer, count);
    return *this;
}

QZ_TTextStream& QZ_TTextStream::operator<<(char const* text) {
    QZ_IStream& s = Bound();
    mUnreadCount = 0;
    if (text == nullptr) {
        return *this;
    }
    auto const length = static_cast<std::uint32_t>(std::strlen(text));
    CountLineFeeds(text, length);
    s.Write(text, length);
    return *this;
}

QZ_IStream& QZ_TTextStream::Mark(unsigned char id, std::uint32_t limit) {
    Bound().Mark(id, limit);
    return *this;
}

QZ_IStream& QZ_TTextStream::ClearMark(unsigned char id) {
    Bound().ClearMark(id);
    return *this;
}

QZ_IStream& QZ_TTextStream::Rewind(unsigned char id) {
    QZ_IStream& s = Bound();
    mUnreadCount = 0;
    s.Rewind(id);
    mLineNr = 0;
    return *this;
}

std::uint32_t QZ_TTextStream::Position() const {
    return Bound().Position();
}

std::uint32_t QZ_TTextStream::Seek(std::uint32_t position) {
    QZ_IStream& s = Bound();
    mUnreadCount = 0;
    mLineNr = 0;
    return s.Seek(position);
}

// ---------------------------------------------------------------------------------------------
// Text readers. The end of the data ends a non-empty result quietly.

// What ReadToken and the span readers share: the characters the test takes, up to max of them;
// a NUL ends a non-empty result and is skipped before it, as is leading white space the test
// refuses; the first other refused character stays unread. ASCII in memory is settled in place.
template <class Run, class Takes>
void QZ_TTextStream::ReadRun(std::uint32_t max, Takes takes, Run& run) {
    if (mLinePath == LinePath::kUnknown && mStream != nullptr) {
        FindLinePath();
    }
    try {
        for (;;) {
            if (mUnreadCount == 0 && mLinePath == LinePath::kInPlace &&
                TakeAsciiInPlace(max, takes, run)) {
                break;
            }
            QZ_TUniChar const c = ReadChar();
            if (UnitOf(c) == 0) {
                if (run.Length() > 0) {
                    break;
                }
                continue;
            }
            if (takes(c)) {
                run.Add(UnitOf(c));
                if (run.Length() >= max) {
                    break;
                }
                continue;
            }
            if (run.Length() == 0 && c.IsSpace()) {
                continue;
            }
            Unread(c);
            break;
        }
    } catch (QZ_EStreamEndReached const&) {
        if (run.Length() == 0) {
            throw;
        }
    }
}

template <class Takes>
QZ_TString QZ_TTextStream::ReadRun(std::uint32_t max, Takes takes) {
    UnitRun run;
    ReadRun(max, takes, run);
    return run.Take();
}

// Counts what a run would hold, for readers that only read past it.
class QZ_TTextStream::SkippedRun {
  public:
    void Add(std::uint16_t) { ++mLength; }
    std::uint32_t Length() const { return mLength; }

  private:
    std::uint32_t mLength = 0;
};

// The character loop above over the ASCII bytes in place, each read and, when refused, pushed
// back just as there, so position, count of bytes taken and line number come out the same.
// True when the run ended; false in front of a byte that is not ASCII or at the end of the data.
template <class Run, class Takes>
bool QZ_TTextStream::TakeAsciiInPlace(std::uint32_t max, Takes const& takes, Run& run) {
    InPlaceBytes const in = InPlace(mMemory, mBlock);
    if (in.data == nullptr) {
        return false;
    }
    std::uint32_t i = 0;
    bool ended = false;
    bool refused = false;
    while (i < in.size && in.data[i] < 0x80) {
        unsigned char const b = in.data[i++];
        if (b == 0) {
            if (run.Length() > 0) {
                ended = true;
                break;
            }
            continue;
        }
        QZ_TUniChar const c(static_cast<std::uint16_t>(b));
        if (takes(c)) {
            run.Add(b);
            if (run.Length() >= max) {
                ended = true;
                break;
            }
            continue;
        }
        if (run.Length() == 0 && c.IsSpace()) {
            continue;
        }
        ended = true;
        refused = true;
        break;
    }
    CountLineFeeds(in.data, i);
    mStream->Seek(in.position + i);
    mBytesTaken += i;
    if (refused) {
        Push(in.data[i - 1]);
    }
    return ended;
}

// BytesInPlace for everything but a memory stream known in place: the path is found out first,
// a block stream's bytes are given through its interface.
unsigned char const* QZ_TTextStream::OtherBytesInPlace(std::uint32_t& count) {
    count = 0;
    if (mUnreadCount != 0 || mStream == nullptr) {
        return nullptr;
    }
    if (mLinePath == LinePath::kUnknown) {
        FindLinePath();
        return BytesInPlace(count);
    }
    if (mLinePath != LinePath::kInPlace || mMemory != nullptr) {
        return nullptr;
    }
    InPlaceBytes const in = InPlace(mMemory, mBlock);
    count = in.size;
    return in.data;
}

void QZ_TTextStream::TakeOtherInPlace(std::uint32_t count, std::uint32_t lineFeeds) {
    if (count == 0) {
        return;
    }
    InPlaceBytes const in = mLinePath == LinePath::kInPlace && mMemory == nullptr
                                ? InPlace(nullptr, mBlock)
                                : InPlaceBytes{};
    if (in.size < count) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    mStream->Seek(in.position + count);
    mLineNr += lineFeeds;
    mBytesTaken += count;
}

QZ_TString QZ_TTextStream::ReadToken(QZ_TString const& set) {
    return ReadToken(kNoLimit, set);
}

namespace {

// The ASCII units among a set's (or among their lowered forms), so that the readers' tests
// settle an ASCII character without searching the set for it.
class AsciiMembers {
  public:
    AsciiMembers(QZ_TString const& set, bool lowered) {
        // Read directly: the set may be a constant that other threads read at the same time.
        auto const* const units = static_cast<QZ_TUniChar const*>(set);
        for (std::uint32_t i = 0; i < set.Length(); ++i) {
            unsigned short const u = lowered ? Unicode_ToLower(units[i].Unit()) : units[i].Unit();
            if (u < 0x80) {
                mBits[u >> 6] |= std::uint64_t{1} << (u & 63);
            }
        }
    }
    // For u below 0x80.
    bool Has(unsigned short u) const { return ((mBits[u >> 6] >> (u & 63)) & 1) != 0; }

  private:
    std::uint64_t mBits[2] = {0, 0};
};

}  // namespace

QZ_TString QZ_TTextStream::ReadToken(std::uint32_t max, QZ_TString const& set) {
    AsciiMembers const members(set, false);
    return ReadRun(max, [&set, &members](QZ_TUniChar c) {
        return c.Unit() < 0x80 ? !members.Has(c.Unit()) : set.Find(c, 0, false) < 0;
    });
}

QZ_TString QZ_TTextStream::ReadSpan(QZ_TString const& set) {
    return ReadSpan(kNoLimit, set);
}

QZ_TString QZ_TTextStream::ReadSpan(std::uint32_t max, QZ_TString const& set) {
    AsciiMembers const members(set, false);
    return ReadRun(max, [&set, &members](QZ_TUniChar c) {
        return c.Unit() < 0x80 ? members.Has(c.Unit()) : set.Find(c, 0, false) >= 0;
    });
}

void QZ_TTextStream::SkipSpan(QZ_TString const& set) {
    AsciiMembers const members(set, false);
    SkippedRun run;
    ReadRun(
        kNoLimit,
        [&set, &members](QZ_TUniChar c) {
            return c.Unit() < 0x80 ? members.Has(c.Unit()) : set.Find(c, 0, false) >= 0;
        },
        run);
}

namespace {

bool IsWhiteSpaceByte(unsigned char b) {
    return b == ' ' || b == '\t' || b == kLineFeed || b == kCarriageReturn;
}

// Not white space of any kind, not NUL, not part of a sequence: a byte that ends a span of
// white space wherever it stands.
bool IsPrintableAscii(unsigned char b) {
    return b > ' ' && b < 0x7F;
}

}  // namespace

// The outcome SkipSpan's loop reaches when the white space (pushed back or in memory) ends at
// a printable ASCII byte: the white space taken, that byte read and pushed back again. Anything
// else (a NUL, other space, a byte outside ASCII, the end of the data) is left to SkipSpan from
// the start, nothing taken before.
void QZ_TTextStream::SkipWhiteSpace() {
    if (mStream == nullptr) {
        SkipSpan(sWhiteSpace);
        return;
    }
    if (mLinePath == LinePath::kUnknown) {
        FindLinePath();
    }
    std::uint32_t pending = mUnreadCount;
    std::uint32_t lineFeeds = 0;
    while (pending > 0 && IsWhiteSpaceByte(mUnreadBuffer[pending - 1])) {
        lineFeeds += mUnreadBuffer[--pending] == kLineFeed ? 1 : 0;
    }
    if (pending > 0) {
        if (IsPrintableAscii(mUnreadBuffer[pending - 1])) {
            mUnreadCount = pending;
            mLineNr += lineFeeds;
            return;
        }
    } else if (mLinePath == LinePath::kInPlace) {
        InPlaceBytes const in = InPlace(mMemory, mBlock);
        std::uint32_t i = 0;
        while (i < in.size && IsWhiteSpaceByte(in.data[i])) {
            lineFeeds += in.data[i++] == kLineFeed ? 1 : 0;
        }
        if (i < in.size && IsPrintableAscii(in.data[i])) {
            mUnreadCount = 0;
            mLineNr += lineFeeds;
            mStream->Seek(in.position + i + 1);
            mBytesTaken += i + 1;
            Push(in.data[i]);
            return;
        }
    }
    SkipSpan(sWhiteSpace);
}

QZ_TString QZ_TTextStream::ReadNCSpan(QZ_TString const& set) {
    return ReadNCSpan(kNoLimit, set);
}

QZ_TString QZ_TTextStream::ReadNCSpan(std::uint32_t max, QZ_TString const& set) {
    // The set's units are lowered as they are compared, which is the test against a lowered
    // copy of the set without making one for every call. The unit buffer is read directly: the
    // set may be a constant that other threads read at the same time.
    auto const* const units = static_cast<QZ_TUniChar const*>(set);
    std::uint32_t const count = set.Length();
    AsciiMembers const members(set, true);
    return ReadRun(max, [units, count, &members](QZ_TUniChar c) {
        unsigned short const lowered = c.ToLower().Unit();
        if (lowered < 0x80) {
            return members.Has(lowered);
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            if (Unicode_ToLower(units[i].Unit()) == lowered) {
                return true;
            }
        }
        return false;
    });
}

// Most lines are plain bytes in memory: those are scanned in place and appended in runs. Whatever
// the scan cannot settle by itself (a carriage return, a sequence cut by the end of the data or
// not completed, pushed-back bytes, a subclass with readers of its own) takes the
// character-by-character path below, so both give the same line, position and line count.
QZ_TString QZ_TTextStream::ReadLine(std::uint32_t max) {
    if (mLinePath == LinePath::kUnknown && mStream != nullptr) {
        FindLinePath();
    }
    if (mLinePath != LinePath::kInPlace) {
        UnitRun run;
        ReadLineInto(max, run);
        return run.Take();
    }
    // In memory the line is widened straight into a string made for it: most lines are settled
    // at once from the span of bytes before their end; whatever that cannot settle, the general
    // reader takes from the start, in the string's buffer.
    auto const fresh = [this, max] {
        QZ_TString line{QZ_TString::NoBuffer{}};
        InPlaceBytes const bytes = mUnreadCount == 0 ? InPlace(mMemory, mBlock) : InPlaceBytes{};
        std::uint32_t const span = bytes.data != nullptr ? BytesBeforeLineEnd(bytes) : max;
        if (span < max) {
            std::uint32_t const capacity = QZ_TString::CapacityFor(span + 1);
            line.mUnits = qz_detail::AllocStringUnits(capacity);
            line.mCapacity = capacity;
            std::uint32_t units = 0;
            std::uint32_t const end = DecodeSpan(bytes.data, span, line.mUnits, units) == span
                                          ? LineEndAt(bytes, span)
                                          : 0;
            line.mUnits[end != 0 ? units : 0] = 0;
            line.Touch();
            if (end != 0) {
                line.mLength = units;
                mLineNr += bytes.data[span] != 0 ? 1 : 0;
                if (mMemory != nullptr) {
                    mMemory->QZ_TMemoryStream::Seek(bytes.position + span + end);
                } else {
                    mBlock->QZ_TBlockStream::Seek(bytes.position + span + end);
                }
                mBytesTaken += span + end;
                return line;
            }
        }
        StringRun run(line);
        ReadLineInto(max, run);
        run.Finish();
        return line;
    };
    return fresh();
}

QZ_TString& QZ_TTextStream::ReadLine(QZ_TString& line, std::uint32_t max) {
    if (mLinePath == LinePath::kUnknown && mStream != nullptr) {
        FindLinePath();
    }
    if (mLinePath == LinePath::kByCharacter) {
        // A subclass's own line reader decides what a line is.
        line.Truncate(0);
        line = ReadLine(max);
        return line;
    }
    StringRun run(line);
    ReadLineInto(max, run);
    run.Finish();
    return line;
}

template <class Run>
void QZ_TTextStream::ReadLineInto(std::uint32_t max, Run& run) {
    if (mLinePath == LinePath::kUnknown && mStream != nullptr) {
        FindLinePath();
    }
    try {
        for (;;) {
            if (mUnreadCount == 0 && mLinePath == LinePath::kInPlace) {
                InPlaceBytes const bytes = InPlace(mMemory, mBlock);
                if (bytes.data != nullptr) {
                    std::uint32_t used = 0;
                    bool const ended = ScanPlain(bytes, max, run, used, mLineNr);
                    if (mMemory != nullptr) {
                        mMemory->QZ_TMemoryStream::Seek(bytes.position + used);
                    } else {
                        mBlock->QZ_TBlockStream::Seek(bytes.position + used);
                    }
                    mBytesTaken += used;
                    if (ended) {
                        break;
                    }
                }
            } else if (mUnreadCount == 0 && mLinePath == LinePath::kByByte &&
                       ReadPlainBytes(max, run)) {
                break;
            }
            QZ_TUniChar const c = ReadChar();
            std::uint16_t const u = UnitOf(c);
            if (u == 0 || u == kLineFeed) {
                break;
            }
            if (u == kCarriageReturn) {
                // A lone carriage return ends the line too; what follows it is read again.
                QZ_TUniChar const next = ReadChar();
                if (UnitOf(next) != kLineFeed) {
                    Unread(next);
                }
                break;
            }
            run.Add(u);
            if (run.Length() >= max) {
                break;
            }
        }
    } catch (QZ_EStreamEndReached const&) {
        if (run.Length() == 0) {
            throw;
        }
    }
}

// One byte at a time from a stream that is not in memory; a byte that may start a sequence or
// a carriage return is pushed back for the character path. True when the line ended.
template <class Run>
bool QZ_TTextStream::ReadPlainBytes(std::uint32_t max, Run& run) {
    for (;;) {
        unsigned char const b = mStream->Read();
        ++mBytesTaken;
        if (b == kLineFeed) {
            ++mLineNr;
            return true;
        }
        if (b == 0) {
            return true;
        }
        if (b == kCarriageReturn || (b >= 0xC0 && b <= 0xEF)) {
            Push(b);
            return false;
        }
        run.Add(b);
        if (run.Length() >= max) {
            return true;
        }
    }
}

std::uint32_t QZ_TTextStream::LineNr() const {
    return mLineNr;
}
