#pragma once
// The agent's worker and cache limits as the settings file holds them, and what the preferences
// dialog needs of the running agent to show and change them.

#include <cstdint>

namespace CorvaneSyncer {

// Every value is the decimal integer at the start of its setting's text. A text that does not
// start with a number raises std::invalid_argument naming the key.
int GetPreferredMaxThreads();
// The limit in bytes; anything below 5121 MB (a negative value too) counts as 5120 MB.
std::uint64_t GetMaxCacheSize();
// The same raised limit in GB.
double GetMaxCacheSizeGB();
// Stores the whole MB of max(5, sizeGB) GB.
void SetMaxCacheSizeGB(double sizeGB);
std::int64_t GetMinCacheAgeBeforeClean();
int GetMaxCacheAgeDays();
void SetMaxCacheAgeDays(int days);

// The running agent as the preferences dialog sees it: the setters store the value and hand it to
// the running cleaner.
class CacheControl {
  public:
    virtual ~CacheControl() = default;
    // Bytes of the mirror's ordinary files, as the state database counts them.
    virtual std::uint64_t GetCurrentCacheSize() const = 0;
    virtual void SetMaxCacheSizeGB(double sizeGB) = 0;
    virtual void SetMaxCacheAgeDays(int days) = 0;
};

}  // namespace CorvaneSyncer
