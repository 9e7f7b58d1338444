// Local paths and "file" URLs, and public server URLs.
//
// A local file is named by a "file" URL whose host tells where it can be reached: a file on a
// mounted network volume by the server and its share path ("file://srv/Projects/a"), a file in
// a directory this machine shares over SMB by this machine's short host name and the share
// name ("file://mac/Pub/x"), any other file by an empty host and its absolute path
// ("file:///home/me/x"). Mounts and shares are read anew on every call, so a mount or share
// change shows at the next call. Neither direction lets ".." leave the volume or share it
// starts in: paths are simplified before they are matched.
//
// Public URLs: "cvresource://h/p" -> "https://<server>/cv/resources/p"; "file://srv/a/b" ->
// "https://<server>/containers/a@srv/b" (a first segment that already holds "@" is kept);
// https URLs of the server itself are kept.
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_turl.h"
#include "qz_turlshared.h"
#include "qz_volumes.h"

using qz_url::FindUnit;
using qz_url::kThisFile;
using qz_url::SLASH;
using qz_url::Slice;
using qz_url::Units;

namespace {

struct Share {
    QZ_TString directoryPath;
    std::vector<QZ_TString> names;  // in key order: "afp" before "smb"
};

struct Volume {
    QZ_TString name;
    QZ_TString host;
    QZ_TString sharePath;
    QZ_TString mountPoint;
};

// Text from the system that is no UTF-8 cannot name a path of ours: such entries are left out.
bool ToString(std::string const& utf8, QZ_TString& out) {
    try {
        out = QZ_TString(utf8.c_str(), QZ_TString::kNoLimit);
        return true;
    } catch (QZ_EIllegalUTF8Character const&) {
        return false;
    }
}

QZ_TString const& GetHostName() {
    static QZ_TString const machine = [] {
        QZ_TString name;
        ToString(qz_platform::ShortHostName(), name);
        return name;
    }();
    return machine;
}

// The machine's short name, or the one a test put in place of it.
QZ_TString HostName() {
    if (!qz_platform::CurrentSources().hostName.empty()) {
        QZ_TString name;
        ToString(qz_platform::ShortHostName(), name);
        return name;
    }
    return GetHostName();
}

std::vector<Share> GetShares() {
    std::vector<Share> shares;
    for (qz_platform::Share const& s : qz_platform::ListShares()) {
        Share share;
        bool ok = ToString(s.directoryPath, share.directoryPath);
        for (auto const& [key, name] : s.names) {
            QZ_TString n;
            ok = ok && ToString(name, n);
            share.names.push_back(std::move(n));
        }
        if (ok) {
            shares.push_back(std::move(share));
        }
    }
    return shares;
}

std::vector<Volume> ListOfMountedVolumes() {
    std::vector<Volume> volumes;
    for (qz_platform::NetworkVolume const& v : qz_platform::ListNetworkVolumes()) {
        Volume volume;
        if (ToString(v.name, volume.name) && ToString(v.host, volume.host) &&
            ToString(v.sharePath, volume.sharePath) && ToString(v.mountPoint, volume.mountPoint)) {
            volumes.push_back(std::move(volume));
        }
    }
    return volumes;
}

// p begins with the directory d, as a whole path component (same letter case).
bool IsInside(QZ_TString const& p, QZ_TString const& d) {
    std::uint32_t const n = d.Length();
    if (p.Length() < n || !p.Matches(0, d, 0, n, false)) {
        return false;
    }
    return p.Length() == n || Units(p)[n] == '/';
}

// The "file://" text of a simplified absolute path.
QZ_TString FileURLText(QZ_TString const& p) {
    QZ_TString r;
    for (Volume const& v : ListOfMountedVolumes()) {
        if (IsInside(p, v.mountPoint)) {
            std::uint32_t const m = v.mountPoint.Length();
            std::uint32_t const restStart = p.Length() > m && Units(p)[m] == '/' ? m + 1 : m;
            r = v.host + SLASH + v.sharePath + SLASH + Slice(p, restStart, p.Length());
        }
    }
    if (r.Empty()) {
        long best = -1;
        for (Share const& s : GetShares()) {
            long const n = s.directoryPath.Length();
            if (IsInside(p, s.directoryPath) && !s.names.empty() && n > best) {
                r = HostName() + SLASH + s.names.front() +
                    Slice(p, static_cast<std::uint32_t>(n), p.Length());
                best = n;
            }
        }
    }
    if (r.Empty()) {
        r = p;
    }
    return QZ_TString("file://") + QZ_TURL::HexEncode(r);
}

QZ_TString WorkingDirectory() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        // Without a working directory a relative path names nothing.
        QZ_THROW(QZ_ENotALocalURL);
    }
    QZ_TString directory;
    if (!ToString(buffer, directory)) {
        QZ_THROW(QZ_ENotALocalURL);
    }
    return directory;
}

}  // namespace

