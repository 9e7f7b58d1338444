#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qz_iprintable.h"
#include "qz_memalloc.h"
#include "qz_tclass.h"
#include "qz_tobject.h"
#include "qz_tstring.h"

namespace {

TEST(HeapFunctions, ZeroSizesGiveNull) {
    char source[4] = {1, 2, 3, 4};
    EXPECT_EQ(QZ_Alloc(0), nullptr);
    EXPECT_EQ(QZ_CAlloc(0, 8), nullptr);
    EXPECT_EQ(QZ_CAlloc(8, 0), nullptr);
    EXPECT_EQ(QZ_MakeCopy(source, 0), nullptr);
    void* block = QZ_Realloc(nullptr, 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(QZ_Realloc(block, 0), nullptr);
    auto* copy = static_cast<char*>(QZ_MakeCopy(source, 4));
    EXPECT_EQ(std::memcmp(copy, source, 4), 0);
    QZ_Free(copy);
    QZ_Free(nullptr);
    auto* zeroed = static_cast<unsigned char*>(QZ_CAlloc(3, 5));
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(zeroed[i], 0);
    }
    QZ_Free(zeroed);
}

TEST(HeapFunctions, ExhaustionThrowsAndKeepsTheOldBlock) {
    void* block = QZ_Alloc(8);
    std::memset(block, 7, 8);
    EXPECT_ANY_THROW(QZ_Realloc(block, ~std::uint64_t{0} >> 1));
    EXPECT_EQ(static_cast<unsigned char*>(block)[7], 7);
    QZ_Free(block);
    EXPECT_ANY_THROW(QZ_Alloc(~std::uint64_t{0} >> 1));
}

TEST(Pools, SizeClassBoundaries) {
    struct Case {
        std::uint64_t size;
        unsigned cls;
    };
    Case const cases[] = {{0, 0},   {1, 0},   {32, 0},  {33, 1},   {128, 1},
                          {129, 2}, {512, 2}, {513, 3}, {4096, 3}, {4097, 4}};
    for (auto const& c : cases) {
        void* p = QZ_PoolAlloc(c.size);
        EXPECT_EQ(qz_detail::PoolBlockClass(p), c.cls) << c.size;
        std::memset(p, 0xAB, c.size);
        QZ_PoolFree(p);
    }
}

TEST(Pools, FreedBlockIsHandedOutAgainLastInFirstOut) {
    void* a = QZ_PoolAlloc(100);
    void* b = QZ_PoolAlloc(100);
    QZ_PoolFree(a);
    QZ_PoolFree(b);
    EXPECT_EQ(QZ_PoolAlloc(90), b);
    EXPECT_EQ(QZ_PoolAlloc(120), a);
    QZ_PoolFree(a);
    QZ_PoolFree(b);
}

TEST(Pools, ReallocKeepsContentsAndClass) {
    auto* p = static_cast<unsigned char*>(QZ_PoolAlloc(60));
    ASSERT_EQ(qz_detail::PoolBlockClass(p), 1u);
    std::memset(p, 0x5A, 60);
    EXPECT_EQ(QZ_PoolRealloc(p, 100), p);
    auto* q = static_cast<unsigned char*>(QZ_PoolRealloc(p, 200));
    EXPECT_EQ(qz_detail::PoolBlockClass(q), 2u);
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(q[i], 0x5A);
    }
    QZ_PoolFree(q);

    void* big = QZ_PoolAlloc(5000);
    void* shrunk = QZ_PoolRealloc(big, 10);
    EXPECT_EQ(qz_detail::PoolBlockClass(shrunk), 4u);
    QZ_PoolFree(shrunk);  // to the heap, not a pool: ASan would see a pool reuse as a leak/mismatch

    auto* zeroed = static_cast<unsigned char*>(QZ_PoolCAlloc(20));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(zeroed[i], 0);
    }
    QZ_PoolFree(zeroed);
}

std::atomic<int> gDeleted{0};
class TCounted : public QZ_TObject {
    QZ_CLASS(TCounted)
    ~TCounted() override { ++gDeleted; }
};

// An object whose destructor itself uses the ring: releasing it under the ring's lock would
// deadlock.
class TRingUser : public QZ_TObject {
    QZ_CLASS(TRingUser)
    ~TRingUser() override { QZ_AllocTemp(8); }
};

}  // namespace

