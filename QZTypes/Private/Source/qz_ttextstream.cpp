#include "qz_ttextstream.h"

#include <cstring>

#include "qz_exceptions.h"
#include "qz_memalloc.h"
#include "qz_tclass.h"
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

}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TTextStream, QZ_TObject, QZ_IStream)

QZ_TString const QZ_TTextStream::sWhiteSpace(" \t\n\r", 4);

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
    mLineNr = 0;
    mUnreadCount = 0;
    return *this;
}

QZ_IStream& QZ_TTextStream::Bound() const {
    if (mStream == nullptr) {
        QZ_THROW(QZ_EStreamIsNotBound);
    }
    return *mStream;
}

void QZ_TTextStream::CountLineFeeds(void const* bytes, std::uint32_t count) {
    auto const* p = static_cast<unsigned char const*>(bytes);
    auto const* end = p + count;
    while ((p = static_cast<unsigned char const*>(std::memchr(p, kLineFeed, end - p))) != nullptr) {
        ++mLineNr;
        ++p;
    }
}

void QZ_TTextStream::Push(unsigned char byte) {
    if (mUnreadCount == mUnreadCapacity) {
        // Readers push back one character or separator at a time, so the store stays small;
        // doubling keeps a long push-back linear all the same.
        std::uint64_t const wanted = mUnreadCapacity < 8 ? 8 : std::uint64_t{mUnreadCapacity} * 2;
        std::uint32_t const capacity =
            wanted > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(wanted);
        if (capacity == mUnreadCapacity) {
            QZ_THROW(QZ_EOutOfMemory);
        }
        mUnreadBuffer = static_cast<unsigned char*>(QZ_Realloc(mUnreadBuffer, capacity));
        mUnreadCapacity = capacity;
    }
    mUnreadBuffer[mUnreadCount++] = byte;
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

unsigned char QZ_TTextStream::Read() {
    QZ_IStream& s = Bound();
    unsigned char const b = mUnreadCount > 0 ? mUnreadBuffer[--mUnreadCount] : s.Read();
    if (b == kLineFeed) {
        ++mLineNr;
    }
    return b;
}

QZ_IStream& QZ_TTextStream::Read(void* buffer, std::uint32_t count) {
    QZ_IStream& s = Bound();
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t taken = 0;
    while (taken < count && mUnreadCount > 0) {
        out[taken++] = mUnreadBuffer[--mUnreadCount];
    }
    CountLineFeeds(out, taken);
    if (taken < count) {
        s.Read(out + taken, count - taken);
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
    std::uint32_t taken = 0;
    while (taken < max && mUnreadCount > 0) {
        out[taken++] = mUnreadBuffer[--mUnreadCount];
    }
    CountLineFeeds(out, taken);
    if (taken < max) {
        std::uint32_t const n = s.Read(out + taken, taken >= min ? 0 : min - taken, max - taken);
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

QZ_TString QZ_TTextStream::ReadToken(QZ_TString const& set) {
    return ReadToken(kNoLimit, set);
}

QZ_TString QZ_TTextStream::ReadToken(std::uint32_t max, QZ_TString const& set) {
    QZ_TString result;
    try {
        for (;;) {
            QZ_TUniChar const c = ReadChar();
            if (UnitOf(c) == 0) {
                if (result.Length() > 0) {
                    break;
                }
                continue;
            }
            if (set.Find(c, 0, false) < 0) {
                result += c;
                if (result.Length() >= max) {
                    break;
                }
                continue;
            }
            if (result.Length() == 0 && c.IsSpace()) {
                continue;
            }
            Unread(c);
            break;
        }
    } catch (QZ_EStreamEndReached const&) {
        if (result.Length() == 0) {
            throw;
        }
    }
    return result;
}

QZ_TString QZ_TTextStream::ReadSpan(QZ_TString const& set) {
    return ReadSpan(kNoLimit, set);
}

QZ_TString QZ_TTextStream::ReadSpan(std::uint32_t max, QZ_TString const& set) {
    QZ_TString result;
    try {
        for (;;) {
            QZ_TUniChar const c = ReadChar();
            if (UnitOf(c) == 0) {
                if (result.Length() > 0) {
                    break;
                }
                continue;
            }
            if (set.Find(c, 0, false) >= 0) {
                result += c;
                if (result.Length() >= max) {
                    break;
                }
                continue;
            }
            if (result.Length() == 0 && c.IsSpace()) {
                continue;
            }
            Unread(c);
            break;
        }
    } catch (QZ_EStreamEndReached const&) {
        if (result.Length() == 0) {
            throw;
        }
    }
    return result;
}

QZ_TString QZ_TTextStream::ReadNCSpan(QZ_TString const& set) {
    return ReadNCSpan(kNoLimit, set);
}

QZ_TString QZ_TTextStream::ReadNCSpan(std::uint32_t max, QZ_TString const& set) {
    // The set's units are lowered as they are compared, which is the test against a lowered
    // copy of the set without making one for every call.
    unsigned short const* const units = set.uc_str();
    std::uint32_t const count = set.Length();
    auto const inSet = [units, count](unsigned short lowered) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (Unicode_ToLower(units[i]) == lowered) {
                return true;
            }
        }
        return false;
    };
    QZ_TString result;
    try {
        for (;;) {
            QZ_TUniChar const c = ReadChar();
            if (UnitOf(c) == 0) {
                if (result.Length() > 0) {
                    break;
                }
                continue;
            }
            if (inSet(c.ToLower().Unit())) {
                result += c;
                if (result.Length() >= max) {
                    break;
                }
                continue;
            }
            if (result.Length() == 0 && c.IsSpace()) {
                continue;
            }
            Unread(c);
            break;
        }
    } catch (QZ_EStreamEndReached const&) {
        if (result.Length() == 0) {
            throw;
        }
    }
    return result;
}

QZ_TString QZ_TTextStream::ReadLine(std::uint32_t max) {
    QZ_TString result;
    try {
        for (;;) {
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
            result += c;
            if (result.Length() >= max) {
                break;
            }
        }
    } catch (QZ_EStreamEndReached const&) {
        if (result.Length() == 0) {
            throw;
        }
    }
    return result;
}

std::uint32_t QZ_TTextStream::LineNr() const {
    return mLineNr;
}
