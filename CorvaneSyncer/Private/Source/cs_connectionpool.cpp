#include "cs_connectionpool.h"

#include "cs_system.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace CorvaneSyncer {

namespace {

constexpr int kHttpsPort = 443;

// Once per kind and process, as the pools of a kind already in use keep their expiration time;
// a read that raised is repeated by the next borrowing. (Not std::call_once: an exception out of
// it leaves the flag stuck under ThreadSanitizer's pthread_once.)
template <class Pool>
std::int64_t SettingOfKind() {
    static std::atomic<bool> known{false};
    static std::mutex mutex;
    static std::int64_t value = 0;
    if (!known.load(std::memory_order_acquire)) {
        std::lock_guard const lock(mutex);
        if (!known.load(std::memory_order_relaxed)) {
            value = GetPreferredHttpClientIdleTimeout();
            known.store(true, std::memory_order_release);
        }
    }
    return value;
}

}  // namespace

std::int64_t GetPreferredHttpClientIdleTimeout() {
    return std::stoi(System::GetProperty("httpclient.idle.timeout", "29000"));
}

std::unique_ptr<HttpsClient> HttpsClientBuilder::operator()() const {
    return std::make_unique<HttpsClient>(host, kHttpsPort);
}

std::unique_ptr<PVX_TProxy> PVXProxyBuilder::operator()() const {
    return std::make_unique<PVX_TProxy>(host);
}

std::unique_ptr<CMS_TProxy> CMSProxyBuilder::operator()() const {
    return std::make_unique<CMS_TProxy>(host.c_str());
}

std::unique_ptr<A_TProxy> AAProxyBuilder::operator()() const {
    return std::make_unique<A_TProxy>(host.c_str());
}

ConnectionPool::ConnectionPool() : ConnectionPool(Options{}) {}

ConnectionPool::ConnectionPool(Options options) : options_(std::move(options)) {}

template <class Pool>
std::int64_t ConnectionPool::Expiration() const {
    return options_.expirationMs ? *options_.expirationMs : SettingOfKind<Pool>();
}

template <class Pool>
typename Pool::Lent ConnectionPool::Borrow(Pools<Pool>& pools, std::string const& host) {
    std::int64_t const expiration = Expiration<Pool>();
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard const lock(mutex_);
        auto& slot = pools[host];
        if (!slot) {
            slot = Pool::Create({host}, expiration, -1, options_.timing);
        }
        pool = slot;
    }
    return pool->Acquire();
}

ConnectionPool::HttpsClientPool::Lent ConnectionPool::GetHttpsClient(std::string const& host) {
    return Borrow(httpsClientPools_, host);
}

ConnectionPool::PVXProxyPool::Lent ConnectionPool::GetPVXProxy(std::string const& host) {
    return Borrow(pvxProxyPools_, host);
}

ConnectionPool::CMSProxyPool::Lent ConnectionPool::GetCMSProxy(std::string const& host) {
    return Borrow(cmsProxyPools_, host);
}

ConnectionPool::AAProxyPool::Lent ConnectionPool::GetAAProxy(std::string const& host) {
    return Borrow(aaProxyPools_, host);
}

}  // namespace CorvaneSyncer
