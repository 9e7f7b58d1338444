// Nested dictionary: hashable keys to variants, where a variant holding a QZ_TTree makes its entry
// a subtree. Besides lookups by one key the tree is addressed by paths: a QZ_TString cut into keys
// at a separator, walked down through the subtrees. Empty segments do not exist, so doubled,
// leading and trailing separators change nothing; a path without segments names the empty key.
//
// The bucket count is fixed when the table is made (8 by default); the tree keeps no entry count,
// so Entries, IsEmpty and Depth walk the whole tree, subtrees included.
#ifndef QZ_TTREE_H
#define QZ_TTREE_H

#include <cstdint>
#include <iosfwd>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_titerator.h"
#include "qz_tobject.h"

class QZ_TAny;
class QZ_TString;
class QZ_TUniChar;
class QZ_THumanReadableStream;
class QZ_TTreeIterationInfo;

// Chain node and bucket table, private to the tree's source file.
struct QZ_TTreeEntry;
struct QZ_TTreeTable;

class QZ_TTree : public QZ_TObject,
                 public virtual QZ_IPackable,
                 public virtual QZ_IIteratable,
                 public virtual QZ_IPrintable,
                 public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TTree)

    static constexpr unsigned int kDefaultBuckets = 8;
    // Unpacking never makes more buckets than this, whatever count the data declares.
    static constexpr unsigned int kMaxUnpackBuckets = 8192;

    QZ_TTree();
    // 0 buckets means the default.
    explicit QZ_TTree(unsigned int buckets);
    QZ_TTree(QZ_TTree const& other, unsigned int buckets = 0);
    ~QZ_TTree() override;

    using QZ_IPackable::operator=;
    virtual QZ_TTree& operator=(QZ_TTree const& other);

    // Every entry a subtree that is itself empty (a tree without entries is empty).
    virtual bool IsEmpty() const;
    // Leaves, counted through all subtrees.
    virtual unsigned int Entries() const;
    // 1 plus the deepest subtree's depth.
    virtual unsigned int Depth() const;
    virtual bool HasKey(QZ_IHashable const& key) const;
    // An empty path is true at once; a missing intermediate segment throws QZ_ENoMatchingTreeKey.
    virtual bool HasKey(QZ_TString const& path, QZ_TUniChar const& separator) const;
    // This level only.
    virtual bool Contains(QZ_TAny const& value) const;
    // None throws QZ_ENoMatchingTreeValue.
    virtual QZ_IHashable const& KeyOf(QZ_TAny const& value) const;

    // The value of the key, made (default-constructed) when missing; the const form throws
    // QZ_ENoMatchingTreeKey instead.
    virtual QZ_TAny& operator[](QZ_IHashable const& key);
    virtual QZ_TAny& operator[](QZ_IHashable&& key);
    virtual QZ_TAny const& operator[](QZ_IHashable const& key) const;
    // The subtree of the key, made empty when missing; a leaf throws QZ_EEntryIsNotASubtree.
    virtual QZ_TTree& operator()(QZ_IHashable const& key);
    virtual QZ_TTree& operator()(QZ_IHashable&& key);
    virtual QZ_TTree const& operator()(QZ_IHashable const& key) const;
    // The value at the end of a path; the creating form makes missing subtrees and the value.
    virtual QZ_TAny& operator()(QZ_TString const& path, QZ_TUniChar const& separator);
    virtual QZ_TAny const& operator()(QZ_TString const& path, QZ_TUniChar const& separator) const;
    virtual QZ_TAny* ValueOfKey(QZ_IHashable const& key);
    virtual QZ_TAny const* ValueOfKey(QZ_IHashable const& key) const;
    virtual QZ_TAny* ValueOfKey(QZ_TString const& path, QZ_TUniChar const& separator);
    virtual QZ_TAny const* ValueOfKey(QZ_TString const& path, QZ_TUniChar const& separator) const;
    // Every segment, the last included, taken as a subtree; no segments gives this tree.
    virtual QZ_TTree& SubTreeOfKey(QZ_TString const& path, QZ_TUniChar const& separator);
    virtual QZ_TTree const& SubTreeOfKey(QZ_TString const& path,
                                         QZ_TUniChar const& separator) const;
    virtual QZ_TTree& Add(QZ_IHashable const& key, QZ_TAny const& value);
    virtual QZ_TTree& Add(QZ_IHashable&& key, QZ_TAny&& value);
    virtual QZ_TTree& Add(QZ_IHashable const& key, QZ_TAny&& value);
    virtual QZ_TTree& Add(QZ_IHashable&& key, QZ_TAny const& value);
    virtual QZ_TTree& Remove(QZ_IHashable const& key);
    // Makes missing intermediate subtrees, then removes the final key if present.
    virtual QZ_TTree& Remove(QZ_TString const& path, QZ_TUniChar const& separator);

    virtual bool operator==(QZ_TTree const& other) const;
    // This tree's leaves all stand, with identical values, at the same places in the other.
    virtual bool operator<=(QZ_TTree const& other) const;
    virtual bool operator>=(QZ_TTree const& other) const;

    // Text keys: the forms without a separator take the whole text as one key.
    virtual bool HasKey(char const* key) const;
    virtual bool HasKey(char const* path, QZ_TUniChar const& separator) const;
    virtual QZ_TAny& operator[](char const* key);
    virtual QZ_TAny const& operator[](char const* key) const;
    virtual QZ_TTree& operator()(char const* key);
    virtual QZ_TTree const& operator()(char const* key) const;
    virtual QZ_TAny& operator()(char const* path, QZ_TUniChar const& separator);
    virtual QZ_TAny const& operator()(char const* path, QZ_TUniChar const& separator) const;
    virtual QZ_TAny* ValueOfKey(char const* key);
    virtual QZ_TAny const* ValueOfKey(char const* key) const;
    virtual QZ_TAny* ValueOfKey(char const* path, QZ_TUniChar const& separator);
    virtual QZ_TAny const* ValueOfKey(char const* path, QZ_TUniChar const& separator) const;
    virtual QZ_TTree& SubTreeOfKey(char const* path, QZ_TUniChar const& separator);
    virtual QZ_TTree const& SubTreeOfKey(char const* path, QZ_TUniChar const& separator) const;
    virtual QZ_TTree& Add(char const* key, QZ_TAny const& value);
    virtual QZ_TTree& Add(char const* key, QZ_TAny&& value);
    virtual QZ_TTree& Remove(char const* key);
    virtual QZ_TTree& Remove(char const* path, QZ_TUniChar const& separator);

    virtual bool HasKey(unsigned short const* key) const;
    virtual bool HasKey(wchar_t const* key) const;
    virtual bool HasKey(unsigned short const* path, QZ_TUniChar const& separator) const;
    virtual bool HasKey(char16_t const* key) const;
    virtual QZ_TAny& operator[](unsigned short const* key);
    virtual QZ_TAny& operator[](wchar_t const* key);
    virtual QZ_TAny& operator[](char16_t const* key);
    virtual QZ_TAny const& operator[](char16_t const* key) const;
    virtual QZ_TAny const& operator[](unsigned short const* key) const;
    virtual QZ_TAny const& operator[](wchar_t const* key) const;
    virtual QZ_TTree& operator()(unsigned short const* key);
    virtual QZ_TTree const& operator()(unsigned short const* key) const;
    virtual QZ_TAny& operator()(unsigned short const* path, QZ_TUniChar const& separator);
    virtual QZ_TAny const& operator()(unsigned short const* path,
                                      QZ_TUniChar const& separator) const;
    virtual QZ_TAny* ValueOfKey(unsigned short const* key);
    virtual QZ_TAny* ValueOfKey(unsigned short const* path, QZ_TUniChar const& separator);
    virtual QZ_TAny const* ValueOfKey(unsigned short const* path,
                                      QZ_TUniChar const& separator) const;
    virtual QZ_TTree& SubTreeOfKey(unsigned short const* path, QZ_TUniChar const& separator);
    virtual QZ_TTree const& SubTreeOfKey(unsigned short const* path,
                                         QZ_TUniChar const& separator) const;
    virtual QZ_TTree& Add(unsigned short const* key, QZ_TAny const& value);
    virtual QZ_TTree& Add(unsigned short const* key, QZ_TAny&& value);
    virtual QZ_TTree& Remove(unsigned short const* key);
    virtual QZ_TTree& Remove(unsigned short const* path, QZ_TUniChar const& separator);

    // Leaves of the other tree replace or join ours; subtrees are merged key by key.
    virtual QZ_TTree& operator+=(QZ_TTree const& other);

    // QZ_IPackable: entry count of this level, then key and value of each entry.
    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;

    // QZ_IIteratable: this level only, subtrees being entries like the others.
    QZ_IIterationInfo* CreateIterationInfo() const override;

    // QZ_IPrintable
    std::ostream& PrintOn(std::ostream& out) const override;

    // QZ_IHumanReadable
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    bool QZ_HRMultiLine() const override;

    // The number of buckets of the table.
    unsigned int BucketCount() const;

    // Registers the class under packing code 73.
    static bool QZ_Initialize();

  private:
    friend class QZ_TTreeIterationInfo;

    static QZ_TTreeTable* NewTable(unsigned int buckets);
    void FreeEntries();
    void CopyFrom(QZ_TTree const& other);
    QZ_TTreeEntry* Find(QZ_IHashable const& key) const;
    // Links a new entry with a default value under a key object the tree takes over.
    QZ_TTreeEntry* Insert(QZ_IHashable* ownedKey);
    QZ_TTree* SubtreeOf(QZ_TTreeEntry* entry) const;
    QZ_TTree& MakeSubtree(QZ_TTreeEntry* entry);
    // Walks the intermediate segments of a path; the final segment is handed back.
    QZ_TTree& WalkPath(QZ_TString const& path, QZ_TUniChar const& separator, QZ_TString& last);
    QZ_TTree const& WalkPath(QZ_TString const& path, QZ_TUniChar const& separator,
                             QZ_TString& last) const;

    QZ_TTreeTable* mTable;
};

