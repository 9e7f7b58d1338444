#pragma once
// Decides whether a session id that a local caller sent may become the one stored for its server
// host. Every program on the machine and every web page can reach the local interface, so a
// caller could otherwise make later work of the agent (the watcher's pushes of the user's edits)
// run under an account of its choosing. A sent session replaces the stored one only when the
// server confirms it and names the same user as the stored session (or no session is stored
// yet); any other session serves its own request only.

#include "cs_sessionmanager.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace CorvaneSyncer {

class ConnectionPool;

class SessionGate {
  public:
    // The id of the user that a session belongs to at a host, as the server tells it; nothing
    // when the server does not confirm the session (or cannot be asked).
    using UserOfSession =
        std::function<std::optional<std::string>(std::string const& host, std::string const& id)>;

    SessionGate(SessionManager& sessions, UserOfSession userOfSession);
    SessionGate(SessionGate const&) = delete;
    SessionGate& operator=(SessionGate const&) = delete;

    // Stores the session for the host (filed under the lower-cased host) when it may replace the
    // stored one; returns whether the host's stored session is now this one. A refusal is logged
    // (without the session id).
    bool Offer(std::string const& host, std::string const& sessionId);

  private:
    std::optional<std::string> UserOfStored(std::string const& key, std::string const& host,
                                            std::string const& stored);

    SessionManager& sessions_;
    UserOfSession userOfSession_;
    // Serialises the slow path, so two callers cannot both replace what the other compared with.
    std::mutex mutex_;
    // Per lower-cased host: the last session confirmed there and its user, so the stored session
    // is asked about once.
    std::map<std::string, std::pair<std::string, std::string>> confirmed_;
};

// The account service's "aa.getuser" through the pool's account proxies of the host; a refusal
// or failure of the call is logged and gives nothing.
SessionGate::UserOfSession AccountUserOfSession(ConnectionPool& connectionPool);

}  // namespace CorvaneSyncer
