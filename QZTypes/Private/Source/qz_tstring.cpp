// Storage, encodings, caches, comparison, hashing, formatting, packing and text forms of
// QZ_TString. The search, editing and pattern operations live in qz_tstringops.cpp.
//
// Packed body (packing code 65), written through QZ_IPacking:
//   1. the length n in UTF-16 units, as an unsigned 32-bit value (operator<<(unsigned int));
//   2. one packet (WritePacket) of exactly 2 * n bytes: unit k as the bytes (u >> 8) and
//      (u & 0xFF) at offsets 2k and 2k + 1 (UTF-16 big-endian). NUL units travel like any other.
// A packed string therefore holds at most 0x7FFFFFFF units. In a data stream the string "ab" is
//   41 | 07 00 00 00 02 | 0F 00 00 00 04 00 61 00 62
// (registered code, the tagged length, the tagged packet of four bytes).
//
// Text form (human-readable syntax): one quoted literal, no class name and no braces:
//   '"' then the UTF-8 bytes of the text (up to its first NUL unit) with the escapes
//   0x08 \b, 0x09 \t, 0x0A \n, 0x0D \r, '"' \", '\' \\, other bytes 0x20..0x7E as themselves,
//   every other byte (controls, 0x7F, each byte of a multi-byte sequence) as '\' and exactly
//   three octal digits; then '"'.
//   The reader also takes '\' followed by 1 to 3 octal digits (value modulo 256), \uXXXX (one
//   UTF-16 unit, stored as its UTF-8 form) and '\' before any other byte (that byte itself).
#include "qz_tstring.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <istream>
#include <memory>
#include <ostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qz_exceptions.h"
#include "qz_hexdigit.h"
#include "qz_ipacking.h"
#include "qz_memalloc.h"
#include "qz_stringunits.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_thumanreadablestream.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tstring";

// What a string without a buffer (moved from) reads as.
unsigned short const kNoUnits[1] = {0};

// The target of a writable out-of-range operator[]: belongs to no string.
thread_local QZ_TUniChar mScratchUnit;

// Frees a QZ_Alloc block on every way out of a scope unless released.
class AllocGuard {
  public:
    explicit AllocGuard(void* block) : mBlock(block) {}
    AllocGuard(AllocGuard const&) = delete;
    AllocGuard& operator=(AllocGuard const&) = delete;
    ~AllocGuard() { QZ_Free(mBlock); }
    void* Release() {
        void* b = mBlock;
        mBlock = nullptr;
        return b;
    }

  private:
    void* mBlock;
};

class MallocGuard {
  public:
    explicit MallocGuard(void* block) : mBlock(block) {}
    MallocGuard(MallocGuard const&) = delete;
    MallocGuard& operator=(MallocGuard const&) = delete;
    ~MallocGuard() { std::free(mBlock); }

  private:
    void* mBlock;
};

using qz_detail::AllocStringUnits;
using qz_detail::FreeStringUnits;

unsigned short* AllocUnits(std::uint32_t capacity) {
    return AllocStringUnits(capacity);
}

// Frees a unit buffer on every way out of a scope unless released.
class UnitsGuard {
  public:
    UnitsGuard(unsigned short* units, std::uint32_t capacity)
        : mUnits(units), mCapacity(capacity) {}
    UnitsGuard(UnitsGuard const&) = delete;
    UnitsGuard& operator=(UnitsGuard const&) = delete;
    ~UnitsGuard() { FreeStringUnits(mUnits, mCapacity); }
    void Release() { mUnits = nullptr; }

  private:
    unsigned short* mUnits;
    std::uint32_t mCapacity;
};

inline bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t Load8(unsigned char const* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// ---- UTF-8 decoding ---------------------------------------------------------------------------
//
// The decoder converts overlong forms, encoded surrogates and four-byte values above 0x10FFFF by
// the plain formulas instead of refusing them (C0 80 gives the unit 0, ED A0 80 the unit D800),
// as peers and stored texts rely on. Anything that checks paths, URLs or names must therefore
// look at the decoded string, never at the raw bytes it came from.

// Number of bytes with the top bit set in a word of 0x80 bits.
inline unsigned CountHighBits(std::uint64_t bits) {
    return static_cast<unsigned>((((bits >> 7) * 0x0101010101010101ull) >> 56) & 0xFF);
}

// Units that bytes [s, s + n) (which hold no NUL byte) decode to when they are well formed:
// one per lead byte, two for a four-byte lead. For malformed input the count only has to be
// large enough for what the decoding pass stores before it refuses the input, which holds
// because every unit stored comes from a lead byte counted here.
std::uint32_t CountUnits(unsigned char const* s, std::size_t n) {
    std::size_t units = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i const kTop2 = _mm_set1_epi8(static_cast<char>(0xC0));
    __m128i const kContinuation = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i const kTop4 = _mm_set1_epi8(static_cast<char>(0xF0));
    __m128i const kOne = _mm_set1_epi8(1);
    while (i + 16 <= n) {
        // Byte lanes count lead bytes (and four-byte leads once more), at most 2 per round.
        __m128i counts = _mm_setzero_si128();
        for (int round = 0; round < 127 && i + 16 <= n; ++round, i += 16) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(s + i));
            __m128i const continuation = _mm_cmpeq_epi8(_mm_and_si128(v, kTop2), kContinuation);
            __m128i const four = _mm_cmpeq_epi8(_mm_and_si128(v, kTop4), kTop4);
            counts = _mm_add_epi8(counts, _mm_andnot_si128(continuation, kOne));
            counts = _mm_sub_epi8(counts, four);
        }
        __m128i const sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        units += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        std::uint64_t const w = Load8(s + i);
        if ((w & kHighBits) == 0) {
            units += 8;
            continue;
        }
        std::uint64_t const continuation = w & ~(w << 1) & kHighBits;
        std::uint64_t const four = w & (w << 1) & (w << 2) & (w << 3) & kHighBits;
        units += 8 - CountHighBits(continuation) + CountHighBits(four);
    }
    for (; i < n; ++i) {
        unsigned char const b = s[i];
        units += ((b & 0xC0) != 0x80) + (b >= 0xF0);
    }
    return static_cast<std::uint32_t>(units);
}

[[noreturn]] void ThrowIllegalUTF8() {
    // Decoding makes no system call: whatever errno holds belongs to an earlier one and would
    // end up in the message.
    errno = 0;
    QZ_THROW(QZ_EIllegalUTF8Character);
}

// Decodes bytes [s, s + n) (no NUL byte inside) into out, which has room for the counted units.
void DecodeUTF8(unsigned char const* s, std::size_t n, unsigned short* out) {
    unsigned char const* p = s;
    unsigned char const* const end = s + n;
    while (p < end) {
        unsigned char const b = *p;
        if (b < 0x80) {
            if (end - p >= 8) {
                std::uint64_t const w = Load8(p);
                if ((w & kHighBits) == 0) {
                    for (int k = 0; k < 8; ++k) {
                        out[k] = p[k];
                    }
                    out += 8;
                    p += 8;
                    continue;
                }
            }
            *out++ = b;
            ++p;
            continue;
        }
        std::size_t const rest = static_cast<std::size_t>(end - p) - 1;
        if ((b & 0xE0) == 0xC0) {
            // Runs of one script decode in a loop of their own.
            do {
                if (end - p < 2 || !IsContinuation(p[1])) {
                    ThrowIllegalUTF8();
                }
                *out++ = static_cast<unsigned short>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
                p += 2;
            } while (p < end && (*p & 0xE0) == 0xC0);
        } else if ((b & 0xF0) == 0xE0) {
            do {
                if (end - p < 3 || !IsContinuation(p[1]) || !IsContinuation(p[2])) {
                    ThrowIllegalUTF8();
                }
                *out++ = static_cast<unsigned short>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) |
                                                     (p[2] & 0x3F));
                p += 3;
            } while (p < end && (*p & 0xF0) == 0xE0);
        } else if ((b & 0xF8) == 0xF0) {
            if (rest < 3 || !IsContinuation(p[1]) || !IsContinuation(p[2]) ||
                !IsContinuation(p[3])) {
                ThrowIllegalUTF8();
            }
            std::uint32_t const u = (std::uint32_t{b & 0x07u} << 18) |
                                    (std::uint32_t{p[1] & 0x3Fu} << 12) |
                                    (std::uint32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
            *out++ = static_cast<unsigned short>(0xD800 | (((u >> 10) - 0x40) & 0x3FF));
            *out++ = static_cast<unsigned short>(0xDC00 | (u & 0x3FF));
            p += 4;
        } else {
            ThrowIllegalUTF8();
        }
    }
}

// ---- UTF-8 encoding ---------------------------------------------------------------------------
//
// A high surrogate is paired only with a following low surrogate; a lone surrogate of either
// kind is written as the four bytes of 0x10000 + ((u & 0x3FF) << 10), and the unit after a lone
// high surrogate is then encoded on its own, so no unit is ever lost.

