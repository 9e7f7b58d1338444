// Packed body of QZ_TDict (class code 69 of the binary packing format, no trailer):
//
//   unsigned int  entry count              tag 7, 4 bytes big-endian
//   then per entry, in storage order (buckets from the last to the first, each chain from its
//   head): the key as a packed object (any hashable class: QZ_TString is code 65 ...), then the
//   value as a packed QZ_TAny (code 64 ...).
//
// The bytes therefore depend on the bucket count and the insertion history, not only on the
// contents. Reading first empties the dictionary; a key that repeats keeps one entry with the
// later value; a key that is not hashable ends the reading with QZ_EIllegalCast and a packed
// null where a key belongs with QZ_EWrongPackedType; entries read before stay.
//
// Text form (human-readable format), the body between "QZ_TDict {" and "}":
//
//   entry := "[" key "]" "=" value           key: any hashable object's text form
//
// one entry per line in storage order; a key without text form of its own is written as its
// packed bytes (QZ_IPackable { ... }).
#include "qz_tdict.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "qz_exceptions.h"
#include "qz_hashchain.h"
#include "qz_ipacking.h"
#include "qz_memalloc.h"
#include "qz_smallstore.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tstring.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tdict";

constexpr unsigned char kPackingCode = 69;
}  // namespace

struct QZ_TDictEntry {
    QZ_TDictEntry* mNext;
    QZ_IHashable* mKey;
    QZ_TAny mValue;
    // The key's hash (seed 0), kept so that growing does not hash again and a lookup compares
    // only keys of the same hash.
    std::uint32_t mHash;
    // What the key is: almost every key is a QZ_TString of exactly that class. A key the
    // dictionary makes itself lives in the node (a QZ_TDictTextEntry: one block less per entry,
    // one pointer less to follow on a lookup); one read from a stream stays the object it was
    // read into.
    enum Kind : std::uint8_t { kOtherKey, kTextInNode, kTextAside };
    Kind mKind;

    QZ_TDictEntry(QZ_IHashable* key, std::uint32_t hash, QZ_TAny&& value, Kind kind) noexcept
        : mNext(nullptr), mKey(key), mValue(std::move(value)), mHash(hash), mKind(kind) {}
    // The value copied, or made empty, in place: no variant in between to move and destroy.
    QZ_TDictEntry(QZ_IHashable* key, std::uint32_t hash, QZ_TAny const& value, Kind kind)
        : mNext(nullptr), mKey(key), mValue(value), mHash(hash), mKind(kind) {}
    QZ_TDictEntry(QZ_IHashable* key, std::uint32_t hash, Kind kind)
        : mNext(nullptr), mKey(key), mHash(hash), mKind(kind) {}
    QZ_TDictEntry(QZ_TDictEntry const&) = delete;
    QZ_TDictEntry& operator=(QZ_TDictEntry const&) = delete;

    // The key when it is a QZ_TString of exactly that class; null otherwise.
    inline QZ_TString const* Text() const noexcept;
    // The node and its key (also when the key is a separate object the node owns).
    static inline void Delete(QZ_TDictEntry* entry) noexcept;

    // Nodes come and go with every unpacked record: from the per-thread small-block store.
    static void* operator new(std::size_t size) { return qz_detail::SmallAllocInline(size); }
    static void operator delete(void* block, std::size_t size) noexcept {
        qz_detail::SmallFreeInline(block, size);
    }
};

struct QZ_TDictTextEntry final : QZ_TDictEntry {
    // From a copy or the moved-out contents of the key; the value is copied or moved in.
    template <class Text, class Value>
    QZ_TDictTextEntry(Text&& key, std::uint32_t hash, Value&& value)
        : QZ_TDictEntry(nullptr, hash, std::forward<Value>(value), kTextInNode),
          mText(std::forward<Text>(key)) {
        mKey = &mText;
    }
    // With an empty value.
    template <class Text>
    QZ_TDictTextEntry(Text&& key, std::uint32_t hash)
        : QZ_TDictEntry(nullptr, hash, kTextInNode), mText(std::forward<Text>(key)) {
        mKey = &mText;
    }
    // An empty key, to be read from a stream in place; the hash is set once it has arrived.
    QZ_TDictTextEntry() : QZ_TDictEntry(nullptr, 0, kTextInNode) { mKey = &mText; }

