// Log statements per second into a file, ours beside spdlog with a synchronous file sink, at 1
// and 8 threads, and the cost of a statement whose level is off. Both write the same header
// (local time, thread, elapsed time) and flush every line, as the log does so that each line
// reaches the file at once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "ExtraBoostFilesystem/Locations.h"
#include "logging/Logging.h"

namespace {

const char* const MODULE = "Syncer";

std::shared_ptr<spdlog::logger> gPeer;

void Ours_Enabled(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        LOG_LINE(1, "Synced /Shared/projects/file-" << i++ << ".tif in 12 ms");
    }
    state.SetItemsProcessed(state.iterations());
}

void Peer_Enabled(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        gPeer->info("Synced /Shared/projects/file-{}.tif in 12 ms", i++);
    }
    state.SetItemsProcessed(state.iterations());
}

void Ours_Disabled(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        LOG_LINE(20, "Visiting /Shared/projects/file-" << i++ << ".tif");
    }
    benchmark::DoNotOptimize(i);
}

void Peer_Disabled(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        gPeer->trace("Visiting /Shared/projects/file-{}.tif", i++);
    }
    benchmark::DoNotOptimize(i);
}

BENCHMARK(Ours_Enabled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Peer_Enabled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Ours_Disabled)->Threads(1)->Threads(8);
BENCHMARK(Peer_Disabled)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
    std::string folder = "/tmp/logging_bench_XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        return 1;
    }
    setenv("XDG_STATE_HOME", folder.c_str(), 1);
    ExtraBoostFilesystem::SetApplicationName("bench");
    int result = 0;
    {
        Logging::OutputToLogFile log(0);
        Logging::SetFormatter(Logging::DefaultFormatter);
        gPeer = spdlog::basic_logger_mt("Syncer", folder + "/peer.log", true);
        gPeer->set_pattern("%Y-%m-%d %H:%M:%S in thread %t at %oms: [%n] %v");
        gPeer->set_level(spdlog::level::info);
        gPeer->flush_on(spdlog::level::trace);

        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        Logging::ResetFormatter();
    }
    gPeer.reset();
    spdlog::shutdown();
    boost::filesystem::remove_all(folder);
    return result;
}
