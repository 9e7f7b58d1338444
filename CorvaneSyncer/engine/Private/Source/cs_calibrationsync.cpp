/*
 * Hooks into a running sync for calibration data: one class passes progress on and keeps a
 * database flag alive meanwhile, the other remembers whether files below a read or a write folder
 * were handled other than by download.
 */
#include "cs_calibrationsync.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "logging/Logging.h"

namespace fs = boost::filesystem;

namespace CorvaneSyncer {
namespace {
char const* const MODULE = "Syncer";
}  // namespace

// Only addresses are kept, so the reporter, the holder and the proxy must outlive this object.
CMSSyncProgress::CMSSyncProgress(HttpsClient::ProgressReporter const& previous,
                                 CMS_TFlagInfo const& holder, CMS_TProxy& proxy, Clock clock)
    : previous_(&previous),
      holder_(&holder),
      proxy_(&proxy),
      clock_(clock),
      lastKeepAlive_(clock()) {}

void CMSSyncProgress::HeartBeat(SyncProgress const& progress) {
    if (*previous_) {
        (*previous_)(progress);
    }
    auto const now = clock_();
    // No timer runs: the flag is renewed only when progress arrives and kKeepAliveEvery has passed
    // since the last renewal.
    if (now - lastKeepAlive_ >= kKeepAliveEvery) {
        proxy_->KeepDatabaseFlagAlive(holder_->ToDict());
        lastKeepAlive_ = now;
    }
}

CMSFileSyncListener::CMSFileSyncListener(fs::path rFolder, fs::path wFolder)
    : rPrefix_(ExtraBoostFilesystem::ToUTF8String(rFolder)),
      wPrefix_(ExtraBoostFilesystem::ToUTF8String(wFolder)) {}

namespace {
// Whole path components only: "cms/rx" is not in the branch "cms/r".
bool IsBelow(std::string const& path, std::string const& prefix) {
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}
}  // namespace

void CMSFileSyncListener::FileHandled(fs::path const& path, bool download) {
    if (download) {
        return;
    }
    auto const text = ExtraBoostFilesystem::ToUTF8String(path);
    LOG_LINE(10, "Calibration file listener " << text);
    // Each mark is set once and stays set for the listener's lifetime.
    if (!rTouched_ && IsBelow(text, rPrefix_)) {
        rTouched_ = true;
    }
    if (!wTouched_ && IsBelow(text, wPrefix_)) {
        wTouched_ = true;
    }
}

}  // namespace CorvaneSyncer
