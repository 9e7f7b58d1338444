// Objects with a printed form on a standard character stream, and objects read from one.
#ifndef QZ_IPRINTABLE_H
#define QZ_IPRINTABLE_H

#include <cstdint>
#include <iosfwd>

#include "qz_iinterface.h"

class QZ_IPrintable : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IPrintable)

    virtual std::ostream& PrintOn(std::ostream& out) const = 0;

    // The calling thread's print indentation, in spaces, used to lay out nested values.
    static std::uint32_t Indentation();
    static void SetIndentation(std::uint32_t n);
    static void Indent();
    static void ReverseIndent();
    // As many spaces as the indentation; a temporary of the ring above 40 spaces.
    static char const* Prefix();

  protected:
    QZ_IPrintable() = default;
    QZ_IPrintable(QZ_IPrintable const&) = default;
    QZ_IPrintable& operator=(QZ_IPrintable const&) = default;
};

class QZ_IScanable : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IScanable)

    virtual void ScanFrom(std::istream& in) = 0;

  protected:
    QZ_IScanable() = default;
    QZ_IScanable(QZ_IScanable const&) = default;
    QZ_IScanable& operator=(QZ_IScanable const&) = default;
};

#endif