inline bool IsHigh(unsigned short u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
inline bool IsLow(unsigned short u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

#if defined(__SSE2__)
// Units marked in a byte mask of eight 16-bit lanes (two equal bits per unit).
inline unsigned MaskUnits(std::uint32_t mask) {
    std::uint32_t x = mask & 0x5555u;
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x & 0x0F0Fu) + ((x >> 4) & 0x0F0Fu);
    return (x & 0xFFu) + (x >> 8);
}
#endif

// Units before the first NUL unit of [u, u + length) (into n), and the bytes of their UTF-8
// form, terminator not included, in one pass: every unit is first counted by its value (one,
// two or three bytes, so three for a surrogate), then each surrogate gets one byte more (a lone
// one takes four) and each pair four bytes less (six plus two counted, four taken). Blocks of
// eight units without a NUL unit are counted at once where SSE2 is there.
std::size_t EncodedSize(unsigned short const* u, std::uint32_t length, std::uint32_t& n) {
    std::size_t size = 0;
    std::size_t surrogates = 0;
    std::size_t pairs = 0;
    std::uint32_t previousHigh = 0;
    std::uint32_t i = 0;
#if defined(__SSE2__)
    __m128i const kMax1 = _mm_set1_epi16(0x7F);
    __m128i const kMax2 = _mm_set1_epi16(0x7FF);
    __m128i const kTop6 = _mm_set1_epi16(static_cast<short>(0xFC00));
    __m128i const kHigh = _mm_set1_epi16(static_cast<short>(0xD800));
    __m128i const kLow = _mm_set1_epi16(static_cast<short>(0xDC00));
    __m128i const kZero = _mm_setzero_si128();
    bool nul = false;
    while (!nul && i + 8 <= length) {
        // Lanes count how many units took one byte less (below 0x80 and below 0x800).
        __m128i shorter = kZero;
        std::uint32_t block = 0;
        for (; block < 8192 && i + 8 <= length; ++block, i += 8) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(u + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, kZero)) != 0) {
                nul = true;  // counted unit by unit below
                break;
            }
            __m128i const one = _mm_cmpeq_epi16(_mm_subs_epu16(v, kMax1), kZero);
            __m128i const two = _mm_cmpeq_epi16(_mm_subs_epu16(v, kMax2), kZero);
            shorter = _mm_sub_epi16(_mm_sub_epi16(shorter, one), two);
            __m128i const top = _mm_and_si128(v, kTop6);
            auto const high =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(top, kHigh)));
            auto const low =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(top, kLow)));
            if ((high | low) != 0) {
                // Two mask bits per unit.
                surrogates += MaskUnits(high | low);
                pairs += MaskUnits(low & (high << 2)) + (previousHigh & low & 1u);
            }
            previousHigh = high >> 15;
        }
        size += std::size_t{block} * 24;
        alignas(16) std::uint16_t lanes[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), shorter);
        for (std::uint16_t lane : lanes) {
            size -= lane;
        }
    }
#endif
    for (; i < length; ++i) {
        std::uint32_t const c = u[i];
        if (c == 0) {
            break;
        }
        size += 1u + (c >= 0x80) + (c >= 0x800);
        std::uint32_t const isHigh = (c & 0xFC00u) == 0xD800u;
        std::uint32_t const isLow = (c & 0xFC00u) == 0xDC00u;
        surrogates += isHigh | isLow;
        pairs += previousHigh & isLow;
        // A low surrogate that completed a pair cannot start one; only a high one can.
        previousHigh = isHigh;
    }
    n = i;
    return size + surrogates - 4 * pairs;
}

inline char* Put4(char* out, std::uint32_t v) {
    *out++ = static_cast<char>(0xF0 | (v >> 18));
    *out++ = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (v & 0x3F));
    return out;
}

// Writes the bytes of units [u, u + n) (no NUL unit inside) and a terminator.
void EncodeUTF8(unsigned short const* u, std::uint32_t n, char* out) {
    std::uint32_t i = 0;
    while (i < n) {
        unsigned short const c = u[i];
        if (c < 0x80) {
            // ASCII runs, four units at a time.
            std::uint64_t w;
            if (i + 4 <= n && (std::memcpy(&w, u + i, 8), (w & 0xFF80FF80FF80FF80ull) == 0)) {
                out[0] = static_cast<char>(w);
                out[1] = static_cast<char>(w >> 16);
                out[2] = static_cast<char>(w >> 32);
                out[3] = static_cast<char>(w >> 48);
                out += 4;
                i += 4;
                continue;
            }
            *out++ = static_cast<char>(c);
        } else if (c < 0x800) {
            // Runs of one script encode in a loop of their own.
            unsigned short d = c;
            do {
                out[0] = static_cast<char>(0xC0 | (d >> 6));
                out[1] = static_cast<char>(0x80 | (d & 0x3F));
                out += 2;
                ++i;
            } while (i < n && (d = u[i]) >= 0x80 && d < 0x800);
            continue;
        } else if ((c & 0xF800) != 0xD800) {
            unsigned short d = c;
            do {
                out[0] = static_cast<char>(0xE0 | (d >> 12));
                out[1] = static_cast<char>(0x80 | ((d >> 6) & 0x3F));
                out[2] = static_cast<char>(0x80 | (d & 0x3F));
                out += 3;
                ++i;
            } while (i < n && (d = u[i]) >= 0x800 && (d & 0xF800) != 0xD800);
            continue;
        } else if (IsHigh(c) && i + 1 < n && IsLow(u[i + 1])) {
            out = Put4(out, 0x10000 + ((std::uint32_t{c} & 0x3FF) << 10) + (u[i + 1] & 0x3FF));
            ++i;
        } else {
            out = Put4(out, 0x10000 + ((std::uint32_t{c} & 0x3FF) << 10));
        }
        ++i;
    }
    *out = 0;
}

std::uint32_t UnitsBeforeNul(unsigned short const* s, std::uint32_t max) {
    std::uint32_t n = 0;
    while (n < max && s[n] != 0) {
        ++n;
    }
    return n;
}

// Length of the complete UTF-8 sequences at the front of bytes [s, s + n).
std::size_t CompletePrefix(unsigned char const* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char const b = s[i];
        std::size_t need;
        if (b != 0 && b < 0x80) {
            need = 0;
        } else if (b >= 0xC0 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
        } else if (b >= 0xF0 && b <= 0xF7) {
            need = 3;
        } else {
            break;
        }
        if (i + need >= n) {
            break;
        }
        bool complete = true;
        for (std::size_t k = 1; k <= need; ++k) {
            complete = complete && IsContinuation(s[i + k]);
        }
        if (!complete) {
            break;
        }
        i += need + 1;
    }
    return i;
}

}  // namespace

// ---- Class object and statics -------------------------------------------------------------------

QZ_IMPLEMENT_CLASS_HOOK(QZ_TString, QZ_TObject, QZ_IHashable, QZ_IPrintable, QZ_IScanable,
                        QZ_IHumanReadable)

// Built before the static data of other files, which copy them (where the object format lets
// the order be chosen).
#if defined(__ELF__)
#define QZ_EARLY_STATIC __attribute__((init_priority(150)))
#else
#define QZ_EARLY_STATIC
#endif
QZ_EARLY_STATIC QZ_TString const QZ_TString::sEmpty = Prepared(QZ_TString());
QZ_EARLY_STATIC QZ_TString const QZ_TString::sLineFeed = Prepared(QZ_TString(u"\n"));

QZ_TString QZ_TString::Prepared(QZ_TString text) {
    static_cast<void>(text.c_str());
    static_cast<void>(text.uc_str());
    static_cast<void>(text.QZ_HashValue(0));
    return text;
}

bool QZ_TString::QZ_Initialize() {
    QZ_TDataStream::RegisterSpecificType(65, QZ_TString::QZ_ClassObject());
    return true;
}

// ---- Construction -------------------------------------------------------------------------------

QZ_TString::QZ_TString(NoBuffer) noexcept : mFlags(0) {}

QZ_TString::QZ_TString() : QZ_TString(0u) {}

QZ_TString::QZ_TString(unsigned int n) {
    mCapacity = CapacityFor(n);
    mUnits = AllocUnits(mCapacity);
    mUnits[0] = 0;
}

namespace {

// Every byte of [s, s + n) is below 0x80. Blocks that do not fill up overlap the one before.
bool AllAscii(unsigned char const* s, std::size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        __m128i any = _mm_loadu_si128(reinterpret_cast<__m128i const*>(s + n - 16));
        for (std::size_t i = 0; i + 16 < n; i += 16) {
            any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<__m128i const*>(s + i)));
        }
        return _mm_movemask_epi8(any) == 0;
    }
#endif
    if (n >= 8) {
        std::uint64_t any = Load8(s + n - 8);
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            any |= Load8(s + i);
        }
        return (any & kHighBits) == 0;
    }
    unsigned any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        any |= s[i];
    }
    return any < 0x80;
}

// One unit per byte. Blocks that do not fill up overlap the one before.
void WidenAscii(unsigned char const* s, std::size_t n, unsigned short* out) {
#if defined(__SSE2__)
    __m128i const zero = _mm_setzero_si128();
    if (n >= 16) {
        auto const widen16 = [&](std::size_t i) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(s + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, zero));
        };
        for (std::size_t i = 0; i + 16 < n; i += 16) {
            widen16(i);
        }
        widen16(n - 16);
        return;
    }
    if (n >= 8) {
        auto const widen8 = [&](std::size_t i) {
            __m128i const v = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(s + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, zero));
        };
        widen8(0);
        widen8(n - 8);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = s[i];
    }
}

}  // namespace

