// The dictionary: its own hash table (growth, both walking orders), text keys, comparison and
// merging, the state without table, packed, text and printed forms, and the iteration contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "iteration_suite.h"
#include "qz_exceptions.h"
#include "qz_ipacking.h"
#include "qz_iprintable.h"
#include "qz_tany.h"
#include "qz_tarray.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_thumanreadablestream.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"

#include "qz_roundtrip_test_support.h"
#include "qz_untold_stream.h"

// A hashable key without printed or text form; its hash is its number, so tests can place it.
class DictTestKey : public QZ_TObject, public virtual QZ_IHashable {
    QZ_CLASS(DictTestKey)

    DictTestKey() = default;
    explicit DictTestKey(std::uint32_t n) : mN(n) {}
    void QZ_Pack(QZ_IPacking& sink) const override { sink << static_cast<unsigned int>(mN); }
    void QZ_Unpack(QZ_IUnpacking& source) override {
        unsigned int n = 0;
        source >> n;
        mN = n;
    }
    QZ_IPackable* QZ_Clone(void*) const override { return new DictTestKey(mN); }
    bool QZ_IsIdent(QZ_IPackable const& other) const override {
        auto const* key = QZ_CastTo<DictTestKey>(&other);
        return key != nullptr && key->mN == mN;
    }
    std::uint32_t QZ_HashValue(std::uint32_t) const override { return mN; }

    std::uint32_t mN = 0;
};

QZ_IMPLEMENT_CLASS(DictTestKey, QZ_TObject, QZ_IHashable)

// A string class of its own: as a key it keeps its class (copied and moved as itself).
class DictTestText : public QZ_TString {
    QZ_CLASS(DictTestText)

    DictTestText() = default;
    explicit DictTestText(char const* text) : QZ_TString(text) {}
    QZ_IPackable* QZ_Clone(void*) const override { return new DictTestText(*this); }
    QZ_IPackable* QZ_Move(void*) override { return new DictTestText(std::move(*this)); }
};

QZ_IMPLEMENT_CLASS(DictTestText, QZ_TString)

namespace {

class DictEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(QZ_TAny::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TString::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TArray::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TDict::QZ_ClassObject()->Initialize());
        QZ_TDictIterationInfo::QZ_ClassObject();
        DictTestKey::QZ_ClassObject();
        DictTestText::QZ_ClassObject();
    }
};
::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new DictEnvironment);

using qztest::Pack;
using qztest::ReadText;
using qztest::Unpack;
using qztest::WriteText;

void Append(std::vector<unsigned char>& out, std::vector<unsigned char> const& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// The packed body of a dictionary (after the code byte) with the given count.
std::vector<unsigned char> Body(std::uint32_t count) {
    return {69,
            7,
            static_cast<unsigned char>(count >> 24),
            static_cast<unsigned char>(count >> 16),
            static_cast<unsigned char>(count >> 8),
            static_cast<unsigned char>(count)};
}

std::string Utf8(QZ_IPackable const& key) {
    return QZ_DynamicCastTo<QZ_TString>(key).c_str();
}

// Keys in iteration order (buckets upward, chains from the head).
std::vector<std::string> IterationOrder(QZ_TDict const& d) {
    std::vector<std::string> out;
    for (QZ_TConstIterator it(d); !it.IsDone(); it.Next()) {
        out.push_back(Utf8(it.Key()));
    }
    return out;
}

// What the table must look like for string keys inserted in this order into a table that no
// longer grows: bucket = hash % buckets, each new key at the head of its chain.
std::vector<std::vector<std::string>> Chains(std::vector<std::string> const& inserted,
                                             std::uint32_t buckets) {
    std::vector<std::vector<std::string>> chains(buckets);
    for (std::string const& k : inserted) {
        auto& chain = chains[QZ_TString(k.c_str()).QZ_HashValue(0) % buckets];
        chain.insert(chain.begin(), k);
    }
    return chains;
}

QZ_TDict Sample() {
    QZ_TDict d;
    d.Add("one", 1).Add("two", 2).Add("three", QZ_TAny(QZ_TString("3")));
    return d;
}

TEST(Dict, NewDictionariesAndTheirBucketCounts) {
    QZ_TDict d;
    EXPECT_EQ(d.Buckets(), 8u);
    EXPECT_EQ(d.Entries(), 0u);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(QZ_TDict(0u).Buckets(), 8u);
    EXPECT_EQ(QZ_TDict(5u).Buckets(), 5u);
    EXPECT_EQ(QZ_TDict(10000u).Buckets(), 10000u);
    std::unique_ptr<QZ_TObject> created(QZ_TClass::FindClass("QZ_TDict")->CreateInstance());
    ASSERT_NE(QZ_CastTo<QZ_TDict>(created.get()), nullptr);
    EXPECT_EQ(QZ_CastTo<QZ_TDict>(created.get())->Buckets(), 8u);
}

// Bucket counts seen as keys are added one by one: {entry count at the change, new count}.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Growth(QZ_TDict& d, std::uint32_t keys) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
    std::uint32_t buckets = d.Buckets();
    for (std::uint32_t i = 0; i < keys; ++i) {
        d[DictTestKey(i)] = static_cast<int>(i);
        if (d.Buckets() != buckets) {
            buckets = d.Buckets();
            changes.emplace_back(d.Entries(), buckets);
        }
    }
    return changes;
}

