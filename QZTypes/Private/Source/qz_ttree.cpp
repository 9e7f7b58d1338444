// Packed body of QZ_TTree (class code 73 of the binary packing format, no trailer):
//
//   unsigned int  number of entries of this level (a subtree counts 1)
//   then per entry, in storage order (buckets from the last to the first, each chain from its
//   head): the key as a packed object (QZ_TString is code 65 ...), then the value as a packed
//   QZ_TAny (code 64); a subtree value thus carries a nested code-73 body.
//
// A reader enlarges the bucket array to the declared count when that is larger, but never
// beyond 8192 buckets, so a count in the data cannot demand memory by itself. A packed null or a
// key object that is not hashable ends the reading with an exception; entries read before stay.
//
// Text form (human-readable format), the body between "QZ_TTree {" and "}":
//
//   entry := "[" key "]" "=" value
//
// one entry per line in storage order; a key without text form of its own is written as its
// packed bytes (QZ_IPackable { ... }).
#include "qz_ttree.h"

#include <algorithm>
#include <ostream>
#include <utility>
#include <vector>

#include "qz_exceptions.h"
#include "qz_hashchain.h"
#include "qz_ipacking.h"
#include "qz_memalloc.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tstring.h"
#include "qz_tunichar.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_ttree";

// QZ_Initialize registers this code for QZ_TTree with the data stream, so data already packed
// depends on it staying the same.
constexpr unsigned char kPackingCode = 73;
}  // namespace

// One node of a bucket's singly linked chain. The entry owns the key object, and the key's hash
// decided which bucket the entry went into, so a stored key must not change its hash or identity
// while it is linked.
struct QZ_TTreeEntry {
    QZ_TTreeEntry* mNext;
    QZ_IHashable* mKey;
    QZ_TAny mValue;
};

// mBuckets holds mSize chain heads. Since an entry's bucket is its hash modulo mSize, the size may
// change only while no entries are stored; QZ_Unpack does so right after emptying the chains.
struct QZ_TTreeTable {
    std::uint32_t mSize;
    QZ_TTreeEntry** mBuckets;
};

namespace {

using QZ_HashChain::DeleteChains;
using QZ_HashChain::DeleteEntry;
using QZ_HashChain::DeleteTable;
using QZ_HashChain::FindStored;
using QZ_HashChain::ForEachStored;

// Reduces the hash to a bucket index from 0 to size - 1: a hash of 77 in a table of 31 buckets
// gives 77 % 31 = 15. The size must not be 0, which NewTable ensures.
std::uint32_t BucketOf(QZ_IHashable const& key, std::uint32_t size) {
    return key.QZ_HashValue(0) % size;
}

using QZ_HashChain::AdoptKey;

// Tells a subtree from a leaf by asking the class object of the held value for the class name, so
// instances of derived classes count as subtrees too. A value without a class object is a leaf.
// MakeSubtree relies on this answering true for a plain QZ_TTree.
bool HoldsTree(QZ_TAny const& value) {
    QZ_TClass const* cls = value.ClassObject();
    return cls != nullptr && cls->HasSuperclass("QZ_TTree");
}

// The segments of a path: maximal runs of units other than the separator.
std::vector<QZ_TString> Segments(QZ_TString const& path, QZ_TUniChar const& separator) {
    // Leading, trailing and doubled separators yield no empty segments. With '/' as separator,
    // "/a//b/" has 6 units: the runs start at 1 and 4, giving "a" and "b", and the last separator
    // leaves start at 6, where nothing is added.
    std::vector<QZ_TString> segments;
    std::uint32_t const n = path.Length();
    // The units are compared as plain 16-bit numbers, which requires a QZ_TUniChar to occupy
    // exactly one unsigned short.
    auto const* units =
        reinterpret_cast<unsigned short const*>(static_cast<QZ_TUniChar const*>(path));
    unsigned short const sep = separator.Unit();
    std::uint32_t i = 0;
    while (i < n) {
        while (i < n && units[i] == sep) {
            ++i;
        }
        std::uint32_t const start = i;
        while (i < n && units[i] != sep) {
            ++i;
        }
        // False only when trailing separators, or nothing but separators, carried the scan to the
        // end of the path.
        if (i > start) {
            // A NUL unit belongs to the segment like any other unit.
            segments.push_back(QZ_TString::FromUnits(units + start, i - start));
        }
    }
    return segments;
}

}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(QZ_TTree, QZ_TObject, QZ_IPackable, QZ_IIteratable, QZ_IPrintable,
                        QZ_IHumanReadable)
QZ_IMPLEMENT_CLASS(QZ_TTreeIterationInfo, QZ_TObject, QZ_IIterationInfo)

