// Search, extraction, editing, case mapping and the wildcard matcher of QZ_TString. Nothing here
// raises by itself: malformed UTF-8 arguments raise while they are converted to strings.
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "qz_memalloc.h"
#include "qz_stringunits.h"
#include "qz_tstring.h"

namespace {

// Start of a forward range: a negative position counts from the end, and stays at 0 below it.
inline std::int64_t FromEnd(int from, std::uint32_t length) {
    if (from >= 0) {
        return from;
    }
    std::int64_t const k = std::int64_t{from} + length;
    return k > 0 ? k : 0;
}

// The first position in [from, to) holding unit u, or to; eight units at a time where the vector
// unit allows.
inline std::int64_t FirstUnitAt(unsigned short const* s, std::int64_t from, std::int64_t to,
                                unsigned short u) {
#ifdef __SSE2__
    __m128i const wanted = _mm_set1_epi16(static_cast<short>(u));
    while (to - from >= 8) {
        __m128i const units = _mm_loadu_si128(reinterpret_cast<__m128i const*>(s + from));
        auto const hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, wanted)));
        if (hits != 0) {
            return from + (__builtin_ctz(hits) >> 1);
        }
        from += 8;
    }
#endif
    while (from < to && s[from] != u) {
        ++from;
    }
    return from;
}

// Whether the n units of what match at s, whose first unit already matched. Equal units that
// are both 0 end the comparison as a match: what matches up to its first NUL unit, which must
// meet a NUL unit of the text. So a mismatch is a match after all when the units compared
// equal before it hold a NUL, and what is never scanned for one in advance.
inline bool MatchesHere(unsigned short const* s, unsigned short const* what, std::int64_t n) {
    std::int64_t k = 1;
    while (k < n && s[k] == what[k]) {
        ++k;
    }
    if (k == n) {
        return true;
    }
    for (std::int64_t j = 0; j < k; ++j) {
        if (what[j] == 0) {
            return true;
        }
    }
    return false;
}

inline std::uint32_t UnitsBeforeNul(unsigned short const* s, std::uint32_t from, std::uint32_t to) {
    std::uint32_t i = from;
    while (i < to && s[i] != 0) {
        ++i;
    }
    return i - from;
}

}  // namespace

// Builds the results of the editing operations in one growing buffer.
class QZ_TStringBuilder {
  public:
    explicit QZ_TStringBuilder(std::uint32_t hint) : mCapacity(QZ_TString::CapacityFor(hint)) {
        mUnits = qz_detail::AllocStringUnits(mCapacity);
    }
    QZ_TStringBuilder(QZ_TStringBuilder const&) = delete;
    QZ_TStringBuilder& operator=(QZ_TStringBuilder const&) = delete;
    ~QZ_TStringBuilder() { qz_detail::FreeStringUnits(mUnits, mCapacity); }

    void Add(unsigned short const* units, std::uint32_t n) {
        Grow(n);
        if (n != 0) {
            std::memcpy(mUnits + mLength, units, std::size_t{n} * 2);
        }
        mLength += n;
    }
    void Add(unsigned short unit) {
        Grow(1);
        mUnits[mLength++] = unit;
    }
    QZ_TString Finish() {
        unsigned short* units = mUnits;
        mUnits = nullptr;
        return QZ_TString::FromBuilt(units, mLength, mCapacity);
    }

    // What a replacement function answers for a unit: kKeep, kDrop, or the unit to put instead.
    static constexpr int kKeep = -1;
    static constexpr int kDrop = -2;

    // s with each unit from position from on replaced as replacement(unit) says; after max
    // replacements or drops (0: no limit) the rest stays as it is.
    template <class Replacement>
    static QZ_TString ReplaceUnits(QZ_TString const& s, int from, unsigned int max,
                                   Replacement replacement) {
        std::int64_t const start = FromEnd(from, s.mLength);
        if (start >= s.mLength) {
            return s;
        }
        QZ_TStringBuilder b(s.mLength);
        auto const first = static_cast<std::uint32_t>(start);
        b.Add(s.mUnits, first);
        unsigned int done = 0;
        for (std::uint32_t i = first; i < s.mLength; ++i) {
            unsigned short const u = s.mUnits[i];
            int const r = replacement(u);
            if (r == kKeep) {
                b.Add(u);
                continue;
            }
            if (r != kDrop) {
                b.Add(static_cast<unsigned short>(r));
            }
            if (max != 0 && ++done == max) {
                b.Add(s.mUnits + i + 1, s.mLength - i - 1);
                break;
            }
        }
        return b.Finish();
    }

