/*
 * Reads and writes the cache and thread settings as text properties of System. Nothing is kept
 * here, so each getter parses its property again and throws std::invalid_argument when it holds no
 * usable number. Sizes are stored in megabytes and converted to bytes or gigabytes on the way out.
 */
#include "cs_cachesettings.h"

#include "cs_system.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace CorvaneSyncer {
namespace {

constexpr std::int64_t kLeastCacheSizeMB = 5120;

std::int64_t ReadInteger(char const* key, char const* defaultText) {
    std::string const text = System::GetProperty(key, defaultText);
    char const* const begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an older ERANGE would reject a good
    // value.
    errno = 0;
    long long const value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        throw std::invalid_argument(std::string("setting \"") + key + "\" is not a number: \"" +
                                    text + "\"");
    return value;
}

std::int64_t MaxCacheSizeMB() {
    // The minimum applies on reading too, so a smaller value in the settings, say 100, counts as
    // 5120.
    return std::max(ReadInteger("maxCacheSizeMB", "51200"), kLeastCacheSizeMB);
}

}  // namespace

int GetPreferredMaxThreads() {
    return static_cast<int>(ReadInteger("maxthreads", "7"));
}

std::uint64_t GetMaxCacheSize() {
    // Shifting by 20 turns megabytes into bytes: 5120 becomes 5368709120.
    return static_cast<std::uint64_t>(MaxCacheSizeMB()) << 20;
}

double GetMaxCacheSizeGB() {
    return static_cast<double>(MaxCacheSizeMB()) / 1024.0;
}

void SetMaxCacheSizeGB(double const sizeGB) {
    // 5.0 GB is the same limit as kLeastCacheSizeMB (5 * 1024 = 5120). Fractions of a megabyte are
    // dropped: 7.3 GB is 7475.2 and is stored as 7475.
    auto const mb = static_cast<std::int64_t>(std::floor(std::max(5.0, sizeGB) * 1024.0));
    System::SetProperty("maxCacheSizeMB", std::to_string(mb));
}

std::int64_t GetMinCacheAgeBeforeClean() {
    return ReadInteger("minCacheAgeBeforeCleanSeconds", "259200");
}

int GetMaxCacheAgeDays() {
    return static_cast<int>(ReadInteger("cleanCacheOlderThanDays", "3"));
}

void SetMaxCacheAgeDays(int const days) {
    System::SetProperty("cleanCacheOlderThanDays", std::to_string(days));
}

}  // namespace CorvaneSyncer
