// The cache cleaner's candidate list over a mirror of 100,000 synced files in 1,000 folders,
// sorted least recently used first, beside `find <root> -printf '%A@ %p\n' | sort -n` over the
// same tree (started through /bin/sh, output thrown away). The cleaner also looks each file up
// in the state database and checks that it is unchanged since its sync, which find does not.

#include "cs_cachecleaner.h"

#include "../CorvaneSyncer/local/tests/cs_watcher_rig.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

extern char** environ;

namespace fs = boost::filesystem;
using namespace CorvaneSyncer;

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

class Mirror : public CorvaneSyncer::testing::WatcherRig {
  public:
    Mirror() : WatcherRig("cs_clean_bench_%%%%%%%%") {
        cleaner_ = std::make_unique<CacheCleaner>(*watcher_, *database_, 1u << 30, 3 * 86400, 30);
        auto const now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        for (int f = 0; f < kFolders; ++f) {
            auto const folder = root_ / "WT/host/fs1/jobs" / std::to_string(f);
            fs::create_directories(folder);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                auto const file = folder / ("file" + std::to_string(i) + ".pdf");
                int const fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                ::close(fd);
                // Spread last uses over the past months, all older than the minimum age.
                time_t const when = now - 4 * 86400 - (f * kFilesPerFolder + i) * 37 % 8000000;
                timespec const times[2] = {{when, 0}, {when, 0}};
                ::utimensat(AT_FDCWD, file.c_str(), times, 0);
                database_->AddSyncedFile(file.string(), "file", when, 0);
            }
        }
    }
    ~Mirror() { cleaner_.reset(); }
    CacheCleaner& Cleaner() { return *cleaner_; }

  private:
    std::unique_ptr<CacheCleaner> cleaner_;
};

Mirror& TheMirror() {
    static Mirror mirror;
    return mirror;
}

void Ours(benchmark::State& state) {
    auto& mirror = TheMirror();
    for (auto _ : state) {
        CacheCleaner::Candidates list;
        mirror.Cleaner().BuildListOfSyncedFiles(mirror.Wt(), list);
        std::sort(list.begin(), list.end(),
                  [](auto const& a, auto const& b) { return a.second < b.second; });
        if (list.size() != kFolders * kFilesPerFolder) {
            state.SkipWithError("candidates missing");
        }
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}

void Peer(benchmark::State& state) {
    auto& mirror = TheMirror();
    std::string const command =
        "find '" + mirror.Wt().string() + "' -type f -printf '%A@ %p\\n' | sort -n >/dev/null";
    char const* const argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            state.SkipWithError("cannot start /bin/sh");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("find | sort failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}

}  // namespace

BENCHMARK(Ours)->Name("CacheCleaner/candidates")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Peer)->Name("FindSort/candidates")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
