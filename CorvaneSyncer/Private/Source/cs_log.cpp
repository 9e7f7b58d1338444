#include "cs_log.h"

#include <mutex>
#include <utility>

namespace CorvaneSyncer::Log {
namespace {

struct Target {
    std::mutex mutex;
    Sink sink;
    int maxLevel = 0;
};

Target& target() {
    static Target t;
    return t;
}

}  // namespace

bool HasLevel(std::string_view /*module*/, int level) {
    auto& t = target();
    std::lock_guard lock(t.mutex);
    return t.sink && level <= t.maxLevel;
}

void Write(std::string_view module, int level, std::string_view text) {
    auto& t = target();
    std::lock_guard lock(t.mutex);
    if (t.sink && level <= t.maxLevel) {
        t.sink(module, level, text);
    }
}

void SetSink(Sink sink, int maxLevel) {
    auto& t = target();
    std::lock_guard lock(t.mutex);
    t.sink = std::move(sink);
    t.maxLevel = maxLevel;
}

}  // namespace CorvaneSyncer::Log