  private:
    void Grow(std::uint32_t n) {
        std::uint32_t const capacity = QZ_TString::CapacityFor(mLength + n);
        if (capacity > mCapacity) {
            mUnits = qz_detail::ResizeStringUnits(mUnits, mCapacity, capacity, mLength);
            mCapacity = capacity;
        }
    }

    unsigned short* mUnits;
    std::uint32_t mLength = 0;
    std::uint32_t mCapacity;
};

// ---- Search -------------------------------------------------------------------------------------

int QZ_TString::Find(QZ_TString const& what, int from, bool backward) const {
    std::int64_t const length = mLength;
    std::int64_t const n = what.mLength;
    std::int64_t const last = length - n;
    std::int64_t const start0 = FromEnd(from, mLength);
    unsigned short const* s = mUnits;
    unsigned short const* w = what.mUnits;
    if (!backward) {
        if (last < start0) {
            return -1;
        }
        if (n == 0) {
            return static_cast<int>(start0);
        }
        std::int64_t const end = last + 1;
        for (std::int64_t pos = FirstUnitAt(s, start0, end, w[0]); pos < end;
             pos = FirstUnitAt(s, pos + 1, end, w[0])) {
            if (MatchesHere(s + pos, w, n)) {
                return static_cast<int>(pos);
            }
        }
        return -1;
    }
    std::int64_t const start = std::min(start0, last);
    if (start < 0) {
        return -1;
    }
    if (n == 0) {
        return static_cast<int>(start);
    }
    for (std::int64_t pos = start; pos >= 0; --pos) {
        if (s[pos] == w[0] && MatchesHere(s + pos, w, n)) {
            return static_cast<int>(pos);
        }
    }
    return -1;
}

