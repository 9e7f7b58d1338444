// The URL value: model, grammar, percent coding, text form, equality, hash and packing.
//
// Grammar (positions are UTF-16 units, every search finds the first occurrence at or after its
// start; dec(x) is HexDecode(x) when decoding, x otherwise):
//   1. c = the first ":"; none, or not followed by "//": QZ_EIllegalURLName. protocol =
//      dec([0, c)). The authority starts at i = c + 3.
//   2. A user part exists only when an "@" and a "/" follow i and the "@" comes first. Then a
//      ":" before that "@" splits user and password (else the password is empty); i moves past
//      the "@".
//   3. Host and port: without a ":" after i the host runs to the "/" or the end, port 0. With a
//      ":" there must be a "/" after i and the ":" must come before it (else
//      QZ_EIllegalURLName); the port text between them is never decoded, read as strtoul in
//      base 0 reads it ("0x1F", "010", " +8", "" -> 0) and cut to its low 32 bits.
//   4. Without a "/" after the authority, path and params are empty. Otherwise the path runs to
//      the first "?" and params (never decoded) from there; params holding "/" is
//      QZ_EIllegalURLName.
// So the first ":" after the user part is always the port separator, an "@" ends a user part
// only when a "/" follows, and a "?" before the first "/" stays in the host.
//
// Packed body (class code 67): protocol, user, password, host as strings (code 65 each), the
// port as a tagged unsigned int, then path and params as strings. The strings are the stored
// ones: decoded, params encoded. Unpacking refuses params holding "/" (QZ_EIllegalURLParams),
// which no parse or setter can produce, and changes nothing when it fails.
//
// Text form: the string value of ToString(true); the reader also takes LOCAL "path" (any case
// of LOCAL), a local path mapped with LocalToURL.
#include "qz_turl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "qz_exceptions.h"
#include "qz_hexdigit.h"
#include "qz_ipacking.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_turlshared.h"

using qz_url::FindUnit;
using qz_url::kThisFile;
using qz_url::SLASH;
using qz_url::Slice;
using qz_url::Units;

QZ_TString const qz_url::SLASH = QZ_TString::Prepared(QZ_TString("/"));

