/*
 * Converts between local paths, file URIs and server URIs, and derives relative, absolute, parent
 * and display forms. Path work follows one pattern: GetPathParts splits at "/", the list of
 * segments is edited, and the joined text is parsed into a new Uri. Segments stay encoded during
 * that work except in ToPrecomposed, which decodes and encodes each one again. Both ToURI
 * overloads put valid UTF-8 into form C, so the same name typed or stored in different
 * compositions ends up as the same bytes.
 */
#include "ExtraBoostFilesystem/URIs.h"

#include <boost/filesystem/operations.hpp>
#include <boost/url/parse.hpp>

#include "ExtraBoostFilesystem/FileNames.h"
#include "Unicode.h"

namespace fs = boost::filesystem;

namespace ExtraBoostFilesystem {
namespace {

// This one character decides what counts as relative throughout: "./a" and "../a" do, "a/b" does
// not.
bool StartsWithDot(const Uri& uri) {
    return !uri.string().empty() && uri.string().front() == '.';
}

// The inverse of GetPathParts: "", "a", "" joins to "/a/".
std::string Join(const std::vector<std::string>& parts, std::size_t from = 0) {
    std::string result;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) {
            result.push_back('/');
        }
        result += parts[i];
    }
    return result;
}

// Makes an absent part and a present but empty one compare equal.
std::string_view Or(std::optional<std::string_view> slice) {
    return slice.value_or(std::string_view());
}

// Encodes a decoded path segment by segment, keeping "/" and the unreserved characters.
std::string EncodePathSegments(const std::vector<std::string>& segments) {
    std::vector<std::string> encoded;
    encoded.reserve(segments.size());
    for (const std::string& segment : segments) {
        encoded.push_back(ComponentToPercentEncoding(segment));
    }
    return Join(encoded);
}

}  // namespace

URIException::URIException(const Uri& uri)
    : std::runtime_error("ExtraBoostFilesystem::URIException: " + GetDisplayPath(uri)), uri_(uri) {}

URIException::~URIException() = default;

// The parsed view points into the text of `uri`; building a url from it copies the characters, so
// the result may outlive `uri`.
boost::urls::url ToURL(const Uri& uri) {
    auto const parsed = boost::urls::parse_uri_reference(uri.string());
    if (!parsed) {
        return boost::urls::url();
    }
    return boost::urls::url(*parsed);
}

std::string GetDecodedFileName(boost::urls::url_view url) {
    boost::core::string_view const path = url.encoded_path();
    if (path.empty() || path.back() == '/' || url.segments().empty()) {
        return std::string();
    }
    return url.segments().back();
}

