// The TCP socket beside a plain send/recv loop on the same loopback connection set-up: bulk
// transfer in 64 KiB writes and reads, and a small-message round trip.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "qz_bulk_bench_support.h"
#include "qz_tclass.h"
#include "qz_tsocket.h"

namespace {

// Each benchmark builds a Link, a connected client and server over loopback, and differs from its
// partner just in how bytes are moved: through the socket class or through send and recv on the
// same descriptors. The bulk pair hands RunBulk one callback that sends from the client and one
// that receives at the server. The round-trip pair runs an echo thread on the server end while the
// timed loop writes and reads at the client. Closing the client is what ends that thread, so it
// comes before the join.
constexpr std::uint64_t kBulkBytes = 1ull << 30;
constexpr std::uint32_t kMessage = 64;
constexpr unsigned int kLoopback = 0x7F000001u;

// Member order matters: server is initialized by Connect, which uses listener and client, so both
// must be declared, and thus constructed, before it.
struct Link {
    QZ_TSocket listener;
    QZ_TSocket client;
    QZ_TSocket server;

    Link() : server(Connect(listener, client)) {
        int const on = 1;
        for (int fd : {client.FileDescriptor(), server.FileDescriptor()}) {
            // Turns off Nagle's algorithm at both ends, so a small message isn't held back until
            // earlier data is acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
    }

    static QZ_TSocket Connect(QZ_TSocket& listener, QZ_TSocket& client) {
        // Port 0 lets the system choose a free one, which Port() then reports to the client.
        listener.Bind(0, true, kLoopback).Listen(1);
        // The kernel completes the connection from the listen queue, so one thread can connect
        // first and accept afterwards.
        client.Connect(kLoopback, listener.Port());
        return listener.Accept();
    }
};

void SetUpOnce() {
    // The static's initializer runs at the first call and is skipped later, so benchmarks can call
    // this in any order.
    static bool const done = QZ_TSocket::QZ_ClassObject()->Initialize();
    (void)done;
}

void BM_BulkSocket(benchmark::State& state) {
    SetUpOnce();
    Link link;
    qzbench::RunBulk(
        state, kBulkBytes,
        [&](unsigned char const* bytes, std::uint32_t n) {
            link.client.Write(bytes, n);
            return true;
        },
        [&](unsigned char* buffer, std::uint32_t max) { return link.server.Read(buffer, 1, max); });
}

// A send may take fewer bytes than asked; the plain loop sends the rest itself.
void BM_BulkPlain(benchmark::State& state) {
    SetUpOnce();
    Link link;
    // Borrowed descriptors: the sockets in link still own and close them.
    int const from = link.client.FileDescriptor();
    int const to = link.server.FileDescriptor();
    qzbench::RunBulk(
        state, kBulkBytes,
        [&](unsigned char const* bytes, std::uint32_t n) {
            for (std::uint32_t done = 0; done < n;) {
                // If 40,000 of 65,536 bytes are taken, the next call starts at offset 40,000 and
                // asks for 25,536.
                ssize_t const sent = send(from, bytes + done, n - done, 0);
                if (sent <= 0) {
                    return false;
                }
                done += static_cast<std::uint32_t>(sent);
            }
            return true;
        },
        [&](unsigned char* buffer, std::uint32_t max) -> std::uint64_t {
            ssize_t const n = recv(to, buffer, max, 0);
            // An error's -1 becomes 0, like the end of the stream; cast directly it would turn
            // into a huge count.
            return n > 0 ? static_cast<std::uint64_t>(n) : 0;
        });
}

void BM_RoundTripSocket(benchmark::State& state) {
    SetUpOnce();
    Link link;
    std::thread echo([&] {
        unsigned char message[kMessage];
        try {
            for (;;) {
                link.server.Read(message, kMessage);
                link.server.Write(message, kMessage);
            }
        } catch (...) {
            // The client closed: the benchmark is over.
        }
    });
    unsigned char message[kMessage] = {1, 2, 3};
    for (auto _ : state) {
        link.client.Write(message, kMessage);
        link.client.Read(message, kMessage);
    }
    // Wakes the echo thread out of its read; without this the join would wait forever.
    link.client.Close();
    echo.join();
}

void BM_RoundTripPlain(benchmark::State& state) {
    SetUpOnce();
    Link link;
    int const client = link.client.FileDescriptor();
    int const server = link.server.FileDescriptor();
    // TCP keeps no message borders, so one recv may bring part of a message; this collects exactly
    // n bytes, or returns false on close or error.
    auto exact = [](int fd, unsigned char* bytes, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            ssize_t const r = recv(fd, bytes + done, n - done, 0);
            if (r <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(r);
        }
        return true;
    };
    std::thread echo([&] {
        unsigned char message[kMessage];
        while (exact(server, message, kMessage)) {
            send(server, message, kMessage, 0);
        }
    });
    unsigned char message[kMessage] = {1, 2, 3};
    for (auto _ : state) {
        send(client, message, kMessage, 0);
        exact(client, message, kMessage);
    }
    link.client.Close();
    echo.join();
}

}  // namespace

// Three fixed iterations move 3 GiB. Wall time is used because the transfer also includes work and
// waiting outside the measuring thread's CPU time.
BENCHMARK(BM_BulkSocket)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkPlain)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripSocket)->UseRealTime();
BENCHMARK(BM_RoundTripPlain)->UseRealTime();

BENCHMARK_MAIN();
