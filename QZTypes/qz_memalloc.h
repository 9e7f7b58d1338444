// Heap functions that report exhaustion by throwing QZ_EOutOfMemory, four size-class pools for
// small blocks, and the ring of temporaries through which conversions hand out blocks and
// objects that the caller never frees.
#ifndef QZ_MEMALLOC_H
#define QZ_MEMALLOC_H

#include <cstddef>
#include <cstdint>
#include <new>

class QZ_IInterface;

// A size of 0 gives null without allocating.
void* QZ_Alloc(std::uint64_t size);
void* QZ_CAlloc(std::uint64_t count, std::uint64_t size);
// Size 0 frees the block and gives null; a null block allocates. On failure the old block stays.
void* QZ_Realloc(void* block, std::uint64_t size);
void QZ_Free(void* block);
void* QZ_MakeCopy(void const* source, std::uint64_t size);

// Pool blocks are only resized with QZ_PoolRealloc and released with QZ_PoolFree.
void* QZ_PoolAlloc(std::uint64_t size);
void* QZ_PoolCAlloc(std::uint64_t size);
void* QZ_PoolRealloc(void* block, std::uint64_t size);
void QZ_PoolFree(void* block);

// A temporary stays valid until 2048 further temporaries have been made by any thread.
void* QZ_AllocTemp(std::uint64_t size);
void* QZ_RegisterTemp(void* block);
QZ_IInterface* QZ_RegisterTemp(QZ_IInterface* object);

[[noreturn]] void QZ_ThrowOutOfMemoryException();
std::new_handler QZ_CatchOutOfMemory();
std::new_handler QZ_IgnoreOutOfMemory();

namespace qz_detail {
// Small blocks (up to kSmallBlockLimit bytes) kept for reuse by the thread that frees them, a
// few dozen per size step of the C heap at hand and a few megabytes more in all, so that objects
// made and dropped in bursts (the parts of every unpacked or read record, a whole structure torn
// down) skip the general heap; larger blocks come from operator new. A block
// may be freed by any thread, always with the size it was asked for. Failure throws as
// operator new does.
constexpr std::size_t kSmallBlockLimit = 256;
void* SmallAlloc(std::size_t size);
void SmallFree(void* block, std::size_t size) noexcept;
// Size class of a pooled request (0..3), or 4 for blocks that are not pooled.
unsigned PoolSizeClass(std::uint64_t size);
// Size class recorded in a pool block's header.
unsigned PoolBlockClass(void const* block);
constexpr unsigned kTempRingSize = 2048;
}  // namespace qz_detail

#endif