QZ_IMPLEMENT_CLASS(TCounted, QZ_TObject)
QZ_IMPLEMENT_CLASS(TRingUser, QZ_TObject)

namespace {

TEST(TemporaryRing, RegisteredObjectIsDeletedOnTheRingsReturn) {
    gDeleted = 0;
    QZ_RegisterTemp(new TCounted());
    for (unsigned i = 0; i < qz_detail::kTempRingSize - 1; ++i) {
        QZ_AllocTemp(4);
        ASSERT_EQ(gDeleted, 0) << "deleted after " << i + 1 << " further operations";
    }
    QZ_AllocTemp(4);
    EXPECT_EQ(gDeleted, 1);
}

TEST(TemporaryRing, BlockSurvives2047FurtherOperations) {
    auto* mine = static_cast<char*>(QZ_AllocTemp(6));
    std::memcpy(mine, "hello", 6);
    for (unsigned i = 0; i < qz_detail::kTempRingSize - 1; ++i) {
        QZ_RegisterTemp(static_cast<void*>(nullptr));
    }
    EXPECT_STREQ(mine, "hello");
    EXPECT_EQ(QZ_AllocTemp(0), nullptr);  // reuses mine's slot and frees it
}

TEST(TemporaryRing, EvictingAnObjectThatUsesTheRingDoesNotDeadlock) {
    QZ_TClass::GetClassObject(false, "RingLockOn", 0, nullptr, nullptr, nullptr)->Initialize();
    ASSERT_TRUE(QZ_TClass::Initialized());
    QZ_RegisterTemp(new TRingUser());
    for (unsigned i = 0; i < qz_detail::kTempRingSize; ++i) {
        QZ_RegisterTemp(static_cast<void*>(nullptr));
    }
    SUCCEED();
}

TEST(TemporaryRing, ConcurrentRingAndPoolUse) {
    QZ_TClass::GetClassObject(false, "RingLockOn", 0, nullptr, nullptr, nullptr)->Initialize();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 20000; ++i) {
                std::uint64_t const size = static_cast<std::uint64_t>((i * 37 + t) % 5000);
                auto* p = static_cast<unsigned char*>(QZ_PoolAlloc(size));
                std::memset(p, t, size);
                p = static_cast<unsigned char*>(QZ_PoolRealloc(p, size + 40));
                if (size > 0 && p[size - 1] != t) {
                    ++failures;
                }
                QZ_PoolFree(p);
                if (i % 3 == 0) {
                    QZ_RegisterTemp(new TCounted());
                } else {
                    QZ_AllocTemp(size % 64);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(PrintIndentation, PerThreadWithPrefixLimits) {
    QZ_IPrintable::SetIndentation(0);
    QZ_IPrintable::ReverseIndent();
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);
    QZ_IPrintable::SetIndentation(1);
    QZ_IPrintable::ReverseIndent();
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);
    QZ_IPrintable::Indent();
    EXPECT_EQ(QZ_IPrintable::Indentation(), 2u);
    EXPECT_STREQ(QZ_IPrintable::Prefix(), "  ");

    QZ_IPrintable::SetIndentation(40);
    char const* forty = QZ_IPrintable::Prefix();
    EXPECT_EQ(std::strlen(forty), 40u);
    EXPECT_EQ(QZ_IPrintable::Prefix(), forty);  // the fixed string, not a temporary
    QZ_IPrintable::SetIndentation(41);
    char const* more = QZ_IPrintable::Prefix();
    EXPECT_EQ(std::strlen(more), 41u);
    EXPECT_EQ(std::strspn(more, " "), 41u);

    std::uint32_t other = 99;
    std::thread([&other] {
        other = QZ_IPrintable::Indentation();
        QZ_IPrintable::Indent();
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(QZ_IPrintable::Indentation(), 41u);
    QZ_IPrintable::SetIndentation(0);
}

}  // namespace

namespace {

// Small blocks go back to the thread that frees them: the next request of the same size step
// (the C heap's classes: up to 24 bytes, then 16 more each) gets the block just freed; other
// steps and large blocks do not share it.
TEST(SmallBlocks, FreedBlockServesTheNextRequestOfItsStep) {
    struct Case {
        std::size_t freed;
        std::size_t asked;
        bool reused;
    };
    Case const cases[] = {
        {1, 24, true},   {24, 1, true},    {25, 40, true},    {40, 25, true},    {24, 25, false},
        {41, 40, false}, {256, 249, true}, {256, 257, false}, {300, 300, false}, {0, 1, true},
    };
    for (Case const& c : cases) {
        void* const first = qz_detail::SmallAlloc(c.freed);
        std::memset(first, 0x5A, c.freed);
        qz_detail::SmallFree(first, c.freed);
        void* const second = qz_detail::SmallAlloc(c.asked);
        std::memset(second, 0xA5, c.asked);
        if (c.reused) {
            EXPECT_EQ(second, first) << c.freed << " then " << c.asked;
        } else if (c.freed <= qz_detail::kSmallBlockLimit) {
            // The freed block is still kept; the request is served elsewhere.
            EXPECT_NE(second, first) << c.freed << " then " << c.asked;
            void* const again = qz_detail::SmallAlloc(c.freed);
            EXPECT_EQ(again, first) << c.freed;
            qz_detail::SmallFree(again, c.freed);
        }
        qz_detail::SmallFree(second, c.asked);
    }
    qz_detail::SmallFree(nullptr, 16);
}

// More blocks than a step keeps at hand: the surplus is paged, and beyond the bound on paged
// bytes it goes to the heap; nothing is lost or handed out twice, in either case and when the
// pages are drawn empty again.
TEST(SmallBlocks, BurstsBeyondWhatIsKeptStayDistinct) {
    for (int const count : {1000, 200000}) {
        SCOPED_TRACE(count);
        std::vector<unsigned char*> blocks;
        for (int i = 0; i < count; ++i) {
            auto* const block = static_cast<unsigned char*>(qz_detail::SmallAlloc(48));
            std::memset(block, i & 0xFF, 48);
            blocks.push_back(block);
        }
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(blocks[i][47], i & 0xFF);
            qz_detail::SmallFree(blocks[i], 48);
        }
        std::vector<void*> again;
        for (int i = 0; i < count; ++i) {
            again.push_back(qz_detail::SmallAlloc(48));
        }
        std::sort(again.begin(), again.end());
        EXPECT_EQ(std::adjacent_find(again.begin(), again.end()), again.end());
        for (void* block : again) {
            qz_detail::SmallFree(block, 48);
        }
    }
}

// Objects made on one thread and deleted on another (the usual hand-over through a queue), and
// threads that end with blocks kept.
TEST(SmallBlocks, ObjectsCrossThreadsAndEndingThreadsGiveTheirBlocksBack) {
    constexpr int kObjects = 5000;
    int const deletedBefore = gDeleted;
    std::vector<TCounted*> made(kObjects);
    std::thread maker([&made] {
        for (auto& object : made) {
            object = new TCounted();
        }
    });
    maker.join();
    std::vector<std::thread> deleters;
    for (int t = 0; t < 4; ++t) {
        deleters.emplace_back([&made, t] {
            for (int i = t; i < kObjects; i += 4) {
                delete made[i];
            }
            // Kept by this thread until it ends; reused meanwhile.
            TCounted* const fresh = new TCounted();
            delete fresh;
        });
    }
    for (auto& th : deleters) {
        th.join();
    }
    EXPECT_EQ(gDeleted - deletedBefore, kObjects + 4);
}

// Texts handed from thread to thread: short ones hold their units in small blocks, which the
// freeing thread keeps or gives back, long ones on the heap.
TEST(SmallBlocks, TextsMadeOnOneThreadDieOnAnother) {
    std::vector<QZ_TString> texts(2000);
    std::thread maker([&texts] {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            texts[i] = QZ_TString(std::string(i % 300, 'q').c_str());
        }
    });
    maker.join();
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&texts, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < texts.size(); i += 4) {
                EXPECT_EQ(texts[i].Length(), i % 300);
                texts[i] += 'r';
                QZ_TString const gone = std::move(texts[i]);
                EXPECT_EQ(gone.Length(), i % 300 + 1);
            }
        });
    }
    for (auto& th : users) {
        th.join();
    }
}

}  // namespace
