#pragma once
// The rules of the mirror's folder tree: its roots, the mirror path of a server URL and the
// server URL of a mirror path. Built once, then only read, from any thread.
//
// Below the cache root: "WT" holds server files ("WT"/host/file server/path) and the resources
// that are not written back ("WT"/host/"resources"/type/path); "WB" the written-back resource
// types; "TEMP" the downloads in progress; and the marker file kMarkerFileName.

#include "cs_httperrors.h"

#include "ExtraBoostFilesystem/Uri.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <utility>

namespace CorvaneSyncer {

class CachePathHandler {
  public:
    static constexpr char const* kMarkerFileName = "DO_NOT_DELETE_ANYTHING_BELOW";

    // Creates nothing on disk. The switch is only carried for the request handler, which
    // lower-cases the hosts it takes from requests when it is set.
    CachePathHandler(boost::filesystem::path const& cacheRoot, bool lowerCaseHost);

    boost::filesystem::path const& GetWtRoot() const { return wtRoot_; }
    boost::filesystem::path const& GetWbRoot() const { return wbRoot_; }
    // WB/../TEMP, left as written.
    boost::filesystem::path GetTempRoot() const;
    bool IsLowerCaseHost() const { return lowerCaseHost_; }

    // The mirror path of a server URL of that host. Throws HttpException 400 for anything that
    // would not land inside the host's folder ("." or ".." or "/" in a host, ".." or "/" in a
    // decoded segment), judged on the normalised result as well as on the parts.
    boost::filesystem::path ToCacheURL(ExtraBoostFilesystem::Uri const& url,
                                       std::string const& host) const;
    // The server URL and host of a mirror path; HttpException 400 for a path outside WT and WB.
    std::pair<ExtraBoostFilesystem::Uri, std::string> GetCVUrl(
        boost::filesystem::path const& mirrorPath) const;
    // Throws HttpException 400 naming the path when a path inside WT or WB really lies outside
    // that root, a link on its way (or the path itself, a link) leading out of the mirror. The
    // engine asks before it writes, removes or renames there; a path outside both roots passes.
    void RefuseLinkOutside(boost::filesystem::path const& mirrorPath) const;
    // Whether the path lies 5 or more levels below the cache root (host, file server and share
    // folders are never removed); false when the paths cannot be related.
    bool IsDeleteAllowed(boost::filesystem::path const& path) const;

    // A name that stays one element below its parent: not empty, ".", ".." or with "/" or NUL.
    static bool IsChildName(std::string const& name);
    static bool isWriteBackResource(std::string const& type);
    static bool isWriteBackCalibrationResource(std::string const& type);

  private:
    boost::filesystem::path wtRoot_;
    boost::filesystem::path wbRoot_;
    bool lowerCaseHost_;
    // The roots as lexically normal text: the start of every mapped path.
    std::string wtNormal_;
    std::string wbNormal_;
};

}  // namespace CorvaneSyncer