TEST(Dict, GrowsAtTheNinthEntryAndDoublesUpTo8192) {
    QZ_TDict d;
    for (int i = 0; i < 8; ++i) {
        d[DictTestKey(i)] = i;
    }
    EXPECT_EQ(d.Buckets(), 8u);
    d[DictTestKey(8)] = 8;
    EXPECT_EQ(d.Buckets(), 16u);

    QZ_TDict full;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (std::uint32_t b = 8; b < 8192; b *= 2) {
        expected.emplace_back(b + 1, b * 2);
    }
    EXPECT_EQ(Growth(full, 20000), expected);
    EXPECT_EQ(full.Entries(), 20000u);
    for (std::uint32_t i = 0; i < 20000; i += 997) {
        ASSERT_EQ(static_cast<int>(full[DictTestKey(i)]), static_cast<int>(i));
    }

    QZ_TDict odd(5u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> oddExpected;
    for (std::uint32_t b = 5; b < 8192; b *= 2) {
        oddExpected.emplace_back(b + 1, std::min<std::uint32_t>(b * 2, 8192));
    }
    EXPECT_EQ(oddExpected.back(), (std::pair<std::uint32_t, std::uint32_t>{5121, 8192}));
    EXPECT_EQ(Growth(odd, 9000), oddExpected);

    QZ_TDict big(8192u);
    EXPECT_TRUE(Growth(big, 9000).empty());
}

TEST(Dict, GrowthRehashesFromTheLastBucketDown) {
    // Keys 0..8 in 8 buckets: bucket 0 holds 8 then 0. Growing to 16 walks bucket 7 down to 0,
    // each chain from its head, pushing onto the new heads.
    QZ_TDict d;
    for (std::uint32_t i = 0; i < 9; ++i) {
        d[DictTestKey(i)] = static_cast<int>(i);
    }
    std::vector<std::uint32_t> order;
    for (QZ_TConstIterator it(d); !it.IsDone(); it.Next()) {
        order.push_back(QZ_DynamicCastTo<DictTestKey>(it.Key()).mN);
    }
    // After the rehash 0 sits alone in bucket 0; the 9th key (8) was added to bucket 8.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    // Colliding keys: 0, 8 and 16 share bucket 0 of 8 (no growth below 9 entries).
    QZ_TDict c;
    for (std::uint32_t k : {0u, 8u, 16u}) {
        c[DictTestKey(k)] = static_cast<int>(k);
    }
    order.clear();
    for (QZ_TConstIterator it(c); !it.IsDone(); it.Next()) {
        order.push_back(QZ_DynamicCastTo<DictTestKey>(it.Key()).mN);
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{16, 8, 0}));

    // Any count, grown or not, a power of two or not: each key sits in bucket hash % count, so
    // iteration meets the buckets upward.
    for (std::uint32_t const buckets : {3u, 5u, 8u, 12u}) {
        QZ_TDict t(buckets);
        for (std::uint32_t k = 0; k < 14; ++k) {
            t[DictTestKey(k * 7919)] = static_cast<int>(k);
        }
        std::uint32_t last = 0;
        for (QZ_TConstIterator it(t); !it.IsDone(); it.Next()) {
            std::uint32_t const bucket = QZ_DynamicCastTo<DictTestKey>(it.Key()).mN % t.Buckets();
            EXPECT_LE(last, bucket) << buckets << " buckets grown to " << t.Buckets();
            last = bucket;
        }
    }
}

TEST(Dict, TextKeysAreTheSameKeysAsStrings) {
    QZ_TDict d;
    d["plain"] = 1;
    d[u"caf\u00e9"] = 2;
    unsigned short const wide[] = {'k', 0x263A, 0};
    d.Add(wide, QZ_TAny(3));
    d.Add(L"\U0001F600", QZ_TAny(4));
    EXPECT_EQ(d.Entries(), 4u);

    struct Case {
        char const* utf8;
        int value;
    };
    Case const cases[] = {{"plain", 1}, {"caf\u00e9", 2}, {"k\u263A", 3}, {"\U0001F600", 4}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.utf8);
        QZ_TString const key(c.utf8);
        ASSERT_TRUE(d.HasKey(key));
        EXPECT_EQ(static_cast<int>(d[static_cast<QZ_IHashable const&>(key)]), c.value);
        EXPECT_TRUE(d.HasKey(c.utf8));
        EXPECT_TRUE(d.HasKey(key.wc_str()));
        EXPECT_TRUE(d.HasKey(key.uc_str()));
        ASSERT_NE(d.ValueOfKey(c.utf8), nullptr);
        EXPECT_EQ(static_cast<int>(*d.ValueOfKey(key.wc_str())), c.value);
        QZ_TDict const& constant = d;
        EXPECT_EQ(static_cast<int>(constant[key.uc_str()]), c.value);
        EXPECT_EQ(static_cast<int>(*constant.ValueOfKey(c.utf8)), c.value);
    }
    EXPECT_TRUE(d.HasKey(L"plain"));
    d.Remove(L"plain");
    d.Remove(u"caf\u00e9");
    d.Remove(wide);
    d.Remove("\U0001F600");
    EXPECT_TRUE(d.IsEmpty());

    // The text is moved into the new entry, the key is a QZ_TString.
    d["k"] = 1;
    QZ_TConstIterator it(d);
    EXPECT_NE(QZ_CastTo<QZ_TString>(&it.Key()), nullptr);
    // A null text is the empty text.
    d[static_cast<char const*>(nullptr)] = 2;
    EXPECT_TRUE(d.HasKey(""));
}

