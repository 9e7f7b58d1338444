// The push-back store of the filter streams (data and text): bytes handed back by Unread or a
// look-ahead, read again last-pushed first before anything comes from the bound stream.
#ifndef QZ_PUSHBACK_H
#define QZ_PUSHBACK_H

#include <cstdint>

#include "qz_memalloc.h"

namespace qz_detail {

// Moves up to want pushed-back bytes into out, the last pushed first; returns how many.
inline std::uint32_t TakePushedBack(unsigned char const* store, std::uint32_t& count,
                                    unsigned char* out, std::uint32_t want) {
    std::uint32_t taken = 0;
    while (taken < want && count > 0) {
        out[taken++] = store[--count];
    }
    return taken;
}

// Pushes a byte, growing the store when it is full. Readers push back a character or a few
// bytes at a time, so it stays small; doubling keeps a long push-back linear all the same.
// False (nothing pushed) when the store is at the 32-bit limit; the caller throws.
inline bool PushBack(unsigned char*& store, std::uint32_t& capacity, std::uint32_t& count,
                     unsigned char byte) {
    if (count == capacity) {
        std::uint64_t const wanted = capacity < 8 ? 8 : std::uint64_t{capacity} * 2;
        std::uint32_t const grown =
            wanted > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(wanted);
        if (grown == capacity) {
            return false;
        }
        store = static_cast<unsigned char*>(QZ_Realloc(store, grown));
        capacity = grown;
    }
    store[count++] = byte;
    return true;
}

}  // namespace qz_detail

#endif
