// Server shares as the mount table and GVfs name them; shared by the mounted-path lookup and the
// volume lister.
#ifndef EXTRABOOSTFILESYSTEM_PRIVATE_SHARES_H
#define EXTRABOOSTFILESYSTEM_PRIVATE_SHARES_H

#include <optional>
#include <string>
#include <string_view>

namespace ExtraBoostFilesystem::Private {

struct ServerLocation {
    std::string user;  // may be empty
    std::string host;
    std::string sharePath;  // below the server's root, no leading "/"
    std::string rest;       // below the share: empty or beginning with "/"
};

// The values of a GVfs share folder's name «smb-share:server=srv,share=name,user=u» (GVfs writes
// them "%XX"-escaped); nothing for another name.
std::optional<ServerLocation> ParseGvfsShareName(std::string_view name);

// «smb://[user@]host/share/path/rest», every part encoded as URI components.
std::string ServerURIText(const ServerLocation& location);

}  // namespace ExtraBoostFilesystem::Private

#endif