namespace {

// Character sets of the coding, as 128-entry tables over ASCII.
enum : unsigned char { kEncodeKeep = 1, kParamsKeep = 2, kDecodeKeep = 4, kLegal = 8 };

constexpr auto kCodingTable = [] {
    struct Table {
        unsigned char bits[128] = {};
    } t;
    auto mark = [&t](char const* chars, unsigned char bit) {
        for (char const* p = chars; *p != '\0'; ++p) {
            t.bits[static_cast<unsigned char>(*p)] |= bit;
        }
    };
    constexpr char const* kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (unsigned char bit : {kEncodeKeep, kParamsKeep, kDecodeKeep, kLegal}) {
        mark(kAlnum, bit);
        mark("*-.@_", bit);
    }
    mark("/", kEncodeKeep | kDecodeKeep | kLegal);
    mark("?", kDecodeKeep | kLegal);
    mark("+=", kLegal);
    return t;
}();

bool InSet(unsigned short unit, unsigned char bit) {
    return unit < 128 && (kCodingTable.bits[unit] & bit) != 0;
}

// Decodes n units into bytes and reads them as UTF-8 up to the first zero byte.
QZ_TString DecodeUnits(unsigned short const* u, std::uint32_t n) {
    char small[256];
    std::unique_ptr<char[]> large;
    char* bytes = small;
    if (n + 1 > sizeof small) {
        large = std::make_unique<char[]>(std::size_t{n} + 1);
        bytes = large.get();
    }
    std::size_t out = 0;
    std::uint32_t i = 0;
    while (i < n) {
        unsigned short const c = u[i];
        if (c == '%') {
            // A "%" that does not start an escape stays a literal byte (also when fewer than
            // two units follow).
            int const high = i + 2 < n ? qz_detail::HexDigitValue(u[i + 1]) : -1;
            int const low = high >= 0 ? qz_detail::HexDigitValue(u[i + 2]) : -1;
            if (low >= 0) {
                bytes[out++] = static_cast<char>(high * 16 + low);
                i += 3;
            } else {
                bytes[out++] = '%';
                ++i;
            }
        } else if (c == '+') {
            bytes[out++] = ' ';
            ++i;
        } else if (InSet(c, kDecodeKeep)) {
            bytes[out++] = static_cast<char>(c);
            ++i;
        } else {
            QZ_THROW(QZ_EIllegalURLEncoding);
        }
    }
    bytes[out] = '\0';
    return QZ_TString(bytes, QZ_TString::kNoLimit);
}

QZ_TString Dec(QZ_TString const& text, std::uint32_t from, std::uint32_t to, bool decode) {
    if (!decode) {
        return Slice(text, from, to);
    }
    // Most parts hold no escape: then the decoded text is the text itself.
    unsigned short const* u = Units(text);
    std::uint32_t i = from;
    while (i < to && u[i] != '%' && u[i] != '+' && InSet(u[i], kDecodeKeep)) {
        ++i;
    }
    if (i == to) {
        return Slice(text, from, to);
    }
    return DecodeUnits(u + from, to > from ? to - from : 0);
}

// True when SimplifyPath would return the path unchanged.
bool IsSimplified(QZ_TString const& path) {
    unsigned short const* u = Units(path);
    std::uint32_t const n = path.Length();
    std::uint32_t start = 0;
    while (start < n) {
        std::uint32_t end = start;
        while (end < n && u[end] != '/') {
            ++end;
        }
        std::uint32_t const len = end - start;
        if (len == 0 || (len == 1 && u[start] == '.') ||
            (len == 2 && u[start] == '.' && u[start + 1] == '.') || end + 1 == n) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Units being assembled for one new string: on the stack for URL-sized texts, so building a
// text costs only the allocation of the string itself.
class UnitBuffer {
  public:
    void reserve(std::size_t n) {
        if (n > kInline && n > mHeap.size()) {
            bool const wasInline = mData == mInline;
            mHeap.resize(n);  // keeps the units when they already live there
            if (wasInline && mSize != 0) {
                std::memcpy(mHeap.data(), mInline, mSize * 2);
            }
            mData = mHeap.data();
        }
    }
    void push_back(unsigned short unit) {
        Grow(1);
        mData[mSize++] = unit;
    }
    void append(unsigned short const* units, std::size_t n) {
        Grow(n);
        if (n != 0) {
            std::memcpy(mData + mSize, units, n * 2);
        }
        mSize += n;
    }
    void resize(std::size_t n) { mSize = n; }  // only to shrink
    // Room for n more units at the end; Commit then counts those actually written.
    unsigned short* Extend(std::size_t n) {
        Grow(n);
        return mData + mSize;
    }
    void Commit(std::size_t n) { mSize += n; }
    bool empty() const { return mSize == 0; }
    std::size_t size() const { return mSize; }
    unsigned short operator[](std::size_t i) const { return mData[i]; }
    QZ_TString ToString() const {
        return mSize == 0 ? QZ_TString() : QZ_TString(mData, static_cast<unsigned int>(mSize));
    }

  private:
    static constexpr std::size_t kInline = 512;
    void Grow(std::size_t n) {
        std::size_t const capacity = mData == mInline ? kInline : mHeap.size();
        if (mSize + n > capacity) {
            reserve(std::max(mSize + n, capacity * 2));
        }
    }

    unsigned short mInline[kInline];
    std::vector<unsigned short> mHeap;
    unsigned short* mData = mInline;
    std::size_t mSize = 0;
};

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes the encoded form of n bytes (or units below 0x80) at w; returns the end.
template <class T>
unsigned short* EncodeBytes(T const* p, std::size_t n, unsigned char keep, unsigned short* w) {
    for (std::size_t i = 0; i < n; ++i) {
        auto const b = static_cast<unsigned char>(p[i]);
        if (b < 128 && (kCodingTable.bits[b] & keep) != 0) {
            *w++ = b;
        } else {
            w[0] = '%';
            w[1] = static_cast<unsigned short>(kHexDigits[b >> 4]);
            w[2] = static_cast<unsigned short>(kHexDigits[b & 15]);
            w += 3;
        }
    }
    return w;
}

// Appends the encoded form of s to out: kept ASCII as itself, every other UTF-8 byte as %XX.
// The UTF-8 form ends at the first NUL, as c_str does.
void EncodeInto(UnitBuffer& out, QZ_TString const& s, unsigned char keep) {
    unsigned short const* u = Units(s);
    std::uint32_t const n = s.Length();
    std::uint32_t ascii = 0;
    while (ascii < n && u[ascii] != 0 && u[ascii] < 0x80) {
        ++ascii;
    }
    if (ascii == n) {
        unsigned short* const w = out.Extend(std::size_t{n} * 3);
        out.Commit(static_cast<std::size_t>(EncodeBytes(u, n, keep, w) - w));
        return;
    }
    char const* bytes = s.c_str();
    std::size_t const length = std::strlen(bytes);
    unsigned short* const w = out.Extend(length * 3);
    out.Commit(static_cast<std::size_t>(EncodeBytes(bytes, length, keep, w) - w));
}

void AppendUnits(UnitBuffer& out, QZ_TString const& s) {
    out.append(Units(s), s.Length());
}

void AppendAscii(UnitBuffer& out, char const* s) {
    for (; *s != '\0'; ++s) {
        out.push_back(static_cast<unsigned char>(*s));
    }
}

QZ_TString Encode(QZ_TString const& text, unsigned char keep) {
    UnitBuffer out;
    out.reserve(std::size_t{text.Length()} * 4);
    EncodeInto(out, text, keep);
    return out.ToString();
}

// The port text read the way strtoul reads it in base 0, cut to 32 bits. Units beyond ASCII
// end the number like any other non-digit.
unsigned int PortNumber(unsigned short const* u, std::uint32_t n) {
    std::string narrow(n, '\0');
    for (std::uint32_t i = 0; i < n; ++i) {
        narrow[i] = u[i] < 0x80 ? static_cast<char>(u[i]) : '\x7f';
    }
    return static_cast<unsigned int>(std::strtoul(narrow.c_str(), nullptr, 0));
}

// The rule of ToString; the printed form shows "***" for a password.
QZ_TString Compose(QZ_TString const& protocol, QZ_TString const& user, QZ_TString const& password,
                   QZ_TString const& host, unsigned int port, QZ_TString const& path,
                   QZ_TString const& params, bool encode, bool maskPassword) {
    UnitBuffer out;
    out.reserve(std::size_t{protocol.Length() + user.Length() + password.Length() + host.Length() +
                            path.Length() + params.Length()} *
                    (encode ? 3 : 1) +
                24);
    auto part = [&out, encode](QZ_TString const& s) {
        if (encode) {
            EncodeInto(out, s, kEncodeKeep);
        } else {
            AppendUnits(out, s);
        }
    };
    part(protocol);
    AppendAscii(out, "://");
    if (!user.Empty()) {
        part(user);
        if (!password.Empty()) {
            out.push_back(':');
            if (maskPassword) {
                AppendAscii(out, "***");
            } else {
                part(password);
            }
        }
        out.push_back('@');
    }
    part(host);
    if (port != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ":%u", port);
        AppendAscii(out, digits);
    }
    out.push_back('/');
    part(path);
    if (!params.Empty()) {
        out.push_back('?');
        AppendUnits(out, params);
    }
    return out.ToString();
}

// Length of the first path segment: up to the first "/", or the whole path.
std::uint32_t FirstSegmentLength(QZ_TString const& path) {
    int const slash = FindUnit(path, '/');
    return slash < 0 ? path.Length() : static_cast<std::uint32_t>(slash);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Class registration and construction

QZ_IMPLEMENT_CLASS_HOOK(QZ_TURL, QZ_TObject, QZ_IHashable, QZ_IPrintable, QZ_IScanable,
                        QZ_IHumanReadable)

bool QZ_TURL::QZ_Initialize() {
    QZ_TDataStream::RegisterSpecificType(kPackCode, QZ_TURL::QZ_ClassObject());
    SLASH.c_str();
    SLASH.wc_str();
    SLASH.QZ_HashValue(0);
    return true;
}

QZ_TURL::QZ_TURL() = default;

QZ_TURL::QZ_TURL(QZ_TURL const& other)
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHashable(),
      QZ_IPrintable(),
      QZ_IScanable(),
      QZ_IHumanReadable(),
      QZ_TObject(),
      mProtocol(other.mProtocol),
      mUser(other.mUser),
      mPassword(other.mPassword),
      mHost(other.mHost),
      mPort(other.mPort),
      mPath(other.mPath),
      mParams(other.mParams) {}

QZ_TURL::QZ_TURL(QZ_TURL&& other) noexcept
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHashable(),
      QZ_IPrintable(),
      QZ_IScanable(),
      QZ_IHumanReadable(),
      QZ_TObject(),
      mProtocol(std::move(other.mProtocol)),
      mUser(std::move(other.mUser)),
      mPassword(std::move(other.mPassword)),
      mHost(std::move(other.mHost)),
      mPort(other.mPort),
      mPath(std::move(other.mPath)),
      mParams(std::move(other.mParams)) {}

QZ_TURL::QZ_TURL(QZ_TString const& text) : QZ_TURL(qz_url::ParseParts(text, true)) {}

// The parts of a parse with decoding: the path simplified, params already checked by the
// grammar.
QZ_TURL::QZ_TURL(qz_url::TParts&& parts)
    : mProtocol(std::move(parts.protocol)),
      mUser(parts.user ? std::move(*parts.user) : QZ_TString()),
      mPassword(parts.password ? std::move(*parts.password) : QZ_TString()),
      mHost(std::move(parts.host)),
      mPort(parts.port),
      mPath(IsSimplified(parts.path) ? std::move(parts.path) : SimplifyPath(parts.path)),
      mParams(std::move(parts.params)) {}

QZ_TURL::QZ_TURL(QZ_TString const& protocol, QZ_TString const& host, QZ_TString const& path,
                 QZ_TString const& params, unsigned int port, QZ_TString const& user,
                 QZ_TString const& password) {
    SetParams(params);
    SetProtocol(protocol);
    SetHost(host);
    SetPort(port);
    SetPath(path);
    SetUser(user);
    SetPassword(password);
}

QZ_TURL::~QZ_TURL() = default;

QZ_TURL QZ_TURL::FromString(QZ_TString const& text) {
    qz_url::TParts parts = qz_url::ParseParts(text, false);
    return QZ_TURL(parts.protocol, parts.host, parts.path, parts.params, parts.port,
                   parts.user ? *parts.user : QZ_TString(),
                   parts.password ? *parts.password : QZ_TString());
}

QZ_TURL& QZ_TURL::operator=(QZ_TString const& text) {
    qz_url::TParts parts = qz_url::ParseParts(text, true);
    // The setters' order: params, protocol, host and port are in place when the path turns
    // out to climb above the top.
    mParams = std::move(parts.params);
    mProtocol = std::move(parts.protocol);
    mHost = std::move(parts.host);
    mPort = parts.port;
    mPath = IsSimplified(parts.path) ? std::move(parts.path) : SimplifyPath(parts.path);
    mUser = parts.user ? std::move(*parts.user) : QZ_TString();
    mPassword = parts.password ? std::move(*parts.password) : QZ_TString();
    return *this;
}

QZ_TURL& QZ_TURL::operator=(QZ_TURL const& other) {
    if (&other != this) {
        mProtocol = other.mProtocol;
        mUser = other.mUser;
        mPassword = other.mPassword;
        mHost = other.mHost;
        mPort = other.mPort;
        mPath = other.mPath;
        mParams = other.mParams;
    }
    return *this;
}

QZ_TURL& QZ_TURL::operator=(QZ_TURL&& other) noexcept {
    if (&other != this) {
        mProtocol = std::move(other.mProtocol);
        mUser = std::move(other.mUser);
        mPassword = std::move(other.mPassword);
        mHost = std::move(other.mHost);
        mPort = other.mPort;
        mPath = std::move(other.mPath);
        mParams = std::move(other.mParams);
    }
    return *this;
}

QZ_TURL::operator QZ_TString() const {
    return ToString(true);
}

// ---------------------------------------------------------------------------------------------
// Accessors and setters

QZ_TString const& QZ_TURL::Protocol() const {
    return mProtocol;
}
QZ_TString const& QZ_TURL::User() const {
    return mUser;
}
QZ_TString const& QZ_TURL::Password() const {
    return mPassword;
}
QZ_TString const& QZ_TURL::Host() const {
    return mHost;
}
unsigned int QZ_TURL::Port() const {
    return mPort;
}
QZ_TString const& QZ_TURL::Path() const {
    return mPath;
}
QZ_TString const& QZ_TURL::Params() const {
    return mParams;
}

QZ_TURL& QZ_TURL::SetProtocol(QZ_TString const& protocol) {
    mProtocol = protocol;
    return *this;
}
QZ_TURL& QZ_TURL::SetUser(QZ_TString const& user) {
    mUser = user;
    return *this;
}
QZ_TURL& QZ_TURL::SetPassword(QZ_TString const& password) {
    mPassword = password;
    return *this;
}
QZ_TURL& QZ_TURL::SetHost(QZ_TString const& host) {
    mHost = host;
    return *this;
}
QZ_TURL& QZ_TURL::SetPort(unsigned int port) {
    mPort = port;
    return *this;
}
QZ_TURL& QZ_TURL::SetPath(QZ_TString const& path) {
    mPath = SimplifyPath(path);
    return *this;
}
QZ_TURL& QZ_TURL::SetParams(QZ_TString const& params) {
    if (qz_url::HasUnit(params, '/')) {
        QZ_THROW(QZ_EIllegalURLParams);
    }
    mParams = params;
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Grammar and simplification

qz_url::TParts qz_url::ParseParts(QZ_TString const& text, bool decode) {
    unsigned short const* u = Units(text);
    std::uint32_t const n = text.Length();
    int const colon = FindUnit(text, ':');
    if (colon < 0 || static_cast<std::uint32_t>(colon) + 2 >= n || u[colon + 1] != '/' ||
        u[colon + 2] != '/') {
        QZ_THROW(QZ_EIllegalURLName);
    }
    auto const c = static_cast<std::uint32_t>(colon);
    std::uint32_t i = c + 3;

    // The positions first: every grammar error is raised before anything is decoded.
    int const at = FindUnit(text, '@', i);
    int slash = FindUnit(text, '/', i);
    bool const hasUser = at >= 0 && slash >= 0 && at < slash;
    std::uint32_t userEnd = 0;
    std::uint32_t const userStart = i;
    if (hasUser) {
        int const k = FindUnit(text, ':', i);
        userEnd = k >= 0 && k < at ? static_cast<std::uint32_t>(k) : static_cast<std::uint32_t>(at);
        i = static_cast<std::uint32_t>(at) + 1;
    }
    int const k = FindUnit(text, ':', i);
    slash = FindUnit(text, '/', i);
    if (k >= 0 && (slash < 0 || k > slash)) {
        QZ_THROW(QZ_EIllegalURLName);
    }
    std::uint32_t const hostEnd = k >= 0      ? static_cast<std::uint32_t>(k)
                                  : slash < 0 ? n
                                              : static_cast<std::uint32_t>(slash);
    std::uint32_t const pathStart = slash < 0 ? n : static_cast<std::uint32_t>(slash) + 1;
    int const q = slash < 0 ? -1 : FindUnit(text, '?', pathStart);
    std::uint32_t const pathEnd = q < 0 ? n : static_cast<std::uint32_t>(q);
    if (q >= 0 && FindUnit(text, '/', pathEnd + 1) >= 0) {
        QZ_THROW(QZ_EIllegalURLName);
    }

    TParts parts{Dec(text, 0, c, decode),
                 Dec(text, i, hostEnd, decode),
                 k < 0 ? 0u : PortNumber(u + k + 1, static_cast<std::uint32_t>(slash - k - 1)),
                 Dec(text, pathStart, pathEnd, decode),
                 q < 0 ? QZ_TString() : Slice(text, pathEnd + 1, n),
                 {},
                 {}};
    if (hasUser) {
        auto const a = static_cast<std::uint32_t>(at);
        parts.user.emplace(Dec(text, userStart, userEnd, decode));
        parts.password.emplace(userEnd < a ? Dec(text, userEnd + 1, a, decode) : QZ_TString());
    }
    return parts;
}

void ParseURL(QZ_TString const& text, bool decode, QZ_TString& protocol, QZ_TString& host,
              unsigned int& port, QZ_TString& user, QZ_TString& password, QZ_TString& path,
              QZ_TString& params) {
    qz_url::TParts parts = qz_url::ParseParts(text, decode);
    protocol = std::move(parts.protocol);
    if (parts.user) {
        user = std::move(*parts.user);
        password = std::move(*parts.password);
    }
    host = std::move(parts.host);
    port = parts.port;
    path = std::move(parts.path);
    params = std::move(parts.params);
}

QZ_TString SimplifyPath(QZ_TString const& path) {
    unsigned short const* u = Units(path);
    std::uint32_t const n = path.Length();
    UnitBuffer out;
    out.reserve(n);
    std::uint32_t start = 0;
    while (start <= n) {
        std::uint32_t end = start;
        while (end < n && u[end] != '/') {
            ++end;
        }
        std::uint32_t const len = end - start;
        if (len == 0 || (len == 1 && u[start] == '.')) {
            // skipped
        } else if (len == 2 && u[start] == '.' && u[start + 1] == '.') {
            if (out.empty()) {
                QZ_THROW(QZ_EURLTopReached);
            }
            std::size_t cut = out.size();
            while (cut > 0 && out[cut - 1] != '/') {
                --cut;
            }
            out.resize(cut > 0 ? cut - 1 : 0);
        } else {
            if (!out.empty()) {
                out.push_back('/');
            }
            out.append(u + start, end - start);
        }
        start = end + 1;
    }
    return out.ToString();
}

// ---------------------------------------------------------------------------------------------
// Coding

QZ_TString QZ_TURL::HexEncode(QZ_TString const& text) {
    return Encode(text, kEncodeKeep);
}

QZ_TString QZ_TURL::HexEncodeParams(QZ_TString const& text) {
    return Encode(text, kParamsKeep);
}

QZ_TString QZ_TURL::HexDecode(QZ_TString const& text) {
    return DecodeUnits(Units(text), text.Length());
}

bool QZ_TURL::IsLegal(QZ_TString const& text) {
    unsigned short const* u = Units(text);
    for (std::uint32_t i = 0; i < text.Length(); ++i) {
        if (!InSet(u[i], kLegal)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Text, comparison, hash

QZ_TString QZ_TURL::ToString(bool encode) const {
    return Compose(mProtocol, mUser, mPassword, mHost, mPort, mPath, mParams, encode, false);
}

bool QZ_TURL::operator==(QZ_TURL const& other) const {
    if (mPort != other.mPort) {
        return false;
    }
    auto sum = [](QZ_TURL const& u) {
        return std::uint64_t{u.mProtocol.Length()} + u.mUser.Length() + u.mPassword.Length() +
               u.mHost.Length() + u.mPath.Length() + u.mParams.Length();
    };
    if (sum(*this) != sum(other)) {
        return false;
    }
    if (!mProtocol.EqualsIgnoreCase(other.mProtocol) || !mHost.EqualsIgnoreCase(other.mHost) ||
        !(mUser == other.mUser) || !(mPassword == other.mPassword) || !(mParams == other.mParams)) {
        return false;
    }
    std::uint32_t const first = FirstSegmentLength(mPath);
    if (first != FirstSegmentLength(other.mPath) ||
        !mPath.Matches(0, other.mPath, 0, first, true)) {
        return false;
    }
    std::uint32_t const rest = mPath.Length() - first;
    return rest == other.mPath.Length() - first && mPath.Matches(first, other.mPath, first, rest);
}

// Equal URLs must hash alike, so each part that equality compares ignoring case is hashed in
// the case form that comparison uses (upper case, unit by unit).
std::uint32_t QZ_TURL::QZ_HashValue(std::uint32_t seed) const {
    std::uint32_t const first = FirstSegmentLength(mPath);
    QZ_TString path = mPath.ToUpper();
    if (first < path.Length()) {
        path = path.Substring(0, static_cast<int>(first)) + Slice(mPath, first, mPath.Length());
    }
    return mProtocol.ToUpper().QZ_HashValue(seed) + mUser.QZ_HashValue(seed) +
           mPassword.QZ_HashValue(seed) + mHost.ToUpper().QZ_HashValue(seed) +
           path.QZ_HashValue(seed) + mParams.QZ_HashValue(seed) + mPort;
}

bool QZ_TURL::QZ_IsIdent(QZ_IPackable const& other) const {
    auto const* url = QZ_CastTo<QZ_TURL>(&other);
    return url != nullptr && *this == *url;
}

QZ_IPackable* QZ_TURL::QZ_Clone(void*) const {
    return new QZ_TURL(*this);
}

QZ_IPackable* QZ_TURL::QZ_Move(void*) {
    return new QZ_TURL(std::move(*this));
}

// ---------------------------------------------------------------------------------------------
// Printing and scanning

std::ostream& QZ_TURL::PrintOn(std::ostream& out) const {
    // Debug output ends up in logs: the password never appears there.
    return Compose(mProtocol, mUser, mPassword, mHost, mPort, mPath, mParams, true, true)
        .PrintOn(out);
}

void QZ_TURL::ScanFrom(std::istream& in) {
    ScanFrom(in, QZ_TString::sLineFeed);
}

void QZ_TURL::ScanFrom(std::istream& in, QZ_TString const& delimiters) {
    QZ_TString text;
    text.ScanFrom(in, delimiters);
    *this = text;
}

unsigned int QZ_TURL::Read(std::FILE* file, QZ_TString const& delimiters) {
    QZ_TString text;
    unsigned int const result = text.Read(file, delimiters) ? 1u : 0u;
    *this = text;
    return result;
}

std::ostream& operator<<(std::ostream& out, QZ_TURL const& url) {
    return url.PrintOn(out);
}

// ---------------------------------------------------------------------------------------------
// Packing and the text form

void QZ_TURL::QZ_Pack(QZ_IPacking& sink) const {
    sink << mProtocol << mUser << mPassword << mHost << mPort << mPath << mParams;
}

void QZ_TURL::QZ_Unpack(QZ_IUnpacking& source) {
    QZ_TString protocol, user, password, host, path, params;
    unsigned int port = 0;
    source >> protocol >> user >> password >> host >> port >> path >> params;
    if (qz_url::HasUnit(params, '/')) {
        QZ_THROW(QZ_EIllegalURLParams);
    }
    mProtocol = std::move(protocol);
    mUser = std::move(user);
    mPassword = std::move(password);
    mHost = std::move(host);
    mPort = port;
    mPath = std::move(path);
    mParams = std::move(params);
}

void QZ_TURL::WriteTo(QZ_THumanReadableStream& stream) const {
    stream << ToString(true);
}

bool QZ_TURL::ReadFrom(QZ_THumanReadableStream& stream) {
    stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
    unsigned char const first = stream.Read();
    stream.Unread(first);
    QZ_TString text;
    if (first == '"') {
        stream >> text;
        *this = text;
        return false;
    }
    static QZ_TString const kTokenEnd = QZ_TString::Prepared(QZ_TString(" \t\n\r\"{}"));
    QZ_TString const token = stream.ReadToken(kTokenEnd);
    if (!token.EqualsIgnoreCase(QZ_TString("LOCAL"))) {
        stream.SyntaxError();
    }
    stream >> text;
    *this = LocalToURL(text);
    return false;
}

bool QZ_TURL::QZ_HRMultiLine() const {
    return false;
}