class QZ_TTreeIterationInfo : public QZ_TObject, public virtual QZ_IIterationInfo {
    QZ_CLASS(QZ_TTreeIterationInfo)

    // Unbound: both flags set, no tree; moves throw QZ_EIteratorNotInitialized.
    QZ_TTreeIterationInfo();
    explicit QZ_TTreeIterationInfo(QZ_TTree& tree);
    QZ_TTreeIterationInfo(QZ_TTreeIterationInfo const& other);
    QZ_TTreeIterationInfo& operator=(QZ_TTreeIterationInfo const&) = delete;
    ~QZ_TTreeIterationInfo() override = default;

    QZ_IIterationInfo* Clone() const override;
    QZ_IIterationInfo& Start() override;
    QZ_IIterationInfo& Next() override;
    QZ_IIterationInfo& Prev() override;
    QZ_IIterationInfo& End() override;
    bool IsBeforeStart() const override;
    bool IsAfterEnd() const override;
    QZ_IPackable& Key() override;
    QZ_TAny& Value() override;
    QZ_IIterationInfo& DeleteItem() override;

  private:
    void CheckBound() const;
    void CheckOnEntry() const;

    bool mBeforeStart;
    bool mAfterEnd;
    QZ_TTree* mTree;
    std::uint32_t mBucket;
    QZ_TTreeEntry* mEntry;
};

#endif
