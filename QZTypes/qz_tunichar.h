// One UTF-16 code unit and the character classes and case mapping of single units.
//
// The tables cover five pages of 256 units: 0x00 (ASCII and Latin-1), 0x01 (Latin Extended),
// 0x03 (Greek), 0x04 (Cyrillic) and 0x24 (enclosed alphanumerics). Every other unit belongs to
// no class and maps to itself. A unit changes case only when it carries the class bit of its own
// case, so the string's case-insensitive loops cost one table read for most text.
#ifndef QZ_TUNICHAR_H
#define QZ_TUNICHAR_H

#include <cstdint>
#include <type_traits>

namespace qz_detail {
// Bits of a class byte.
constexpr std::uint8_t kUnicodeUpper = 0x01;
constexpr std::uint8_t kUnicodeLower = 0x02;
constexpr std::uint8_t kUnicodePunct = 0x04;
constexpr std::uint8_t kUnicodeSpace = 0x08;
constexpr std::uint8_t kUnicodeDigit = 0x40;

extern std::uint8_t const mUnicodeCTypePage00[256];
extern std::uint8_t const mUnicodeCTypePage01[256];
extern std::uint8_t const mUnicodeCTypePage03[256];
extern std::uint8_t const mUnicodeCTypePage04[256];
extern std::uint8_t const mUnicodeCTypePage24[256];
// Class table of each page by high byte; pages without classes point at an all-zero table.
extern std::uint8_t const* const mUnicodeCTypePages[256];

extern std::int8_t const mUnicodeToUpperPage00[256];
extern std::int8_t const mUnicodeToUpperPage01[256];
extern std::int8_t const mUnicodeToUpperPage03[256];
extern std::int8_t const mUnicodeToUpperPage04[256];
extern std::int8_t const mUnicodeToUpperPage24[32];  // indexed by unit - 0x24D0
extern std::int8_t const mUnicodeToLowerPage00[256];
extern std::int16_t const mUnicodeToLowerPage01[256];  // partners beyond 127 units away
extern std::int8_t const mUnicodeToLowerPage03[256];
extern std::int8_t const mUnicodeToLowerPage04[256];
extern std::int8_t const mUnicodeToLowerPage24[32];  // indexed by unit - 0x24B0

inline std::uint8_t UnicodeCType(unsigned short u) {
    return mUnicodeCTypePages[u >> 8][u & 0xFF];
}

inline unsigned short UnicodeAdd(unsigned short u, int delta) {
    return static_cast<unsigned short>(u + delta);
}
}  // namespace qz_detail

inline bool Unicode_IsUpper(unsigned short u) {
    return (qz_detail::UnicodeCType(u) & qz_detail::kUnicodeUpper) != 0;
}
inline bool Unicode_IsLower(unsigned short u) {
    return (qz_detail::UnicodeCType(u) & qz_detail::kUnicodeLower) != 0;
}
inline bool Unicode_IsDigit(unsigned short u) {
    return (qz_detail::UnicodeCType(u) & qz_detail::kUnicodeDigit) != 0;
}
inline bool Unicode_IsPunct(unsigned short u) {
    return (qz_detail::UnicodeCType(u) & qz_detail::kUnicodePunct) != 0;
}
inline bool Unicode_IsSpace(unsigned short u) {
    return (qz_detail::UnicodeCType(u) & qz_detail::kUnicodeSpace) != 0;
}

inline unsigned short Unicode_ToUpper(unsigned short u) {
    using namespace qz_detail;
    if (!(UnicodeCType(u) & kUnicodeLower)) {
        return u;
    }
    unsigned const low = u & 0xFF;
    switch (u >> 8) {
        case 0x00:
            return UnicodeAdd(u, mUnicodeToUpperPage00[low]);
        case 0x01:
            return UnicodeAdd(u, mUnicodeToUpperPage01[low]);
        case 0x03:
            return UnicodeAdd(u, mUnicodeToUpperPage03[low]);
        case 0x04:
            return UnicodeAdd(u, mUnicodeToUpperPage04[low]);
        default:  // 0x24: the parenthesized letters below 0x24D0 are lower case but stay
            return u >= 0x24D0 && u <= 0x24E9 ? UnicodeAdd(u, mUnicodeToUpperPage24[u - 0x24D0])
                                              : u;
    }
}