QZ_TString::QZ_TString(char const* s, unsigned int max) {
    auto const* bytes = reinterpret_cast<unsigned char const*>(s);
    std::size_t const n = s == nullptr ? 0 : strnlen(s, max);
    // Most texts (keys, names, numbers) are ASCII: one unit per byte, no decoding.
    if (n < 0xFFFFFFF0u && AllAscii(bytes, n)) {
        auto const units = static_cast<std::uint32_t>(n);
        mCapacity = CapacityFor(units);
        mUnits = AllocUnits(mCapacity);
        WidenAscii(bytes, n, mUnits);
        mUnits[units] = 0;
        mLength = units;
        return;
    }
    std::uint32_t const units = CountUnits(bytes, n);
    std::uint32_t const capacity = CapacityFor(units);
    auto* buffer = AllocUnits(capacity);
    UnitsGuard guard(buffer, capacity);
    DecodeUTF8(bytes, n, buffer);
    buffer[units] = 0;
    guard.Release();
    mLength = units;
    mCapacity = capacity;
    mUnits = buffer;
}

QZ_TString::QZ_TString(char8_t const* s, unsigned int max)
    : QZ_TString(reinterpret_cast<char const*>(s), max) {}

QZ_TString::QZ_TString(unsigned short const* s, unsigned int max) {
    std::uint32_t const n = s == nullptr ? 0 : UnitsBeforeNul(s, max);
    mCapacity = CapacityFor(n);
    mUnits = AllocUnits(mCapacity);
    if (n != 0) {
        std::memcpy(mUnits, s, std::size_t{n} * 2);
    }
    mUnits[n] = 0;
    mLength = n;
}

QZ_TString::QZ_TString(char16_t const* s, unsigned int max)
    : QZ_TString(reinterpret_cast<unsigned short const*>(s), max) {}

QZ_TString::QZ_TString(QZ_TUniChar const* s, unsigned int max)
    : QZ_TString(reinterpret_cast<unsigned short const*>(s), max) {}

QZ_TString::QZ_TString(wchar_t const* s, unsigned int max) {
    std::uint64_t count = 0;
    std::uint32_t n = 0;
    if (s != nullptr) {
        while (n < max && s[n] != 0) {
            auto const v = static_cast<std::uint32_t>(s[n]);
            count += v <= 0xFFFF ? 1 : v <= 0x10FFFF ? 2 : 0;
            ++n;
        }
    }
    if (count > 0xFFFFFFF0u) {
        QZ_THROW(QZ_EOutOfMemory);
    }
    auto const units = static_cast<std::uint32_t>(count);
    mCapacity = CapacityFor(units);
    mUnits = AllocUnits(mCapacity);
    unsigned short* out = mUnits;
    for (std::uint32_t i = 0; i < n; ++i) {
        auto const v = static_cast<std::uint32_t>(s[i]);
        if (v <= 0xFFFF) {
            *out++ = static_cast<unsigned short>(v);
        } else if (v <= 0x10FFFF) {
            *out++ = static_cast<unsigned short>(0xD7C0 + (v >> 10));
            *out++ = static_cast<unsigned short>(0xDC00 | (v & 0x3FF));
        }
    }
    *out = 0;
    mLength = units;
}

QZ_TString::QZ_TString(QZ_TUniChar const& c) {
    mCapacity = CapacityFor(1);
    mUnits = AllocUnits(mCapacity);
    mUnits[0] = c.Unit();
    mUnits[1] = 0;
    mLength = 1;
}

QZ_TString::QZ_TString(QZ_TString const& other)
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHashable(),
      QZ_IPrintable(),
      QZ_IScanable(),
      QZ_IHumanReadable(),
      QZ_TObject(other) {
    mCapacity = CapacityFor(other.mLength);
    mUnits = AllocUnits(mCapacity);
    if (other.mLength != 0) {
        std::memcpy(mUnits, other.mUnits, std::size_t{other.mLength} * 2);
    }
    mUnits[other.mLength] = 0;
    mLength = other.mLength;
    CopyHashFrom(other);
}

QZ_TString::QZ_TString(QZ_TString&& other) noexcept
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHashable(),
      QZ_IPrintable(),
      QZ_IScanable(),
      QZ_IHumanReadable(),
      QZ_TObject(other) {
    TakeOver(other);
}

// Most strings never build their UTF-8 or UTF-16 copy: no call into the allocator for those.
QZ_TString::~QZ_TString() {
    FreeStringUnits(mUnits, mCapacity);
    if (mUTF8 != nullptr) {
        QZ_Free(mUTF8);
    }
    if (mUTF16 != nullptr) {
        QZ_Free(mUTF16);
    }
}

void QZ_TString::TakeOver(QZ_TString& other) noexcept {
    mLength = other.mLength;
    mCapacity = other.mCapacity;
    mUnits = other.mUnits;
    mUTF8 = other.mUTF8;
    mUTF16 = other.mUTF16;
    mHash = other.mHash;
    mHashSeed = other.mHashSeed;
    mFlags = other.mFlags;
    other.LeaveWithoutBuffer();
}

void QZ_TString::LeaveWithoutBuffer() noexcept {
    mLength = 0;
    mCapacity = 0;
    mUnits = nullptr;
    mUTF8 = nullptr;
    mUTF16 = nullptr;
    mHash = 0;
    mHashSeed = 0;
    mFlags = 0;
}

QZ_TString QZ_TString::FromBuilt(unsigned short* units, std::uint32_t length,
                                 std::uint32_t capacity) {
    QZ_TString s{NoBuffer{}};
    s.mUnits = units;
    s.mLength = length;
    s.mCapacity = capacity;
    s.mUnits[length] = 0;
    s.Touch();
    return s;
}

QZ_TString QZ_TString::FromUnits(unsigned short const* units, std::uint32_t n) {
    std::uint32_t const capacity = CapacityFor(n);
    unsigned short* buffer = AllocUnits(capacity);
    if (n != 0) {
        std::memcpy(buffer, units, std::size_t{n} * 2);
    }
    return FromBuilt(buffer, n, capacity);
}

std::uint32_t QZ_TString::NulLength(std::uint32_t from) const {
    if (mUnits == nullptr || from >= mLength) {
        return 0;
    }
    return UnitsBeforeNul(mUnits + from, mLength - from);
}

// ---- Buffer management --------------------------------------------------------------------------

// Makes room for n units and the terminator, keeping the text (the length is not changed).
void QZ_TString::Reserve(std::uint32_t n) {
    std::uint32_t const capacity = CapacityFor(n);
    if (mCapacity >= capacity && mUnits != nullptr) {
        return;
    }
    auto* grown = qz_detail::ResizeStringUnits(mUnits, mCapacity, capacity, mLength + 1);
    if (mUnits == nullptr) {
        grown[0] = 0;
    }
    mUnits = grown;
    mCapacity = capacity;
}

void QZ_TString::AppendUnits(unsigned short const* units, std::uint32_t n) {
    if (std::uint64_t{mLength} + n > 0xFFFFFFF0u) {
        QZ_THROW(QZ_EOutOfMemory);
    }
    // The source may be this string's own buffer, which the growth can move.
    bool const own = mUnits != nullptr && units >= mUnits && units < mUnits + mCapacity;
    std::size_t const offset = own ? static_cast<std::size_t>(units - mUnits) : 0;
    Reserve(mLength + n);
    if (own) {
        units = mUnits + offset;
    }
    if (n != 0) {
        std::memmove(mUnits + mLength, units, std::size_t{n} * 2);
    }
    mLength += n;
    mUnits[mLength] = 0;
    Touch();
}

void QZ_TString::AssignUnits(unsigned short const* units, std::uint32_t n) {
    std::uint32_t const capacity = CapacityFor(n);
    if (mUnits == nullptr || mCapacity < capacity) {
        unsigned short* fresh = AllocUnits(capacity);
        FreeStringUnits(mUnits, mCapacity);
        mUnits = fresh;
        mCapacity = capacity;
    }
    if (n != 0) {
        std::memmove(mUnits, units, std::size_t{n} * 2);
    }
    mUnits[n] = 0;
    mLength = n;
    Touch();
}

// ---- Assignment, appending and concatenation ----------------------------------------------------

QZ_TString QZ_TString::operator+(QZ_TString const& other) const {
    QZ_TString result(*this);
    result += other;
    return result;
}

QZ_TString& QZ_TString::operator=(QZ_TString const& other) {
    if (&other != this) {
        AssignUnits(other.mUnits != nullptr ? other.mUnits : kNoUnits, other.mLength);
        CopyHashFrom(other);
    }
    return *this;
}

QZ_TString& QZ_TString::operator=(QZ_TString&& other) noexcept {
    if (&other != this) {
        FreeStringUnits(mUnits, mCapacity);
        QZ_Free(mUTF8);
        QZ_Free(mUTF16);
        TakeOver(other);
    }
    return *this;
}

QZ_TString& QZ_TString::operator+=(QZ_TString const& other) {
    AppendUnits(other.mUnits != nullptr ? other.mUnits : kNoUnits, other.mLength);
    return *this;
}

QZ_TString& QZ_TString::Append(QZ_TString const& other) {
    return *this += other;
}

