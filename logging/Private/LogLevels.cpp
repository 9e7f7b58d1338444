// The level table, Logging.cfg and the output lock. Logging.cfg is an ini file read by
// Boost.PropertyTree's ini reader:
//
//     defaultlevel = 1        ; level of every module without an entry
//     [levels]
//     Syncer = 20             ; one module (names compared exactly, case-sensitive)
//
// Values are signed 32-bit decimal numbers, widened with their sign to the unsigned 64-bit level.
#include "logging/Logging.h"

#include <charconv>
#include <fstream>
#include <map>
#include <optional>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Logging {
namespace {

std::mutex gLevelMutex;
std::map<std::string, Level, std::less<>> gLevels;
Level gDefaultLevel = 1;
// Changes with every change of the table, under gLevelMutex; 0 is never a current value, so a
// fresh LevelCache always reads the table first.
std::atomic<std::uint64_t> gGeneration{1};

std::mutex gMutex;

Level EffectiveLevelLocked(std::string_view module) {
    auto const entry = gLevels.find(module);
    return entry == gLevels.end() ? gDefaultLevel : entry->second;
}

void TableChangedLocked() {
    gGeneration.fetch_add(1, std::memory_order_release);
}

// A signed 32-bit decimal number making up the whole text: optional sign, then digits only.
std::optional<Level> ParseLevel(const std::string& text) {
    std::string_view digits = text;
    bool const negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
        return std::nullopt;
    }
    std::int64_t magnitude = 0;
    auto const [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    std::int64_t const value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<Level>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
}

}  // namespace

void SetDefaultLevel(Level level) {
    std::lock_guard<std::mutex> lock(gLevelMutex);
    gDefaultLevel = level;
    TableChangedLocked();
}

void SetLevel(const std::string& module, Level level) {
    std::lock_guard<std::mutex> lock(gLevelMutex);
    gLevels.insert_or_assign(module, level);
    TableChangedLocked();
}

bool HasLevel(std::string_view module, Level level) {
    // A fresh cache reads the table first (generation 0 is never current).
    return LevelCache().Allows(module, level);
}

void ResetAllLevels() {
    std::lock_guard<std::mutex> lock(gLevelMutex);
    gDefaultLevel = 1;
    gLevels.clear();
    TableChangedLocked();
}

std::uint64_t LevelCache::CurrentGeneration() {
    return gGeneration.load(std::memory_order_acquire);
}

void LevelCache::Refresh(std::string_view module) {
    // Both values are stored under the table's lock, so concurrent refreshes of one call site
    // cannot leave an older level beside a newer generation.
    std::lock_guard<std::mutex> lock(gLevelMutex);
    level_.store(EffectiveLevelLocked(module), std::memory_order_relaxed);
    generation_.store(gGeneration.load(std::memory_order_relaxed), std::memory_order_release);
}

void ConfigureFromIni(std::istream& in) {
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::ini_parser::read_ini(in, tree);
    } catch (const std::exception&) {
        return;
    }
    if (auto const value = tree.get_optional<std::string>("defaultlevel")) {
        if (auto const level = ParseLevel(*value)) {
            SetDefaultLevel(*level);
        }
    }
    auto const levels = tree.find("levels");
    if (levels == tree.not_found()) {
        return;
    }
    for (const auto& [module, entry] : levels->second) {
        if (auto const level = ParseLevel(entry.data())) {
            SetLevel(module, *level);
        }
    }
}

void ConfigureFromIni(const boost::filesystem::path& file) {
    std::ifstream in(file.string());
    if (!in.is_open()) {
        return;
    }
    ConfigureFromIni(in);
}

Guard::Guard() {
    gMutex.lock();
}

Guard::~Guard() {
    gMutex.unlock();
}

}  // namespace Logging
