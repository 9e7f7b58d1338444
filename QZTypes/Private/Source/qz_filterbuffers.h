// What the buffered and the gzip stream share: delivering bytes from a read buffer that a refill
// fills again, and collecting written bytes in a write buffer that a drain hands on when it is
// full. The streams keep the buffers and counters; these parts only move bytes and call back.
#ifndef QZ_FILTERBUFFERS_H
#define QZ_FILTERBUFFERS_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qz_memalloc.h"

namespace qz_detail {

// Bytes [offset, count) of data are still to be delivered.
struct ReadSide {
    unsigned char*& data;
    std::uint32_t& offset;
    std::uint32_t& count;

    // Copies up to wanted buffered bytes to out; returns how many.
    std::uint32_t Take(unsigned char* out, std::uint32_t wanted) const {
        std::uint32_t const take = std::min(wanted, count - offset);
        if (take != 0) {
            std::memcpy(out, data + offset, take);
            offset += take;
        }
        return take;
    }

    // Exactly size bytes, refilling as needed. A refill that throws leaves the bytes copied until
    // then consumed.
    template <class Refill>
    void ReadExactly(void* buffer, std::uint32_t size, Refill&& refill) const {
        auto* out = static_cast<unsigned char*>(buffer);
        for (;;) {
            std::uint32_t const take = Take(out, size);
            out += take;
            size -= take;
            if (size == 0) {
                return;
            }
            refill();
        }
    }

    // At least min (above 0) and at most max bytes; buffered bytes that reach min are returned
    // without a refill.
    template <class Refill>
    std::uint32_t ReadRange(void* buffer, std::uint32_t min, std::uint32_t max,
                            Refill&& refill) const {
        auto* out = static_cast<unsigned char*>(buffer);
        std::uint32_t delivered = 0;
        for (;;) {
            delivered += Take(out + delivered, max - delivered);
            if (delivered >= min) {
                return delivered;
            }
            refill();
        }
    }
};

// data holds size bytes once allocated; offset is where the next byte goes, count the bytes to
// hand on (the highest offset reached).
struct WriteSide {
    unsigned char*& data;
    std::uint32_t size;
    std::uint32_t& offset;
    std::uint32_t& count;

    void Allocate() const {
        if (data == nullptr) {
            data = static_cast<unsigned char*>(QZ_Alloc(size));
        }
    }

    // A full buffer is drained before the byte goes in.
    template <class Drain>
    void Put(unsigned char byte, Drain&& drain) const {
        Allocate();
        if (offset >= size) {
            drain();
        }
        data[offset++] = byte;
        count = std::max(count, offset);
    }

    // Fills and drains the buffer while the bytes do not fit; the rest stays, possibly filling
    // the buffer exactly.
    template <class Drain>
    void Put(void const* buffer, std::uint32_t length, Drain&& drain) const {
        Allocate();
        auto const* in = static_cast<unsigned char const*>(buffer);
        while (std::uint64_t{offset} + length > size) {
            std::uint32_t const room = size - offset;
            std::memcpy(data + offset, in, room);
            in += room;
            length -= room;
            offset = count = size;
            drain();
        }
        if (length != 0) {
            std::memcpy(data + offset, in, length);
            offset += length;
            count = std::max(count, offset);
        }
    }
};

}  // namespace qz_detail

#endif