bool QZ_TTree::QZ_Initialize() {
    QZ_TDataStream::RegisterSpecificType(kPackingCode, QZ_TTree::QZ_ClassObject());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Construction

QZ_TTreeTable* QZ_TTree::NewTable(unsigned int buckets) {
    // Zero asks for the default size; a table of no buckets would make BucketOf divide by zero.
    if (buckets == 0) {
        buckets = kDefaultBuckets;
    }
    return QZ_HashChain::NewTable<QZ_TTreeTable>(buckets);
}

QZ_TTree::QZ_TTree() : mTable(NewTable(kDefaultBuckets)) {}

QZ_TTree::QZ_TTree(unsigned int buckets) : mTable(NewTable(buckets)) {}

// Copies the entries into a table of its own size, which may differ from the other tree's, so a
// bucket index of one tree means nothing in the other.
QZ_TTree::QZ_TTree(QZ_TTree const& other, unsigned int buckets)
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IIteratable(),
      QZ_IPrintable(),
      QZ_IHumanReadable(),
      QZ_TObject(other),
      mTable(NewTable(buckets)) {
    try {
        CopyFrom(other);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the table, with
        // the entries copied so far, has to be released here.
        DeleteTable(mTable);
        throw;
    }
}

QZ_TTree::~QZ_TTree() {
    DeleteTable(mTable);
}

QZ_TTree& QZ_TTree::operator=(QZ_TTree const& other) {
    if (this != &other) {
        // Built aside first, so a failing copy leaves this tree as it was.
        QZ_TTree copy(other, other.mTable->mSize);
        // The old table leaves with the temporary and is released by its destructor. That happens
        // after the copying is done, so the right-hand side may even be a subtree stored inside
        // this tree. The bucket count of the other tree is taken over as well.
        std::swap(mTable, copy.mTable);
    }
    return *this;
}

void QZ_TTree::CopyFrom(QZ_TTree const& other) {
    QZ_HashChain::CopyStored(*this, other.mTable);
}

// Drops the chains but keeps the table and its bucket array, which QZ_Unpack and ReadFrom go on to
// fill.
void QZ_TTree::FreeEntries() {
    DeleteChains(*mTable);
}

unsigned int QZ_TTree::BucketCount() const {
    return mTable->mSize;
}

// ---------------------------------------------------------------------------------------------
// Lookup by one key

QZ_TTreeEntry* QZ_TTree::Find(QZ_IHashable const& key) const {
    // Only the one chain selected by the hash is searched, so keys that are identical by
    // QZ_IsIdent must also return equal hashes. Gives null when nothing matches, and a modifiable
    // entry although the method is const.
    return QZ_HashChain::FindInChain(
        mTable->mBuckets[BucketOf(key, mTable->mSize)],
        [&key](QZ_TTreeEntry const& entry) { return entry.mKey->QZ_IsIdent(key); });
}

// Takes ownership of the key at once: if hashing or allocating throws, the key is deleted here and
// callers need no cleanup. It does not look for duplicates, so a caller must have had null from
// Find for the same key; otherwise the tree would hold two entries for one key, the newer hiding
// the older.
QZ_TTreeEntry* QZ_TTree::Insert(QZ_IHashable* ownedKey) {
    QZ_TTreeEntry* entry;
    std::uint32_t bucket;
    try {
        bucket = BucketOf(*ownedKey, mTable->mSize);
        entry = new QZ_TTreeEntry{nullptr, ownedKey, QZ_TAny()};
    } catch (...) {
        delete ownedKey;
        throw;
    }
    QZ_HashChain::PushHead(*mTable, bucket, entry);
    return entry;
}

// Null means the entry is a leaf. The pointer leads into the entry's value and is good only until
// that value is replaced or the entry removed.
QZ_TTree* QZ_TTree::SubtreeOf(QZ_TTreeEntry* entry) const {
    if (!HoldsTree(entry->mValue)) {
        return nullptr;
    }
    return &QZ_DynamicCastTo<QZ_TTree>(entry->mValue);
}

// Overwrites whatever the entry held, so it is called only on entries that Insert has just
// created.
QZ_TTree& QZ_TTree::MakeSubtree(QZ_TTreeEntry* entry) {
    entry->mValue.Assign(new QZ_TTree());
    return *SubtreeOf(entry);
}

bool QZ_TTree::HasKey(QZ_IHashable const& key) const {
    return Find(key) != nullptr;
}

// Unlike operator[], this adds nothing for a missing key but returns null. The pointer refers to
// the stored value itself and ends with the entry.
QZ_TAny* QZ_TTree::ValueOfKey(QZ_IHashable const& key) {
    QZ_TTreeEntry* entry = Find(key);
    return entry != nullptr ? &entry->mValue : nullptr;
}

QZ_TAny const* QZ_TTree::ValueOfKey(QZ_IHashable const& key) const {
    QZ_TTreeEntry* entry = Find(key);
    return entry != nullptr ? &entry->mValue : nullptr;
}

// A missing key gets a new entry with an empty value, so merely reading through this form enlarges
// the tree. The key is cloned, leaving the caller's object independent of the stored one.
QZ_TAny& QZ_TTree::operator[](QZ_IHashable const& key) {
    if (QZ_TTreeEntry* entry = Find(key)) {
        return entry->mValue;
    }
    return Insert(AdoptKey(key.QZ_Clone(this)))->mValue;
}

// QZ_Move is called only when the key is missing; if an entry exists already, its stored key stays
// and the argument is left unmoved.
QZ_TAny& QZ_TTree::operator[](QZ_IHashable&& key) {
    if (QZ_TTreeEntry* entry = Find(key)) {
        return entry->mValue;
    }
    return Insert(AdoptKey(key.QZ_Move(this)))->mValue;
}

// A const tree cannot add the missing entry, so this form throws where the others insert.
QZ_TAny const& QZ_TTree::operator[](QZ_IHashable const& key) const {
    if (QZ_TTreeEntry* entry = Find(key)) {
        return entry->mValue;
    }
    QZ_THROW(QZ_ENoMatchingTreeKey);
}

// Finds or creates a subtree. A missing key gets a new empty tree, but an existing leaf is not
// overwritten: it raises QZ_EEntryIsNotASubtree. WalkPath and SubTreeOfKey inherit this behaviour
// for each segment they follow.
QZ_TTree& QZ_TTree::operator()(QZ_IHashable const& key) {
    if (QZ_TTreeEntry* entry = Find(key)) {
        if (QZ_TTree* subtree = SubtreeOf(entry)) {
            return *subtree;
        }
        QZ_THROW(QZ_EEntryIsNotASubtree);
    }
    return MakeSubtree(Insert(AdoptKey(key.QZ_Clone(this))));
}

QZ_TTree& QZ_TTree::operator()(QZ_IHashable&& key) {
    if (QZ_TTreeEntry* entry = Find(key)) {
        if (QZ_TTree* subtree = SubtreeOf(entry)) {
            return *subtree;
        }
        QZ_THROW(QZ_EEntryIsNotASubtree);
    }
    return MakeSubtree(Insert(AdoptKey(key.QZ_Move(this))));
}

// Keeps the two failures apart: QZ_ENoMatchingTreeKey for a missing key, QZ_EEntryIsNotASubtree
// for a key that holds a leaf.
QZ_TTree const& QZ_TTree::operator()(QZ_IHashable const& key) const {
    QZ_TTreeEntry* entry = Find(key);
    if (entry == nullptr) {
        QZ_THROW(QZ_ENoMatchingTreeKey);
    }
    if (QZ_TTree* subtree = SubtreeOf(entry)) {
        return *subtree;
    }
    QZ_THROW(QZ_EEntryIsNotASubtree);
}

// Goes through operator[], so a key already present keeps its entry and has its value replaced,
// even when that value is a whole subtree.
QZ_TTree& QZ_TTree::Add(QZ_IHashable const& key, QZ_TAny const& value) {
    (*this)[key] = value;
    return *this;
}

QZ_TTree& QZ_TTree::Add(QZ_IHashable&& key, QZ_TAny&& value) {
    (*this)[std::move(key)] = std::move(value);
    return *this;
}

QZ_TTree& QZ_TTree::Add(QZ_IHashable const& key, QZ_TAny&& value) {
    (*this)[key] = std::move(value);
    return *this;
}

QZ_TTree& QZ_TTree::Add(QZ_IHashable&& key, QZ_TAny const& value) {
    (*this)[std::move(key)] = value;
    return *this;
}

QZ_TTree& QZ_TTree::Remove(QZ_IHashable const& key) {
    // The address of the bucket head is passed so that the first entry of a chain can be unlinked
    // as well as a later one. A missing key gives null, and the call then changes nothing.
    QZ_TTreeEntry* const entry = QZ_HashChain::UnlinkFirst(
        &mTable->mBuckets[BucketOf(key, mTable->mSize)],
        [&key](QZ_TTreeEntry const& e) { return e.mKey->QZ_IsIdent(key); });
    if (entry != nullptr) {
        // The key argument may be this entry's own key: it is not used after this point.
        DeleteEntry(entry);
    }
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Whole-tree queries

bool QZ_TTree::IsEmpty() const {
    // Looks for the first entry that proves the tree is not empty: a leaf, or a subtree that is
    // not empty itself. A tree holding nothing but empty subtrees therefore counts as empty, in
    // line with Entries() returning 0.
    return FindStored(mTable, [this](QZ_TTreeEntry& entry) {
               QZ_TTree const* subtree = SubtreeOf(&entry);
               return subtree == nullptr || !subtree->IsEmpty();
           }) == nullptr;
}

// Counts leaves through all levels; a subtree adds its own leaves and not itself. For a=1, b={c,
// d, f} and e={} the result is 1 + 3 + 0 = 4, although this level has 3 entries.
unsigned int QZ_TTree::Entries() const {
    unsigned int n = 0;
    ForEachStored(mTable, [this, &n](QZ_TTreeEntry& entry) {
        QZ_TTree const* subtree = SubtreeOf(&entry);
        n += subtree != nullptr ? subtree->Entries() : 1;
    });
    return n;
}

// An empty tree and a tree of leaves only both have depth 1; each nested level adds one, so a
// subtree within a subtree makes 3.
unsigned int QZ_TTree::Depth() const {
    unsigned int deepest = 0;
    ForEachStored(mTable, [this, &deepest](QZ_TTreeEntry& entry) {
        if (QZ_TTree const* subtree = SubtreeOf(&entry)) {
            deepest = std::max(deepest, subtree->Depth());
        }
    });
    return 1 + deepest;
}

bool QZ_TTree::Contains(QZ_TAny const& value) const {
    return QZ_HashChain::FindValue(mTable, value) != nullptr;
}

// When several entries hold the value, the key of the one found first is returned. The reference
// is to the stored key and ends with its entry.
QZ_IHashable const& QZ_TTree::KeyOf(QZ_TAny const& value) const {
    QZ_TTreeEntry const* entry = QZ_HashChain::FindValue(mTable, value);
    if (entry == nullptr) {
        QZ_THROW(QZ_ENoMatchingTreeValue);
    }
    return *entry->mKey;
}

// ---------------------------------------------------------------------------------------------
// Paths

QZ_TTree& QZ_TTree::WalkPath(QZ_TString const& path, QZ_TUniChar const& separator,
                             QZ_TString& last) {
    // Follows every segment but the last and hands that one back for the caller to use as a key.
    // For "a/b/c" the loop enters "a" and "b", then last becomes "c". Missing subtrees on the way
    // are created, and a leaf on the way throws.
    std::vector<QZ_TString> segments = Segments(path, separator);
    QZ_TTree* tree = this;
    if (segments.empty()) {
        // A path without segments leaves the caller at this tree with an empty string as key.
        last = QZ_TString();
        return *tree;
    }
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        tree = &(*tree)(std::move(segments[i]));
    }
    last = std::move(segments.back());
    return *tree;
}

QZ_TTree const& QZ_TTree::WalkPath(QZ_TString const& path, QZ_TUniChar const& separator,
                                   QZ_TString& last) const {
    // The same walk without creating anything: a missing segment before the last throws
    // QZ_ENoMatchingTreeKey.
    std::vector<QZ_TString> segments = Segments(path, separator);
    QZ_TTree const* tree = this;
    if (segments.empty()) {
        last = QZ_TString();
        return *tree;
    }
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        tree = &(*tree)(static_cast<QZ_IHashable const&>(segments[i]));
    }
    last = std::move(segments.back());
    return *tree;
}

