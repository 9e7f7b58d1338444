// Allocation helpers.
//
// Pool block layout: an 8-byte header, then the caller's area (caller's pointer = block + 8).
// In use, the header's first 4 bytes hold the size class (0..4); on a free list, the whole
// header holds the pointer to the next free block of the class. A block of class c < 4 has room
// for kMaxSizes[c] bytes; a class-4 block for the size that was asked for.
#include "qz_memalloc.h"
#include "qz_smallstore.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#define QZ_POISON_(block, size) QZ_SMALL_POISON_(block, size)
#define QZ_UNPOISON_(block, size) QZ_SMALL_UNPOISON_(block, size)

#include "qz_iinterface.h"
#include "qz_tclass.h"
#include "qz_throwhelpers.h"

namespace {

using qz_detail::KeptPage;

constexpr char const* kThisFile = "QZTypes/Private/Source/qz_memalloc";
constexpr std::uint64_t kMaxSizes[4] = {32, 128, 512, 4096};
constexpr std::uint64_t kHeader = 8;

struct FreeBlock {
    FreeBlock* next;
};

// Constant-initialised, so usable from static constructors of other files.
constinit FreeBlock* mPools[4] = {nullptr, nullptr, nullptr, nullptr};
constinit std::mutex mPoolMutex;

constinit void* mPointerCache[qz_detail::kTempRingSize] = {};
constinit unsigned char mPointerType[qz_detail::kTempRingSize] = {};
constinit std::uint16_t mNextPointer = 0;
constinit std::mutex mCacheMutex;

enum : unsigned char { kRawBlock = 0, kObject = 1 };

void* HeaderOf(void* area) {
    return static_cast<unsigned char*>(area) - kHeader;
}
void* AreaOf(void* block) {
    return static_cast<unsigned char*>(block) + kHeader;
}

void SetClass(void* block, unsigned cls) {
    std::uint32_t const c = cls;
    std::memcpy(block, &c, sizeof c);
}

// Holds the ring's mutex only once the class system is up; before that one thread runs.
class RingLock {
  public:
    RingLock() : mLocked(QZ_TClass::Initialized()) {
        if (mLocked) {
            mCacheMutex.lock();
        }
    }
    ~RingLock() {
        if (mLocked) {
            mCacheMutex.unlock();
        }
    }
    RingLock(RingLock const&) = delete;
    RingLock& operator=(RingLock const&) = delete;

  private:
    bool mLocked;
};

// Kept out of line: inlined into QZ_AllocTemp, gcc cannot tell the object slot from the raw one
// and warns that the realloc'ed block is deleted (-Wmismatched-dealloc), which never happens.
[[gnu::noinline]] void DestroyObject(void* pointer) {
    delete static_cast<QZ_IInterface*>(pointer);
}

// The previous occupant of a ring slot, released after the ring's mutex is given up: an object's
// destructor may itself make temporaries, which would deadlock under the lock.
struct Evicted {
    void* pointer = nullptr;
    unsigned char type = kRawBlock;
    ~Evicted() {
        if (pointer == nullptr) {
            return;
        }
        if (type == kObject) {
            DestroyObject(pointer);
        } else {
            std::free(pointer);
        }
    }
};

void* Store(void* pointer, unsigned char type, Evicted& evicted) {
    RingLock lock;
    std::uint16_t const s = mNextPointer;
    evicted.pointer = mPointerCache[s];
    evicted.type = mPointerType[s];
    mPointerCache[s] = pointer;
    mPointerType[s] = type;
    mNextPointer = static_cast<std::uint16_t>((s + 1) % qz_detail::kTempRingSize);
    return pointer;
}

// The main thread's blocks stay kept until the process ends (reachable through its thread
// storage).
using qz_detail::kKeptPerStep;
using qz_detail::kSmallSteps;
using qz_detail::SmallStore;
using qz_detail::tSmallStore;
constexpr auto StepSize = qz_detail::SmallStepSize;

// Beyond the few dozen of the array, a step keeps blocks on pages of pointers taken from the
// heap as they fill, up to a bound on the bytes of all paged blocks of the thread. A large
// structure torn down (thousands of records read or unpacked) then feeds the next one built in
// the same thread instead of going through the C heap twice; the bound keeps what a thread
// holds back from the heap small against what such a structure took.
constexpr std::size_t kPagedBytesLimit = std::size_t{8} << 20;
constexpr unsigned kPageSlots = 510;

}  // namespace

