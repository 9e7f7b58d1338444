// Human-readable text format.
//
// A text holds one value; values nest inside object bodies. White space is space, tab, line
// feed and carriage return. Numbers use the "C" conventions (decimal point ".", no grouping)
// whatever the process locale is.
//
//   integer    [sign] digits suffix       suffix: none int, B signed char, S short, X long long,
//                                         UB unsigned char, US unsigned short, U unsigned int,
//                                         UX unsigned long long (written in upper case; read in
//                                         either case, plus L = int and UL = unsigned int)
//   floating   fixed notation, six decimals; suffix S float, none double (readers also take
//              L for double and an exponent)
//   boolean    TRUE | FALSE (read in any case)
//   character  ' repr '   repr: \' \\ \b \t \n \r, bytes 32..126 as themselves, every other
//                         byte as \ and exactly three octal digits
//   string     " bytes "  the UTF-8 bytes: \b \t \n \r \" \\, bytes 32..126 as themselves, every
//                         other byte as \ and three octal digits (so the text is pure ASCII)
//   variant    the literal of the held value; ILLEGAL, NULL; an owned object in its own form
//   object     ClassName { body }          one-line form
//              ClassName {\n<I+2>body\n<I>}  multi-line form (the default), I = indentation;
//                                         bodies separate their lines with cr, so nested
//                                         objects indent by 2 per level
//   packable   QZ_IPackable {              the object's binary packed form (as the packing
//              <I+2>hex...<I+2>\n           stream writes it), "%02x" per byte, a line feed
//              <I>}                        and the prefix before every 64 bytes
//
// The reader (Extract) chooses the form by the first byte after white space: sign, "." or a
// digit a number (the run of "+-.0123456789eubslx" in either case; with "." or a lower-case "e"
// floating, otherwise a base-10 integer whose suffix chooses the type), a double quote a
// string, an apostrophe a character, anything else a word (letters, digits, underscore):
// true/false/illegal/null/QZ_IPackable in any case, otherwise a class name followed by "{".
// Rejected text raises QZ_EHRSyntaxError with the message " at line <n>", n the line feeds
// read so far. Objects nested more than kMaxNesting deep are rejected the same way.
#include "qz_thumanreadablestream.h"

#include <bit>
#include <charconv>
#include <clocale>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "qz_exceptions.h"
#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_memalloc.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tpackage.h"
#include "qz_tstring.h"
#include "qz_tunichar.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_thumanreadablestream";

// Conversions in the "C" conventions without touching the process or thread locale.
locale_t CLocale() {
    static locale_t const sLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return sLocale;
}

constexpr char kIntegerSet[] = "+-0123456789ubslx";
constexpr char kUnsignedSet[] = "+0123456789ubslx";
constexpr char kFloatingSet[] = "+-.0123456789els";
constexpr char kNumberSet[] = "+-.0123456789eubslx";
constexpr char kBoolSet[] = "truefals";
QZ_TString const& WordSet() {
    static QZ_TString const sSet =
        QZ_TString::Prepared(QZ_TString("0123456789_abcdefghijklmnopqrstuvwxyz"));
    return sSet;
}

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsSizeLetter(char c) {
    c = Upper(c);
    return c == 'B' || c == 'L' || c == 'S' || c == 'X';
}