inline unsigned short Unicode_ToLower(unsigned short u) {
    using namespace qz_detail;
    if (!(UnicodeCType(u) & kUnicodeUpper)) {
        return u;
    }
    unsigned const low = u & 0xFF;
    switch (u >> 8) {
        case 0x00:
            return UnicodeAdd(u, mUnicodeToLowerPage00[low]);
        case 0x01:
            return UnicodeAdd(u, mUnicodeToLowerPage01[low]);
        case 0x03:
            return UnicodeAdd(u, mUnicodeToLowerPage03[low]);
        case 0x04:
            return UnicodeAdd(u, mUnicodeToLowerPage04[low]);
        default:  // 0x24
            return u >= 0x24B6 && u <= 0x24CF ? UnicodeAdd(u, mUnicodeToLowerPage24[u - 0x24B0])
                                              : u;
    }
}

// A value type of exactly one unit, so that an array of them is a UTF-16 buffer.
class QZ_TUniChar {
  public:
    constexpr QZ_TUniChar() noexcept : mUnit(0) {}
    constexpr QZ_TUniChar(unsigned short unit) noexcept : mUnit(unit) {}
    constexpr QZ_TUniChar(char16_t unit) noexcept : mUnit(unit) {}
    // A char is taken as signed: bytes 0x80 to 0xFF become the units 0xFF80 to 0xFFFF.
    constexpr QZ_TUniChar(char c) noexcept
        : mUnit(static_cast<unsigned short>(static_cast<signed char>(c))) {}
    // Keeps the low 16 bits; also what makes QZ_TUniChar(0) and wchar_t arguments unambiguous.
    constexpr QZ_TUniChar(int unit) noexcept : mUnit(static_cast<unsigned short>(unit)) {}

    constexpr operator unsigned short() const noexcept { return mUnit; }
    constexpr unsigned short Unit() const noexcept { return mUnit; }

    bool IsUpper() const { return Unicode_IsUpper(mUnit); }
    bool IsLower() const { return Unicode_IsLower(mUnit); }
    bool IsDigit() const { return Unicode_IsDigit(mUnit); }
    bool IsPunct() const { return Unicode_IsPunct(mUnit); }
    bool IsSpace() const { return Unicode_IsSpace(mUnit); }
    QZ_TUniChar ToUpper() const { return QZ_TUniChar(Unicode_ToUpper(mUnit)); }
    QZ_TUniChar ToLower() const { return QZ_TUniChar(Unicode_ToLower(mUnit)); }

    // The first character of a multibyte text in the current locale, cut to 16 bits; a null or
    // empty text or one that does not convert gives 0.
    QZ_TUniChar& operator=(char const* s);

    // Writes the unit's UTF-8 form and a NUL into out (room for 5 bytes) and returns the number
    // of bytes before the NUL (0 for the unit 0). A surrogate unit, which has no UTF-8 form of its
    // own, is written as the four bytes of 0x10000 + ((unit & 0x3FF) << 10); stored texts carry
    // that form.
    unsigned EncodeUTF8(char* out) const noexcept;

    // The UTF-8 form in a temporary block of the allocator's ring; the caller neither frees nor
    // keeps it. Explicit, so that tests and comparisons of units never pick it by accident.
    explicit operator char*() const;

  private:
    unsigned short mUnit;
};

static_assert(sizeof(QZ_TUniChar) == 2 && std::is_trivially_copyable_v<QZ_TUniChar> &&
              std::is_standard_layout_v<QZ_TUniChar>);

#endif
