// What the memory stream and the block stream share: reading bytes that lie in one piece at a
// position, the table of the 256 marks, and the 32-bit limit of a stream's end. These parts
// only report a failure; each stream throws in its own name.
#ifndef QZ_MEMORYBYTES_H
#define QZ_MEMORYBYTES_H

#include <cstdint>
#include <cstring>

#include "qz_memalloc.h"

namespace qz_detail {

constexpr std::uint32_t kMarkCount = 256;
constexpr std::uint64_t kMaxStreamSize = 0xFFFFFFFFu;

// The bytes [0, size) of data, read from position on; a position may lie past the size.
struct MemoryBytes {
    unsigned char const* data;
    std::uint32_t size;

    std::uint32_t Left(std::uint32_t position) const {
        return position < size ? size - position : 0;
    }
    // False at the end.
    bool Take(std::uint32_t& position, unsigned char& byte) const {
        if (position >= size) {
            return false;
        }
        byte = data[position++];
        return true;
    }
    // Exactly count bytes; false (nothing read) when fewer are left.
    bool Take(std::uint32_t& position, void* buffer, std::uint32_t count) const {
        if (Left(position) < count) {
            return false;
        }
        if (count != 0) {
            std::memcpy(buffer, data + position, count);
            position += count;
        }
        return true;
    }
    // At least min and at most max bytes into taken; false (nothing read) when fewer than min
    // are left.
    bool Take(std::uint32_t& position, void* buffer, std::uint32_t min, std::uint32_t max,
              std::uint32_t& taken) const {
        std::uint32_t const left = Left(position);
        if (left < min) {
            return false;
        }
        taken = left < max ? left : max;
        return Take(position, buffer, taken);
    }
    // False (the position stays) when fewer than count bytes are left.
    bool Skip(std::uint32_t& position, std::uint32_t count) const {
        if (Left(position) < count) {
            return false;
        }
        position += count;
        return true;
    }
};

// A mark table is made on the first Mark; null until then, which Rewind and ClearMark report.
inline std::uint32_t* CopyMarks(std::uint32_t const* marks) {
    if (marks == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<std::uint32_t*>(QZ_Alloc(kMarkCount * sizeof(std::uint32_t)));
    std::memcpy(copy, marks, kMarkCount * sizeof(std::uint32_t));
    return copy;
}

inline void SetMark(std::uint32_t*& marks, unsigned char id, std::uint32_t position) {
    if (marks == nullptr) {
        marks = static_cast<std::uint32_t*>(QZ_CAlloc(kMarkCount, sizeof(std::uint32_t)));
    }
    marks[id] = position;
}

inline void FreeMarks(std::uint32_t*& marks) {
    QZ_Free(marks);
    marks = nullptr;
}

}  // namespace qz_detail

#endif