bool QZ_TTree::HasKey(QZ_TString const& path, QZ_TUniChar const& separator) const {
    // An empty path stands for this tree itself, which exists. A path made only of separators does
    // not take this exit; it is looked up as the empty key.
    if (path.Length() == 0) {
        return true;
    }
    QZ_TString last;
    // Only a missing last segment gives false. A missing or leaf segment before it ends in an
    // exception from the const walk.
    return WalkPath(path, separator, last).HasKey(last);
}

// Creates whatever the path lacks: the subtrees on the way and, through operator[], an empty value
// under the last segment.
QZ_TAny& QZ_TTree::operator()(QZ_TString const& path, QZ_TUniChar const& separator) {
    QZ_TString last;
    QZ_TTree& tree = WalkPath(path, separator, last);
    return tree[std::move(last)];
}

QZ_TAny const& QZ_TTree::operator()(QZ_TString const& path, QZ_TUniChar const& separator) const {
    QZ_TString last;
    QZ_TTree const& tree = WalkPath(path, separator, last);
    return tree[static_cast<QZ_IHashable const&>(last)];
}

// Null reports only that the last segment is missing. This form uses the non-const walk, so
// subtrees absent on the way are created even though it is a lookup.
QZ_TAny* QZ_TTree::ValueOfKey(QZ_TString const& path, QZ_TUniChar const& separator) {
    QZ_TString last;
    return WalkPath(path, separator, last).ValueOfKey(last);
}

