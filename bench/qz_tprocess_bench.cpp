// Starting a program and waiting for its end: the library's process object (posix_spawn, the
// reaper's table) beside a bare posix_spawn and waitpid.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "qz_tlist.h"
#include "qz_tprocess.h"
#include "qz_tstring.h"

extern "C" bool __QZ_INITIALIZATION_FUNCTION_qztypes__();
// Before main, so before any benchmark runs.
[[maybe_unused]] bool const kInitialized = __QZ_INITIALIZATION_FUNCTION_qztypes__();
extern char** environ;

namespace {

constexpr char const* kProgram = "/bin/true";

void QZProcessSpawnJoin(benchmark::State& state) {
    QZ_TList const noArguments;
    for (auto _ : state) {
        QZ_TProcess process(QZ_TString(kProgram), noArguments);
        process.Join();
        benchmark::DoNotOptimize(process.Result());
    }
}
BENCHMARK(QZProcessSpawnJoin)->UseRealTime();

void PosixSpawnWaitpid(benchmark::State& state) {
    char name[] = "true";
    char* arguments[] = {name, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, kProgram, nullptr, nullptr, arguments, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(PosixSpawnWaitpid)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