int QZ_TString::Find(QZ_TUniChar const& c, int from, bool backward) const {
    unsigned short const u = c.Unit();
    std::int64_t const length = mLength;
    std::int64_t const k = from < 0 ? std::int64_t{from} + length : from;
    if (!backward) {
        if (u == 0) {
            return static_cast<int>(mLength);
        }
        for (std::int64_t i = k < 0 ? 0 : k; i < length; ++i) {
            if (mUnits[i] == u) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    if (u == 0) {
        return -1;
    }
    for (std::int64_t i = k < length ? k : length - 1; i >= 0; --i) {
        if (mUnits[i] == u) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int QZ_TString::Find(char const* what, int from, bool backward) const {
    return Find(QZ_TString(what), from, backward);
}

int QZ_TString::Find(char c, int from, bool backward) const {
    return Find(QZ_TUniChar(c), from, backward);
}

int QZ_TString::Find(unsigned short c, int from, bool backward) const {
    return Find(QZ_TUniChar(c), from, backward);
}

int QZ_TString::FindChars(QZ_TString const& set, int from, bool backward) const {
    std::int64_t const length = mLength;
    std::int64_t const k = from < 0 ? std::int64_t{from} + length : from;
    auto inSet = [&](unsigned short u) { return set.Find(QZ_TUniChar(u), 0, false) >= 0; };
    if (!backward) {
        if (set.mLength == 0) {
            return static_cast<int>(mLength);
        }
        for (std::int64_t i = k < 0 ? 0 : k; i < length; ++i) {
            if (inSet(mUnits[i])) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    if (set.mLength == 0) {
        return -1;
    }
    for (std::int64_t i = std::min(k, length - 1); i >= 0; --i) {
        if (inSet(mUnits[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool QZ_TString::StartsWith(QZ_TString const& prefix, unsigned int at) const {
    if (std::int64_t{mLength} - prefix.mLength < std::int64_t{at}) {
        return false;
    }
    return prefix.mLength == 0 ||
           std::memcmp(mUnits + at, prefix.mUnits, std::size_t{prefix.mLength} * 2) == 0;
}

bool QZ_TString::EndsWith(QZ_TString const& suffix) const {
    return StartsWith(suffix, static_cast<std::uint32_t>(mLength - suffix.mLength));
}

// ---- Extraction and editing ---------------------------------------------------------------------

QZ_TString QZ_TString::Substring(int index, int count) const {
    std::int64_t const start = FromEnd(index, mLength);
    if (start >= mLength) {
        return sEmpty;
    }
    auto const s = static_cast<std::uint32_t>(start);
    std::uint32_t const rest = mLength - s;
    std::uint32_t const n = count < 0 || static_cast<std::uint32_t>(count) > rest
                                ? rest
                                : static_cast<std::uint32_t>(count);
    std::uint32_t const taken = UnitsBeforeNul(mUnits, s, s + n);
    if (taken == mLength) {
        return *this;
    }
    return QZ_TString(mUnits + s, taken);
}

QZ_TString QZ_TString::Replace(int index, int count, QZ_TString const& with) const {
    if (mLength == 0) {
        return with;
    }
    std::int64_t const start = FromEnd(index, mLength);
    if (start >= mLength) {
        return *this + with;
    }
    auto const s = static_cast<std::uint32_t>(start);
    std::uint32_t const rest = mLength - s;
    std::uint32_t const n = count < 0 || static_cast<std::uint32_t>(count) > rest
                                ? rest
                                : static_cast<std::uint32_t>(count);
    if (n == 0 && with.mLength == 0) {
        return *this;
    }
    QZ_TStringBuilder b(mLength - n + with.mLength);
    b.Add(mUnits, UnitsBeforeNul(mUnits, 0, s));
    b.Add(with.mUnits, with.mLength);
    b.Add(mUnits + s + n, UnitsBeforeNul(mUnits, s + n, mLength));
    return b.Finish();
}

QZ_TString QZ_TString::Replace(QZ_TString const& what, QZ_TString const& with, unsigned int max,
                               int from) const {
    if (mLength == 0 || what.mLength == 0) {
        return *this;
    }
    std::int64_t const start = FromEnd(from, mLength);
    if (start >= mLength) {
        return *this;
    }
    int pos = Find(what, static_cast<int>(start), false);
    if (pos < 0) {
        return *this;
    }
    QZ_TStringBuilder b(mLength);
    std::uint32_t previous = 0;
    unsigned int done = 0;
    while (pos >= 0) {
        auto const p = static_cast<std::uint32_t>(pos);
        b.Add(mUnits + previous, UnitsBeforeNul(mUnits, previous, p));
        b.Add(with.mUnits, with.mLength);
        previous = p + what.mLength;
        ++done;
        if ((max != 0 && done == max) || previous >= mLength) {
            break;
        }
        pos = Find(what, static_cast<int>(previous), false);
    }
    if (previous < mLength) {
        b.Add(mUnits + previous, UnitsBeforeNul(mUnits, previous, mLength));
    }
    return b.Finish();
}

QZ_TString QZ_TString::Replace(char const* what, char const* with, unsigned int max,
                               int from) const {
    return Replace(QZ_TString(what), QZ_TString(with), max, from);
}

QZ_TString QZ_TString::Replace(QZ_TUniChar const& what, QZ_TUniChar const& with, unsigned int max,
                               int from) const {
    unsigned short const w = what.Unit();
    // A NUL replacement removes the unit.
    int const r = with.Unit() != 0 ? int{with.Unit()} : QZ_TStringBuilder::kDrop;
    if (mLength == 0 || w == 0) {
        return *this;
    }
    return QZ_TStringBuilder::ReplaceUnits(
        *this, from, max, [&](unsigned short u) { return u == w ? r : QZ_TStringBuilder::kKeep; });
}

QZ_TString QZ_TString::ReplaceChars(QZ_TString const& chars, QZ_TString const& replacements,
                                    unsigned int max, int from) const {
    if (mLength == 0 || chars.mLength == 0) {
        return *this;
    }
    return QZ_TStringBuilder::ReplaceUnits(*this, from, max, [&](unsigned short u) {
        int const k = chars.Find(QZ_TUniChar(u), 0, false);
        if (k < 0) {
            return QZ_TStringBuilder::kKeep;
        }
        // A unit without a counterpart in replacements is dropped.
        return static_cast<std::uint32_t>(k) < replacements.mLength ? int{replacements.mUnits[k]}
                                                                    : QZ_TStringBuilder::kDrop;
    });
}

std::vector<QZ_TString> QZ_TString::Split(QZ_TString const& separator) const {
    std::vector<QZ_TString> pieces;
    if (separator.mLength == 0) {
        pieces.reserve(mLength);
        for (std::uint32_t i = 0; i < mLength; ++i) {
            pieces.push_back(Substring(static_cast<int>(i), 1));
        }
        return pieces;
    }
    int b = 0;
    for (;;) {
        int const c = Find(separator, b, false);
        pieces.push_back(Substring(b, c < 0 ? -1 : c - b));
        if (c < 0) {
            break;
        }
        b = c + static_cast<int>(separator.mLength);
    }
    return pieces;
}

QZ_TString QZ_TString::ToLower() const {
    QZ_TString result(*this);
    return result.MakeLower();
}

QZ_TString QZ_TString::ToUpper() const {
    QZ_TString result(*this);
    return result.MakeUpper();
}

QZ_TString& QZ_TString::MakeLower() {
    for (std::uint32_t i = 0; i < mLength; ++i) {
        mUnits[i] = Unicode_ToLower(mUnits[i]);
    }
    Touch();
    return *this;
}

QZ_TString& QZ_TString::MakeUpper() {
    for (std::uint32_t i = 0; i < mLength; ++i) {
        mUnits[i] = Unicode_ToUpper(mUnits[i]);
    }
    Touch();
    return *this;
}

QZ_TString QZ_TString::Trim() const {
    std::uint32_t first = 0;
    while (first < mLength && mUnits[first] <= 0x20) {
        ++first;
    }
    if (first == mLength) {
        return first == 0 ? *this : sEmpty;
    }
    std::uint32_t end = mLength;
    while (mUnits[end - 1] <= 0x20) {
        --end;
    }
    if (first == 0 && end == mLength) {
        return *this;
    }
    return Substring(static_cast<int>(first), static_cast<int>(end - first));
}

// ---- Wildcard matcher ---------------------------------------------------------------------------
//
// Patterns: an ordinary unit matches itself; '?' any one unit; '*' any run of units; [set] and
// [^set] one unit that is (not) a member, no ranges and no escapes inside, a ']' right after the
// bracket (or caret) being a member; (alt|alt|...) one alternative followed by the rest of the
// pattern; '\' makes the next unit ordinary. The text and the pattern end at their first NUL.
//
// Backtracking alone takes exponential time on patterns such as *a*a*a*a*b or (a|a)(a|a)...b
// against long text. The result of a step depends only on the text position, the pattern
// position and the chain of positions where enclosing groups resume, so failures are remembered
// by that triple, and a star that failed from text position t fails from every later one.

namespace {

struct MatchFrame {  // where matching resumes after the group just entered
    std::uint32_t resume;
    MatchFrame const* enclosing;
    std::uint32_t chain;  // the interned sequence of resume positions, 0 at the outermost level
};

class Matcher {
  public:
    Matcher(unsigned short const* text, std::uint32_t textLength, unsigned short const* pattern,
            bool ignoreCase)
        : mText(text), mTextLength(textLength), mPattern(pattern), mIgnoreCase(ignoreCase) {
        for (unsigned short const* p = pattern; *p != 0; ++p) {
            mHasGroups = mHasGroups || *p == '(';
        }
        if (mHasGroups) {
            mGroups = std::make_unique<GroupMemo>();
            mFrames.emplace();
            MapGroups();
        }
    }

    // Backtracking over an explicit stack, so that neither the length of the pattern nor the
    // number of its stars and groups is bounded by the depth of the call stack. Each entry is
    // a call in progress: a step (remembered as failed when it is left without a match), a
    // star trying its text positions, or a group trying its alternatives.
    bool Run(std::uint32_t t, std::uint32_t p, MatchFrame const* frame) {
        if (!mHasGroups && t == 0 && p == 0 && frame == nullptr) {
            return RunFlat();
        }
        for (;;) {
            Outcome outcome = Outcome::kFailed;
            StateKey const key{t, p, frame != nullptr ? frame->chain : 0};
            if (!mHasGroups) {
                outcome = Step(t, p, frame);
            } else if (mGroups->failed.count(key) == 0) {
                mStack.push_back(Entry{Entry::kStep, key.t, key.p, frame, key.chain});
                outcome = Step(t, p, frame);
            }
            if (outcome == Outcome::kMatched) {
                return true;
            }
            if (outcome == Outcome::kFailed && !Backtrack(t, p, frame)) {
                return false;
            }
        }
    }

  private:
    struct StateKey {
        std::uint32_t t, p, chain;
        bool operator==(StateKey const&) const = default;
    };
    struct StateHash {
        std::size_t operator()(StateKey const& k) const {
            std::uint64_t h = (std::uint64_t{k.t} << 32) ^ (std::uint64_t{k.p} << 12) ^ k.chain;
            h *= 0x9E3779B97F4A7C15ull;
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };

    enum class Outcome { kMatched, kFailed, kDescend };

    struct Entry {
        enum Kind { kStep, kStar, kGroup } kind;
        std::uint32_t t;  // kStep, kGroup: the text position; kStar: where the star began
        std::uint32_t p;  // kStep: the pattern position; kStar: the position after the stars;
                          // kGroup: the alternative being tried
        MatchFrame const* frame;  // kStep, kStar: the frame of the call; kGroup: the group's own
        std::uint32_t chain;      // kStep, kStar: the frame's chain
        std::uint32_t next = 0;   // kStar: the next text position to look at
        bool done = false;        // kStar: the text end has been looked at; kGroup: started
        bool literal = false;     // kStar: an ordinary unit follows
        unsigned short wanted = 0;
    };

  public:
    static bool IsSpecial(unsigned short u) {
        switch (u) {
            case '(':
            case ')':
            case '|':
            case '*':
            case '?':
            case '[':
            case '\\':
            case 0:
                return true;
            default:
                return false;
        }
    }

  private:
    unsigned short Fold(unsigned short u) const { return mIgnoreCase ? Unicode_ToUpper(u) : u; }

    // The smallest text position from which the star before pattern position q has failed.
    std::uint32_t StarFailedFrom(std::uint32_t q, std::uint32_t chain) const {
        if (chain == 0) {
            return q < mStarFailedTop.size() ? mStarFailedTop[q] : kNever;
        }
        auto const found = mGroups->starFailed.find((std::uint64_t{q} << 32) | chain);
        return found != mGroups->starFailed.end() ? found->second : kNever;
    }
    void StarFailed(std::uint32_t q, std::uint32_t chain, std::uint32_t t) {
        if (chain == 0) {
            if (mStarFailedTop.size() <= q) {
                mStarFailedTop.resize(q + 1, kNever);
            }
            mStarFailedTop[q] = std::min(mStarFailedTop[q], t);
            return;
        }
        std::uint32_t& from =
            mGroups->starFailed.try_emplace((std::uint64_t{q} << 32) | chain, t).first->second;
        from = std::min(from, t);
    }

    std::uint32_t Chain(std::uint32_t resume, MatchFrame const* enclosing) {
        std::uint64_t const key =
            (std::uint64_t{resume} << 32) | (enclosing != nullptr ? enclosing->chain : 0);
        auto const found = mGroups->chains.find(key);
        if (found != mGroups->chains.end()) {
            return found->second;
        }
        auto const id = static_cast<std::uint32_t>(mGroups->chains.size() + 1);
        mGroups->chains.emplace(key, id);
        return id;
    }

    // Position after the set that starts at p ('['), or 0 when the pattern ends inside it.
    std::uint32_t SkipSet(std::uint32_t p) const {
        std::uint32_t i = p + 1;
        if (mPattern[i] == '^') {
            ++i;
        }
        if (mPattern[i] == ']') {
            ++i;
        }
        while (mPattern[i] != ']') {
            if (mPattern[i] == 0) {
                return 0;
            }
            ++i;
        }
        return i + 1;
    }

    // One pass over the pattern, in the units the matcher reads, gives every group its end and
    // every alternative its follower, so that neither is searched again: deep nesting would
    // make that quadratic. Scan stays the reference and answers for a position never mapped.
    void MapGroups() {
        std::uint32_t n = 0;
        while (mPattern[n] != 0) {
            ++n;
        }
        mGroups->groupEnd.assign(n + 1, kNever);
        mGroups->nextAlternative.assign(n + 1, kNever);
        struct Open {
            std::uint32_t open;         // the '('
            std::uint32_t alternative;  // where the current alternative begins
        };
        std::vector<Open> open;
        std::uint32_t i = 0;
        while (mPattern[i] != 0) {
            unsigned short const c = mPattern[i];
            if (c == '(') {
                open.push_back(Open{i, i + 1});
                ++i;
            } else if (c == ')') {
                ++i;
                if (!open.empty()) {
                    mGroups->groupEnd[open.back().open] = i;
                    mGroups->nextAlternative[open.back().alternative] = 0;
                    open.pop_back();
                }
            } else if (c == '|') {
                ++i;
                if (!open.empty()) {
                    mGroups->nextAlternative[open.back().alternative] = i;
                    open.back().alternative = i;
                }
            } else if (c == '[') {
                std::uint32_t const after = SkipSet(i);
                if (after == 0) {
                    // A set running to the end fails every group still open.
                    for (Open const& g : open) {
                        mGroups->groupEnd[g.open] = 0;
                        mGroups->nextAlternative[g.alternative] = 0;
                    }
                    return;
                }
                i = after;
            } else if (c == '\\') {
                ++i;
                if (mPattern[i] != 0) {
                    ++i;
                }
            } else {
                ++i;
            }
        }
        // Groups left open end with the pattern.
        for (Open const& g : open) {
            mGroups->groupEnd[g.open] = i;
            mGroups->nextAlternative[g.alternative] = 0;
        }
    }

    // Position after the group that opens at p, or 0 when a set in it runs to the end.
    std::uint32_t GroupEnd(std::uint32_t p) const {
        std::uint32_t const end = mGroups->groupEnd[p];
        if (end != kNever) {
            return end;
        }
        bool failed = false;
        std::uint32_t const scanned = Scan(p + 1, false, failed);
        return failed ? 0 : scanned;
    }

    // Where the alternative after the one beginning at p begins; 0 when it is the last.
    std::uint32_t NextAlternative(std::uint32_t p) const {
        std::uint32_t const next = mGroups->nextAlternative[p];
        if (next != kNever) {
            return next;
        }
        bool failed = false;
        return Scan(p, true, failed);
    }

    // Scans from i at depth 1. Returns the position after the unit that brings the depth to 0
    // (stopAtBar false), or after a '|' at depth 1 (stopAtBar true); 0 when the scan reaches
    // the end of the pattern or, with stopAtBar, depth 0; a set running to the end fails too.
    std::uint32_t Scan(std::uint32_t i, bool stopAtBar, bool& failed) const {
        int depth = 1;
        failed = false;
        while (mPattern[i] != 0) {
            unsigned short const c = mPattern[i];
            if (c == '(') {
                ++depth;
                ++i;
            } else if (c == ')') {
                --depth;
                ++i;
                if (depth == 0) {
                    return stopAtBar ? 0 : i;
                }
            } else if (c == '|' && depth == 1 && stopAtBar) {
                return i + 1;
            } else if (c == '[') {
                i = SkipSet(i);
                if (i == 0) {
                    failed = true;
                    return 0;
                }
            } else if (c == '\\') {
                ++i;
                if (mPattern[i] != 0) {
                    ++i;
                }
            } else {
                ++i;
            }
        }
        return stopAtBar ? 0 : i;
    }

    // The next star position to try, or false when the star has run out of them.
    bool NextStarPosition(Entry& e, std::uint32_t& position) const {
        while (!e.done) {
            std::uint32_t const u = e.next;
            unsigned short const c = mText[u];
            bool const candidate =
                e.literal && !mIgnoreCase ? c == e.wanted : !e.literal || Fold(c) == e.wanted;
            if (c == 0) {
                e.done = true;
            } else {
                e.next = u + 1;
            }
            if (candidate) {
                position = u;
                return true;
            }
        }
        return false;
    }

    // After a failure: leaves every call that has nothing left to try and sets t, p and frame to
    // the next call to make; false when there is none.
    bool Backtrack(std::uint32_t& t, std::uint32_t& p, MatchFrame const*& frame) {
        while (!mStack.empty()) {
            Entry& e = mStack.back();
            switch (e.kind) {
                case Entry::kStep:
                    mGroups->failed.insert(StateKey{e.t, e.p, e.chain});
                    break;
                case Entry::kStar: {
                    std::uint32_t u = 0;
                    if (NextStarPosition(e, u)) {
                        t = u;
                        p = e.p;
                        frame = e.frame;
                        return true;
                    }
                    --mDepth;
                    // The outermost star is never tried again; remember only nested ones.
                    if (mDepth > 0 || e.frame != nullptr) {
                        StarFailed(e.p, e.chain, e.t);
                    }
                    break;
                }
                case Entry::kGroup: {
                    if (e.done) {
                        e.p = NextAlternative(e.p);
                    }
                    e.done = true;
                    if (e.p != 0 && mPattern[e.p] != 0) {
                        t = e.t;
                        p = e.p;
                        frame = e.frame;
                        return true;
                    }
                    --mDepth;
                    mFrames->pop_back();
                    break;
                }
            }
            mStack.pop_back();
        }
        return false;
    }

    // Matches what needs no choice. kDescend: t, p and frame are the call to make instead;
    // kFailed: this call failed, or it pushed a choice that Backtrack takes up.
    Outcome Step(std::uint32_t& t, std::uint32_t& p, MatchFrame const*& frame) {
        for (;;) {
            unsigned short c = mPattern[p];
            if (c == 0) {
                return frame == nullptr && mText[t] == 0 ? Outcome::kMatched : Outcome::kFailed;
            }
            switch (c) {
                case '*': {
                    std::uint32_t q = p + 1;
                    while (mPattern[q] == '*') {  // a run of stars matches what one does
                        ++q;
                    }
                    if (mPattern[q] == 0) {
                        return Outcome::kMatched;
                    }
                    std::uint32_t const chain = frame != nullptr ? frame->chain : 0;
                    if (StarFailedFrom(q, chain) <= t) {
                        return Outcome::kFailed;
                    }
                    // When an ordinary unit follows, only the positions holding it can match.
                    Entry star{Entry::kStar, t, q, frame, chain};
                    star.next = t;
                    star.literal = !IsSpecial(mPattern[q]);
                    star.wanted = Fold(mPattern[q]);
                    mStack.push_back(star);
                    ++mDepth;
                    return Outcome::kFailed;
                }
                case '(': {
                    std::uint32_t const end = GroupEnd(p);
                    if (end == 0) {
                        return Outcome::kFailed;
                    }
                    mFrames->push_back(MatchFrame{end, frame, Chain(end, frame)});
                    mStack.push_back(Entry{Entry::kGroup, t, p + 1, &mFrames->back(), 0});
                    ++mDepth;
                    return Outcome::kFailed;
                }
                case ')':
                case '|':
                    if (frame == nullptr) {
                        return Outcome::kFailed;
                    }
                    p = frame->resume;
                    frame = frame->enclosing;
                    return Outcome::kDescend;
                default:
                    break;
            }
            std::uint32_t const after = MatchOne(t, p);
            if (after == 0) {
                return Outcome::kFailed;
            }
            if (mText[t] != 0) {
                ++t;
            }
            p = after;
        }
    }

    // The one-unit item at p ('?', a set, an escaped or an ordinary unit) against the text unit
    // at t: the position after the item, or 0 when they do not match.
    std::uint32_t MatchOne(std::uint32_t t, std::uint32_t p) const {
        unsigned short c = mPattern[p];
        unsigned short const u = mText[t];
        switch (c) {
            case '?':
                return u != 0 ? p + 1 : 0;
            case '[': {
                if (u == 0) {
                    return 0;
                }
                std::uint32_t i = p + 1;
                bool const negated = mPattern[i] == '^';
                if (negated) {
                    ++i;
                }
                bool member = false;
                unsigned short const fu = Fold(u);
                if (mPattern[i] == ']') {
                    member = fu == Fold(']');
                    ++i;
                }
                while (mPattern[i] != ']') {
                    if (mPattern[i] == 0) {
                        return 0;
                    }
                    member = member || Fold(mPattern[i]) == fu;
                    ++i;
                }
                return member != negated ? i + 1 : 0;
            }
            case '\\':
                if (mPattern[p + 1] != 0) {
                    ++p;
                    c = mPattern[p];
                }
                break;  // an ordinary unit
            default:
                break;
        }
        return Fold(c) == Fold(u) ? p + 1 : 0;
    }

    // Without groups every item but a star takes one unit, so a failure after a star needs only
    // that star to take one unit more: earlier stars cannot do better. No stack, no tables.
    // A star followed by an ordinary unit moves straight to the next text unit that can match
    // it, and the items after the last star, taking one unit each, can only match the end of
    // the text: that star needs no trying at all.
    bool RunFlat() const {
        std::uint32_t t = 0;
        std::uint32_t p = 0;
        bool star = false;
        std::uint32_t starP = 0;  // the item after the last star
        std::uint32_t starT = 0;  // where the text after the last star begins
        bool tailKnown = false;
        std::uint32_t tail = 0;       // the item after the pattern's last star
        std::uint32_t tailUnits = 0;  // the units the items from there take; kNever: no count
        for (;;) {
            unsigned short const c = mPattern[p];
            if (c == '*') {
                std::uint32_t q = p + 1;
                while (mPattern[q] == '*') {
                    ++q;
                }
                if (mPattern[q] == 0) {
                    return true;
                }
                if (!tailKnown) {
                    FindTail(q, tail, tailUnits);
                    tailKnown = true;
                }
                if (q == tail && tailUnits != kNever) {
                    std::uint32_t const end = TextEnd();
                    if (end - t < tailUnits) {
                        return false;
                    }
                    star = false;
                    t = end - tailUnits;
                    p = q;
                    continue;
                }
                star = true;
                starP = q;
                starT = NextCandidate(t, q);
                if (starT == kNever) {
                    return false;
                }
                t = starT;
                p = q;
                continue;
            }
            if (c == 0) {
                if (mText[t] == 0) {
                    return true;
                }
            } else if (c != ')' && c != '|') {  // outside a group these never match
                std::uint32_t const after = MatchOne(t, p);
                if (after != 0) {
                    if (mText[t] != 0) {
                        ++t;
                    }
                    p = after;
                    continue;
                }
            }
            if (!star || mText[starT] == 0) {
                return false;
            }
            starT = NextCandidate(starT + 1, starP);
            if (starT == kNever) {
                return false;
            }
            t = starT;
            p = starP;
        }
    }

    // The first text position from t on where the item at p may match: t itself unless the
    // item is an ordinary unit; kNever when the text ends before that unit occurs.
    std::uint32_t NextCandidate(std::uint32_t t, std::uint32_t p) const {
        unsigned short const c = mPattern[p];
        if (IsSpecial(c)) {
            return t;
        }
        if (!mIgnoreCase) {
            while (mText[t] != c) {
                if (mText[t] == 0) {
                    return kNever;
                }
                ++t;
            }
            return t;
        }
        unsigned short const wanted = Fold(c);
        while (Fold(mText[t]) != wanted) {
            if (mText[t] == 0) {
                return kNever;
            }
            ++t;
        }
        return t;
    }

    // From q, the item after a star, on: the item after the pattern's last star, and how many
    // text units the items from there to the end take (kNever where that is not a fixed count:
    // an item that never matches outside a group, or a set running to the end).
    void FindTail(std::uint32_t q, std::uint32_t& tail, std::uint32_t& units) const {
        tail = q;
        units = 0;
        std::uint32_t i = q;
        while (mPattern[i] != 0) {
            unsigned short const c = mPattern[i];
            if (c == '*') {
                while (mPattern[i] == '*') {
                    ++i;
                }
                tail = i;
                units = 0;
                continue;
            }
            if (c == ')' || c == '|') {
                units = kNever;
                ++i;
                continue;
            }
            if (c == '[') {
                std::uint32_t const after = SkipSet(i);
                if (after == 0) {
                    units = kNever;
                    return;
                }
                i = after;
            } else if (c == '\\' && mPattern[i + 1] != 0) {
                i += 2;
            } else {
                ++i;
            }
            if (units != kNever) {
                ++units;
            }
        }
    }

    // The position of the text's terminating NUL.
    std::uint32_t TextEnd() const {
        return static_cast<std::uint32_t>(FirstUnitAt(mText, 0, mTextLength, 0));
    }

    unsigned short const* mText;
    std::uint32_t mTextLength;  // a NUL stands there, and may stand before
    unsigned short const* mPattern;
    bool mIgnoreCase;
    bool mHasGroups = false;
    static constexpr std::uint32_t kNever = 0xFFFFFFFFu;
    unsigned mDepth = 0;
    std::vector<std::uint32_t> mStarFailedTop;  // stars outside any group
    // Only patterns with groups need these; most patterns never build them.
    struct GroupMemo {
        std::unordered_map<std::uint64_t, std::uint32_t> starFailed;
        std::unordered_map<std::uint64_t, std::uint32_t> chains;
        std::unordered_set<StateKey, StateHash> failed;
        std::vector<std::uint32_t> groupEnd;         // by the position of a '('
        std::vector<std::uint32_t> nextAlternative;  // by the start of an alternative
    };
    std::unique_ptr<GroupMemo> mGroups;
    std::vector<Entry> mStack;
    // A group's frame lives as long as its entry and never moves. Made only for patterns with
    // groups: an empty deque already allocates.
    std::optional<std::deque<MatchFrame>> mFrames;
};

}  // namespace

bool QZ_TString::Matches(QZ_TString const& pattern, bool ignoreCase) const {
    static unsigned short const kEnd[1] = {0};
    unsigned short const* const text = mUnits != nullptr ? mUnits : kEnd;
    unsigned short const* const units = pattern.mUnits != nullptr ? pattern.mUnits : kEnd;
    // The ordinary units the pattern begins with must begin the text, whatever follows them:
    // most texts a pattern is tried on fail there, before any matcher is set up.
    for (std::uint32_t i = 0; !Matcher::IsSpecial(units[i]); ++i) {
        unsigned short const u = text[i];
        if (u != units[i] && (!ignoreCase || Unicode_ToUpper(u) != Unicode_ToUpper(units[i]))) {
            return false;
        }
    }
    Matcher m(text, mUnits != nullptr ? mLength : 0, units, ignoreCase);
    return m.Run(0, 0, nullptr);
}
