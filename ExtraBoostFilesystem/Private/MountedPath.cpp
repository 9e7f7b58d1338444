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

#include "Shares.h"

namespace fs = boost::filesystem;

namespace ExtraBoostFilesystem {
namespace {

using Private::ServerLocation;

// The real location of the path's nearest existing ancestor, with the missing tail put back.
std::optional<std::string> RealLocation(const fs::path& path) {
    // Dots are taken out first, because the tail is put together from names and is not resolved
    // again.
    fs::path current = path.lexically_normal();
    std::string tail;
    for (;;) {
        // Given no buffer, realpath allocates the result with malloc, hence the release with free.
        std::unique_ptr<char, decltype(&std::free)> real(realpath(current.c_str(), nullptr),
                                                         &std::free);
        if (real) {
            std::string location = real.get();
            // The root becomes empty so that adding the tail «/x» gives «/x» and not «//x».
            if (location == "/") {
                location.clear();
            }
            return location + tail;
        }
        if (!current.has_parent_path() || current.parent_path() == current) {
            return std::nullopt;
        }
        // When only «/mnt/a» exists, «/mnt/a/b/c.txt» collects «/c.txt», then «/b/c.txt», and the
        // real form of «/mnt/a» goes in front. A trailing slash yields an empty or «.» element,
        // which names nothing and is left out.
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
    // The character after the prefix must be a slash, or «/mnt/a» would hold «/mnt/ab». Equal
    // sizes are tested first, which keeps the index in range.
    return path.substr(0, folder.size()) == folder &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

std::optional<ServerLocation> FromMountTable(const std::string& location) {
    std::vector<qz_platform::MountRecord> mounts;
    try {
        mounts = qz_platform::ReadMountInfo(qz_platform::CurrentSources().mountInfo);
    } catch (const std::system_error&) {
        // An unreadable mount table is no failure here; the caller goes on to the GVfs names.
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
    // The type is tested after the search and not during it, so a local volume mounted inside a
    // share hides that share.
    if (longest == nullptr || (longest->fsType != "cifs" && longest->fsType != "smb3")) {
        return std::nullopt;
    }
    auto const volumes = qz_platform::NetworkVolumesOf({*longest});
    if (volumes.empty()) {
        return std::nullopt;
    }
    // The rest is empty or begins with a slash: «/mnt/s/d/f» on «/mnt/s» leaves «/d/f». A mount at
    // the root keeps the whole location, since cutting one character would take that slash away.
    std::string const rest =
        longest->mountPoint == "/" ? location : location.substr(longest->mountPoint.size());
    return ServerLocation{std::string(), volumes.front().host, volumes.front().sharePath, rest};
}

std::optional<ServerLocation> FromGvfsFolder(const std::string& location) {
    std::size_t start = 0;
    while ((start = location.find("/gvfs/", start)) != std::string::npos) {
        // Six is the length of «/gvfs/».
        std::size_t const nameStart = start + 6;
        std::size_t const nameEnd = location.find('/', nameStart);
        // Without a further slash nameEnd is npos, and the large difference makes substr take all
        // that is left.
        std::string_view const name =
            std::string_view(location).substr(nameStart, nameEnd - nameStart);
        if (auto found = Private::ParseGvfsShareName(name)) {
            found->rest = nameEnd == std::string::npos ? std::string() : location.substr(nameEnd);
            return found;
        }
        // Not a share name, so the search goes on behind this match; a folder that just happens to
        // be called gvfs does no harm.
        start = nameStart;
    }
    return std::nullopt;
}

}  // namespace

// The kernel's table is asked first, and the folder names count when it shows no cifs or smb3
// mount. No value means that the path has no known server.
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
    return Uri(Private::ServerURIText(*server));
}

}  // namespace ExtraBoostFilesystem
