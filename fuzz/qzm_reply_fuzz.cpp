// A peer's reply as the messaging client reads it: a direct frame (first byte even; read with
// the client's read-ahead when its second bit is set) or a tunnelled HTTP response (first byte
// odd), then the reply body, decoded under the same cap as the client does. Everything wrong
// must come out as the library's exceptions, nothing is sized beyond the cap, a reply that would
// make more objects than the cap allows fails as an oversize one (never as a stream error, which
// would be resent), and a failure reply never makes an object that is not an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qz_eexception.h"
#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qzm_init.h"
#include "qzm_wire.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!__QZ_INITIALIZATION_FUNCTION_QZMWare__()) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    constexpr std::uint32_t kCap = 1 << 20;
    QZ_TMemoryStream wire(const_cast<std::uint8_t*>(data + 1), static_cast<std::uint32_t>(size - 1),
                          static_cast<std::uint32_t>(size - 1));
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZ_TAny result;
    try {
        QZM_ReadAhead readAhead;
        std::uint32_t const length =
            (data[0] & 1) != 0   ? QZM_ReadTunnelResponse(wire, buffer, packer, kCap)
            : (data[0] & 2) != 0 ? QZM_ReadDirectFrame(wire, buffer, packer, kCap, readAhead)
                                 : QZM_ReadDirectFrame(wire, buffer, packer, kCap);
        if (length > kCap || buffer.Capacity() > kCap + 4096) {
            std::abort();
        }
        // Every byte a receive took is the frame's or kept for the next: none lost, none made up
        // (an input of up to 4 KiB fits the first receive's room).
        bool const keptAhead = (data[0] & 3) == 2 && size - 1 <= 4096;
        if (keptAhead && 4 + std::uint64_t{length} + readAhead.bytes.size() != size - 1) {
            std::abort();
        }
        bool success = false;
        try {
            success = QZM_DecodeReply(buffer, packer, result, kCap);
        } catch (QZ_EException const& e) {
            bool const overBudget = std::strncmp(e.QZ_Message().c_str(), "Decoded reply", 13) == 0;
            if (packer.ObjectBudget() != QZ_TDataStream::kUnlimitedObjects ||
                (overBudget && std::strcmp(e.ClassName(), "QZ_EException") != 0)) {
                std::abort();
            }
            throw;
        }
        if (packer.ObjectBudget() != QZ_TDataStream::kUnlimitedObjects) {
            std::abort();
        }
        if (success) {
            return 0;
        }
        // A packed null (or an object of no known level) leaves the variant without an object.
        QZ_IPackable const* made = nullptr;
        try {
            made = &*result;
        } catch (QZ_EException const&) {
        }
        if (made != nullptr && made->QZ_Cast("QZ_EException") == nullptr) {
            std::abort();
        }
        QZM_RethrowReplyFailure(result);
    } catch (QZ_EException const&) {
    }
    return 0;
}
