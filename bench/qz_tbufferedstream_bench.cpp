// The buffered stream over a file against std::ofstream and fwrite, all three with a 4 KiB
// buffer, writing 8 MiB per run in 1-byte and in 100-byte pieces. Below the buffered stream is a
// minimal stream over a file descriptor (one write(2) per call), so only the buffering differs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qz_istream.h"
#include "qz_tbufferedstream.h"
#include "qz_tclass.h"
#include "qz_tobject.h"

namespace {

// Three benchmarks fill the same per-process temporary file, and each iteration opens it empty,
// writes about kTotal bytes and closes it, so those steps are all timed. The run's argument is the
// piece size: 1 takes the byte-at-a-time call of the library under test, a larger size the block
// call with data from Piece. TFdStream sits below the buffered stream and passes bytes straight to
// the descriptor that Buffered opens and closes itself. main deletes the file after the last run.
constexpr std::size_t kTotal = 8u << 20;
constexpr std::size_t kBuffer = 4096;

// The process id keeps parallel runs apart and stays constant within one, so main can remove the
// file by the same call.
std::string Path() {
    return "/tmp/qz_tbufferedstream_bench_" + std::to_string(getpid());
}

class TFdStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(TFdStream)

    TFdStream() = default;
    explicit TFdStream(int fd) : mFd(fd) {}
    // Leaves the descriptor open: Buffered owns it and closes it after the streams are done with
    // it.
    bool Close() override { return true; }
    // Nothing is held back here, so there is nothing to push on.
    bool Flush() override { return true; }
    bool Writable() const override { return true; }
    QZ_IStream& Write(unsigned char byte) override { return Write(&byte, 1); }
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override {
        auto const* p = static_cast<char const*>(buffer);
        // write(2) may take fewer bytes than asked: if 1000 of 4096 go out, the next call starts
        // 1000 bytes on with 3096 left. An error, such as a descriptor of -1 from a failed open,
        // ends the process.
        while (count != 0) {
            ssize_t const n = ::write(mFd, p, count);
            if (n <= 0) {
                std::abort();
            }
            p += n;
            count -= static_cast<std::uint32_t>(n);
        }
        return *this;
    }

  private:
    int mFd = -1;
};

QZ_IMPLEMENT_CLASS(TFdStream, QZ_TObject, QZ_IStream)

std::vector<char> const& Piece(std::size_t size) {
    // One vector shared by the callers: the reference stays valid, but a call with another size
    // changes what it shows.
    static std::vector<char> piece(100, 'x');
    piece.resize(size, 'x');
    return piece;
}

void Buffered(benchmark::State& state) {
    auto const size = static_cast<std::size_t>(state.range(0));
    std::vector<char> const& piece = Piece(size);
    for (auto _ : state) {
        int const fd = ::open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        TFdStream file(fd);
        {
            // The inner scope destroys the buffered stream while the stream below it and the
            // descriptor still exist.
            QZ_TBufferedStream buffered(file, kBuffer, kBuffer);
            if (size == 1) {
                for (std::size_t i = 0; i < kTotal; ++i) {
                    buffered.Write(static_cast<unsigned char>('x'));
                }
            } else {
                // The last piece may pass kTotal: at 100 bytes the loop makes 83,887 calls.
                for (std::size_t i = 0; i < kTotal; i += size) {
                    buffered.Write(piece.data(), static_cast<std::uint32_t>(size));
                }
            }
            buffered.Flush();
        }
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void Ofstream(benchmark::State& state) {
    auto const size = static_cast<std::size_t>(state.range(0));
    std::vector<char> const& piece = Piece(size);
    std::vector<char> buffer(kBuffer);
    for (auto _ : state) {
        std::ofstream out;
        // Must come before open, since libstdc++ ignores a buffer set on an open file. The vector
        // outlives the stream using it.
        out.rdbuf()->pubsetbuf(buffer.data(), kBuffer);
        out.open(Path(), std::ios::binary | std::ios::trunc);
        if (size == 1) {
            for (std::size_t i = 0; i < kTotal; ++i) {
                out.put('x');
            }
        } else {
            for (std::size_t i = 0; i < kTotal; i += size) {
                out.write(piece.data(), static_cast<std::streamsize>(size));
            }
        }
        out.flush();
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void Fwrite(benchmark::State& state) {
    auto const size = static_cast<std::size_t>(state.range(0));
    std::vector<char> const& piece = Piece(size);
    for (auto _ : state) {
        FILE* out = std::fopen(Path().c_str(), "wb");
        // setvbuf has to precede the first write on the stream.
        std::setvbuf(out, nullptr, _IOFBF, kBuffer);
        if (size == 1) {
            for (std::size_t i = 0; i < kTotal; ++i) {
                std::fputc('x', out);
            }
        } else {
            for (std::size_t i = 0; i < kTotal; i += size) {
                std::fwrite(piece.data(), 1, size, out);
            }
        }
        // Writes out what is still buffered, so that cost is timed too.
        std::fclose(out);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

BENCHMARK(Buffered)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(Ofstream)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(Fwrite)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::remove(Path().c_str());
    return 0;
}