    QZ_TString mText;
};

QZ_TString const* QZ_TDictEntry::Text() const noexcept {
    switch (mKind) {
        case kTextInNode:
            return &static_cast<QZ_TDictTextEntry const*>(this)->mText;
        case kTextAside:
            // The string is the complete object: its address is the most derived object's.
            return static_cast<QZ_TString const*>(dynamic_cast<void const*>(mKey));
        default:
            return nullptr;
    }
}

void QZ_TDictEntry::Delete(QZ_TDictEntry* entry) noexcept {
    if (entry->mKind == kTextInNode) {
        delete static_cast<QZ_TDictTextEntry*>(entry);
    } else {
        delete entry->mKey;
        delete entry;
    }
}

struct QZ_TDictTable {
    std::uint32_t mSize;
    std::uint32_t mEntries;
    QZ_TDictEntry** mBuckets;

    // One per dictionary, and so one per unpacked record: from the small-block store too.
    static void* operator new(std::size_t size) { return qz_detail::SmallAllocInline(size); }
    static void operator delete(void* block, std::size_t size) noexcept {
        qz_detail::SmallFreeInline(block, size);
    }
};

namespace {

QZ_TDictTable* NewTable(std::uint32_t buckets) {
    if (buckets == 0) {
        buckets = QZ_TDict::kDefaultBuckets;
    }
    return QZ_HashChain::NewTable<QZ_TDictTable>(buckets);
}

using QZ_HashChain::DeleteEntry;
using QZ_HashChain::DeleteTable;
using QZ_HashChain::FindStored;

// The dictionary's own part of emptying: its entry counter.
void DeleteChains(QZ_TDictTable& table) noexcept {
    QZ_HashChain::DeleteChains(table);
    table.mEntries = 0;
}

// The hash modulo the bucket count; the counts a table grows through are powers of two, whose
// remainder is a mask rather than a division.
inline std::uint32_t BucketOf(std::uint32_t hash, std::uint32_t buckets) noexcept {
    return (buckets & (buckets - 1)) == 0 ? hash & (buckets - 1) : hash % buckets;
}

using QZ_HashChain::ExactText;

// Twice the buckets (kMaxGrowBuckets at most), every chain moved over. Out of line: a record's
// table grows a couple of times while it is read, the entries are linked every time.
[[gnu::noinline]] void Grow(QZ_TDictTable& table) {
    std::uint32_t const size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(2ull * table.mSize, QZ_TDict::kMaxGrowBuckets));
    QZ_TDictEntry** heads = QZ_HashChain::NewBuckets<QZ_TDictEntry>(size);
    for (std::uint32_t b = table.mSize; b-- > 0;) {
        QZ_TDictEntry* entry = table.mBuckets[b];
        while (entry != nullptr) {
            QZ_TDictEntry* const next = entry->mNext;
            std::uint32_t const target = BucketOf(entry->mHash, size);
            entry->mNext = heads[target];
            heads[target] = entry;
            entry = next;
        }
    }
    QZ_HashChain::FreeBuckets(table.mBuckets, table.mSize);
    table.mBuckets = heads;
    table.mSize = size;
}

// An extracted object as a key.
QZ_IHashable& KeyView(QZ_IPackable& object) {
    if (QZ_TString* const text = ExactText(object)) {
        return *text;
    }
    return QZ_DynamicCastTo<QZ_IHashable>(object);
}

// A key as a lookup sees it: hashed once; a string key meets the strings kept in nodes by a
// direct comparison of the units, any other pair through QZ_IsIdent.
struct Probe {
    explicit Probe(QZ_IHashable const& k) : Probe(k, ExactText(k)) {}
    Probe(QZ_IHashable const& k, QZ_TString const* t)
        : key(k),
          text(t),
          hash(t != nullptr ? t->QZ_TString::QZ_HashValue(0) : k.QZ_HashValue(0)) {}
    explicit Probe(QZ_TDictEntry const& entry)
        : key(*entry.mKey), text(entry.Text()), hash(entry.mHash) {}

