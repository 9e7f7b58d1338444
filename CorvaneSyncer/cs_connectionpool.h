#pragma once
// The sync agent's pools of server connections: per server host (the exact text, letter case
// included) and per kind, one object pool of HTTPS clients (port 443), stamp-check proxies,
// calibration-database proxies and account proxies. A host's pools are made at its first borrowing
// and live as long as the ConnectionPool.
//
// Lock order: the map mutex alone, then a pool's mutex alone: the map mutex is released before
// the pool lends, so a builder that connects (the calibration-database proxy connects in its
// constructor) holds up no borrower of another host or kind.

#include "aa_tproxy.h"
#include "cs_cmsproxy.h"
#include "cs_httpsclient.h"
#include "cs_objectpool.h"
#include "cs_pvxproxy.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace CorvaneSyncer {

// The setting "httpclient.idle.timeout" (default "29000") as a decimal int, read now; a value
// that holds no number raises std::invalid_argument (std::out_of_range when too large).
std::int64_t GetPreferredHttpClientIdleTimeout();

struct HttpsClientBuilder {
    std::string host;
    std::unique_ptr<HttpsClient> operator()() const;
};

struct PVXProxyBuilder {
    std::string host;
    std::unique_ptr<PVX_TProxy> operator()() const;
};

struct CMSProxyBuilder {
    std::string host;
    std::unique_ptr<CMS_TProxy> operator()() const;
};

struct AAProxyBuilder {
    std::string host;
    std::unique_ptr<A_TProxy> operator()() const;
};

class ConnectionPool {
  public:
    using HttpsClientPool = QZ_TObjectPool<HttpsClient, HttpsClientBuilder>;
    using PVXProxyPool = QZ_TObjectPool<PVX_TProxy, PVXProxyBuilder>;
    using CMSProxyPool = QZ_TObjectPool<CMS_TProxy, CMSProxyBuilder>;
    using AAProxyPool = QZ_TObjectPool<A_TProxy, AAProxyBuilder>;

    struct Options {
        // Empty: each kind reads "httpclient.idle.timeout" once, at its first borrowing in the
        // process; a read that fails is repeated by the next borrowing of that kind.
        std::optional<std::int64_t> expirationMs;
        ObjectPoolTiming timing;
    };

    ConnectionPool();
    explicit ConnectionPool(Options options);
    ConnectionPool(ConnectionPool const&) = delete;
    ConnectionPool& operator=(ConnectionPool const&) = delete;

    // A builder's failure passes on; the host's pool stays, empty, and the next call builds
    // again.
    HttpsClientPool::Lent GetHttpsClient(std::string const& host);
    PVXProxyPool::Lent GetPVXProxy(std::string const& host);
    CMSProxyPool::Lent GetCMSProxy(std::string const& host);
    AAProxyPool::Lent GetAAProxy(std::string const& host);

  private:
    template <class Pool>
    using Pools = std::map<std::string, std::shared_ptr<Pool>>;

    template <class Pool>
    typename Pool::Lent Borrow(Pools<Pool>& pools, std::string const& host);
    template <class Pool>
    std::int64_t Expiration() const;

    Options const options_;
    Pools<HttpsClientPool> httpsClientPools_;
    Pools<PVXProxyPool> pvxProxyPools_;
    Pools<CMSProxyPool> cmsProxyPools_;
    Pools<AAProxyPool> aaProxyPools_;
    std::mutex mutex_;
};

}  // namespace CorvaneSyncer
