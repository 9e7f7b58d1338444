// Client of the sync agent's local HTTP interface: one blocking call per operation (fetch a
// server file into the mirror, sync a typed resource, check, map, delete, list the cache). Each
// call builds its request, sends it to the agent on this machine (port CV_SYNCER_PORT or 28560)
// and turns the reply into a value; a reply outside 2xx throws QZ_EException
// "Unexpected status code: <status>\n<body>".
//
// Every value goes into the query percent-encoded, so a value holding "&", "=" or "#" cannot add
// or change parameters. Values the agent reads as URIs ("cvUrl", "resourcePath") are already in
// URI form: only the characters that would break the query are escaped, and the agent's URI
// parser reads the same URI from them.
//
// One instance serves one task on one thread; only cancel may come from another thread.
#ifndef CVSYNCLIB_CVSYNCER_H
#define CVSYNCLIB_CVSYNCER_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/url/url.hpp>

#include "qz_tdict.h"
#include "qz_tstring.h"
#include "qz_turl.h"

class CVSyncerImpl;

class CVSyncer {
  public:
    enum ResourceType {
        DGC = 0,
        FONTS = 1,
        MARKS = 2,
        CMS = 3,
        SCREENS = 4,
        CUSTOM = 5,
        KELDRAP = 6
    };
    enum SyncDirection { UPLOAD = 0, DOWNLOAD = 1, BOTH = 2 };

    struct ResourceLocation {
        ResourceType type = DGC;
        std::string path;
    };

    // The two server locations of a mirror path.
    struct Locations {
        boost::urls::url publicURI;
        // A "file" URL, or a resource reference (type and path).
        std::variant<boost::urls::url, ResourceLocation> privateLocation;
    };

    // Sends nothing yet.
    CVSyncer(QZ_TString const& publicHost, QZ_TString const& sessionId);
    ~CVSyncer();
    CVSyncer(CVSyncer const&) = delete;
    CVSyncer& operator=(CVSyncer const&) = delete;

    // The mirror path of the server file.
    QZ_TString sync(QZ_TURL const& url, bool progress);
    bool Delete(boost::urls::url const& uri);
    QZ_TDict GetCacheMap();
    QZ_TURL GetCVUrl(QZ_TString const& path);
    // DGC, CMS and SCREENS only; the others throw QZ_EException before anything is sent.
    bool IsResourceUpToDate(ResourceType type);
    // The mirror path of the resource. The path is in URI form, as the agent reads it.
    std::string SyncResourceEx(ResourceType type, std::string const& path, SyncDirection direction,
                               std::string const& appName);
    // The type's own direction and the running program's name.
    std::string SyncResource(ResourceType type, std::string const& path);
    std::string GetResourceRoot(ResourceType type);
    // Nothing when the agent cannot tell.
    std::optional<bool> IsUpToDate(boost::urls::url const& uri,
                                   std::optional<boost::posix_time::ptime> modified = {},
                                   std::optional<std::uint64_t> size = {},
                                   std::optional<std::string> md5Hash = {});
    bool Exists(boost::urls::url const& uri);
    // Needs no session: one client shared by every instance. Nothing when the agent knows no
    // locations for the path.
    static std::optional<Locations> GetSyncLocations(boost::filesystem::path const& path);
    // Makes the waiting operation of this instance throw; the shared client is not touched.
    void cancel();

    // "DGC" ... "KELDRAP"; empty outside the table.
    static std::string_view TextForm(ResourceType type);
    // The text form lower-cased, as the agent expects it.
    static std::string WireForm(ResourceType type);
    static SyncDirection DefaultDirection(ResourceType type);
    // "UPLOAD", "DOWNLOAD", anything else "BOTH".
    static std::string_view DirectionText(SyncDirection direction);

  private:
    std::unique_ptr<CVSyncerImpl> impl_;
};

// The text form; nothing for a value outside the table.
std::ostream& operator<<(std::ostream& out, CVSyncer::ResourceType type);
// One word, exactly one of the seven text forms; another word throws std::runtime_error
// "Invalid resource type : <word>"; no word leaves the value unchanged.
std::istream& operator>>(std::istream& in, CVSyncer::ResourceType& type);

// Registers the foundation's and the messaging module's classes; true once done.
extern "C" bool __QZ_INITIALIZATION_FUNCTION_cvsynclib__();

#endif
