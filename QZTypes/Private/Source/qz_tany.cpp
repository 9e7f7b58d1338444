// QZ_TAny: contents record, construction, assignment, conversion, comparison, hashing, packed
// body, printed and text forms, and casts by class name.
//
// Packed body (the packing layer writes the class code 64 in front, then calls QZ_Pack):
//
//   body      := code value
//   code      := the type code packed as unsigned char (tag 05, one byte)
//   value     := nothing                      codes 0, 1, 14..17, 19..255
//              | the value packed with its    codes 2..13: signed char, short, int, long long,
//                own type (tag + big-endian)  unsigned char/short/int/long long, bool, char,
//                                             float, double in this order
//              | packed object or packed null code 18 (the object packed under its own class)
//
//   Codes 14 to 17 are raw pointers: packing one throws QZ_EAnyContainsUnpackableType after the
//   code byte, and reading one leaves a null pointer. No pointer value ever crosses the wire.
//   Codes 19 and above are kept as read and written back as the code byte alone.
//
//   Examples: illegal 40 05 00, null 40 05 01, int 5 40 05 04 03 00 00 00 05, true 40 05 0A 09 01.
#include "qz_tany.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "qz_exceptions.h"
#include "qz_ipacking.h"
#include "qz_memalloc.h"
#include "qz_smallstore.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tstring.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tany";

// Length argument of the string constructors meaning "up to the terminating zero".
constexpr std::uint32_t kToTerminator = 0xFFFFFFFFu;

// Results of casts by pointer name ("QZ_TString*"): the caller gets the address of the slot.
// One slot per thread, so a cast on one thread never changes what another thread was given.
thread_local void* tObjectCastSlot = nullptr;
thread_local void* tConstObjectCastSlot = nullptr;

// Code-16/17 variants may point at each other (or at themselves); the operations that follow
// the pointer give up at this depth instead of recursing until the stack is gone.
constexpr int kMaxPointerDepth = 64;
thread_local int tPointerDepth = 0;

class PointerDepthGuard {
  public:
    PointerDepthGuard() : mOk(tPointerDepth < kMaxPointerDepth) { ++tPointerDepth; }
    ~PointerDepthGuard() { --tPointerDepth; }
    PointerDepthGuard(PointerDepthGuard const&) = delete;
    PointerDepthGuard& operator=(PointerDepthGuard const&) = delete;
    bool Ok() const { return mOk; }

  private:
    bool mOk;
};

struct ObjectDeleter {
    void operator()(QZ_IInterface* object) const { delete object; }
};
using OwnedObject = std::unique_ptr<QZ_IPackable, ObjectDeleter>;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Index of the last character that is not a blank, or npos.
std::size_t LastNonBlank(std::string_view name) {
    return name.find_last_not_of(" \t");
}

bool EndsWithStar(char const* name) {
    std::string_view const n(name);
    std::size_t const last = LastNonBlank(n);
    return last != std::string_view::npos && n[last] == '*';
}

// Hash contribution of a real value: the product with 65521 truncated to a signed 64-bit
// integer, its low 32 bits modulo 62191. NaN and products beyond the 64-bit range give 0.
std::uint32_t RealHash(double x) {
    double const product = x * 65521.0;
    // 2^63: the first value that no longer fits; -2^63 itself still does.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isnan(product) || product >= kLimit || product < -kLimit) {
        return 0;
    }
    auto const truncated = static_cast<long long>(product);
    return static_cast<std::uint32_t>(static_cast<unsigned long long>(truncated)) % 62191u;
}

std::uint32_t Low32(unsigned long long v) {
    return static_cast<std::uint32_t>(v);
}

