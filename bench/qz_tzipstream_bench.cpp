// The gzip stream against zlib's own deflate and inflate loops on the same 64 MiB of input
// (text with runs and stretches of random bytes), same parameters (level -1, window bits 31 to
// write, 47 to read). Ours runs with its minimum 512-byte buffers and with larger ones; the zlib
// loops use 16 KiB pieces of input and output.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qz_tmemorystream.h"
#include "qz_tzipstream.h"

namespace {

constexpr std::size_t kSize = 64u << 20;
constexpr std::size_t kChunk = 16384;

std::string const& Plain() {
    static std::string const data = [] {
        std::mt19937 random(1);
        std::string out;
        out.reserve(kSize);
        while (out.size() < kSize) {
            if (random() % 4 == 0) {
                for (int i = 0; i < 64 && out.size() < kSize; ++i) {
                    out.push_back(static_cast<char>(random()));
                }
            } else {
                out.append("the quick brown fox jumps over the lazy dog ", 0,
                           std::min<std::size_t>(44, kSize - out.size()));
            }
        }
        return out;
    }();
    return data;
}

// zlib's usual loop: input in pieces, each compressed until its output fits, then the finish.
std::string ZlibDeflate(std::string const& plain) {
    z_stream z{};
    deflateInit2(&z, -1, 8, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    std::vector<unsigned char> chunk(kChunk);
    std::size_t done = 0;
    int mode = Z_NO_FLUSH;
    while (mode != Z_FINISH) {
        std::size_t const piece = std::min(kChunk, plain.size() - done);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data() + done));
        z.avail_in = static_cast<uInt>(piece);
        done += piece;
        mode = done == plain.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = chunk.data();
            z.avail_out = kChunk;
            deflate(&z, mode);
            out.append(reinterpret_cast<char*>(chunk.data()), kChunk - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

std::string const& Compressed() {
    static std::string const data = ZlibDeflate(Plain());
    return data;
}

// Each row takes its input before its timed loop: the first to ask builds the 64 MiB, which
// must not count for whichever row happens to run first.
void ZlibDeflateLoop(benchmark::State& state) {
    std::string const& plain = Plain();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZlibDeflate(plain).size());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void ZipStreamDeflate(benchmark::State& state) {
    auto const bufferSize = static_cast<std::uint32_t>(state.range(0));
    std::string const& plain = Plain();
    for (auto _ : state) {
        QZ_TMemoryStream memory;
        QZ_TZipStream zip(memory, bufferSize, bufferSize);
        zip.Write(plain.data(), static_cast<std::uint32_t>(kSize));
        zip.Finish();
        benchmark::DoNotOptimize(memory.Size());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void ZlibInflateLoop(benchmark::State& state) {
    std::string const& compressed = Compressed();
    std::vector<unsigned char> out(kChunk);
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, 47);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        z.avail_in = static_cast<uInt>(compressed.size());
        std::size_t total = 0;
        int result = Z_OK;
        while (result == Z_OK) {
            z.next_out = out.data();
            z.avail_out = kChunk;
            result = inflate(&z, Z_NO_FLUSH);
            total += kChunk - z.avail_out;
        }
        inflateEnd(&z);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void ZipStreamInflate(benchmark::State& state) {
    auto const bufferSize = static_cast<std::uint32_t>(state.range(0));
    std::string const& compressed = Compressed();
    std::vector<unsigned char> out(kChunk);
    for (auto _ : state) {
        QZ_TMemoryStream memory(const_cast<char*>(compressed.data()),
                                static_cast<std::uint32_t>(compressed.size()),
                                static_cast<std::uint32_t>(compressed.size()));
        QZ_TZipStream zip(memory, bufferSize, bufferSize);
        std::size_t total = 0;
        while (total < kSize) {
            total += zip.Read(out.data(), 1, kChunk);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(ZlibDeflateLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(ZipStreamDeflate)->Arg(512)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibInflateLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(ZipStreamInflate)->Arg(512)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