    bool Matches(QZ_TDictEntry const& entry) const {
        if (entry.mHash != hash) {
            return false;
        }
        if (text != nullptr) {
            if (QZ_TString const* const mine = entry.Text()) {
                return mine->QZ_TString::operator==(*text);
            }
        }
        return entry.mKey->QZ_IsIdent(key);
    }

    QZ_IHashable const& key;
    QZ_TString const* const text;
    std::uint32_t const hash;
};

QZ_TDictEntry* FindIn(QZ_TDictTable const* table, Probe const& probe) {
    if (table == nullptr || table->mEntries == 0) {
        return nullptr;
    }
    return QZ_HashChain::FindInChain(
        table->mBuckets[BucketOf(probe.hash, table->mSize)],
        [&probe](QZ_TDictEntry const& entry) { return probe.Matches(entry); });
}

// A node of a key the call takes over, which is deleted when that fails.
QZ_TDictEntry* NewEntry(QZ_IHashable* ownedKey, std::uint32_t hash, QZ_TAny&& value) {
    try {
        return new QZ_TDictEntry(ownedKey, hash, std::move(value), QZ_TDictEntry::kOtherKey);
    } catch (...) {
        delete ownedKey;
        throw;
    }
}

}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(QZ_TDict, QZ_TObject, QZ_IPackable, QZ_IIteratable, QZ_IPrintable,
                        QZ_IHumanReadable)
QZ_IMPLEMENT_CLASS(QZ_TDictIterationInfo, QZ_TObject, QZ_IIterationInfo)

bool QZ_TDict::QZ_Initialize() {
    QZ_TDataStream::RegisterSpecificType(kPackingCode, QZ_TDict::QZ_ClassObject());
    return true;
}

// --- construction -----------------------------------------------------------------------------

QZ_TDict::QZ_TDict() : mTable(NewTable(kDefaultBuckets)) {}

QZ_TDict::QZ_TDict(unsigned int buckets) : mTable(NewTable(buckets)) {}

QZ_TDict::QZ_TDict(QZ_TDict const& other, unsigned int buckets)
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IIteratable(),
      QZ_IPrintable(),
      QZ_IHumanReadable(),
      QZ_TObject(other),
      mTable(NewTable(buckets)) {
    try {
        // The other's keys are distinct and this table is empty: a text key is copied into a
        // node of its own with the hash it has, and linked without a lookup. The nodes are
        // linked in the other's storage order, as insertion by key would link them.
        QZ_HashChain::ForEachStored(other.mTable, [this](QZ_TDictEntry const& entry) {
            if (QZ_TString const* const text = entry.Text()) {
                Insert(new QZ_TDictTextEntry(*text, entry.mHash, entry.mValue));
            } else {
                (*this)[*entry.mKey] = entry.mValue;
            }
        });
    } catch (...) {
        DeleteTable(mTable);
        throw;
    }
}

QZ_TDict::QZ_TDict(QZ_TDict&& other) noexcept
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IIteratable(),
      QZ_IPrintable(),
      QZ_IHumanReadable(),
      QZ_TObject(other),
      mTable(other.mTable) {
    other.mTable = nullptr;
}

QZ_TDict::~QZ_TDict() {
    DeleteTable(mTable);
}

QZ_TDict& QZ_TDict::operator=(QZ_TDict const& other) {
    if (this != &other) {
        // Built aside first, so a failing copy leaves this dictionary as it was.
        QZ_TDict copy(other, other.mTable != nullptr ? other.mTable->mSize : kDefaultBuckets);
        std::swap(mTable, copy.mTable);
    }
    return *this;
}

QZ_TDict& QZ_TDict::operator=(QZ_TDict&& other) {
    if (this != &other) {
        DeleteTable(mTable);
        mTable = other.mTable;
        other.mTable = nullptr;
    }
    return *this;
}

void QZ_TDict::CopyEntriesFrom(QZ_TDict const& other) {
    QZ_HashChain::CopyStored(*this, other.mTable);
}

