// QZ_TStackEntry, packed under its class name. Body:
//     function name   packed QZ_TString
//     file name       packed QZ_TString
//     line            unsigned 32-bit integer (packed as such)
#include "qz_tstackentry.h"

#include <ostream>
#include <utility>

#include "qz_ipacking.h"
#include "qz_tclass.h"

// Keeps one stack frame as a value: function name, file name and line number. Null names become
// empty strings on construction, and printing treats an empty name or a zero line as unknown.
// Copying and moving run through the assignment operators, which cloning and moving into a new
// object reuse. Packing and unpacking must handle the three fields in the same order.
QZ_IMPLEMENT_CLASS(QZ_TStackEntry, QZ_TObject, QZ_IPackable, QZ_IPrintable)

namespace {
QZ_TString TextOrEmpty(char const* text) {
    return text != nullptr ? QZ_TString(text) : QZ_TString();
}
}  // namespace

QZ_TStackEntry::QZ_TStackEntry() : mLine(0) {}

QZ_TStackEntry::QZ_TStackEntry(char const* function, char const* file, unsigned line)
    : mFunction(TextOrEmpty(function)), mFile(TextOrEmpty(file)), mLine(line) {}

QZ_TStackEntry::QZ_TStackEntry(char const* function, QZ_TString const& file, unsigned line)
    : mFunction(TextOrEmpty(function)), mFile(file), mLine(line) {}

QZ_TStackEntry::QZ_TStackEntry(QZ_TStackEntry const& other)
    : QZ_IInterface(other), QZ_IPackable(other), QZ_IPrintable(other), QZ_TObject(other), mLine(0) {
    QZ_TStackEntry::operator=(other);
}

// As a named parameter, other is an lvalue here, so the bases are copied; only the assignment
// below moves the strings.
QZ_TStackEntry::QZ_TStackEntry(QZ_TStackEntry&& other)
    : QZ_IInterface(other), QZ_IPackable(other), QZ_IPrintable(other), QZ_TObject(other), mLine(0) {
    QZ_TStackEntry::operator=(std::move(other));
}

QZ_TStackEntry::~QZ_TStackEntry() = default;

QZ_TStackEntry& QZ_TStackEntry::operator=(QZ_TStackEntry const& other) {
    if (&other != this) {
        mFunction = other.mFunction;
        mFile = other.mFile;
        mLine = other.mLine;
    }
    return *this;
}

QZ_TStackEntry& QZ_TStackEntry::operator=(QZ_TStackEntry&& other) {
    if (&other != this) {
        mFunction = std::move(other.mFunction);
        mFile = std::move(other.mFile);
        mLine = other.mLine;
    }
    return *this;
}

QZ_TString const& QZ_TStackEntry::FileName() const {
    return mFile;
}

unsigned QZ_TStackEntry::LineNr() const {
    return mLine;
}

bool QZ_TStackEntry::operator==(QZ_TStackEntry const& other) const {
    return mFunction == other.mFunction && mFile == other.mFile && mLine == other.mLine;
}

void QZ_TStackEntry::QZ_Pack(QZ_IPacking& sink) const {
    sink << static_cast<QZ_IPackable const&>(mFunction);
    sink << static_cast<QZ_IPackable const&>(mFile);
    sink << static_cast<unsigned int>(mLine);
}

void QZ_TStackEntry::QZ_Unpack(QZ_IUnpacking& source) {
    source >> static_cast<QZ_IPackable&>(mFunction);
    source >> static_cast<QZ_IPackable&>(mFile);
    // The line goes through a local, so mLine changes only after all three reads succeed; a throw
    // can still leave new names beside the old line.
    unsigned int line = 0;
    source >> line;
    mLine = line;
}

QZ_IPackable* QZ_TStackEntry::QZ_Clone(void*) const {
    return new QZ_TStackEntry(*this);
}

QZ_IPackable* QZ_TStackEntry::QZ_Move(void*) {
    return new QZ_TStackEntry(std::move(*this));
}

// An object of another class fails the cast and counts as different.
bool QZ_TStackEntry::QZ_IsIdent(QZ_IPackable const& other) const {
    QZ_TStackEntry const* entry = QZ_CastTo<QZ_TStackEntry>(&other);
    return entry != nullptr && *this == *entry;
}

std::ostream& QZ_TStackEntry::PrintOn(std::ostream& out) const {
    out << (mFunction.Length() == 0 ? "<unnamed>" : mFunction.c_str());
    if (mFile.Length() != 0) {
        out << " in " << mFile.c_str();
    }
    if (mLine != 0) {
        out << " at line " << mLine;
    }
    return out;
}
