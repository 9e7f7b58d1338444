/*
 * Tests QZ_TTree, a hash table with hashable objects as keys and QZ_TAny values, where a value may
 * itself be a tree. A path such as s/t/z walks down through these subtrees, and the tests settle
 * when a missing step is created and when it is an error. An environment initialises the classes
 * before the first test, and several tests start from the four leaves of SampleTree. Trees are
 * then merged, compared, packed, printed, written as text and iterated. At the end the packed and
 * text readers are given damaged input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "iteration_suite.h"
#include "qz_exceptions.h"
#include "qz_iprintable.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_titerator.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qz_ttime.h"
#include "qz_ttree.h"
#include "qz_tunichar.h"

#include "qz_roundtrip_test_support.h"

namespace {

// Google Test takes ownership of the environment, so it is created with new and must not be
// deleted here. It is registered while static objects are initialised, and SetUp then runs once
// before the first test.
class RegisterCodes : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(QZ_TAny::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TString::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TTree::QZ_ClassObject()->Initialize());
        // Found by name below; the library initialisation requests these the same way.
        ASSERT_TRUE(QZ_TTreeIterationInfo::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TInterval::QZ_ClassObject()->Initialize());
    }
};
::testing::Environment* const kCodes = ::testing::AddGlobalTestEnvironment(new RegisterCodes);

// A hashable key without printed or text form.
class TBareKey : public QZ_TObject, public virtual QZ_IHashable {
    QZ_CLASS(TBareKey)
    explicit TBareKey(int v = 0) : mValue(v) {}
    void QZ_Pack(QZ_IPacking& sink) const override { sink << mValue; }
    void QZ_Unpack(QZ_IUnpacking& source) override { source >> mValue; }
    QZ_IPackable* QZ_Clone(void*) const override { return new TBareKey(mValue); }
    // A key of another class makes the cast yield null, which counts as not identical, so keys of
    // different types can share one tree.
    bool QZ_IsIdent(QZ_IPackable const& other) const override {
        auto const* key = QZ_CastTo<TBareKey>(&other);
        return key != nullptr && key->mValue == mValue;
    }
    // Uses the same field as QZ_IsIdent, so identical keys hash alike and are looked for in the
    // same bucket. The argument plays no part.
    std::uint32_t QZ_HashValue(std::uint32_t) const override {
        return static_cast<std::uint32_t>(mValue);
    }
    int mValue;
};

}  // namespace

QZ_IMPLEMENT_CLASS(TBareKey, QZ_TObject, QZ_IHashable)

namespace {

QZ_TUniChar const kSlash('/');

using qztest::PackBody;
using qztest::ReadText;
using qztest::WriteText;

// a = 1, s/x = 2, s/y = 3, s/t/z = "deep"
class SampleTree : public ::testing::Test {
  protected:
    // Makes four leaves but just two keys at the top level, a and s, because the paths create s
    // and s/t on the way. Counts in the tests depend on which of the two is meant.
    void SetUp() override {
        mTree.Add("a", QZ_TAny(1));
        mTree("s/x", kSlash) = QZ_TAny(2);
        mTree("s/y", kSlash) = QZ_TAny(3);
        mTree("s/t/z", kSlash) = QZ_TAny("deep");
    }
    QZ_TTree mTree;
};

TEST(TreeClass, CreatedByNameWithItsInterfacesAndCode) {
    QZ_TClass const* cls = QZ_TClass::FindClass("QZ_TTree");
    ASSERT_EQ(cls, QZ_TTree::QZ_ClassObject());
    std::unique_ptr<QZ_TObject> created(cls->CreateInstance());
    auto* tree = QZ_CastTo<QZ_TTree>(created.get());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->BucketCount(), 8u);
    for (char const* name :
         {"QZ_IPackable", "QZ_IIteratable", "QZ_IPrintable", "QZ_IHumanReadable"}) {
        EXPECT_TRUE(tree->HasInterface(name)) << name;
    }
    // The same number opens a packed tree as 0x49 in the byte test below, so it is part of the
    // stored format and cannot change freely.
    EXPECT_EQ(QZ_TDataStream::RegisteredType(73), cls);
    EXPECT_TRUE(QZ_TTreeIterationInfo::QZ_ClassObject()->Implements("QZ_IIterationInfo"));
}

TEST(Tree, NewTreesAndTheirBuckets) {
    EXPECT_EQ(QZ_TTree().BucketCount(), 8u);
    EXPECT_EQ(QZ_TTree(0).BucketCount(), 8u);
    EXPECT_EQ(QZ_TTree(3).BucketCount(), 3u);
    // Forty entries in three buckets put at least 14 into one of them, so lookups here have to
    // follow long chains.
    QZ_TTree three(3);
    for (int i = 0; i < 40; ++i) {
        three.Add(QZ_TString::Format("k%d", i), QZ_TAny(i));
    }
    EXPECT_EQ(three.BucketCount(), 3u);  // no growth on insertion
    EXPECT_EQ(three.Entries(), 40u);
    // A copy made with 0 buckets gets the default of 8, while assignment takes over the 3 of its
    // source.
    EXPECT_EQ(QZ_TTree(three, 0).BucketCount(), 8u);
    QZ_TTree assigned;
    assigned = three;
    EXPECT_EQ(assigned.BucketCount(), 3u);
    EXPECT_TRUE(assigned == three);

    QZ_TTree empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.Entries(), 0u);
    // Depth counts the tree itself, so it is 1 even without entries.
    EXPECT_EQ(empty.Depth(), 1u);
    EXPECT_FALSE(empty.QZ_HRMultiLine());
}

TEST_F(SampleTree, PathsIgnoreEmptySegments) {
    char const* const samePlace[] = {"s/t/z", "s//t/z", "/s/t/z", "s/t/z/", "//s///t//z//"};
    for (char const* path : samePlace) {
        SCOPED_TRACE(path);
        // The const view selects the overloads that only look up. The non-const call below may
        // create what is missing, so the count of 4 after the loop shows that each spelling of the
        // path found the existing leaf.
        QZ_TTree const& constTree = mTree;
        EXPECT_TRUE(constTree.HasKey(path, kSlash));
        QZ_TAny const* value = constTree.ValueOfKey(path, kSlash);
        ASSERT_NE(value, nullptr);
        EXPECT_TRUE(*value == QZ_TAny("deep"));
        EXPECT_TRUE(constTree(path, kSlash) == QZ_TAny("deep"));
        EXPECT_TRUE(mTree(path, kSlash) == QZ_TAny("deep"));
    }
    EXPECT_EQ(mTree.Entries(), 4u);
    EXPECT_EQ(&mTree.SubTreeOfKey("//s/t/", kSlash), &mTree.SubTreeOfKey("s/t", kSlash));
    EXPECT_EQ(&mTree.SubTreeOfKey("", kSlash), &mTree);
    EXPECT_EQ(&mTree.SubTreeOfKey("///", kSlash), &mTree);
}

// A NUL unit is part of a segment like any other unit: "a\0b/c" names key "a\0b", then "c".
TEST(Tree, PathSegmentsKeepEmbeddedNulUnits) {
    unsigned short const units[] = {u'a', 0, u'b', u'/', u'c'};
    QZ_TString const path = QZ_TString::FromUnits(units, 5);
    ASSERT_EQ(path.Length(), 5u);
    QZ_TTree tree;
    tree(path, kSlash) = QZ_TAny(1);
    // The length is passed explicitly, since reading up to the first zero unit would shorten the
    // key to "a", which a check below rules out.
    QZ_TString const first = QZ_TString::FromUnits(units, 3);
    EXPECT_TRUE(tree.HasKey(first));
    EXPECT_FALSE(tree.HasKey("a"));
    EXPECT_TRUE(tree.HasKey(path, kSlash));
    EXPECT_TRUE(tree.SubTreeOfKey(first, kSlash).HasKey("c"));
    EXPECT_EQ(tree.Entries(), 1u);
}

// Bytes written out by hand from the format, not by the library: "b" (bucket 98 % 8 = 2) holds
// a subtree {"c": 2}, "a" (bucket 1) the int 1; buckets are written from the last down.
TEST(Tree, PackedBytesOfANestedTreeAreTheGoldenOnes) {
    // Packing and unpacking are both held against the same fixed bytes. An error made alike in
    // both directions would survive a round trip, but not this comparison.
    QZ_TTree tree;
    tree.Add("a", QZ_TAny(1));
    tree("b/c", kSlash) = QZ_TAny(2);
    std::vector<unsigned char> const golden = {
        0x49, 0x07, 0x00, 0x00, 0x00, 0x02,                                            // tree, 2
        0x41, 0x07, 0x00, 0x00, 0x00, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x02, 0x00, 0x62,  // "b"
        0x40, 0x05, 0x12,                                                              // object
        0x49, 0x07, 0x00, 0x00, 0x00, 0x01,                                            // tree, 1
        0x41, 0x07, 0x00, 0x00, 0x00, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x02, 0x00, 0x63,  // "c"
        0x40, 0x05, 0x04, 0x03, 0x00, 0x00, 0x00, 0x02,                                // 2
        0x41, 0x07, 0x00, 0x00, 0x00, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x02, 0x00, 0x61,  // "a"
        0x40, 0x05, 0x04, 0x03, 0x00, 0x00, 0x00, 0x01,                                // 1
    };
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    data << static_cast<QZ_IPackable const&>(tree);
    EXPECT_EQ(std::vector<unsigned char>(memory.Data(), memory.Data() + memory.Size()), golden);
    // The stream takes a pointer to mutable bytes and golden is const, hence the cast; this stream
    // is used for reading only.
    QZ_TMemoryStream in(const_cast<unsigned char*>(golden.data()),
                        static_cast<std::uint32_t>(golden.size()),
                        static_cast<std::uint32_t>(golden.size()));
    QZ_TDataStream reader(in);
    QZ_TTree back;
    reader >> static_cast<QZ_IPackable&>(back);
    EXPECT_TRUE(back == tree);
}

TEST_F(SampleTree, EmptyPathAndSeparatorsOnly) {
    QZ_TTree const& constTree = mTree;
    EXPECT_TRUE(constTree.HasKey("", kSlash));      // true at once
    // With nothing but separators, the last key is the empty string, and it is looked up like any
    // other. It is absent until the assignment below creates it, which raises Entries from 4 to 5.
    EXPECT_FALSE(constTree.HasKey("///", kSlash));  // is "" a key?
    EXPECT_EQ(constTree.ValueOfKey("/", kSlash), nullptr);
    mTree("//", kSlash) = QZ_TAny(7);  // the empty key of this level
    EXPECT_TRUE(constTree.HasKey("///", kSlash));
    EXPECT_TRUE(constTree[""] == QZ_TAny(7));
    EXPECT_EQ(mTree.Entries(), 5u);
}

TEST(Tree, CreatingPathMakesEverySubtree) {
    QZ_TTree tree;
    QZ_TAny& leaf = tree("k1/k2/k3", kSlash);
    // The new leaf has no value yet but already counts as an entry. The depth of 3 is made up of
    // the root, k1 and k2.
    EXPECT_EQ(leaf.Type(), QZ_TAny::kIllegal);
    EXPECT_TRUE(tree.HasKey("k1/k2/k3", kSlash));
    EXPECT_EQ(tree.Entries(), 1u);
    EXPECT_EQ(tree.Depth(), 3u);
    EXPECT_FALSE(tree.IsEmpty());
    EXPECT_TRUE(tree.QZ_HRMultiLine());
    // The call with one key goes down into a subtree, while the index operator returns the value
    // under a key. Both give references to the stored objects, as the compared addresses show.
    QZ_TTree& k2 = tree("k1")("k2");
    EXPECT_EQ(&k2, &tree.SubTreeOfKey("k1/k2", kSlash));
    EXPECT_EQ(&k2["k3"], &leaf);
}

TEST(Tree, RemoveAndValueOfKeyAlongMissingSubtrees) {
    QZ_TTree tree;
    QZ_TTree const& constTree = tree;
    // A const tree cannot create a and a/b, so a path through them throws. The non-const calls
    // further down create such subtrees instead, even when they are only Remove or ValueOfKey.
    EXPECT_THROW(constTree.ValueOfKey("a/b/c", kSlash), QZ_ENoMatchingTreeKey);
    EXPECT_THROW(constTree.HasKey("a/b/c", kSlash), QZ_ENoMatchingTreeKey);
    EXPECT_THROW(constTree("a/b/c", kSlash), QZ_ENoMatchingTreeKey);
    EXPECT_THROW(constTree.SubTreeOfKey("a", kSlash), QZ_ENoMatchingTreeKey);
    EXPECT_THROW(constTree["a"], QZ_ENoMatchingTreeKey);
    EXPECT_THROW(constTree("a"), QZ_ENoMatchingTreeKey);
    EXPECT_FALSE(constTree.HasKey("c", kSlash));  // a missing final key is no error
    EXPECT_EQ(constTree.ValueOfKey("c", kSlash), nullptr);

    tree.Remove("a/b/c", kSlash);
    EXPECT_TRUE(tree.HasKey("a/b", kSlash));  // made empty on the way
    EXPECT_FALSE(tree.HasKey("a/b/c", kSlash));
    // IsEmpty looks for leaves and not for keys: a holds b and b holds nothing, so the tree is
    // empty although its depth is 3.
    EXPECT_TRUE(tree.IsEmpty());
    EXPECT_EQ(tree.Depth(), 3u);
    EXPECT_EQ(tree.ValueOfKey("x/y/z", kSlash), nullptr);
    EXPECT_TRUE(tree.HasKey("x/y", kSlash));

    tree("a/b/c", kSlash) = QZ_TAny(1);
    tree.Remove("/a/b/c/", kSlash);
    EXPECT_FALSE(tree.HasKey("a/b/c", kSlash));
    tree.Remove("a");
    EXPECT_FALSE(tree.HasKey("a"));
    tree.Remove("not there");
    EXPECT_TRUE(tree.HasKey("x"));
}

TEST_F(SampleTree, LeavesAreNotSubtrees) {
    // The copy shows that none of the failing calls changes the tree, not even the non-const ones,
    // which create missing subtrees elsewhere.
    QZ_TTree const before(mTree);
    EXPECT_THROW(mTree("a"), QZ_EEntryIsNotASubtree);
    EXPECT_THROW(static_cast<QZ_TTree const&>(mTree)("a"), QZ_EEntryIsNotASubtree);
    EXPECT_THROW(mTree("a/b", kSlash), QZ_EEntryIsNotASubtree);
    EXPECT_THROW(mTree.SubTreeOfKey("s/x", kSlash), QZ_EEntryIsNotASubtree);
    EXPECT_THROW(mTree.Remove("a/b", kSlash), QZ_EEntryIsNotASubtree);
    EXPECT_THROW(mTree.HasKey("a/b", kSlash), QZ_EEntryIsNotASubtree);
    EXPECT_TRUE(mTree == before);
    try {
        mTree("a");
    } catch (QZ_EEntryIsNotASubtree const& e) {
        EXPECT_TRUE(e.QZ_ExceptionFile() == "QZTypes/Private/Source/qz_ttree");
        EXPECT_TRUE(e.QZ_Message() == "QZ_EEntryIsNotASubtree");
    }
}

TEST_F(SampleTree, AddReplacesAndWholeTreeCounts) {
    mTree.Add("a", QZ_TAny(10));
    EXPECT_EQ(mTree.Entries(), 4u);
    EXPECT_TRUE(mTree["a"] == QZ_TAny(10));
    QZ_TAny moved(11);
    mTree.Add("b", std::move(moved));
    EXPECT_EQ(mTree.Entries(), 5u);
    EXPECT_EQ(mTree.Depth(), 3u);
    EXPECT_TRUE(mTree.Contains(QZ_TAny(11)));
    EXPECT_FALSE(mTree.Contains(QZ_TAny(2)));  // this level only
    EXPECT_TRUE(mTree.KeyOf(QZ_TAny(11)).QZ_IsIdent(QZ_TString("b")));
    EXPECT_THROW(mTree.KeyOf(QZ_TAny(2)), QZ_ENoMatchingTreeValue);

    QZ_TTree hollow;
    // On a non-const tree both calls create what is missing. p, p/q and r have no leaves, so
    // Entries stays 0, but the root, p and q still give a depth of 3.
    hollow.SubTreeOfKey("p/q", kSlash);
    hollow("r");
    EXPECT_TRUE(hollow.IsEmpty());
    EXPECT_EQ(hollow.Entries(), 0u);
    EXPECT_FALSE(hollow.QZ_HRMultiLine());
    EXPECT_EQ(hollow.Depth(), 3u);
}

TEST(Tree, EveryTextTypeNamesTheSameKey) {
    // unsigned short, char16_t and wchar_t are distinct types in C++, so each form of text is
    // tried separately and must lead to the same key. The final 0 ends the string.
    unsigned short const ushortKey[] = {'k', 0};
    unsigned short const ushortPath[] = {'s', '/', 'k', 0};
    QZ_TTree tree;
    tree.Add(ushortKey, QZ_TAny(1));
    QZ_TTree const& c = tree;
    EXPECT_TRUE(c.HasKey("k"));
    EXPECT_TRUE(c.HasKey(u"k"));
    EXPECT_TRUE(c.HasKey(L"k"));
    EXPECT_TRUE(c.HasKey(ushortKey));
    EXPECT_TRUE(c.HasKey(QZ_TString("k")));
    EXPECT_TRUE(c[u"k"] == QZ_TAny(1));
    EXPECT_TRUE(c[L"k"] == QZ_TAny(1));
    EXPECT_TRUE(c[ushortKey] == QZ_TAny(1));
    EXPECT_EQ(&tree[L"k"], &tree[u"k"]);
    EXPECT_EQ(&tree[ushortKey], &tree["k"]);
    EXPECT_EQ(tree.ValueOfKey(ushortKey), c.ValueOfKey("k"));

    tree(ushortPath, kSlash) = QZ_TAny(2);
    EXPECT_TRUE(c.HasKey(ushortPath, kSlash));
    EXPECT_TRUE(c("s/k", kSlash) == QZ_TAny(2));
    EXPECT_TRUE(c(ushortPath, kSlash) == QZ_TAny(2));
    EXPECT_EQ(c.ValueOfKey(ushortPath, kSlash), tree.ValueOfKey("s/k", kSlash));
    EXPECT_EQ(&c.SubTreeOfKey("s", kSlash), &tree("s"));
    unsigned short const ushortS[] = {'s', 0};
    EXPECT_EQ(&tree(ushortS), &c(ushortS));
    EXPECT_EQ(&tree.SubTreeOfKey(ushortS, kSlash), &tree("s"));
    tree.Remove(ushortPath, kSlash);
    EXPECT_FALSE(c.HasKey("s/k", kSlash));
    tree.Add(ushortKey, QZ_TAny(3));
    tree.Remove(ushortKey);
    EXPECT_FALSE(c.HasKey("k"));
    // The subtree s is still present, but it has lost its only leaf, and an empty subtree adds
    // nothing to the count.
    EXPECT_EQ(tree.Entries(), 0u);
}

TEST(Tree, MergingLeavesAndSubtrees) {
    QZ_TTree mine;
    mine("keep/a", kSlash) = QZ_TAny(1);
    mine("both/x", kSlash) = QZ_TAny(1);
    mine("both/y", kSlash) = QZ_TAny(1);
    mine("gone/q", kSlash) = QZ_TAny(1);  // a subtree that a leaf replaces
    mine["leaf"] = QZ_TAny(1);            // a leaf that a subtree replaces

    QZ_TTree theirs;
    theirs("both/y", kSlash) = QZ_TAny(2);
    theirs("both/z", kSlash) = QZ_TAny(2);
    theirs["gone"] = QZ_TAny(2);
    theirs("leaf/w", kSlash) = QZ_TAny(2);
    theirs["new"] = QZ_TAny(2);

    // Where both sides have a subtree under a key, the merge goes down into it; otherwise the
    // right side's entry replaces the left one. So both ends with x = 1, y = 2 and z = 2, and with
    // keep/a, gone, leaf/w and new that makes seven leaves.
    mine += theirs;
    QZ_TTree const& c = mine;
    EXPECT_TRUE(c("keep/a", kSlash) == QZ_TAny(1));
    EXPECT_TRUE(c("both/x", kSlash) == QZ_TAny(1));
    EXPECT_TRUE(c("both/y", kSlash) == QZ_TAny(2));
    EXPECT_TRUE(c("both/z", kSlash) == QZ_TAny(2));
    EXPECT_TRUE(c["gone"] == QZ_TAny(2));
    EXPECT_TRUE(c("leaf/w", kSlash) == QZ_TAny(2));
    EXPECT_TRUE(c["new"] == QZ_TAny(2));
    EXPECT_EQ(mine.Entries(), 7u);
    EXPECT_TRUE(theirs <= mine);
    EXPECT_FALSE(mine <= theirs);
    // The merged-in subtree is a copy.
    theirs("leaf/w", kSlash) = QZ_TAny(9);
    EXPECT_TRUE(c("leaf/w", kSlash) == QZ_TAny(2));

    // Source and target are one object here, so the merge must not disturb the entries it is
    // reading.
    mine += mine;
    EXPECT_EQ(mine.Entries(), 7u);
}

TEST_F(SampleTree, ComparisonHoldsAllLeaves) {
    QZ_TTree const copy(mTree);
    // a <= b holds when each leaf of a is found in b under the same path with an equal value.
    // Extra leaves in b do no harm to <=, but they make == fail in either order.
    EXPECT_TRUE(mTree <= mTree);
    EXPECT_TRUE(mTree == copy);
    EXPECT_TRUE(copy == mTree);
    std::unique_ptr<QZ_IPackable> clone(mTree.QZ_Clone(nullptr));
    EXPECT_TRUE(mTree.QZ_IsIdent(*clone));
    EXPECT_FALSE(mTree.QZ_IsIdent(QZ_TAny(1)));

    QZ_TTree bigger(mTree);
    bigger("s/t/w", kSlash) = QZ_TAny(5);
    EXPECT_TRUE(mTree <= bigger);
    EXPECT_TRUE(bigger >= mTree);
    EXPECT_FALSE(bigger <= mTree);
    EXPECT_FALSE(mTree == bigger);
    EXPECT_FALSE(bigger == mTree);

    QZ_TTree changed(mTree);
    changed("s/x", kSlash) = QZ_TAny(2LL);  // another type is another value
    EXPECT_FALSE(mTree <= changed);
    EXPECT_FALSE(mTree == changed);

    QZ_TTree leafOverSubtree;
    leafOverSubtree["s"] = QZ_TAny(1);
    QZ_TTree subtreeHere;
    subtreeHere("s/x", kSlash) = QZ_TAny(1);
    // A leaf and a subtree under the same key do not match, whichever side holds which.
    EXPECT_FALSE(subtreeHere <= leafOverSubtree);
    EXPECT_FALSE(leafOverSubtree <= subtreeHere);
    QZ_TTree hollow;
    hollow("s");
    EXPECT_TRUE(hollow <= subtreeHere);  // an empty subtree holds no leaves
}

TEST_F(SampleTree, PackedRoundTripAndBytes) {
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    // Streaming as a QZ_IPackable puts the class code before the body, which QZ_Pack alone leaves
    // out. The count after it is 2 and not 4, because it covers this level only; the subtree s
    // packs its own count.
    data << static_cast<QZ_IPackable const&>(mTree);
    std::vector<unsigned char> const bytes(memory.Data(), memory.Data() + memory.Size());
    ASSERT_GE(bytes.size(), 7u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 7),
              (std::vector<unsigned char>{73, 7, 0, 0, 0, 2, 65}));

    memory.Seek(0);
    QZ_TTree back;
    back.Add("old", QZ_TAny(1));
    data >> static_cast<QZ_IPackable&>(back);
    EXPECT_TRUE(back == mTree);
    EXPECT_FALSE(back.HasKey("old"));

    memory.Seek(0);
    // No target is given here: Extract builds the object from the class code in the data, and the
    // unique_ptr takes charge of deleting it.
    std::unique_ptr<QZ_IPackable> extracted(data.Extract(true));
    ASSERT_NE(extracted, nullptr);
    EXPECT_TRUE(mTree.QZ_IsIdent(*extracted));
}

TEST(Tree, UnpackingEnlargesTheBucketsUpToACap) {
    QZ_TTree twenty;
    for (int i = 0; i < 20; ++i) {
        twenty.Add(QZ_TString::Format("key %d", i), QZ_TAny(i));
    }
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    twenty.QZ_Pack(data);
    memory.Seek(0);
    QZ_TTree back;
    back.QZ_Unpack(data);
    // The source still has its 8 buckets, so the 20 come from the number of entries in the data,
    // not from the tree that was packed.
    EXPECT_EQ(back.BucketCount(), 20u);
    EXPECT_TRUE(back == twenty);

    // Five bytes that declare four thousand million entries.
    unsigned char hostile[] = {7, 0xFF, 0xFF, 0xFF, 0xFF};
    QZ_TMemoryStream memory2(hostile, sizeof hostile, sizeof hostile);
    QZ_TDataStream data2(memory2);
    QZ_TTree victim;
    // The bucket array is sized from the declared count before the first entry is read, but never
    // above kMaxUnpackBuckets. The data then ends at once, which leaves an empty tree with the
    // array at that limit.
    EXPECT_THROW(victim.QZ_Unpack(data2), QZ_EException);
    EXPECT_EQ(victim.BucketCount(), QZ_TTree::kMaxUnpackBuckets);
    EXPECT_TRUE(victim.IsEmpty());

    // A smaller tree keeps its own larger bucket array.
    QZ_TTree wide(100);
    memory.Seek(0);
    wide.QZ_Unpack(data);
    EXPECT_EQ(wide.BucketCount(), 100u);
}

TEST(Tree, UnpackingRejectsKeysThatAreNoKeys) {
    {
        QZ_TMemoryStream memory;
        QZ_TDataStream data(memory);
        // The body is put together by hand, a count followed by pairs of key and value, since Add
        // takes hashable keys. A caller that catches the exception has to expect a partly filled
        // tree.
        data << 2u;
        data << static_cast<QZ_IPackable const&>(QZ_TString("first"));
        data << static_cast<QZ_IPackable const&>(QZ_TAny(1));
        data << static_cast<QZ_IPackable const&>(QZ_TInterval(1, 2));  // not hashable
        data << static_cast<QZ_IPackable const&>(QZ_TAny(2));
        memory.Seek(0);
        QZ_TTree tree;
        EXPECT_THROW(tree.QZ_Unpack(data), QZ_EIllegalCast);
        EXPECT_TRUE(tree.HasKey("first"));  // entries read before stay
        EXPECT_EQ(tree.Entries(), 1u);
    }
    {
        QZ_TMemoryStream memory;
        QZ_TDataStream data(memory);
        data << 1u;
        data.WriteNull();
        data << static_cast<QZ_IPackable const&>(QZ_TAny(2));
        memory.Seek(0);
        QZ_TTree tree;
        EXPECT_THROW(tree.QZ_Unpack(data), QZ_EWrongPackedType);
        EXPECT_TRUE(tree.IsEmpty());
    }
}

TEST(Tree, PrintedForm) {
    // The indentation is shared by all printing, so the test sets its starting value. The last
    // check shows that printing a nested tree puts it back to 0.
    QZ_IPrintable::SetIndentation(0);
    QZ_TTree tree;
    tree.Add("a", QZ_TAny(1));
    std::ostringstream out;
    tree.PrintOn(out);
    EXPECT_EQ(out.str(), "TREE\n{\n  [a] = 1\n}");

    QZ_TTree bare;
    bare.Add(TBareKey(4), QZ_TAny(2));
    std::ostringstream bareOut;
    bare.PrintOn(bareOut);
    EXPECT_EQ(bareOut.str(), "TREE\n{\n  [<NON-PRINTABLE>] = 2\n}");

    QZ_TTree nested;
    nested("s");
    std::ostringstream nestedOut;
    nested.PrintOn(nestedOut);
    EXPECT_EQ(nestedOut.str(), "TREE\n{\n  [s] = TREE\n      {\n      }\n}");
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);
}

TEST_F(SampleTree, TextFormRoundTrip) {
    QZ_TTree single;
    single.Add("a", QZ_TAny(1));
    EXPECT_EQ(WriteText(single), "QZ_TTree {\n  [ \"a\" ] = 1\n}");

    std::string const text = WriteText(mTree);
    QZ_TTree back;
    back.Add("old", QZ_TAny(1));
    ReadText(text, back);
    EXPECT_TRUE(back == mTree) << text;

    ReadText("QZ_TTree { }", back);
    EXPECT_TRUE(back.IsEmpty());
    ReadText("QZ_TTree {[\"k\"]=5}", back);
    EXPECT_TRUE(back["k"] == QZ_TAny(5));

    // A key without a text form is written as its packed bytes and read back from them.
    QZ_TTree bare;
    bare.Add(TBareKey(4), QZ_TAny(2));
    QZ_TTree bareBack;
    ReadText(WriteText(bare), bareBack);
    EXPECT_TRUE(bareBack == bare) << WriteText(bare);
}

TEST(Tree, TextFormSyntaxErrors) {
    char const* const bad[] = {
        "QZ_TTree { x }", "QZ_TTree { [ \"a\" = 1 }", "QZ_TTree { [ \"a\" ] 1 }",
        "QZ_TTree { [ QZ_TInterval { 1.5 } ] = 1 }",  // not hashable
    };
    for (char const* text : bad) {
        SCOPED_TRACE(text);
        QZ_TTree tree;
        EXPECT_THROW(ReadText(text, tree), QZ_EHRSyntaxError);
    }
    // An entry is stored as soon as it is complete, so the missing bracket in the second one
    // leaves a in the tree. A caller who wants all or nothing must read into a separate tree
    // first.
    QZ_TTree tree;
    EXPECT_THROW(ReadText("QZ_TTree { [ \"a\" ] = 1 [ \"b\" = 2 }", tree), QZ_EHRSyntaxError);
    EXPECT_TRUE(tree.HasKey("a"));
}

// ---------------------------------------------------------------------------------------------
// Iteration

TEST_F(SampleTree, IterationCoversThisLevelOnly) {
    // The walk follows the buckets and not the order of insertion, so the keys are sorted before
    // they are compared.
    std::vector<std::string> keys;
    for (QZ_TConstIterator it(mTree); !it.IsDone(); it.Next()) {
        auto const* key = QZ_CastTo<QZ_TString>(&it.Key());
        ASSERT_NE(key, nullptr);
        keys.emplace_back(key->c_str());
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "s"}));
}

TEST(Tree, DeleteItemDuringAForwardWalk) {
    QZ_TTree tree(2);  // few buckets: chains of several entries
    for (int i = 0; i < 9; ++i) {
        tree.Add(QZ_TString::Format("%d", i), QZ_TAny(i));
    }
    QZ_TIterator it(tree);
    int removed = 0;
    int kept = 0;
    for (; !it.IsDone(); it.Next()) {
        if (static_cast<int>(it.Value()) % 2 == 0) {
            // The loop still calls Next after a deletion, so the iterator must be left where Next
            // reaches the entry after the removed one. A skipped entry would upset the counts: 0,
            // 2, 4, 6 and 8 go, and four stay.
            it.DeleteItem();
            ++removed;
        } else {
            ++kept;
        }
    }
    EXPECT_EQ(removed, 5);
    EXPECT_EQ(kept, 4);
    EXPECT_EQ(tree.Entries(), 4u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(tree.HasKey(QZ_TString::Format("%d", i)), i % 2 == 1) << i;
    }
}

TEST(Tree, UnboundIterationState) {
    // Created through its class object, the state belongs to no tree. It is before the start and
    // after the end at once, so a loop that tests either condition stops immediately. Key throws
    // another exception than the calls that move or delete.
    std::unique_ptr<QZ_TObject> created(QZ_TTreeIterationInfo::QZ_ClassObject()->CreateInstance());
    auto* state = QZ_CastTo<QZ_IIterationInfo>(created.get());
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->IsBeforeStart());
    EXPECT_TRUE(state->IsAfterEnd());
    EXPECT_THROW(state->Start(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->Next(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->Prev(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->End(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->DeleteItem(), QZ_EIteratorNotInitialized);
    EXPECT_THROW(state->Key(), QZ_EIteratorOutOfBounds);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Tree, QZIterationSuite,
                         ::testing::Values(QZIterationFactory{
                             "QZ_TTreeIterationInfo", false,
                             [](std::vector<int> const& values) {
                                 // With more than three values at least one bucket holds a chain,
                                 // so the shared suite also tests steps within a bucket. The
                                 // returned pointer shares ownership, which keeps the tree alive
                                 // after the function ends.
                                 auto tree = std::make_shared<QZ_TTree>(3);
                                 for (int v : values) {
                                     tree->Add(QZ_TString::Format("%d", v), QZ_TAny(v));
                                 }
                                 return std::shared_ptr<QZ_IIteratable>(tree);
                             }}),
                         QZIterationFactoryName);

namespace {

// Damaged copies of a valid packed body and text form: each either reads or fails with one of
// the library's exceptions, never anything worse (the sanitizers watch the rest).
TEST_F(SampleTree, DamagedInputFailsCleanly) {
    std::vector<unsigned char> const body = PackBody(mTree);
    std::string const text = WriteText(mTree);
    // The fixed seed makes all 400 rounds repeatable, so a failing input can be produced again.
    qztest::Lcg next(12345);
    for (int round = 0; round < 400; ++round) {
        std::vector<unsigned char> bytes = body;
        qztest::Scramble(bytes, next);
        // Sometimes the data ends early, too.
        auto const size = static_cast<std::uint32_t>(bytes.size() - next() % 4);
        QZ_TMemoryStream memory(bytes.data(), size, size);
        QZ_TDataStream data(memory);
        QZ_TTree tree;
        try {
            tree.QZ_Unpack(data);
        } catch (QZ_EException const&) {
        }
        // This must hold however the unpacking ended, since a damaged count may ask for a huge
        // array. The same tree then takes the damaged text, so that reader starts from whatever
        // contents are left in it.
        EXPECT_LE(tree.BucketCount(), QZ_TTree::kMaxUnpackBuckets);

        std::string damaged = text;
        damaged[next() % damaged.size()] = static_cast<char>(next());
        try {
            ReadText(damaged, tree);
        } catch (QZ_EException const&) {
        }
    }
}

}  // namespace