// Stem and extension together give the file name back: "a.tar.gz" splits into "a.tar" and ".gz",
// ".profile" into ".profile" and nothing.
std::string GetDecodedStem(boost::urls::url_view url) {
    std::string const name = GetDecodedFileName(url);
    std::size_t const dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string GetDecodedExtension(boost::urls::url_view url) {
    std::string const name = GetDecodedFileName(url);
    std::size_t const dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

bool IsRelativeURI(const Uri& uri) {
    return StartsWithDot(uri);
}

bool IsLocalURI(const Uri& uri) {
    return !uri.is_valid() || uri.host_or_empty().empty();
}

namespace Private {

// The result has at least one element, which lets MakeAbsoluteURI call back() on it. A path with a
// leading "/" yields an empty first segment, so "/a/b" has three.
std::vector<std::string> GetPathParts(std::string_view path) {
    std::vector<std::string> parts;
    for (;;) {
        std::size_t const slash = path.find('/');
        parts.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return parts;
        }
        path.remove_prefix(slash + 1);
    }
}

// Drops the common leading segments, climbs out of what is left of `base`, then descends into
// `uri`. From "/a/c/" to "/a/b/f.txt", "" and "a" are common, two base segments remain, and the
// parts are "..", "b", "f.txt". Scheme and user info are not compared, and query and fragment are
// not carried over.
std::optional<std::vector<std::string>> FindRelativeParts(const Uri& uri, const Uri& base,
                                                          bool allowDifferentTop) {
    if (StartsWithDot(uri) || StartsWithDot(base)) {
        return std::nullopt;
    }
    if (uri.host_or_empty() != base.host_or_empty() || Or(uri.port()) != Or(base.port())) {
        return std::nullopt;
    }
    std::vector<std::string> const target = GetPathParts(uri.path_or_empty());
    std::vector<std::string> const from = GetPathParts(base.path_or_empty());
    std::size_t common = 0;
    while (common < target.size() && common < from.size() && target[common] == from[common]) {
        ++common;
    }
    // One common segment is just the empty one before the leading "/", so the paths share the root
    // and no folder.
    if (!allowDifferentTop && common == 1 && target.size() > 1) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    // The last segment of `from` is a file name or the empty text after a closing "/", not a
    // folder to leave; hence `up - 1` steps, and "." when fewer than two segments remain.
    std::size_t const up = from.size() - common;
    if (up < 2) {
        parts.emplace_back(".");
    } else {
        parts.insert(parts.end(), up - 1, "..");
    }
    parts.insert(parts.end(), target.begin() + static_cast<std::ptrdiff_t>(common), target.end());
    return parts;
}

std::string SchemeAndAuthority(const Uri& uri) {
    return SchemePrefix(Or(uri.scheme())) + std::string(Or(uri.authority()));
}

Uri ToPrecomposed(const std::string& text) {
    boost::urls::url url = ToURL(Uri(text));
    if (url.empty()) {
        return Uri();
    }
    // Splitting the still encoded path keeps "%2F" inside its segment, where it is escaped again
    // afterwards. "e%CC%81" comes back as "%C3%A9". Query and fragment stay as they were, since
    // only the path is set.
    std::vector<std::string> segments = GetPathParts(url.encoded_path());
    for (std::string& segment : segments) {
        segment = Private::ToNFC(StringFromPercentEncoding(segment));
    }
    url.set_encoded_path(EncodePathSegments(segments));
    return Uri(std::string(url.buffer()));
}

}  // namespace Private

Uri MakeRelativeURI(const Uri& uri, const Uri& base) {
    // Cutting after the last "/" turns a base file into its folder; a base ending in "/" stays
    // whole.
    std::string folder = base.string();
    if (std::size_t const slash = folder.rfind('/'); slash != std::string::npos) {
        folder.erase(slash + 1);
    }
    auto const parts = Private::FindRelativeParts(uri, Uri(folder), false);
    if (!parts) {
        throw URIException(uri);
    }
    return Uri(Join(*parts));
}

Uri MakeAbsoluteURI(const Uri& uri, const Uri& base) {
    if (!StartsWithDot(uri)) {
        return uri;
    }
    if (base.empty() || StartsWithDot(base)) {
        throw URIException(base);
    }
    // An empty last segment stands for "inside this folder". Base path "/a/c/x.txt" with
    // "../b/f.txt": ".." drops "x.txt" and blanks "c", "b" fills the blank, "f.txt" is added,
    // giving "/a/b/f.txt".
    std::vector<std::string> segments = Private::GetPathParts(base.path_or_empty());
    for (const std::string& step : Private::GetPathParts(uri.string())) {
        if (step == ".") {
            segments.back().clear();
        } else if (step == "..") {
            // Below three segments there is no folder left to leave; popping from "" and "x.txt"
            // would also lose the leading "/".
            if (segments.size() < 3) {
                throw URIException(uri);
            }
            segments.pop_back();
            segments.back().clear();
        } else if (segments.back().empty()) {
            segments.back() = step;
        } else {
            segments.push_back(step);
        }
    }
    return Uri(Private::SchemeAndAuthority(base) + Join(segments));
}

Uri ToFileURI(const Uri& uri) {
    std::string_view const scheme = Or(uri.scheme());
    if (scheme != "smb" && scheme != "afp") {
        return uri;
    }
    boost::urls::url const url = ToURL(uri);
    if (url.empty()) {
        return uri;
    }
    std::string text =
        "file://" + std::string(url.encoded_host()) + std::string(url.encoded_path());
    if (url.has_fragment()) {
        text.push_back('#');
        text += url.encoded_fragment();
    }
    return Uri(text);
}

Uri ToFileURI(const fs::path& path) {
    return ToFileURI(ToURI(path));
}

Uri ToParentFolder(const Uri& uri) {
    std::string path(uri.path_or_empty());
    // Without this, parent_path of "/a/b/" would be "/a/b", the same folder; with it the result is
    // "/a".
    if (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return Uri(Private::SchemeAndAuthority(uri) + fs::path(path).parent_path().string());
}

Uri ToFolder(const Uri& uri, const std::string& name) {
    std::string text = uri.string();
    std::string_view const path = uri.path_or_empty();
    if (path.empty() || path.back() != '/') {
        text.push_back('/');
    }
    // A "/" within `name` turns into "%2F", so the name adds a single segment.
    return Uri(text + ComponentToPercentEncoding(name));
}

// Expects text that is already encoded: a raw space fails the parse and gives an empty Uri,
// whereas the path overload does the encoding itself.
Uri ToURI(const std::string& text) {
    if (!boost::urls::parse_uri_reference(text)) {
        return Uri();
    }
    return Private::ToPrecomposed(text);
}

Uri ToURI(const fs::path& path) {
    std::string const text = ToUTF8String(path);
    if (text.empty()) {
        return Uri();
    }
    // Relative paths leave here, before the mounted-share lookup and the file system query.
    if (!path.has_root_directory()) {
        return Uri(ToPercentEncoding(Private::ToNFC(text)));
    }
    if (std::optional<Uri> const server = GetURLFromMountedPath(path)) {
        return Private::ToPrecomposed(server->string());
    }
    Uri uri(SchemePrefix("file") + ToPercentEncoding(Private::ToNFC(text)));
    boost::system::error_code error;
    std::string_view const uriPath = uri.path_or_empty();
    // A missing path puts its failure into `error`, isn't taken for a folder and gets no "/".
    // `uriPath` points into the text of `uri`, so it must not be used after the append.
    if (fs::is_directory(fs::status(path, error)) && (uriPath.empty() || uriPath.back() != '/')) {
        uri.append("/");
    }
    return uri;
}

std::string GetDisplayPath(const Uri& uri) {
    if (!uri.is_valid()) {
        return uri.string();
    }
    return FromPercentEncoding(std::string(uri.host_or_empty()) + std::string(uri.path_or_empty()));
}

}  // namespace ExtraBoostFilesystem