QZ_TString QZ_TString::operator+(char const* s) const {
    return *this + QZ_TString(s);
}
QZ_TString& QZ_TString::operator=(char const* s) {
    return *this = QZ_TString(s);
}
QZ_TString& QZ_TString::operator+=(char const* s) {
    if (s == nullptr || *s == 0) {
        return *this;
    }
    return *this += QZ_TString(s);
}

QZ_TString QZ_TString::operator+(unsigned short const* s) const {
    return *this + QZ_TString(s);
}
QZ_TString& QZ_TString::operator=(unsigned short const* s) {
    return *this = QZ_TString(s);
}
QZ_TString& QZ_TString::operator+=(unsigned short const* s) {
    if (s == nullptr) {
        return *this;
    }
    AppendUnits(s, UnitsBeforeNul(s, kNoLimit));
    return *this;
}

QZ_TString QZ_TString::operator+(QZ_TUniChar const& c) const {
    QZ_TString result(*this);
    result += c;
    return result;
}
QZ_TString& QZ_TString::operator=(QZ_TUniChar const& c) {
    unsigned short const u = c.Unit();
    AssignUnits(&u, 1);
    return *this;
}
QZ_TString& QZ_TString::operator+=(QZ_TUniChar const& c) {
    unsigned short const u = c.Unit();
    if (mUnits != nullptr && mLength + 1 < mCapacity) {  // the common case of building a text
        mUnits[mLength++] = u;
        mUnits[mLength] = 0;
        Touch();
        return *this;
    }
    AppendUnits(&u, 1);
    return *this;
}

QZ_TString QZ_TString::operator+(char c) const {
    return *this + QZ_TUniChar(c);
}
QZ_TString& QZ_TString::operator=(char c) {
    return *this = QZ_TUniChar(c);
}
QZ_TString& QZ_TString::operator+=(char c) {
    return *this += QZ_TUniChar(c);
}

QZ_TString QZ_TString::operator+(unsigned short c) const {
    return *this + QZ_TUniChar(c);
}
QZ_TString& QZ_TString::operator=(unsigned short c) {
    return *this = QZ_TUniChar(c);
}
QZ_TString& QZ_TString::operator+=(unsigned short c) {
    return *this += QZ_TUniChar(c);
}

namespace {
// The units of one code point: 0 (dropped above 0x10FFFF), 1 or 2.
std::uint32_t CodePointUnits(wchar_t c, unsigned short (&units)[2]) {
    auto const v = static_cast<std::uint32_t>(c);
    if (v <= 0xFFFF) {
        units[0] = static_cast<unsigned short>(v);
        return 1;
    }
    if (v <= 0x10FFFF) {
        units[0] = static_cast<unsigned short>(0xD7C0 + (v >> 10));
        units[1] = static_cast<unsigned short>(0xDC00 | (v & 0x3FF));
        return 2;
    }
    return 0;
}
}  // namespace

QZ_TString QZ_TString::operator+(wchar_t c) const {
    QZ_TString result(*this);
    result += c;
    return result;
}
QZ_TString& QZ_TString::operator=(wchar_t c) {
    unsigned short units[2];
    std::uint32_t const n = CodePointUnits(c, units);
    if (n != 0) {
        AssignUnits(units, n);
    }
    return *this;
}
QZ_TString& QZ_TString::operator+=(wchar_t c) {
    unsigned short units[2];
    std::uint32_t const n = CodePointUnits(c, units);
    if (n != 0) {
        AppendUnits(units, n);
    }
    return *this;
}

// ---- Comparison ---------------------------------------------------------------------------------

int QZ_TString::CompareWith(QZ_TString const& other, bool ignoreCase) const {
    std::uint32_t const n = std::min(mLength, other.mLength);
    unsigned short const* a = mUnits;
    unsigned short const* b = other.mUnits;
    for (std::uint32_t i = 0; i < n; ++i) {
        unsigned short x = a[i];
        unsigned short y = b[i];
        if (ignoreCase) {
            x = Unicode_ToUpper(x);
            y = Unicode_ToUpper(y);
        }
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (mLength == other.mLength) {
        return 0;
    }
    return mLength < other.mLength ? -1 : 1;
}

bool QZ_TString::operator==(QZ_TString const& other) const {
    return mLength == other.mLength &&
           (mLength == 0 || std::memcmp(mUnits, other.mUnits, std::size_t{mLength} * 2) == 0);
}
bool QZ_TString::operator<=(QZ_TString const& other) const {
    return CompareWith(other) <= 0;
}
bool QZ_TString::operator>=(QZ_TString const& other) const {
    return CompareWith(other) >= 0;
}
bool QZ_TString::operator<(QZ_TString const& other) const {
    return CompareWith(other) < 0;
}
bool QZ_TString::operator>(QZ_TString const& other) const {
    return CompareWith(other) > 0;
}

bool QZ_TString::operator==(char const* other) const {
    if (other == nullptr) {
        return mLength == 0;
    }
    // ASCII needs no temporary: every byte is one unit.
    std::uint32_t i = 0;
    for (; i < mLength; ++i) {
        auto const b = static_cast<unsigned char>(other[i]);
        if (b == 0 || b >= 0x80) {
            break;
        }
        if (mUnits[i] != b) {
            // Different already; only malformed text after it could still change the outcome
            // (it raises, as it does for every other comparison).
            auto const* rest = reinterpret_cast<unsigned char const*>(other + i);
            std::size_t const n = std::strlen(other + i);
            for (std::size_t k = 0; k < n; ++k) {
                if (rest[k] >= 0x80) {
                    return *this == QZ_TString(other);
                }
            }
            return false;
        }
    }
    if (i == mLength && other[i] == 0) {
        return true;
    }
    return *this == QZ_TString(other);
}
bool QZ_TString::operator<=(char const* other) const {
    return other == nullptr ? mLength == 0 : *this <= QZ_TString(other);
}
bool QZ_TString::operator>=(char const* other) const {
    return other == nullptr ? true : *this >= QZ_TString(other);
}
bool QZ_TString::operator<(char const* other) const {
    return other == nullptr ? false : *this < QZ_TString(other);
}
bool QZ_TString::operator>(char const* other) const {
    return other == nullptr ? mLength != 0 : *this > QZ_TString(other);
}

bool QZ_TString::operator==(unsigned short const* other) const {
    if (other == nullptr) {
        return mLength == 0;
    }
    std::uint32_t const n = UnitsBeforeNul(other, kNoLimit);
    return n == mLength && (n == 0 || std::memcmp(mUnits, other, std::size_t{n} * 2) == 0);
}
bool QZ_TString::operator<=(unsigned short const* other) const {
    return other == nullptr ? mLength == 0 : *this <= QZ_TString(other);
}
bool QZ_TString::operator>=(unsigned short const* other) const {
    return other == nullptr ? true : *this >= QZ_TString(other);
}
bool QZ_TString::operator<(unsigned short const* other) const {
    return other == nullptr ? false : *this < QZ_TString(other);
}
bool QZ_TString::operator>(unsigned short const* other) const {
    return other == nullptr ? mLength != 0 : *this > QZ_TString(other);
}

bool QZ_TString::EqualsIgnoreCase(QZ_TString const& other) const {
    if (mLength != other.mLength) {
        return false;
    }
    for (std::uint32_t i = 0; i < mLength; ++i) {
        if (mUnits[i] != other.mUnits[i] &&
            Unicode_ToUpper(mUnits[i]) != Unicode_ToUpper(other.mUnits[i])) {
            return false;
        }
    }
    return true;
}

bool QZ_TString::Matches(unsigned int first, QZ_TString const& other, unsigned int otherFirst,
                         unsigned int count, bool ignoreCase) const {
    if (std::uint64_t{first} + count > mLength ||
        std::uint64_t{otherFirst} + count > other.mLength) {
        return false;
    }
    unsigned short const* a = mUnits + first;
    unsigned short const* b = other.mUnits + otherFirst;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (a[i] != b[i] && (!ignoreCase || Unicode_ToUpper(a[i]) != Unicode_ToUpper(b[i]))) {
            return false;
        }
    }
    return true;
}

bool QZ_TString::QZ_IsIdent(QZ_IPackable const& other) const {
    auto const* s = static_cast<QZ_TString const*>(other.QZ_Cast("QZ_TString"));
    return s != nullptr && *this == *s;
}

// ---- Hash ---------------------------------------------------------------------------------------

// The hash is kept with its seed. Seed 0, the one the containers use, replaces any other; a kept
// hash of seed 0 is never replaced, so asking a string that has one never writes to it.
std::uint32_t QZ_TString::QZ_HashValue(std::uint32_t seed) const {
    bool const stale = (mFlags & kHashStale) != 0;
    if (!stale && mHashSeed == seed) {
        return mHash;
    }
    // h = ((h * 0xFFF1) << shift) + unit, unit by unit. A shift left multiplies modulo 2^32, so
    // the step is h * m + unit; four steps at once let the multiplications overlap.
    std::uint32_t const m = 0xFFF1u << (seed & 31);
    std::uint32_t const m2 = m * m;
    std::uint32_t const m3 = m2 * m;
    std::uint32_t const m4 = m2 * m2;
    unsigned short const* u = mUnits;
    unsigned short const* const quads = u + (mLength & ~std::uint32_t{3});
    unsigned short const* const end = u + mLength;
    std::uint32_t h = 0;
    for (; u != quads; u += 4) {
        h = h * m4 + std::uint32_t{u[0]} * m3 + std::uint32_t{u[1]} * m2 + std::uint32_t{u[2]} * m +
            u[3];
    }
    for (; u != end; ++u) {
        h = h * m + *u;
    }
    if (stale || (seed == 0 && mHashSeed != 0)) {
        mHash = h;
        mHashSeed = seed;
        mFlags = static_cast<std::uint8_t>(mFlags & ~kHashStale);
    }
    return h;
}

