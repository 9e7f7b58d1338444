// Arbitrary bytes handed to the binary reader: extraction (keeping or dropping unknown
// classes), skipping and reading into an existing object must end in the library's own
// exceptions, never in a crash, a leak or an allocation the data cannot justify. Whatever is
// extracted is packed again, and an object kept as unknown must pack to its recorded bytes.
//
// The first byte picks the operation (bits 0-1) and the source (bit 2): an in-memory stream,
// which tells how much is left, or a stream that cannot tell, as a socket or a gzip stream.
// Running out of memory is a finding, not a handled error: no input this short justifies it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_tdatablock.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_tunknown.h"

#include "../QZTypes/tests/qz_untold_stream.h"
#include "qz_fuzz_init.h"

namespace {

// Packs the object and, for an unknown one, checks that the bytes are the recorded ones.
void Repack(QZ_IPackable const& object) {
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    data << object;
    auto const* unknown = QZ_CastTo<QZ_TUnknown>(&object);
    // A variant answers casts for what it holds: only the unknown object itself is checked.
    if (unknown != nullptr && static_cast<QZ_IPackable const*>(unknown) == &object) {
        QZ_TDataBlock const& block = unknown->DataBlock();
        // Only objects read in the type-id form come out byte for byte (a lone section is
        // written back with the type-id tag).
        if (block.Size() != 0 && block.Data()[0] == 0x0D &&
            (memory.Size() != block.Size() ||
             std::memcmp(memory.Data(), block.Data(), block.Size()) != 0)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size) {
    if (size == 0 || size > 0xFFFFFFF0u) {
        return 0;
    }
    unsigned const mode = bytes[0] % 4;
    bool const untold = (bytes[0] & 4) != 0;
    auto const length = static_cast<std::uint32_t>(size - 1);
    QZ_TMemoryStream memory(const_cast<std::uint8_t*>(bytes + 1), length, length);
    TUntoldStream silent(bytes + 1, length);
    QZ_TDataStream data(untold ? static_cast<QZ_IStream&>(silent) : memory);
    try {
        for (int step = 0;
             step < 64 && (untold ? silent.position < length : memory.Available() != 0); ++step) {
            switch (mode) {
                case 0:
                case 1:
                    if (QZ_IPackable* object = data.Extract(mode == 0)) {
                        try {
                            Repack(*object);
                        } catch (...) {
                            delete object;
                            throw;
                        }
                        delete object;
                    }
                    break;
                case 2:
                    data.SkipData();
                    break;
                default: {
                    QZ_EException into;
                    data >> into;
                    break;
                }
            }
        }
    } catch (QZ_EOutOfMemory const&) {
        std::abort();
    } catch (QZ_EException const&) {
    }
    return 0;
}
