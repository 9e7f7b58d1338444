// Unit buffers of texts. Those of short texts (the keys and values of every unpacked record)
// come from the per-thread block store, longer ones from the C heap. Which one a buffer came
// from follows from its capacity alone, so every owner frees it with the capacity it holds.
#ifndef QZ_STRINGUNITS_H
#define QZ_STRINGUNITS_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qz_memalloc.h"
#include "qz_smallstore.h"

namespace qz_detail {

constexpr bool UnitsFromStore(std::uint32_t capacity) {
    return std::uint64_t{capacity} * 2 <= kSmallBlockLimit;
}

inline unsigned short* AllocStringUnits(std::uint32_t capacity) {
    if (UnitsFromStore(capacity)) {
        return static_cast<unsigned short*>(SmallAllocInline(std::size_t{capacity} * 2));
    }
    return static_cast<unsigned short*>(QZ_Alloc(std::uint64_t{capacity} * 2));
}

inline void FreeStringUnits(unsigned short* units, std::uint32_t capacity) noexcept {
    if (UnitsFromStore(capacity)) {
        SmallFreeInline(units, std::size_t{capacity} * 2);
    } else {
        QZ_Free(units);
    }
}

// A buffer of the new capacity holding the first `keep` units of the old one, which is given
// up (on failure the old buffer stays).
inline unsigned short* ResizeStringUnits(unsigned short* units, std::uint32_t capacity,
                                         std::uint32_t newCapacity, std::uint32_t keep) {
    if (!UnitsFromStore(capacity) && !UnitsFromStore(newCapacity)) {
        return static_cast<unsigned short*>(QZ_Realloc(units, std::uint64_t{newCapacity} * 2));
    }
    unsigned short* const fresh = AllocStringUnits(newCapacity);
    keep = std::min({keep, capacity, newCapacity});
    if (keep != 0) {
        std::memcpy(fresh, units, std::size_t{keep} * 2);
    }
    FreeStringUnits(units, capacity);
    return fresh;
}

}  // namespace qz_detail

#endif
