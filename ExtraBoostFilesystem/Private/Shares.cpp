#include "Shares.h"

#include <vector>

#include "ExtraBoostFilesystem/URIs.h"

namespace ExtraBoostFilesystem::Private {
namespace {

// Empty segments survive, so the leading "/" of a `rest` such as "/a b" is kept: "/a%20b". An
// empty path gives empty text.
std::string EncodeSegments(std::string_view path) {
    std::vector<std::string> segments = GetPathParts(path);
    std::string result;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) {
            result.push_back('/');
        }
        result += ComponentToPercentEncoding(segments[i]);
    }
    return result;
}

}  // namespace

std::optional<ServerLocation> ParseGvfsShareName(std::string_view name) {
    constexpr std::string_view kPrefix = "smb-share:";
    if (name.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    name.remove_prefix(kPrefix.size());
    ServerLocation found;
    while (!name.empty()) {
        // Splitting comes before decoding, so "%2C" inside a value doesn't end the item. Items
        // without "=" and unknown keys are skipped, and a repeated key keeps its last value.
        std::size_t const comma = name.find(',');
        std::string_view const item = name.substr(0, comma);
        std::size_t const equals = item.find('=');
        if (equals != std::string_view::npos) {
            std::string_view const key = item.substr(0, equals);
            std::string const value =
                StringFromPercentEncoding(std::string(item.substr(equals + 1)));
            if (key == "server") {
                found.host = value;
            } else if (key == "share") {
                found.sharePath = value;
            } else if (key == "user") {
                found.user = value;
            }
        }
        // The last item has no comma; npos + 1 would wrap to 0 and the loop would not end, so the
        // whole view is removed instead.
        name.remove_prefix(comma == std::string_view::npos ? name.size() : comma + 1);
    }
    if (found.host.empty() || found.sharePath.empty()) {
        return std::nullopt;
    }
    return found;
}

std::string ServerURIText(const ServerLocation& location) {
    std::string text = "smb://";
    if (!location.user.empty()) {
        text += ComponentToPercentEncoding(location.user) + "@";
    }
    return text + ComponentToPercentEncoding(location.host) + "/" +
           EncodeSegments(location.sharePath) + EncodeSegments(location.rest);
}

}  // namespace ExtraBoostFilesystem::Private
