// The variant value of the library: nothing (illegal), null, an integer, bool, char or real,
// a raw or object pointer (never owned), or an owned packable object. It is the element of every
// container, the value of every remote-call argument and the data of every exception.
//
// A variant owns exactly one small contents record (type code + 8-byte value slot); moves and
// Swap exchange that record, so a moved-from variant has none and is "temporary". Conversions
// only widen within one signedness and throw QZ_EIllegalCastFromAny for anything else.
//
// Not thread-safe: one variant must not be used by two threads at once (the two text
// conversions even rebuild caches of the held string).
#ifndef QZ_TANY_H
#define QZ_TANY_H

#include <cstdint>
#include <iosfwd>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tobject.h"

class QZ_TClass;
class QZ_IPacking;
class QZ_IUnpacking;
class QZ_TMemoryStream;
class QZ_THumanReadableStream;

class QZ_TAny : public QZ_TObject,
                public virtual QZ_IHashable,
                public virtual QZ_IPrintable,
                public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TAny)

    // Type codes. They travel as one byte in the packed form, so their values are fixed.
    enum : std::int32_t {
        kTemporary = -1,  // answered by Type() for a variant whose record was moved away
        kIllegal = 0,
        kNull = 1,
        kInt8 = 2,          // signed char
        kInt16 = 3,         // short
        kInt32 = 4,         // int
        kInt64 = 5,         // long long
        kUInt8 = 6,         // unsigned char
        kUInt16 = 7,        // unsigned short
        kUInt32 = 8,        // unsigned int
        kUInt64 = 9,        // unsigned long long
        kBool = 10,         // bool
        kChar = 11,         // char
        kFloat = 12,        // float
        kDouble = 13,       // double
        kPointer = 14,      // void*, not owned
        kCPointer = 15,     // void const*, not owned
        kObject = 16,       // QZ_IInterface*, not owned
        kCObject = 17,      // QZ_IInterface const*, not owned
        kOwnedObject = 18,  // QZ_IPackable*, owned and deleted by the variant
        kPackingCode = 64,  // code of the class in the binary packing format
    };

    static bool QZ_Initialize();

    // --- construction --------------------------------------------------------------------
    QZ_TAny();
    QZ_TAny(signed char v);
    QZ_TAny(short v);
    QZ_TAny(int v);
    QZ_TAny(long long v);
    QZ_TAny(unsigned char v);
    QZ_TAny(unsigned short v);
    QZ_TAny(unsigned int v);
    QZ_TAny(unsigned long long v);
    QZ_TAny(bool v);
    QZ_TAny(char v);
    QZ_TAny(float v);
    QZ_TAny(double v);
    QZ_TAny(void* v);
    QZ_TAny(void const* v);
    QZ_TAny(QZ_IInterface* v);
    QZ_TAny(QZ_IInterface const* v);
    // std::int64_t / std::size_t are long on this platform: stored as codes 5 and 9.
    QZ_TAny(long v);
    QZ_TAny(unsigned long v);
    // Text up to its terminating zero, held as a new QZ_TString (code 18).
    QZ_TAny(char const* utf8);
    QZ_TAny(unsigned short const* utf16);
    QZ_TAny(wchar_t const* codePoints);
    QZ_TAny(char16_t const* utf16);
    // Code 18 with the object's clone / with a new object that took over its contents.
    QZ_TAny(QZ_IPackable const& object);
    QZ_TAny(QZ_IPackable&& object);
    QZ_TAny(QZ_TAny const& other);
    QZ_TAny(QZ_TAny&& other) noexcept;
    ~QZ_TAny() override;

    // --- own virtual operations ----------------------------------------------------------
    // Looks for the name in the contents (the value's built-in class, a pointer name, or the
    // held or pointed object's parts). See QZ_Cast.
    virtual void* QZ_Cast_Contents(char const* name) const;

    // Every assignment leaves the variant in the state of the assigned value. The new value is
    // taken before the old object is released, so assigning (a part of) the held object is safe,
    // and a failing assignment leaves the variant as it was.
    virtual QZ_TAny& operator=(signed char v);
    virtual QZ_TAny& operator=(short v);
    virtual QZ_TAny& operator=(int v);
    virtual QZ_TAny& operator=(long long v);
    virtual QZ_TAny& operator=(unsigned char v);
    virtual QZ_TAny& operator=(unsigned short v);
    virtual QZ_TAny& operator=(unsigned int v);
    virtual QZ_TAny& operator=(unsigned long long v);
    virtual QZ_TAny& operator=(bool v);
    virtual QZ_TAny& operator=(char v);
    virtual QZ_TAny& operator=(float v);
    virtual QZ_TAny& operator=(double v);
    virtual QZ_TAny& operator=(void* v);
    virtual QZ_TAny& operator=(void const* v);
    virtual QZ_TAny& operator=(QZ_IInterface* v);
    virtual QZ_TAny& operator=(QZ_IInterface const* v);
    virtual QZ_TAny& operator=(char const* utf8);
    virtual QZ_TAny& operator=(unsigned short const* utf16);
    virtual QZ_TAny& operator=(wchar_t const* codePoints);
    virtual QZ_TAny& operator=(char16_t const* utf16);
    virtual QZ_TAny& operator=(QZ_IPackable const& object);
    virtual QZ_TAny& operator=(QZ_TAny const& other);
    virtual QZ_TAny& operator=(QZ_TAny&& other) noexcept;
    virtual QZ_TAny& operator=(QZ_IPackable&& object);
    // long is the 64-bit type of std::int64_t / std::size_t here: codes 5 and 9.
    QZ_TAny& operator=(long v);
    QZ_TAny& operator=(unsigned long v);

    // Conversions. Accepted codes per target (anything else, or a temporary variant, throws
    // QZ_EIllegalCastFromAny and leaves the variant unchanged):
    //   signed char 2 | short 3,2 | int 4,3,2 | long long 5,4,3,2 (sign-extended)
    //   unsigned char 6 | unsigned short 7,6 | unsigned int 8,7,6 | unsigned long long 9..6
    //   bool 10 | char 11 | float 12, 2..9, 13 | double 13, 2..9, 12 (nearest value)
    //   void* 14 | void const* 15,14 | QZ_IInterface* 16 | QZ_IInterface const* 17,16
    //   char const* / unsigned short const* 18 holding a QZ_TString (else QZ_EIllegalCast);
    //   the text belongs to the held string.
    virtual operator signed char() const;
    virtual operator short() const;
    virtual operator int() const;
    virtual operator long long() const;
    virtual operator unsigned char() const;
    virtual operator unsigned short() const;
    virtual operator unsigned int() const;
    virtual operator unsigned long long() const;
    virtual operator bool() const;
    virtual operator char() const;
    virtual operator float() const;
    virtual operator double() const;
    virtual operator void*() const;
    virtual operator void const*() const;
    virtual operator QZ_IInterface*() const;
    virtual operator QZ_IInterface const*() const;
    virtual operator char const*() const;
    virtual operator unsigned short const*() const;

    // The held object of a code-18 variant; QZ_EIllegalCastFromAny for any other contents or
    // when the variant holds no object.
    virtual QZ_IPackable& operator*();
    virtual QZ_IPackable* operator->();
    virtual QZ_IPackable const& operator*() const;
    virtual QZ_IPackable const* operator->() const;

    // Takes ownership of the object itself (code 18); null gives a code-18 variant without one.
    virtual QZ_TAny& Assign(QZ_IPackable* object);
    // Exchanges the two contents records, whatever their states. Never allocates.
    virtual QZ_TAny& Swap(QZ_TAny& other) noexcept;
    // By type code: different codes are unequal (int 5 != long long 5), NaN equals nothing,
    // codes 19 and above equal nothing; pointers compare by address, owned objects by
    // QZ_IsIdent. Two temporary variants are equal.
    virtual bool operator==(QZ_TAny const& other) const;

    // --- queries (not virtual) -----------------------------------------------------------
    // The type code, kTemporary when the variant has no contents record.
    std::int32_t Type() const;
    // For a variant of exactly this class: the variant as a packed object (its class code, then
    // its body) in one window of a memory target, when it holds an integer, bool, char or a
    // string. False, with nothing written, for any other contents or where the target offers no
    // window.
    bool PackObjectInPlace(QZ_IPacking& sink) const;
    // The reverse: when the next bytes of a memory source are a variant packed as an object of
    // this class holding an integer, bool, char or a well-formed string, they are read, in one
    // window, into this variant. False, with nothing read and the variant unchanged, otherwise.
    bool UnpackObjectInPlace(QZ_IUnpacking& source);
    bool IsTemporary() const { return mContents == nullptr; }

    // The shared illegal variant (answer of containers for a missing value), and the shared
    // null variant, which is illegal until library initialisation has run QZ_Initialize.
    static QZ_TAny const& Illegal();
    static QZ_TAny const& Null();

    // --- object model: identity describes the contents -----------------------------------
    // Codes 0-15: QZ_TClass::sIllegal .. sCPointer; 16, 17: the pointed object's class (sNull
    // for a null pointer); 18: the held object's class (sNull without one); others and a
    // temporary variant: sIllegal.
    QZ_TClass const* ClassObject() const override;
    // The variant's own class and interfaces first, then the contents (QZ_Cast_Contents).
    void* QZ_Cast(char const* name) const override;

    // --- QZ_IPackable / QZ_IHashable -----------------------------------------------------
    // Reads the variant from the source's packed form.
    QZ_IPackable& operator=(QZ_IUnpacking& source) override;
    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    QZ_TClass const* QZ_PackClassObject() const override;
    std::uint32_t QZ_HashValue(std::uint32_t seed) const override;

    // --- QZ_IPrintable / QZ_IHumanReadable -----------------------------------------------
    std::ostream& PrintOn(std::ostream& out) const override;
    // The bare token of the value (e.g. -3S, 7UX, 'a', "text" for a string): a variant is
    // written and read without class name and braces.
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    void QZ_WriteTo(QZ_THumanReadableStream& stream) const override;
    void QZ_ReadFrom(QZ_THumanReadableStream& stream) override;

    // Class objects of the built-in contents, indexed by type code 0..15.
    static QZ_TClass const* const mClasses[16];

  private:
    friend class QZ_TDict;
    // The in-place forms over the windows of a memory stream fetched once (RawWindowMemory) by
    // a caller that reads or writes many values in a row; a null stream offers no window.
    // The packing codes of this class and of the string, looked up once by such a caller too.
    bool PackObjectInPlace(QZ_TMemoryStream* memory, unsigned char code,
                           unsigned char textCode) const;
    bool UnpackObjectInPlace(QZ_TMemoryStream* memory);

    struct Contents {
        std::int32_t mType;
        union {
            signed char mInt8;
            short mInt16;
            int mInt32;
            long long mInt64;
            unsigned char mUInt8;
            unsigned short mUInt16;
            unsigned int mUInt32;
            unsigned long long mUInt64;
            bool mBool;
            char mChar;
            float mFloat;
            double mDouble;
            void* mPointer;
            void const* mCPointer;
            QZ_IInterface* mObject;
            QZ_IInterface const* mCObject;
            QZ_IPackable* mPackable;
            unsigned char mBytes[8];
        } mValue;
    };
    static_assert(sizeof(Contents::mValue) == 8);

    static Contents* NewContents(std::int32_t type);
    static void FreeContents(Contents* contents) noexcept;
    // Gives the variant a record (a temporary one gets a new record) and releases the owned
    // object; the record is left with code 0 and a cleared slot.
    Contents& Reset();
    // Stores a new owned object; the object must already be built.
    void Adopt(QZ_IPackable* object);
    void CopyFrom(Contents const& other);
    QZ_IPackable* HeldObject() const;
    QZ_IPackable* RequireObject() const;
    void* CastPointerName(char const* name, bool constObject) const;
    static QZ_TAny& IllegalStorage();
    static QZ_TAny& NullStorage();

    Contents* mContents;
};

#endif