TEST(Dict, IndexingInsertsIllegalValuesButTheConstFormDoesNot) {
    QZ_TDict d;
    QZ_TDict const& constant = d;
    EXPECT_EQ(&constant["missing"], &QZ_TAny::Illegal());
    EXPECT_EQ(&constant[QZ_TString("missing")], &QZ_TAny::Illegal());
    EXPECT_EQ(d.ValueOfKey("missing"), nullptr);
    EXPECT_EQ(d.Entries(), 0u);
    QZ_TAny& inserted = d["missing"];
    EXPECT_EQ(inserted.Type(), QZ_TAny::kIllegal);
    EXPECT_EQ(d.Entries(), 1u);
    EXPECT_EQ(&d["missing"], &inserted);
    EXPECT_EQ(d.Entries(), 1u);

    // Add replaces, Remove of a missing key changes nothing.
    d.Add("missing", 5);
    EXPECT_EQ(d.Entries(), 1u);
    EXPECT_EQ(static_cast<int>(d["missing"]), 5);
    d.Remove("absent");
    EXPECT_EQ(d.Entries(), 1u);

    // The && form takes the key's contents only for a new entry.
    QZ_TString existing("missing");
    d[std::move(existing)] = 6;
    EXPECT_EQ(existing, QZ_TString("missing"));
    QZ_TString fresh("fresh");
    d.Add(std::move(fresh), QZ_TAny(7));
    EXPECT_TRUE(d.HasKey("fresh"));
}

TEST(Dict, ContainsAndKeyOf) {
    QZ_TDict d;
    EXPECT_THROW(d.KeyOf(QZ_TAny(1)), QZ_ENoMatchingDictValue);
    EXPECT_FALSE(d.Contains(QZ_TAny(1)));
    d = Sample();
    EXPECT_TRUE(d.Contains(QZ_TAny(2)));
    EXPECT_FALSE(d.Contains(QZ_TAny(4)));
    EXPECT_EQ(Utf8(d.KeyOf(QZ_TAny(2))), "two");
    EXPECT_THROW(d.KeyOf(QZ_TAny(4)), QZ_ENoMatchingDictValue);
}

TEST(Dict, ComparisonIgnoresBucketCounts) {
    QZ_TDict a = Sample();
    QZ_TDict b(3u);
    b.Add("three", QZ_TAny(QZ_TString("3"))).Add("two", 2).Add("one", 1);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.QZ_IsIdent(b));
    EXPECT_TRUE(a <= b);
    EXPECT_TRUE(a >= b);
    b.Add("four", 4);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a <= b);
    EXPECT_FALSE(a >= b);
    EXPECT_TRUE(b >= a);
    b.Add("one", 11);
    EXPECT_FALSE(a <= b);
    QZ_TString notADict("x");
    EXPECT_FALSE(a.QZ_IsIdent(notADict));
    EXPECT_TRUE(QZ_TDict() == QZ_TDict(100u));

    // Without table: equal to another without table, not to one with a table.
    QZ_TDict m1 = Sample();
    QZ_TDict m2 = Sample();
    QZ_TDict t1(std::move(m1));
    QZ_TDict t2(std::move(m2));
    EXPECT_TRUE(m1 == m2);
    EXPECT_FALSE(m1 == QZ_TDict());
    EXPECT_FALSE(QZ_TDict() == m1);
    EXPECT_TRUE(m1 <= QZ_TDict());
}

TEST(Dict, CopiesMovesAndTheStateWithoutTable) {
    QZ_TDict source = Sample();
    QZ_TDict copy(source);
    EXPECT_TRUE(copy == source);
    copy["one"] = 100;
    EXPECT_EQ(static_cast<int>(source["one"]), 1);

    QZ_TDict sized(source, 64);
    EXPECT_EQ(sized.Buckets(), 64u);
    QZ_TDict assigned(2u);
    assigned = sized;
    EXPECT_EQ(assigned.Buckets(), 64u);
    EXPECT_TRUE(assigned == source);
    assigned = assigned;
    EXPECT_TRUE(assigned == source);

    QZ_TDict moved(std::move(source));
    EXPECT_FALSE(source.HasTable());
    EXPECT_EQ(source.Buckets(), 0u);
    EXPECT_TRUE(source.IsEmpty());
    EXPECT_EQ(source.Entries(), 0u);
    EXPECT_FALSE(source.HasKey("one"));
    EXPECT_FALSE(source.Contains(QZ_TAny(1)));
    EXPECT_EQ(source.ValueOfKey("one"), nullptr);
    EXPECT_THROW(source.KeyOf(QZ_TAny(1)), QZ_ENoMatchingDictValue);
    EXPECT_TRUE(QZ_TConstIterator(source).IsDone());
    EXPECT_EQ(Pack(source), Body(0));
    std::unique_ptr<QZ_IPackable> clone(source.QZ_Clone(nullptr));
    EXPECT_TRUE(QZ_DynamicCastTo<QZ_TDict>(*clone).IsEmpty());
    EXPECT_EQ(QZ_DynamicCastTo<QZ_TDict>(*clone).Buckets(), 8u);
    source.Clear();
    source.Remove("one");
    std::ostringstream printed;
    QZ_IPrintable::SetIndentation(0);
    source.PrintOn(printed);
    EXPECT_EQ(printed.str(), "DICT\n{\n}");
    EXPECT_EQ(WriteText(source), "QZ_TDict {  }");

    // Storing gives it a table again.
    source["again"] = 1;
    EXPECT_EQ(source.Buckets(), 8u);
    EXPECT_EQ(source.Entries(), 1u);
    QZ_TDict tableless(std::move(source));
    QZ_TDict copied(2u);
    copied = source;
    EXPECT_EQ(copied.Buckets(), 8u);
    source = std::move(tableless);
    EXPECT_TRUE(source.HasKey("again"));

    std::unique_ptr<QZ_IPackable> taken(moved.QZ_Move(nullptr));
    EXPECT_FALSE(moved.HasTable());
    EXPECT_TRUE(QZ_DynamicCastTo<QZ_TDict>(*taken) == Sample());
}

