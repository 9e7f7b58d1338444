// The largest single allocation, and the number of allocations, made while a probe lives, seen
// through the allocation hooks of the sanitizer runtimes (ASan, TSan). Without a sanitizer the
// hooks are absent: Available() is false and tests check only what they can without it.
#ifndef QZ_ALLOC_PROBE_H
#define QZ_ALLOC_PROBE_H

#include <atomic>
#include <cstddef>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(volatile void const*,
                                                                             std::size_t),
                                                         void (*free_hook)(volatile void const*))
    __attribute__((weak));

namespace qztest {

class AllocationProbe {
  public:
    AllocationProbe() {
        static bool const installed = Install();
        static_cast<void>(installed);
        Largest().store(0);
        Count().store(0);
        Watching().store(true);
    }
    AllocationProbe(AllocationProbe const&) = delete;
    AllocationProbe& operator=(AllocationProbe const&) = delete;
    ~AllocationProbe() { Watching().store(false); }

    static bool Available() { return &__sanitizer_install_malloc_and_free_hooks != nullptr; }
    std::size_t LargestBlock() const { return Largest().load(); }
    std::size_t Allocations() const { return Count().load(); }

  private:
    static std::atomic<std::size_t>& Largest() {
        static std::atomic<std::size_t> largest{0};
        return largest;
    }
    static std::atomic<std::size_t>& Count() {
        static std::atomic<std::size_t> count{0};
        return count;
    }
    static std::atomic<bool>& Watching() {
        static std::atomic<bool> watching{false};
        return watching;
    }
    static void OnMalloc(volatile void const*, std::size_t size) {
        if (!Watching().load(std::memory_order_relaxed)) {
            return;
        }
        Count().fetch_add(1, std::memory_order_relaxed);
        std::size_t seen = Largest().load(std::memory_order_relaxed);
        while (size > seen && !Largest().compare_exchange_weak(seen, size)) {
        }
    }
    static void OnFree(volatile void const*) {}
    static bool Install() {
        return Available() && __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    }
};

}  // namespace qztest

#endif