// --- table ------------------------------------------------------------------------------------

QZ_TDictTable& QZ_TDict::RequireTable() {
    if (mTable == nullptr) {
        mTable = NewTable(kDefaultBuckets);
    }
    return *mTable;
}

std::uint32_t QZ_TDict::Buckets() const {
    return mTable != nullptr ? mTable->mSize : 0;
}

QZ_TDictEntry* QZ_TDict::Find(QZ_IHashable const& key) const {
    // An empty dictionary does not even hash the key.
    if (mTable == nullptr || mTable->mEntries == 0) {
        return nullptr;
    }
    return FindIn(mTable, Probe(key));
}

void QZ_TDict::Link(QZ_TDictEntry* node) {
    QZ_TDictTable& table = RequireTable();
    if (table.mSize < kMaxGrowBuckets && table.mEntries >= table.mSize) {
        Grow(table);
    }
    QZ_HashChain::PushHead(table, BucketOf(node->mHash, table.mSize), node);
    ++table.mEntries;
}

QZ_TAny& QZ_TDict::Insert(QZ_TDictEntry* node) {
    try {
        Link(node);
    } catch (...) {
        DeleteEntry(node);
        throw;
    }
    return node->mValue;
}

void QZ_TDict::Clear() {
    if (mTable != nullptr && mTable->mEntries != 0) {
        DeleteChains(*mTable);
    }
}

// --- queries ----------------------------------------------------------------------------------

bool QZ_TDict::IsEmpty() const {
    return mTable == nullptr || mTable->mEntries == 0;
}

std::uint32_t QZ_TDict::Entries() const {
    return mTable != nullptr ? mTable->mEntries : 0;
}

bool QZ_TDict::HasKey(QZ_IHashable const& key) const {
    return Find(key) != nullptr;
}

bool QZ_TDict::Contains(QZ_TAny const& value) const {
    return QZ_HashChain::FindValue(mTable, value) != nullptr;
}

QZ_IHashable const& QZ_TDict::KeyOf(QZ_TAny const& value) const {
    QZ_TDictEntry const* entry = QZ_HashChain::FindValue(mTable, value);
    if (entry == nullptr) {
        QZ_THROW(QZ_ENoMatchingDictValue);
    }
    return *entry->mKey;
}

QZ_TAny& QZ_TDict::operator[](QZ_IHashable const& key) {
    Probe const probe(key);
    if (QZ_TDictEntry* entry = FindIn(mTable, probe)) {
        return entry->mValue;
    }
    if (probe.text != nullptr) {
        return Insert(new QZ_TDictTextEntry(*probe.text, probe.hash));
    }
    QZ_IHashable* const owned = QZ_HashChain::AdoptKey(key.QZ_Clone(nullptr));
    return Insert(NewEntry(owned, probe.hash, QZ_TAny()));
}

QZ_TAny& QZ_TDict::operator[](QZ_IHashable&& key) {
    // Hashed before its contents move out.
    Probe const probe(key);
    if (QZ_TDictEntry* entry = FindIn(mTable, probe)) {
        return entry->mValue;
    }
    if (QZ_TString* const text = ExactText(key)) {
        return Insert(new QZ_TDictTextEntry(std::move(*text), probe.hash));
    }
    QZ_IHashable* const owned = QZ_HashChain::AdoptKey(key.QZ_Move(nullptr));
    return Insert(NewEntry(owned, probe.hash, QZ_TAny()));
}

QZ_TAny const& QZ_TDict::operator[](QZ_IHashable const& key) const {
    QZ_TDictEntry const* entry = Find(key);
    return entry != nullptr ? entry->mValue : QZ_TAny::Illegal();
}

QZ_TAny* QZ_TDict::ValueOfKey(QZ_IHashable const& key) {
    QZ_TDictEntry* entry = Find(key);
    return entry != nullptr ? &entry->mValue : nullptr;
}

QZ_TAny const* QZ_TDict::ValueOfKey(QZ_IHashable const& key) const {
    QZ_TDictEntry const* entry = Find(key);
    return entry != nullptr ? &entry->mValue : nullptr;
}