// A copy (or clone) is linked in the source's storage order, so what it packs, and the order
// it is iterated in, depend only on the source and the bucket count it starts from; keys of
// other classes are copied with the text keys.
// A copy (or clone) links the source's entries in the order a merge into an empty dictionary
// links them, so what it packs, and the order it is iterated in, depend only on the source and
// the bucket count it starts from; keys of other classes are copied with the text keys.
TEST(Dict, CopiesLinkTheEntriesAsAMergeIntoAnEmptyDictionary) {
    QZ_TDict source;
    for (int i = 0; i < 40; ++i) {
        source.Add(QZ_TString::Format("key%d", i * 7), QZ_TAny(QZ_TString::Format("v%d", i)));
    }
    source[DictTestKey(5)] = 5;
    source[DictTestText("derived")] = 6;
    QZ_TDict copy(source, QZ_TDict::kDefaultBuckets);
    std::unique_ptr<QZ_IPackable> clone(source.QZ_Clone(nullptr));
    QZ_TDict merged(QZ_TDict::kDefaultBuckets);
    merged += source;
    for (QZ_TDict const* made : {&copy, &QZ_DynamicCastTo<QZ_TDict>(*clone)}) {
        EXPECT_TRUE(*made == source);
        EXPECT_EQ(made->Buckets(), merged.Buckets());
        EXPECT_EQ(Pack(*made), Pack(merged));
    }
    EXPECT_TRUE(copy.HasKey(DictTestKey(5)));
    EXPECT_TRUE(copy.HasKey(DictTestText("derived")));
}

TEST(Dict, MergingByCopy) {
    QZ_TDict d;
    d.Add("one", 10).Add("keep", 0);
    d += Sample();
    EXPECT_EQ(d.Entries(), 4u);
    EXPECT_EQ(static_cast<int>(d["one"]), 1);
    EXPECT_EQ(static_cast<int>(d["keep"]), 0);
    d += d;
    EXPECT_EQ(d.Entries(), 4u);
    QZ_TDict tableless;
    QZ_TDict taken(std::move(tableless));
    tableless += Sample();
    EXPECT_TRUE(tableless == Sample());
}

TEST(Dict, MergingByMoveIntoAnEmptyDictionaryTakesTheTable) {
    QZ_TDict target;
    QZ_TDict source = Sample();
    source["pad"] = 0;
    QZ_TDict const expected(source);
    target += std::move(source);
    EXPECT_TRUE(target == expected);
    EXPECT_FALSE(source.HasTable());
}

TEST(Dict, MergingByMoveIntoAFullDictionaryLeavesAValidEmptySource) {
    QZ_TDict target;
    target.Add("one", 10).Add("own", QZ_TAny(QZ_TString("mine")));
    QZ_TDict source = Sample();
    QZ_IPackable const* held = &*source["three"];
    for (std::uint32_t i = 0; i < 20; ++i) {
        source[DictTestKey(i)] = static_cast<int>(i);  // makes the target grow while merging
    }
    target += std::move(source);
    EXPECT_EQ(target.Entries(), 24u);
    EXPECT_EQ(static_cast<int>(target["one"]), 1) << "existing keys receive the other's values";
    EXPECT_EQ(static_cast<int>(target["two"]), 2);
    EXPECT_EQ(&*target["three"], held) << "values are handed over, not copied";
    EXPECT_EQ(Utf8(QZ_TString(static_cast<char const*>(target["own"]))), "mine");
    for (std::uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(static_cast<int>(target[DictTestKey(i)]), static_cast<int>(i));
    }

    // The source is an ordinary empty dictionary: no moved-from keys left in it.
    EXPECT_TRUE(source.HasTable());
    EXPECT_TRUE(source.IsEmpty());
    EXPECT_TRUE(QZ_TConstIterator(source).IsDone());
    EXPECT_FALSE(source.HasKey("one"));
    EXPECT_EQ(Pack(source), Body(0));
    source["one"] = 1;
    EXPECT_EQ(source.Entries(), 1u);
    EXPECT_TRUE(source.HasKey("one"));

    target += std::move(target);
    EXPECT_EQ(target.Entries(), 24u);
}

