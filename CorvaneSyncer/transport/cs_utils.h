#pragma once

#include "cs_httperrors.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CorvaneSyncer {

// An entry of the activity lists; the desktop shell defines it.
class SyncActivityItem;

class Utils {
  public:
    // Splits at every occurrence of the separator, keeping empty parts; an empty separator gives
    // one string per byte.
    static std::vector<std::string> Split(std::string const& text, std::string const& separator);
    // Lower-cases the ASCII letters (byte by byte, no Unicode folding).
    static std::string str_tolower(std::string text);

    // Shows the server's demand for a newer sync agent (403 "UPGRADE_TO_LATEST_SYNCER") on the
    // activity entry; every other error leaves the entry alone.
    static void ShowHttpExceptionToUser(HttpException const& error,
                                        std::shared_ptr<SyncActivityItem> const& item);

    // The desktop shell installs what marks an entry as needing an upgrade (the entry's
    // setUpgradeSyncerNeededMessage); until it does, the demand reaches no entry.
    using UpgradeNeededHandler = std::function<void(SyncActivityItem&)>;
    static void SetUpgradeNeededHandler(UpgradeNeededHandler handler);

    // The operating system as the agent's start banner names it. Linux has no single version
    // number: "Linux " and the distribution's VERSION_ID from os-release ("Linux 12" on Debian
    // 12), else the kernel's release as uname reports it. The path is for tests.
    static std::string GetOSVersionString(std::string const& osRelease = "/etc/os-release");
};

}  // namespace CorvaneSyncer