struct qz_detail::KeptPage {
    KeptPage* next;
    std::uint32_t count;
    void* blocks[kPageSlots];
};

namespace {

thread_local SmallStore tSmall;

// Gives the kept blocks back when the thread ends, and lets later frees go to the heap. A
// key's destructor, not a thread_local one: objects are still deleted by other keys'
// destructors (the thread objects among them) after the thread_local ones have run, and a
// key armed then is still honoured, in a further round.
void DrainSmallStore(void*) {
    tSmall.closed = true;
    tSmallStore = nullptr;
    for (unsigned step = 0; step < kSmallSteps; ++step) {
        while (tSmall.count[step] > 0) {
            void* const block = tSmall.kept[step][--tSmall.count[step]];
            QZ_UNPOISON_(block, StepSize(step));
            ::operator delete(block);
        }
        while (KeptPage* const page = tSmall.pages[step]) {
            for (std::uint32_t i = 0; i < page->count; ++i) {
                QZ_UNPOISON_(page->blocks[i], StepSize(step));
                ::operator delete(page->blocks[i]);
            }
            tSmall.pages[step] = page->next;
            delete page;
        }
    }
    tSmall.pagedBytes = 0;
}

// A block of a full step onto its pages; false when the bound or the heap refuses.
bool KeepPaged(SmallStore& store, void* block, unsigned step) noexcept {
    std::size_t const size = StepSize(step);
    if (store.pagedBytes + size > kPagedBytesLimit) {
        return false;
    }
    KeptPage* page = store.pages[step];
    if (page == nullptr || page->count == kPageSlots) {
        KeptPage* const fresh = new (std::nothrow) KeptPage;
        if (fresh == nullptr) {
            return false;
        }
        fresh->next = page;
        fresh->count = 0;
        store.pages[step] = page = fresh;
    }
    QZ_POISON_(block, size);
    page->blocks[page->count++] = block;
    store.pagedBytes += size;
    return true;
}

// A paged block of the step, null when there is none; a page emptied goes back to the heap.
void* TakePaged(SmallStore& store, unsigned step) noexcept {
    KeptPage* const page = store.pages[step];
    if (page == nullptr) {
        return nullptr;
    }
    void* const block = page->blocks[--page->count];
    if (page->count == 0) {
        store.pages[step] = page->next;
        delete page;
    }
    std::size_t const size = StepSize(step);
    store.pagedBytes -= size;
    QZ_UNPOISON_(block, size);
    return block;
}

// Registers the drain for the calling thread; false when no key can be had, and then nothing
// is kept.
bool ArmSmallStore() {
    static pthread_key_t key;
    static bool const created = pthread_key_create(&key, &DrainSmallStore) == 0;
    return created && pthread_setspecific(key, &tSmall) == 0;
}

}  // namespace

namespace qz_detail {

thread_local constinit SmallStore* tSmallStore = nullptr;

__attribute__((noinline)) void SmallFreeSlow(void* block, unsigned step) noexcept {
    if (tSmallStore == nullptr) {
        SmallStore& own = tSmall;
        if (!own.closed && !own.keeperArmed) {
            own.keeperArmed = ArmSmallStore();
        }
        if (!own.closed && own.keeperArmed) {
            tSmallStore = &own;
        }
    }
    SmallStore* const store = tSmallStore;
    if (store == nullptr) {
        ::operator delete(block);
        return;
    }
    if (store->count[step] == kKeptPerStep) {
        if (!KeepPaged(*store, block, step)) {
            ::operator delete(block);
        }
        return;
    }
    QZ_POISON_(block, StepSize(step));
    store->kept[step][store->count[step]++] = block;
}

__attribute__((noinline)) void* SmallAllocSlow(SmallStore* store, unsigned step) {
    if (store != nullptr) {
        if (void* const block = TakePaged(*store, step)) {
            return block;
        }
    }
    return ::operator new(StepSize(step));
}

void* SmallAlloc(std::size_t size) {
    return SmallAllocInline(size);
}

void SmallFree(void* block, std::size_t size) noexcept {
    SmallFreeInline(block, size);
}

unsigned PoolSizeClass(std::uint64_t size) {
    for (unsigned c = 0; c < 4; ++c) {
        if (size <= kMaxSizes[c]) {
            return c;
        }
    }
    return 4;
}

unsigned PoolBlockClass(void const* area) {
    std::uint32_t c;
    std::memcpy(&c, static_cast<unsigned char const*>(area) - kHeader, sizeof c);
    return c;
}

}  // namespace qz_detail

