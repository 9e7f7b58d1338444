// QZ_EException: the base of every exception, its throw protocol and printed form.
//
// Packed body of QZ_EException (each field a packed object, in this order):
//     stack list   packed QZ_TList of variants holding QZ_TStackEntry objects
//     message      packed QZ_TString
//     data         packed QZ_TAny
// A subclass wraps its parent's packed form in a class header and trailer naming the parent
// (qz_exceptions.cpp); the sink writes the most-derived class name around the whole object.
#include "qz_eexception.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <utility>

#include "qz_ipacking.h"
#include "qz_tclass.h"
#include "qz_tstackentry.h"

// Carries a message, optional data and the site of a throw, and can pack, compare and print them.
// Construction puts a placeholder site in the stack list, and __PREPARE_FOR_THROW__ later replaces
// it with the real line and file. Preparation therefore has to come before the throw, or the line
// reads as 0. The line and file getters and the printed form read that same list, while packing
// and unpacking pass the three fields on in one fixed order.
QZ_IMPLEMENT_CLASS(QZ_EException, QZ_TObject, QZ_IThrowable, QZ_IPackable, QZ_IPrintable)

namespace {

// Adds a stack entry for the site as an owned variant. The variant exists before the entry, so
// a failing allocation leaks nothing.
void AddSite(QZ_TList& stack, char const* file, unsigned line) {
    QZ_TAny holder;
    holder.Assign(new QZ_TStackEntry(nullptr, file, line));
    stack.AddAtTail(std::move(holder));
}

// The pointer refers to the object held by the list, so it must not be used once that entry is
// removed. An empty list gives null, which callers have to test.
QZ_TStackEntry const* FirstEntry(QZ_TList const& stack) {
    if (stack.IsEmpty()) {
        return nullptr;
    }
    return &QZ_DynamicCastTo<QZ_TStackEntry>(static_cast<QZ_IInterface const&>(stack.ObjectAt(0)));
}

}  // namespace

QZ_EException::QZ_EException() {
    AddSite(mStack, nullptr, 0);
}

// The delegated constructor runs first, so the placeholder site is already there when the message
// is set.
QZ_EException::QZ_EException(QZ_TString const& message) : QZ_EException() {
    mMessage = message;
}

QZ_EException::QZ_EException(QZ_TString const& message, QZ_TAny const& data) : QZ_EException() {
    mMessage = message;
    mData = data;
}

QZ_EException::QZ_EException(QZ_EException const& other)
    : QZ_IInterface(other),
      QZ_IThrowable(other),
      QZ_IPackable(other),
      QZ_IPrintable(other),
      QZ_TObject(other),
      mStack(other.mStack),
      mMessage(other.mMessage),
      mData(other.mData) {}

// The bases receive other as an lvalue and are copied; only the three fields are moved out of it.
QZ_EException::QZ_EException(QZ_EException&& other)
    : QZ_IInterface(other),
      QZ_IThrowable(other),
      QZ_IPackable(other),
      QZ_IPrintable(other),
      QZ_TObject(other),
      mStack(std::move(other.mStack)),
      mMessage(std::move(other.mMessage)),
      mData(std::move(other.mData)) {}

QZ_EException& QZ_EException::operator=(QZ_EException const& other) {
    if (&other != this) {
        mStack = other.mStack;
        mMessage = other.mMessage;
        mData = other.mData;
    }
    return *this;
}

QZ_EException::~QZ_EException() = default;

QZ_EException* QZ_EException::__PREPARE_FOR_THROW__(unsigned line, char const* file) {
    if (mMessage.Length() == 0) {
        // errno is saved before the string work below, since library calls made there may change
        // it.
        int const error = errno;
        QZ_TString message(ClassName());
        if (error != 0) {
            // strerror_r: strerror may share one buffer between threads for unknown codes.
            char buffer[256];
            message += ": ";
            // The returned pointer is used, not buffer, because the GNU form may return a fixed
            // string and leave buffer untouched. On Linux, errno 2 gives the class name followed
            // by ": No such file or directory"; errno 0 leaves the class name alone.
            message += strerror_r(error, buffer, sizeof buffer);
            // Cleared so that a later exception without a message does not report this same error
            // again.
            errno = 0;
        }
        mMessage = std::move(message);
    }
    // Drops the placeholder or the site of an earlier throw, so exactly one entry remains and
    // index 0 is the current site.
    while (!mStack.IsEmpty()) {
        mStack.RemAtHead();
    }
    AddSite(mStack, file, line);
    return this;
}