QZ_TDict& QZ_TDict::Add(QZ_IHashable const& key, QZ_TAny const& value) {
    (*this)[key] = value;
    return *this;
}

QZ_TDict& QZ_TDict::Add(QZ_IHashable&& key, QZ_TAny const& value) {
    (*this)[std::move(key)] = value;
    return *this;
}

QZ_TDict& QZ_TDict::Add(QZ_IHashable const& key, QZ_TAny&& value) {
    (*this)[key] = std::move(value);
    return *this;
}

QZ_TDict& QZ_TDict::Add(QZ_IHashable&& key, QZ_TAny&& value) {
    (*this)[std::move(key)] = std::move(value);
    return *this;
}

QZ_TDict& QZ_TDict::Remove(QZ_IHashable const& key) {
    if (mTable == nullptr || mTable->mEntries == 0) {
        return *this;
    }
    Probe const probe(key);
    QZ_TDictEntry* const entry =
        QZ_HashChain::UnlinkFirst(&mTable->mBuckets[BucketOf(probe.hash, mTable->mSize)],
                                  [&probe](QZ_TDictEntry const& e) { return probe.Matches(e); });
    if (entry != nullptr) {
        --mTable->mEntries;
        // The key may be the entry's own: it is not used after this.
        DeleteEntry(entry);
    }
    return *this;
}

bool QZ_TDict::operator==(QZ_TDict const& other) const {
    if (mTable == nullptr || other.mTable == nullptr) {
        return mTable == other.mTable;
    }
    if (mTable->mEntries != other.mTable->mEntries) {
        return false;
    }
    return FindStored(mTable, [&](QZ_TDictEntry const& entry) {
               QZ_TAny const* theirs = other.ValueOfKey(*entry.mKey);
               return theirs == nullptr || !entry.mValue.QZ_IsIdent(*theirs);
           }) == nullptr;
}

bool QZ_TDict::operator<=(QZ_TDict const& other) const {
    if (Entries() > other.Entries()) {
        return false;
    }
    return FindStored(mTable, [&](QZ_TDictEntry const& entry) {
               QZ_TAny const* theirs = other.ValueOfKey(*entry.mKey);
               return theirs == nullptr || !(entry.mValue == *theirs);
           }) == nullptr;
}

bool QZ_TDict::operator>=(QZ_TDict const& other) const {
    return other <= *this;
}

// --- text keys: the same keys as a QZ_TString of the text -------------------------------------

#define QZ_DICT_TEXT_KEYS_(T)                                                 \
    bool QZ_TDict::HasKey(T key) const {                                      \
        return HasKey(static_cast<QZ_IHashable const&>(QZ_TString(key)));     \
    }                                                                         \
    QZ_TAny& QZ_TDict::operator[](T key) {                                    \
        QZ_TString text(key);                                                 \
        return (*this)[static_cast<QZ_IHashable&&>(text)];                    \
    }                                                                         \
    QZ_TAny const& QZ_TDict::operator[](T key) const {                        \
        return (*this)[static_cast<QZ_IHashable const&>(QZ_TString(key))];    \
    }                                                                         \
    QZ_TAny* QZ_TDict::ValueOfKey(T key) {                                    \
        return ValueOfKey(static_cast<QZ_IHashable const&>(QZ_TString(key))); \
    }                                                                         \
    QZ_TAny const* QZ_TDict::ValueOfKey(T key) const {                        \
        return ValueOfKey(static_cast<QZ_IHashable const&>(QZ_TString(key))); \
    }                                                                         \
    QZ_TDict& QZ_TDict::Add(T key, QZ_TAny const& value) {                    \
        QZ_TString text(key);                                                 \
        return Add(static_cast<QZ_IHashable&&>(text), value);                 \
    }                                                                         \
    QZ_TDict& QZ_TDict::Add(T key, QZ_TAny&& value) {                         \
        QZ_TString text(key);                                                 \
        return Add(static_cast<QZ_IHashable&&>(text), std::move(value));      \
    }                                                                         \
    QZ_TDict& QZ_TDict::Remove(T key) {                                       \
        return Remove(static_cast<QZ_IHashable const&>(QZ_TString(key)));     \
    }

