/*
 * Offers text helpers, passes one particular server refusal to a registered handler, and words the
 * system's version. The handler sits in one process-wide slot with its own mutex:
 * SetUpgradeNeededHandler fills it, and ShowHttpExceptionToUser does nothing while it is empty.
 * The other functions keep no state between calls.
 */
#include "cs_utils.h"

#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <utility>

namespace CorvaneSyncer {
namespace {

struct UpgradeHandlerSlot {
    std::mutex mutex;
    Utils::UpgradeNeededHandler handler;
};

UpgradeHandlerSlot& upgradeHandler() {
    static UpgradeHandlerSlot slot;
    return slot;
}

constexpr char kUpgradeDemand[] = "UPGRADE_TO_LATEST_SYNCER";

}  // namespace

// Empty parts are kept: "a==b" at "=" gives "a", "" and "b", and empty text gives one empty part.
// An empty separator cuts the text into single bytes.
std::vector<std::string> Utils::Split(std::string const& text, std::string const& separator) {
    std::vector<std::string> parts;
    if (separator.empty()) {
        parts.reserve(text.size());
        for (char const c : text) {
            parts.emplace_back(1, c);
        }
        return parts;
    }
    std::string::size_type pos = 0;
    for (;;) {
        auto const hit = text.find(separator, pos);
        if (hit == std::string::npos) {
            parts.push_back(text.substr(pos));
            return parts;
        }
        parts.push_back(text.substr(pos, hit - pos));
        pos = hit + separator.size();
    }
}

std::string Utils::str_tolower(std::string text) {
    for (char& c : text) {
        // std::tolower is undefined for negative values other than EOF, which a plain char can
        // hold for non-ASCII bytes.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

void Utils::ShowHttpExceptionToUser(HttpException const& error,
                                    std::shared_ptr<SyncActivityItem> const& item) {
    if (error.status != 403 || std::string(error.what()) != kUpgradeDemand || !item) {
        return;
    }
    UpgradeNeededHandler handler;
    {
        auto& slot = upgradeHandler();
        std::lock_guard lock(slot.mutex);
        // Copied under the lock but called after its release, so a handler may itself call
        // SetUpgradeNeededHandler without deadlock.
        handler = slot.handler;
    }
    if (handler) {
        handler(*item);
    }
}

void Utils::SetUpgradeNeededHandler(UpgradeNeededHandler handler) {
    auto& slot = upgradeHandler();
    std::lock_guard lock(slot.mutex);
    slot.handler = std::move(handler);
}

std::string Utils::GetOSVersionString(std::string const& osRelease) {
    std::ifstream in(osRelease);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID="))
            continue;
        std::string value = line.substr(11);
        // The value may stand in quotes of either kind.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // VERSION_ID="12" gives "Linux 12"; an empty value lets the search go on, and without a
        // usable line the kernel release serves.
        if (!value.empty())
            return "Linux " + value;
    }
    utsname names{};
    if (::uname(&names) == 0)
        return std::string("Linux ") + names.release;
    return "Linux";
}

}  // namespace CorvaneSyncer
