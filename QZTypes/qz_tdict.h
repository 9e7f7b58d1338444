// Hash dictionary from hashable keys (in practice almost always QZ_TString) to variants: the
// general record type, e.g. the request of every remote call.
//
// Its own chained hash table: 8 buckets by default, doubled whenever a new key arrives while the
// entries fill every bucket, never beyond 8192 buckets (then the chains lengthen). A new entry
// goes to the head of its chain. Two walking orders:
// - storage order: buckets from the last to the first, each chain from its head; copying,
//   comparison, merging, packing, printing and the text form use it, so it decides the bytes;
// - iteration order: buckets from the first to the last, each chain from its head.
//
// A dictionary whose contents were moved away has no table; it then behaves as an empty one, and
// every operation that stores something gives it a table of 8 buckets first.
#ifndef QZ_TDICT_H
#define QZ_TDICT_H

#include <cstdint>
#include <iosfwd>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_titerator.h"
#include "qz_tobject.h"

class QZ_TAny;
class QZ_TMemoryStream;
class QZ_THumanReadableStream;
class QZ_TDictIterationInfo;

// Chain node and bucket table, private to the dictionary's source file.
struct QZ_TDictEntry;
struct QZ_TDictTable;

class QZ_TDict : public QZ_TObject,
                 public virtual QZ_IPackable,
                 public virtual QZ_IIteratable,
                 public virtual QZ_IPrintable,
                 public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TDict)

    static constexpr std::uint32_t kDefaultBuckets = 8;
    static constexpr std::uint32_t kMaxGrowBuckets = 8192;

    // Registers packing code 69.
    static bool QZ_Initialize();

    QZ_TDict();
    // 0 buckets means 8.
    explicit QZ_TDict(unsigned int buckets);
    // The source's entries in storage order into a table of the given count (0 means 8).
    QZ_TDict(QZ_TDict const& other, unsigned int buckets = 0);
    // Takes the source's table; the source is left without table.
    QZ_TDict(QZ_TDict&& other) noexcept;
    ~QZ_TDict() override;

    using QZ_IPackable::operator=;
    virtual QZ_TDict& operator=(QZ_TDict const& other);
    virtual QZ_TDict& operator=(QZ_TDict&& other);

    virtual bool IsEmpty() const;
    virtual std::uint32_t Entries() const;
    virtual bool HasKey(QZ_IHashable const& key) const;
    virtual bool Contains(QZ_TAny const& value) const;
    // The key of the first entry (storage order) holding an equal value; QZ_ENoMatchingDictValue
    // when none does.
    virtual QZ_IHashable const& KeyOf(QZ_TAny const& value) const;
    // The value of the key; a missing key is inserted (a clone of the key, or for the && form
    // the key's moved-out contents) with an illegal variant.
    virtual QZ_TAny& operator[](QZ_IHashable const& key);
    virtual QZ_TAny& operator[](QZ_IHashable&& key);
    // A missing key gives QZ_TAny::Illegal() and inserts nothing.
    virtual QZ_TAny const& operator[](QZ_IHashable const& key) const;
    // Null when the key is missing.
    virtual QZ_TAny* ValueOfKey(QZ_IHashable const& key);
    virtual QZ_TAny const* ValueOfKey(QZ_IHashable const& key) const;
    // Inserts or replaces.
    virtual QZ_TDict& Add(QZ_IHashable const& key, QZ_TAny const& value);
    virtual QZ_TDict& Add(QZ_IHashable&& key, QZ_TAny const& value);
    virtual QZ_TDict& Add(QZ_IHashable const& key, QZ_TAny&& value);
    virtual QZ_TDict& Add(QZ_IHashable&& key, QZ_TAny&& value);
    // A missing key is no error.
    virtual QZ_TDict& Remove(QZ_IHashable const& key);
    // Same keys, values identical by QZ_IsIdent; bucket counts play no part.
    virtual bool operator==(QZ_TDict const& other) const;
    // Every entry of this one stands, with an equal value, in the other.
    virtual bool operator<=(QZ_TDict const& other) const;
    virtual bool operator>=(QZ_TDict const& other) const;

    // Text keys are the same keys as a QZ_TString of the same text (UTF-8; UTF-16 code units;
    // code points), read up to the terminating zero; a null pointer is the empty text.
    virtual bool HasKey(char const* key) const;
    virtual QZ_TAny& operator[](char const* key);
    virtual QZ_TAny const& operator[](char const* key) const;
    virtual QZ_TAny* ValueOfKey(char const* key);
    virtual QZ_TAny const* ValueOfKey(char const* key) const;
    virtual QZ_TDict& Add(char const* key, QZ_TAny const& value);
    virtual QZ_TDict& Add(char const* key, QZ_TAny&& value);
    virtual QZ_TDict& Remove(char const* key);

    virtual bool HasKey(unsigned short const* key) const;
    virtual QZ_TAny& operator[](unsigned short const* key);
    virtual QZ_TAny const& operator[](unsigned short const* key) const;
    virtual QZ_TAny* ValueOfKey(unsigned short const* key);
    virtual QZ_TAny const* ValueOfKey(unsigned short const* key) const;
    virtual QZ_TDict& Add(unsigned short const* key, QZ_TAny const& value);
    virtual QZ_TDict& Add(unsigned short const* key, QZ_TAny&& value);
    virtual QZ_TDict& Remove(unsigned short const* key);

    virtual bool HasKey(char16_t const* key) const;
    virtual QZ_TAny& operator[](char16_t const* key);
    virtual QZ_TAny const& operator[](char16_t const* key) const;
    virtual QZ_TAny* ValueOfKey(char16_t const* key);
    virtual QZ_TAny const* ValueOfKey(char16_t const* key) const;
    virtual QZ_TDict& Add(char16_t const* key, QZ_TAny const& value);
    virtual QZ_TDict& Add(char16_t const* key, QZ_TAny&& value);
    virtual QZ_TDict& Remove(char16_t const* key);

    virtual bool HasKey(wchar_t const* key) const;
    virtual QZ_TAny& operator[](wchar_t const* key);
    virtual QZ_TAny const& operator[](wchar_t const* key) const;
    virtual QZ_TAny* ValueOfKey(wchar_t const* key);
    virtual QZ_TAny const* ValueOfKey(wchar_t const* key) const;
    virtual QZ_TDict& Add(wchar_t const* key, QZ_TAny const& value);
    virtual QZ_TDict& Add(wchar_t const* key, QZ_TAny&& value);
    virtual QZ_TDict& Remove(wchar_t const* key);

    // Entries of the other (storage order) replace or join ours.
    virtual QZ_TDict& operator+=(QZ_TDict const& other);
    // Into an empty dictionary: the move assignment. Otherwise the other's entries are handed
    // over one by one, and the other is left a valid empty dictionary (its table kept).
    virtual QZ_TDict& operator+=(QZ_TDict&& other);

    // Entry count, then key and value of each entry in storage order.
    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    QZ_IIterationInfo* CreateIterationInfo() const override;
    std::ostream& PrintOn(std::ostream& out) const override;
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    bool QZ_HRMultiLine() const override;

    // Not virtual.
    // Deletes every entry; the bucket count stays.
    void Clear();
    // The bucket count; 0 without table.
    std::uint32_t Buckets() const;
    bool HasTable() const { return mTable != nullptr; }

  private:
    friend class QZ_TDictIterationInfo;

    QZ_TDictEntry* Find(QZ_IHashable const& key) const;
    // Links a ready node (key and hash set) of a missing key, growing the table first when it
    // is full.
    void Link(QZ_TDictEntry* node);
    // Links a new node, which is deleted when that fails; its value.
    QZ_TAny& Insert(QZ_TDictEntry* node);
    // Stores value under key, a part of owner, an extracted object this call takes over.
    void StoreExtracted(QZ_IInterface* owner, QZ_IHashable* key, QZ_TAny& value);
    static QZ_TDictEntry* UnpackTextEntry(QZ_IUnpacking& source, QZ_TMemoryStream*& memory);
    void StoreUnpacked(QZ_TDictEntry* node);
    QZ_TDictTable& RequireTable();
    void CopyEntriesFrom(QZ_TDict const& other);

    QZ_TDictTable* mTable;
};