TEST(Dict, PackedBytesFollowTheStorageOrder) {
    EXPECT_EQ(Pack(QZ_TDict()), Body(0));

    std::vector<std::string> const keys{"alpha", "beta", "gamma", "delta", "epsilon"};
    QZ_TDict d;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        d[keys[i].c_str()] = static_cast<int>(i);
    }
    std::map<std::string, int> valueOf;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        valueOf[keys[i]] = static_cast<int>(i);
    }
    // Storage order: buckets from the last down, each chain from its head.
    std::vector<unsigned char> expected = Body(5);
    auto const chains = Chains(keys, 8);
    for (std::size_t b = chains.size(); b-- > 0;) {
        for (std::string const& k : chains[b]) {
            Append(expected, Pack(QZ_TString(k.c_str())));
            Append(expected, Pack(QZ_TAny(valueOf[k])));
        }
    }
    EXPECT_EQ(Pack(d), expected);
    // The same insertions give the same bytes; the contents alone do not decide them.
    QZ_TDict same;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        same[keys[i].c_str()] = static_cast<int>(i);
    }
    EXPECT_EQ(Pack(same), expected);

    // Iteration order is the other way round over the buckets.
    std::vector<std::string> iteration;
    for (auto const& chain : chains) {
        iteration.insert(iteration.end(), chain.begin(), chain.end());
    }
    EXPECT_EQ(IterationOrder(d), iteration);
}

// Bytes written out by hand from the format, not by the library. Hashes of seed 0 of one-unit
// keys are the unit: "a" and "i" share bucket 1 of 8 ("i" inserted later heads the chain), "b"
// is alone in bucket 2; buckets are written from the last down.
TEST(Dict, PackedBytesOfSeveralKeysAreTheGoldenOnes) {
    QZ_TDict d;
    d["a"] = 1;
    d["b"] = 2;
    d["i"] = 3;
    auto key = [](unsigned char unit) {
        return std::vector<unsigned char>{0x41, 0x07, 0x00, 0x00, 0x00, 0x01, 0x0F,
                                          0x00, 0x00, 0x00, 0x02, 0x00, unit};
    };
    auto value = [](unsigned char v) {
        return std::vector<unsigned char>{0x40, 0x05, 0x04, 0x03, 0x00, 0x00, 0x00, v};
    };
    std::vector<unsigned char> golden = {0x45, 0x07, 0x00, 0x00, 0x00, 0x03};
    for (auto const& part : {key('b'), value(2), key('i'), value(3), key('a'), value(1)}) {
        golden.insert(golden.end(), part.begin(), part.end());
    }
    EXPECT_EQ(Pack(d), golden);
    QZ_TDict back;
    Unpack(golden, back);
    EXPECT_TRUE(back == d);
}

// Each entry's bytes are those of its key and its value packed on their own, whatever the key
// and the value hold, and they read back as they were.
TEST(Dict, EntryBytesAreThoseOfKeyAndValueAlone) {
    QZ_TString const wide(u"\u00e4\u4e2d\U0001F600 and some more text beyond sixteen units");
    QZ_TDict inner;
    inner["x"] = 1;
    QZ_TAny const values[] = {
        QZ_TAny(static_cast<signed char>(-5)),
        QZ_TAny(static_cast<short>(-300)),
        QZ_TAny(-70000),
        QZ_TAny(static_cast<long long>(-0x123456789ABCDEFll)),
        QZ_TAny(static_cast<unsigned char>(250)),
        QZ_TAny(static_cast<unsigned short>(65000)),
        QZ_TAny(4000000000u),
        QZ_TAny(0xFEDCBA9876543210ull),
        QZ_TAny(true),
        QZ_TAny(false),
        QZ_TAny('x'),
        QZ_TAny(1.5f),
        QZ_TAny(-2.25),
        QZ_TAny(QZ_TString()),
        QZ_TAny(QZ_TString("short")),
        QZ_TAny(wide),
        QZ_TAny(DictTestText("derived")),
        QZ_TAny(inner),
        QZ_TAny::Null(),
        QZ_TAny(),
    };
    for (QZ_TAny const& value : values) {
        SCOPED_TRACE(value.Type());
        for (int keyKind = 0; keyKind < 4; ++keyKind) {
            SCOPED_TRACE(keyKind);
            QZ_TDict d;
            std::vector<unsigned char> expected = Body(1);
            switch (keyKind) {
                case 0:
                    d["key"] = value;
                    Append(expected, Pack(QZ_TString("key")));
                    break;
                case 1:
                    d[wide] = value;
                    Append(expected, Pack(wide));
                    break;
                case 2:
                    d[DictTestText("key")] = value;
                    Append(expected, Pack(DictTestText("key")));
                    break;
                default:
                    d[DictTestKey(9)] = value;
                    Append(expected, Pack(DictTestKey(9)));
                    break;
            }
            Append(expected, Pack(value));
            ASSERT_EQ(Pack(d), expected);
            QZ_TDict back;
            Unpack(expected, back);
            EXPECT_TRUE(back == d);
            EXPECT_EQ(Pack(back), expected);
        }
    }
}

// A key whose hash was asked for with another seed first is still found and stored once.
TEST(Dict, KeyHashedWithAnotherSeedFirstIsStoredOnce) {
    QZ_TDict d;
    QZ_TString const key("seeded key");
    static_cast<void>(key.QZ_HashValue(7));
    d[key] = 1;
    QZ_TString const again("seeded key");
    static_cast<void>(again.QZ_HashValue(3));
    d[again] = 2;
    EXPECT_EQ(d.Entries(), 1u);
    EXPECT_TRUE(d.HasKey("seeded key"));
    EXPECT_EQ(static_cast<int>(d["seeded key"]), 2);
}

