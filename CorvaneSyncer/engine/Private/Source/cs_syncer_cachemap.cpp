// The mirror's containers and locations: where the mirror keeps a host's file servers and
// resource types, and which server URLs a mirror path stands for.
#include "cs_syncer.h"

#include "cs_syncer_internal.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "logging/Logging.h"

#include <boost/filesystem/operations.hpp>

#include <nlohmann/json.hpp>

namespace fs = boost::filesystem;
namespace http = boost::beast::http;
using ExtraBoostFilesystem::Uri;
using json = nlohmann::json;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "Syncer";
using internal::kRequestTimeoutMs;

// A name from the server becomes one folder of the mirror, so it must be one plain component.
bool IsFolderName(std::string const& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

// Returns null when the host has no listing (404), which FetchContainers takes as nothing to do;
// other failures throw.
json Syncer::GetContainerListing() const {
    auto client = GetHttpsClient(host_);
    auto const listing = Uri("https://" + ExtraBoostFilesystem::ComponentToPercentEncoding(host_) +
                             "/cv/containers/");
    auto const response =
        client->send(serverRequest(http::verb::get, listing, ""), kRequestTimeoutMs);
    auto const status = response.result_int();
    if (status == 404) {
        return nullptr;
    }
    if (status < 200 || status > 299) {
        throw HttpException(static_cast<int>(status), response.body());
    }
    return json::parse(response.body());
}

void Syncer::FetchContainers() const {
    auto const listing = GetContainerListing();
    if (!listing.is_object() || !listing.contains("hits")) {
        return;
    }
    for (auto const& hit : listing["hits"]) {
        auto const name = hit.value("name", std::string());
        std::string share = name;
        std::string server;
        // Only a name with exactly one "@" is split: "jobs@srv1" gives share "jobs" on "srv1".
        // With two, the whole name stays the share and the server must come from "host".
        if (auto const at = name.find('@');
            at != std::string::npos && name.find('@', at + 1) == std::string::npos) {
            share = name.substr(0, at);
            server = name.substr(at + 1);
        }
        // "localhost" would mean the server's own machine, so the entry's "host" replaces it where
        // there is one.
        if ((server.empty() || server == "localhost") && hit.contains("host")) {
            server = hit["host"].get<std::string>();
        }
        if (share.empty() || server.empty()) {
            continue;
        }
        // Checked before the names are joined to a path, where ".." or a slash would lead to
        // another folder. A bad entry is skipped and the others still get theirs.
        if (!IsFolderName(share) || !IsFolderName(server) || !IsFolderName(host_)) {
            LOG_LINE(1, "ERROR: container '" << name << "' of " << host_
                                             << " names no folder of the mirror, skipped");
            continue;
        }
        fs::create_directories(cachePathHandler_.GetWtRoot() / host_ / server / share);
    }
}

json Syncer::GetCacheMap() const {
    FetchContainers();
    json map = json::object();
    auto const hostFolder = cachePathHandler_.GetWtRoot() / host_;
    if (!fs::exists(hostFolder)) {
        return map;
    }
    for (auto const& entry : fs::directory_iterator(hostFolder)) {
        auto const name = ExtraBoostFilesystem::ToUTF8String(entry.path().filename());
        // "resources" holds the resource types beside the servers and is not a server itself.
        if (name == "resources" || !fs::is_directory(entry.status())) {
            continue;
        }
        map[ExtraBoostFilesystem::ToUTF8String(entry.path())] =
            "file://" + ExtraBoostFilesystem::ComponentToPercentEncoding(name);
    }
    return map;
}

fs::path Syncer::GetResourceRoot(std::string const& type) const {
    // A URL with an empty path maps to the folder of the type itself: "cms:" gives
    // WB/h/resources/cms.
    auto const folder = cachePathHandler_.ToCacheURL(Uri(type + ":"), host_);
    fs::create_directories(folder);
    return folder;
}

std::map<std::string, Uri> Syncer::GetSyncLocations(fs::path const& mirrorPath) const {
    std::map<std::string, Uri> locations;
    std::pair<Uri, std::string> server;
    try {
        server = cachePathHandler_.GetCVUrl(mirrorPath);
    } catch (HttpException const&) {
        // A path outside the mirror has no locations, so the refusal becomes an empty map.
        return locations;
    }
    locations["PrivateURI"] = server.first;
    // The host comes from the path, not from host_, so a path of another host gets that host's
    // URL.
    locations["PublicURI"] = ToPublicURI(server.first, server.second);
    return locations;
}

bool Syncer::Exists(Uri const& url) const {
    // Takes the same key as a sync of this URL, so the answer does not come from the middle of
    // one.
    SyncLock const lock(synchronizer_, url.string());
    auto publicUrl = ToPublicURI(url, host_);
    return fstat(publicUrl).modified != 0;
}

}  // namespace CorvaneSyncer
