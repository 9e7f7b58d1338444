/*
 * Turns each operation into one HTTP exchange with the agent and its reply body into a result. An
 * operation encodes its values, joins them with Query and hands them to Call, which adds this
 * instance's client and session; Exchange then sets the headers, sends, and lets SuccessBody throw
 * on a bad status. What comes back is therefore the body of a successful reply, read as "1" or
 * not, a path, a URL, JSON or a pair of locations. GetSyncLocations skips Call and uses Exchange
 * with a shared client and no session.
 */
#include "CVSyncerImpl.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "ExtraBoostFilesystem/URIs.h"
#include "aa_authenticationutils.h"
#include "qz_exceptions.h"
#include "qz_folders.h"
#include "qzm_tclient.h"

namespace {

constexpr char const* kThisFile = "CVSyncLib/Private/CVSyncerImpl";

namespace http = boost::beast::http;
using CVSyncLib::HttpClient;
using ExtraBoostFilesystem::ComponentToPercentEncoding;

// Per attempt; 0 waits as long as the agent works (downloads and syncs of large files).
constexpr int kTimeout = 120000;
constexpr int kNoTimeout = 0;

// Query keys joined in the order they are added.
class Query {
  public:
    // Text is appended as given, so each value must be encoded before it gets here. Adding size 5
    // and then progress 1 gives "size=5&progress=1".
    Query& Add(std::string_view key, std::string_view value) {
        if (!mText.empty()) {
            mText += '&';
        }
        mText.append(key).append("=").append(value);
        return *this;
    }
    std::string const& Text() const { return mText; }