// Keys made by the dictionary and keys read back meet only equal keys, however their hashes
// collide, and keep their class; a string of a derived class and a plain one of the same text
// are the same key either way round.
TEST(Dict, KeysMeetOnlyEqualKeysWhateverTheirClassOrOrigin) {
    QZ_TString const twin(u"b\u0001");
    QZ_TString const otherTwin(u"a\uFFF2");  // same length, same hash
    unsigned short const nulX[] = {0, 'x'};
    QZ_TString const x("x");
    QZ_TString const longerX = QZ_TString::FromUnits(nulX, 2);  // one unit more, same hash
    ASSERT_EQ(twin.QZ_HashValue(0), otherTwin.QZ_HashValue(0));
    ASSERT_EQ(x.QZ_HashValue(0), longerX.QZ_HashValue(0));
    std::uint32_t const xHash = x.QZ_HashValue(0);

    QZ_TDict made;
    made[twin] = 1;
    made[QZ_TString(x)] = 2;
    made[DictTestKey(xHash)] = 3;  // the hash of "x", another class
    made[DictTestText("derived")] = 4;
    DictTestText const copied("copied");
    made[copied] = 5;
    EXPECT_EQ(copied, "copied");
    QZ_TDict unpacked;
    Unpack(Pack(made), unpacked);
    QZ_TDict merged;
    merged["merged"] = 6;
    QZ_TDict source(unpacked);
    merged += std::move(source);

    struct Holder {
        char const* what;
        QZ_TDict const& dict;
        std::uint32_t entries;
    };
    for (Holder const& h :
         {Holder{"made", made, 5}, Holder{"unpacked", unpacked, 5}, Holder{"merged", merged, 6}}) {
        SCOPED_TRACE(h.what);
        QZ_TDict const& d = h.dict;
        EXPECT_EQ(d.Entries(), h.entries);
        EXPECT_FALSE(d.HasKey(otherTwin));
        EXPECT_FALSE(d.HasKey(longerX));
        EXPECT_EQ(static_cast<int>(d[twin]), 1);
        EXPECT_EQ(static_cast<int>(d["x"]), 2);
        EXPECT_EQ(static_cast<int>(d[DictTestKey(xHash)]), 3);
        EXPECT_EQ(static_cast<int>(d["derived"]), 4);
        EXPECT_EQ(static_cast<int>(d[DictTestText("copied")]), 5);
        EXPECT_EQ(static_cast<int>(d[DictTestText("x")]), 2);

        std::map<std::string, int> classes;
        for (QZ_TConstIterator it(d); !it.IsDone(); it.Next()) {
            ++classes[it.Key().ClassObject()->Name()];
        }
        std::map<std::string, int> const expected = {
            {"QZ_TString", static_cast<int>(h.entries) - 3},
            {"DictTestKey", 1},
            {"DictTestText", 2}};
        EXPECT_EQ(classes, expected);

        QZ_TDict copy(d);
        EXPECT_TRUE(copy == d);
        copy.Remove(otherTwin).Remove(longerX);
        EXPECT_EQ(copy.Entries(), h.entries);
        copy.Remove(twin).Remove(DictTestText("x")).Remove("derived");
        EXPECT_EQ(copy.Entries(), h.entries - 3);
        EXPECT_TRUE(copy.HasKey(DictTestKey(xHash)));
    }
}

TEST(Dict, UnpackingRoundTripsAndReplacesTheContents) {
    QZ_TDict original = Sample();
    original["nested"] = QZ_TAny(Sample());
    original[DictTestKey(7)] = QZ_TAny(QZ_TArray{QZ_TAny(1)});
    QZ_TDict target(16u);
    target["old"] = 1;
    Unpack(Pack(original), target);
    EXPECT_TRUE(target == original);
    EXPECT_FALSE(target.HasKey("old"));
    EXPECT_EQ(target.Buckets(), 16u);

    Unpack(Pack(QZ_TDict()), target);
    EXPECT_TRUE(target.IsEmpty());
    EXPECT_EQ(target.Buckets(), 16u);

    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    data << original;
    memory.Seek(0);
    std::unique_ptr<QZ_IPackable> extracted(data.Extract(false));
    ASSERT_NE(QZ_CastTo<QZ_TDict>(extracted.get()), nullptr);
    EXPECT_TRUE(*QZ_CastTo<QZ_TDict>(extracted.get()) == original);
}

