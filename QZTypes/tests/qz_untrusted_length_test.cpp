// Lengths claimed by packed data are believed only as far as the source can back them: a few
// bytes of input must end in the library's exception without a large allocation, over sources
// that know how much they hold (memory) and over sources that cannot tell (sockets, pipes).
// Counts of entries are bounded by a data stream's object budget where one is set.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Private/Source/qz_init.h"
#include "qz_exceptions.h"
#include "qz_tarray.h"
#include "qz_tblockstream.h"
#include "qz_tdatablock.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_thumanreadablestream.h"
#include "qz_tlist.h"
#include "qz_tmemorystream.h"
#include "qz_tqueue.h"
#include "qz_tstring.h"
#include "qz_ttextstream.h"
#include "qz_ttree.h"

#include "qz_alloc_probe.h"
#include "qz_untold_stream.h"

namespace {

using Bytes = std::vector<unsigned char>;

class LibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_qztypes__()); }
};
::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// No reproducer below may make a block this large.
constexpr std::size_t kAllocationBound = 1 << 20;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (Bytes const& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Bytes Text(std::string const& s) {
    return Bytes(s.begin(), s.end());
}

enum class Source { kMemory, kUntold };

std::string ExceptionName(std::function<void()> const& step) {
    try {
        step();
    } catch (QZ_EException const& e) {
        return e.ClassName();
    }
    return "none";
}

// Runs the step over the bytes held by a source of the given kind.
template <class Step>
void OverSource(Bytes bytes, Source source, Step step) {
    QZ_TMemoryStream memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                            static_cast<std::uint32_t>(bytes.size()));
    TUntoldStream untold(bytes);
    step(source == Source::kMemory ? static_cast<QZ_IStream&>(memory) : untold);
}

// Extracts one object from the bytes, packed or as text, and names the exception it ends with.
std::string ExtractOutcome(Bytes const& bytes, Source source, bool asText) {
    return ExceptionName([&] {
        OverSource(bytes, source, [asText](QZ_IStream& in) {
            if (asText) {
                QZ_THumanReadableStream text(in);
                std::unique_ptr<QZ_IInterface> object(text.Extract());
            } else {
                QZ_TDataStream data(in);
                std::unique_ptr<QZ_IPackable> object(data.Extract(true));
            }
        });
    });
}

struct Reproducer {
    char const* name;
    Bytes bytes;
    bool asText;
    char const* fromMemory;  // the exception over an in-memory source
    char const* fromUntold;  // and over a source that cannot tell its length
};

std::vector<Reproducer> const& Reproducers() {
    static std::vector<Reproducer> const all = {
        // 2^31 - 1 units, and a packet header that agrees with twice that.
        {"StringClaimingTwoGigaUnits",
         {0x41, 0x07, 0x7F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFE},
         false,
         "QZ_EWrongPacketSize",
         "QZ_EWrongPacketSize"},
        // 64 Mi units (128 MiB) agreed by the header: within what a silent source may carry,
        // so only reading in slices keeps the memory down.
        {"StringClaimingSixtyFourMegaUnits",
         {0x41, 0x07, 0x04, 0, 0, 0, 0x0F, 0x08, 0, 0, 0, 0, 0x61, 0, 0x62},
         false,
         "QZ_EWrongPacketSize",
         "QZ_EStreamEndReached"},
        // The same claims in the text form, as the hexadecimal packed form of an object.
        {"StringClaimInHexText", Text("QZ_IPackable { 41077fffffff0ffffffffe }"), true,
         "QZ_EWrongPacketSize", "QZ_EWrongPacketSize"},
        {"SlicedStringClaimInHexText", Text("QZ_IPackable { 410704000000 0f08000000 00610062 }"),
         true, "QZ_EWrongPacketSize", "QZ_EWrongPacketSize"},
        // A data block of 160 MiB declared in 30 bytes.
        {"DataBlockClaimingOneHundredSixtyMegabytes",
         Cat({{0x0D, 0, 0, 0, 13},
              Text("QZ_TDataBlock"),
              {0x07, 0x0A, 0, 0, 0, 0x0F, 0x0A, 0, 0, 0, 0x01, 0x02}}),
         false, "QZ_EWrongPacketSize", "QZ_EStreamEndReached"},
    };
    return all;
}