QZ_DICT_TEXT_KEYS_(char const*)
QZ_DICT_TEXT_KEYS_(unsigned short const*)
QZ_DICT_TEXT_KEYS_(char16_t const*)
QZ_DICT_TEXT_KEYS_(wchar_t const*)

#undef QZ_DICT_TEXT_KEYS_

// --- merging ----------------------------------------------------------------------------------

QZ_TDict& QZ_TDict::operator+=(QZ_TDict const& other) {
    if (this != &other) {
        RequireTable();
        CopyEntriesFrom(other);
    }
    return *this;
}

QZ_TDict& QZ_TDict::operator+=(QZ_TDict&& other) {
    if (this == &other) {
        return *this;
    }
    if (IsEmpty()) {
        return *this = std::move(other);
    }
    if (other.mTable == nullptr) {
        return *this;
    }
    // The other's nodes are handed over whole (key and value), so it is left a valid empty
    // dictionary rather than one holding moved-from keys.
    QZ_TDictTable& source = *other.mTable;
    for (std::uint32_t b = source.mSize; b-- > 0;) {
        while (QZ_TDictEntry* const node = source.mBuckets[b]) {
            source.mBuckets[b] = node->mNext;
            --source.mEntries;
            node->mNext = nullptr;
            if (QZ_TDictEntry* const mine = FindIn(mTable, Probe(*node))) {
                mine->mValue = std::move(node->mValue);
                DeleteEntry(node);
                continue;
            }
            try {
                Link(node);
            } catch (...) {
                DeleteEntry(node);
                throw;
            }
        }
    }
    return *this;
}

// --- packing ----------------------------------------------------------------------------------

void QZ_TDict::QZ_Pack(QZ_IPacking& sink) const {
    sink << static_cast<unsigned int>(Entries());
    // String keys and the common values go into a memory target in place, one window each; the
    // target's memory is asked for once, and again after anything written the usual way.
    // The codes are those of the class initialisation, which is over before anything packs.
    QZ_TMemoryStream* memory = sink.RawWindowMemory();
    unsigned char const textCode = QZ_TDataStream::PackingCode(QZ_TString::QZ_ClassObject());
    unsigned char const anyCode = QZ_TDataStream::PackingCode(QZ_TAny::QZ_ClassObject());
    QZ_HashChain::ForEachStored(mTable, [&](QZ_TDictEntry const& entry) {
        QZ_TString const* const text = entry.Text();
        if (text == nullptr || !text->PackObjectInPlace(memory, textCode, nullptr, 0)) {
            sink << static_cast<QZ_IPackable const&>(*entry.mKey);
            memory = sink.RawWindowMemory();
        }
        if (!entry.mValue.PackObjectInPlace(memory, anyCode, textCode)) {
            sink << static_cast<QZ_IPackable const&>(entry.mValue);
            memory = sink.RawWindowMemory();
        }
    });
}

void QZ_TDict::QZ_Unpack(QZ_IUnpacking& source) {
    RequireTable();
    Clear();
    unsigned int count = 0;
    source >> count;
    source.ExpectObjects(count);
    // No room is reserved for the announced count: entries are stored as they arrive. The
    // source's memory is asked for once, and again after anything read the usual way.
    QZ_TMemoryStream* memory = source.RawWindowMemory();
    for (unsigned int i = 0; i < count; ++i) {
        if (QZ_TDictEntry* const node = UnpackTextEntry(source, memory)) {
            StoreUnpacked(node);
            continue;
        }
        QZ_TAny value;
        QZ_IPackable* object = source.Extract(true);
        if (object == nullptr) {
            QZ_THROW(QZ_EWrongPackedType);
        }
        QZ_IHashable* key = nullptr;
        try {
            key = &KeyView(*object);
            source >> static_cast<QZ_IPackable&>(value);
        } catch (...) {
            delete object;
            throw;
        }
        StoreExtracted(object, key, value);
        memory = source.RawWindowMemory();
    }
}