TEST(Dict, UnpackingUntrustedBodies) {
    std::vector<unsigned char> const keyA = Pack(QZ_TString("a"));
    std::vector<unsigned char> const one = Pack(QZ_TAny(1));
    std::vector<unsigned char> const two = Pack(QZ_TAny(2));

    // A key that repeats keeps one entry, with the later value.
    std::vector<unsigned char> dup = Body(2);
    Append(dup, keyA);
    Append(dup, one);
    Append(dup, keyA);
    Append(dup, two);
    QZ_TDict d;
    Unpack(dup, d);
    EXPECT_EQ(d.Entries(), 1u);
    EXPECT_EQ(static_cast<int>(d["a"]), 2);

    // A key that is not hashable (an array) ends the reading; the entries before stay.
    std::vector<unsigned char> notHashable = Body(2);
    Append(notHashable, keyA);
    Append(notHashable, one);
    Append(notHashable, Pack(QZ_TArray{QZ_TAny(1)}));
    Append(notHashable, two);
    QZ_TDict e;
    EXPECT_THROW(Unpack(notHashable, e), QZ_EIllegalCast);
    EXPECT_EQ(e.Entries(), 1u);
    EXPECT_EQ(static_cast<int>(e["a"]), 1);

    // A packed null where a key belongs: refused, nothing inserted.
    std::vector<unsigned char> nullKey = Body(1);
    nullKey.push_back(0);
    Append(nullKey, one);
    QZ_TDict f;
    f["x"] = 1;
    EXPECT_THROW(Unpack(nullKey, f), QZ_EWrongPackedType);
    EXPECT_TRUE(f.IsEmpty());

    // An announced count far beyond the data reserves nothing and fails at the missing entry.
    std::vector<unsigned char> hostile = Body(0xFFFFFFFFu);
    Append(hostile, keyA);
    Append(hostile, one);
    QZ_TDict g;
    EXPECT_ANY_THROW(Unpack(hostile, g));
    EXPECT_EQ(g.Entries(), 1u);
    EXPECT_EQ(g.Buckets(), 8u);

    // The value of a key fails to read: the key is not inserted.
    std::vector<unsigned char> truncated = Body(1);
    Append(truncated, keyA);
    truncated.push_back(64);
    QZ_TDict h;
    EXPECT_ANY_THROW(Unpack(truncated, h));
    EXPECT_TRUE(h.IsEmpty());
}

// Values of text-key entries are read in place from memory; every kind of value must come out
// as the general reader makes it, from memory and from a stream that offers no window.
TEST(Dict, EntryValuesReadInPlaceAsFromAStream) {
    QZ_TDict nested;
    nested.Add("n", 1);
    std::vector<QZ_TAny> const values = {
        QZ_TAny(static_cast<signed char>(-128)),
        QZ_TAny(static_cast<short>(-2)),
        QZ_TAny(-1),
        QZ_TAny(static_cast<long long>(INT64_MIN)),
        QZ_TAny(static_cast<unsigned char>(255)),
        QZ_TAny(static_cast<unsigned short>(65535)),
        QZ_TAny(0xFFFFFFFFu),
        QZ_TAny(static_cast<unsigned long long>(UINT64_MAX)),
        QZ_TAny(true),
        QZ_TAny(false),
        QZ_TAny('z'),
        QZ_TAny(2.5f),
        QZ_TAny(-0.875),
        QZ_TAny(QZ_TString("")),
        QZ_TAny(QZ_TString(u"gr\u00fc\u00dfe \u4e16")),
        QZ_TAny(DictTestText("derived")),
        QZ_TAny(nested),
        QZ_TAny(),
    };
    for (QZ_TAny const& value : values) {
        SCOPED_TRACE(::testing::PrintToString(value.Type()));
        QZ_TDict d;
        d.Add("v", value).Add("after", 7);
        std::vector<unsigned char> const bytes = Pack(d);
        QZ_TDict fromMemory;
        Unpack(bytes, fromMemory);
        QZ_TDataStream untold;
        TUntoldStream socketLike(bytes);
        untold = socketLike;
        std::unique_ptr<QZ_IPackable> fromStream(untold.Extract(true));
        for (QZ_TDict const* read : {&fromMemory, QZ_CastTo<QZ_TDict>(fromStream.get())}) {
            ASSERT_NE(read, nullptr);
            EXPECT_EQ((*read)["v"].Type(), value.Type());
            EXPECT_TRUE((*read)["v"] == value);
            EXPECT_EQ(static_cast<int>((*read)["after"]), 7);
            EXPECT_TRUE(Pack(*read) == bytes);
        }
    }

    // A scalar under the wrong tag, or cut short, is refused as before.
    std::vector<unsigned char> wrongTag = Body(1);
    Append(wrongTag, Pack(QZ_TString("a")));
    Append(wrongTag, {64, 5, 4, 9, 0, 0, 0, 1});  // an int announced, a bool's tag
    QZ_TDict e;
    EXPECT_THROW(Unpack(wrongTag, e), QZ_EWrongPackedType);
    EXPECT_TRUE(e.IsEmpty());
    std::vector<unsigned char> cut = Body(1);
    Append(cut, Pack(QZ_TString("a")));
    Append(cut, {64, 5, 4, 3, 0, 0});
    QZ_TDict f;
    EXPECT_ANY_THROW(Unpack(cut, f));
    EXPECT_TRUE(f.IsEmpty());
}

class DictPrint : public ::testing::Test {
  protected:
    void SetUp() override { QZ_IPrintable::SetIndentation(0); }
    void TearDown() override { QZ_IPrintable::SetIndentation(0); }
};

TEST_F(DictPrint, EntriesInStorageOrderAndNonPrintableKeys) {
    std::ostringstream empty;
    QZ_TDict().PrintOn(empty);
    EXPECT_EQ(empty.str(), "DICT\n{\n}");

    QZ_TDict d;
    d[DictTestKey(3)] = 5;
    // Keys print two steps in, values three.
    std::ostringstream five;
    QZ_IPrintable::SetIndentation(6);
    QZ_TAny(5).PrintOn(five);
    QZ_IPrintable::SetIndentation(0);
    std::ostringstream out;
    d.PrintOn(out);
    EXPECT_EQ(out.str(), "DICT\n{\n  [<NON-PRINTABLE>] = " + five.str() + "\n}");
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);

    QZ_TDict s;
    s["k"] = QZ_TAny(QZ_TDict());
    std::ostringstream key, nested;
    QZ_IPrintable::SetIndentation(4);
    QZ_TString("k").PrintOn(key);
    QZ_IPrintable::SetIndentation(0);
    s.PrintOn(nested);
    EXPECT_EQ(nested.str(), "DICT\n{\n  [" + key.str() + "] = DICT\n      {\n      }\n}");
}

