/*
 * A stream base that offers no capability: the queries answer false, and each operation throws the
 * exception of the capability it needs. Nothing here ties a query to its operations, so a derived
 * stream must override both together.
 */
#include "qz_istream.h"

#include "qz_exceptions.h"
#include "qz_tclass.h"

namespace {
constexpr char const* kThisFile = "QZTypes/qz_istream";
}

QZ_IMPLEMENT_INTERFACE(QZ_IStream, QZ_IInterface)

bool QZ_IStream::Readable() const {
    return false;
}

bool QZ_IStream::Writable() const {
    return false;
}

bool QZ_IStream::Markable() const {
    return false;
}

bool QZ_IStream::Seekable() const {
    return false;
}

std::uint32_t QZ_IStream::Available() const {
    // Throws instead of returning 0, which could pass for a stream with nothing left.
    QZ_THROW(QZ_EStreamIsNotReadable);
}

bool QZ_IStream::AvailableIsExact() const {
    return false;
}

unsigned char QZ_IStream::Read() {
    QZ_THROW(QZ_EStreamIsNotReadable);
}

QZ_IStream& QZ_IStream::Read(void*, std::uint32_t) {
    QZ_THROW(QZ_EStreamIsNotReadable);
}

std::uint32_t QZ_IStream::Read(void*, std::uint32_t, std::uint32_t) {
    QZ_THROW(QZ_EStreamIsNotReadable);
}

bool QZ_IStream::Skip(std::uint32_t) {
    QZ_THROW(QZ_EStreamIsNotReadable);
}

QZ_IStream& QZ_IStream::Write(unsigned char) {
    QZ_THROW(QZ_EStreamIsNotWritable);
}

QZ_IStream& QZ_IStream::Write(void const*, std::uint32_t) {
    QZ_THROW(QZ_EStreamIsNotWritable);
}

QZ_IStream& QZ_IStream::Mark(unsigned char, std::uint32_t) {
    QZ_THROW(QZ_EStreamIsNotMarkable);
}

QZ_IStream& QZ_IStream::ClearMark(unsigned char) {
    // Clearing a mark and rewinding fail with the same exception as setting one.
    QZ_THROW(QZ_EStreamIsNotMarkable);
}

QZ_IStream& QZ_IStream::Rewind(unsigned char) {
    QZ_THROW(QZ_EStreamIsNotMarkable);
}

std::uint32_t QZ_IStream::Position() const {
    // Asking for the position counts as seeking, so it fails even though nothing would move.
    QZ_THROW(QZ_EStreamIsNotSeekable);
}

std::uint32_t QZ_IStream::Seek(std::uint32_t) {
    QZ_THROW(QZ_EStreamIsNotSeekable);
}
