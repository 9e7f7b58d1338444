// Objects with a form in the human-readable text format.
#ifndef QZ_IHUMANREADABLE_H
#define QZ_IHUMANREADABLE_H

#include "qz_iinterface.h"

class QZ_THumanReadableStream;

class QZ_IHumanReadable : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IHumanReadable)

    // The body only; QZ_WriteTo and QZ_ReadFrom wrap it in the class name and braces.
    virtual void WriteTo(QZ_THumanReadableStream& stream) const = 0;
    // Returns true when it has consumed the closing brace itself.
    virtual bool ReadFrom(QZ_THumanReadableStream& stream) = 0;
    virtual bool QZ_HRMultiLine() const;
    virtual void QZ_WriteTo(QZ_THumanReadableStream& stream) const;
    virtual void QZ_ReadFrom(QZ_THumanReadableStream& stream);

  protected:
    QZ_IHumanReadable() = default;
    QZ_IHumanReadable(QZ_IHumanReadable const&) = default;
    QZ_IHumanReadable& operator=(QZ_IHumanReadable const&) = default;
};

#endif
