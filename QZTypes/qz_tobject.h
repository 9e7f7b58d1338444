// Base of every concrete class: holds nothing but the object's dynamic type.
#ifndef QZ_TOBJECT_H
#define QZ_TOBJECT_H

#include <cstddef>
#include <new>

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

    // Objects come from the per-thread store of small blocks (qz_detail::SmallAlloc): records
    // are made and dropped by the dozen, and every object is deleted with its own size through
    // the virtual destructor. Over-aligned classes and placement go to the usual functions.
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;
    static void* operator new(std::size_t size, std::align_val_t alignment) {
        return ::operator new(size, alignment);
    }
    static void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
        ::operator delete(block, alignment);
    }
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
};

#endif
