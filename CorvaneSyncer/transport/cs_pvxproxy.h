#pragma once
// The client of the server's stamp-check service "pvxserver": is the caller's copy of a server
// file (its time, size and hash) still current?
//
// "CheckStamps" request: "P1" the server URL as a QZ_TURL (the private form, e.g. "file://"),
// "P2" the size in decimal, "P3" the time in Boost.Date_Time's simple form ("2024-Jan-05
// 13:07:09", with "." and six digits when the microseconds are not 0), "P4" the hash; a missing
// stamp is sent as "", never left out. The answer is a bool.

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "qzm_tclient.h"

class PVX_TProxy : public QZM_TClient {
  public:
    // Only records the address (an empty host stays empty); the first call connects.
    explicit PVX_TProxy(std::string const& host);

    // One call with the client's default time-out; an answer that is no bool raises the object
    // model's cast error, a failure of the service its own exception class.
    bool isUpToDate(std::string const& url, std::optional<boost::posix_time::ptime> const& time,
                    std::optional<std::uint64_t> size, std::optional<std::string> const& hash);
};