// A string key (the class registered under the code that follows is exactly the string) is
// read straight into a node of its own, together with its value: no separate key object is
// made, found by its class and dropped again. Null, with nothing read, for any other key or
// where the source is not in memory (memory, its windows, is fetched again after a value read
// the usual way).
QZ_TDictEntry* QZ_TDict::UnpackTextEntry(QZ_IUnpacking& source, QZ_TMemoryStream*& memory) {
    if (memory == nullptr) {
        return nullptr;
    }
    auto* const node = new QZ_TDictTextEntry();
    try {
        if (!node->mText.UnpackObjectInPlace(memory)) {
            QZ_TDictEntry::Delete(node);
            return nullptr;
        }
        node->mHash = node->mText.QZ_TString::QZ_HashValue(0);
        // Counted as the reads that are not in place count: the key, the variant and the
        // variant's object.
        source.CountObjects(1);
        if (node->mValue.UnpackObjectInPlace(memory)) {
            source.CountObjects(node->mValue.Type() == QZ_TAny::kOwnedObject ? 2 : 1);
        } else {
            source >> static_cast<QZ_IPackable&>(node->mValue);
            memory = source.RawWindowMemory();
        }
    } catch (...) {
        delete node;
        throw;
    }
    return node;
}

// A node whose key and value were read: an equal key already stored keeps its place and takes
// the value, otherwise the node is linked.
void QZ_TDict::StoreUnpacked(QZ_TDictEntry* node) {
    if (QZ_TDictEntry* const entry = FindIn(mTable, Probe(*node))) {
        entry->mValue = std::move(node->mValue);
        QZ_TDictEntry::Delete(node);
        return;
    }
    Insert(node);
}

// An equal key already stored keeps its place and owner goes; otherwise the extracted object
// becomes the key itself.
void QZ_TDict::StoreExtracted(QZ_IInterface* owner, QZ_IHashable* key, QZ_TAny& value) {
    QZ_TDictEntry* node = nullptr;
    try {
        QZ_TString const* const text = ExactText(*key);
        Probe const probe(*key, text);
        if (QZ_TDictEntry* const entry = FindIn(mTable, probe)) {
            entry->mValue = std::move(value);
            delete owner;
            return;
        }
        node = new QZ_TDictEntry(
            key, probe.hash, std::move(value),
            text != nullptr ? QZ_TDictEntry::kTextAside : QZ_TDictEntry::kOtherKey);
    } catch (...) {
        delete owner;
        throw;
    }
    Insert(node);  // owns the key even when it throws
}

QZ_IPackable* QZ_TDict::QZ_Clone(void*) const {
    return new QZ_TDict(*this, kDefaultBuckets);
}

QZ_IPackable* QZ_TDict::QZ_Move(void*) {
    return new QZ_TDict(std::move(*this));
}

bool QZ_TDict::QZ_IsIdent(QZ_IPackable const& other) const {
    QZ_TDict const* dict = QZ_CastTo<QZ_TDict>(&other);
    return dict != nullptr && *dict == *this;
}

QZ_IIterationInfo* QZ_TDict::CreateIterationInfo() const {
    return new QZ_TDictIterationInfo(const_cast<QZ_TDict*>(this));
}

// --- text forms -------------------------------------------------------------------------------

std::ostream& QZ_TDict::PrintOn(std::ostream& out) const {
    out << "DICT\n";
    QZ_HashChain::PrintStored(out, mTable);
    return out;
}

void QZ_TDict::WriteTo(QZ_THumanReadableStream& stream) const {
    QZ_HashChain::WriteStored(stream, mTable);
}

bool QZ_TDict::ReadFrom(QZ_THumanReadableStream& stream) {
    RequireTable();
    Clear();
    return QZ_HashChain::ReadStored(
        stream,
        [this](QZ_IInterface* object, QZ_IHashable* key, QZ_TAny& value) {
            StoreExtracted(object, key, value);
        },
        [this](QZ_TString& text, QZ_TAny& value) {
            QZ_TDict::operator[](static_cast<QZ_IHashable&&>(text)) = std::move(value);
        });
}

bool QZ_TDict::QZ_HRMultiLine() const {
    return Entries() != 0;
}

