// Up-to-date checks: one server file after the mirror and the server were brought into
// agreement, and a calibration resource type from its folder records and time-stamp file.
#include "cs_syncer.h"

#include "cs_database.h"
#include "cs_userquestions.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "logging/Logging.h"

#include <boost/filesystem/operations.hpp>

#include "qzm_tauthenticator.h"

#include <memory>

namespace fs = boost::filesystem;
using ExtraBoostFilesystem::Uri;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "Syncer";

// Gives 0 for a path whose time can't be read, a missing file above all, so callers can test for
// absence without catching an exception.
std::time_t ModifiedOrZero(fs::path const& path) {
    boost::system::error_code ec;
    auto const modified = fs::last_write_time(path, ec);
    return ec ? 0 : modified;
}

}  // namespace

// Settles the file between mirror and server first, then leaves the verdict on time, size and hash
// to the host's proxy. The result is empty when neither side has the file, or when the server has
// none and no mirror copy is uploaded in its place. A failed upload throws, so the proxy is not
// asked.
std::optional<bool> Syncer::isUpToDate(Uri const& url,
                                       std::optional<boost::posix_time::ptime> const& time,
                                       std::optional<std::uint64_t> size,
                                       std::optional<std::string> const& hash) const {
    // Held until the return, so the two times, the record, the user's answer and the upload all
    // belong to one turn on this URL.
    SyncLock const lock(synchronizer_, url.string());
    auto const mirrorPath = cachePathHandler_.ToCacheURL(url, host_);
    auto const local = ModifiedOrZero(mirrorPath);
    auto serverUrl = url;
    auto publicUrl = ToPublicURI(url, host_);
    auto const server = fstat(publicUrl, serverUrl);
    if (server.modified == 0 && local == 0) {
        return std::nullopt;
    }
    if (server.modified != local) {
        auto const mirrorText = ExtraBoostFilesystem::ToUTF8String(mirrorPath);
        auto const record = database_.GetSyncedFile(mirrorText);
        bool mirrorChanged;
        bool serverChanged;
        // The record's time is the base both sides are measured against: with record 100, local
        // 150 and server 100, only the mirror changed. A missing mirror file doesn't count as a
        // change.
        if (record) {
            mirrorChanged = local != 0 && local != record->mod;
            serverChanged = server.modified != record->mod;
        } else {
            // Without a base the later time wins: local 200 against server 150 uploads, local 150
            // against server 200 does not. A file the server lacks has server time 0, so the
            // mirror copy goes up.
            mirrorChanged = local > server.modified;
            serverChanged = !mirrorChanged;
        }
        // Record 100, local 150 and server 170 is a conflict. It needs a record, as only a base
        // can show that both sides moved. The mirror file's size can be asked for below because
        // mirrorChanged here implies a local time other than 0.
        if (record && mirrorChanged && serverChanged) {
            LOG_LINE(1, "Sync conflict detected for " << serverUrl.string() << " "
                                                      << server.modified << " " << local << " "
                                                      << record->mod);
            auto const name = server.modified == 0
                                  ? ExtraBoostFilesystem::ToUTF8String(mirrorPath.filename())
                                  : server.name;
            auto const answer = UserQuestions::Instance().ResolveConflict(
                name, server.size, server.modified, fs::file_size(mirrorPath), local);
            LOG_LINE(1, "Sync conflict choice " << answer);
            // Answer 1 gives up the mirror's change and so skips the upload; any other answer
            // leaves mirrorChanged set and goes on to it.
            if (answer == 1) {
                announce(server.modified == 0 ? 3 : 2);
                mirrorChanged = false;
            } else if (answer == 3) {
                handleKeepBoth(mirrorPath, serverUrl, server);
            }
        }
        if (mirrorChanged && local != 0) {
            auto const start = std::chrono::system_clock::now();
            auto const sent = upload(mirrorPath, local, publicUrl);
            // Recorded only after the upload returned, so a failed one leaves the old base and the
            // change is seen again next time.
            database_.AddSyncedFile(mirrorText, std::string(serverUrl.scheme().value_or("")), local,
                                    sent);
            notifySyncedFile(mirrorPath, false);
            LOG_LINE(1, "Uploaded " << mirrorText << " to " << serverUrl.string() << " " << sent
                                    << " bytes in "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now() - start)
                                           .count()
                                    << " ms (" << trigger_ << ")");
        } else if (serverChanged && server.modified == 0) {
            return std::nullopt;
        }
    }
    // Also reached when the server's copy is the newer one: nothing is downloaded here, the proxy
    // just judges the URL.
    auto proxy = connectionPool_.GetPVXProxy(host_);
    proxy->SetAuthenticator(std::make_shared<QZM_TSessionAuthenticator>(sessionId_.c_str()));
    return proxy->isUpToDate(serverUrl.string(), time, size, hash);
}

// The directory test comes first, so a missing folder gives false and is never asked whether it is
// empty.
bool Syncer::isPopulatedFolder(fs::path const& folder) {
    boost::system::error_code ec;
    return fs::is_directory(folder, ec) && !fs::is_empty(folder);
}

// For "cms" the r folder must pass before the w folder is looked at; other types have just the one
// folder, mapped from the bare type.
bool Syncer::IsCalibrationResourceUpToDate(std::string const& type) const {
    if (type == "cms") {
        auto const rFolder = cachePathHandler_.ToCacheURL(Uri("cms:r"), host_);
        if (!isPopulatedFolder(rFolder)) {
            return false;
        }
        auto const record = database_.GetSyncedFile(ExtraBoostFilesystem::ToUTF8String(rFolder));
        if (!record) {
            return false;
        }
        auto publicUrl = ToPublicURI(Uri("cms:r"), host_);
        auto const server = fstat(publicUrl);
        // A time of 0 on either side can't be compared and does not fail the r folder; server 200
        // against record 150 does.
        if (server.modified != 0 && record->mod != 0 && server.modified > record->mod) {
            return false;
        }
    }
    auto const wFolder =
        cachePathHandler_.ToCacheURL(Uri(type == "cms" ? "cms:w" : type + ":"), host_);
    auto stampUrl = ToPublicURI(Uri(type + ":timestamp_w.dat"), host_);
    auto const stamp = fstat(stampUrl);
    if (!isPopulatedFolder(wFolder)) {
        return false;
    }
    auto const record = database_.GetSyncedFile(ExtraBoostFilesystem::ToUTF8String(wFolder));
    // Stricter than the r check: a time of 0 on either side means not up to date. Equal times
    // pass, so stamp 150 with record 150 is true.
    return record && stamp.modified != 0 && record->mod != 0 && stamp.modified <= record->mod;
}

}  // namespace CorvaneSyncer
