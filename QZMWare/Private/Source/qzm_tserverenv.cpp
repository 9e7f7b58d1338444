/*
 * Builds the server's settings from defaults overlaid with environment variables; text that is not
 * a number reads as 0, so it never changes a thread setting.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "qz_tsocket.h"
#include "qzm_tserverimpl.h"

namespace {

// The variable's value read as atoi does, or nothing when the variable is not set.
bool ReadNumber(char const* name, long long& value) {
    char const* text = std::getenv(name);
    if (text == nullptr) {
        return false;
    }
    value = std::atoll(text);
    return true;
}

// A numeric setting only ever raises its default.
template <class T>
void Raise(char const* name, T& setting) {
    long long value = 0;
    // Compared as long long, so a negative value cannot wrap to a huge unsigned one; a value
    // beyond T's range is capped.
    if (ReadNumber(name, value) && value > static_cast<long long>(setting)) {
        setting = static_cast<T>(
            std::min<long long>(value, static_cast<long long>(std::numeric_limits<T>::max())));
    }
}

}  // namespace

QZM_ServerEnvironment QZM_ReadServerEnvironment() {
    QZM_ServerEnvironment env;
    long long level = 0;
    if (ReadNumber("QZM_TSERVER_DEBUG", level) && level >= 0 && level <= INT32_MAX) {
        env.debugLevel = static_cast<std::int32_t>(level);
    }
    if (char const* host = std::getenv("QZ_QZMD")) {
        env.locatorHost = QZ_TString(host);
    } else {
        env.locatorHost = QZ_TSocket::HostName(false);
    }
    char const* pool = std::getenv("QZM_TSERVER_USE_THREADPOOL");
    // Only the exact text FALSE turns the pool off; "false" or "0" leaves it on.
    env.useThreadPool = pool == nullptr || std::string(pool) != "FALSE";
    // hardware_concurrency may return 0 when the count is unknown; the floor of 1 then gives 5.
    env.maxThreads = 5 * std::max(1u, std::thread::hardware_concurrency());
    if (env.useThreadPool) {
        Raise("QZM_TSERVER_MIN_THREADS", env.minThreads);
        Raise("QZM_TSERVER_MAX_THREADS", env.maxThreads);
        Raise("QZM_TSERVER_IDLE_THREAD_TIMEOUT", env.idleThreadTimeoutMinutes);
        // Checked after both raises: with 8 hardware threads and the minimum raised to 64, the
        // maximum goes from 40 to 64.
        if (env.maxThreads <= env.minThreads) {
            env.maxThreads = env.minThreads;
        }
    }
    return env;
}
