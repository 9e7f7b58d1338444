/*
 * Translates between server URLs and places in the mirror, which has a WT and a WB root under one
 * cache folder. ToCacheURL picks the root by scheme, checks the host, the file server and each
 * path segment, and joins them as text. GetCVUrl goes the other way and also returns the host,
 * which is the first folder below a root. Two further checks guard deletions: RefuseLinkOutside
 * rejects a path that a link carries out of its root, and IsDeleteAllowed keeps the upper folder
 * levels in place.
 */
#include "cs_cachepathhandler.h"

#include "cs_utils.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "ExtraBoostFilesystem/URIs.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>

namespace fs = boost::filesystem;

namespace CorvaneSyncer {
namespace {

// URL decoding: "+" becomes a space and escapes become bytes ("%2B" stays a plus). The URI parser
// has refused malformed escapes already.
std::string urlDecode(std::string_view text) {
    // The plus signs are replaced first, since after decoding the plus from "%2B" could not be
    // told from one that means a space: "a+b%2Bc" gives "a b+c".
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return ExtraBoostFilesystem::StringFromPercentEncoding(spaced);
}

[[noreturn]] void refuse(ExtraBoostFilesystem::Uri const& url, std::string const& why) {
    throw HttpException(400, "'" + url.string() + "' has no place in the cache: " + why);
}

// Whether every element of parent equals the element of child at its place.
bool IsChildPath(fs::path const& parent, fs::path const& child) {
    // Compares the elements as written, without resolving links or "..", so GetCVUrl checks the
    // canonical path as well.
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (c == child.end() || *p != *c) {
            return false;
        }
    }
    return true;
}

// The path of p relative to base, both weakly canonical; empty when p is not below base.
fs::path canonicalBelow(fs::path const& p, fs::path const& base) {
    // Links are resolved on both sides, and p need not exist yet. Equal paths give ".", not an
    // empty path.
    auto const rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(base));
    if (rel.empty() || *rel.begin() == "..") {
        return {};
    }
    return rel;
}

// The lexically normal text of a root, without a trailing separator.
std::string normalText(fs::path const& root) {
    auto text = root.lexically_normal().native();
    // The prefix tests expect a "/" right after this text, so "/m/WT/" and "/m/WT/." must both
    // become "/m/WT".
    while (text.size() > 1 && (text.ends_with("/.") || text.ends_with("/"))) {
        text.erase(text.size() - (text.ends_with("/") ? 1 : 2));
    }
    return text;
}

}  // namespace

CachePathHandler::CachePathHandler(fs::path const& cacheRoot, bool lowerCaseHost)
    : wtRoot_(cacheRoot / "WT"),
      wbRoot_(cacheRoot / "WB"),
      lowerCaseHost_(lowerCaseHost),
      wtNormal_(normalText(wtRoot_)),
      wbNormal_(normalText(wbRoot_)) {}

fs::path CachePathHandler::GetTempRoot() const {
    return wbRoot_ / ".." / "TEMP";
}

bool CachePathHandler::IsChildName(std::string const& name) {
    // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool CachePathHandler::isWriteBackResource(std::string const& type) {
    return type == "cms" || type == "dgc" || type == "screens" || type == "fonts";
}

bool CachePathHandler::isWriteBackCalibrationResource(std::string const& type) {
    return type == "cms" || type == "dgc" || type == "screens";
}

