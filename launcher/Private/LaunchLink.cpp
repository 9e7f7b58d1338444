/*
 * Takes a launch link apart and answers questions about it. Parse yields nothing for text that is
 * no absolute URI; otherwise the constructor decodes the query once and files its key=value pairs
 * in mQuery. The getters then read mUrl and mQuery: the options come from the query, the resource
 * type and path from the URL's path. The publicCVHost and appl values are percent-decoded a second
 * time when they are read.
 */
#include "launcher/LaunchLink.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "ExtraBoostFilesystem/URIs.h"

namespace Launcher {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// One pass only: "a%20b+c" gives "a b c", and "%252F" gives "%2F", which is not decoded further. A
// '%' without two hex digits after it is copied as it stands.
std::string DecodeQueryOnce(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
                   HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Empty parts are kept: "a&&b" gives "a", "" and "b". An empty separator needs its own branch, as
// find would match at start for ever without moving on.
std::vector<std::string> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    if (separator.empty()) {
        for (char const c : text) {
            parts.emplace_back(1, c);
        }
        return parts;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t const found = text.find(separator, start);
        if (found == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

std::string WithoutQuery(std::string_view link) {
    return std::string(link.substr(0, link.find('?')));
}

// LoadLocale builds a file name from such a text, so dots and slashes must not pass: "de_AT" is
// accepted, "../x" is not.
bool IsLanguageName(std::string_view text) {
    return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    });
}

std::optional<LaunchLink> LaunchLink::Parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return std::nullopt;
    }
    return LaunchLink(boost::urls::url(*parsed));
}

// mScheme reads mUrl because the parameter is already moved from; mUrl must therefore stay
// declared before mScheme.
LaunchLink::LaunchLink(boost::urls::url url) : mUrl(std::move(url)), mScheme(mUrl.scheme()) {
    std::string_view const query = mUrl.encoded_query();
    if (query.empty()) {
        return;
    }
    // Decoding comes before splitting, so %26 and %3D separate too. A value that contains '&' or
    // '=' must be encoded twice and decoded again by its getter.
    for (std::string const& piece : Split(DecodeQueryOnce(query), "&")) {
        std::vector<std::string> pair = Split(piece, "=");
        // "a=" is kept with an empty value, while "a" and "a=b=c" are dropped. A repeated key
        // keeps its last value.
        if (pair.size() == 2) {
            mQuery[pair[0]] = std::move(pair[1]);
        }
    }
}

std::string LaunchLink::Value(std::string const& key) const {
    auto const found = mQuery.find(key);
    return found == mQuery.end() ? std::string() : found->second;
}

bool LaunchLink::IsTrue(std::string const& key) const {
    return Value(key) == "true";
}

std::string LaunchLink::GetPublicCVHost() const {
    return ExtraBoostFilesystem::FromPercentEncoding(Value("publicCVHost"));
}

std::string LaunchLink::GetSessionID() const {
    return Value("sessionid");
}

std::optional<boost::filesystem::path> LaunchLink::GetApplicationPath() const {
    auto const found = mQuery.find("appl");
    if (found == mQuery.end()) {
        return std::nullopt;
    }
    return boost::filesystem::path(ExtraBoostFilesystem::FromPercentEncoding(found->second));
}

std::optional<std::string> LaunchLink::GetLanguage() const {
    auto const found = mQuery.find("language");
    if (found == mQuery.end() || !IsLanguageName(found->second)) {
        return std::nullopt;
    }
    return found->second;
}

std::string LaunchLink::GetLocalURI() const {
    return "file://" + std::string(mUrl.encoded_host()) + std::string(mUrl.encoded_path());
}

std::string LaunchLink::GetResourceType() const {
    std::string_view const path = mUrl.encoded_path();
    std::size_t const first = path.find('/');
    if (first == std::string_view::npos) {
        return std::string(path);
    }
    // For "/dgc/a/b", first is 0 and next is 4, so three characters from 1 are taken and the
    // result is "DGC". Without a second slash the rest of the path is the type.
    std::size_t const next = path.find('/', first + 1);
    std::string type(
        path.substr(first + 1, next == std::string_view::npos ? next : next - first - 1));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return type;
}

// "/dgc/a/b" gives "a/b"; a path without a second slash, such as "/dgc", gives an empty string.
std::string LaunchLink::GetResourcePath() const {
    std::string_view const path = mUrl.encoded_path();
    std::size_t const first = path.find('/');
    std::size_t const second = first == std::string_view::npos ? first : path.find('/', first + 1);
    return second == std::string_view::npos ? std::string() : std::string(path.substr(second + 1));
}

CVSyncer::ResourceType LaunchLink::ReadResourceType() const {
    std::string const word = GetResourceType();
    std::istringstream in(word);
    CVSyncer::ResourceType type = CVSyncer::DGC;
    if (!(in >> type)) {
        // No word at all: no type may reach the agent.
        throw std::runtime_error("Invalid resource type : " + word);
    }
    return type;
}

}  // namespace Launcher
