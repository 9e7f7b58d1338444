/*
 * Sends what is known of one URL to the service "pvxserver" in a single CheckStamps call and
 * returns its yes or no.
 */
#include "cs_pvxproxy.h"

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

#include "qz_tany.h"
#include "qz_tstring.h"
#include "qz_turl.h"

PVX_TProxy::PVX_TProxy(std::string const& host) {
    SetConnectionAddress(QZ_TString(host.c_str()), QZ_TString("pvxserver"), 0, 0);
}

bool PVX_TProxy::isUpToDate(std::string const& url,
                            std::optional<boost::posix_time::ptime> const& time,
                            std::optional<std::uint64_t> size,
                            std::optional<std::string> const& hash) {
    // An absent size, time or hash travels as an empty string, so the call has the same four
    // arguments each time; a size of 0 is sent as "0" and stays distinct from an absent one.
    std::string const sizeText = size ? std::to_string(*size) : std::string();
    std::string const timeText = time ? boost::posix_time::to_simple_string(*time) : std::string();
    QZ_TAny const answer =
        RPC(QZ_TString("CheckStamps"), QZ_TAny(QZ_TURL(QZ_TString(url.c_str()))),
            QZ_TAny(QZ_TString(sizeText.c_str())), QZ_TAny(QZ_TString(timeText.c_str())),
            QZ_TAny(QZ_TString(hash.value_or(std::string()).c_str())));
    return *static_cast<bool const*>(answer.DynamicCast("QZ_TBool"));
}
