// One place in an exception's stack list: function, source file and line of a throw site.
#ifndef QZ_TSTACKENTRY_H
#define QZ_TSTACKENTRY_H

#include <iosfwd>

#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tobject.h"
#include "qz_tstring.h"

// Holds one throw site as two strings and a line number, and can be copied, moved, compared,
// packed and printed. File and line have accessors; the function name has none, so outside code
// gets at it only through printing or packing.
class QZ_TStackEntry : public QZ_TObject,
                       public virtual QZ_IPackable,
                       public virtual QZ_IPrintable {
    QZ_CLASS(QZ_TStackEntry)

    QZ_TStackEntry();
    // Null pointers give empty names.
    QZ_TStackEntry(char const* function, char const* file, unsigned line);
    QZ_TStackEntry(char const* function, QZ_TString const& file, unsigned line);
    QZ_TStackEntry(QZ_TStackEntry const& other);
    // Not noexcept, so a std::vector of entries copies them when it grows, because the copy
    // constructor is available.
    QZ_TStackEntry(QZ_TStackEntry&& other);
    ~QZ_TStackEntry() override;

    using QZ_IPackable::operator=;
    virtual QZ_TStackEntry& operator=(QZ_TStackEntry const& other);
    virtual QZ_TStackEntry& operator=(QZ_TStackEntry&& other);
    virtual QZ_TString const& FileName() const;
    virtual unsigned LineNr() const;
    virtual bool operator==(QZ_TStackEntry const& other) const;

    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    std::ostream& PrintOn(std::ostream& out) const override;

  private:
    QZ_TString mFunction;
    QZ_TString mFile;
    // Has no default initialiser, unlike the strings, which start empty by themselves, so every
    // constructor must set it.
    unsigned mLine;
};

#endif
