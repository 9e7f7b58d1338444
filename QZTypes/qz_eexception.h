// Base of every exception of the library and the throw protocol.
//
// An exception is a value: a stack list (variants each holding a QZ_TStackEntry; exactly one,
// the throw site, after preparation), a message and an attached variant. It is packed, sent to
// another process, re-created there by its class name and thrown again with its exact class.
//
// Every throw site names its source file with a module-relative constant, never __FILE__
// (build paths must not travel to peers):
//     namespace { constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tfoo"; }
//     QZ_THROW(QZ_EFoo);                       message = class name [+ ": " + strerror(errno)]
//     QZ_THROW_MSG(QZ_EFoo, message);          message: anything QZ_TString is built from
//     QZ_THROW_DATA(QZ_EFoo, message, data);   data: anything QZ_TAny is built from
// The exception classes themselves are declared in qz_exceptions.h (include it from .cpp files).
#ifndef QZ_EEXCEPTION_H
#define QZ_EEXCEPTION_H

#include <cstdlib>
#include <iosfwd>

#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_ithrowable.h"
#include "qz_tany.h"
#include "qz_tlist.h"
#include "qz_tobject.h"
#include "qz_tstring.h"

class QZ_EException : public QZ_TObject,
                      public virtual QZ_IThrowable,
                      public virtual QZ_IPackable,
                      public virtual QZ_IPrintable {
    QZ_CLASS(QZ_EException)

    // One stack entry without names and line, empty message, illegal data.
    QZ_EException();
    explicit QZ_EException(QZ_TString const& message);
    QZ_EException(QZ_TString const& message, QZ_TAny const& data);
    QZ_EException(QZ_EException const& other);
    QZ_EException(QZ_EException&& other);
    QZ_EException& operator=(QZ_EException const& other);
    ~QZ_EException() override;

    // Fills an empty message from the class name (and errno, which is then reset) and leaves
    // exactly one stack entry, the throw site. Returns this object.
    QZ_EException* __PREPARE_FOR_THROW__(unsigned line, char const* file);

    // Throws a copy of this object as its own most-derived class.
    [[noreturn]] void QZ_Throw() override;
    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    // Same stack list and message; class and data are not compared.
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    virtual unsigned QZ_ExceptionLine() const;
    virtual QZ_TString const& QZ_ExceptionFile() const;
    virtual QZ_TList const& QZ_StackTrace() const;
    virtual QZ_TString& QZ_Message();
    virtual QZ_TString const& QZ_Message() const;
    virtual QZ_TAny& QZ_Data();
    virtual QZ_TAny const& QZ_Data() const;
    std::ostream& PrintOn(std::ostream& out) const override;

  private:
    QZ_TList mStack;
    QZ_TString mMessage;
    QZ_TAny mData;
};

// The three steps of every throw site: build, prepare with the site, throw the exact class.
// The call goes through a plain [[noreturn]] function so that the compiler sees the throw
// site end, as it does with a throw expression.
[[noreturn]] inline void QZ_ThrowPrepared(QZ_EException* prepared) {
    prepared->QZ_Throw();
    std::abort();  // every QZ_Throw throws; reaching this is a broken override
}

#define QZ_THROW(E) QZ_ThrowPrepared((E{}).__PREPARE_FOR_THROW__(__LINE__, kThisFile))
#define QZ_THROW_MSG(E, message) \
    QZ_ThrowPrepared((E{QZ_TString(message)}).__PREPARE_FOR_THROW__(__LINE__, kThisFile))
#define QZ_THROW_DATA(E, message, data) \
    QZ_ThrowPrepared(                   \
        (E{QZ_TString(message), QZ_TAny(data)}).__PREPARE_FOR_THROW__(__LINE__, kThisFile))

#endif