// ---- Other encodings ----------------------------------------------------------------------------

char const* QZ_TString::c_str() const {
    if ((mFlags & kUTF8Stale) != 0) {
        std::uint32_t n = 0;
        std::size_t const size = EncodedSize(mUnits, mLength, n) + 1;
        mUTF8 = static_cast<char*>(QZ_Realloc(mUTF8, size));
        EncodeUTF8(mUnits, n, mUTF8);
        mFlags = static_cast<std::uint8_t>(mFlags & ~kUTF8Stale);
    }
    return mUTF8 != nullptr ? mUTF8 : "";
}

char const* QZ_TString::u8_str() const {
    return c_str();
}

unsigned short const* QZ_TString::uc_str() const {
    if ((mFlags & kUTF16Stale) != 0) {
        mUTF16 = static_cast<unsigned short*>(QZ_Realloc(mUTF16, (std::uint64_t{mLength} + 1) * 2));
        if (mLength != 0) {
            std::memcpy(mUTF16, mUnits, std::size_t{mLength} * 2);
        }
        mUTF16[mLength] = 0;
        mFlags = static_cast<std::uint8_t>(mFlags & ~kUTF16Stale);
    }
    return mUTF16 != nullptr ? mUTF16 : kNoUnits;
}

char16_t const* QZ_TString::wc_str() const {
    return reinterpret_cast<char16_t const*>(uc_str());
}

QZ_TString::operator char*() const {
    std::uint32_t n = 0;
    std::size_t const size = EncodedSize(mUnits, mLength, n) + 1;
    auto* block = static_cast<char*>(QZ_AllocTemp(size));
    EncodeUTF8(mUnits != nullptr ? mUnits : kNoUnits, n, block);
    return block;
}

QZ_TString::operator unsigned short*() const {
    auto* block = static_cast<unsigned short*>(QZ_AllocTemp((std::uint64_t{mLength} + 1) * 2));
    if (mLength != 0) {
        std::memcpy(block, mUnits, std::size_t{mLength} * 2);
    }
    block[mLength] = 0;
    return block;
}

QZ_TString::operator QZ_TUniChar const*() const {
    return reinterpret_cast<QZ_TUniChar const*>(mUnits != nullptr ? mUnits : kNoUnits);
}

// ---- Units and size -----------------------------------------------------------------------------

QZ_TUniChar& QZ_TString::operator[](int i) {
    std::int64_t const k = i < 0 ? std::int64_t{i} + mLength : i;
    if (k < 0 || k >= mLength) {
        mScratchUnit = QZ_TUniChar();
        return mScratchUnit;
    }
    Touch();
    return reinterpret_cast<QZ_TUniChar*>(mUnits)[k];
}

QZ_TUniChar QZ_TString::operator[](int i) const {
    std::int64_t const k = i < 0 ? std::int64_t{i} + mLength : i;
    if (k < 0 || k >= mLength) {
        return QZ_TUniChar();
    }
    return QZ_TUniChar(mUnits[k]);
}

std::uint32_t QZ_TString::Length() const {
    return mLength;
}

QZ_TString& QZ_TString::Truncate(unsigned int n) {
    if (n < mLength) {
        mLength = n;
        mUnits[n] = 0;
        Touch();
    }
    return *this;
}

// ---- Object model -------------------------------------------------------------------------------

QZ_IPackable* QZ_TString::QZ_Clone(void*) const {
    return new QZ_TString(*this);
}

QZ_IPackable* QZ_TString::QZ_Move(void*) {
    return new QZ_TString(std::move(*this));
}

// ---- Formatting ---------------------------------------------------------------------------------

QZ_TString QZ_TString::Format(char const* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    try {
        QZ_TString result = FormatVA(format, arguments);
        va_end(arguments);
        return result;
    } catch (...) {
        va_end(arguments);
        throw;
    }
}

// Output that does not fit the work buffer is formatted again into a block of its exact size,
// so the result is never cut (a cut could split a UTF-8 sequence and make valid input fail).
QZ_TString QZ_TString::FormatVA(char const* format, va_list arguments) {
    if (format == nullptr) {
        return sEmpty;
    }
    char buffer[8192];
    va_list again;
    va_copy(again, arguments);
    int const n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    if (n < 0) {
        va_end(again);
        QZ_THROW(QZ_EStringFormatException);
    }
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        va_end(again);
        return QZ_TString(buffer, static_cast<unsigned int>(n));
    }
    char* big = nullptr;
    try {
        big = static_cast<char*>(QZ_Alloc(static_cast<std::uint64_t>(n) + 1));
    } catch (...) {
        va_end(again);
        throw;
    }
    AllocGuard guard(big);
    int const m = std::vsnprintf(big, static_cast<std::size_t>(n) + 1, format, again);
    va_end(again);
    if (m < 0) {
        QZ_THROW(QZ_EStringFormatException);
    }
    return QZ_TString(big, static_cast<unsigned int>(std::min(m, n)));
}

QZ_TString QZ_TString::FormatVA(QZ_TString const& format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    try {
        QZ_TString result = FormatVA(format.c_str(), copy);
        va_end(copy);
        return result;
    } catch (...) {
        va_end(copy);
        throw;
    }
}

// ---- Packing ------------------------------------------------------------------------------------

namespace {
constexpr unsigned char kUIntTag = 0x07;
// The count (tag 07 and four bytes) and the packet header (tag 0F and four bytes).
constexpr std::uint32_t kPackHeaders = 10;
// Counts whose headers and units fit one window of the 32-bit range.
constexpr std::uint32_t kMaxWindowUnits = (0xFFFFFFFFu - kPackHeaders) / 2;
constexpr unsigned char kPacketTag = 0x0F;
// Units converted per write when packing, and read per slice when unpacking.
constexpr std::uint32_t kPackChunk = 2048;
constexpr std::uint32_t kUnpackSlice = 32 * 1024;

void PutBE32(unsigned char* out, std::uint32_t v) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

std::uint32_t GetBE32(unsigned char const* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | in[3];
}

// The bytes of n units, each unit's two swapped, from one buffer into another (they never
// overlap). Whole vectors of eight units, the last one laid over the end again instead of a
// loop over the units left, which is most of the work for the short texts of a request.
void SwapUnitBytes(void const* from, std::uint32_t n, void* to) {
    auto const* in = static_cast<unsigned char const*>(from);
    auto* out = static_cast<unsigned char*>(to);
#if defined(__SSE2__)
    if (n >= 8) {
        auto const swap = [in, out](std::size_t at) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + at));
            __m128i const swapped = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), swapped);
        };
        std::size_t const bytes = std::size_t{n} * 2;
        for (std::size_t at = 0; at + 16 <= bytes; at += 16) {
            swap(at);
        }
        swap(bytes - 16);
        return;
    }
#endif
    // Four to seven units (most keys): two blocks of four, the second laid over the end.
    if (n >= 4) {
        auto const swap = [in, out](std::size_t at) {
            std::uint64_t v;
            std::memcpy(&v, in + at, 8);
            v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
            std::memcpy(out + at, &v, 8);
        };
        std::size_t const bytes = std::size_t{n} * 2;
        for (std::size_t at = 0; at + 8 <= bytes; at += 8) {
            swap(at);
        }
        swap(bytes - 8);
        return;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint16_t unit;
        std::memcpy(&unit, in + 2 * std::size_t{k}, 2);
        unit = __builtin_bswap16(unit);
        std::memcpy(out + 2 * std::size_t{k}, &unit, 2);
    }
}

// Units as big-endian bytes and back.
void UnitsToBigEndian(unsigned short const* units, std::uint32_t n, unsigned char* out) {
    if constexpr (std::endian::native == std::endian::little) {
        SwapUnitBytes(units, n, out);
    } else {
        std::memcpy(out, units, std::size_t{n} * 2);
    }
}

void UnitsFromBigEndianBytes(unsigned char const* in, std::uint32_t n, unsigned short* units) {
    if constexpr (std::endian::native == std::endian::little) {
        SwapUnitBytes(in, n, units);
    } else {
        std::memcpy(units, in, std::size_t{n} * 2);
    }
}

// Units arrive big-endian; turns them into the machine's order in place.
void UnitsFromBigEndian(unsigned short* units, std::uint32_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        for (std::uint32_t k = 0; k < n; ++k) {
            units[k] = __builtin_bswap16(units[k]);
        }
    }
}

