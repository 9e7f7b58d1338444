/*
 * Gathers facts about mounted volumes, network mounts and Samba shares from the mount table,
 * configuration files, udev's label links and sysfs. The locations of these inputs form one
 * process-wide set guarded by a lock; each listing takes a copy and then works without the lock.
 * Mount records are then turned into volumes by pure string work and small lookups, while shares
 * come from the main configuration followed by the usershare files. Inputs that cannot be opened
 * count as empty, so the listings return less instead of failing.
 */
#include "qz_volumes.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

namespace qz_platform {

namespace {

std::mutex gSourcesLock;

// The reference may be used only while gSourcesLock is held.
SystemSources& Sources() {
    static SystemSources sources;
    return sources;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trim(std::string const& s) {
    std::size_t const b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return {};
    }
    std::size_t const e = s.find_last_not_of(" \t\r\n");
    // Both ends are inclusive, hence the + 1: in " a b " b is 1 and e is 3, giving the three
    // characters "a b".
    return s.substr(b, e - b + 1);
}

std::string Basename(std::string const& path) {
    std::size_t const slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutLeadingSlashes(std::string s) {
    std::size_t const b = s.find_first_not_of('/');
    return b == std::string::npos ? std::string() : s.substr(b);
}

// "/srv/pub/" names the same directory as "/srv/pub", and prefixes are matched on the latter.
std::string WithoutTrailingSlashes(std::string s) {
    // Stops at one character, so "/" stays the root instead of becoming empty.
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

// Mount records of the current table; an unreadable table is an empty one.
std::vector<MountRecord> CurrentMounts() {
    try {
        // CurrentSources takes gSourcesLock, which is not recursive, so this must not be called
        // with the lock held.
        return ReadMountInfo(CurrentSources().mountInfo);
    } catch (std::system_error const&) {
        return {};
    }
}

// ---- network sources ----

bool SplitNetworkSource(MountRecord const& m, std::string& host, std::string& path) {
    // Splits by the notation of the file system type. Other types return false, which is how local
    // mounts are filtered out. The host may still carry a "user@" prefix, which NetworkVolumesOf
    // removes.
    std::string const& fs = m.fsType;
    std::string const& src = m.source;
    if (fs == "cifs" || fs == "smb3" || fs == "smbfs") {
        if (src.size() < 3 || src.compare(0, 2, "//") != 0) {
            return false;
        }
        // The search starts behind the two leading slashes: "//nas/pub/docs" gives host "nas" and
        // path "pub/docs". "//nas" alone has an empty path, and "///x" has no host and is refused.
        std::size_t const slash = src.find('/', 2);
        host = src.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        path = slash == std::string::npos ? std::string() : src.substr(slash + 1);
        return !host.empty();
    }
    if (fs == "nfs" || fs == "nfs4" || fs == "fuse.sshfs" || fs == "sshfs") {
        std::size_t const colon = src.find(':');
        if (colon == std::string::npos || colon == 0) {
            return false;
        }
        host = src.substr(0, colon);
        // "nas:/export/a" gives the path "export/a", without a leading slash like the SMB form, so
        // both kinds of volume compare alike.
        path = WithoutLeadingSlashes(src.substr(colon + 1));
        return true;
    }
    return false;
}

// ---- Samba configuration ----

bool IsSection(std::string const& line, std::string& name) {
    if (line.size() < 2 || line.front() != '[') {
        return false;
    }
    std::size_t const close = line.find(']');
    if (close == std::string::npos) {
        return false;
    }
    name = Trim(line.substr(1, close - 1));
    return true;
}

// Samba ignores blanks and case in parameter names ("Path", "avail able").
std::string ParameterName(std::string const& key) {
    std::string out;
    for (unsigned char c : key) {
        if (c != ' ' && c != '\t') {
            out.push_back(static_cast<char>(std::tolower(c)));
        }
    }
    return out;
}

bool IsFalse(std::string const& value) {
    std::string const v = Lower(Trim(value));
    return v == "no" || v == "false" || v == "0";
}

// Lines with continuations joined, comments dropped.
std::vector<std::string> ConfigLines(std::istream& in) {
    std::vector<std::string> lines;
    std::string line;
    std::string pending;
    while (std::getline(in, line)) {
        // The carriage return of a CRLF file must go first, or it would hide a backslash at the
        // end of the line.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            // "path = /srv/\" followed by "pub" becomes "path = /srv/pub". Nothing is trimmed
            // before the join, so blanks at the seam are kept.
            pending += line;
            continue;
        }
        pending += line;
        std::string const t = Trim(pending);
        pending.clear();
        // Tested on the joined text, so the continuation lines of a comment are dropped with it.
        if (!t.empty() && t[0] != '#' && t[0] != ';') {
            lines.push_back(t);
        }
    }
    return lines;
}

struct Section {
    std::string name;
    std::string path;
    bool available = true;
};

void KeepSection(Section const& s, std::vector<Share>& shares) {
    std::string const lower = Lower(s.name);
    // These three names are special sections of Samba and not ordinary shares. They are compared
    // in lower case, while the share keeps its name as written.
    if (s.name.empty() || lower == "global" || lower == "homes" || lower == "printers" ||
        s.path.empty() || !s.available) {
        return;
    }
    Share share;
    share.directoryPath = WithoutTrailingSlashes(s.path);
    share.names["smb"] = s.name;
    shares.push_back(std::move(share));
}

void ReadConfig(std::string const& config, std::vector<Share>& shares) {
    std::ifstream in(config);
    if (!in) {
        return;
    }
    Section current;
    bool inSection = false;
    for (std::string const& line : ConfigLines(in)) {
        std::string name;
        if (IsSection(line, name)) {
            // A section can be judged only when it is complete, since "path" and "available" may
            // come in either order. It is therefore kept when the next header arrives, and the
            // last one after the loop.
            if (inSection) {
                KeepSection(current, shares);
            }
            // The full reset keeps the path or availability of the previous section from leaking
            // into this one.
            current = Section{name, {}, true};
            inSection = true;
            continue;
        }
        std::size_t const eq = line.find('=');
        // Parameters before the first header belong to no section and are ignored.
        if (!inSection || eq == std::string::npos) {
            continue;
        }
        // The split is at the first '=', so a value may contain further ones. When a key is
        // repeated, the last value counts.
        std::string const key = ParameterName(line.substr(0, eq));
        std::string const value = Trim(line.substr(eq + 1));
        if (key == "path" || key == "directory") {
            current.path = value;
        } else if (key == "available") {
            current.available = !IsFalse(value);
        }
    }
    if (inSection) {
        KeepSection(current, shares);
    }
}

void ReadUsershares(std::string const& folder, std::vector<Share>& shares) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // With the error code, a folder that cannot be opened yields an empty range instead of an
    // exception.
    for (auto const& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_regular_file(ec)) {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting gives the shares a stable order.
    std::sort(files.begin(), files.end());
    for (auto const& file : files) {
        std::ifstream in(file);
        std::string line;
        std::string path;
        // The file name serves as share name until a non-empty "sharename" line replaces it.
        std::string name = file.filename().string();
        while (std::getline(in, line)) {
            std::size_t const eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) {
                continue;
            }
            std::string const key = Trim(line.substr(0, eq));
            std::string const value = Trim(line.substr(eq + 1));
            if (key == "path") {
                path = value;
            } else if (key == "sharename" && !value.empty()) {
                name = value;
            }
        }
        // A file without a path describes no folder to share and adds nothing.
        if (!path.empty()) {
            Share share;
            share.directoryPath = WithoutTrailingSlashes(path);
            share.names["smb"] = name;
            shares.push_back(std::move(share));
        }
    }
}

// ---- volume facts ----

// udev writes unsafe bytes of labels as \xHH.
std::string DecodeUdevEscapes(std::string const& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            // "My\x20Disk" becomes "My Disk": the digits "20" are read in base 16 as 32. The digit
            // checks above keep stoi from throwing.
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Follows every symbolic link, so that different names of one device compare equal. A path that
// cannot be resolved is returned unchanged.
std::string Resolved(std::string const& path) {
    std::error_code ec;
    auto const canonical = std::filesystem::canonical(path, ec);
    return ec ? path : canonical.string();
}

// Device path -> label, for the links of the by-label folder.
std::map<std::string, std::string> LabelsByDevice(std::string const& folder) {
    std::map<std::string, std::string> labels;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(folder, ec)) {
        // Each entry is a link named after the label and pointing to the device, so the resolved
        // target is the key. emplace keeps the first label when two links lead to one device.
        labels.emplace(Resolved(entry.path().string()),
                       DecodeUdevEscapes(entry.path().filename().string()));
    }
    return labels;
}

bool BlockDeviceIsReadOnly(std::string const& sysClassBlock, std::string const& device) {
    // sysfs names the folder after the device's last path component: "/dev/sda1" is looked up as
    // "sda1/ro". A missing or unreadable file counts as writable.
    std::ifstream in(sysClassBlock + "/" + Basename(device) + "/ro");
    std::string value;
    return in && std::getline(in, value) && Trim(value) == "1";
}

}  // namespace

SystemSources CurrentSources() {
    // The copy is made before the lock is released, so a later SetSources cannot change what the
    // caller holds.
    std::lock_guard<std::mutex> lock(gSourcesLock);
    return Sources();
}

void SetSources(SystemSources const& sources) {
    std::lock_guard<std::mutex> lock(gSourcesLock);
    Sources() = sources;
}

namespace {
std::string ShortLower(std::string const& name) {
    std::size_t const dot = name.find('.');
    return Lower(dot == std::string::npos ? name : name.substr(0, dot));
}
}  // namespace

std::string ShortHostName() {
    // The configured name is read on every call and goes before the cached one, so setting or
    // clearing it takes effect at once.
    std::string const configured = CurrentSources().hostName;
    if (!configured.empty()) {
        return ShortLower(configured);
    }
    // Read once per process; concurrent first callers wait for the one value.
    static std::string const machine = [] {
        // The zeroed buffer and the length one short of its size leave a terminating zero even
        // when the name is cut.
        char buffer[256] = {};
        return ShortLower(gethostname(buffer, sizeof buffer - 1) == 0 ? buffer : "");
    }();
    return machine;
}

std::vector<NetworkVolume> NetworkVolumesOf(std::vector<MountRecord> const& mounts) {
    std::vector<NetworkVolume> volumes;
    for (MountRecord const& m : mounts) {
        std::string host;
        std::string path;
        if (!SplitNetworkSource(m, host, path)) {
            continue;
        }
        std::size_t const at = host.find('@');
        // "ann@nas" becomes "nas". The host is tested for emptiness only after this, because
        // "ann@" leaves nothing.
        if (at != std::string::npos) {
            host.erase(0, at + 1);
        }
        // A source on this machine is not a network volume. Only the name "localhost" is
        // recognised, in any case.
        if (host.empty() || Lower(host) == "localhost") {
            continue;
        }
        volumes.push_back({Basename(m.mountPoint), host, path, m.mountPoint});
    }
    return volumes;
}

std::vector<NetworkVolume> ListNetworkVolumes() {
    return NetworkVolumesOf(CurrentMounts());
}

std::vector<Share> ReadSambaShares(std::string const& config, std::string const& usershareDir) {
    std::vector<Share> shares;
    ReadConfig(config, shares);
    // Usershares are appended after the configured shares; a folder or name found in both appears
    // twice.
    ReadUsershares(usershareDir, shares);
    return shares;
}

std::vector<Share> ListShares() {
    SystemSources const sources = CurrentSources();
    return ReadSambaShares(sources.sambaConfig, sources.usershareDir);
}

FileSystemId FileSystemIdOf(std::string const& fsType) {
    static std::map<std::string, FileSystemId> const kTable = {
        {"ext2", {kFsLocal, 0}},      {"ext3", {kFsLocal, 0}},
        {"ext4", {kFsLocal, 0}},      {"xfs", {kFsLocal, 0}},
        {"btrfs", {kFsLocal, 0}},     {"vfat", {kFsLocal, 0}},
        {"hfs", {kFsLocal, kSigHFS}}, {"hfsplus", {kFsLocal, kSigHFSPlus}},
        {"iso9660", {kFsOptical, 0}}, {"udf", {kFsOptical, 0}},
        {"cifs", {kFsNetwork, 0}},    {"smb3", {kFsNetwork, 0}},
        {"nfs", {kFsNetwork, 0}},     {"nfs4", {kFsNetwork, 0}},
    };
    // The match is exact and case-sensitive. A new type needs a row here, and SplitNetworkSource
    // keeps its own list of network types.
    auto const it = kTable.find(fsType);
    return it == kTable.end() ? FileSystemId{kFsUnknown, 0} : it->second;
}

bool ReadVolumeSizes(VolumeFacts& volume) {
    struct statvfs st {};
    if (statvfs(volume.mountPoint.c_str(), &st) != 0) {
        return false;
    }
    // Blocks are counted in units of f_frsize. Widening before the multiplication keeps large
    // volumes from overflowing: 1000 blocks of 4096 bytes give 4096000.
    volume.totalBytes = std::uint64_t{st.f_blocks} * st.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users, so total minus free can exceed
    // the space in use.
    volume.freeBytes = std::uint64_t{st.f_bavail} * st.f_frsize;
    return true;
}

std::vector<VolumeFacts> ListVolumes() {
    // One copy serves the whole listing, so the mounts, labels and read-only flags come from the
    // same set of sources.
    SystemSources const sources = CurrentSources();
    std::vector<MountRecord> mounts;
    try {
        mounts = ReadMountInfo(sources.mountInfo);
    } catch (std::system_error const&) {
        return {};
    }
    std::map<std::string, std::string> const labels = LabelsByDevice(sources.diskByLabel);
    std::vector<VolumeFacts> volumes;
    for (MountRecord const& m : mounts) {
        VolumeFacts v;
        v.mountPoint = m.mountPoint;
        v.fileSystem = FileSystemIdOf(m.fsType);
        bool const isDevice = m.source.compare(0, 5, "/dev/") == 0;
        // Label keys and sysfs names belong to the real device, so a source such as a /dev/mapper
        // link must be resolved before either lookup.
        std::string const device = isDevice ? Resolved(m.source) : std::string();
        auto const label = isDevice ? labels.find(device) : labels.end();
        if (label != labels.end()) {
            v.name = label->second;
        } else {
            // Basename of "/" is empty, so the root gets its name here.
            v.name = m.mountPoint == "/" ? std::string("/") : Basename(m.mountPoint);
        }
        if (isDevice && BlockDeviceIsReadOnly(sources.sysClassBlock, device)) {
            v.flags |= kVolumeHardwareLocked;
        }
        // The sizes are not filled in here; ReadVolumeSizes does that for a single volume.
        volumes.push_back(std::move(v));
    }
    return volumes;
}

}  // namespace qz_platform