fs::path CachePathHandler::ToCacheURL(ExtraBoostFilesystem::Uri const& url,
                                      std::string const& host) const {
    if (!url.is_valid()) {
        refuse(url, "not a URL");
    }
    if (!IsChildName(host)) {
        refuse(url, "the host '" + host + "' names no folder of its own");
    }
    std::string const scheme(*url.scheme());
    bool const file = scheme == "file";
    // Paths on this platform are their UTF-8 bytes, so the path is put together as text.
    std::string const base =
        (file || !isWriteBackResource(scheme) ? wtNormal_ : wbNormal_) + "/" + host;
    std::string text = base;
    if (file) {
        if (auto const urlHost = url.host(); urlHost && !urlHost->empty()) {
            auto const decoded = urlDecode(*urlHost);
            if (!IsChildName(decoded)) {
                refuse(url, "the file server '" + decoded + "' names no folder of its own");
            }
            text += "/" + decoded;
        }
    } else {
        text += "/resources/" + scheme;
    }
    // Split before decoding, so a "%2F" ends up inside one piece and is refused instead of adding
    // a folder level. Empty pieces and "." are dropped, while ".." is refused rather than
    // resolved.
    for (auto const& raw : Utils::Split(std::string(url.path_or_empty()), "/")) {
        auto const piece = urlDecode(raw);
        if (piece.empty() || piece == ".") {
            continue;
        }
        if (!IsChildName(piece)) {
            refuse(url, "the segment '" + piece + "' leaves its folder");
        }
        text += "/" + piece;
    }
    auto result = fs::path(std::move(text)).lexically_normal();
    // The parts were checked one by one; the normalised result is checked as a whole, so that
    // no combination of them can reach outside the host's folder.
    auto const& normal = result.native();
    // The "/" after the base matters: without it a folder "h2" would pass as part of "h".
    if (normal != base && !(normal.starts_with(base) && normal[base.size()] == '/')) {
        refuse(url, "it leaves the folder of " + host);
    }
    return result;
}

std::pair<ExtraBoostFilesystem::Uri, std::string> CachePathHandler::GetCVUrl(
    fs::path const& mirrorPath) const {
    fs::path const* base = IsChildPath(wtRoot_, mirrorPath)   ? &wtRoot_
                           : IsChildPath(wbRoot_, mirrorPath) ? &wbRoot_
                                                              : nullptr;
    auto const notInCache = [&] {
        return HttpException(400, "'" + ExtraBoostFilesystem::ToUTF8String(mirrorPath) +
                                      "' is not in cache '" +
                                      ExtraBoostFilesystem::ToUTF8String(wtRoot_) + "'");
    };
    if (base == nullptr) {
        throw notInCache();
    }
    auto rel = fs::weakly_canonical(mirrorPath).lexically_relative(fs::weakly_canonical(*base));
    // A link or a ".." that resolves outside the root is outside the mirror too.
    if (rel.empty() || *rel.begin() == "..") {
        throw notInCache();
    }
    std::vector<std::string> c;
    for (auto const& element : rel) {
        c.push_back(ExtraBoostFilesystem::ToUTF8String(element));
    }
    auto const enc = ExtraBoostFilesystem::ComponentToPercentEncoding;
    std::string text;
    if (c.size() > 2 && c[1] == "resources") {
        text = c[2] + ":";
        for (std::size_t i = 3; i < c.size(); ++i) {
            text += (i > 3 ? "/" : "") + enc(c[i]);
        }
    } else {
        text = "file:/";
        for (std::size_t i = 1; i < c.size(); ++i) {
            text += "/" + enc(c[i]);
        }
    }
    return {ExtraBoostFilesystem::Uri(std::move(text)), c[0]};
}

// The root is found by the path as written, then the resolved path must still lie below the
// resolved root. A path outside both roots is not this check's concern and passes.
void CachePathHandler::RefuseLinkOutside(fs::path const& mirrorPath) const {
    auto const text = mirrorPath.lexically_normal().native();
    for (auto const* root : {&wtNormal_, &wbNormal_}) {
        if (text != *root && !(text.starts_with(*root) && text[root->size()] == '/')) {
            continue;
        }
        if (text != *root && canonicalBelow(mirrorPath, *root).empty()) {
            throw HttpException(400, "'" + ExtraBoostFilesystem::ToUTF8String(mirrorPath) +
                                         "' leads out of the mirror through a link");
        }
        return;
    }
}

bool CachePathHandler::IsDeleteAllowed(fs::path const& path) const {
    try {
        // Counted from the cache folder, WT/h/srv/share has four elements and stays, while
        // WT/h/srv/share/x has five and may go. An outside path counts zero, and one that cannot
        // be resolved is refused too. The upward walks that remove empty folders end here.
        auto const rel = canonicalBelow(path, wtRoot_.parent_path());
        return std::distance(rel.begin(), rel.end()) >= 5;
    } catch (std::exception const&) {
        return false;
    }
}

}  // namespace CorvaneSyncer