// The ten integer endings: none, U, B, S, L, X, UB, US, UL, UX in either case.
bool IsIntegerSuffix(char const* rest) {
    if (Upper(*rest) == 'U') {
        ++rest;
    }
    if (*rest == '\0') {
        return true;
    }
    return IsSizeLetter(*rest) && rest[1] == '\0';
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

unsigned char Lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The length of the run of white space (space, tab, line feed, carriage return) that starts the
// n bytes; lineFeeds: those among it. Indentation is passed eight spaces at a time.
std::uint32_t WhiteSpaceRun(unsigned char const* p, std::uint32_t n, std::uint32_t& lineFeeds) {
    constexpr std::uint64_t kSpaces = 0x2020202020202020ull;
    std::uint32_t i = 0;
    for (;;) {
        while (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            std::uint64_t const other = word ^ kSpaces;
            if (other != 0) {
                // The first byte that is not a space, in memory order.
                int const bits = std::endian::native == std::endian::little
                                     ? __builtin_ctzll(other)
                                     : __builtin_clzll(other);
                i += static_cast<std::uint32_t>(bits) / 8;
                break;
            }
            i += 8;
        }
        if (i == n) {
            return i;
        }
        unsigned char const b = p[i];
        if (b == '\n') {
            ++lineFeeds;
        } else if (b != ' ' && b != '\t' && b != '\r') {
            return i;
        }
        ++i;
    }
}

// The ASCII bytes the run reader takes for one of the sets above: the set's characters and,
// as it compares characters lowered, the upper-case forms of its letters.
struct RunSet {
    char const* chars;
    std::uint64_t bits[2];

    bool Has(unsigned char b) const { return b < 0x80 && ((bits[b >> 6] >> (b & 63)) & 1) != 0; }
};

constexpr RunSet MakeRunSet(char const* chars) {
    RunSet set{chars, {0, 0}};
    for (char const* c = chars; *c != '\0'; ++c) {
        auto const b = static_cast<unsigned char>(*c);
        set.bits[b >> 6] |= std::uint64_t{1} << (b & 63);
        if (b >= 'a' && b <= 'z') {
            unsigned const upper = b - 'a' + 'A';
            set.bits[upper >> 6] |= std::uint64_t{1} << (upper & 63);
        }
    }
    return set;
}

constexpr RunSet kRunSets[] = {MakeRunSet(kIntegerSet), MakeRunSet(kUnsignedSet),
                               MakeRunSet(kFloatingSet), MakeRunSet(kNumberSet),
                               MakeRunSet(kBoolSet)};

// The set given by its characters, one of the constants above.
RunSet const* FindRunSet(char const* chars) {
    for (RunSet const& set : kRunSets) {
        if (set.chars == chars) {
            return &set;
        }
    }
    return nullptr;
}

bool IsWordByte(unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
}

// The ASCII word is the given lower-case text, compared as LowerIs compares.
bool AsciiLowerIs(char const* word, char const* lower) {
    for (; *word != '\0'; ++word, ++lower) {
        if (*lower == '\0' || Lower(static_cast<unsigned char>(*word)) != *lower) {
            return false;
        }
    }
    return *lower == '\0';
}

// strtod_l's value and end for a run of the number set. std::from_chars gives the same for the
// decimal forms in a fraction of the time; the forms it does not take (a leading "+", the
// hexadecimal form a run may hold, a value out of range) are left to strtod_l.
double ToDouble(char const* text, char const** end) {
    std::size_t const n = std::strlen(text);
    if (text[0] != '+' && std::memchr(text, 'x', n) == nullptr &&
        std::memchr(text, 'X', n) == nullptr) {
        double value = 0;
        auto const r = std::from_chars(text, text + n, value);
        if (r.ec == std::errc()) {
            *end = r.ptr;
            return value;
        }
    }
    char* e = nullptr;
    double const value = strtod_l(text, &e, CLocale());
    errno = 0;
    *end = e;
    return value;
}

// Deletes an object read so far when the rest of its text is rejected.
struct ObjectGuard {
    QZ_IInterface* object;
    ~ObjectGuard() { delete object; }
    QZ_IInterface* Release() {
        QZ_IInterface* o = object;
        object = nullptr;
        return o;
    }
};

// The word lower-cased unit by unit (as ToLower does) is the given lower-case ASCII text; no
// string is made for the comparison.
bool LowerIs(QZ_TString const& word, char const* lower) {
    auto const* const units = static_cast<QZ_TUniChar const*>(word);
    std::uint32_t const n = word.Length();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (lower[i] == '\0' || Unicode_ToLower(units[i].Unit()) != lower[i]) {
            return false;
        }
    }
    return lower[n] == '\0';
}

// Class names in texts are ASCII words: those are looked up from a copy on the stack rather
// than from the string's UTF-8 copy, which would be built (and allocated) for the one lookup.
QZ_TClass* FindClassNamed(QZ_TString const& name) {
    char bytes[128];
    auto const* const units = static_cast<QZ_TUniChar const*>(name);
    std::uint32_t const n = name.Length();
    if (n >= sizeof bytes) {
        return QZ_TClass::FindClass(name.c_str());
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        unsigned short const u = units[i].Unit();
        if (u == 0 || u >= 0x80) {
            return QZ_TClass::FindClass(name.c_str());
        }
        bytes[i] = static_cast<char>(u);
    }
    bytes[n] = '\0';
    return QZ_TClass::FindClass(bytes);
}