// Here the const walk is used, so a gap before the last segment throws instead of returning null.
QZ_TAny const* QZ_TTree::ValueOfKey(QZ_TString const& path, QZ_TUniChar const& separator) const {
    QZ_TString last;
    return WalkPath(path, separator, last).ValueOfKey(last);
}

// Every segment is entered, the last included, so the result is always a tree; a path without
// segments gives this tree itself. Missing subtrees are created, and a leaf anywhere on the path
// throws.
QZ_TTree& QZ_TTree::SubTreeOfKey(QZ_TString const& path, QZ_TUniChar const& separator) {
    QZ_TTree* tree = this;
    for (QZ_TString& segment : Segments(path, separator)) {
        tree = &(*tree)(std::move(segment));
    }
    return *tree;
}

QZ_TTree const& QZ_TTree::SubTreeOfKey(QZ_TString const& path, QZ_TUniChar const& separator) const {
    QZ_TTree const* tree = this;
    for (QZ_TString const& segment : Segments(path, separator)) {
        tree = &(*tree)(static_cast<QZ_IHashable const&>(segment));
    }
    return *tree;
}

// The last segment need not exist, but the non-const walk creates missing subtrees before it. A
// subtree that loses its last entry here stays in its parent as an empty tree.
QZ_TTree& QZ_TTree::Remove(QZ_TString const& path, QZ_TUniChar const& separator) {
    QZ_TString last;
    WalkPath(path, separator, last).Remove(last);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Character-text forms: a temporary string, handed on.

bool QZ_TTree::HasKey(char const* key) const {
    // The cast selects the single-key overload explicitly, so the text is taken as one key and is
    // not split, whatever characters it contains. The temporary lives until the call returns.
    return HasKey(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
bool QZ_TTree::HasKey(char const* path, QZ_TUniChar const& separator) const {
    return HasKey(QZ_TString(path), separator);
}
QZ_TAny& QZ_TTree::operator[](char const* key) {
    // The temporary binds to the overload for expiring keys, so a missing key is moved into the
    // tree rather than cloned. The returned reference is to the stored value and does not depend
    // on the temporary.
    return (*this)[QZ_TString(key)];
}
QZ_TAny const& QZ_TTree::operator[](char const* key) const {
    return (*this)[static_cast<QZ_IHashable const&>(QZ_TString(key))];
}
QZ_TTree& QZ_TTree::operator()(char const* key) {
    return (*this)(QZ_TString(key));
}
QZ_TTree const& QZ_TTree::operator()(char const* key) const {
    return (*this)(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
QZ_TAny& QZ_TTree::operator()(char const* path, QZ_TUniChar const& separator) {
    return (*this)(QZ_TString(path), separator);
}
QZ_TAny const& QZ_TTree::operator()(char const* path, QZ_TUniChar const& separator) const {
    return (*this)(QZ_TString(path), separator);
}
QZ_TAny* QZ_TTree::ValueOfKey(char const* key) {
    // Any returned pointer leads into the tree, so it outlives the temporary key used for the
    // search.
    return ValueOfKey(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
QZ_TAny const* QZ_TTree::ValueOfKey(char const* key) const {
    return ValueOfKey(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
QZ_TAny* QZ_TTree::ValueOfKey(char const* path, QZ_TUniChar const& separator) {
    return ValueOfKey(QZ_TString(path), separator);
}
QZ_TAny const* QZ_TTree::ValueOfKey(char const* path, QZ_TUniChar const& separator) const {
    return ValueOfKey(QZ_TString(path), separator);
}
QZ_TTree& QZ_TTree::SubTreeOfKey(char const* path, QZ_TUniChar const& separator) {
    return SubTreeOfKey(QZ_TString(path), separator);
}
QZ_TTree const& QZ_TTree::SubTreeOfKey(char const* path, QZ_TUniChar const& separator) const {
    return SubTreeOfKey(QZ_TString(path), separator);
}
QZ_TTree& QZ_TTree::Add(char const* key, QZ_TAny const& value) {
    // The key is a temporary that can be moved in; the value still belongs to the caller and is
    // copied.
    return Add(QZ_TString(key), value);
}
QZ_TTree& QZ_TTree::Add(char const* key, QZ_TAny&& value) {
    return Add(QZ_TString(key), std::move(value));
}
QZ_TTree& QZ_TTree::Remove(char const* key) {
    return Remove(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
QZ_TTree& QZ_TTree::Remove(char const* path, QZ_TUniChar const& separator) {
    return Remove(QZ_TString(path), separator);
}

// The forms for 16-bit and wide text repeat the pattern of the char forms: searches cast to the
// const key, while calls that may insert pass the temporary for moving.
bool QZ_TTree::HasKey(unsigned short const* key) const {
    return HasKey(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
bool QZ_TTree::HasKey(wchar_t const* key) const {
    return HasKey(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
bool QZ_TTree::HasKey(unsigned short const* path, QZ_TUniChar const& separator) const {
    return HasKey(QZ_TString(path), separator);
}
bool QZ_TTree::HasKey(char16_t const* key) const {
    return HasKey(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
QZ_TAny& QZ_TTree::operator[](unsigned short const* key) {
    return (*this)[QZ_TString(key)];
}
QZ_TAny& QZ_TTree::operator[](wchar_t const* key) {
    return (*this)[QZ_TString(key)];
}
QZ_TAny& QZ_TTree::operator[](char16_t const* key) {
    return (*this)[QZ_TString(key)];
}
QZ_TAny const& QZ_TTree::operator[](char16_t const* key) const {
    return (*this)[static_cast<QZ_IHashable const&>(QZ_TString(key))];
}
QZ_TAny const& QZ_TTree::operator[](unsigned short const* key) const {
    return (*this)[static_cast<QZ_IHashable const&>(QZ_TString(key))];
}
QZ_TAny const& QZ_TTree::operator[](wchar_t const* key) const {
    return (*this)[static_cast<QZ_IHashable const&>(QZ_TString(key))];
}
QZ_TTree& QZ_TTree::operator()(unsigned short const* key) {
    return (*this)(QZ_TString(key));
}
QZ_TTree const& QZ_TTree::operator()(unsigned short const* key) const {
    return (*this)(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
QZ_TAny& QZ_TTree::operator()(unsigned short const* path, QZ_TUniChar const& separator) {
    return (*this)(QZ_TString(path), separator);
}
QZ_TAny const& QZ_TTree::operator()(unsigned short const* path,
                                    QZ_TUniChar const& separator) const {
    return (*this)(QZ_TString(path), separator);
}
QZ_TAny* QZ_TTree::ValueOfKey(unsigned short const* key) {
    return ValueOfKey(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
QZ_TAny* QZ_TTree::ValueOfKey(unsigned short const* path, QZ_TUniChar const& separator) {
    return ValueOfKey(QZ_TString(path), separator);
}
QZ_TAny const* QZ_TTree::ValueOfKey(unsigned short const* path,
                                    QZ_TUniChar const& separator) const {
    return ValueOfKey(QZ_TString(path), separator);
}
QZ_TTree& QZ_TTree::SubTreeOfKey(unsigned short const* path, QZ_TUniChar const& separator) {
    return SubTreeOfKey(QZ_TString(path), separator);
}
QZ_TTree const& QZ_TTree::SubTreeOfKey(unsigned short const* path,
                                       QZ_TUniChar const& separator) const {
    return SubTreeOfKey(QZ_TString(path), separator);
}
QZ_TTree& QZ_TTree::Add(unsigned short const* key, QZ_TAny const& value) {
    return Add(QZ_TString(key), value);
}
QZ_TTree& QZ_TTree::Add(unsigned short const* key, QZ_TAny&& value) {
    return Add(QZ_TString(key), std::move(value));
}
QZ_TTree& QZ_TTree::Remove(unsigned short const* key) {
    return Remove(static_cast<QZ_IHashable const&>(QZ_TString(key)));
}
QZ_TTree& QZ_TTree::Remove(unsigned short const* path, QZ_TUniChar const& separator) {
    return Remove(QZ_TString(path), separator);
}

// ---------------------------------------------------------------------------------------------
// Comparison and merging

bool QZ_TTree::operator==(QZ_TTree const& other) const {
    if (this == &other) {
        return true;
    }
    // The predicate picks out mismatches, so null means there are none. Entries are matched by key
    // and not by position, because equal trees may differ in bucket count and chain order.
    bool const allHere = FindStored(mTable, [&other](QZ_TTreeEntry& entry) {
                             QZ_TAny const* there = other.ValueOfKey(*entry.mKey);
                             return there == nullptr || !entry.mValue.QZ_IsIdent(*there);
                         }) == nullptr;
    if (!allHere) {
        return false;
    }
    // The first pass has compared the values of all keys stored here, so what remains is to find a
    // key that only the other tree has.
    return FindStored(other.mTable,
                      [this](QZ_TTreeEntry& entry) { return !HasKey(*entry.mKey); }) == nullptr;
}

// Tests whether this tree is contained in the other: each key must exist there with an identical
// value, except that subtrees need only be contained in turn. {a=1, s={x=1}} <= {a=1, b=2, s={x=1,
// y=2}} holds; the reverse fails on b. Two trees can also be such that neither contains the other.
bool QZ_TTree::operator<=(QZ_TTree const& other) const {
    return FindStored(mTable, [this, &other](QZ_TTreeEntry& entry) {
               QZ_TTreeEntry* there = other.Find(*entry.mKey);
               if (there == nullptr) {
                   return true;
               }
               // The other side decides the rule: where it has a subtree, a leaf here is a
               // mismatch; where it has a leaf, the values must be identical.
               if (QZ_TTree const* otherSubtree = other.SubtreeOf(there)) {
                   QZ_TTree const* subtree = SubtreeOf(&entry);
                   return subtree == nullptr || !(*subtree <= *otherSubtree);
               }
               return !entry.mValue.QZ_IsIdent(there->mValue);
           }) == nullptr;
}

bool QZ_TTree::operator>=(QZ_TTree const& other) const {
    return other <= *this;
}

QZ_TTree& QZ_TTree::operator+=(QZ_TTree const& other) {
    // Merging a tree into itself would change nothing, and leaving early avoids assigning to
    // entries while the same table is being traversed.
    if (this == &other) {
        return *this;
    }
    // Where both sides hold a subtree under a key, the two are merged; in every other case the
    // other tree's value replaces or adds to ours. {s={x=1}} += {s={y=2}, t=3} gives {s={x=1,
    // y=2}, t=3}.
    ForEachStored(other.mTable, [this, &other](QZ_TTreeEntry& entry) {
        if (QZ_TTree const* theirs = other.SubtreeOf(&entry)) {
            if (QZ_TTreeEntry* mine = Find(*entry.mKey)) {
                if (QZ_TTree* subtree = SubtreeOf(mine)) {
                    *subtree += *theirs;
                    // Leaves only the lambda for this entry; going on to the assignment would
                    // replace the merged subtree with a copy of theirs.
                    return;
                }
            }
        }
        (*this)[*entry.mKey] = entry.mValue;
    });
    return *this;
}

bool QZ_TTree::QZ_IsIdent(QZ_IPackable const& other) const {
    QZ_TTree const* tree = QZ_CastTo<QZ_TTree>(&other);
    return tree != nullptr && *this == *tree;
}

// ---------------------------------------------------------------------------------------------
// Packing

void QZ_TTree::QZ_Pack(QZ_IPacking& sink) const {
    // Counted here because Entries() would give the number of leaves in all levels, while the
    // reader needs the number of key and value pairs that follow at this level.
    unsigned int count = 0;
    ForEachStored(mTable, [&count](QZ_TTreeEntry&) { ++count; });
    sink << count;
    QZ_HashChain::PackStored(sink, mTable);
}

void QZ_TTree::QZ_Unpack(QZ_IUnpacking& source) {
    // The old content goes first, both because unpacking replaces it and because the bucket array
    // below can be exchanged only while no entry depends on its size.
    FreeEntries();
    unsigned int count = 0;
    source >> count;
    source.ExpectObjects(count);
    // The count comes from the data: it may enlarge the table, but only up to the cap.
    std::uint32_t const wanted = std::min<std::uint32_t>(count, kMaxUnpackBuckets);
    if (wanted > mTable->mSize) {
        // Allocated before the old array is freed, so a failing allocation leaves the table
        // intact. The old size is still needed to free the old array, hence mSize changes last.
        QZ_TTreeEntry** heads = QZ_HashChain::NewBuckets<QZ_TTreeEntry>(wanted);
        QZ_HashChain::FreeBuckets(mTable->mBuckets, mTable->mSize);
        mTable->mBuckets = heads;
        mTable->mSize = wanted;
    }
    for (unsigned int i = 0; i < count; ++i) {
        // The extracted key object belongs to this loop and is deleted on both the normal and the
        // failing way out.
        QZ_IPackable* object = source.Extract(true);
        if (object == nullptr) {
            QZ_THROW(QZ_EWrongPackedType);
        }
        try {
            QZ_IHashable& key = QZ_DynamicCastTo<QZ_IHashable>(*object);
            // For a new key the content moves into the tree, and the object left behind is deleted
            // below. If the data repeats a key, no second entry arises: the later value is
            // unpacked into the existing one.
            QZ_TAny& value = (*this)[std::move(key)];
            source >> static_cast<QZ_IPackable&>(value);
        } catch (...) {
            delete object;
            throw;
        }
        delete object;
    }
}

QZ_IPackable* QZ_TTree::QZ_Clone(void*) const {
    return new QZ_TTree(*this);
}

QZ_IIterationInfo* QZ_TTree::CreateIterationInfo() const {
    // The iteration info can change values and delete items, so it needs a non-const tree even
    // when it is obtained from a const one.
    return new QZ_TTreeIterationInfo(const_cast<QZ_TTree&>(*this));
}

// ---------------------------------------------------------------------------------------------
// Printed and text forms

std::ostream& QZ_TTree::PrintOn(std::ostream& out) const {
    out << "TREE\n";
    QZ_HashChain::PrintStored(out, mTable);
    return out;
}

void QZ_TTree::WriteTo(QZ_THumanReadableStream& stream) const {
    QZ_HashChain::WriteStored(stream, mTable);
}

bool QZ_TTree::ReadFrom(QZ_THumanReadableStream& stream) {
    // The old entries are gone before any text is read, so a failed reading does not bring them
    // back.
    FreeEntries();
    return QZ_HashChain::ReadStored(
        stream,
        [this](QZ_IInterface* object, QZ_IHashable* key, QZ_TAny& value) {
            // This callback serves keys that arrive as objects. The key is passed as const and
            // therefore cloned for a new entry, so the object can be deleted afterwards, whether
            // or not the assignment throws.
            try {
                (*this)[static_cast<QZ_IHashable const&>(*key)] = value;
            } catch (...) {
                delete object;
                throw;
            }
            delete object;
        },
        [this](QZ_TString& text, QZ_TAny& value) {
            (*this)[static_cast<QZ_IHashable&&>(text)] = std::move(value);
        });
}

bool QZ_TTree::QZ_HRMultiLine() const {
    // A tree without leaves, including one that holds only empty subtrees, does not count as
    // multi-line.
    return Entries() != 0;
}

// ---------------------------------------------------------------------------------------------
// Iteration, in iteration order: buckets from the first to the last, each chain from its head.

QZ_TTreeIterationInfo::QZ_TTreeIterationInfo()
    : mBeforeStart(true), mAfterEnd(true), mTree(nullptr), mBucket(0), mEntry(nullptr) {}

// The position is on the first entry at once, so no Next() is needed before reading; for an empty
// tree Start() sets both end flags.
QZ_TTreeIterationInfo::QZ_TTreeIterationInfo(QZ_TTree& tree)
    : mBeforeStart(false), mAfterEnd(false), mTree(&tree), mBucket(0), mEntry(nullptr) {
    Start();
}

// The copy stands on the same entry of the same tree, which neither of them owns. An entry must
// not be removed while another iteration info still stands on it.
QZ_TTreeIterationInfo::QZ_TTreeIterationInfo(QZ_TTreeIterationInfo const& other)
    : QZ_IInterface(),
      QZ_IIterationInfo(),
      QZ_TObject(),
      mBeforeStart(other.mBeforeStart),
      mAfterEnd(other.mAfterEnd),
      mTree(other.mTree),
      mBucket(other.mBucket),
      mEntry(other.mEntry) {}

// Catches a default-constructed object, which has no tree and must not reach the table functions.
void QZ_TTreeIterationInfo::CheckBound() const {
    if (mTree == nullptr) {
        QZ_THROW(QZ_EIteratorNotInitialized);
    }
}

// The flags decide as well as the pointer, so a position that has run off either end is rejected
// without relying on mEntry being null.
void QZ_TTreeIterationInfo::CheckOnEntry() const {
    if (mBeforeStart || mAfterEnd || mEntry == nullptr) {
        QZ_THROW(QZ_EIteratorOutOfBounds);
    }
}

QZ_IIterationInfo* QZ_TTreeIterationInfo::Clone() const {
    return new QZ_TTreeIterationInfo(*this);
}

QZ_IIterationInfo& QZ_TTreeIterationInfo::Start() {
    CheckBound();
    if (QZ_HashChain::FirstFrom(mTree->mTable, 0, mBucket, mEntry)) {
        mBeforeStart = mAfterEnd = false;
        return *this;
    }
    // An empty tree is before its start and after its end at once, so loops testing either flag
    // stop immediately.
    mEntry = nullptr;
    mBeforeStart = mAfterEnd = true;
    return *this;
}

// Moves onto the last entry, not behind it; only a further Next() sets mAfterEnd.
QZ_IIterationInfo& QZ_TTreeIterationInfo::End() {
    CheckBound();
    if (QZ_HashChain::Last(mTree->mTable, mBucket, mEntry)) {
        mBeforeStart = mAfterEnd = false;
        return *this;
    }
    mEntry = nullptr;
    mBeforeStart = mAfterEnd = true;
    return *this;
}

QZ_IIterationInfo& QZ_TTreeIterationInfo::Next() {
    CheckBound();
    // Tested before mBeforeStart because both are set for an empty tree, where the position must
    // simply stay.
    if (mAfterEnd) {
        return *this;
    }
    // From before the start the next entry is the first one. This also lets a loop continue after
    // DeleteItem has removed the first entry.
    if (mBeforeStart) {
        return Start();
    }
    if (!QZ_HashChain::StepForward(mTree->mTable, mBucket, mEntry)) {
        mAfterEnd = true;
    }
    return *this;
}

QZ_IIterationInfo& QZ_TTreeIterationInfo::Prev() {
    CheckBound();
    if (mBeforeStart) {
        return *this;
    }
    // Coming back from behind the end lands on the last entry, the mirror image of Next() from
    // before the start.
    if (mAfterEnd) {
        return End();
    }
    QZ_TTreeTable const* table = mTree->mTable;
    if (!QZ_HashChain::StepBack(table, mBucket, mEntry)) {
        mBeforeStart = true;
    }
    return *this;
}

bool QZ_TTreeIterationInfo::IsBeforeStart() const {
    return mBeforeStart;
}

bool QZ_TTreeIterationInfo::IsAfterEnd() const {
    return mAfterEnd;
}

// The reference is to the stored key itself. Changing its hash or identity through it would leave
// the entry in a bucket where Find no longer looks.
QZ_IPackable& QZ_TTreeIterationInfo::Key() {
    CheckOnEntry();
    return *mEntry->mKey;
}

QZ_TAny& QZ_TTreeIterationInfo::Value() {
    CheckOnEntry();
    return mEntry->mValue;
}

QZ_IIterationInfo& QZ_TTreeIterationInfo::DeleteItem() {
    CheckBound();
    CheckOnEntry();
    QZ_TTreeEntry* removed = mEntry;
    // Steps back while the entry is still linked, since its place in the chain is needed to find
    // the one before. With a, b, c and the position on b, this moves to a, b is removed, and
    // Next() reaches c. On a it moves before the start, and Next() then finds b.
    Prev();
    if (mBeforeStart) {
        // Nothing before it: the position holds no entry until the next move.
        mEntry = nullptr;
    }
    // Removal goes by key, which hits exactly this entry because a tree holds a key only once.
    mTree->Remove(*removed->mKey);
    return *this;
}
