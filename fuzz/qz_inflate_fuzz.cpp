// Arbitrary bytes read through the gzip stream: it must decompress exactly what zlib's own
// inflate gives for a well-formed member, report everything else as the stream's own
// exceptions, and end cleanly only at the end of a whole member. The first byte picks the
// read-buffer size and how many bytes the inner stream hands out per read.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_istream.h"
#include "qz_tmemorystream.h"
#include "qz_tzipstream.h"

#include "../QZTypes/tests/qz_probe_stream_test_support.h"
#include "qz_fuzz_init.h"

namespace {

constexpr std::size_t kMaxPlain = 1 << 20;

// zlib's verdict: the decompressed bytes (up to the cap) and whether the data is exactly one
// complete member with nothing after it.
bool Reference(std::uint8_t const* data, std::size_t size, std::string& plain) {
    z_stream z{};
    if (inflateInit2(&z, 47) != Z_OK) {
        std::abort();
    }
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    char chunk[4096];
    int result = Z_OK;
    // Beyond what the stream below is asked for, so the reference always holds at least as much.
    while (result == Z_OK && plain.size() < kMaxPlain + 8192) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        plain.append(chunk, sizeof chunk - z.avail_out);
        if (result == Z_BUF_ERROR && z.avail_in == 0) {
            break;
        }
    }
    bool const whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    std::uint8_t const* data = bytes + 1;
    std::size_t const length = size - 1;
    std::string expected;
    bool const whole = Reference(data, length, expected);

    QZ_TMemoryStream memory;
    memory.Write(data, static_cast<std::uint32_t>(length));
    memory.Seek(0);
    qztest::TProbeStream probe(memory);
    probe.maxPerRead = (bytes[0] & 0x0F) == 0 ? 0 : (bytes[0] & 0x0F);
    std::uint32_t const bufferSize = (bytes[0] & 0x80) != 0 ? 4096 : 0;
    QZ_TZipStream zip(probe, bufferSize, 0);

    std::string got;
    bool ended = false;
    try {
        char chunk[777];
        while (got.size() < kMaxPlain) {
            got.append(chunk, zip.Read(chunk, 1, sizeof chunk));
        }
    } catch (QZ_EStreamEndReached const&) {
        ended = true;
    } catch (QZ_EZipStreamException const&) {
    }
    if (got.size() > expected.size() || expected.compare(0, got.size(), got) != 0) {
        std::abort();  // bytes zlib would not have given
    }
    if (ended && !(whole || length == 0)) {
        std::abort();  // damage reported as a clean end
    }
    if (whole && got.size() < kMaxPlain && (!ended || got != expected)) {
        std::abort();  // a good member not delivered whole
    }
    return 0;
}
