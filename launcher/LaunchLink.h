// One link handed to the launcher ("quarneledit://host/path?query" or
// "cvresource://host/type/path?query"): its query map and the parts the launch reads from it.
//
// The query is decoded once as a whole ("+" as a blank, "%XX" as the byte) and only then split
// at "&" and "=": a piece with exactly one "=" gives a key and its value, the last key wins.
// So an encoded "&" or "=" still splits; such characters reach only "publicCVHost" and "appl",
// sent encoded twice, as those two values are decoded a second time.
//
// A link can come from any web page: nothing here trusts it beyond reading it.
#ifndef LAUNCHER_LAUNCHLINK_H
#define LAUNCHER_LAUNCHLINK_H

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/url/url.hpp>

#include "CVSyncLib/CVSyncer.h"

namespace Launcher {

class LaunchLink {
  public:
    // Nothing when the text is no URI (RFC 3986).
    static std::optional<LaunchLink> Parse(std::string_view text);

    std::string const& Scheme() const { return mScheme; }
    // The link as it came, query included: never for the log or a window (WithoutQuery).
    std::string Text() const { return std::string(mUrl.buffer()); }
    std::map<std::string, std::string> const& Query() const { return mQuery; }

    bool IsTunnelingEnabled() const { return IsTrue("tnl"); }
    bool NeedsDownloading() const { return IsTrue("download"); }
    bool GetSelectApplication() const { return IsTrue("selectApplication"); }
    std::string GetPublicCVHost() const;
    std::string GetSessionID() const;
    std::optional<boost::filesystem::path> GetApplicationPath() const;
    // The "language" value when it is a language name ([A-Za-z_-]{1,16}): it goes into a file
    // name. Nothing otherwise.
    std::optional<std::string> GetLanguage() const;

    // "file://" + host + path as written in the link.
    std::string GetLocalURI() const;
    // The first path segment upper-cased; the whole path when it holds no "/".
    std::string GetResourceType() const;
    // The path after its second "/"; empty with fewer.
    std::string GetResourcePath() const;
    // The type named by the first path segment; std::runtime_error "Invalid resource type : "
    // and the word otherwise (also for an empty segment).
    CVSyncer::ResourceType ReadResourceType() const;

  private:
    explicit LaunchLink(boost::urls::url url);
    bool IsTrue(std::string const& key) const;
    std::string Value(std::string const& key) const;

    boost::urls::url mUrl;
    std::string mScheme;
    std::map<std::string, std::string> mQuery;
};

// The link up to its first "?": what may be logged or shown (the query carries the session).
std::string WithoutQuery(std::string_view link);

// The parts between separators, empty ones included; an empty separator gives one part per
// character.
std::vector<std::string> Split(std::string_view text, std::string_view separator);

// "+" as a blank and "%XX" as the byte; a "%" without two hex digits after it stays as it is.
std::string DecodeQueryOnce(std::string_view text);

bool IsLanguageName(std::string_view text);

}  // namespace Launcher

#endif