// A unit buffer that grows as packed units arrive, freed unless handed over.
class UnitBuffer {
  public:
    UnitBuffer() = default;
    UnitBuffer(UnitBuffer const&) = delete;
    UnitBuffer& operator=(UnitBuffer const&) = delete;
    ~UnitBuffer() { FreeStringUnits(mUnits, mCapacity); }
    unsigned short* get() const { return mUnits; }
    std::uint32_t Capacity() const { return mCapacity; }
    void Resize(std::uint32_t capacity, std::uint32_t keep) {
        mUnits = qz_detail::ResizeStringUnits(mUnits, mCapacity, capacity, keep);
        mCapacity = capacity;
    }
    unsigned short* release() {
        unsigned short* const units = mUnits;
        mUnits = nullptr;
        mCapacity = 0;
        return units;
    }

  private:
    unsigned short* mUnits = nullptr;
    std::uint32_t mCapacity = 0;
};
}  // namespace

// The bytes are those of the unit count written as an unsigned int, then WritePacket over the
// units in big-endian order. Both headers and the units are converted into one chunk at a
// time instead of into a copy of the whole text, so a short string is a single write.
void QZ_TString::QZ_Pack(QZ_IPacking& sink) const {
    auto const putHeaders = [this](unsigned char* out) {
        out[0] = kUIntTag;
        PutBE32(out + 1, mLength);
        out[5] = kPacketTag;
        PutBE32(out + 6, mLength * 2);
    };
    // Into the target's memory at once where it has one piece.
    bool const fits = mLength <= kMaxWindowUnits;
    if (unsigned char* out = fits ? sink.RawWriteWindow(kPackHeaders + 2 * mLength) : nullptr) {
        putHeaders(out);
        UnitsToBigEndian(mUnits, mLength, out + kPackHeaders);
        return;
    }
    unsigned char chunk[kPackHeaders + 2 * kPackChunk];
    putHeaders(chunk);
    std::uint32_t used = kPackHeaders;
    std::uint32_t done = 0;
    do {
        std::uint32_t const n = std::min(mLength - done, kPackChunk);
        UnitsToBigEndian(mUnits + done, n, chunk + used);
        sink.WriteRawPacket(chunk, used + 2 * n);
        done += n;
        used = 0;
    } while (done < mLength);
}

bool QZ_TString::PackObjectInPlace(QZ_IPacking& sink, unsigned char const* prefix,
                                   std::uint32_t prefixLength) const {
    return PackObjectInPlace(sink.RawWindowMemory(), QZ_TDataStream::PackingCode(QZ_ClassObject()),
                             prefix, prefixLength);
}

bool QZ_TString::PackObjectInPlace(QZ_TMemoryStream* memory, unsigned char code,
                                   unsigned char const* prefix, std::uint32_t prefixLength) const {
    std::uint64_t const size = std::uint64_t{prefixLength} + 1 + kPackHeaders + 2ull * mLength;
    if (memory == nullptr || code == 0 || size > 0xFFFFFFFFu) {
        return false;
    }
    unsigned char* out = memory->WriteWindow(static_cast<std::uint32_t>(size));
    if (prefixLength != 0) {
        std::memcpy(out, prefix, prefixLength);
        out += prefixLength;
    }
    out[0] = code;
    out[1] = kUIntTag;
    PutBE32(out + 2, mLength);
    out[6] = kPacketTag;
    PutBE32(out + 7, mLength * 2);
    UnitsToBigEndian(mUnits, mLength, out + 1 + kPackHeaders);
    return true;
}

// The n units of a packet whose header was read, into this string's buffer when it has room,
// else into a buffer that grows slice by slice as the bytes arrive.
void QZ_TString::ReadPackedUnits(QZ_IUnpacking& source, std::uint32_t n) {
    std::uint32_t const capacity = CapacityFor(n);
    if (mUnits != nullptr && mCapacity >= capacity) {
        if (n != 0) {
            source.ReadRawPacket(mUnits, n * 2);
        }
        return;
    }
    UnitBuffer fresh;
    for (std::uint32_t done = 0; done < n || fresh.Capacity() == 0;) {
        std::uint32_t const slice = std::min(n - done, kUnpackSlice);
        if (done + slice >= fresh.Capacity()) {
            std::uint32_t const wanted =
                std::min(capacity, std::max(CapacityFor(done + slice), fresh.Capacity() * 2));
            fresh.Resize(wanted, done);
        }
        if (slice != 0) {
            source.ReadRawPacket(fresh.get() + done, slice * 2);
        }
        done += slice;
    }
    if (fresh.Capacity() != capacity) {
        fresh.Resize(capacity, n);
    }
    FreeStringUnits(mUnits, mCapacity);
    mUnits = fresh.release();
    mCapacity = capacity;
}

void QZ_TString::RoomForUnits(std::uint32_t n) {
    std::uint32_t const capacity = CapacityFor(n);
    if (mUnits == nullptr || mCapacity < capacity) {
        unsigned short* const fresh = AllocUnits(capacity);
        FreeStringUnits(mUnits, mCapacity);
        mUnits = fresh;
        mCapacity = capacity;
    }
}

// The n big-endian units at in become the text, in a buffer made for them at once.
void QZ_TString::TakeBigEndian(unsigned char const* in, std::uint32_t n) {
    RoomForUnits(n);
    UnitsFromBigEndianBytes(in, n, mUnits);
    mUnits[n] = 0;
    mLength = n;
    Touch();
}

namespace {

// The unit count of the well-formed string object (code of the string class, both headers)
// that starts skip bytes into a memory source's window, or -1 when the bytes there are anything
// else.
std::int64_t PackedStringAhead(QZ_TMemoryStream* memory, std::uint32_t skip) {
    unsigned char const* const window =
        memory != nullptr ? memory->PeekWindow(skip + 1 + kPackHeaders) : nullptr;
    if (window == nullptr) {
        return -1;
    }
    unsigned char const* const in = window + skip;
    if (QZ_TDataStream::RegisteredType(in[0]) != QZ_TString::QZ_ClassObject()) {
        return -1;
    }
    std::uint32_t const n = GetBE32(in + 2);
    if (in[1] != kUIntTag || in[6] != kPacketTag || n >= kMaxWindowUnits ||
        GetBE32(in + 7) != n * 2) {
        return -1;
    }
    return n;
}

}  // namespace

bool QZ_TString::UnpackObjectInPlace(QZ_IUnpacking& source) {
    return UnpackObjectInPlace(source.RawWindowMemory());
}

bool QZ_TString::UnpackObjectInPlace(QZ_TMemoryStream* memory) {
    std::int64_t const n = PackedStringAhead(memory, 0);
    if (n < 0) {
        return false;
    }
    auto const units = static_cast<std::uint32_t>(n);
    unsigned char const* const all = memory->ReadWindow(1 + kPackHeaders + units * 2);
    if (all == nullptr) {
        return false;
    }
    TakeBigEndian(all + 1 + kPackHeaders, units);
    return true;
}

QZ_TString* QZ_TString::UnpackNewObjectInPlace(QZ_IUnpacking& source, std::uint32_t skip) {
    return UnpackNewObjectInPlace(source.RawWindowMemory(), skip);
}

QZ_TString* QZ_TString::UnpackNewObjectInPlace(QZ_TMemoryStream* memory, std::uint32_t skip) {
    std::int64_t const n = PackedStringAhead(memory, skip);
    if (n < 0) {
        return nullptr;
    }
    auto const units = static_cast<std::uint32_t>(n);
    // Made without a buffer: the one for the units is made for them alone.
    std::unique_ptr<QZ_TString> text(new QZ_TString(NoBuffer{}));
    unsigned short* const buffer = AllocUnits(CapacityFor(units));
    text->mUnits = buffer;
    text->mCapacity = CapacityFor(units);
    unsigned char const* const all = memory->ReadWindow(skip + 1 + kPackHeaders + units * 2);
    if (all == nullptr) {
        return nullptr;
    }
    text->TakeBigEndian(all + skip + 1 + kPackHeaders, units);
    return text.release();
}

// The length comes from the peer. It is checked against what the source can still hold, and
// against the packet header that must follow; a header that does not fit raises what
// ReadPacket raises for it and is left unread. The units are then read in slices straight into
// the unit buffer, which grows with the bytes that really arrive, never with the claim.
// A failure while the units arrive leaves the string empty.
void QZ_TString::QZ_Unpack(QZ_IUnpacking& source) {
    auto const take = [this](unsigned char const* in, std::uint32_t n) { TakeBigEndian(in, n); };
    // A well-formed string whose bytes are all in memory: both headers are looked at in place,
    // then headers and units are taken at once. Anything else is read from its start below.
    if (unsigned char const* in = source.RawPeekWindow(kPackHeaders)) {
        std::uint32_t const n = GetBE32(in + 1);
        if (in[0] == kUIntTag && in[5] == kPacketTag && n <= kMaxWindowUnits &&
            GetBE32(in + 6) == n * 2) {
            if (unsigned char const* all = source.RawReadWindow(kPackHeaders + n * 2)) {
                take(all + kPackHeaders, n);
                return;
            }
        }
    }
    unsigned int n = 0;
    source >> n;
    if (n > 0x7FFFFFFFu || !source.CanContain(std::uint64_t{n} * 2 + 5)) {
        QZ_THROW(QZ_EWrongPacketSize);
    }
    std::uint32_t const bytes = n * 2;
    unsigned char header[5];
    if (unsigned char const* in = source.RawReadWindow(sizeof header)) {
        std::memcpy(header, in, sizeof header);
    } else {
        source.ReadRawPacket(header, sizeof header);
    }
    std::uint32_t const size = GetBE32(header + 1);
    if (header[0] != kPacketTag || size != bytes) {
        for (int k = 4; k >= 0; --k) {
            source.Unread(header[k]);
        }
        if (header[0] != kPacketTag) {
            QZ_THROW(QZ_EWrongPackedType);
        }
        QZ_THROW(QZ_EWrongPacketSize);
    }
    // Units already in memory are converted straight into the buffer; the claim was checked
    // against what the source holds, so the buffer is made for it at once.
    if (unsigned char const* in = n != 0 ? source.RawReadWindow(bytes) : nullptr) {
        take(in, n);
        return;
    }
    try {
        ReadPackedUnits(source, n);
    } catch (...) {
        if (mUnits != nullptr) {
            mUnits[0] = 0;
        }
        mLength = 0;
        Touch();
        throw;
    }
    UnitsFromBigEndian(mUnits, n);
    mUnits[n] = 0;
    mLength = n;
    Touch();
}

