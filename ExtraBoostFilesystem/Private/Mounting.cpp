/*
 * Leads from a server URI to a local path, mounting the share on the way if needed. MountURI looks
 * first at the volumes already mounted, then at the share's folder below the volumes root, and
 * only then probes the host and calls the mounter. Failures go into one process-wide memory keyed
 * by share URI, so later requests fail before the slow probe. MountPath rewrites a plain path as
 * an smb URI and hands it to MountURI.
 */
#include "ExtraBoostFilesystem/Mounting.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "ExtraBoostFilesystem/URIs.h"

namespace fs = boost::filesystem;

namespace ExtraBoostFilesystem {
namespace {

bool gAllowUserInteraction = true;

MountSettings& Settings() {
    // Built at the first use and not at program start; the language makes this initialisation safe
    // between threads, but not later changes.
    static MountSettings sSettings = DefaultMountSettings();
    return sSettings;
}

bool Exists(const fs::path& path) {
    boost::system::error_code error;
    return fs::exists(fs::status(path, error));
}

// The volumes root followed by a decoded absolute path («/share/x» gives «<root>/share/x»).
fs::path UnderVolumes(const std::string& decodedPath) {
    // Trailing slashes go and a missing one is added, so root and path meet with exactly one slash
    // when the path starts with one.
    std::string root = CurrentMountSettings().volumesRoot.string();
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    if (!decodedPath.empty() && decodedPath.front() != '/') {
        root.push_back('/');
    }
    return fs::path(root + decodedPath);
}

// The share of a server URI: «smb://» with the authority (for "smb") or the host (for "file")
// and the path's first element below the root; other schemes are their own share.
Uri ShareURI(const Uri& uri) {
    std::string_view const scheme = uri.scheme().value_or(std::string_view());
    if (scheme != "file" && scheme != "smb") {
        return uri;
    }
    std::string text = SchemePrefix("smb");
    text += scheme == "smb" ? uri.authority().value_or(std::string_view()) : uri.host_or_empty();
    fs::path share;
    for (const fs::path& element : fs::path(std::string(uri.path_or_empty()))) {
        share /= element;
        if (share.has_parent_path()) {
            break;
        }
    }
    return Uri(text + share.string());
}

// The local path of the URI on an already mounted volume of its share, when that file exists.
std::optional<fs::path> OnMountedVolume(const Uri& uri) {
    const std::string& text = uri.string();
    for (const MountedVolume& volume : CurrentMountSettings().volumes->MountedVolumes()) {
        if (volume.remountURL.empty()) {
            continue;
        }
        std::string const prefix = volume.remountURL + "/";
        if (text.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        std::string const local = volume.url + text.substr(prefix.size());
        if (local.size() < 7) {
            continue;
        }
        fs::path const candidate(FromPercentEncoding(local.substr(7)));
        // A match that lacks the file does not end the search, since another volume may hold it.
        if (Exists(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

ShareMounter::~ShareMounter() = default;
VolumeLister::~VolumeLister() = default;

const MountSettings& CurrentMountSettings() {
    return Settings();
}

void SetMountSettings(MountSettings settings) {
    Settings() = std::move(settings);
}

namespace Private {

CacheUnreachableServersImpl sCacheUnreachableServers;

// Members are initialised in the order of their declaration, now_ before expiry_, so the clock
// called here is the member and not the parameter already moved from.
CacheUnreachableServersImpl::CacheUnreachableServersImpl(std::function<Clock::time_point()> now)
    : now_(std::move(now)), expiry_(now_() + kMemory) {}

void CacheUnreachableServersImpl::StartAction() {
    std::lock_guard<std::mutex> lock(gCacheUnreachableServersMutex);
    // The count starts at 1, so nested actions raise it to 2, 3 and so on, and it is back at 1
    // when the last one ends.
    ++actions_;
}

void CacheUnreachableServersImpl::EndAction() {
    std::lock_guard<std::mutex> lock(gCacheUnreachableServersMutex);
    --actions_;
    expiry_ = now_() + kMemory;
}

bool CacheUnreachableServersImpl::IsUnreachable(const std::string& server) {
    std::lock_guard<std::mutex> lock(gCacheUnreachableServersMutex);
    Clock::time_point const now = now_();
    // With the last action ended at second 0, a check at 300 still finds the shares and one just
    // after clears them all. Setting the expiry anew starts the next period.
    if (actions_ == 1 && expiry_ < now) {
        servers_.clear();
        expiry_ = now + kMemory;
    }
    return servers_.count(server) != 0;
}

void CacheUnreachableServersImpl::AddUnreachableServer(const std::string& server) {
    std::lock_guard<std::mutex> lock(gCacheUnreachableServersMutex);
    // Adding a share does not prolong the period, so one added late is forgotten with the others.
    servers_.insert(server);
}

}  // namespace Private

CacheUnreachableServers::CacheUnreachableServers() {
    Private::sCacheUnreachableServers.StartAction();
}

CacheUnreachableServers::~CacheUnreachableServers() {
    Private::sCacheUnreachableServers.EndAction();
}

void AllowUserInteractionWhenMounting(bool allow) {
    gAllowUserInteraction = allow;
}

bool IsUserInteractionAllowedWhenMounting() {
    return gAllowUserInteraction;
}

bool HostNameIsLocalComputer(const Uri&) {
    return false;
}

fs::path MountURI(const Uri& uri) {
    std::string_view const scheme = uri.scheme().value_or(std::string_view());
    if (!uri.is_valid() || scheme == "https") {
        throw URIException(uri);
    }
    std::string const decodedPath = FromPercentEncoding(std::string(uri.path_or_empty()));
    // Without a host the URI names a local file, and nothing is mounted or checked.
    if (uri.host_or_empty().empty()) {
        return fs::path(decodedPath);
    }
    Uri const share = ShareURI(uri);
    if (scheme == "smb") {
        if (std::optional<fs::path> const mounted = OnMountedVolume(uri)) {
            return *mounted;
        }
    }
    // The share's path is decoded because folders carry plain names: «/my%20share» becomes «my
    // share» below the root.
    fs::path const mountPoint =
        UnderVolumes(FromPercentEncoding(std::string(share.path_or_empty())));
    if (!Exists(mountPoint)) {
        // Both tests come before the probe, which can take 2 seconds. They apply only when the
        // folder is missing, so a mounted share stays usable even if it was noted as failed.
        if (!gAllowUserInteraction ||
            Private::sCacheUnreachableServers.IsUnreachable(share.string())) {
            throw URIException(uri);
        }
        if (!IsHostReachable(share)) {
            // The key is the share, so other shares of the same server are still tried.
            Private::sCacheUnreachableServers.AddUnreachableServer(share.string());
            throw URIException(uri);
        }
        if (CurrentMountSettings().mounter->Mount(share.string()) != 0) {
            Private::sCacheUnreachableServers.AddUnreachableServer(share.string());
            throw URIException(uri);
        }
        // The system may have mounted it under a name of its own (GVfs names its folders after
        // server and share): an existing file there is where the URI leads.
        if (scheme == "smb") {
            if (std::optional<fs::path> const mounted = OnMountedVolume(uri)) {
                return *mounted;
            }
        }
        return UnderVolumes(decodedPath);
    }
    Uri const mountedFrom = ToURI(mountPoint);
    std::string_view const host = mountedFrom.host_or_empty();
    if (!host.empty() && !boost::algorithm::iequals(host, uri.host_or_empty())) {
        throw URIException(uri);
    }
    return UnderVolumes(decodedPath);
}

fs::path MountPath(const fs::path& path) {
    fs::path const root = path.root_path();
    // Begins at the parent and stops short of the root, which exists on any system and would prove
    // nothing.
    for (fs::path ancestor = path.parent_path(); !ancestor.empty() && ancestor != root;
         ancestor = ancestor.parent_path()) {
        if (fs::exists(ancestor)) {
            return path;
        }
    }
    std::string const encoded = ToPercentEncoding(path);
    Uri const file(encoded.rfind("//", 0) == 0 ? "file:" + encoded : "file:/" + encoded);
    if (!file.is_valid()) {
        return path;
    }
    // Switching to smb lets MountURI search the mounted volumes, which it skips for other schemes.
    return MountURI(Uri(SchemePrefix("smb") + std::string(file.host_or_empty()) +
                        std::string(file.path_or_empty())));
}

}  // namespace ExtraBoostFilesystem
