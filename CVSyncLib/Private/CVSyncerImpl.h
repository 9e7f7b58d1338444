// What a CVSyncer holds: the public server host, the session header and its own client.
#ifndef CVSYNCLIB_CVSYNCERIMPL_H
#define CVSYNCLIB_CVSYNCERIMPL_H

#include <optional>
#include <string>

#include "CVSyncLib/CVSyncer.h"
#include "CVSyncLib/HttpClient.h"
#include "qzm_tauthenticator.h"

class CVSyncerImpl {
  public:
    CVSyncerImpl(QZ_TString const& publicHost, QZ_TString const& sessionId);

    QZ_TString sync(QZ_TURL const& url, bool progress);
    bool Delete(boost::urls::url const& uri);
    QZ_TDict GetCacheMap();
    QZ_TURL GetCVUrl(QZ_TString const& path);
    bool IsResourceUpToDate(CVSyncer::ResourceType type);
    std::string SyncResourceEx(CVSyncer::ResourceType type, std::string const& path,
                               CVSyncer::SyncDirection direction, std::string const& appName);
    std::string SyncResource(CVSyncer::ResourceType type, std::string const& path);
    std::string GetResourceRoot(CVSyncer::ResourceType type);
    std::optional<bool> IsUpToDate(boost::urls::url const& uri,
                                   std::optional<boost::posix_time::ptime> modified,
                                   std::optional<std::uint64_t> size,
                                   std::optional<std::string> md5Hash);
    bool Exists(boost::urls::url const& uri);
    static std::optional<CVSyncer::Locations> GetSyncLocations(boost::filesystem::path const& path);
    void cancel();

    // The body of a 2xx reply. Any other status throws QZ_EException "Unexpected status code:
    // <status>\n<body>", with what of the body is no UTF-8 shown as "?".
    static std::string SuccessBody(CVSyncLib::HttpClient::Response&& response);

  private:
    // The body of a 2xx answer to GET (or DELETE) path?query, sent with the session header.
    std::string Call(boost::beast::http::verb method, std::string const& path,
                     std::string const& query, int timeoutMs);

    QZ_TString const mPublicHost;
    QZM_TSessionAuthenticator const mAuthenticator;
    CVSyncLib::HttpClient mClient;
};

#endif