QZ_TURL QZ_TURL::LocalToURL(QZ_TString const& path) {
    bool const absolute = !path.Empty() && Units(path)[0] == '/';
    QZ_TString const full = absolute ? path : WorkingDirectory() + SLASH + path;
    // ".." is resolved before volumes and shares are matched, so it cannot leave one.
    return QZ_TURL(FileURLText(SLASH + SimplifyPath(full)));
}

QZ_TString QZ_TURL::LocalName() const {
    if (!(mProtocol.ToLower() == "file")) {
        QZ_THROW(QZ_ENotALocalURL);
    }
    QZ_TString path;
    try {
        path = SimplifyPath(mPath);
    } catch (QZ_EURLTopReached const&) {
        // A path that climbs above its top names nothing on this machine.
        QZ_THROW(QZ_ENotALocalURL);
    }
    QZ_TString const h = mHost.ToLower();
    int const s = FindUnit(path, '/');
    QZ_TString const seg = s <= 0 ? path : Slice(path, 0, static_cast<std::uint32_t>(s));
    QZ_TString const rest =
        s <= 0 ? QZ_TString() : Slice(path, static_cast<std::uint32_t>(s), path.Length());
    QZ_TString result;
    if (h.Empty()) {
        result = SLASH + path;
    } else if (h.EqualsIgnoreCase(HostName())) {
        for (Share const& share : GetShares()) {
            for (QZ_TString const& name : share.names) {
                if (result.Empty() && name.EqualsIgnoreCase(seg)) {
                    result = share.directoryPath + rest;
                }
            }
            if (!result.Empty()) {
                break;
            }
        }
    } else {
        for (Volume const& v : ListOfMountedVolumes()) {
            if (!v.host.EqualsIgnoreCase(h)) {
                continue;
            }
            std::uint32_t const l = v.sharePath.Length();
            if (seg.EqualsIgnoreCase(v.sharePath)) {
                result = v.mountPoint + rest;
            } else if (path.Matches(0, v.sharePath, 0, l, true) &&
                       (path.Length() == l || Units(path)[l] == '/')) {
                result = v.mountPoint + Slice(path, l, path.Length());
            }
            if (!result.Empty()) {
                break;
            }
        }
    }
    if (result.Empty()) {
        QZ_THROW(QZ_ENotALocalURL);
    }
    return result;
}

QZ_TURL QZ_TURL::ToPublicURL(QZ_TURL const& url, QZ_TString const& serverHost) {
    QZ_TString const protocol = url.Protocol().ToLower();
    if (protocol == "https") {
        if (!serverHost.EqualsIgnoreCase(url.Host())) {
            QZ_THROW_MSG(QZ_EException,
                         QZ_TString::Format("The host of the URL '%s' should be '%s'",
                                            url.ToString(false).c_str(), serverHost.c_str()));
        }
        return url;
    }
    QZ_TString const https("https");
    if (protocol == "cvresource") {
        return QZ_TURL(https, serverHost, QZ_TString("cv/resources/") + url.Path());
    }
    if (protocol == "file") {
        QZ_TString const& q = url.Path();
        int const slash = FindUnit(q, '/');
        std::uint32_t const firstEnd = slash < 0 ? q.Length() : static_cast<std::uint32_t>(slash);
        QZ_TString first = Slice(q, 0, firstEnd);
        if (FindUnit(first, '@') < 0) {
            first += "@";
            first += url.Host();
        }
        return QZ_TURL(https, serverHost,
                       QZ_TString("containers/") + first + Slice(q, firstEnd, q.Length()));
    }
    QZ_THROW(QZ_ENotALocalURL);
}