void* QZ_Alloc(std::uint64_t size) {
    if (size == 0) {
        return nullptr;
    }
    void* p = std::malloc(size);
    if (p == nullptr) {
        qz_detail::ThrowOutOfMemory(kThisFile, __LINE__);
    }
    return p;
}

void* QZ_CAlloc(std::uint64_t count, std::uint64_t size) {
    if (count == 0 || size == 0) {
        return nullptr;
    }
    void* p = std::calloc(count, size);
    if (p == nullptr) {
        qz_detail::ThrowOutOfMemory(kThisFile, __LINE__);
    }
    return p;
}

void* QZ_Realloc(void* block, std::uint64_t size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    void* p = std::realloc(block, size);
    if (p == nullptr) {
        qz_detail::ThrowOutOfMemory(kThisFile, __LINE__);
    }
    return p;
}

void QZ_Free(void* block) {
    std::free(block);
}

void* QZ_MakeCopy(void const* source, std::uint64_t size) {
    void* p = QZ_Alloc(size);
    if (p != nullptr) {
        std::memcpy(p, source, size);
    }
    return p;
}

void* QZ_PoolAlloc(std::uint64_t size) {
    unsigned const c = qz_detail::PoolSizeClass(size);
    if (c < 4) {
        FreeBlock* block = nullptr;
        {
            std::lock_guard lock(mPoolMutex);
            block = mPools[c];
            if (block != nullptr) {
                mPools[c] = block->next;
            }
        }
        if (block != nullptr) {
            SetClass(block, c);
            return AreaOf(block);
        }
    }
    std::uint64_t const capacity = c < 4 ? kMaxSizes[c] : size;
    void* block = QZ_Alloc(capacity + kHeader);
    SetClass(block, c);
    return AreaOf(block);
}

void* QZ_PoolCAlloc(std::uint64_t size) {
    void* p = QZ_PoolAlloc(size);
    std::memset(p, 0, size);
    return p;
}

void* QZ_PoolRealloc(void* area, std::uint64_t size) {
    unsigned const c = qz_detail::PoolBlockClass(area);
    if (c < 4 && kMaxSizes[c] >= size) {
        return area;
    }
    unsigned next = 4;
    std::uint64_t capacity = size;
    if (c < 4) {
        next = qz_detail::PoolSizeClass(size);
        capacity = next < 4 ? kMaxSizes[next] : size;
    }
    void* block = QZ_Realloc(HeaderOf(area), capacity + kHeader);
    SetClass(block, next);
    return AreaOf(block);
}

void QZ_PoolFree(void* area) {
    unsigned const c = qz_detail::PoolBlockClass(area);
    void* block = HeaderOf(area);
    if (c > 3) {
        std::free(block);
        return;
    }
    auto* freed = static_cast<FreeBlock*>(block);
    std::lock_guard lock(mPoolMutex);
    freed->next = mPools[c];
    mPools[c] = freed;
}

void* QZ_AllocTemp(std::uint64_t size) {
    Evicted evicted;
    RingLock lock;
    std::uint16_t const s = mNextPointer;
    void* block = nullptr;
    if (mPointerCache[s] != nullptr && mPointerType[s] == kObject) {
        // The slot must not keep the object whatever the allocation below does.
        evicted.pointer = mPointerCache[s];
        evicted.type = kObject;
        mPointerCache[s] = nullptr;
        mPointerType[s] = kRawBlock;
        block = QZ_Alloc(size);
    } else {
        block = QZ_Realloc(mPointerCache[s], size);
    }
    mPointerCache[s] = block;
    mPointerType[s] = kRawBlock;
    mNextPointer = static_cast<std::uint16_t>((s + 1) % qz_detail::kTempRingSize);
    return block;
}

void* QZ_RegisterTemp(void* block) {
    Evicted evicted;
    return Store(block, kRawBlock, evicted);
}

QZ_IInterface* QZ_RegisterTemp(QZ_IInterface* object) {
    Evicted evicted;
    Store(object, kObject, evicted);
    return object;
}

[[noreturn]] void QZ_ThrowOutOfMemoryException() {
    qz_detail::ThrowOutOfMemory(kThisFile, __LINE__);
}

namespace {
void OutOfMemoryHandler() {
    QZ_ThrowOutOfMemoryException();
}
}  // namespace

std::new_handler QZ_CatchOutOfMemory() {
    return std::set_new_handler(&OutOfMemoryHandler);
}

std::new_handler QZ_IgnoreOutOfMemory() {
    return std::set_new_handler(nullptr);
}