// The dictionary's iteration state, in iteration order.
class QZ_TDictIterationInfo : public QZ_TObject, public virtual QZ_IIterationInfo {
    QZ_CLASS(QZ_TDictIterationInfo)

    QZ_TDictIterationInfo();
    explicit QZ_TDictIterationInfo(QZ_TDict* dict);
    QZ_TDictIterationInfo(QZ_TDictIterationInfo const& other);
    QZ_TDictIterationInfo& operator=(QZ_TDictIterationInfo const& other);
    ~QZ_TDictIterationInfo() override;

    QZ_IIterationInfo* Clone() const override;
    QZ_IIterationInfo& Start() override;
    QZ_IIterationInfo& Next() override;
    QZ_IIterationInfo& Prev() override;
    QZ_IIterationInfo& End() override;
    bool IsBeforeStart() const override;
    bool IsAfterEnd() const override;
    QZ_IPackable& Key() override;
    QZ_TAny& Value() override;
    // Steps back as Prev() does, then removes the entry that was current.
    QZ_IIterationInfo& DeleteItem() override;

  private:
    QZ_TDict& Dict() const;

    std::uint8_t mBeforeStart;
    std::uint8_t mAfterEnd;
    QZ_TDict* mDict;
    std::uint32_t mBucket;
    QZ_TDictEntry* mEntry;
};

#endif