// ---- Text form ----------------------------------------------------------------------------------

namespace {

// A literal's byte as it is written: bytes 0x20 to 0x7E stand for themselves (but the quote and
// the backslash), six have a letter escape, every other byte is written as three octal digits.
// Up to four bytes go to out.
char* EscapeByte(unsigned char b, char* out) {
    if (b >= 0x20 && b <= 0x7E && b != '"' && b != '\\') {
        *out = static_cast<char>(b);
        return out + 1;
    }
    out[0] = '\\';
    switch (b) {
        case 0x08:
            out[1] = 'b';
            return out + 2;
        case 0x09:
            out[1] = 't';
            return out + 2;
        case 0x0A:
            out[1] = 'n';
            return out + 2;
        case 0x0D:
            out[1] = 'r';
            return out + 2;
        case '"':
        case '\\':
            out[1] = static_cast<char>(b);
            return out + 2;
        default:
            out[1] = static_cast<char>('0' + ((b >> 6) & 7));
            out[2] = static_cast<char>('0' + ((b >> 3) & 7));
            out[3] = static_cast<char>('0' + (b & 7));
            return out + 4;
    }
}

// How many of the units at u, up to max, stand for themselves in a literal (printable ASCII but
// the quote and the backslash); their bytes go to out. Where SSE2 is there, sixteen units are
// tested at a time while readable units (max or more) lie in the buffer, and sixteen bytes are
// written: out has room for max + 15.
std::uint32_t CopyPlainUnits(unsigned short const* u, std::uint32_t max, std::uint32_t readable,
                             char* out) {
    std::uint32_t i = 0;
#if defined(__SSE2__)
    __m128i const kBelow = _mm_set1_epi16(0x20);
    __m128i const kAbove = _mm_set1_epi16(0x7E);
    __m128i const kQuote = _mm_set1_epi16('"');
    __m128i const kBackslash = _mm_set1_epi16('\\');
    // Compared with sign: units from 0x8000 on are negative, so below 0x20 as well.
    auto special = [&](__m128i v) {
        __m128i const outside =
            _mm_or_si128(_mm_cmplt_epi16(v, kBelow), _mm_cmpgt_epi16(v, kAbove));
        return _mm_or_si128(
            outside, _mm_or_si128(_mm_cmpeq_epi16(v, kQuote), _mm_cmpeq_epi16(v, kBackslash)));
    };
    while (i < max && readable - i >= 16) {
        __m128i const lo = _mm_loadu_si128(reinterpret_cast<__m128i const*>(u + i));
        __m128i const hi = _mm_loadu_si128(reinterpret_cast<__m128i const*>(u + i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
        auto stops =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(special(lo), special(hi))));
        if (max - i < 16) {
            // Units past max (past the text's end, perhaps) count as stops.
            stops |= 0xFFFFu << (max - i);
        }
        if (stops != 0) {
            return i + static_cast<std::uint32_t>(__builtin_ctz(stops));
        }
        i += 16;
    }
#else
    static_cast<void>(readable);
#endif
    while (i < max && u[i] >= 0x20 && u[i] <= 0x7E && u[i] != '"' && u[i] != '\\') {
        out[i] = static_cast<char>(u[i]);
        ++i;
    }
    return i;
}

}  // namespace

// The literal of the text up to its first NUL unit: its UTF-8 bytes escaped, written in place
// into the stream's buffer. Runs of units that stand for themselves are copied sixteen at a
// time; any other unit (or surrogate pair) is encoded as the UTF-8 copy would hold it.
void QZ_TString::WriteTo(QZ_THumanReadableStream& stream) const {
    constexpr std::uint32_t kRoom = QZ_THumanReadableStream::kRoomLimit;
    // The most one step below writes: a unit's or a pair's four UTF-8 bytes, escaped.
    constexpr std::uint32_t kStep = 16;
    char* start = stream.Room(kRoom);
    char* out = start;
    char* limit = start + kRoom - kStep - 1;
    *out++ = '"';
    std::uint32_t i = 0;
    std::uint32_t const n = mLength;
    while (i < n) {
        if (out >= limit) {
            stream.Commit(static_cast<std::uint32_t>(out - start));
            start = stream.Room(kRoom);
            out = start;
            limit = start + kRoom - kStep - 1;
        }
        std::uint32_t const room = static_cast<std::uint32_t>(limit - out);
        // The units up to the capacity lie in the buffer, so short texts take the wide path too.
        std::uint32_t const plain =
            CopyPlainUnits(mUnits + i, n - i < room ? n - i : room, mCapacity - i, out);
        i += plain;
        out += plain;
        if (i == n || plain == room) {
            continue;
        }
        unsigned short const c = mUnits[i];
        if (c == 0) {
            break;
        }
        if (c < 0x80) {
            out = EscapeByte(static_cast<unsigned char>(c), out);
            ++i;
            continue;
        }
        std::uint32_t const units = IsHigh(c) && i + 1 < n && IsLow(mUnits[i + 1]) ? 2 : 1;
        char bytes[5];
        EncodeUTF8(mUnits + i, units, bytes);
        for (char const* p = bytes; *p != 0; ++p) {
            out = EscapeByte(static_cast<unsigned char>(*p), out);
        }
        i += units;
    }
    *out++ = '"';
    stream.Commit(static_cast<std::uint32_t>(out - start));
}

namespace {

// The literal's bytes: most fit the inline room, longer ones move to the heap, grown 256 at a
// time.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer const&) = delete;
    ByteBuffer& operator=(ByteBuffer const&) = delete;
    ~ByteBuffer() {
        if (mData != mInline) {
            QZ_Free(mData);
        }
    }
    void Add(char const* bytes, std::size_t n) {
        if (mSize + n + 1 > mCapacity) {
            Grow(n);
        }
        std::memcpy(mData + mSize, bytes, n);
        mSize += n;
    }
    void Add(unsigned char b) {
        if (mSize + 2 > mCapacity) {
            Grow(1);
        }
        mData[mSize++] = static_cast<char>(b);
    }
    std::size_t Size() const { return mSize; }
    unsigned char const* Data() const { return reinterpret_cast<unsigned char const*>(mData); }
    void Truncate(std::size_t n) { mSize = n; }
    char const* Terminated() {
        mData[mSize] = 0;
        return mData;
    }

  private:
    void Grow(std::size_t n) {
        std::size_t grown = mCapacity;
        while (mSize + n + 1 > grown) {
            grown += 256;
        }
        if (mData == mInline) {
            auto* const heap = static_cast<char*>(QZ_Alloc(grown));
            std::memcpy(heap, mInline, mSize);
            mData = heap;
        } else {
            mData = static_cast<char*>(QZ_Realloc(mData, grown));
        }
        mCapacity = grown;
    }

    char mInline[256];
    char* mData = mInline;
    std::size_t mSize = 0;
    std::size_t mCapacity = sizeof mInline;
};
}  // namespace

namespace {

// Where the plain bytes of a literal from i on end: at a quote, a backslash, a line feed or n.
std::uint32_t PlainLiteralEnd(unsigned char const* in, std::uint32_t i, std::uint32_t n) {
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const lineFeed = _mm_set1_epi8('\n');
    while (n - i >= 16) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + i));
        __m128i const stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(v, lineFeed));
        auto const mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if (mask != 0) {
            return i + static_cast<std::uint32_t>(__builtin_ctz(mask));
        }
        i += 16;
    }
#endif
    while (i < n && in[i] != '"' && in[i] != '\\' && in[i] != '\n') {
        ++i;
    }
    return i;
}

// All n bytes are ASCII other than NUL.
bool IsPlainAscii(unsigned char const* bytes, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i const zero = _mm_setzero_si128();
    for (; n - i >= 16; i += 16) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + i));
        if ((_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) != 0) {
            return false;
        }
    }
#endif
    for (; i < n; ++i) {
        if (bytes[i] == 0 || bytes[i] >= 0x80) {
            return false;
        }
    }
    return true;
}

