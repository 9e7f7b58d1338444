#pragma once

#include <map>
#include <mutex>
#include <string>

namespace CorvaneSyncer {

// One session id per server host (host compared in lower case). The ids are secrets of the
// user's sign-in: they stay in memory and are never logged.
class SessionManager {
  public:
    SessionManager() = default;

    void AddSessionID(std::string const& host, std::string sessionId);
    // The empty string for a host without a session.
    std::string GetSessionID(std::string const& host) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> sessions_;
};

}  // namespace CorvaneSyncer
