// The bytes a peer sends to xvsissrv: a UDP lookup datagram and a TCP information request, cut
// and read as the service does (up to the first NUL, at most as much as one receive takes), then
// parsed: the exact-match commands, the setting's name and port, the notice's format, title and
// text, its alert level and its Mac OS Roman conversion. The parts of a notice stay within
// their limits; nothing is sent or shown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "xvsissrv_protocol.h"

using namespace xvsissrv;

namespace {

constexpr std::size_t kDatagramLimit = 1023;
constexpr std::size_t kRequestLimit = 2047;

std::string Received(std::uint8_t const* data, std::size_t size, std::size_t limit) {
    char const* const text = reinterpret_cast<char const*>(data);
    return std::string(text, strnlen(text, std::min(size, limit)));
}

void ReadNotice(std::string const& request) {
    std::optional<Notice> const notice = ParseNotice(request);
    if (!notice) {
        return;
    }
    if (notice->format.empty() || notice->format.size() > 63 || notice->title.empty() ||
        notice->title.size() > 255 || notice->text.empty() || notice->text.size() > 1535) {
        std::abort();
    }
    AlertLevelOf(notice->format);
    if (ConversionFlagOf(notice->format)) {
        FromMacRoman(notice->title);
        FromMacRoman(notice->text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (Received(data, size, kDatagramLimit) == kLookupRequest) {
        return 0;  // the lookup reply reads nothing more of the datagram
    }
    std::string const request = Received(data, size, kRequestLimit);
    if (request.empty()) {
        return 0;
    }
    switch (AcceptInformationRequest(request)) {
        case kReport:
            break;
        case kSetting:
            if (std::optional<Setting> const setting = ParseSetting(request)) {
                if (setting->name.empty() || setting->name.find(' ') != std::string::npos) {
                    std::abort();
                }
            }
            break;
        case kNotice:
            ReadNotice(request);
            break;
        default:
            break;
    }
    return 0;
}