// The byte that a letter escape (\b \n \r \t) stands for, or -1 for any other escaped byte.
int LetterEscape(unsigned char e) {
    switch (e) {
        case 'b':
            return 0x08;
        case 'n':
            return 0x0A;
        case 'r':
            return 0x0D;
        case 't':
            return 0x09;
        default:
            return -1;
    }
}

// The literal whose opening quote starts the n bytes in memory, as far as it can be settled
// there: plain bytes and the escapes that stand for one byte each (\b \n \r \t, and a letter
// or sign for itself). Answers the bytes used; closed: the closing quote was among them. Octal
// and \u escapes and line feeds (which the stream counts) are left to the byte-wise reader.
std::uint32_t ScanLiteral(unsigned char const* in, std::uint32_t n, ByteBuffer& bytes,
                          bool& closed) {
    std::uint32_t i = 1;
    for (;;) {
        std::uint32_t const j = PlainLiteralEnd(in, i, n);
        bytes.Add(reinterpret_cast<char const*>(in + i), j - i);
        if (j < n && in[j] == '"') {
            closed = true;
            return j + 1;
        }
        if (j + 1 >= n || in[j] != '\\') {
            return j;
        }
        unsigned char const e = in[j + 1];
        if (int const letter = LetterEscape(e); letter >= 0) {
            bytes.Add(static_cast<unsigned char>(letter));
        } else if (e == 'u' || e == '\n' || (e >= '0' && e <= '7')) {
            return j;
        } else {
            bytes.Add(e);
        }
        i = j + 2;
    }
}

}  // namespace

bool QZ_TString::ReadFrom(QZ_THumanReadableStream& stream) {
    stream.SkipWhiteSpace();
    ByteBuffer bytes;
    // Most literals are read in one pass where they lie in memory; the rest of one that cannot
    // be (or all of one that does not lie in memory) is read byte by byte below.
    bool closed = false;
    std::uint32_t available = 0;
    unsigned char const* const text = stream.BytesInPlace(available);
    if (text != nullptr && text[0] == '"') {
        stream.TakeInPlace(ScanLiteral(text, available, bytes, closed), 0);
    } else if (stream.Read() != '"') {
        stream.SyntaxError();
    }
    // A \u escape of a high surrogate directly followed by one of a low surrogate stands for
    // one character: the two are stored as its four-byte form. Each alone keeps the form of a
    // lone surrogate, which would turn an escaped pair into two unrelated characters.
    std::size_t highEnd = 0;
    unsigned short high = 0;
    while (!closed) {
        // The bytes up to the next quote, escape or line feed are taken in one piece where they
        // lie in memory; what ends them is read as usual.
        std::uint32_t left = 0;
        if (unsigned char const* const in = stream.BytesInPlace(left)) {
            std::uint32_t const i = PlainLiteralEnd(in, 0, left);
            bytes.Add(reinterpret_cast<char const*>(in), i);
            stream.TakeInPlace(i, 0);
        }
        unsigned char c = stream.Read();
        if (c == '"') {
            break;
        }
        if (c != '\\') {
            bytes.Add(c);
            continue;
        }
        c = stream.Read();
        if (int const letter = LetterEscape(c); letter >= 0) {
            bytes.Add(static_cast<unsigned char>(letter));
            continue;
        }
        switch (c) {
            case 'u': {
                // Fewer than four digits: the digits read so far give the unit; none at all
                // leaves the letter itself, as for any other escaped byte.
                unsigned value = 0;
                int digits = 0;
                while (digits < 4) {
                    unsigned char const d = stream.Read();
                    int const v = qz_detail::HexDigitValue(d);
                    if (v < 0) {
                        stream.Unread(d);
                        break;
                    }
                    value = value * 16 + static_cast<unsigned>(v);
                    ++digits;
                }
                auto const unit = static_cast<unsigned short>(value);
                if (digits == 0) {
                    bytes.Add('u');
                } else if (IsLow(unit) && high != 0 && highEnd == bytes.Size()) {
                    char utf8[4];
                    Put4(utf8, 0x10000 + ((std::uint32_t{high} & 0x3FF) << 10) + (unit & 0x3FF));
                    bytes.Truncate(highEnd - 4);
                    bytes.Add(utf8, 4);
                } else {
                    char utf8[5];
                    unsigned const k = QZ_TUniChar(unit).EncodeUTF8(utf8);
                    bytes.Add(utf8, k);
                    if (IsHigh(unit)) {
                        high = unit;
                        highEnd = bytes.Size();
                    }
                }
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    unsigned value = c - '0';
                    for (int digits = 1; digits < 3; ++digits) {
                        unsigned char const d = stream.Read();
                        if (d < '0' || d > '7') {
                            stream.Unread(d);
                            break;
                        }
                        value = value * 8 + (d - '0');
                    }
                    bytes.Add(static_cast<unsigned char>(value & 0xFF));
                } else {
                    bytes.Add(c);
                }
                break;
        }
    }
    // ASCII without NUL, as most texts are, is widened straight into the string's buffer, which
    // is kept when it has room (a fresh string has room for a short text). Anything else is
    // decoded as UTF-8 up to a NUL, as assigning the bytes does.
    std::size_t const size = bytes.Size();
    if (size > 0xFFFFFFF0u || !IsPlainAscii(bytes.Data(), size)) {
        *this = bytes.Terminated();
        return true;
    }
    auto const n = static_cast<std::uint32_t>(size);
    RoomForUnits(n);
    WidenAscii(bytes.Data(), n, mUnits);
    mUnits[n] = 0;
    mLength = n;
    Touch();
    return true;
}

void QZ_TString::QZ_WriteTo(QZ_THumanReadableStream& stream) const {
    WriteTo(stream);
}

void QZ_TString::QZ_ReadFrom(QZ_THumanReadableStream& stream) {
    ReadFrom(stream);
}

// ---- Standard streams and C files ---------------------------------------------------------------

std::ostream& QZ_TString::PrintOn(std::ostream& out) const {
    char const* s = c_str();
    return out.write(s, static_cast<std::streamsize>(std::strlen(s)));
}

std::ostream& operator<<(std::ostream& out, QZ_TString const& string) {
    return string.PrintOn(out);
}

void QZ_TString::ScanFrom(std::istream& in) {
    ScanFrom(in, sLineFeed);
}

void QZ_TString::ScanFrom(std::istream& in, QZ_TString const& delimiters) {
    Truncate(0);
    Touch();
    char buffer[256];
    std::size_t n = 0;
    for (;;) {
        int const c = in.get();
        if (c == std::char_traits<char>::eof() || in.fail() || in.bad() || c == 0) {
            break;
        }
        auto const unit =
            static_cast<unsigned short>(static_cast<signed char>(static_cast<char>(c)));
        if (delimiters.Find(QZ_TUniChar(unit), 0, false) >= 0) {
            break;
        }
        buffer[n++] = static_cast<char>(c);
        if (n == sizeof buffer - 1) {
            std::size_t const k = CompletePrefix(reinterpret_cast<unsigned char*>(buffer), n);
            if (k == 0) {
                // 255 bytes that start no sequence can never become valid text.
                ThrowIllegalUTF8();
            }
            char const saved = buffer[k];
            buffer[k] = 0;
            *this += buffer;
            buffer[k] = saved;
            std::memmove(buffer, buffer + k, n - k);
            n -= k;
        }
    }
    buffer[n] = 0;
    *this += buffer;
    Touch();
}

namespace {
// Pending bytes of Read (FILE*), shared by the whole process.
char mPending[MB_LEN_MAX + 1];
std::size_t mPendingCount = 0;
}  // namespace

bool QZ_TString::Read(std::FILE* file, QZ_TString const& delimiters) {
    Truncate(0);
    Touch();
    mPendingCount = 0;
    bool stoppedEarly = false;
    for (;;) {
        int const c = std::getc(file);
        if (c == EOF) {
            break;
        }
        if (c == 0) {
            stoppedEarly = true;
            break;
        }
        if (mPendingCount >= 4) {
            // No UTF-8 sequence is longer than four bytes: these never complete.
            mPendingCount = 0;
            ThrowIllegalUTF8();
        }
        mPending[mPendingCount++] = static_cast<char>(c);
        mPending[mPendingCount] = 0;
        if (CompletePrefix(reinterpret_cast<unsigned char*>(mPending), mPendingCount) == 0) {
            continue;
        }
        wchar_t wide = 0;
        std::mbtowc(nullptr, nullptr, 0);
        int const r = std::mbtowc(&wide, mPending, mPendingCount);
        mPendingCount = 0;
        auto const value = static_cast<std::uint32_t>(wide);
        if (r > 0 && value > 0xFFFF && value <= 0x10FFFF) {
            // A character beyond the 16-bit range is kept whole as a surrogate pair (its low 16
            // bits alone would be another character); no delimiter unit can be one.
            *this += wide;
            continue;
        }
        auto const unit = static_cast<unsigned short>(r < 0 ? 0 : (value & 0xFFFF));
        if (unit == 0 || delimiters.Find(QZ_TUniChar(unit), 0, false) >= 0) {
            stoppedEarly = true;
            break;
        }
        *this += QZ_TUniChar(unit);
    }
    if (mPendingCount != 0) {
        mPending[mPendingCount] = 0;
        mPendingCount = 0;
        *this += static_cast<char const*>(mPending);
    }
    Touch();
    return stoppedEarly;
}
