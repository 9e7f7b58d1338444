// Which server share a local path lies on: the longest mount of the kernel's mount table that
// holds the path's real location, when it is a cifs or smb3 mount, or a GVfs share folder
// («.../gvfs/smb-share:server=srv,share=name,user=u») on the way to it.
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "ExtraBoostFilesystem/URIs.h"
#include "qz_mounts.h"
#include "qz_volumes.h"

namespace fs = boost::filesystem;

namespace ExtraBoostFilesystem {
namespace {

struct ServerLocation {
    std::string user;  // may be empty
    std::string host;
    std::string sharePath;  // below the server's root, no leading "/"
    std::string rest;       // below the share, empty or beginning with "/"
};

// The real location of the path's nearest existing ancestor, with the missing tail put back.
std::optional<std::string> RealLocation(const fs::path& path) {
    fs::path current = path.lexically_normal();
    std::string tail;
    for (;;) {
        std::unique_ptr<char, decltype(&std::free)> real(realpath(current.c_str(), nullptr),
                                                         &std::free);
        if (real) {
            std::string location = real.get();
            if (location == "/") {
                location.clear();
            }
            return location + tail;
        }
        if (!current.has_parent_path() || current.parent_path() == current) {
            return std::nullopt;
        }
        if (!current.filename().empty() && current.filename() != ".") {
            tail = "/" + current.filename().string() + tail;
        }
        current = current.parent_path();
    }
}

bool HasPrefixFolder(std::string_view path, std::string_view folder) {
    if (folder == "/") {
        return true;
    }
    return path.substr(0, folder.size()) == folder &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

std::optional<ServerLocation> FromMountTable(const std::string& location) {
    std::vector<qz_platform::MountRecord> mounts;
    try {
        mounts = qz_platform::ReadMountInfo(qz_platform::CurrentSources().mountInfo);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const qz_platform::MountRecord* longest = nullptr;
    for (const qz_platform::MountRecord& mount : mounts) {
        // Later mounts over the same point hide earlier ones, hence >=.
        if (HasPrefixFolder(location, mount.mountPoint) &&
            (longest == nullptr || mount.mountPoint.size() >= longest->mountPoint.size())) {
            longest = &mount;
        }
    }
    if (longest == nullptr || (longest->fsType != "cifs" && longest->fsType != "smb3")) {
        return std::nullopt;
    }
    auto const volumes = qz_platform::NetworkVolumesOf({*longest});
    if (volumes.empty()) {
        return std::nullopt;
    }
    std::string const rest =
        longest->mountPoint == "/" ? location : location.substr(longest->mountPoint.size());
    return ServerLocation{std::string(), volumes.front().host, volumes.front().sharePath, rest};
}

// The values of a GVfs share folder's name, «smb-share:server=srv,share=name»; GVfs escapes
// them with "%XX".
std::optional<ServerLocation> FromGvfsName(std::string_view name) {
    constexpr std::string_view kPrefix = "smb-share:";
    if (name.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    name.remove_prefix(kPrefix.size());
    ServerLocation found;
    while (!name.empty()) {
        std::size_t const comma = name.find(',');
        std::string_view const item = name.substr(0, comma);
        std::size_t const equals = item.find('=');
        if (equals != std::string_view::npos) {
            std::string_view const key = item.substr(0, equals);
            std::string const value =
                StringFromPercentEncoding(std::string(item.substr(equals + 1)));
            if (key == "server") {
                found.host = value;
            } else if (key == "share") {
                found.sharePath = value;
            } else if (key == "user") {
                found.user = value;
            }
        }
        name.remove_prefix(comma == std::string_view::npos ? name.size() : comma + 1);
    }
    if (found.host.empty() || found.sharePath.empty()) {
        return std::nullopt;
    }
    return found;
}

std::optional<ServerLocation> FromGvfsFolder(const std::string& location) {
    std::size_t start = 0;
    while ((start = location.find("/gvfs/", start)) != std::string::npos) {
        std::size_t const nameStart = start + 6;
        std::size_t const nameEnd = location.find('/', nameStart);
        std::string_view const name =
            std::string_view(location).substr(nameStart, nameEnd - nameStart);
        if (auto found = FromGvfsName(name)) {
            found->rest = nameEnd == std::string::npos ? std::string() : location.substr(nameEnd);
            return found;
        }
        start = nameStart;
    }
    return std::nullopt;
}

std::string EncodeSegments(std::string_view path) {
    std::vector<std::string> segments = Private::GetPathParts(path);
    std::string result;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        result += (i == 0 ? "" : "/") + ComponentToPercentEncoding(segments[i]);
    }
    return result;
}

}  // namespace

std::optional<Uri> GetURLFromMountedPath(const fs::path& path) {
    std::optional<std::string> const location = RealLocation(path);
    if (!location) {
        return std::nullopt;
    }
    std::optional<ServerLocation> server = FromMountTable(*location);
    if (!server) {
        server = FromGvfsFolder(*location);
    }
    if (!server) {
        return std::nullopt;
    }
    std::string text = "smb://";
    if (!server->user.empty()) {
        text += ComponentToPercentEncoding(server->user) + "@";
    }
    text += ComponentToPercentEncoding(server->host) + "/" + EncodeSegments(server->sharePath) +
            EncodeSegments(server->rest);
    return Uri(text);
}

}  // namespace ExtraBoostFilesystem
