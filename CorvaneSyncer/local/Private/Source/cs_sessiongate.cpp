/*
 * Decides whether a session ID sent for a host may replace the one the session manager holds.
 * Offer asks an injected lookup for the new ID's user and stores the ID only if nothing is stored
 * yet or the stored ID belongs to the same user. AccountUserOfSession builds a lookup that asks
 * the host through a pooled proxy.
 */
#include "cs_sessiongate.h"

#include "cs_connectionpool.h"
#include "cs_utils.h"

#include "logging/Logging.h"
#include "qz_eexception.h"

namespace CorvaneSyncer {
namespace {
char const* const MODULE = "RequestHandler";
}  // namespace

SessionGate::SessionGate(SessionManager& sessions, UserOfSession userOfSession)
    : sessions_(sessions), userOfSession_(std::move(userOfSession)) {}

bool SessionGate::Offer(std::string const& host, std::string const& sessionId) {
    if (sessions_.GetSessionID(host) == sessionId) {
        return true;
    }
    // Read again under the lock, as another thread may have stored this ID meanwhile. The lock
    // spans the lookups, so offers for different hosts also wait for each other.
    std::lock_guard lock(mutex_);
    auto const key = Utils::str_tolower(host);
    auto const stored = sessions_.GetSessionID(host);
    if (stored == sessionId) {
        return true;
    }
    auto const user = userOfSession_(host, sessionId);
    if (!user) {
        LOG_LINE(
            1, "The session sent for " << host << " is not stored: the server did not confirm it");
        return false;
    }
    if (!stored.empty()) {
        auto const storedUser = UserOfStored(key, host, stored);
        // An unknown stored user refuses too: with "A" stored for ann, "B" of ann replaces it, but
        // "B" of bob does not.
        if (!storedUser || *storedUser != *user) {
            LOG_LINE(1, "The session sent for "
                            << host
                            << " is not stored: it is not one of the stored session's user");
            return false;
        }
    }
    sessions_.AddSessionID(host, sessionId);
    confirmed_[key] = {sessionId, *user};
    return true;
}

std::optional<std::string> SessionGate::UserOfStored(std::string const& key,
                                                     std::string const& host,
                                                     std::string const& stored) {
    // Called with mutex_ held. A remembered user counts only while its ID is the stored one;
    // otherwise the lookup runs again, and a failure is not remembered.
    if (auto const it = confirmed_.find(key);
        it != confirmed_.end() && it->second.first == stored) {
        return it->second.second;
    }
    auto user = userOfSession_(host, stored);
    if (user) {
        confirmed_[key] = {stored, *user};
    }
    return user;
}

SessionGate::UserOfSession AccountUserOfSession(ConnectionPool& connectionPool) {
    // The pool is held by reference and must outlive the returned function.
    return [&connectionPool](std::string const& host,
                             std::string const& id) -> std::optional<std::string> {
        try {
            auto proxy = connectionPool.GetAAProxy(host);
            auto const user = proxy->GetUserOfSession(QZ_TString(id.c_str()));
            std::string userId = user.GetID().c_str();
            if (userId.empty()) {
                return std::nullopt;
            }
            return userId;
        } catch (QZ_EException const& e) {
            LOG_LINE(10, "The user of a session for " << host
                                                      << " is unknown: " << e.QZ_Message().c_str());
        } catch (std::exception const& e) {
            LOG_LINE(10, "The user of a session for " << host << " is unknown: " << e.what());
        }
        return std::nullopt;
    };
}

}  // namespace CorvaneSyncer
