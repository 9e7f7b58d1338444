// Percent-encoding and decoding of texts, URL components and whole URL texts; conversions
// between local paths, file URIs and file-server URIs; relative and absolute URIs; the display
// form of a URI; and URIException, the error of the URI operations. Nothing here logs or keeps
// state.
#ifndef EXTRABOOSTFILESYSTEM_URIS_H
#define EXTRABOOSTFILESYSTEM_URIS_H

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "ExtraBoostFilesystem/Uri.h"

namespace ExtraBoostFilesystem {

class URIException : public std::runtime_error {
  public:
    // The message is "ExtraBoostFilesystem::URIException: " and the display path of the URI.
    explicit URIException(const Uri& uri);
    ~URIException() override;
    const Uri& GetURI() const { return uri_; }

  private:
    Uri uri_;
};

// Copies letters, digits and "-._~"; every other byte becomes "%XX" (upper-case hex).
std::string ComponentToPercentEncoding(const std::string& text);
// The same, keeping ":" and "@" as well.
std::string StringToPercentEncoding(const std::string& text);
// User info (whole), "@", host, ":" and port, each part encoded as a component.
std::string AuthorityToPercentEncoding(const std::string& text);
// "%XX" (either case) becomes its byte and "%%" one "%"; a malformed escape anywhere returns the
// text unchanged.
std::string StringFromPercentEncoding(const std::string& text);
// A whole URL or path text: an optional "scheme://" prefix copied, the authority through the
// authority encoder, then each "/"-separated segment through the component encoder.
std::string ToPercentEncoding(const std::string& text);
std::string ToPercentEncoding(const boost::filesystem::path& path);
// The reverse of ToPercentEncoding, segment by segment: a malformed escape leaves only its own
// segment undecoded, and "%2F" becomes "/".
std::string FromPercentEncoding(const std::string& text);

// The URI's text parsed as a URI reference; an empty URL when it does not parse.
boost::urls::url ToURL(const Uri& uri);
// The last path segment, decoded; empty when the path is empty or ends with "/".
std::string GetDecodedFileName(boost::urls::url_view url);
// The decoded file name less its last extension (a leading "." starts no extension).
std::string GetDecodedStem(boost::urls::url_view url);
// From the last "." of the decoded file name; empty when there is none (or only a leading one).
std::string GetDecodedExtension(boost::urls::url_view url);

bool IsRelativeURI(const Uri& uri);
bool IsLocalURI(const Uri& uri);
// «./f.txt» or «../f.txt» forms of `uri` against the folder of `base`; throws URIException for
// `uri` when they share no more than the root, or host or port differ.
Uri MakeRelativeURI(const Uri& uri, const Uri& base);
// `uri` resolved against `base` when it begins with "."; otherwise a copy. Throws URIException
// for an empty or relative base, and for `uri` when ".." climbs above the base's top.
Uri MakeAbsoluteURI(const Uri& uri, const Uri& base);

// "smb" and "afp" URIs as "file://host/path#fragment"; any other URI unchanged.
Uri ToFileURI(const Uri& uri);
Uri ToFileURI(const boost::filesystem::path& path);
// Scheme, authority and the parent of the path (query and fragment dropped).
Uri ToParentFolder(const Uri& uri);
// The URI with "/" (when missing) and the component-encoded name appended.
Uri ToFolder(const Uri& uri, const std::string& name);
// Parses the text strictly (an empty, invalid URI when it is no URI reference) and normalises
// its path to form C.
Uri ToURI(const std::string& text);
// A path on a mounted share gives the server's URI; another absolute path a "file://" URI (with a
// trailing "/" for a folder); a relative path its encoded text.
Uri ToURI(const boost::filesystem::path& path);
// Host and path, decoded: «smb://server/share/a%20b» shows as «server/share/a b». An invalid URI
// shows its text.
std::string GetDisplayPath(const Uri& uri);

// The server URI of a path that lies on a mounted SMB share (a cifs or smb3 mount of the mount
// table, or a GVfs share folder); nothing for a local path. The path need not exist yet: the
// missing tail is carried over from the nearest existing folder.
std::optional<Uri> GetURLFromMountedPath(const boost::filesystem::path& path);

namespace Private {

// A path text split at every "/", empty segments kept; an empty text gives one empty segment.
std::vector<std::string> GetPathParts(std::string_view path);
std::optional<std::vector<std::string>> FindRelativeParts(const Uri& uri, const Uri& base,
                                                          bool allowDifferentTop);
// The URI text with its path decoded, put into form C and encoded again, segment by segment.
Uri ToPrecomposed(const std::string& text);
// The URI's scheme prefix and its authority, verbatim: the start of every URI built from it.
std::string SchemeAndAuthority(const Uri& uri);

}  // namespace Private

}  // namespace ExtraBoostFilesystem

#endif
