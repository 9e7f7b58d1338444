// Arbitrary bytes read as lines: the line reader, which scans memory and block streams in place
// and other streams a byte at a time, must give exactly what the character reader gives (the
// same lines, end of data, positions and line counts), with push-back and single byte reads in
// between. The first byte picks the bound stream, the second seeds the operations and limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_tblockstream.h"
#include "qz_tdatablock.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qz_ttextstream.h"
#include "qz_tunichar.h"

#include "../QZTypes/tests/qz_readline_reference.h"
#include "qz_fuzz_init.h"

namespace {

using qztest::Input;
using qztest::Observe;
using qztest::Outcome;
using qztest::Source;
using qztest::Units;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size) {
    if (size < 2 || size > 0xFFFFFFF0u) {
        return 0;
    }
    auto const length = static_cast<std::uint32_t>(size - 2);
    // Memory, block, or through another text stream (neither kind: byte by byte).
    auto const source = static_cast<Source>(bytes[0] % 3);
    Input fast(source, bytes + 2, length);
    Input slow(source, bytes + 2, length);
    QZ_TTextStream& a = fast.Text();
    QZ_TTextStream& b = slow.Text();
    std::uint32_t state = bytes[1] * 2654435761u + 1;
    static std::uint32_t const kMax[] = {0, 1, 2, 3, 7, 100, QZ_TTextStream::kNoLimit};
    static unsigned char const kPushed[] = {0x0A, 'z', 0xC3, 0xA9, 0x0D, 0x00};
    for (int op = 0; op < 256; ++op) {
        state = state * 1103515245u + 12345u;
        unsigned const what = (state >> 16) % 10;
        Outcome x;
        Outcome y;
        if (what < 7) {
            std::uint32_t const max = kMax[(state >> 8) % (sizeof kMax / sizeof kMax[0])];
            x = Observe(a, [&] { return Units(a.ReadLine(max)); });
            y = Observe(b, [&] { return Units(ReferenceLine(b, max)); });
        } else if (what < 9) {
            std::uint32_t const from = (state >> 4) % 4;
            std::uint32_t const n = (state >> 12) % 3;
            a.Unread(kPushed + from, n);
            b.Unread(kPushed + from, n);
            continue;
        } else {
            x = Observe(a, [&] { return std::vector<std::uint16_t>{a.Read()}; });
            y = Observe(b, [&] { return std::vector<std::uint16_t>{b.Read()}; });
        }
        if (!(x == y)) {
            std::abort();
        }
        if (x.ended && a.Available() == 0) {
            break;
        }
    }
    return 0;
}
