#pragma once
// The two helpers a calibration-database sync installs on its Syncer for the length of the sync:
// the heartbeat that keeps the sync's flag alive while transfers report progress, and the
// listener that notes which branch of "cms" an upload touched.

#include "cs_cmsproxy.h"
#include "cs_httperrors.h"
#include "cs_httpsclient.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <string>

namespace CorvaneSyncer {

// Stands in for the Syncer's progress reporter. A value: each copy (every transfer's client gets
// one) keeps its own time of the last keep-alive, taken over from the one it was copied from.
// The referenced reporter, holder and proxy belong to the calibration sync and outlive every
// call of a copy.
class CMSSyncProgress {
  public:
    using Clock = std::chrono::steady_clock::time_point (*)();
    // The server lets a flag go after five minutes without a sign of life; one millisecond more
    // than that between two keep-alives is what the server has always been sent.
    static constexpr std::chrono::milliseconds kKeepAliveEvery{300001};

    CMSSyncProgress(HttpsClient::ProgressReporter const& previous, CMS_TFlagInfo const& holder,
                    CMS_TProxy& proxy, Clock clock = &std::chrono::steady_clock::now);

    // Passes the record on, then keeps the flag alive when its time has come.
    void HeartBeat(SyncProgress const& progress);
    void operator()(SyncProgress const& progress) { HeartBeat(progress); }

  private:
    HttpsClient::ProgressReporter const* previous_;
    CMS_TFlagInfo const* holder_;
    CMS_TProxy* proxy_;
    Clock clock_;
    std::chrono::steady_clock::time_point lastKeepAlive_;
};

// Called from the per-file tasks of a folder sync, possibly at once; each flag only ever goes
// from false to true.
class CMSFileSyncListener {
  public:
    CMSFileSyncListener(boost::filesystem::path rFolder, boost::filesystem::path wFolder);

    // download: the file is about to be downloaded (ignored).
    void FileHandled(boost::filesystem::path const& path, bool download);

    bool RTouched() const { return rTouched_.load(); }
    bool WTouched() const { return wTouched_.load(); }

  private:
    std::string rPrefix_;
    std::string wPrefix_;
    std::atomic<bool> rTouched_{false};
    std::atomic<bool> wTouched_{false};
};

}  // namespace CorvaneSyncer
