// The per-thread store of small blocks behind qz_detail::SmallAlloc and SmallFree, and an inline
// form of their common paths for the library's own callers. Nearly every object, node, contents
// record and short unit buffer of an unpacked or copied record passes through here, a few hundred
// blocks per remote call; inlined, the size's step folds at compile time wherever the size is a
// constant, and a block costs a handful of instructions instead of a call.
#ifndef QZ_SMALLSTORE_H
#define QZ_SMALLSTORE_H

#include <cstddef>
#include <cstdint>
#include <new>

#include "qz_memalloc.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QZ_SMALL_POISON_(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define QZ_SMALL_UNPOISON_(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define QZ_SMALL_POISON_(block, size) static_cast<void>(0)
#define QZ_SMALL_UNPOISON_(block, size) static_cast<void>(0)
#endif

namespace qz_detail {

// The steps follow the C heap's own size classes (16-byte chunks with an 8-byte header, 24
// bytes at least), so a block asked for as its step's size costs what the request alone would.
constexpr std::size_t kChunkGrain = 16;
constexpr std::size_t kChunkHeader = 8;
constexpr std::size_t kSmallestChunk = 32;

constexpr unsigned SmallStepOf(std::size_t size) {
    std::size_t const chunk = (size + kChunkHeader + kChunkGrain - 1) & ~(kChunkGrain - 1);
    return static_cast<unsigned>((chunk < kSmallestChunk ? kSmallestChunk : chunk) / kChunkGrain -
                                 kSmallestChunk / kChunkGrain);
}

constexpr std::size_t SmallStepSize(unsigned step) {
    return (std::size_t{step} + kSmallestChunk / kChunkGrain) * kChunkGrain - kChunkHeader;
}

constexpr unsigned kSmallSteps = SmallStepOf(kSmallBlockLimit) + 1;
constexpr unsigned kKeptPerStep = 64;

static_assert(SmallStepSize(SmallStepOf(kSmallBlockLimit)) >= kSmallBlockLimit);
static_assert(SmallStepSize(SmallStepOf(0)) == 24 && SmallStepOf(24) == 0 && SmallStepOf(25) == 1);

struct KeptPage;

// The blocks are kept in arrays, not threaded through themselves, so a kept block is untouched
// (under the address sanitizer it is poisoned, and a use after free is still reported). It is
// trivially destructible, so frees that arrive while the thread ends still find it.
struct SmallStore {
    void* kept[kSmallSteps][kKeptPerStep];
    std::uint8_t count[kSmallSteps];
    bool keeperArmed;
    bool closed;
    KeptPage* pages[kSmallSteps];
    std::size_t pagedBytes;
};

// The store is reached on every small allocation; as a variable of a shared library it would
// cost a call into the dynamic linker each time. This one pointer lives in the static thread
// block (a few bytes, so loading the library late still finds room) and is read with a plain
// load. It is set while the store may keep blocks (its drain armed, the thread not ending), so
// the common paths test nothing else.
extern thread_local constinit SmallStore* tSmallStore
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

// Out of line, so the common paths need no saved registers: the thread's first free arms the
// store, a full step and an ending thread give the block to the heap; an empty step takes from
// the step's pages or the heap.
[[gnu::visibility("hidden")]] void SmallFreeSlow(void* block, unsigned step) noexcept;
[[gnu::visibility("hidden")]] void* SmallAllocSlow(SmallStore* store, unsigned step);

[[gnu::always_inline]] inline void* SmallAllocInline(std::size_t size) {
    if (size > kSmallBlockLimit) {
        return ::operator new(size);
    }
    unsigned const step = SmallStepOf(size);
    SmallStore* const store = tSmallStore;
    if (store != nullptr && store->count[step] > 0) [[likely]] {
        void* const block = store->kept[step][--store->count[step]];
        QZ_SMALL_UNPOISON_(block, SmallStepSize(step));
        return block;
    }
    return SmallAllocSlow(store, step);
}

[[gnu::always_inline]] inline void SmallFreeInline(void* block, std::size_t size) noexcept {
    if (block == nullptr) {
        return;
    }
    if (size > kSmallBlockLimit) {
        ::operator delete(block);
        return;
    }
    unsigned const step = SmallStepOf(size);
    SmallStore* const store = tSmallStore;
    if (store == nullptr || store->count[step] == kKeptPerStep) [[unlikely]] {
        SmallFreeSlow(block, step);
        return;
    }
    QZ_SMALL_POISON_(block, SmallStepSize(step));
    store->kept[step][store->count[step]++] = block;
}

}  // namespace qz_detail

#endif
