// The bulk-transfer loop shared by the socket benchmarks: a sender thread pushes a byte count in
// fixed chunks while the benchmark thread receives it, so ours and the peer run the same loop.
#ifndef QZ_BULK_BENCH_SUPPORT_H
#define QZ_BULK_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace qzbench {

constexpr std::uint32_t kChunk = 64 * 1024;

// send(bytes, count) is false on failure; receive(buffer, max) gives the bytes received, 0 on
// failure.
template <class Send, class Receive>
void RunBulk(benchmark::State& state, std::uint64_t total, Send send, Receive receive) {
    std::vector<unsigned char> out(kChunk, 0x5A);
    std::vector<unsigned char> in(kChunk);
    for (auto _ : state) {
        std::thread sender([&] {
            for (std::uint64_t sent = 0; sent < total && send(out.data(), kChunk); sent += kChunk) {
            }
        });
        for (std::uint64_t got = 0; got < total;) {
            std::uint64_t const n = receive(in.data(), kChunk);
            if (n == 0) {
                break;
            }
            got += n;
        }
        sender.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

}  // namespace qzbench

#endif
