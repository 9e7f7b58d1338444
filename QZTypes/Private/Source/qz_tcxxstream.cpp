/*
 * Adapts standard C++ streams to QZ_IStream by forwarding each transfer and turning stream states
 * into exceptions. mIn and mOut point to the bound stream or streams, null for a direction that is
 * not offered, and mKind tells a bound adapter from an unbound one. Input and Output are the gates
 * that the transfers pass through: they check the binding first, then the direction. The standard
 * streams are not owned and must outlive the adapter's use of them.
 */
#include "qz_tcxxstream.h"

#include <istream>
#include <ostream>

#include "qz_exceptions.h"
#include "qz_tclass.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tcxxstream";

// Counts travel as the standard library's own size type: a 32-bit signed count would turn
// lengths above 2 GiB negative (a skip backwards, a read of nothing).
std::streamsize Count(std::uint32_t count) {
    return static_cast<std::streamsize>(count);
}

// Accepts goodbit alone, so eofbit counts as a failure here just as failbit and badbit do.
void RequireGood(std::ios const& stream) {
    if (stream.rdstate() != std::ios::goodbit) {
        QZ_THROW(QZ_EStreamIOError);
    }
}

}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TCxxStream, QZ_TObject, QZ_IStream)

QZ_TCxxStream::QZ_TCxxStream() = default;

// Both pointers refer to the same object, which therefore shares one error state between reading
// and writing.
QZ_TCxxStream::QZ_TCxxStream(std::iostream& stream)
    : mKind(Kind::kInputOutput), mIn(&stream), mOut(&stream) {}

QZ_TCxxStream::QZ_TCxxStream(std::istream& stream) : mKind(Kind::kInput), mIn(&stream) {}

QZ_TCxxStream::QZ_TCxxStream(std::ostream& stream) : mKind(Kind::kOutput), mOut(&stream) {}

// The copy refers to the same standard streams, so what one adapter reads is gone for the other.
QZ_TCxxStream::QZ_TCxxStream(QZ_TCxxStream const& other)
    : QZ_IInterface(),
      QZ_IStream(),
      QZ_TObject(),
      mKind(other.mKind),
      mIn(other.mIn),
      mOut(other.mOut) {}

QZ_TCxxStream::~QZ_TCxxStream() {
    mKind = Kind::kNone;
    mIn = nullptr;
    mOut = nullptr;
}

QZ_TCxxStream& QZ_TCxxStream::operator=(std::iostream& stream) {
    mKind = Kind::kInputOutput;
    mIn = &stream;
    mOut = &stream;
    return *this;
}

// The unused direction is set to null, or a stream bound earlier would remain reachable through
// it.
QZ_TCxxStream& QZ_TCxxStream::operator=(std::istream& stream) {
    mKind = Kind::kInput;
    mIn = &stream;
    mOut = nullptr;
    return *this;
}

QZ_TCxxStream& QZ_TCxxStream::operator=(std::ostream& stream) {
    mKind = Kind::kOutput;
    mIn = nullptr;
    mOut = &stream;
    return *this;
}

QZ_TCxxStream& QZ_TCxxStream::operator=(QZ_TCxxStream const& other) {
    if (&other != this) {
        mKind = other.mKind;
        mIn = other.mIn;
        mOut = other.mOut;
    }
    return *this;
}

void QZ_TCxxStream::RequireBound() const {
    if (mKind == Kind::kNone) {
        QZ_THROW(QZ_EStreamIsNotBound);
    }
}

std::istream& QZ_TCxxStream::Input() const {
    RequireBound();
    if (mIn == nullptr) {
        QZ_THROW(QZ_EStreamIsNotReadable);
    }
    return *mIn;
}

std::ostream& QZ_TCxxStream::Output() const {
    RequireBound();
    if (mOut == nullptr) {
        QZ_THROW(QZ_EStreamIsNotWritable);
    }
    return *mOut;
}

// Only flushes: the standard stream stays open, since closing it is up to its owner.
bool QZ_TCxxStream::Close() {
    return Flush();
}

bool QZ_TCxxStream::Flush() {
    RequireBound();
    if (mOut != nullptr) {
        mOut->flush();
    }
    return true;
}

bool QZ_TCxxStream::Readable() const {
    RequireBound();
    return mIn != nullptr;
}

bool QZ_TCxxStream::Writable() const {
    RequireBound();
    return mOut != nullptr;
}

bool QZ_TCxxStream::Markable() const {
    return false;
}

// With false here, a QZ_TBufferedStream on top does not seek back over bytes it has read ahead.
bool QZ_TCxxStream::Seekable() const {
    return false;
}

// The 1 says that the state is good, not how many bytes are left. It is still given at the very
// end of the data, until a read runs into it.
std::uint32_t QZ_TCxxStream::Available() const {
    RequireBound();
    return mIn != nullptr && mIn->rdstate() == std::ios::goodbit ? 1 : 0;
}

unsigned char QZ_TCxxStream::Read() {
    std::istream& in = Input();
    // get() returns a type wider than char, so a byte of 0xFF stays distinct from end of file; the
    // narrowing has to wait until after the comparison.
    auto const c = in.get();
    if (c == std::istream::traits_type::eof()) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    return static_cast<unsigned char>(c);
}

QZ_IStream& QZ_TCxxStream::Read(void* buffer, std::uint32_t count) {
    std::istream& in = Input();
    in.read(static_cast<char*>(buffer), Count(count));
    // A short read throws, yet the bytes that did arrive are already in buffer and consumed from
    // the stream.
    if (in.gcount() < Count(count)) {
        QZ_THROW(QZ_EStreamIOError);
    }
    return *this;
}

// Asks for max at once, so it waits until max bytes or the end of the data are reached. With 30
// bytes left, min 1 and max 100, it returns 30; the stream is then in a failed state and the next
// such call throws.
std::uint32_t QZ_TCxxStream::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    std::istream& in = Input();
    in.read(static_cast<char*>(buffer), Count(max));
    std::streamsize const got = in.gcount();
    if (got < Count(min)) {
        QZ_THROW(QZ_EStreamIOError);
    }
    return static_cast<std::uint32_t>(got);
}

// The seeks report failure through the stream state, so the method either returns true or throws.
bool QZ_TCxxStream::Skip(std::uint32_t count) {
    RequireBound();
    if (mOut != nullptr && (mOut->rdstate() & (std::ios::failbit | std::ios::badbit)) == 0) {
        mOut->seekp(Count(count), std::ios::cur);
    }
    if (mOut != nullptr) {
        RequireGood(*mOut);
    }
    if (mIn != nullptr) {
        mIn->seekg(Count(count), std::ios::cur);
        RequireGood(*mIn);
    }
    return true;
}

QZ_IStream& QZ_TCxxStream::Write(unsigned char byte) {
    std::ostream& out = Output();
    out.put(static_cast<char>(byte));
    // Checked after the write, which also catches a stream that had failed before and took
    // nothing.
    RequireGood(out);
    return *this;
}

QZ_IStream& QZ_TCxxStream::Write(void const* buffer, std::uint32_t count) {
    std::ostream& out = Output();
    out.write(static_cast<char const*>(buffer), Count(count));
    RequireGood(out);
    return *this;
}