std::uint32_t Low32(void const* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(QZ_TAny, QZ_TObject, QZ_IHashable, QZ_IPrintable, QZ_IHumanReadable)

QZ_TClass const* const QZ_TAny::mClasses[16] = {
    &QZ_TClass::sIllegal, &QZ_TClass::sNull,   &QZ_TClass::sInt8,    &QZ_TClass::sInt16,
    &QZ_TClass::sInt32,   &QZ_TClass::sInt64,  &QZ_TClass::sUInt8,   &QZ_TClass::sUInt16,
    &QZ_TClass::sUInt32,  &QZ_TClass::sUInt64, &QZ_TClass::sBool,    &QZ_TClass::sChar,
    &QZ_TClass::sFloat,   &QZ_TClass::sDouble, &QZ_TClass::sPointer, &QZ_TClass::sCPointer,
};

// ---------------------------------------------------------------------------------------------
// Shared variants. Built on first use and never destroyed, so that static objects of other files
// can use them during their own construction and destruction.

QZ_TAny& QZ_TAny::IllegalStorage() {
    alignas(QZ_TAny) static unsigned char sStorage[sizeof(QZ_TAny)];
    static QZ_TAny* const sAny = ::new (static_cast<void*>(sStorage)) QZ_TAny();
    return *sAny;
}

QZ_TAny& QZ_TAny::NullStorage() {
    alignas(QZ_TAny) static unsigned char sStorage[sizeof(QZ_TAny)];
    static QZ_TAny* const sAny = ::new (static_cast<void*>(sStorage)) QZ_TAny();
    return *sAny;
}

namespace {
// Both exist once static initialisation is over, whatever the order of the files.
[[maybe_unused]] QZ_TAny const& sIllegalAtStart = QZ_TAny::Illegal();
[[maybe_unused]] QZ_TAny const& sNullAtStart = QZ_TAny::Null();
}  // namespace

QZ_TAny const& QZ_TAny::Illegal() {
    return IllegalStorage();
}

QZ_TAny const& QZ_TAny::Null() {
    return NullStorage();
}

bool QZ_TAny::QZ_Initialize() {
    NullStorage().mContents->mType = kNull;
    QZ_TDataStream::RegisterSpecificType(kPackingCode, QZ_ClassObject());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Contents record.

QZ_TAny::Contents* QZ_TAny::NewContents(std::int32_t type) {
    void* block = nullptr;
    try {
        block = qz_detail::SmallAllocInline(sizeof(Contents));
    } catch (std::bad_alloc const&) {
        // Exhaustion is reported as every heap function of the library reports it.
        QZ_ThrowOutOfMemoryException();
    }
    auto* contents = static_cast<Contents*>(block);
    std::memset(contents, 0, sizeof(Contents));
    contents->mType = type;
    return contents;
}

void QZ_TAny::FreeContents(Contents* contents) noexcept {
    if (contents == nullptr) {
        return;
    }
    if (contents->mType == kOwnedObject) {
        QZ_IPackable* const object = contents->mValue.mPackable;
        // Forgotten before the object goes, so nothing reached from its destructor sees it.
        contents->mType = kIllegal;
        contents->mValue.mPackable = nullptr;
        delete object;
    }
    qz_detail::SmallFreeInline(contents, sizeof(Contents));
}

QZ_TAny::Contents& QZ_TAny::Reset() {
    if (mContents == nullptr) {
        mContents = NewContents(kIllegal);
        return *mContents;
    }
    Contents& c = *mContents;
    QZ_IPackable* const object = c.mType == kOwnedObject ? c.mValue.mPackable : nullptr;
    c.mType = kIllegal;
    std::memset(&c.mValue, 0, sizeof(c.mValue));
    delete object;
    return c;
}

void QZ_TAny::Adopt(QZ_IPackable* object) {
    OwnedObject guard(object);
    Contents& c = Reset();
    c.mType = kOwnedObject;
    c.mValue.mPackable = guard.release();
}

QZ_IPackable* QZ_TAny::HeldObject() const {
    return mContents != nullptr && mContents->mType == kOwnedObject ? mContents->mValue.mPackable
                                                                    : nullptr;
}

QZ_IPackable* QZ_TAny::RequireObject() const {
    QZ_IPackable* const object = HeldObject();
    if (object == nullptr) {
        QZ_THROW(QZ_EIllegalCastFromAny);
    }
    return object;
}

std::int32_t QZ_TAny::Type() const {
    return mContents == nullptr ? kTemporary : mContents->mType;
}

namespace {

// The value of other's record in its own width; code 18 is handled by the caller.
template <class Value>
void CopyValue(std::int32_t type, Value& to, Value const& from) {
    switch (type) {
        case QZ_TAny::kInt8:
        case QZ_TAny::kUInt8:
        case QZ_TAny::kBool:
        case QZ_TAny::kChar:
            std::memcpy(&to, &from, 1);
            break;
        case QZ_TAny::kInt16:
        case QZ_TAny::kUInt16:
            std::memcpy(&to, &from, 2);
            break;
        case QZ_TAny::kInt32:
        case QZ_TAny::kUInt32:
        case QZ_TAny::kFloat:
            std::memcpy(&to, &from, 4);
            break;
        case QZ_TAny::kInt64:
        case QZ_TAny::kUInt64:
        case QZ_TAny::kDouble:
        case QZ_TAny::kPointer:
        case QZ_TAny::kCPointer:
        case QZ_TAny::kObject:
        case QZ_TAny::kCObject:
            std::memcpy(&to, &from, 8);
            break;
        default:
            break;
    }
}

// Calls f with the field of a code that travels by value (the integers, bool, char and the
// reals); false, without a call, for any other code.
template <class Value, class F>
bool WithScalar(std::int32_t type, Value& v, F&& f) {
    switch (type) {
        case QZ_TAny::kInt8:
            f(v.mInt8);
            return true;
        case QZ_TAny::kInt16:
            f(v.mInt16);
            return true;
        case QZ_TAny::kInt32:
            f(v.mInt32);
            return true;
        case QZ_TAny::kInt64:
            f(v.mInt64);
            return true;
        case QZ_TAny::kUInt8:
            f(v.mUInt8);
            return true;
        case QZ_TAny::kUInt16:
            f(v.mUInt16);
            return true;
        case QZ_TAny::kUInt32:
            f(v.mUInt32);
            return true;
        case QZ_TAny::kUInt64:
            f(v.mUInt64);
            return true;
        case QZ_TAny::kBool:
            f(v.mBool);
            return true;
        case QZ_TAny::kChar:
            f(v.mChar);
            return true;
        case QZ_TAny::kFloat:
            f(v.mFloat);
            return true;
        case QZ_TAny::kDouble:
            f(v.mDouble);
            return true;
        default:
            return false;
    }
}

// The value of a code the caller has checked, converted to T.
template <class T, class Value>
T ValueAs(std::int32_t type, Value const& v) {
    T result{};
    WithScalar(type, v, [&](auto const& x) { result = static_cast<T>(x); });
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction.

QZ_TAny::QZ_TAny() : mContents(NewContents(kIllegal)) {}

// The value types a variant holds by value: C++ type, code, field of the record.
#define QZ_ANY_VALUE_TYPES_(X)              \
    X(signed char, kInt8, mInt8)            \
    X(short, kInt16, mInt16)                \
    X(int, kInt32, mInt32)                  \
    X(long long, kInt64, mInt64)            \
    X(unsigned char, kUInt8, mUInt8)        \
    X(unsigned short, kUInt16, mUInt16)     \
    X(unsigned int, kUInt32, mUInt32)       \
    X(unsigned long long, kUInt64, mUInt64) \
    X(bool, kBool, mBool)                   \
    X(char, kChar, mChar)                   \
    X(float, kFloat, mFloat)                \
    X(double, kDouble, mDouble)             \
    X(void*, kPointer, mPointer)            \
    X(void const*, kCPointer, mCPointer)    \
    X(QZ_IInterface*, kObject, mObject)     \
    X(QZ_IInterface const*, kCObject, mCObject)

#define QZ_ANY_VALUE_CTOR_(TYPE, CODE, FIELD)                 \
    QZ_TAny::QZ_TAny(TYPE v) : mContents(NewContents(CODE)) { \
        mContents->mValue.FIELD = v;                          \
    }

QZ_ANY_VALUE_TYPES_(QZ_ANY_VALUE_CTOR_)

#undef QZ_ANY_VALUE_CTOR_

QZ_TAny::QZ_TAny(long v) : QZ_TAny(static_cast<long long>(v)) {}
QZ_TAny::QZ_TAny(unsigned long v) : QZ_TAny(static_cast<unsigned long long>(v)) {}

// The texts a variant holds as a string object.
#define QZ_ANY_TEXT_TYPES_(X) \
    X(char const*) X(unsigned short const*) X(wchar_t const*) X(char16_t const*)

// The object is built before the record, so a failing string constructor leaves nothing behind.
#define QZ_ANY_TEXT_CTOR_(TYPE)                        \
    QZ_TAny::QZ_TAny(TYPE text) : mContents(nullptr) { \
        Adopt(new QZ_TString(text, kToTerminator));    \
    }

QZ_ANY_TEXT_TYPES_(QZ_ANY_TEXT_CTOR_)

#undef QZ_ANY_TEXT_CTOR_

QZ_TAny::QZ_TAny(QZ_IPackable const& object) : mContents(nullptr) {
    Adopt(object.QZ_Clone(this));
}

QZ_TAny::QZ_TAny(QZ_IPackable&& object) : mContents(nullptr) {
    Adopt(object.QZ_Move(this));
}

// A temporary source gives a temporary copy, so that a copy always equals its source.
QZ_TAny::QZ_TAny(QZ_TAny const& other)
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHashable(),
      QZ_IPrintable(),
      QZ_IHumanReadable(),
      QZ_TObject(),
      mContents(nullptr) {
    if (other.mContents != nullptr) {
        CopyFrom(*other.mContents);
    }
}

QZ_TAny::QZ_TAny(QZ_TAny&& other) noexcept
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHashable(),
      QZ_IPrintable(),
      QZ_IHumanReadable(),
      QZ_TObject(),
      mContents(other.mContents) {
    other.mContents = nullptr;
}

QZ_TAny::~QZ_TAny() {
    FreeContents(mContents);
    mContents = nullptr;
}

// Gives this variant other's code and value. The clone of an owned object is made first: other
// may live inside the object this variant is about to release. A code-18 source without an
// object gives a code-18 copy without one.
void QZ_TAny::CopyFrom(Contents const& other) {
    if (other.mType == kOwnedObject) {
        QZ_IPackable* const source = other.mValue.mPackable;
        OwnedObject clone(source != nullptr ? source->QZ_Clone(this) : nullptr);
        Contents& c = Reset();
        c.mType = kOwnedObject;
        c.mValue.mPackable = clone.release();
        return;
    }
    std::int32_t const type = other.mType;
    decltype(other.mValue) value;
    std::memset(&value, 0, sizeof(value));
    CopyValue(type, value, other.mValue);
    Contents& c = Reset();
    c.mType = type;
    c.mValue = value;
}

// ---------------------------------------------------------------------------------------------
// Assignment.

#define QZ_ANY_VALUE_ASSIGN_(TYPE, CODE, FIELD) \
    QZ_TAny& QZ_TAny::operator=(TYPE v) {       \
        Contents& c = Reset();                  \
        c.mType = CODE;                         \
        c.mValue.FIELD = v;                     \
        return *this;                           \
    }

QZ_ANY_VALUE_TYPES_(QZ_ANY_VALUE_ASSIGN_)

#undef QZ_ANY_VALUE_ASSIGN_
#undef QZ_ANY_VALUE_TYPES_

QZ_TAny& QZ_TAny::operator=(long v) {
    return *this = static_cast<long long>(v);
}

QZ_TAny& QZ_TAny::operator=(unsigned long v) {
    return *this = static_cast<unsigned long long>(v);
}

// The new string is complete before the old object goes: the text may be the held string's own
// buffer, and a malformed text leaves the variant as it was.
#define QZ_ANY_TEXT_ASSIGN_(TYPE)                   \
    QZ_TAny& QZ_TAny::operator=(TYPE text) {        \
        Adopt(new QZ_TString(text, kToTerminator)); \
        return *this;                               \
    }

QZ_ANY_TEXT_TYPES_(QZ_ANY_TEXT_ASSIGN_)

#undef QZ_ANY_TEXT_ASSIGN_
#undef QZ_ANY_TEXT_TYPES_

// Cloned before the release: the argument may be the held object or lie inside it.
QZ_TAny& QZ_TAny::operator=(QZ_IPackable const& object) {
    Adopt(object.QZ_Clone(this));
    return *this;
}

QZ_TAny& QZ_TAny::operator=(QZ_IPackable&& object) {
    Adopt(object.QZ_Move(this));
    return *this;
}

QZ_TAny& QZ_TAny::operator=(QZ_TAny const& other) {
    if (this == &other) {
        return *this;
    }
    if (other.mContents == nullptr) {
        // The state of a temporary source is taken over as it is.
        FreeContents(mContents);
        mContents = nullptr;
        return *this;
    }
    CopyFrom(*other.mContents);
    return *this;
}

// other's record is taken before the old one is released, so other may live inside the object
// this variant held.
QZ_TAny& QZ_TAny::operator=(QZ_TAny&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    Contents* const old = mContents;
    mContents = other.mContents;
    other.mContents = nullptr;
    FreeContents(old);
    return *this;
}

QZ_TAny& QZ_TAny::Assign(QZ_IPackable* object) {
    if (object != nullptr && object == HeldObject()) {
        return *this;
    }
    Adopt(object);
    return *this;
}

QZ_TAny& QZ_TAny::Swap(QZ_TAny& other) noexcept {
    Contents* const mine = mContents;
    mContents = other.mContents;
    other.mContents = mine;
    return *this;
}

QZ_IPackable& QZ_TAny::operator=(QZ_IUnpacking& source) {
    return QZ_IPackable::operator=(source);
}

// ---------------------------------------------------------------------------------------------
// Conversions. Each one reads the record and throws before anything changes.

namespace {

[[noreturn]] void ThrowIllegalCastFromAny(unsigned line) {
    QZ_ThrowPrepared((QZ_EIllegalCastFromAny{}).__PREPARE_FOR_THROW__(line, kThisFile));
}

}  // namespace

#define QZ_ANY_REQUIRE_(COND)                  \
    do {                                       \
        if (mContents == nullptr || !(COND)) { \
            ThrowIllegalCastFromAny(__LINE__); \
        }                                      \
    } while (false)

QZ_TAny::operator signed char() const {
    QZ_ANY_REQUIRE_(mContents->mType == kInt8);
    return mContents->mValue.mInt8;
}

QZ_TAny::operator short() const {
    QZ_ANY_REQUIRE_(mContents->mType == kInt16 || mContents->mType == kInt8);
    return ValueAs<short>(mContents->mType, mContents->mValue);
}

QZ_TAny::operator int() const {
    std::int32_t const t = Type();
    QZ_ANY_REQUIRE_(t == kInt32 || t == kInt16 || t == kInt8);
    return ValueAs<int>(t, mContents->mValue);
}

QZ_TAny::operator long long() const {
    std::int32_t const t = Type();
    QZ_ANY_REQUIRE_(t == kInt64 || t == kInt32 || t == kInt16 || t == kInt8);
    return ValueAs<long long>(t, mContents->mValue);
}

QZ_TAny::operator unsigned char() const {
    QZ_ANY_REQUIRE_(mContents->mType == kUInt8);
    return mContents->mValue.mUInt8;
}

QZ_TAny::operator unsigned short() const {
    QZ_ANY_REQUIRE_(mContents->mType == kUInt16 || mContents->mType == kUInt8);
    return ValueAs<unsigned short>(mContents->mType, mContents->mValue);
}

QZ_TAny::operator unsigned int() const {
    std::int32_t const t = Type();
    QZ_ANY_REQUIRE_(t == kUInt32 || t == kUInt16 || t == kUInt8);
    return ValueAs<unsigned int>(t, mContents->mValue);
}

QZ_TAny::operator unsigned long long() const {
    std::int32_t const t = Type();
    QZ_ANY_REQUIRE_(t == kUInt64 || t == kUInt32 || t == kUInt16 || t == kUInt8);
    return ValueAs<unsigned long long>(t, mContents->mValue);
}

QZ_TAny::operator bool() const {
    QZ_ANY_REQUIRE_(mContents->mType == kBool);
    return mContents->mValue.mBool;
}

QZ_TAny::operator char() const {
    QZ_ANY_REQUIRE_(mContents->mType == kChar);
    return mContents->mValue.mChar;
}

namespace {

// Integer codes 2..9 and the two real codes as double / float, each converted to the nearest
// value of the target; false for any other code.
template <class Real, class Value>
bool RealOf(std::int32_t type, Value const& v, Real& out) {
    if (type == QZ_TAny::kBool || type == QZ_TAny::kChar) {
        return false;
    }
    return WithScalar(type, v, [&](auto const& x) { out = static_cast<Real>(x); });
}

}  // namespace

QZ_TAny::operator float() const {
    float result = 0;
    QZ_ANY_REQUIRE_(RealOf(mContents->mType, mContents->mValue, result));
    return result;
}

QZ_TAny::operator double() const {
    double result = 0;
    QZ_ANY_REQUIRE_(RealOf(mContents->mType, mContents->mValue, result));
    return result;
}

QZ_TAny::operator void*() const {
    QZ_ANY_REQUIRE_(mContents->mType == kPointer);
    return mContents->mValue.mPointer;
}

QZ_TAny::operator void const*() const {
    QZ_ANY_REQUIRE_(mContents->mType == kCPointer || mContents->mType == kPointer);
    return mContents->mType == kCPointer ? mContents->mValue.mCPointer : mContents->mValue.mPointer;
}

QZ_TAny::operator QZ_IInterface*() const {
    QZ_ANY_REQUIRE_(mContents->mType == kObject);
    return mContents->mValue.mObject;
}

QZ_TAny::operator QZ_IInterface const*() const {
    QZ_ANY_REQUIRE_(mContents->mType == kCObject || mContents->mType == kObject);
    return mContents->mType == kCObject ? mContents->mValue.mCObject : mContents->mValue.mObject;
}

// A code-18 variant without an object has no text: QZ_EIllegalCastFromAny, like any other
// contents that cannot give one; an object that is not a string: QZ_EIllegalCast.
QZ_TAny::operator char const*() const {
    QZ_ANY_REQUIRE_(mContents->mType == kOwnedObject);
    QZ_IPackable* const object = RequireObject();
    auto* string = static_cast<QZ_TString*>(object->DynamicCast("QZ_TString", kThisFile, __LINE__));
    return string->c_str();
}

QZ_TAny::operator unsigned short const*() const {
    QZ_ANY_REQUIRE_(mContents->mType == kOwnedObject);
    QZ_IPackable* const object = RequireObject();
    auto* string = static_cast<QZ_TString*>(object->DynamicCast("QZ_TString", kThisFile, __LINE__));
    return string->uc_str();
}

#undef QZ_ANY_REQUIRE_

QZ_IPackable& QZ_TAny::operator*() {
    return *RequireObject();
}

QZ_IPackable* QZ_TAny::operator->() {
    return RequireObject();
}

QZ_IPackable const& QZ_TAny::operator*() const {
    return *RequireObject();
}

QZ_IPackable const* QZ_TAny::operator->() const {
    return RequireObject();
}

// ---------------------------------------------------------------------------------------------
// Packable duties.

QZ_IPackable* QZ_TAny::QZ_Clone(void*) const {
    return new QZ_TAny(*this);
}

QZ_IPackable* QZ_TAny::QZ_Move(void*) {
    return new QZ_TAny(std::move(*this));
}

QZ_TClass const* QZ_TAny::QZ_PackClassObject() const {
    return QZ_ClassObject();
}

// ---------------------------------------------------------------------------------------------
// Equality, identity, hash.

bool QZ_TAny::operator==(QZ_TAny const& other) const {
    if (mContents == nullptr || other.mContents == nullptr) {
        return mContents == nullptr && other.mContents == nullptr;
    }
    Contents const& a = *mContents;
    Contents const& b = *other.mContents;
    if (a.mType != b.mType) {
        return false;
    }
    switch (a.mType) {
        case kIllegal:
        case kNull:
            return true;
        case kInt8:
        case kUInt8:
        case kBool:
        case kChar:
            return a.mValue.mUInt8 == b.mValue.mUInt8;
        case kInt16:
        case kUInt16:
            return a.mValue.mUInt16 == b.mValue.mUInt16;
        case kInt32:
        case kUInt32:
            return a.mValue.mUInt32 == b.mValue.mUInt32;
        case kInt64:
        case kUInt64:
            return a.mValue.mUInt64 == b.mValue.mUInt64;
        case kFloat:
            return a.mValue.mFloat == b.mValue.mFloat;
        case kDouble:
            return a.mValue.mDouble == b.mValue.mDouble;
        case kPointer:
        case kCPointer:
        case kObject:
        case kCObject:
            return a.mValue.mCPointer == b.mValue.mCPointer;
        case kOwnedObject: {
            QZ_IPackable const* const x = a.mValue.mPackable;
            QZ_IPackable const* const y = b.mValue.mPackable;
            if (x == nullptr || y == nullptr) {
                return x == nullptr && y == nullptr;
            }
            return x->QZ_IsIdent(*y);
        }
        default:
            return false;
    }
}

bool QZ_TAny::QZ_IsIdent(QZ_IPackable const& other) const {
    if (QZ_IPackable const* const held = HeldObject()) {
        return held->QZ_IsIdent(other);
    }
    auto const* otherAny = static_cast<QZ_TAny const*>(other.QZ_Cast("QZ_TAny"));
    return otherAny != nullptr && *otherAny == *this;
}

std::uint32_t QZ_TAny::QZ_HashValue(std::uint32_t seed) const {
    if (mContents == nullptr) {
        QZ_THROW(QZ_EAnyContainsUnhashableType);
    }
    auto const& v = mContents->mValue;
    std::uint32_t const s = seed;
    switch (mContents->mType) {
        case kIllegal:
            return s;
        case kNull:
            return s + 1;
        case kInt8:
            return s + static_cast<std::uint32_t>(std::int32_t{v.mInt8}) + 2;
        case kInt16:
            return s + static_cast<std::uint32_t>(std::int32_t{v.mInt16}) + 3;
        case kInt32:
            return s + static_cast<std::uint32_t>(v.mInt32) + 4;
        case kInt64:
            return s + Low32(v.mUInt64) + 4;
        case kUInt8:
            return s + v.mUInt8 + 5;
        case kUInt16:
            return s + v.mUInt16 + 6;
        case kUInt32:
            return s + v.mUInt32 + 7;
        case kUInt64:
            return s + Low32(v.mUInt64) + 7;
        case kBool:
            return s + (v.mBool ? 1u : 0u) + 8;
        case kChar:
            return s +
                   static_cast<std::uint32_t>(
                       static_cast<std::int32_t>(static_cast<signed char>(v.mChar))) +
                   9;
        case kFloat:
            return s + RealHash(static_cast<double>(v.mFloat)) + 10;
        case kDouble:
            return s + RealHash(v.mDouble) + 11;
        case kPointer:
            return s + Low32(v.mCPointer) + 12;
        case kCPointer:
            return s + Low32(v.mCPointer) + 13;
        case kObject:
            return s + Low32(v.mCPointer) + 14;
        case kCObject:
            return s + Low32(v.mCPointer) + 15;
        case kOwnedObject: {
            QZ_IPackable const* const object = v.mPackable;
            void* const part = object != nullptr ? object->QZ_DynamicInfo("QZ_IHashable") : nullptr;
            if (part == nullptr) {
                QZ_THROW(QZ_EAnyContainsUnhashableType);
            }
            return static_cast<QZ_IHashable const*>(part)->QZ_HashValue(s);
        }
        default:
            QZ_THROW(QZ_EAnyContainsUnhashableType);
    }
}

// ---------------------------------------------------------------------------------------------
// Packed body (format at the top of this file).

void QZ_TAny::QZ_Pack(QZ_IPacking& sink) const {
    std::int32_t const type = mContents == nullptr ? kIllegal : mContents->mType;
    sink << static_cast<unsigned char>(type);
    if (mContents == nullptr) {
        return;
    }
    auto const& v = mContents->mValue;
    if (WithScalar(type, v, [&](auto const& x) { sink << x; })) {
        return;
    }
    switch (type) {
        case kPointer:
        case kCPointer:
        case kObject:
        case kCObject:
            QZ_THROW(QZ_EAnyContainsUnpackableType);
        case kOwnedObject:
            // A variant without an object travels as a packed null and reads back as one.
            if (v.mPackable != nullptr) {
                sink << *v.mPackable;
            } else {
                sink.WriteNull();
            }
            break;
        default:
            break;
    }
}

bool QZ_TAny::PackObjectInPlace(QZ_IPacking& sink) const {
    return PackObjectInPlace(sink.RawWindowMemory(), QZ_TDataStream::PackingCode(QZ_ClassObject()),
                             QZ_TDataStream::PackingCode(QZ_TString::QZ_ClassObject()));
}

bool QZ_TAny::PackObjectInPlace(QZ_TMemoryStream* memory, unsigned char code,
                                unsigned char textCode) const {
    constexpr unsigned char kCodeTag = 0x05;  // the type code travels as an unsigned char
    if (mContents == nullptr || memory == nullptr) {
        return false;
    }
    std::int32_t const type = mContents->mType;
    auto const& v = mContents->mValue;
    if (code == 0) {
        return false;
    }
    if (type == kOwnedObject) {
        QZ_IPackable const* const object = v.mPackable;
        if (object == nullptr || typeid(*object) != typeid(QZ_TString)) {
            return false;
        }
        // The string is the complete object: its address is the most derived object's.
        auto const* text = static_cast<QZ_TString const*>(dynamic_cast<void const*>(object));
        unsigned char const prefix[3] = {code, kCodeTag, static_cast<unsigned char>(type)};
        return text->PackObjectInPlace(memory, textCode, prefix, sizeof prefix);
    }
    // The integers, bool and char: the wire tag of each is its code less one.
    if (type < kInt8 || type > kChar) {
        return false;
    }
    constexpr unsigned char kWidths[] = {1, 2, 4, 8, 1, 2, 4, 8, 1, 1};
    unsigned const width = kWidths[type - kInt8];
    std::uint64_t bits = 0;
    WithScalar(type, v, [&bits](auto const& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
            bits = x ? 1u : 0u;
        } else if constexpr (std::is_integral_v<T>) {
            bits = static_cast<std::make_unsigned_t<T>>(x);
        }
    });
    unsigned char* const out = memory->WriteWindow(4 + width);
    out[0] = code;
    out[1] = kCodeTag;
    out[2] = static_cast<unsigned char>(type);
    out[3] = static_cast<unsigned char>(type - 1);
    for (unsigned i = 0; i < width; ++i) {
        out[4 + i] = static_cast<unsigned char>(bits >> (8 * (width - 1 - i)));
    }
    return true;
}

bool QZ_TAny::UnpackObjectInPlace(QZ_IUnpacking& source) {
    return UnpackObjectInPlace(source.RawWindowMemory());
}

bool QZ_TAny::UnpackObjectInPlace(QZ_TMemoryStream* memory) {
    constexpr unsigned char kCodeTag = 0x05;
    constexpr std::uint32_t kPrefix = 3;  // class code, tag of the type code, type code
    unsigned char const* const in = memory != nullptr ? memory->PeekWindow(kPrefix + 1) : nullptr;
    if (in == nullptr || QZ_TDataStream::RegisteredType(in[0]) != QZ_ClassObject() ||
        in[1] != kCodeTag) {
        return false;
    }
    std::int32_t const type = in[2];
    if (type == kOwnedObject) {
        std::unique_ptr<QZ_TString> text(QZ_TString::UnpackNewObjectInPlace(memory, kPrefix));
        if (text == nullptr) {
            return false;
        }
        Contents& c = Reset();
        c.mType = kOwnedObject;
        c.mValue.mPackable = text.release();
        return true;
    }
    // The integers, bool and char: the wire tag of each is its code less one.
    if (type < kInt8 || type > kChar || in[kPrefix] != type - 1) {
        return false;
    }
    constexpr unsigned char kWidths[] = {1, 2, 4, 8, 1, 2, 4, 8, 1, 1};
    unsigned const width = kWidths[type - kInt8];
    unsigned char const* const all = memory->ReadWindow(kPrefix + 1 + width);
    if (all == nullptr) {
        return false;
    }
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < width; ++i) {
        bits = (bits << 8) | all[kPrefix + 1 + i];
    }
    Contents& c = Reset();
    c.mType = type;
    WithScalar(type, c.mValue, [bits](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
            x = bits != 0;
        } else if constexpr (std::is_integral_v<T>) {
            x = static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
        }
    });
    return true;
}

// A failure while reading the value leaves the variant illegal rather than with a code whose
// value (or object) never arrived.
void QZ_TAny::QZ_Unpack(QZ_IUnpacking& source) {
    Contents& c = Reset();
    unsigned char code = 0;
    source >> code;
    c.mType = code;
    try {
        auto& v = c.mValue;
        // 0, 1, the pointer codes (no pointer is ever read) and unknown codes read nothing.
        if (!WithScalar(c.mType, v, [&](auto& x) { source >> x; }) && c.mType == kOwnedObject) {
            // Most objects in a variant are strings: read in place where they are in memory.
            std::unique_ptr<QZ_TString> text(QZ_TString::UnpackNewObjectInPlace(source));
            if (text != nullptr) {
                source.CountObjects(1);
                v.mPackable = text.release();
            } else {
                v.mPackable = source.Extract(true);
            }
        }
    } catch (...) {
        c.mType = kIllegal;
        std::memset(&c.mValue, 0, sizeof(c.mValue));
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Printed form.

namespace {

// A pointed object (codes 16, 17) may lead back here; an owned one (18) never does.
std::ostream& PrintObject(std::ostream& out, QZ_IInterface const* object, bool pointed) {
    if (object == nullptr) {
        return out << "NULL";
    }
    PointerDepthGuard depth;
    if (pointed && !depth.Ok()) {
        return out;
    }
    void* const part = object->QZ_Cast("QZ_IPrintable");
    if (part == nullptr) {
        return out << "<NON-PRINTABLE>";
    }
    return static_cast<QZ_IPrintable const*>(part)->PrintOn(out);
}

}  // namespace

std::ostream& QZ_TAny::PrintOn(std::ostream& out) const {
    if (mContents == nullptr) {
        return out << "[QZ_TANY::TEMPORARY]";
    }
    auto const& v = mContents->mValue;
    char buffer[32];
    switch (mContents->mType) {
        case kIllegal:
            return out << "[QZ_TANY::ILLEGAL]";
        case kNull:
            return out << "[QZ_TANY::NULL]";
        case kInt8:
        case kUInt8:
        case kChar:
            return out << static_cast<char>(v.mUInt8);
        case kInt16:
            return out << v.mInt16;
        case kInt32:
            return out << v.mInt32;
        case kUInt16:
            return out << v.mUInt16;
        case kUInt32:
            return out << v.mUInt32;
        case kInt64:
            std::snprintf(buffer, sizeof(buffer), "%lld", v.mInt64);
            return out << buffer;
        case kUInt64:
            std::snprintf(buffer, sizeof(buffer), "%llu", v.mUInt64);
            return out << buffer;
        case kBool:
            return out << (v.mBool ? "TRUE" : "FALSE");
        case kFloat:
            return out << v.mFloat;
        case kDouble:
            return out << v.mDouble;
        case kPointer:
        case kCPointer:
            return out << v.mCPointer;
        case kObject:
        case kCObject:
            return PrintObject(out, v.mCObject, true);
        case kOwnedObject:
            return PrintObject(out, v.mPackable, false);
        default:
            return out;
    }
}

// ---------------------------------------------------------------------------------------------
// Text form: the value's token alone.

void QZ_TAny::WriteTo(QZ_THumanReadableStream& stream) const {
    if (mContents == nullptr) {
        stream.WriteLiteral("ILLEGAL");
        return;
    }
    auto const& v = mContents->mValue;
    if (WithScalar(mContents->mType, v, [&](auto const& x) { stream << x; })) {
        return;
    }
    switch (mContents->mType) {
        case kIllegal:
            stream.WriteLiteral("ILLEGAL");
            break;
        case kNull:
            stream.WriteLiteral("NULL");
            break;
        case kPointer:
        case kCPointer:
        case kObject:
        case kCObject:
            QZ_THROW(QZ_EAnyContainsUnpackableType);
        case kOwnedObject: {
            QZ_IPackable const* const object = v.mPackable;
            if (object == nullptr) {
                // Nothing to write but the absence of a value.
                stream.WriteLiteral("NULL");
                break;
            }
            if (void* const part = object->QZ_Cast("QZ_IHumanReadable")) {
                stream << *static_cast<QZ_IHumanReadable const*>(part);
            } else {
                stream.WritePackable(*object);
            }
            break;
        }
        default:
            break;
    }
}

bool QZ_TAny::ReadFrom(QZ_THumanReadableStream& stream) {
    // A scalar is read straight into this variant; only objects come as an item.
    std::unique_ptr<QZ_IInterface> item(stream.ExtractInto(*this));
    if (item == nullptr) {
        return true;
    }
    // The extracted item is ours: its record or the object itself is taken over, not copied. A
    // cast may answer with a part of something the item holds; such a part is copied.
    if (void* const any = item->QZ_Cast("QZ_TAny")) {
        *this = std::move(*static_cast<QZ_TAny*>(any));
    } else if (void* const part = item->QZ_Cast("QZ_IPackable")) {
        auto* const packable = static_cast<QZ_IPackable*>(part);
        if (packable->QZ_MostDerivedObject() == item->QZ_MostDerivedObject()) {
            item.release();
            Adopt(packable);
        } else {
            *this = *packable;
        }
    }
    return true;
}

void QZ_TAny::QZ_WriteTo(QZ_THumanReadableStream& stream) const {
    WriteTo(stream);
}

void QZ_TAny::QZ_ReadFrom(QZ_THumanReadableStream& stream) {
    ReadFrom(stream);
}

// ---------------------------------------------------------------------------------------------
// Class identity and casts by name: the variant's own class answers for the variant, everything
// else describes the contents.

QZ_TClass const* QZ_TAny::ClassObject() const {
    if (mContents == nullptr) {
        return &QZ_TClass::sIllegal;
    }
    std::int32_t const type = mContents->mType;
    if (type >= kIllegal && type <= kCPointer) {
        return mClasses[type];
    }
    QZ_IInterface const* object = nullptr;
    if (type == kObject || type == kCObject) {
        object = mContents->mValue.mCObject;
    } else if (type == kOwnedObject) {
        object = mContents->mValue.mPackable;
    } else {
        return &QZ_TClass::sIllegal;
    }
    if (object == nullptr) {
        return &QZ_TClass::sNull;
    }
    if (type == kOwnedObject) {
        return object->ClassObject();
    }
    PointerDepthGuard depth;
    return depth.Ok() ? object->ClassObject() : &QZ_TClass::sIllegal;
}

void* QZ_TAny::QZ_Cast(char const* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    if (void* const own = qz_detail::CachedDynamicInfo(this, name)) {
        return own;
    }
    return QZ_Cast_Contents(name);
}

void* QZ_TAny::QZ_Cast_Contents(char const* name) const {
    if (name == nullptr) {
        return QZ_ClassObject();
    }
    if (mContents == nullptr) {
        return nullptr;
    }
    void* const slot = const_cast<void*>(static_cast<void const*>(&mContents->mValue));
    std::int32_t const type = mContents->mType;
    switch (type) {
        case kIllegal:
        case kNull:
            return nullptr;
        case kPointer:
        case kCPointer:
            if (EndsWithStar(name)) {
                return slot;
            }
            [[fallthrough]];
        case kInt8:
        case kInt16:
        case kInt32:
        case kInt64:
        case kUInt8:
        case kUInt16:
        case kUInt32:
        case kUInt64:
        case kBool:
        case kChar:
        case kFloat:
        case kDouble:
            return std::strcmp(name, mClasses[type]->Name()) == 0 ? slot : nullptr;
        case kObject:
            return CastPointerName(name, false);
        case kCObject:
            return CastPointerName(name, true);
        case kOwnedObject: {
            QZ_IPackable const* const object = mContents->mValue.mPackable;
            return object != nullptr ? object->QZ_Cast(name) : nullptr;
        }
        default:
            return nullptr;
    }
}

// Code 16 / 17. A plain name is looked for in the pointed object. A pointer name ("QZ_TString*",
// "const QZ_TString *") casts the pointed object to the class and answers the address of a
// per-thread slot holding the result, which stays valid until the next such cast on the thread.
void* QZ_TAny::CastPointerName(char const* name, bool constObject) const {
    QZ_IInterface const* const object = mContents->mValue.mCObject;
    std::string_view const n(name);
    std::size_t const star = LastNonBlank(n);
    if (star == std::string_view::npos || n[star] != '*') {
        if (object != nullptr) {
            PointerDepthGuard depth;
            if (depth.Ok()) {
                if (void* const part = object->QZ_Cast(name)) {
                    return part;
                }
            }
        }
        return QZ_DynamicInfo(name);
    }
    if (star == 0) {
        QZ_THROW(QZ_EIllegalCastFromAny);
    }
    constexpr std::string_view kConst = "const ";
    std::size_t begin = 0;
    if (n.substr(0, kConst.size()) == kConst) {
        begin = kConst.size();
        while (begin < star && IsBlank(n[begin])) {
            ++begin;
        }
    } else if (constObject) {
        QZ_THROW(QZ_EIllegalCastFromAny);
    }
    std::size_t end = star;
    while (end > begin && IsBlank(n[end - 1])) {
        --end;
    }
    if (end <= begin) {
        QZ_THROW(QZ_EIllegalCastFromAny);
    }
    // The pointed object's cast needs the bare class name with its own terminator.
    std::string const className(n.substr(begin, end - begin));
    void* result = nullptr;
    if (object != nullptr) {
        PointerDepthGuard depth;
        if (depth.Ok()) {
            result = object->QZ_Cast(className.c_str());
        }
    }
    void*& resultSlot = constObject ? tConstObjectCastSlot : tObjectCastSlot;
    resultSlot = result;
    return &resultSlot;
}
