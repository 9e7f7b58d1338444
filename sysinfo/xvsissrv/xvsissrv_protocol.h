// The discovery and information protocol, single-byte text throughout.
//
// UDP, lookup port: the request "XV SYSTEM LOOKUP: 1 ALL" (with or without its NUL, compared
// exactly) is answered to its source with
//   host;1;DD-MM-YYYY HH:MM:SS;InfP=<port>[,SCS|,scs,ScsP=<port>],Ver=26.03.0.14;
// and a NUL, at most 254 characters before it (the host name is cut to fit).
// TCP, information port: one request per connection, up to its first NUL (at most 2047
// characters):
//   "XV SYSTEM INFORMATION: 1 XML"                          the report at base indent 6
//   "XV SYSTEM INFORMATION: 1 NOTIFI <format> "<title>" "<text>""   a desktop notice
//   "XV SYSTEM INFORMATION: 1 SETSCS <name> <port>"                 logged only
// The service closes every connection once its request is served or refused.
#ifndef XVSISSRV_PROTOCOL_H
#define XVSISSRV_PROTOCOL_H

#include <ctime>
#include <optional>
#include <string>

namespace xvsissrv {

constexpr char kLookupRequest[] = "XV SYSTEM LOOKUP: 1 ALL";
constexpr char kReportRequest[] = "XV SYSTEM INFORMATION: 1 XML";
constexpr char kNoticePrefix[] = "XV SYSTEM INFORMATION: 1 NOTIFI ";
constexpr char kSettingPrefix[] = "XV SYSTEM INFORMATION: 1 SETSCS ";

struct ScsState {
    bool active;
    int port;
};

// The configuration service's state from $QZ_DATA_XVSCS_V010/dat/xvscs_scsinfo.xml, when the
// file gives both values.
std::optional<ScsState> CheckLocalSCS();

// The reply text without its NUL.
std::string LookupReply(const std::string& hostName, std::time_t now, int infoPort,
                        const std::optional<ScsState>& scs);

enum RequestKind { kInvalid = 0, kReport = 1, kSetting = 2, kNotice = 3 };
RequestKind AcceptInformationRequest(const std::string& request);

struct Notice {
    std::string format;  // at most 63 characters
    std::string title;   // at most 255
    std::string text;    // at most 1535
};
std::optional<Notice> ParseNotice(const std::string& request);

struct Setting {
    std::string name;
    int port;
};
std::optional<Setting> ParseSetting(const std::string& request);

enum class AlertLevel { Stop, Caution, Plain };
// By the number the format's first two characters begin with.
AlertLevel AlertLevelOf(const std::string& format);
// Characters three and four begin with the number 1: title and text arrive as Mac OS Roman.
bool ConversionFlagOf(const std::string& format);
// Mac OS Roman text as UTF-8 (iconv "MACINTOSH"); text that cannot be converted is kept.
std::string FromMacRoman(const std::string& text);

}  // namespace xvsissrv

#endif
