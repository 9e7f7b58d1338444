/*
 * Turns request texts into typed values and builds the lookup reply. AcceptInformationRequest()
 * classifies a request first; ParseNotice() and ParseSetting() then rely on its prefix being there
 * and cut it off unchecked. A notice's format is read later, by AlertLevelOf() and
 * ConversionFlagOf(), the second deciding whether FromMacRoman() is needed. Nothing here keeps
 * state between calls.
 */
#include "xvsissrv_protocol.h"

#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "xvsissrv_config.h"

namespace xvsissrv {

namespace {

// The number a text begins with (after blanks, with a sign), as strtol reads it; 0 when none.
long LeadingNumber(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

std::optional<ScsState> CheckLocalSCS() {
    char folder[126] = {};
    if (XVSIU_GetEnvVarReg("QZ_DATA_XVSCS_V010", folder, sizeof folder) != 0) {
        return std::nullopt;
    }
    std::ifstream in(std::string(folder) + "/dat/xvscs_scsinfo.xml", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // A file that cannot be opened leaves the stream failed, an empty one gives no text; both
    // count as no state.
    if (!in || text.empty()) {
        return std::nullopt;
    }
    bool active = false;
    bool activeSeen = false;
    // The boolean reader leaves an unreadable value as it was: try both starting values.
    bool probe = true;
    if (XVSIU_XML_GetElement_bool(text.c_str(), "SCSActive", &probe) == 0) {
        bool other = false;
        XVSIU_XML_GetElement_bool(text.c_str(), "SCSActive", &other);
        // A readable value overwrites both starting values, so they agree; an unreadable one
        // leaves true and false, which differ.
        activeSeen = probe == other;
        active = probe;
    }
    int port = 0;
    if (!activeSeen || XVSIU_XML_GetElement_int(text.c_str(), "TCPPort", &port) != 0) {
        return std::nullopt;
    }
    return ScsState{active, port};
}

std::string LookupReply(const std::string& hostName, std::time_t now, int infoPort,
                        const std::optional<ScsState>& scs) {
    std::tm local{};
    localtime_r(&now, &local);
    char rest[200];
    char scsPart[64] = "";
    if (scs) {
        std::snprintf(scsPart, sizeof scsPart, ",%s,ScsP=%d", scs->active ? "SCS" : "scs",
                      scs->port);
    }
    std::snprintf(rest, sizeof rest, ";1;%.2d-%.2d-%d %.2d:%.2d:%.2d;InfP=%d%s,Ver=%s;",
                  local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
                  local.tm_min, local.tm_sec, infoPort, scsPart, kVersion);
    // Without the SCS part and with a five-digit port, rest takes 49 characters, leaving 205 for
    // the host name. rest holds at most 199, so room cannot fall below 55.
    const std::size_t room = 254 - std::strlen(rest);
    return hostName.substr(0, room) + rest;
}

RequestKind AcceptInformationRequest(const std::string& request) {
    if (request == kReportRequest) {
        return kReport;
    }
    // rfind() from position 0 can match only at the start, which makes this a prefix test.
    if (request.rfind(kSettingPrefix, 0) == 0) {
        return kSetting;
    }
    return request.rfind(kNoticePrefix, 0) == 0 ? kNotice : kInvalid;
}

// For 0001 "Disk" "Almost full" the blank is at 4, the title starts at 6, the separator is at 10
// and the last quote at 24, so the text has 24 - 10 - 3 = 11 characters. The title ends at the
// first separator but the text at the last quote, so the text may contain quotes itself.
std::optional<Notice> ParseNotice(const std::string& request) {
    const std::string body = request.substr(std::strlen(kNoticePrefix));
    const std::size_t blank = body.find(' ');
    if (blank == std::string::npos || blank + 1 >= body.size() || body[blank + 1] != '"') {
        return std::nullopt;
    }
    const std::size_t titleStart = blank + 2;
    const std::size_t separator = body.find("\" \"", titleStart);
    const std::size_t last = body.rfind('"');
    // Without a closing quote, rfind() stops at the one that opens the text, at separator + 2.
    if (separator == std::string::npos || last < separator + 3) {
        return std::nullopt;
    }
    Notice notice{body.substr(0, blank), body.substr(titleStart, separator - titleStart),
                  body.substr(separator + 3, last - separator - 3)};
    if (notice.format.empty() || notice.title.empty() || notice.text.empty()) {
        return std::nullopt;
    }
    notice.format.resize(std::min<std::size_t>(notice.format.size(), 63));
    notice.title.resize(std::min<std::size_t>(notice.title.size(), 255));
    notice.text.resize(std::min<std::size_t>(notice.text.size(), 1535));
    return notice;
}

std::optional<Setting> ParseSetting(const std::string& request) {
    const std::string body = request.substr(std::strlen(kSettingPrefix));
    const std::size_t blank = body.find(' ');
    if (blank == std::string::npos || blank == 0) {
        return std::nullopt;
    }
    // A port that is missing or not a number becomes 0.
    return Setting{body.substr(0, blank), std::atoi(body.c_str() + blank + 1)};
}

AlertLevel AlertLevelOf(const std::string& format) {
    // "0201" gives 2, so Plain. A format that is too short or does not begin with a number gives
    // 0, so Stop.
    const long number = format.size() >= 2 ? LeadingNumber(format.substr(0, 2)) : 0;
    switch (number) {
        case 0:
        case 4:
            return AlertLevel::Stop;
        case 2:
            return AlertLevel::Plain;
        default:
            return AlertLevel::Caution;
    }
}

bool ConversionFlagOf(const std::string& format) {
    return format.size() >= 4 && LeadingNumber(format.substr(2, 2)) == 1;
}

std::string FromMacRoman(const std::string& text) {
    iconv_t converter = iconv_open("UTF-8", "MACINTOSH");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return text;
    }
    // A character takes at most four bytes in UTF-8, so the output cannot run out of room.
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* outAt = out.data();
    std::size_t outLeft = out.size();
    const std::size_t done = iconv(converter, &in, &inLeft, &outAt, &outLeft);
    iconv_close(converter);
    if (done == static_cast<std::size_t>(-1)) {
        return text;
    }
    // iconv() has reduced outLeft by what it wrote: one input byte that becomes two leaves 6 of 8,
    // and the string shrinks to 2.
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace xvsissrv