TEST(DictText, WritesAndReadsEntriesInStorageOrder) {
    EXPECT_EQ(WriteText(QZ_TDict()), "QZ_TDict {  }");
    QZ_TDict one;
    one["k"] = 1;
    EXPECT_EQ(WriteText(one), "QZ_TDict {\n  [ " + WriteText(QZ_TString("k")) +
                                  " ] = " + WriteText(QZ_TAny(1)) + "\n}");

    std::vector<QZ_TDict> cases;
    cases.push_back(Sample());
    QZ_TDict nested = Sample();
    nested["inner"] = QZ_TAny(Sample());
    nested["list"] = QZ_TAny(QZ_TArray{QZ_TAny(1), QZ_TAny("x")});
    nested["empty"] = QZ_TAny(QZ_TDict());
    cases.push_back(nested);
    QZ_TDict otherKeys;
    otherKeys[QZ_TAny(5)] = "five";
    otherKeys[DictTestKey(9)] = 9;  // no text form of its own: written as its packed bytes
    cases.push_back(otherKeys);
    for (QZ_TDict const& original : cases) {
        SCOPED_TRACE(WriteText(original));
        QZ_TDict back;
        back["stale"] = 1;
        ReadText(WriteText(original), back);
        EXPECT_TRUE(back == original);
    }
    QZ_TDict d = Sample();
    ReadText("QZ_TDict { }", d);
    EXPECT_TRUE(d.IsEmpty());
    ReadText("QZ_TDict{}", d);
    EXPECT_TRUE(d.IsEmpty());
}

TEST(DictText, SyntaxErrorsKeepTheEntriesReadBefore) {
    char const* const bad[] = {
        "QZ_TDict { x }",
        "QZ_TDict { [ \"a\" ] = 1 x }",
        "QZ_TDict { [ \"a\" = 1 }",
        "QZ_TDict { [ \"a\" ] 1 }",
        "QZ_TDict { [ QZ_TArray {  } ] = 1 }",
    };
    for (char const* text : bad) {
        SCOPED_TRACE(text);
        QZ_TDict d;
        EXPECT_THROW(ReadText(text, d), QZ_EHRSyntaxError);
        EXPECT_LE(d.Entries(), 1u);
    }
    QZ_TDict d;
    EXPECT_THROW(ReadText("QZ_TDict { [ \"a\" ] = 1 [ \"b\" ] = }", d), QZ_EHRSyntaxError);
    EXPECT_TRUE(d.HasKey("a"));
    EXPECT_FALSE(d.HasKey("b"));
}

TEST(DictIteration, ForwardBackwardAndDeletingFirstEntries) {
    QZ_TDict d;
    for (std::uint32_t k : {1u, 9u, 3u, 6u}) {
        d[DictTestKey(k)] = static_cast<int>(k);
    }
    // Buckets 1 (9 then 1), 3, 6.
    std::vector<std::uint32_t> forward, backward;
    QZ_TConstIterator it(d);
    for (; !it.IsDone(); it.Next()) {
        forward.push_back(QZ_DynamicCastTo<DictTestKey>(it.Key()).mN);
    }
    for (it.Prev(); !it.IsDone(); it.Prev()) {
        backward.push_back(QZ_DynamicCastTo<DictTestKey>(it.Key()).mN);
    }
    EXPECT_EQ(forward, (std::vector<std::uint32_t>{9, 1, 3, 6}));
    EXPECT_EQ(backward, (std::vector<std::uint32_t>{6, 3, 1, 9}));

    // Deleting the first entry leaves the state before the start; Next starts again.
    QZ_TIterator del(d);
    del.DeleteItem();
    EXPECT_TRUE(del.IsBeforeStart());
    del.Next();
    EXPECT_EQ(QZ_DynamicCastTo<DictTestKey>(del.Key()).mN, 1u);
    // Deleting the head of a bucket steps back to the last entry of the bucket below.
    del.Next();
    del.DeleteItem();
    EXPECT_EQ(QZ_DynamicCastTo<DictTestKey>(del.Key()).mN, 1u);
    del.Next();
    EXPECT_EQ(QZ_DynamicCastTo<DictTestKey>(del.Key()).mN, 6u);
    EXPECT_EQ(d.Entries(), 2u);
}

QZIterationFactory DictFactory() {
    return {"QZ_TDictIterationInfo", false,
            [](std::vector<int> const& values) -> std::shared_ptr<QZ_IIteratable> {
                auto d = std::make_shared<QZ_TDict>();
                for (int v : values) {
                    (*d)[QZ_TString::Format("key %d", v)] = v;
                }
                return d;
            }};
}

INSTANTIATE_TEST_SUITE_P(Dict, QZIterationSuite, ::testing::Values(DictFactory()),
                         QZIterationFactoryName);

}  // namespace