  private:
    std::string mText;
};

// A value that the agent reads as a URI without decoding it first. Its escapes ("%XX") and the
// URI's own delimiters stay as they are; what would end the value or the target ("&", "=", "#",
// "+", blanks, controls, bytes outside ASCII) becomes "%XX", which the URI parser reads as the
// same path.
std::string UriValue(std::string_view text) {
    // "%" is kept so that existing escapes are not encoded twice: "a%20b" stays as it is, "a b"
    // becomes "a%20b" and "x&y=1" becomes "x%26y%3D1". A bare "%" passes too, so the input must
    // already be in URI form.
    constexpr std::string_view kKept = "-._~:/?@!$'()*,;%[]";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        // isalnum follows the C locale in force and may accept bytes above 0x7F; the second test
        // sends those to the escape branch.
        if (std::isalnum(byte) != 0 && byte < 0x80) {
            out += c;
        } else if (kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            // The high four bits come first: "#" is 0x23 and becomes "%23".
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string HostValue(QZ_TString const& host) {
    // A host is plain text rather than a URI, so it gets component encoding instead of UriValue.
    return ComponentToPercentEncoding(host.c_str());
}

// The length of the well-formed UTF-8 sequence that begins the text; 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view text) {
    // The first byte is read without a length check, so the text must not be empty; the loop in
    // ShownText guarantees that.
    auto const at = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const lead = at(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;   // the second byte's range, narrowed against overlong forms,
    unsigned char high = 0xBF;  // surrogates and code points above U+10FFFF
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would spell a code point under U+0800, which fits in
        // two bytes. After 0xED one above 0x9F would spell a surrogate, as ED A0 80 does for
        // U+D800.
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one there is.
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off at the end of the text gives 0 and is not
    // read past its end.
    if (text.size() < length || at(1) < low || at(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// The agent's error text may quote a file name in bytes of any kind; the library's strings take
// UTF-8 only, so a byte outside a well-formed sequence is shown as "?" and the caller still
// learns the status.
std::string ShownText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        std::size_t const length = Utf8SequenceLength(text);
        if (length == 0) {
            shown += '?';
            text.remove_prefix(1);
        } else {
            shown.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return shown;
}

std::string Exchange(HttpClient& client, http::verb method, std::string const& path,
                     std::string const& query, int timeoutMs,
                     QZM_TSessionAuthenticator const* session) {
    // 11 stands for HTTP/1.1. The client sends the request exactly as built, so each header has to
    // be set here.
    HttpClient::Request request(method, path + "?" + query, 11);
    request.set(http::field::host, "localhost");
    request.set(http::field::user_agent, QZM_TClient::GetDefaultUserAgent().c_str());
    // Null only for GetSyncLocations, which has no session to present.
    if (session != nullptr) {
        QZM_TBasicHeader const header = session->GetAuthorizationHeader();
        request.set(header.name.c_str(), header.value.c_str());
    }
    return CVSyncerImpl::SuccessBody(client.send(request, timeoutMs));
}

QZ_TString ToQZString(std::string const& utf8) {
    return QZ_TString(utf8.c_str(), static_cast<unsigned int>(utf8.size()));
}

std::string UriText(boost::urls::url const& uri) {
    // buffer() is the URL as stored, escapes included, so it takes UriValue; component encoding
    // would escape its "%" again.
    return UriValue(std::string_view(uri.buffer().data(), uri.buffer().size()));
}

}  // namespace

// Port -1 makes the client use the process-wide agent port. Nothing is connected until the first
// request.
CVSyncerImpl::CVSyncerImpl(QZ_TString const& publicHost, QZ_TString const& sessionId)
    : mPublicHost(publicHost), mAuthenticator(sessionId), mClient("localhost", -1) {}

std::string CVSyncerImpl::SuccessBody(HttpClient::Response&& response) {
    unsigned const status = response.result_int();
    // A 404 with the body "no file" throws "Unexpected status code: 404", a line break and "no
    // file". Otherwise the body is moved out, which uses up the response.
    if (status < 200 || status > 299) {
        QZ_THROW_MSG(QZ_EException,
                     QZ_TString::Format("Unexpected status code: %d\n%s", static_cast<int>(status),
                                        ShownText(response.body()).c_str()));
    }
    return std::move(response.body());
}

std::string CVSyncerImpl::Call(http::verb method, std::string const& path, std::string const& query,
                               int timeoutMs) {
    return Exchange(mClient, method, path, query, timeoutMs, &mAuthenticator);
}

QZ_TString CVSyncerImpl::sync(QZ_TURL const& url, bool progress) {
    Query query;
    query.Add("cvUrl", UriValue(url.ToString(true).c_str()))
        .Add("publicCVHost", HostValue(mPublicHost))
        .Add("progress", progress ? "1" : "0");
    // No time limit, as a large file may take long; a waiting call can still be ended through
    // cancel.
    return ToQZString(Call(http::verb::get, "/syncer/download", query.Text(), kNoTimeout));
}

bool CVSyncerImpl::Delete(boost::urls::url const& uri) {
    Query query;
    query.Add("cvUrl", UriText(uri)).Add("publicCVHost", HostValue(mPublicHost));
    // Any body other than exactly "1" counts as false, while a status outside 2xx throws, so false
    // means that the agent answered.
    return Call(http::verb::delete_, "/syncer/delete", query.Text(), kNoTimeout) == "1";
}

QZ_TDict CVSyncerImpl::GetCacheMap() {
    Query query;
    query.Add("publicCVHost", HostValue(mPublicHost));
    std::string const body = Call(http::verb::get, "/syncer/getCacheMap", query.Text(), kTimeout);
    // A body that is not valid JSON makes parse throw, and that exception reaches the caller.
    QZ_TAny const value = jasonToAny(nlohmann::json::parse(body));
    return QZ_DynamicCastTo<QZ_TDict>(value);
}

QZ_TURL CVSyncerImpl::GetCVUrl(QZ_TString const& path) {
    Query query;
    query.Add("cacheUrl", QZ_TURL::HexEncode(path).c_str())
        .Add("publicCVHost", HostValue(mPublicHost));
    return QZ_TURL::FromString(
        ToQZString(Call(http::verb::get, "/syncer/getcvurl", query.Text(), kTimeout)));
}

bool CVSyncerImpl::IsResourceUpToDate(CVSyncer::ResourceType type) {
    // For a value outside the table the text form is empty, so the message ends after the colon.
    if (type != CVSyncer::DGC && type != CVSyncer::CMS && type != CVSyncer::SCREENS) {
        std::string const message =
            "Unsupported resource type: " + std::string(CVSyncer::TextForm(type));
        QZ_THROW_MSG(QZ_EException, message.c_str());
    }
    Query query;
    query.Add("resourceType", CVSyncer::WireForm(type)).Add("publicCVHost", HostValue(mPublicHost));
    return Call(http::verb::get, "/syncer/isResourceUpToDate", query.Text(), kTimeout) == "1";
}

std::string CVSyncerImpl::SyncResourceEx(CVSyncer::ResourceType type, std::string const& path,
                                         CVSyncer::SyncDirection direction,
                                         std::string const& appName) {
    Query query;
    // The path is already in URI form and keeps its escapes; the program name is plain text and is
    // encoded as a component.
    query.Add("resourceType", CVSyncer::WireForm(type))
        .Add("resourcePath", UriValue(path))
        .Add("publicCVHost", HostValue(mPublicHost))
        .Add("direction", CVSyncer::DirectionText(direction))
        .Add("appName", ComponentToPercentEncoding(appName));
    return Call(http::verb::get, "/syncer/syncResource", query.Text(), kNoTimeout);
}

std::string CVSyncerImpl::SyncResource(CVSyncer::ResourceType type, std::string const& path) {
    std::string const program = qz_platform::ExecutablePath();
    // Only the last extension is dropped: "/opt/viewer.exe" gives "viewer" and "tool.1.2" gives
    // "tool.1". With no known program path the name is empty and "appName=" is still sent.
    std::string const appName =
        program.empty() ? std::string() : boost::filesystem::path(program).stem().string();
    return SyncResourceEx(type, path, CVSyncer::DefaultDirection(type), appName);
}

std::string CVSyncerImpl::GetResourceRoot(CVSyncer::ResourceType type) {
    Query query;
    query.Add("resourceType", CVSyncer::WireForm(type)).Add("publicCVHost", HostValue(mPublicHost));
    return Call(http::verb::get, "/syncer/getResourceRoot", query.Text(), kTimeout);
}

std::optional<bool> CVSyncerImpl::IsUpToDate(boost::urls::url const& uri,
                                             std::optional<boost::posix_time::ptime> modified,
                                             std::optional<std::uint64_t> size,
                                             std::optional<std::string> md5Hash) {
    Query query;
    query.Add("cvUrl", UriText(uri));
    // An absent value leaves its key out altogether, so the agent can tell "not given" from an
    // empty or zero value.
    if (modified) {
        query.Add("mod",
                  ComponentToPercentEncoding(boost::posix_time::to_simple_string(*modified)));
    }
    if (size) {
        query.Add("size", std::to_string(*size));
    }
    if (md5Hash) {
        query.Add("MD5Hash", ComponentToPercentEncoding(*md5Hash));
    }
    query.Add("publicCVHost", HostValue(mPublicHost));
    std::string const body = Call(http::verb::get, "/syncer/isUpToDate", query.Text(), kTimeout);
    // Three outcomes: "-1" gives nothing, "1" gives true and any other body gives false. Callers
    // must test for a value before using it.
    if (body == "-1") {
        return std::nullopt;
    }
    return body == "1";
}

bool CVSyncerImpl::Exists(boost::urls::url const& uri) {
    Query query;
    query.Add("cvUrl", UriText(uri)).Add("publicCVHost", HostValue(mPublicHost));
    return Call(http::verb::get, "/syncer/exists", query.Text(), kTimeout) == "1";
}

std::optional<CVSyncer::Locations> CVSyncerImpl::GetSyncLocations(
    boost::filesystem::path const& path) {
    // Shared by every instance and lives until the program ends; its send lock serialises the
    // callers.
    static HttpClient sHttpClient("localhost", -1);
    Query query;
    query.Add("cacheUrl", ComponentToPercentEncoding(path.string()));
    std::string const body = Exchange(sHttpClient, http::verb::get, "/syncer/getSyncLocations",
                                      query.Text(), kTimeout, nullptr);

    // "<public URL>,<private location>"; the private one is a "file" URL or "<type>:<path>".
    std::size_t const comma = body.find(',');
    if (comma == std::string::npos) {
        return std::nullopt;
    }
    CVSyncer::Locations locations;
    // The url constructor throws when the text is not a valid URL, so a malformed reply ends in an
    // exception, not in empty locations.
    locations.publicURI = boost::urls::url(std::string_view(body).substr(0, comma));
    std::string const rest = body.substr(comma + 1);
    // Without a colon, find gives npos and the scheme is the whole rest: "cms" alone yields type
    // CMS and path "cms", while "cms:a/b" yields CMS and "a/b".
    std::size_t const colon = rest.find(':');
    std::string scheme = rest.substr(0, colon);
    if (scheme == "file") {
        locations.privateLocation = boost::urls::url(rest);
        return locations;
    }
    // The stream operator accepts only upper-case names, so "cms" becomes "CMS" before it is read.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Reading from an empty stream would leave the type at its default DGC without an error, so
    // this case throws here with the operator's own message. An unknown word throws in the
    // operator itself.
    if (scheme.empty()) {
        // No type to read: the reply names no resource.
        throw std::runtime_error("Invalid resource type : ");
    }
    CVSyncer::ResourceLocation resource;
    std::istringstream in(scheme);
    in >> resource.type;
    // Only the first colon is a separator: "dgc:a:b" has the path "a:b".
    resource.path = colon == std::string::npos ? rest : rest.substr(colon + 1);
    locations.privateLocation = std::move(resource);
    return locations;
}

void CVSyncerImpl::cancel() {
    // Calls waiting in GetSyncLocations are not reached from here; they end with a reply, an error
    // or the 120-second limit.
    mClient.cancel();
}
