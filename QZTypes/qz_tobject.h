// Base of every concrete class: holds nothing but the object's dynamic type.
#ifndef QZ_TOBJECT_H
#define QZ_TOBJECT_H

#include "qz_iinterface.h"

class QZ_TObject : public virtual QZ_IInterface {
  public:
    QZ_TObject() = default;
    QZ_TObject(QZ_TObject const&) = default;
    QZ_TObject& operator=(QZ_TObject const&) = default;
    ~QZ_TObject() override = default;

    void const* QZ_MostDerivedObject() const override;
    void* QZ_DynamicInfo(char const* name) const override;
    QZ_TClass const* ClassObject() const override;
    char const* ClassName() const override;
    bool HasSuperclass(char const* name) const override;
    void* QZ_Cast(char const* name) const override;

    void* DynamicCast(char const* name);
    void const* DynamicCast(char const* name) const;
    void* DynamicCast(char const* name, char const* file, unsigned line);
    void const* DynamicCast(char const* name, char const* file, unsigned line) const;

    static QZ_TClass* QZ_ClassObject();
    static constexpr char const* QZ_StaticClassName() { return "QZ_TObject"; }
};

#endif
