// Allocation counting for the benchmarks, without a sanitizer: the C heap functions are
// replaced in the benchmark program (the libraries it loads, ours and the peers', resolve to
// them) and forward to the C library's own. They count the blocks handed out and follow the
// bytes in use (as the allocator reports them, overhead of rounding included), so ours and
// the peer are measured by the same rule. Include it in one source file of a program only.
// Under a sanitizer, whose runtime owns the heap functions, nothing is replaced and
// Available() is false.
#ifndef QZ_ALLOC_COUNT_BENCH_SUPPORT_H
#define QZ_ALLOC_COUNT_BENCH_SUPPORT_H

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZ_ALLOC_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QZ_ALLOC_COUNTING 0
#endif
#endif
#ifndef QZ_ALLOC_COUNTING
#define QZ_ALLOC_COUNTING 1
#endif

namespace qzbench {

// Blocks are counted per thread (the benchmark loop's thread is the one that matters); the
// bytes in use are followed only while a PeakProbe lives, so that the timed loops pay no more
// than one increment per block.
struct HeapCounters {
    std::atomic<bool> tracking{false};
    std::atomic<std::int64_t> live{0};
    std::atomic<std::int64_t> peak{0};
};

inline HeapCounters& Heap() {
    static HeapCounters counters;
    return counters;
}

inline std::uint64_t& ThreadBlocks() {
    thread_local std::uint64_t blocks = 0;
    return blocks;
}

inline void AddLive(std::int64_t bytes) {
    HeapCounters& h = Heap();
    std::int64_t const now = h.live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t seen = h.peak.load(std::memory_order_relaxed);
    while (now > seen && !h.peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

inline bool Tracking() {
    return Heap().tracking.load(std::memory_order_relaxed);
}

inline void NoteAllocated(void* block) {
    if (block == nullptr) {
        return;
    }
    ++ThreadBlocks();
    if (Tracking()) {
        AddLive(static_cast<std::int64_t>(malloc_usable_size(block)));
    }
}

inline void NoteFreed(void* block) {
    if (block != nullptr && Tracking()) {
        AddLive(-static_cast<std::int64_t>(malloc_usable_size(block)));
    }
}

inline bool Available() {
    return QZ_ALLOC_COUNTING != 0;
}

// Blocks this thread allocated since it started.
inline std::uint64_t BlocksAllocated() {
    return ThreadBlocks();
}

// The most bytes in use at once while the probe lives, counting only blocks allocated in that
// time; older blocks freed meanwhile lower it (the measured code frees none). One at a time.
class PeakProbe {
  public:
    PeakProbe() {
        Heap().live.store(0);
        Heap().peak.store(0);
        Heap().tracking.store(true);
    }
    ~PeakProbe() { Heap().tracking.store(false); }
    PeakProbe(PeakProbe const&) = delete;
    PeakProbe& operator=(PeakProbe const&) = delete;
    std::int64_t Peak() const { return Heap().peak.load(); }
};

}  // namespace qzbench

#if QZ_ALLOC_COUNTING
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept {
    void* const block = __libc_malloc(size);
    qzbench::NoteAllocated(block);
    return block;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    void* const block = __libc_calloc(count, size);
    qzbench::NoteAllocated(block);
    return block;
}

void* realloc(void* block, std::size_t size) noexcept {
    std::int64_t const before =
        block != nullptr ? static_cast<std::int64_t>(malloc_usable_size(block)) : 0;
    void* const grown = __libc_realloc(block, size);
    if (grown == nullptr) {
        // Size 0 freed the block; any other failure left it as it was.
        if (size == 0 && block != nullptr) {
            qzbench::Heap().live.fetch_sub(before, std::memory_order_relaxed);
        }
        return nullptr;
    }
    qzbench::Heap().live.fetch_sub(before, std::memory_order_relaxed);
    qzbench::NoteAllocated(grown);
    return grown;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    void* const block = __libc_memalign(alignment, size);
    qzbench::NoteAllocated(block);
    return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return 22;  // EINVAL
    }
    void* const block = memalign(alignment, size);
    if (block == nullptr) {
        return 12;  // ENOMEM
    }
    *out = block;
    return 0;
}

void free(void* block) noexcept {
    qzbench::NoteFreed(block);
    __libc_free(block);
}
}
#endif

#endif
