// The library's one string class: a sequence of UTF-16 code units with an explicit length, held
// in a NUL-terminated buffer, plus three values derived on demand and then kept until the text
// changes: a NUL-terminated UTF-8 copy, a separate NUL-terminated UTF-16 copy and a 32-bit hash.
//
// Text given as char const* is UTF-8 (malformed input raises QZ_EIllegalUTF8Character and leaves
// the target unchanged); a byte limit of kNoLimit reads up to the NUL byte; a null pointer is the
// empty text. Positions and lengths count UTF-16 units, a negative position counts from the end,
// and searches answer -1 when nothing is found.
//
// Not safe for concurrent use, not even for two concurrent reads: c_str, wc_str and the hash are
// rebuilt inside const calls; except for a string made by Prepared, which const calls only read.
#ifndef QZ_TSTRING_H
#define QZ_TSTRING_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <vector>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tobject.h"
#include "qz_tunichar.h"

class QZ_IPacking;
class QZ_IUnpacking;
class QZ_TMemoryStream;
class QZ_THumanReadableStream;

class QZ_TString : public QZ_TObject,
                   public virtual QZ_IHashable,
                   public virtual QZ_IPrintable,
                   public virtual QZ_IScanable,
                   public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TString)

    // Byte or unit limit meaning "up to the terminating NUL".
    static constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

    // Bits of CacheFlags(): set while the corresponding derived value is stale.
    static constexpr std::uint8_t kUTF8Stale = 0x01;
    static constexpr std::uint8_t kUTF16Stale = 0x02;
    static constexpr std::uint8_t kHashStale = 0x04;

    // Length 0, capacity 16; and the one unit 0x000A (the default delimiter of ScanFrom).
    static QZ_TString const sEmpty;
    static QZ_TString const sLineFeed;

    // Registers packing code 65 for this class with the data stream.
    static bool QZ_Initialize();

    // ---- Construction ------------------------------------------------------------------------
    QZ_TString();
    // An empty string whose buffer already has room for n units.
    explicit QZ_TString(unsigned int n);
    // UTF-8: at most max bytes, ending earlier at a NUL byte.
    QZ_TString(char const* s, unsigned int max = kNoLimit);
    QZ_TString(char8_t const* s, unsigned int max = kNoLimit);
    // UTF-16: at most max units, ending earlier at a NUL unit.
    QZ_TString(char16_t const* s, unsigned int max = kNoLimit);
    QZ_TString(unsigned short const* s, unsigned int max = kNoLimit);
    QZ_TString(QZ_TUniChar const* s, unsigned int max = kNoLimit);
    // Code points: at most max values, ending earlier at 0; values above 0x10FFFF are dropped.
    QZ_TString(wchar_t const* s, unsigned int max = kNoLimit);
    // Exactly one unit, also when it is 0.
    explicit QZ_TString(QZ_TUniChar const& c);
    // Takes over a valid hash of the source.
    QZ_TString(QZ_TString const& other);
    // Takes everything over; the source is left without a buffer (it may only be destroyed or
    // assigned to).
    QZ_TString(QZ_TString&& other) noexcept;
    ~QZ_TString() override;

    using QZ_IHashable::operator=;

    // ---- Assignment, appending and concatenation ----------------------------------------------
    // operator= replaces the text, operator+= appends in place, operator+ returns a new string.
    virtual QZ_TString operator+(QZ_TString const& other) const;
    virtual QZ_TString& operator=(QZ_TString const& other);
    virtual QZ_TString& operator=(QZ_TString&& other) noexcept;
    // Appends the units the argument holds when the call begins, so s += s doubles s.
    virtual QZ_TString& operator+=(QZ_TString const& other);
    virtual QZ_TString& Append(QZ_TString const& other);

    // UTF-8 up to the NUL byte.
    virtual QZ_TString operator+(char const* s) const;
    virtual QZ_TString& operator=(char const* s);
    virtual QZ_TString& operator+=(char const* s);
    // UTF-16 up to the first NUL unit.
    virtual QZ_TString operator+(unsigned short const* s) const;
    virtual QZ_TString& operator=(unsigned short const* s);
    virtual QZ_TString& operator+=(unsigned short const* s);
    // Exactly one unit, also when it is 0.
    virtual QZ_TString operator+(QZ_TUniChar const& c) const;
    virtual QZ_TString& operator=(QZ_TUniChar const& c);
    virtual QZ_TString& operator+=(QZ_TUniChar const& c);
    // One unit: the char widened as a signed 8-bit value (0x80..0xFF become 0xFF80..0xFFFF).
    virtual QZ_TString operator+(char c) const;
    virtual QZ_TString& operator=(char c);
    virtual QZ_TString& operator+=(char c);
    virtual QZ_TString operator+(unsigned short c) const;
    virtual QZ_TString& operator=(unsigned short c);
    virtual QZ_TString& operator+=(unsigned short c);
    // One code point: a surrogate pair above 0xFFFF; above 0x10FFFF nothing happens.
    virtual QZ_TString operator+(wchar_t c) const;
    virtual QZ_TString& operator=(wchar_t c);
    virtual QZ_TString& operator+=(wchar_t c);

    // char16_t literals and units would otherwise be ambiguous between the integer forms.
    QZ_TString operator+(char16_t c) const { return *this + static_cast<unsigned short>(c); }
    QZ_TString& operator=(char16_t c) { return *this = static_cast<unsigned short>(c); }
    QZ_TString& operator+=(char16_t c) { return *this += static_cast<unsigned short>(c); }
    QZ_TString operator+(char16_t const* s) const { return *this + QZ_TString(s); }
    QZ_TString& operator=(char16_t const* s) { return *this = QZ_TString(s); }
    QZ_TString& operator+=(char16_t const* s) { return *this += QZ_TString(s); }

    // ---- Comparison ---------------------------------------------------------------------------
    // Unit by unit as unsigned 16-bit values; a proper prefix is smaller. A null char const* or
    // unsigned short const* stands for the empty text.
    virtual bool operator==(QZ_TString const& other) const;
    virtual bool operator<=(QZ_TString const& other) const;
    virtual bool operator>=(QZ_TString const& other) const;
    virtual bool operator<(QZ_TString const& other) const;
    virtual bool operator>(QZ_TString const& other) const;
    virtual bool operator==(char const* other) const;
    virtual bool operator<=(char const* other) const;
    virtual bool operator>=(char const* other) const;
    virtual bool operator<(char const* other) const;
    virtual bool operator>(char const* other) const;
    virtual bool operator==(unsigned short const* other) const;
    virtual bool operator<=(unsigned short const* other) const;
    virtual bool operator>=(unsigned short const* other) const;
    virtual bool operator<(unsigned short const* other) const;
    virtual bool operator>(unsigned short const* other) const;

    // ---- Other encodings ----------------------------------------------------------------------
    // A temporary of the ring (never freed by the caller) holding the UTF-8 form, built afresh on
    // every call; also serves char const* targets.
    virtual operator char*() const;
    // A temporary of the ring holding the length units and a terminating 0.
    virtual operator unsigned short*() const;
    // The unit buffer itself.
    virtual operator QZ_TUniChar const*() const;
    // The kept UTF-8 copy (up to the first NUL unit), rebuilt when stale. Owned by the string,
    // valid until the string changes.
    virtual char const* c_str() const;
    // The kept UTF-16 copy of all length units (embedded NULs included) and a terminating 0.
    virtual char16_t const* wc_str() const;
    virtual char const* u8_str() const;
    virtual unsigned short const* uc_str() const;

    // ---- Units and size -----------------------------------------------------------------------
    // A negative index counts from the end. Out of range: the const form gives 0, the other a
    // shared scratch unit that belongs to no string.
    virtual QZ_TUniChar& operator[](int i);
    virtual QZ_TUniChar operator[](int i) const;
    virtual std::uint32_t Length() const;
    // Shortens to n units when n is below the length; the buffer is kept.
    virtual QZ_TString& Truncate(unsigned int n);

    // ---- Comparison and search ----------------------------------------------------------------
    virtual bool EqualsIgnoreCase(QZ_TString const& other) const;
    // The count units from first equal the count units of other from otherFirst.
    virtual bool Matches(unsigned int first, QZ_TString const& other, unsigned int otherFirst,
                         unsigned int count, bool ignoreCase = false) const;
    // Wildcard pattern: * ? [set] [^set] (alt|alt) and backslash escapes.
    virtual bool Matches(QZ_TString const& pattern, bool ignoreCase = false) const;
    // -1, 0 or 1.
    virtual int CompareWith(QZ_TString const& other, bool ignoreCase = false) const;
    // A negative count (or one past the end) takes the rest; the copy ends at a NUL unit.
    virtual QZ_TString Substring(int index, int count = -1) const;
    virtual int Find(QZ_TString const& what, int from = 0, bool backward = false) const;
    virtual bool StartsWith(QZ_TString const& prefix, unsigned int at = 0) const;
    virtual bool EndsWith(QZ_TString const& suffix) const;
    virtual int Find(char const* what, int from = 0, bool backward = false) const;
    virtual int Find(QZ_TUniChar const& c, int from = 0, bool backward = false) const;
    virtual int Find(char c, int from = 0, bool backward = false) const;
    virtual int Find(unsigned short c, int from = 0, bool backward = false) const;
    int Find(char16_t c, int from = 0, bool backward = false) const {
        return Find(static_cast<unsigned short>(c), from, backward);
    }
    // The position of a unit that occurs in set.
    virtual int FindChars(QZ_TString const& set, int from = 0, bool backward = false) const;

    // ---- Editing (each returns a new string) --------------------------------------------------
    virtual QZ_TString Replace(int index, int count, QZ_TString const& with) const;
    // Non-overlapping occurrences from from on; max 0 means no limit.
    virtual QZ_TString Replace(QZ_TString const& what, QZ_TString const& with, unsigned int max = 0,
                               int from = 0) const;
    virtual QZ_TString Replace(char const* what, char const* with, unsigned int max = 0,
                               int from = 0) const;
    // A unit by a unit; the unit 0 as with drops every occurrence.
    virtual QZ_TString Replace(QZ_TUniChar const& what, QZ_TUniChar const& with,
                               unsigned int max = 0, int from = 0) const;
    // Unit chars[i] becomes replacements[i], or is dropped when replacements is shorter.
    virtual QZ_TString ReplaceChars(QZ_TString const& chars, QZ_TString const& replacements,
                                    unsigned int max = 0, int from = 0) const;
    // Empty pieces stay; an empty separator splits into single units.
    virtual std::vector<QZ_TString> Split(QZ_TString const& separator) const;
    virtual QZ_TString ToLower() const;
    virtual QZ_TString ToUpper() const;
    virtual QZ_TString& MakeLower();
    virtual QZ_TString& MakeUpper();
    // Without the units up to 0x20 at both ends.
    virtual QZ_TString Trim() const;

    // ---- Standard streams, C files and the text form ------------------------------------------
    // The UTF-8 bytes, no quotes, no escapes.
    std::ostream& PrintOn(std::ostream& out) const override;
    // One line (up to a line feed, which is consumed).
    void ScanFrom(std::istream& in) override;
    // Up to a byte that is one of the delimiters; that byte is consumed.
    virtual void ScanFrom(std::istream& in, QZ_TString const& delimiters);
    // Multibyte characters (current locale) up to a delimiter; false at the end of the file.
    virtual bool Read(std::FILE* file, QZ_TString const& delimiters = sLineFeed);
    // A quoted literal with escapes; no class name and no braces around it.
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    void QZ_WriteTo(QZ_THumanReadableStream& stream) const override;
    void QZ_ReadFrom(QZ_THumanReadableStream& stream) override;

    // ---- Packing and hashing ------------------------------------------------------------------
    // Body: the length (unsigned 32-bit), then one packet of the units in UTF-16 big-endian.
    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    // Kept with its seed until the text changes (seed 0 preferred); copies carry it.
    std::uint32_t QZ_HashValue(std::uint32_t seed) const override;

    // ---- Non-virtual --------------------------------------------------------------------------
    // For a string of exactly this class (a derived one may pack otherwise): the string as a
    // packed object (its class code, then its body), with the prefix bytes in front, in one
    // window of a memory target. False, with nothing written, where the target offers no
    // window or the class has no code.
    bool PackObjectInPlace(QZ_IPacking& sink, unsigned char const* prefix = nullptr,
                           std::uint32_t prefixLength = 0) const;
    // The reverse, for a string of exactly this class: when the next bytes of a memory source
    // are a well-formed packed object of this class, they are read, in one window, into this
    // string. False, with nothing read, otherwise.
    bool UnpackObjectInPlace(QZ_IUnpacking& source);
    // The same into a new string owned by the caller; null, with nothing read, otherwise. With
    // skip, the string starts that many bytes ahead, and those bytes are read with it.
    static QZ_TString* UnpackNewObjectInPlace(QZ_IUnpacking& source, std::uint32_t skip = 0);
    bool Empty() const { return mLength == 0; }
    std::uint32_t Capacity() const { return mCapacity; }
    std::uint8_t CacheFlags() const { return mFlags; }
    // Units held by the buffer for a text of n units, terminator included.
    static constexpr std::uint32_t CapacityFor(std::uint32_t n) {
        return n <= 2048 ? ((n + 16) & ~std::uint32_t{15}) : ((n & ~std::uint32_t{63}) + 64);
    }

    // printf-style formatting; the output is read as UTF-8.
    static QZ_TString Format(char const* format, ...) __attribute__((format(printf, 1, 2)));
    static QZ_TString FormatVA(char const* format, va_list arguments)
        __attribute__((format(printf, 1, 0)));
    static QZ_TString FormatVA(QZ_TString const& format, va_list arguments);

    // The text with every derived value (UTF-8 and UTF-16 copies, hash of seed 0) built now:
    // const calls on the result only read, so a constant made with it may be shared by threads.
    static QZ_TString Prepared(QZ_TString text);
    // Exactly n units, NUL units included (the constructors stop at the first NUL).
    static QZ_TString FromUnits(unsigned short const* units, std::uint32_t n);

  private:
    friend class QZ_TStringBuilder;
    friend class QZ_TTextStream;
    friend class QZ_TAny;
    friend class QZ_TDict;
    // The in-place forms over the windows of a memory stream fetched once (RawWindowMemory) by
    // a caller that reads or writes many values in a row; a null stream offers no window.
    // The packing code of the class (PackingCode), looked up once by such a caller too.
    bool PackObjectInPlace(QZ_TMemoryStream* memory, unsigned char code,
                           unsigned char const* prefix, std::uint32_t prefixLength) const;
    bool UnpackObjectInPlace(QZ_TMemoryStream* memory);
    static QZ_TString* UnpackNewObjectInPlace(QZ_TMemoryStream* memory, std::uint32_t skip);
    struct NoBuffer {};
    explicit QZ_TString(NoBuffer) noexcept;

    void TakeOver(QZ_TString& other) noexcept;
    void LeaveWithoutBuffer() noexcept;
    void Reserve(std::uint32_t n);
    void AppendUnits(unsigned short const* units, std::uint32_t n);
    void AssignUnits(unsigned short const* units, std::uint32_t n);
    void ReadPackedUnits(QZ_IUnpacking& source, std::uint32_t n);
    void TakeBigEndian(unsigned char const* in, std::uint32_t n);
    // Keeps the buffer when it has room for n units and the NUL, else puts a fresh one of the
    // capacity for n in its place; the units are left for the caller to write.
    void RoomForUnits(std::uint32_t n);
    void CopyHashFrom(QZ_TString const& other) {  // after all flags were set
        if ((other.mFlags & kHashStale) == 0) {
            mHash = other.mHash;
            mHashSeed = other.mHashSeed;
            mFlags = static_cast<std::uint8_t>(mFlags & ~kHashStale);
        }
    }
    void Touch() { mFlags = kUTF8Stale | kUTF16Stale | kHashStale; }
    // Units up to the first NUL unit.
    std::uint32_t NulLength(std::uint32_t from) const;
    static QZ_TString FromBuilt(unsigned short* units, std::uint32_t length,
                                std::uint32_t capacity);

    std::uint32_t mLength = 0;
    std::uint32_t mCapacity = 0;
    unsigned short* mUnits = nullptr;
    mutable char* mUTF8 = nullptr;
    mutable unsigned short* mUTF16 = nullptr;
    mutable std::uint32_t mHash = 0;
    mutable std::uint32_t mHashSeed = 0;
    mutable std::uint8_t mFlags = kUTF8Stale | kUTF16Stale | kHashStale;
};

// PrintOn; a string converts to several pointer types, so streaming it needs its own operator.
std::ostream& operator<<(std::ostream& out, QZ_TString const& string);

#endif