class UntrustedLength : public ::testing::TestWithParam<Reproducer> {};

TEST_P(UntrustedLength, FailsWithTheLibraryExceptionAndABoundedAllocation) {
    Reproducer const& r = GetParam();
    for (Source source : {Source::kMemory, Source::kUntold}) {
        qztest::AllocationProbe probe;
        std::string const outcome = ExtractOutcome(r.bytes, source, r.asText);
        EXPECT_EQ(outcome, source == Source::kMemory ? r.fromMemory : r.fromUntold)
            << (source == Source::kMemory ? "memory" : "untold");
        if (qztest::AllocationProbe::Available()) {
            EXPECT_LT(probe.LargestBlock(), kAllocationBound)
                << (source == Source::kMemory ? "memory" : "untold");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Reproducers, UntrustedLength, ::testing::ValuesIn(Reproducers()),
                         [](::testing::TestParamInfo<Reproducer> const& info) {
                             return std::string(info.param.name);
                         });

// Values larger than one slice arrive whole over either kind of source, and a failure midway
// leaves nothing half-filled.
TEST(UntrustedLength, ValuesSpanningManySlicesRoundTrip) {
    std::vector<unsigned short> units(300000);
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<unsigned short>(i * 7919u);
    }
    QZ_TString const text =
        QZ_TString::FromUnits(units.data(), static_cast<std::uint32_t>(units.size()));
    QZ_TDataBlock block;
    for (std::uint32_t i = 0; i < 200000; ++i) {
        block.Append(static_cast<unsigned char>(i * 31u));
    }
    QZ_TMemoryStream packed;
    QZ_TDataStream writer(packed);
    writer << text << block;
    Bytes const bytes(packed.Data(), packed.Data() + packed.Size());

    for (Source source : {Source::kMemory, Source::kUntold}) {
        OverSource(bytes, source, [&](QZ_IStream& in) {
            QZ_TDataStream data(in);
            QZ_TString readText("old");
            QZ_TDataBlock readBlock;
            data >> readText >> readBlock;
            EXPECT_TRUE(readText == text);
            EXPECT_EQ(readText.Capacity(), QZ_TString::CapacityFor(text.Length()));
            EXPECT_TRUE(readBlock == block);
        });
    }

    // Cut inside the units: the target string is left empty, the block too.
    Bytes const cut(bytes.begin(), bytes.begin() + 250000);
    TUntoldStream untold(cut);
    QZ_TDataStream data(untold);
    QZ_TString target("a string long enough to be reused for some of the units");
    EXPECT_THROW(data >> target, QZ_EStreamEndReached);
    EXPECT_EQ(target.Length(), 0u);
}

// Whether a stream's Available() is exactly what is left is each stream's own answer; filters
// answer for the stream they are bound to.
TEST(UntrustedLength, StreamsTellWhetherTheirLengthIsExact) {
    unsigned char bytes[4] = {1, 2, 3, 4};
    QZ_TMemoryStream memory(bytes, 4, 4);
    QZ_TDataBlock block;
    QZ_TBlockStream blockStream(block);
    TUntoldStream untold(bytes, sizeof bytes);
    EXPECT_TRUE(memory.AvailableIsExact());
    EXPECT_TRUE(blockStream.AvailableIsExact());
    EXPECT_FALSE(untold.AvailableIsExact());
    for (QZ_IStream* bound :
         {static_cast<QZ_IStream*>(&memory), static_cast<QZ_IStream*>(&untold)}) {
        bool const exact = bound == &memory;
        QZ_TDataStream data(*bound);
        QZ_TTextStream text(*bound);
        QZ_THumanReadableStream readable(*bound);
        QZ_TDataStream layered(static_cast<QZ_IStream&>(data));
        EXPECT_EQ(data.AvailableIsExact(), exact);
        EXPECT_EQ(text.AvailableIsExact(), exact);
        EXPECT_EQ(readable.AvailableIsExact(), exact);
        EXPECT_EQ(layered.AvailableIsExact(), exact);
        EXPECT_EQ(data.CanContain(5), !exact);
        EXPECT_TRUE(data.CanContain(4));
    }
    EXPECT_FALSE(QZ_TDataStream().AvailableIsExact());
    EXPECT_FALSE(QZ_TTextStream().AvailableIsExact());
}

// ---- object budget --------------------------------------------------------------------------

Bytes Packed(QZ_TAny const& value) {
    QZ_TMemoryStream memory;
    QZ_TDataStream packer(memory);
    packer << value;
    return {memory.Data(), memory.Data() + memory.Size()};
}

std::string OverBudget(std::uint64_t budget) {
    return "QZ_EException: Packed data makes more than " + std::to_string(budget) + " objects";
}

// Reads one variant from the bytes under the budget: the class and message of the exception it
// ends with, empty when it is read and equals the expected value.
std::string ReadUnderBudget(Bytes const& bytes, Source source, std::uint64_t budget,
                            QZ_TAny const& expected) {
    std::string outcome = "none";
    OverSource(bytes, source, [&](QZ_IStream& in) {
        QZ_TDataStream data(in);
        data.SetObjectBudget(budget);
        QZ_TAny value;
        try {
            data >> value;
            outcome = value == expected ? "" : "another value";
        } catch (QZ_EException const& e) {
            outcome = std::string(e.ClassName()) + ": " + e.QZ_Message().c_str();
            EXPECT_EQ(data.IsOverObjectBudget(), outcome == OverBudget(budget)) << outcome;
        }
    });
    return outcome;
}

// Every object read counts once, whether it is read in place from memory or through a source
// without windows, so that the same data fits a budget or not over every kind of source.
TEST(ObjectBudget, EveryObjectCountsOnceInPlaceOrNot) {
    QZ_TList list;
    list.AddAtTail(QZ_TAny(1));
    list.AddAtTail(QZ_TAny(QZ_TString("two")));
    list.AddAtTail(QZ_TAny(3.0));
    QZ_TDict inner;
    inner.Add("d", QZ_TAny(true));
    QZ_TDict dict;
    dict.Add("a", QZ_TAny(1));
    dict.Add("b", QZ_TAny(QZ_TString("x")));
    dict.Add("c", QZ_TAny(inner));
    QZ_TDict numberKey;
    numberKey.Add(QZ_TAny(9), QZ_TAny(QZ_TString("nine")));
    QZ_TArray array;
    for (int i = 0; i < 4; ++i) {
        array[i] = QZ_TAny(i);
    }
    QZ_TTree tree;
    tree.Add(QZ_TString("k"), QZ_TAny(7));
    tree.Add(QZ_TString("l"), QZ_TAny(QZ_TString("v")));
    QZ_TQueue queue;
    queue.Add(QZ_TAny(5), 1);
    queue.Add(QZ_TAny(QZ_TString("q")), 2);
    struct Case {
        char const* name;
        QZ_TAny value;
        std::uint64_t objects;  // each variant, each object it holds, each key
    };
    std::vector<Case> const cases = {
        {"scalar", QZ_TAny(5), 1},
        {"text", QZ_TAny(QZ_TString("abc")), 2},
        {"list", QZ_TAny(list), 2 + 1 + 2 + 1},
        {"dictionaries", QZ_TAny(dict), 2 + 2 + 3 + (3 + 2)},
        {"dictionary of a number key", QZ_TAny(numberKey), 2 + 3},
        {"array", QZ_TAny(array), 2 + 4},
        {"tree", QZ_TAny(tree), 2 + 2 + 3},
        {"queue", QZ_TAny(queue), 2 + 1 + 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes const bytes = Packed(c.value);
        for (Source source : {Source::kMemory, Source::kUntold}) {
            SCOPED_TRACE(source == Source::kMemory ? "memory" : "untold");
            EXPECT_EQ(ReadUnderBudget(bytes, source, c.objects, c.value), "");
            EXPECT_EQ(ReadUnderBudget(bytes, source, c.objects - 1, c.value),
                      OverBudget(c.objects - 1));
        }
    }
}

// A container that announces more entries than the budget has left is refused before it makes
// any: a few bytes claiming millions of entries cost nothing. Without a budget the same bytes
// end where the data does, as before.
TEST(ObjectBudget, AnnouncedCountBeyondTheBudgetIsRefusedBeforeAnyEntry) {
    Bytes const many = {0x02, 0xFA, 0xF0, 0x80};  // 50,000,000
    Bytes const entry = {0x40, 0x05, 0x00};       // an illegal variant
    Bytes const variantOfObject = {0x40, 0x05, 0x12};
    struct Case {
        char const* name;
        Bytes bytes;
    };
    std::vector<Case> const cases = {
        {"list", Cat({variantOfObject, {0x47, 0x07}, many, entry, entry})},
        {"dictionary", Cat({variantOfObject, {0x45, 0x07}, many, entry, entry})},
        {"tree", Cat({variantOfObject, {0x49, 0x07}, many, entry, entry})},
        {"array", Cat({variantOfObject,
                       {0x46, 0x03, 0, 0, 0, 0, 0x03},
                       many,
                       {0x09, 0, 0x09, 0},
                       entry,
                       entry})},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        for (Source source : {Source::kMemory, Source::kUntold}) {
            SCOPED_TRACE(source == Source::kMemory ? "memory" : "untold");
            qztest::AllocationProbe probe;
            EXPECT_EQ(ReadUnderBudget(c.bytes, source, 1000, QZ_TAny()), OverBudget(1000));
            if (qztest::AllocationProbe::Available()) {
                EXPECT_LT(probe.Allocations(), 100u);
            }
            EXPECT_NE(
                ReadUnderBudget(c.bytes, source, QZ_TDataStream::kUnlimitedObjects, QZ_TAny()),
                OverBudget(QZ_TDataStream::kUnlimitedObjects));
        }
    }
}

// Once spent, the budget refuses every further object, even to a reader that went on after the
// exception, until it is set again; scalars still read. A scope puts the previous budget back.
TEST(ObjectBudget, StaysSpentUntilSetAgain) {
    Bytes bytes = Cat({Packed(QZ_TAny(1)), {0x03, 0, 0, 0, 7}, Packed(QZ_TAny(2))});
    auto const size = static_cast<std::uint32_t>(bytes.size());
    QZ_TMemoryStream memory(bytes.data(), size, size);
    QZ_TDataStream data(memory);
    EXPECT_EQ(data.ObjectBudget(), QZ_TDataStream::kUnlimitedObjects);
    QZ_TAny value;
    {
        QZ_TDataStream::ObjectBudgetScope const scope(data, 1);
        data >> value;
        EXPECT_THROW(data >> value, QZ_EException);
        EXPECT_TRUE(data.IsOverObjectBudget());
        int scalar = 0;
        data >> scalar;
        EXPECT_EQ(scalar, 7);
        EXPECT_THROW(data >> value, QZ_EException);
        data.SetObjectBudget(1);
        EXPECT_FALSE(data.IsOverObjectBudget());
        data >> value;
        EXPECT_EQ(static_cast<int>(value), 2);
    }
    EXPECT_EQ(data.ObjectBudget(), QZ_TDataStream::kUnlimitedObjects);
    EXPECT_FALSE(data.IsOverObjectBudget());
}

}  // namespace