bool ClassImplements(QZ_TClass const* cls, char const* name) {
    for (; cls != nullptr; cls = cls->Superclass()) {
        if (cls->Implements(name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Counts one level of objects being read; refuses the level beyond kMaxNesting.
class QZ_THumanReadableStream::NestingGuard {
  public:
    explicit NestingGuard(QZ_THumanReadableStream& stream) : mStream(stream) {
        if (mStream.mNesting >= kMaxNesting) {
            mStream.SyntaxError();
        }
        ++mStream.mNesting;
    }
    ~NestingGuard() {
        if (--mStream.mNesting == 0) {
            mStream.mFitClass = nullptr;
        }
    }
    NestingGuard(NestingGuard const&) = delete;
    NestingGuard& operator=(NestingGuard const&) = delete;

  private:
    QZ_THumanReadableStream& mStream;
};

QZ_IMPLEMENT_CLASS(QZ_THumanReadableStream, QZ_TObject, QZ_IStream)

QZ_TString const QZ_THumanReadableStream::sWhiteSpace =
    QZ_TString::Prepared(QZ_TString(" \t\n\r", 4));

QZ_THumanReadableStream::QZ_THumanReadableStream() = default;

QZ_THumanReadableStream::QZ_THumanReadableStream(QZ_IStream& stream) : mText(stream) {}

QZ_THumanReadableStream::~QZ_THumanReadableStream() = default;

QZ_THumanReadableStream& QZ_THumanReadableStream::operator=(QZ_IStream& stream) {
    if (&stream == static_cast<QZ_IStream*>(this)) {
        return *this;
    }
    FlushPending();
    mText = stream;
    mIndentation = 0;
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Delegation to the text stream.

bool QZ_THumanReadableStream::Close() {
    FlushPending();
    return mText.Close();
}
bool QZ_THumanReadableStream::Flush() {
    FlushPending();
    return mText.Flush();
}
bool QZ_THumanReadableStream::Readable() const {
    FlushPending();
    return mText.Readable();
}
bool QZ_THumanReadableStream::Writable() const {
    FlushPending();
    return mText.Writable();
}
bool QZ_THumanReadableStream::Markable() const {
    FlushPending();
    return mText.Markable();
}
bool QZ_THumanReadableStream::Seekable() const {
    FlushPending();
    return mText.Seekable();
}
std::uint32_t QZ_THumanReadableStream::Available() const {
    FlushPending();
    return mText.Available();
}
bool QZ_THumanReadableStream::AvailableIsExact() const {
    FlushPending();
    return mText.AvailableIsExact();
}
unsigned char QZ_THumanReadableStream::Read() {
    FlushPending();
    return mText.Read();
}
QZ_IStream& QZ_THumanReadableStream::Read(void* buffer, std::uint32_t count) {
    FlushPending();
    mText.Read(buffer, count);
    return *this;
}
std::uint32_t QZ_THumanReadableStream::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    FlushPending();
    return mText.Read(buffer, min, max);
}
QZ_TUniChar QZ_THumanReadableStream::ReadChar() {
    FlushPending();
    return mText.ReadChar();
}
QZ_THumanReadableStream& QZ_THumanReadableStream::Unread(unsigned char byte) {
    FlushPending();
    mText.Unread(byte);
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::Unread(void const* bytes, std::uint32_t count) {
    FlushPending();
    mText.Unread(bytes, count);
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::Unread(QZ_TUniChar c) {
    FlushPending();
    mText.Unread(c);
    return *this;
}
bool QZ_THumanReadableStream::Skip(std::uint32_t count) {
    FlushPending();
    return mText.Skip(count);
}
QZ_IStream& QZ_THumanReadableStream::Write(unsigned char byte) {
    if (mWriting == 0) {
        mText.Write(byte);
    } else {
        Put(&byte, 1);
    }
    return *this;
}
QZ_IStream& QZ_THumanReadableStream::Write(void const* buffer, std::uint32_t count) {
    Put(buffer, count);
    return *this;
}
QZ_IStream& QZ_THumanReadableStream::Mark(unsigned char id, std::uint32_t limit) {
    FlushPending();
    mText.Mark(id, limit);
    return *this;
}
QZ_IStream& QZ_THumanReadableStream::ClearMark(unsigned char id) {
    FlushPending();
    mText.ClearMark(id);
    return *this;
}
QZ_IStream& QZ_THumanReadableStream::Rewind(unsigned char id) {
    FlushPending();
    mText.Rewind(id);
    return *this;
}
std::uint32_t QZ_THumanReadableStream::Position() const {
    FlushPending();
    return mText.Position();
}
std::uint32_t QZ_THumanReadableStream::Seek(std::uint32_t position) {
    FlushPending();
    return mText.Seek(position);
}

QZ_THumanReadableStream& QZ_THumanReadableStream::WriteTokens(char const* text) {
    if (mWriting == 0) {
        mText << text;
    } else if (text != nullptr) {
        Put(text, static_cast<std::uint32_t>(std::strlen(text)));
    }
    return *this;
}

void QZ_THumanReadableStream::PutAside(void const* bytes, std::uint32_t count) {
    if (mWriting == 0) {
        mText.Write(bytes, count);
        return;
    }
    if (count > kPendingCapacity - mPendingSize) {
        HandOnPending();
        if (count >= kPendingCapacity) {
            mText.Write(bytes, count);
            return;
        }
    }
    std::memcpy(mPending + mPendingSize, bytes, count);
    mPendingSize += count;
}

void QZ_THumanReadableStream::HandOnPending() {
    std::uint32_t const n = mPendingSize;
    mPendingSize = 0;
    mText.Write(mPending, n);
}
QZ_TString QZ_THumanReadableStream::ReadToken(QZ_TString const& set) {
    return ReadToken(kNoLimit, set);
}
QZ_TString QZ_THumanReadableStream::ReadToken(std::uint32_t max, QZ_TString const& set) {
    FlushPending();
    return mText.ReadToken(max, set);
}
QZ_TString QZ_THumanReadableStream::ReadSpan(QZ_TString const& set) {
    return ReadSpan(kNoLimit, set);
}
QZ_TString QZ_THumanReadableStream::ReadSpan(std::uint32_t max, QZ_TString const& set) {
    FlushPending();
    return mText.ReadSpan(max, set);
}
QZ_TString QZ_THumanReadableStream::ReadNCSpan(QZ_TString const& set) {
    return ReadNCSpan(kNoLimit, set);
}
QZ_TString QZ_THumanReadableStream::ReadNCSpan(std::uint32_t max, QZ_TString const& set) {
    FlushPending();
    return mText.ReadNCSpan(max, set);
}
std::uint32_t QZ_THumanReadableStream::LineNr() const {
    FlushPending();
    return mText.LineNr();
}

// ---------------------------------------------------------------------------------------------
// Indentation.

QZ_THumanReadableStream& QZ_THumanReadableStream::Indent() {
    mIndentation += 2;
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::ReverseIndent() {
    mIndentation = mIndentation < 2 ? 0 : mIndentation - 2;
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::AddPrefix() {
    if (mIndentation == 0) {
        // No spaces, but a write all the same, as for any other prefix.
        Put("", 0);
        return *this;
    }
    for (std::uint32_t n = mIndentation; n > 0;) {
        std::uint32_t const k = n < kRoomLimit ? n : kRoomLimit;
        std::memset(PlainRoom(k), ' ', k);
        PlainCommit(k);
        n -= k;
    }
    return *this;
}

void QZ_THumanReadableStream::LineBreak() {
    if (!Plain()) {
        *this << cr;
        return;
    }
    std::uint32_t const n = mIndentation;
    if (n >= kRoomLimit) {
        Put("\n", 1);
        AddPrefix();
        return;
    }
    char* const p = PlainRoom(n + 1);
    p[0] = '\n';
    std::memset(p + 1, ' ', n);
    PlainCommit(n + 1);
}

char* QZ_THumanReadableStream::SideRoom() {
    if (!mSideRoom) {
        mSideRoom = std::make_unique<char[]>(kRoomLimit);
    }
    return mSideRoom.get();
}

// ---------------------------------------------------------------------------------------------
// Writers.

// Digits and suffix straight into the collecting buffer.
template <class T>
void QZ_THumanReadableStream::WriteInteger(T v, char const* suffix) {
    char* const start = PlainRoom(32);
    char* p = std::to_chars(start, start + 24, v).ptr;
    while (*suffix != '\0') {
        *p++ = *suffix++;
    }
    PlainCommit(static_cast<std::uint32_t>(p - start));
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(signed char v) {
    WriteInteger(static_cast<int>(v), "B");
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(short v) {
    WriteInteger(static_cast<int>(v), "S");
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(int v) {
    WriteInteger(v, "");
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(long long v) {
    WriteInteger(v, "X");
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(unsigned char v) {
    WriteInteger(static_cast<unsigned>(v), "UB");
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(unsigned short v) {
    WriteInteger(static_cast<unsigned>(v), "US");
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(unsigned int v) {
    WriteInteger(v, "U");
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(unsigned long long v) {
    WriteInteger(v, "UX");
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(bool v) {
    if (v) {
        WriteLiteral("TRUE");
    } else {
        WriteLiteral("FALSE");
    }
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(char v) {
    auto const b = static_cast<unsigned char>(v);
    char text[8];
    char* p = text;
    *p++ = '\'';
    switch (b) {
        case '\'':
        case '\\':
            *p++ = '\\';
            *p++ = static_cast<char>(b);
            break;
        case 8:
            *p++ = '\\';
            *p++ = 'b';
            break;
        case 9:
            *p++ = '\\';
            *p++ = 't';
            break;
        case 10:
            *p++ = '\\';
            *p++ = 'n';
            break;
        case 13:
            *p++ = '\\';
            *p++ = 'r';
            break;
        default:
            if (b >= 32 && b <= 126) {
                *p++ = static_cast<char>(b);
            } else {
                *p++ = '\\';
                *p++ = static_cast<char>('0' + (b >> 6));
                *p++ = static_cast<char>('0' + ((b >> 3) & 7));
                *p++ = static_cast<char>('0' + (b & 7));
            }
    }
    *p++ = '\'';
    *p = '\0';
    return WriteTokens(text);
}

namespace {

// Fixed notation with six decimals of a double whose value times 10^6 is below 2^64, from its
// binary value in integer arithmetic: the product with 10^6 is exact in 128 bits and is rounded
// half to even, as the general conversion rounds. Null for the other values (and for
// infinities and NaN), which the general conversion writes.
char* FormatFixedExact(double v, char* out) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    auto const biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t const fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7FF) {
        return nullptr;
    }
    // v = mantissa * 2^exponent, the mantissa below 2^53.
    std::uint64_t const mantissa = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    int const exponent = biased == 0 ? -1074 : biased - 1075;
    unsigned __int128 const scaled = static_cast<unsigned __int128>(mantissa) * 1000000u;
    if (exponent >= 0) {
        // At least 2^52, so 10^6 times that is 2^64 or more.
        return nullptr;
    }
    unsigned __int128 rounded = 0;
    if (exponent > -75) {
        // The product is below 2^73: shifted by 74 or more it is less than a half.
        int const shift = -exponent;
        rounded = scaled >> shift;
        unsigned __int128 const rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
        unsigned __int128 const half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (rounded & 1) != 0)) {
            ++rounded;
        }
    }
    if ((rounded >> 64) != 0) {
        return nullptr;
    }
    auto const units = static_cast<std::uint64_t>(rounded);
    if ((bits >> 63) != 0) {
        *out++ = '-';
    }
    out = std::to_chars(out, out + 20, units / 1000000u).ptr;
    *out++ = '.';
    auto decimals = static_cast<std::uint32_t>(units % 1000000u);
    for (int i = 6; i-- > 0;) {
        out[i] = static_cast<char>('0' + decimals % 10);
        decimals /= 10;
    }
    return out + 6;
}

}  // namespace

// Fixed notation with six decimals, as "%f" in the "C" locale. Large magnitudes are written
// whole (a double needs at most 309 integer digits).
void QZ_THumanReadableStream::WriteFixed(double v, char const* suffix) {
    constexpr std::uint32_t kMost = 400;
    char* const start = PlainRoom(kMost);
    char* p = FormatFixedExact(v, start);
    if (p == nullptr) {
        p = std::to_chars(start, start + kMost - 4, v, std::chars_format::fixed, 6).ptr;
    }
    while (*suffix != '\0') {
        *p++ = *suffix++;
    }
    PlainCommit(static_cast<std::uint32_t>(p - start));
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(float v) {
    WriteFixed(static_cast<double>(v), "S");
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(double v) {
    WriteFixed(v, "");
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(char const* text) {
    QZ_TString const s(text, 0xFFFFFFFFu);
    return *this << static_cast<QZ_IHumanReadable const&>(s);
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(QZ_IHumanReadable const& object) {
    ++mWriting;
    try {
        object.QZ_WriteTo(*this);
    } catch (...) {
        // What was written before the failure still reaches the stream, as it would have
        // piece by piece; a failure of that write leaves the first one to report.
        if (--mWriting == 0) {
            try {
                FlushPending();
            } catch (...) {
                mPendingSize = 0;
            }
        }
        throw;
    }
    if (--mWriting == 0) {
        FlushPending();
    }
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator<<(Manipulator manipulator) {
    return manipulator(*this);
}

QZ_THumanReadableStream& QZ_THumanReadableStream::WritePackable(QZ_IPackable const& object) {
    QZ_TPackage package;
    static_cast<QZ_IPacking&>(package) << object;
    unsigned char const* bytes = package.Data();
    std::uint32_t const size = package.Size();
    static char const kHex[] = "0123456789abcdef";

    WriteTokens("QZ_IPackable {");
    Indent();
    char line[2 * 64 + 1];
    for (std::uint32_t i = 0; i < size; i += 64) {
        WriteTokens("\n");
        AddPrefix();
        std::uint32_t const n = size - i < 64 ? size - i : 64;
        for (std::uint32_t k = 0; k < n; ++k) {
            line[2 * k] = kHex[bytes[i + k] >> 4];
            line[2 * k + 1] = kHex[bytes[i + k] & 15];
        }
        line[2 * n] = '\0';
        WriteTokens(line);
    }
    AddPrefix();
    WriteTokens("\n");
    ReverseIndent();
    AddPrefix();
    WriteTokens("}");
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Typed readers.

void QZ_THumanReadableStream::FindInPlace() {
    mReadsInPlace = typeid(*this) == typeid(QZ_THumanReadableStream) ? InPlace::kYes : InPlace::kNo;
}

// White space in memory that ends at a printable ASCII byte is passed in place; that byte is
// where the span reader would stop too. Anything else goes the text stream's way.
void QZ_THumanReadableStream::SkipWhiteSpace() {
    std::uint32_t n = 0;
    if (unsigned char const* const p = BytesInPlace(n)) {
        if (p[0] > ' ' && p[0] < 0x7F) {
            return;
        }
        // The one space between the tokens on a line.
        if (p[0] == ' ' && n > 1 && p[1] > ' ' && p[1] < 0x7F) {
            TakeInPlace(1, 0);
            return;
        }
        std::uint32_t lineFeeds = 0;
        std::uint32_t const i = WhiteSpaceRun(p, n, lineFeeds);
        if (i < n && p[i] > ' ' && p[i] < 0x7F) {
            TakeInPlace(i, lineFeeds);
            return;
        }
    }
    FlushPending();
    mText.SkipWhiteSpace();
}

unsigned char QZ_THumanReadableStream::PeekAfterWhiteSpace() {
    SkipWhiteSpace();
    std::uint32_t n = 0;
    if (unsigned char const* const p = BytesInPlace(n)) {
        return p[0];
    }
    unsigned char const b = Read();
    Unread(b);
    return b;
}

// What ReadRun reads, settled in memory when every byte it looks at is ASCII and the run ends
// at a byte it refuses for good (not NUL, not a space it would skip) or at the end of the data
// after at least one character; anything else is read by ReadRun from the start.
char const* QZ_THumanReadableStream::RunText(char const* set, std::string& run, char* buffer) {
    constexpr std::uint32_t kMaxInPlace = 63;
    std::uint32_t n = 0;
    RunSet const* const members = FindRunSet(set);
    unsigned char const* const p = members != nullptr ? BytesInPlace(n) : nullptr;
    if (p != nullptr) {
        std::uint32_t i = 0;
        std::uint32_t lineFeeds = 0;
        while (i < n && p[i] < 0x80 &&
               (p[i] == 0 || (Unicode_IsSpace(p[i]) && !members->Has(p[i])))) {
            lineFeeds += p[i] == '\n' ? 1 : 0;
            ++i;
        }
        std::uint32_t const start = i;
        while (i < n && i - start < kMaxInPlace && p[i] != 0 && p[i] < 0x80 && members->Has(p[i])) {
            ++i;
        }
        std::uint32_t const length = i - start;
        bool const settled = i == n ? length > 0
                                    : p[i] != 0 && p[i] < 0x80 && !members->Has(p[i]) &&
                                          (length > 0 || !Unicode_IsSpace(p[i]));
        if (settled) {
            std::memcpy(buffer, p + start, length);
            buffer[length] = '\0';
            TakeInPlace(i, lineFeeds);
            return buffer;
        }
    }
    ReadRun(set, run);
    return run.c_str();
}

void QZ_THumanReadableStream::ReadRun(char const* set, std::string& run) {
    run.clear();
    try {
        for (;;) {
            QZ_TUniChar const c = mText.ReadChar();
            unsigned short const u = c.Unit();
            if (u == 0) {
                if (!run.empty()) {
                    return;
                }
                continue;
            }
            unsigned short const lowered = Unicode_ToLower(u);
            if (lowered < 0x80 && std::strchr(set, lowered) != nullptr) {
                char bytes[5];
                run.append(bytes, c.EncodeUTF8(bytes));
                continue;
            }
            if (run.empty() && c.IsSpace()) {
                continue;
            }
            mText.Unread(c);
            return;
        }
    } catch (QZ_EStreamEndReached const&) {
        if (run.empty()) {
            throw;
        }
    }
}

long long QZ_THumanReadableStream::ReadNarrowInteger(bool isSigned) {
    std::string run;
    char buffer[64];
    char const* text = RunText(isSigned ? kIntegerSet : kUnsignedSet, run, buffer);
    char* end = nullptr;
    long long value = 0;
    if (isSigned) {
        value = strtol_l(text, &end, 0, CLocale());
    } else {
        value = static_cast<long long>(strtoul_l(text, &end, 0, CLocale()));
    }
    if (!IsIntegerSuffix(end)) {
        SyntaxError();
    }
    return value;
}

unsigned long long QZ_THumanReadableStream::ReadWideInteger(bool isSigned) {
    std::string run;
    char buffer[64];
    char const* text = RunText(kIntegerSet, run, buffer);
    // " %lld%2[uUbBsSlLxX]": decimal digits, then a suffix of one or two letters.
    char* end = nullptr;
    errno = 0;
    unsigned long long value = 0;
    if (isSigned) {
        value = static_cast<unsigned long long>(strtoll_l(text, &end, 10, CLocale()));
    } else {
        value = strtoull_l(text, &end, 10, CLocale());
    }
    errno = 0;
    if (end == text) {
        SyntaxError();
    }
    static char const kLetters[] = "uUbBsSlLxX";
    std::size_t const n = std::strspn(end, kLetters);
    if (n == 0) {
        SyntaxError();
    }
    char const* s = end;
    char const* const last = end + (n < 2 ? n : 2);
    if (Upper(*s) == 'U') {
        ++s;
    }
    if (s < last) {
        if (!IsSizeLetter(*s) || s + 1 != last) {
            SyntaxError();
        }
    }
    return value;
}

double QZ_THumanReadableStream::ReadFloating() {
    std::string run;
    char buffer[64];
    char const* const text = RunText(kFloatingSet, run, buffer);
    char const* end = nullptr;
    double const value = ToDouble(text, &end);
    if (end[0] != '\0') {
        char const c = Upper(end[0]);
        if (end[1] != '\0' || (c != 'L' && c != 'S')) {
            SyntaxError();
        }
    }
    return value;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(signed char& v) {
    v = static_cast<signed char>(ReadNarrowInteger(true));
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(short& v) {
    v = static_cast<short>(ReadNarrowInteger(true));
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(int& v) {
    v = static_cast<int>(ReadNarrowInteger(true));
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(long long& v) {
    v = static_cast<long long>(ReadWideInteger(true));
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(unsigned char& v) {
    v = static_cast<unsigned char>(ReadNarrowInteger(false));
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(unsigned short& v) {
    v = static_cast<unsigned short>(ReadNarrowInteger(false));
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(unsigned int& v) {
    v = static_cast<unsigned int>(ReadNarrowInteger(false));
    return *this;
}
QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(unsigned long long& v) {
    v = ReadWideInteger(false);
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(bool& v) {
    std::string run;
    char buffer[64];
    char const* const text = RunText(kBoolSet, run, buffer);
    if (AsciiLowerIs(text, "true")) {
        v = true;
    } else if (AsciiLowerIs(text, "false")) {
        v = false;
    } else {
        SyntaxError();
    }
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(char& v) {
    SkipWhiteSpace();
    if (Read() != '\'') {
        SyntaxError();
    }
    unsigned char b = Read();
    if (b == '\\') {
        unsigned char const e = Read();
        switch (e) {
            case '\'':
                b = 39;
                break;
            case '\\':
                b = 92;
                break;
            case 'b':
                b = 8;
                break;
            case 'n':
                b = 10;
                break;
            case 'r':
                b = 13;
                break;
            case 't':
                b = 9;
                break;
            default: {
                if (e < '0' || e > '7') {
                    SyntaxError();
                }
                unsigned value = e - '0';
                for (int i = 0; i < 2; ++i) {
                    unsigned char const d = Read();
                    if (d < '0' || d > '7') {
                        SyntaxError();
                    }
                    value = value * 8 + (d - '0');
                }
                b = static_cast<unsigned char>(value & 0xFF);
            }
        }
    }
    if (Read() != '\'') {
        SyntaxError();
    }
    v = static_cast<char>(b);
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(float& v) {
    v = static_cast<float>(ReadFloating());
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(double& v) {
    v = ReadFloating();
    return *this;
}

QZ_THumanReadableStream& QZ_THumanReadableStream::operator>>(QZ_IHumanReadable& object) {
    NestingGuard const level(*this);
    object.QZ_ReadFrom(*this);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// The generic reader.

QZ_IInterface* QZ_THumanReadableStream::Extract() {
    return ExtractValue([](auto const& v) -> QZ_IInterface* { return new QZ_TAny(v); });
}

QZ_IInterface* QZ_THumanReadableStream::ExtractInto(QZ_TAny& value) {
    if (typeid(*this) != typeid(QZ_THumanReadableStream)) {
        // A subclass's Extract decides what is read.
        return Extract();
    }
    return ExtractValue([&value](auto const& v) -> QZ_IInterface* {
        value = v;
        return nullptr;
    });
}

template <class Make>
QZ_IInterface* QZ_THumanReadableStream::ExtractValue(Make const& make) {
    unsigned char const b = PeekAfterWhiteSpace();
    if (b == '+' || b == '-' || b == '.' || (b >= '0' && b <= '9')) {
        return ExtractNumber(make);
    }
    if (b == '"') {
        *this >> static_cast<QZ_IHumanReadable&>(mLiteral);
        return new QZ_TString(std::move(mLiteral));
    }
    if (b == '\'') {
        char c = 0;
        *this >> c;
        return make(c);
    }
    return ExtractWord(make);
}

template <class Make>
QZ_IInterface* QZ_THumanReadableStream::ExtractNumber(Make const& make) {
    std::string run;
    char buffer[64];
    char const* const text = RunText(kNumberSet, run, buffer);
    char* end = nullptr;
    if (std::strchr(text, '.') != nullptr || std::strchr(text, 'e') != nullptr) {
        char const* rest = nullptr;
        double const value = ToDouble(text, &rest);
        char const c = Upper(rest[0]);
        if (c == '\0' || (c == 'L' && rest[1] == '\0')) {
            return make(value);
        }
        if (c == 'S' && rest[1] == '\0') {
            return make(static_cast<float>(value));
        }
        SyntaxError();
    }
    long const value = strtol_l(text, &end, 10, CLocale());
    errno = 0;
    if (end == text) {
        SyntaxError();
    }
    char suffix[3] = {0, 0, 0};
    std::size_t const n = std::strlen(end);
    if (n > 2) {
        SyntaxError();
    }
    for (std::size_t i = 0; i < n; ++i) {
        suffix[i] = Upper(end[i]);
    }
    auto is = [&](char const* s) { return std::strcmp(suffix, s) == 0; };
    if (n == 0 || is("L")) {
        return make(static_cast<int>(value));
    }
    if (is("B")) {
        return make(static_cast<signed char>(value));
    }
    if (is("S")) {
        return make(static_cast<short>(value));
    }
    if (is("X")) {
        long long const wide = strtoll_l(text, nullptr, 10, CLocale());
        errno = 0;
        return make(wide);
    }
    if (is("U") || is("UL")) {
        return make(static_cast<unsigned int>(value));
    }
    if (is("UB")) {
        return make(static_cast<unsigned char>(value));
    }
    if (is("US")) {
        return make(static_cast<unsigned short>(value));
    }
    if (is("UX")) {
        unsigned long long const wide = strtoull_l(text, nullptr, 10, CLocale());
        errno = 0;
        return make(wide);
    }
    SyntaxError();
    return nullptr;
}

// A word of ASCII bytes in memory is read into a buffer on the stack, which the keywords and
// the class lookup use as it is; any other word is read as a string.
template <class Make>
QZ_IInterface* QZ_THumanReadableStream::ExtractWord(Make const& make) {
    char name[128];
    std::uint32_t n = 0;
    if (unsigned char const* const p = BytesInPlace(n)) {
        std::uint32_t length = 0;
        while (length < n && length < sizeof name - 1 && IsWordByte(p[length])) {
            ++length;
        }
        // The word's end is settled by the end of the data after a letter or by an ASCII byte
        // that is neither NUL nor, before the first letter, a space the span reader skips.
        bool const settled = length == n
                                 ? length > 0
                                 : !IsWordByte(p[length]) && p[length] != 0 && p[length] < 0x80 &&
                                       (length > 0 || !Unicode_IsSpace(p[length]));
        if (settled) {
            std::memcpy(name, p, length);
            name[length] = '\0';
            TakeInPlace(length, 0);
            if (AsciiLowerIs(name, "true")) {
                return make(true);
            }
            if (AsciiLowerIs(name, "false")) {
                return make(false);
            }
            if (AsciiLowerIs(name, "illegal")) {
                return make(QZ_TAny::Illegal());
            }
            if (AsciiLowerIs(name, "null")) {
                return make(QZ_TAny::Null());
            }
            if (AsciiLowerIs(name, "qz_ipackable")) {
                return ExtractPackable();
            }
            return ExtractObject(name, nullptr);
        }
    }
    QZ_TString const word = ReadNCSpan(WordSet());
    if (LowerIs(word, "true")) {
        return make(true);
    }
    if (LowerIs(word, "false")) {
        return make(false);
    }
    if (LowerIs(word, "illegal")) {
        return make(QZ_TAny::Illegal());
    }
    if (LowerIs(word, "null")) {
        return make(QZ_TAny::Null());
    }
    if (LowerIs(word, "qz_ipackable")) {
        return ExtractPackable();
    }
    return ExtractObject(nullptr, &word);
}

QZ_IInterface* QZ_THumanReadableStream::ExtractPackable() {
    SkipWhiteSpace();
    if (Read() != '{') {
        SyntaxError();
    }
    // The bytes need two characters each, so the buffer never outgrows the text read.
    std::unique_ptr<unsigned char, void (*)(void*)> buffer(nullptr, &QZ_Free);
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    for (;;) {
        SkipWhiteSpace();
        unsigned char const high = Lower(Read());
        if (high == '}') {
            break;
        }
        int const h = HexValue(high);
        int const l = h < 0 ? -1 : HexValue(Lower(Read()));
        if (l < 0) {
            SyntaxError();
        }
        if (size == capacity) {
            if (capacity > 0x7FFFFFFFu) {
                QZ_THROW(QZ_EOutOfMemory);
            }
            std::uint32_t const grown = capacity < 128 ? 128 : capacity * 2;
            buffer.reset(static_cast<unsigned char*>(QZ_Realloc(buffer.release(), grown)));
            capacity = grown;
        }
        buffer.get()[size++] = static_cast<unsigned char>(h * 16 + l);
    }
    QZ_TPackage package(buffer.get(), size);
    std::unique_ptr<QZ_IPackable> object(package.Extract(true));
    if (object == nullptr) {
        // The bytes held a packed null: there is no object, which is what the null variant
        // stands for.
        return new QZ_TAny(QZ_TAny::Null());
    }
    return new QZ_TAny(std::move(*object));
}

QZ_IInterface* QZ_THumanReadableStream::ExtractObject(char const* asciiName,
                                                      QZ_TString const* name) {
    NestingGuard const level(*this);
    SkipWhiteSpace();
    if (Read() != '{') {
        SyntaxError();
    }
    QZ_TClass const* cls =
        asciiName != nullptr ? QZ_TClass::FindClass(asciiName) : FindClassNamed(*name);
    // Only classes with a text form are instantiated: the name comes from the text, and an
    // arbitrary registered class must not be created (and its constructor run) on its say-so.
    if (cls == nullptr ||
        (cls != mFitClass && (cls->IsInterface() || !ClassImplements(cls, "QZ_IPackable") ||
                              !ClassImplements(cls, "QZ_IHumanReadable")))) {
        SyntaxError();
    }
    mFitClass = cls;
    QZ_TObject* instance = cls->CreateInstance();
    if (instance == nullptr) {
        SyntaxError();
    }
    ObjectGuard guard{static_cast<QZ_IInterface*>(instance)};
    static_cast<QZ_IInterface*>(instance)->DynamicCast("QZ_IPackable");
    auto* readable = QZ_CastTo<QZ_IHumanReadable>(instance);
    if (readable == nullptr) {
        SyntaxError();
    }
    if (!readable->ReadFrom(*this)) {
        SkipWhiteSpace();
        if (Read() != '}') {
            SyntaxError();
        }
    }
    return guard.Release();
}

void QZ_THumanReadableStream::SyntaxError() const {
    QZ_THROW_MSG(QZ_EHRSyntaxError, QZ_TString::Format(" at line %d", LineNr()));
}

// ---------------------------------------------------------------------------------------------
// Manipulators.

QZ_THumanReadableStream& endl(QZ_THumanReadableStream& stream) {
    stream.WriteTokens("\n");
    stream.Flush();
    return stream;
}

QZ_THumanReadableStream& cr(QZ_THumanReadableStream& stream) {
    if (typeid(stream) == typeid(QZ_THumanReadableStream)) {
        stream.LineBreak();
        return stream;
    }
    stream.WriteTokens("\n");
    return stream.AddPrefix();
}

QZ_THumanReadableStream& flush(QZ_THumanReadableStream& stream) {
    stream.Flush();
    return stream;
}

QZ_THumanReadableStream& indent(QZ_THumanReadableStream& stream) {
    return stream.Indent();
}

QZ_THumanReadableStream& back(QZ_THumanReadableStream& stream) {
    return stream.ReverseIndent();
}

QZ_THumanReadableStream& prefix(QZ_THumanReadableStream& stream) {
    return stream.AddPrefix();
}

bool operator==(char16_t const* literal, QZ_TString const& string) {
    return QZ_TString(literal, 0xFFFFFFFFu) == string;
}
