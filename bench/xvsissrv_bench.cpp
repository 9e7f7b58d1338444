// The system-information service in a network namespace of its own: whole reports per second
// with 8 clients at once (each a connection, the request, the report until the service closes),
// and lookup round trips. scripts/bench_xvsissrv adds the lookups per second through xvsisclt.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../cmake/qz_private_network.h"
#include "xvsissrv_service.h"

namespace {

// Measures a service that runs in the same process, over loopback. The program enters the private
// network, starts both servers and only then runs the benchmarks, which reach them through the
// fixed ports 27101 (TCP reports) and 27100 (UDP lookups). The log writes to /dev/null and the
// notifier answers true at once, so neither adds terminal output or waiting to the figures.
class SilentNotifier : public xvsissrv::Notifier {
  public:
    bool Show(xvsissrv::AlertLevel, const std::string&, const std::string&, std::string&) override {
        return true;
    }
};

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void BM_ReportOverTcp(benchmark::State& state) {
    const sockaddr_in to = Loopback(27101);
    const char request[] = "XV SYSTEM INFORMATION: 1 XML";
    std::size_t bytes = 0;
    for (auto _ : state) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            state.SkipWithError("no service");
            close(fd);
            break;
        }
        // sizeof counts the terminating zero too, so the 28 characters go out as 29 bytes.
        send(fd, request, sizeof request, MSG_NOSIGNAL);
        char data[65536];
        // A report has no length known here: recv returning 0, when the service closes, marks its
        // end.
        for (ssize_t got; (got = recv(fd, data, sizeof data, 0)) > 0;) {
            bytes += static_cast<std::size_t>(got);
        }
        close(fd);
    }
    // Each thread reports its own iterations and bytes; the library sums them over the 8 threads.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Rates use wall-clock time, because the clients spend much of theirs blocked in recv.
BENCHMARK(BM_ReportOverTcp)->Threads(8)->UseRealTime()->MinTime(3.0);

void BM_LookupOverUdp(benchmark::State& state) {
    const sockaddr_in to = Loopback(27100);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const char request[] = "XV SYSTEM LOOKUP: 1 ALL";
    for (auto _ : state) {
        sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        char reply[256];
        // Waits for the answer before the next request, so one iteration is one round trip.
        recv(fd, reply, sizeof reply, 0);
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupOverUdp)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Must precede the service: threads inherit the namespace of the thread that creates them.
    if (!qz_test::EnterPrivateNetwork()) {
        std::fprintf(stderr, "xvsissrv_bench: no private network namespace here\n");
        return 1;
    }
    xvsissrv::Settings settings;
    settings.dynamicPort = false;
    std::FILE* quiet = std::fopen("/dev/null", "w");
    xvsissrv::Log log(quiet);
    SilentNotifier notifier;
    auto service = std::make_unique<xvsissrv::Service>(settings, log, notifier);
    if (!service->StartLookupServer() || !service->StartInformationServer()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Destroyed before quiet is closed, since its log was built on that stream.
    service.reset();
    std::fclose(quiet);
    return 0;
}
