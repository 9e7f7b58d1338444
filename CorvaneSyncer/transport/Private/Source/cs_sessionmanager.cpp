/*
 * Keeps one session ID per host under a mutex, keyed by the lower-cased host, so "HostA" and
 * "hosta" share an entry.
 */
#include "cs_sessionmanager.h"

#include "cs_utils.h"

namespace CorvaneSyncer {

void SessionManager::AddSessionID(std::string const& host, std::string sessionId) {
    std::lock_guard lock(mutex_);
    // A later ID for the same host replaces the earlier one.
    sessions_[Utils::str_tolower(host)] = std::move(sessionId);
}

std::string SessionManager::GetSessionID(std::string const& host) const {
    std::lock_guard lock(mutex_);
    auto const it = sessions_.find(Utils::str_tolower(host));
    return it == sessions_.end() ? std::string() : it->second;
}

}  // namespace CorvaneSyncer