// --- iteration --------------------------------------------------------------------------------

QZ_TDictIterationInfo::QZ_TDictIterationInfo()
    : mBeforeStart(1), mAfterEnd(1), mDict(nullptr), mBucket(0), mEntry(nullptr) {}

QZ_TDictIterationInfo::QZ_TDictIterationInfo(QZ_TDict* dict)
    : mBeforeStart(0), mAfterEnd(0), mDict(dict), mBucket(0), mEntry(nullptr) {
    Start();
}

QZ_TDictIterationInfo::QZ_TDictIterationInfo(QZ_TDictIterationInfo const& other)
    : QZ_IInterface(),
      QZ_IIterationInfo(),
      QZ_TObject(other),
      mBeforeStart(other.mBeforeStart),
      mAfterEnd(other.mAfterEnd),
      mDict(other.mDict),
      mBucket(other.mBucket),
      mEntry(other.mEntry) {}

QZ_TDictIterationInfo& QZ_TDictIterationInfo::operator=(QZ_TDictIterationInfo const& other) {
    mBeforeStart = other.mBeforeStart;
    mAfterEnd = other.mAfterEnd;
    mDict = other.mDict;
    mBucket = other.mBucket;
    mEntry = other.mEntry;
    return *this;
}

QZ_TDictIterationInfo::~QZ_TDictIterationInfo() = default;

QZ_TDict& QZ_TDictIterationInfo::Dict() const {
    if (mDict == nullptr) {
        QZ_THROW(QZ_EIteratorNotInitialized);
    }
    return *mDict;
}

QZ_IIterationInfo* QZ_TDictIterationInfo::Clone() const {
    return new QZ_TDictIterationInfo(*this);
}

QZ_IIterationInfo& QZ_TDictIterationInfo::Start() {
    if (QZ_HashChain::FirstFrom(Dict().mTable, 0, mBucket, mEntry)) {
        mBeforeStart = mAfterEnd = 0;
        return *this;
    }
    mEntry = nullptr;
    mBeforeStart = mAfterEnd = 1;
    return *this;
}

QZ_IIterationInfo& QZ_TDictIterationInfo::End() {
    if (QZ_HashChain::Last(Dict().mTable, mBucket, mEntry)) {
        mBeforeStart = mAfterEnd = 0;
    } else {
        mEntry = nullptr;
        mBeforeStart = mAfterEnd = 1;
    }
    return *this;
}

QZ_IIterationInfo& QZ_TDictIterationInfo::Next() {
    QZ_TDictTable const* table = Dict().mTable;
    if (mAfterEnd) {
        return *this;
    }
    if (mBeforeStart) {
        return Start();
    }
    if (!QZ_HashChain::StepForward(table, mBucket, mEntry)) {
        mAfterEnd = 1;
    }
    return *this;
}

QZ_IIterationInfo& QZ_TDictIterationInfo::Prev() {
    QZ_TDictTable const* table = Dict().mTable;
    if (mBeforeStart) {
        return *this;
    }
    if (mAfterEnd) {
        return End();
    }
    if (!QZ_HashChain::StepBack(table, mBucket, mEntry)) {
        mBeforeStart = 1;
    }
    return *this;
}

bool QZ_TDictIterationInfo::IsBeforeStart() const {
    return mBeforeStart != 0;
}

bool QZ_TDictIterationInfo::IsAfterEnd() const {
    return mAfterEnd != 0;
}

QZ_IPackable& QZ_TDictIterationInfo::Key() {
    if (mBeforeStart || mAfterEnd || mEntry == nullptr) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    return *mEntry->mKey;
}

QZ_TAny& QZ_TDictIterationInfo::Value() {
    if (mBeforeStart || mAfterEnd || mEntry == nullptr) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    return mEntry->mValue;
}

QZ_IIterationInfo& QZ_TDictIterationInfo::DeleteItem() {
    QZ_TDict& dict = Dict();
    if (mBeforeStart || mAfterEnd || mEntry == nullptr) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
    QZ_TDictEntry* const doomed = mEntry;
    Prev();
    dict.Remove(*doomed->mKey);
    return *this;
}
