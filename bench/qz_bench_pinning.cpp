// Linked into every benchmark program: puts into the output's context whether the program ran
// pinned to one core (taskset -c N) or spread over several. Loopback transfers and threaded
// rows change sign between the two, so no figure goes without it.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <string>

namespace {

std::string Pinning() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return "unknown";
    }
    int const count = CPU_COUNT(&allowed);
    if (count != 1) {
        return "not pinned (" + std::to_string(count) + " CPUs allowed)";
    }
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) {
        ++cpu;
    }
    return "pinned to CPU " + std::to_string(cpu);
}

// Runs before main, so every program's own main needs nothing for it; the context is printed
// above the rows (console) and kept in "context" (JSON).
[[maybe_unused]] bool const gRegistered = [] {
    benchmark::AddCustomContext("cpu_pinning", Pinning());
    return true;
}();

}  // namespace