// Throws a copy and leaves this object with its owner. The recorded site is not renewed here.
void QZ_EException::QZ_Throw() {
    throw QZ_EException(*this);
}

void QZ_EException::QZ_Pack(QZ_IPacking& sink) const {
    sink << static_cast<QZ_IPackable const&>(mStack);
    sink << static_cast<QZ_IPackable const&>(mMessage);
    sink << static_cast<QZ_IPackable const&>(mData);
}

// Must read in the order QZ_Pack writes. If a read throws, the fields before it are already
// replaced.
void QZ_EException::QZ_Unpack(QZ_IUnpacking& source) {
    source >> static_cast<QZ_IPackable&>(mStack);
    source >> static_cast<QZ_IPackable&>(mMessage);
    source >> static_cast<QZ_IPackable&>(mData);
}

QZ_IPackable* QZ_EException::QZ_Clone(void*) const {
    return new QZ_EException(*this);
}

// The data is not compared, so exceptions that differ only in mData count as identical.
bool QZ_EException::QZ_IsIdent(QZ_IPackable const& other) const {
    QZ_EException const* e = QZ_CastTo<QZ_EException>(&other);
    return e != nullptr && mStack == e->mStack && mMessage == e->mMessage;
}

unsigned QZ_EException::QZ_ExceptionLine() const {
    QZ_TStackEntry const* entry = FirstEntry(mStack);
    return entry != nullptr ? entry->LineNr() : 0;
}

QZ_TString const& QZ_EException::QZ_ExceptionFile() const {
    QZ_TStackEntry const* entry = FirstEntry(mStack);
    // A reference is returned, so the case without an entry needs a string that outlives the call.
    return entry != nullptr ? entry->FileName() : QZ_TString::sEmpty;
}

QZ_TList const& QZ_EException::QZ_StackTrace() const {
    return mStack;
}

// A caller may change the text through this reference; if it is empty at preparation, it is filled
// from the class name and errno.
QZ_TString& QZ_EException::QZ_Message() {
    return mMessage;
}

QZ_TString const& QZ_EException::QZ_Message() const {
    return mMessage;
}

QZ_TAny& QZ_EException::QZ_Data() {
    return mData;
}

QZ_TAny const& QZ_EException::QZ_Data() const {
    return mData;
}

std::ostream& QZ_EException::PrintOn(std::ostream& out) const {
    out << "Exception of class " << ClassName() << '\n';
    out << QZ_IPrintable::Prefix() << "raised at line " << QZ_ExceptionLine() << " of file \""
        << QZ_ExceptionFile().c_str() << "\"\n";
    out << QZ_IPrintable::Prefix() << "Additional message:" << std::endl;
    QZ_IPrintable::Indent();
    out << QZ_IPrintable::Prefix() << mMessage.c_str() << std::endl;
    QZ_IPrintable::ReverseIndent();
    // An illegal variant means there is no data, and the whole section is left out.
    if (!(mData == QZ_TAny::Illegal())) {
        out << QZ_IPrintable::Prefix() << "Additional data:" << std::endl;
        QZ_IPrintable::Indent();
        out << QZ_IPrintable::Prefix();
        mData.PrintOn(out);
        out << std::endl;
        QZ_IPrintable::ReverseIndent();
    }
    if (mStack.Entries() != 0) {
        out << QZ_IPrintable::Prefix() << "Stack trace:" << std::endl;
        QZ_IPrintable::Indent();
        unsigned number = 1;
        for (QZ_TConstIterator it(mStack); !it.IsDone(); it.Next(), ++number) {
            out << QZ_IPrintable::Prefix() << "[" << number << "] ";
            it.Value().PrintOn(out);
            out << std::endl;
        }
        QZ_IPrintable::ReverseIndent();
    }
    return out;
}
