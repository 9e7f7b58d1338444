// Sections "naming", "hardware" and "osdetails". Every value is read from the sources of the
// handle: procfs, sysfs and /etc under its root, and the kernel and resolver for the rest.
#include "xvsi_system.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "xvsi_data.h"
#include "xvsi_plist.h"
#include "xvsi_sources.h"

namespace xvsi_sys {

namespace {

std::string Trimmed(const std::string& text) {
    // Text made up of blanks alone has no first character to keep. Once this test has passed, the
    // search from the end is sure to find one too.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Unquoted(std::string text) {
    text = Trimmed(text);
    // At least two characters are required so that a lone quote is not taken as both the opening
    // and the closing one. The two ends must be the same kind of quote, and backslash escapes
    // inside are left as they are.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front()) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// Value of KEY=value in a shell-style file such as os-release or machine-info.
bool ShellValue(const std::string& path, const std::string& key, std::string& value) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The key must start the line and be followed directly by "=", so "NAME" does not match a
        // "PRETTY_NAME=" line. The first match wins. A file that cannot be opened yields no lines
        // and ends in false, with the value left untouched.
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            value = Unquoted(line.substr(key.size() + 1));
            return true;
        }
    }
    return false;
}

bool Exists(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself, so a symbolic link counts as present even when its target
    // does not exist, as can happen in a fixture tree.
    return lstat(path.c_str(), &info) == 0;
}

// The fields of the first processor of /proc/cpuinfo, and how many processors it lists.
struct CpuInfo {
    std::map<std::string, std::string> fields;
    unsigned long long processors = 0;

    // A field that is missing or empty gives 0 with found set to false, while text that does not
    // start with a number gives 0 with found set to true. The overload below is for callers to
    // whom both mean 0.
    unsigned long long Number(const std::string& name, bool& found) const {
        const auto at = fields.find(name);
        found = at != fields.end() && !at->second.empty();
        return found ? std::strtoull(at->second.c_str(), nullptr, 10) : 0;
    }
    unsigned long long Number(const std::string& name) const {
        bool found = false;
        return Number(name, found);
    }
    std::string Text(const std::string& name) const {
        const auto at = fields.find(name);
        return at == fields.end() ? "" : at->second;
    }
};

CpuInfo ReadCpuInfo(const std::string& root) {
    CpuInfo info;
    std::ifstream in(root + "/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string name = Trimmed(line.substr(0, colon));
        if (name == "processor") {
            ++info.processors;
        }
        // The count goes up at each "processor" line, before this test. Fields are therefore taken
        // until the second processor begins, and from there on the loop does nothing but count.
        if (info.processors <= 1) {
            // emplace keeps the first value if a name comes twice. The value is cut at the first
            // colon, so later colons remain part of it.
            info.fields.emplace(name, Trimmed(line.substr(colon + 1)));
        }
    }
    return info;
}

// Counts "0-7,9" (the kernel's list of possible processors).
long CountCpuList(const std::string& list) {
    long count = 0;
    std::stringstream ranges(list);
    std::string range;
    while (std::getline(ranges, range, ',')) {
        const std::size_t dash = range.find('-');
        // atol stops at the dash, so it reads the low end straight from the whole item. "0-7"
        // gives 7 - 0 + 1 = 8 and "9" gives 1, together 9. A range whose end is below its start
        // adds nothing.
        const long low = std::atol(range.c_str());
        const long high = dash == std::string::npos ? low : std::atol(range.c_str() + dash + 1);
        count += high >= low ? high - low + 1 : 0;
    }
    return count;
}

void WriteNaming(_XVSI_DATA* data) {
    const Sources& sources = SourcesOf(data);
    DoWriteLine(data, 0, "<naming>\n");
    std::string computerName;
    // The pretty name is preferred, and the kernel's host name stands in when the key is missing
    // or its value is empty. An error from this first HostName call is not reported here, because
    // the call for the dnsname element below repeats the query and reports it.
    if (!ShellValue(sources.Root() + "/etc/machine-info", "PRETTY_HOSTNAME", computerName) ||
        computerName.empty()) {
        sources.HostName(computerName);
    }
    DoWriteLineF(data, 2, "<computername>%s</computername>\n", Escaped(computerName).c_str());
    std::string hostName;
    if (const int error = sources.HostName(hostName); error != 0) {
        DoWriteErrorF(data, "ERROR - gethostname() failed: %d\n", error);
        DoWriteLine(data, 2, "<dnsname/>\n");
    } else {
        DoWriteLineF(data, 2, "<dnsname>%s</dnsname>\n", Escaped(hostName).c_str());
    }
    DoWriteLine(data, 2, "<domainorworkgroup></domainorworkgroup>\n");
    DoWriteLine(data, 2, "<computerdescription></computerdescription>\n");
    DoWriteLine(data, 0, "</naming>\n");
}

void WriteProcessor(_XVSI_DATA* data, const CpuInfo& cpu) {
    const Sources& sources = SourcesOf(data);
    const std::string& root = sources.Root();
    DoWriteLine(data, 2, "<processor>\n");
    std::string possible;
    long cpus = ReadFirstLine(root + "/sys/devices/system/cpu/possible", possible)
                    ? CountCpuList(possible)
                    : 0;
    // A missing file or a list that counts to 0 leads here, so the configured processor count is
    // asked for instead.
    if (cpus <= 0) {
        cpus = sources.ConfiguredProcessors();
    }
    DoWriteLineF(data, 4, "<cpus>%d</cpus>\n", static_cast<int>(cpus));
    const std::string vendor = cpu.Text("vendor_id");
    if (vendor == "GenuineIntel") {
        DoWriteLineF(data, 4,
                     "<processoridentifier>%s, Family %llu Model %llu Stepping "
                     "%llu</processoridentifier>\n",
                     Escaped(vendor).c_str(), cpu.Number("cpu family"), cpu.Number("model"),
                     cpu.Number("stepping"));
    } else {
        DoWriteLineF(data, 4, "<processoridentifier>%s</processoridentifier>\n",
                     Escaped(cpu.Text("model name")).c_str());
    }
    std::string maxFrequency;
    const unsigned long long kiloHertz =
        ReadFirstLine(root + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", maxFrequency)
            ? std::strtoull(maxFrequency.c_str(), nullptr, 10)
            : 0;
    // The file holds kHz, so 3600000 becomes 3600. Without a cpufreq entry the value written is 0.
    DoWriteLineF(data, 4, "<processormhz>%llu</processormhz>\n", kiloHertz / 1000);

    // The processors listed in /proc/cpuinfo can be fewer than the possible ones counted above, so
    // the socket arithmetic uses the listed number and falls back to the other when nothing is
    // listed.
    const unsigned long long logical =
        cpu.processors > 0 ? cpu.processors : static_cast<unsigned long long>(cpus);
    unsigned long long perPackage = cpu.Number("siblings");
    // Without a "siblings" field, all logical processors are taken to sit in one package, which
    // makes the socket count below 1.
    if (perPackage == 0) {
        perPackage = logical;
    }
    bool coresKnown = false;
    // A missing "cpu cores" field reads as 0 and is raised to 1, so that the product below does
    // not turn into 0 cores for lack of the field.
    const unsigned long long coresPerPackage = std::max(1ULL, cpu.Number("cpu cores", coresKnown));
    // The longest text has about 50 characters of labels and three numbers of up to 20 digits, so
    // 160 is enough.
    char details[160];
    if (perPackage == 0) {
        // Nothing to divide by: sockets and cores are unknown on this machine.
        std::snprintf(details, sizeof details,
                      "Logical Processors: %llu, Processor Cores: ?, Sockets: ?", logical);
    } else {
        // With 16 logical processors, 8 siblings and 4 cores per package, this gives 16 / 8 = 2
        // sockets and 4 * 2 = 8 cores.
        const unsigned long long sockets = logical / perPackage;
        std::snprintf(details, sizeof details,
                      "Logical Processors: %llu, Processor Cores: %llu, Sockets: %llu", logical,
                      coresPerPackage * sockets, sockets);
    }
    DoWriteLineF(data, 4, "<cpudetails>%s</cpudetails>\n", details);
    DoWriteLine(data, 2, "</processor>\n");
}

// "<Name>value</Name>" from a DMI field, or "<Name/>" when the field is missing, empty or
// readable by root only.
void WriteDmi(_XVSI_DATA* data, const std::string& element, const std::string& field) {
    std::string value;
    // The value is trimmed before the test, so a field that the firmware filled with blanks is
    // written as an empty element too.
    if (!ReadFirstLine(SourcesOf(data).Root() + "/sys/class/dmi/id/" + field, value) ||
        Trimmed(value).empty()) {
        DoWriteLine(data, 4, "<" + element + "/>\n");
        return;
    }
    DoWriteLine(data, 4, "<" + element + ">" + Escaped(Trimmed(value)) + "</" + element + ">\n");
}

// Returns a complete element with its line end. The first property list that can be read settles
// the result: if it is malformed or lacks the model, the later candidates are not tried.
std::string ModelLine(const std::string& modelIdentifier) {
    char variable[254] = {};
    std::vector<std::string> candidates;
    if (GetEnvironmentVariableReg("QZ_PROG_XVSIS_V010", variable, sizeof variable) > 0) {
        candidates.push_back(std::string(variable) + "/../Resources/xvsissrv.plist");
    }
    // Taken before the relative paths are added, so the message for a missing list names the
    // program folder's file. It is empty when the environment variable gave no folder.
    const std::string firstCandidate = candidates.empty() ? "" : candidates.front();
    candidates.push_back("Resources/xvsissrv.plist");
    candidates.push_back("xvsissrv.plist");
    for (const std::string& path : candidates) {
        std::string content;
        if (!ReadFile(path, content)) {
            continue;
        }
        const std::optional<PlistDictionary> map = ParsePlistDictionary(content);
        if (!map) {
            // A map that cannot be read names no model; the element stays in its place.
            return "<ComputerSystem_Model/>\n";
        }
        const auto found = map->find(modelIdentifier);
        if (found == map->end()) {
            return "<ComputerSystem_Model>" + Escaped(modelIdentifier) +
                   " (Unknown model)</ComputerSystem_Model>\n";
        }
        // The text is cut before it is escaped. The other way round, the cut could fall inside an
        // entity and leave broken markup.
        return "<ComputerSystem_Model>" + Escaped(found->second.text.substr(0, 255)) +
               "</ComputerSystem_Model>\n";
    }
    return "<ComputerSystem_Model>" + Escaped(firstCandidate) +
           " (No Property list file)</ComputerSystem_Model>\n";
}

// Memory devices of the firmware's SMBIOS table (type 17): a device of size 0 is an empty slot.
void WriteMemorySlots(_XVSI_DATA* data) {
    const std::string entries = SourcesOf(data).Root() + "/sys/firmware/dmi/entries";
    // ListFolder returns an empty list for a missing folder as well as for an empty one. This
    // check tells them apart: a missing folder gives empty elements, a folder without type 17
    // entries gives 0 and 0.
    bool readable = Exists(entries);
    int used = 0;
    int total = 0;
    for (const std::string& entry : ListFolder(entries)) {
        // Entry folders are named by type and instance, such as "17-0", and the dash keeps longer
        // type numbers starting with 17 out.
        if (entry.compare(0, 3, "17-") != 0) {
            continue;
        }
        std::string raw;
        if (!ReadFile(entries + "/" + entry + "/raw", raw)) {
            // One unreadable entry makes both counts unreliable, so the loop stops and the
            // elements are written empty instead of with partial numbers.
            readable = false;
            break;
        }
        // The size word occupies bytes 0x0C and 0x0D, so a record needs at least 14 bytes. A
        // shorter one is left out of the total as well.
        if (raw.size() < 0x0E) {
            continue;
        }
        // The word is little-endian: bytes 0x00 and 0x20 give 0x2000 = 8192. The casts to unsigned
        // char stop a byte of 0x80 or above from being sign-extended and setting the upper bits.
        const unsigned size = static_cast<unsigned char>(raw[0x0C]) |
                              static_cast<unsigned>(static_cast<unsigned char>(raw[0x0D])) << 8;
        ++total;
        used += size != 0 ? 1 : 0;
    }
    if (!readable) {
        DoWriteLine(data, 4, "<PhysicalMemory_SlotsUsed></PhysicalMemory_SlotsUsed>\n");
        DoWriteLine(data, 4, "<PhysicalMemory_SlotsTotal></PhysicalMemory_SlotsTotal>\n");
        return;
    }
    DoWriteLineF(data, 4, "<PhysicalMemory_SlotsUsed>%d</PhysicalMemory_SlotsUsed>\n", used);
    DoWriteLineF(data, 4, "<PhysicalMemory_SlotsTotal>%d</PhysicalMemory_SlotsTotal>\n", total);
}

void WriteSystemDetails(_XVSI_DATA* data, const CpuInfo& cpu) {
    const std::string& root = SourcesOf(data).Root();
    // The elements come in a fixed order, and those without a source here are written empty so
    // that they keep their place.
    DoWriteLine(data, 2, "<systemdetails>\n");
    WriteDmi(data, "SystemEnclosure_Manufacturer", "sys_vendor");
    WriteDmi(data, "SystemEnclosure_Model", "product_name");
    WriteDmi(data, "SystemEnclosure_SerialNumber", "product_serial");
    DoWriteLine(data, 4, "<SystemEnclosure_SMBIOSAssetTag/>\n");
    DoWriteLine(data, 4, "<ComputerSystem_Manufacturer/>\n");
    std::string model;
    ReadFirstLine(root + "/sys/class/dmi/id/product_name", model);
    // The product name serves twice: as it stands for SystemEnclosure_Model, and here as the key
    // for the property list, cut to 255 characters before the lookup.
    DoWriteLine(data, 4, ModelLine(Trimmed(model).substr(0, 255)));
    DoWriteLine(data, 4, "<ComputerSystem_SystemType/>\n");
    WriteDmi(data, "BIOS_Manufacturer", "bios_vendor");
    DoWriteLine(data, 4, "<BIOS_SerialNumber/>\n");
    DoWriteLine(data, 4, "<BIOS_SMBIOSVersion/>\n");
    WriteDmi(data, "BIOS_Version", "bios_version");
    WriteDmi(data, "BaseBoard_Manufacturer", "board_vendor");
    DoWriteLine(data, 4, "<BaseBoard_Model/>\n");
    WriteDmi(data, "BaseBoard_Product", "board_name");
    WriteDmi(data, "BaseBoard_SerialNumber", "board_serial");
    DoWriteLineF(data, 4, "<Processor_Manufacturer>%s</Processor_Manufacturer>\n",
                 Escaped(cpu.Text("vendor_id")).c_str());
    const std::string name = cpu.Text("model name");
    DoWriteLineF(data, 4, "<Processor_Name>%s</Processor_Name>\n", Escaped(name).c_str());
    DoWriteLineF(data, 4,
                 "<Processor_Description>%s, Family %llu Model %llu Stepping "
                 "%llu</Processor_Description>\n",
                 Escaped(name).c_str(), cpu.Number("cpu family"), cpu.Number("model"),
                 cpu.Number("stepping"));
    WriteMemorySlots(data);
    DoWriteLine(data, 2, "</systemdetails>\n");
}

// The first three values are used as indexes into the type texts in WriteDrives, so both must keep
// the same order. Other has no text there and has to be filtered out before the lookup.
enum class DriveKind { Fixed, Optical, Network, Other };

// Linux's counterparts of the disk, optical and network file systems the report lists.
DriveKind KindOf(const std::string& type) {
    // A type that is in none of the three sets, such as tmpfs, proc or overlay, becomes Other and
    // does not appear in the report. The comparison is exact and case-sensitive.
    static const std::set<std::string> kFixed = {"ext2",  "ext3", "ext4",    "xfs",     "btrfs",
                                                 "jfs",   "f2fs", "vfat",    "exfat",   "ntfs",
                                                 "ntfs3", "hfs",  "hfsplus", "reiserfs"};
    static const std::set<std::string> kOptical = {"iso9660", "udf"};
    static const std::set<std::string> kNetwork = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "afs"};
    if (kFixed.count(type)) {
        return DriveKind::Fixed;
    }
    if (kOptical.count(type)) {
        return DriveKind::Optical;
    }
    return kNetwork.count(type) ? DriveKind::Network : DriveKind::Other;
}

struct Mount {
    std::string source;
    std::string point;
    std::string type;
};

std::vector<Mount> ReadMounts(const std::string& root) {
    std::vector<Mount> mounts;
    std::ifstream in(root + "/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        // The line is split at blanks while its fields are still escaped. Unescaping first would
        // turn "/mnt/My\040Disk" into two fields and shift the type. Lines with fewer than three
        // fields are skipped.
        std::istringstream fields(line);
        Mount mount;
        if (fields >> mount.source >> mount.point >> mount.type) {
            mounts.push_back({UnescapeMountField(mount.source), UnescapeMountField(mount.point),
                              UnescapeMountField(mount.type)});
        }
    }
    return mounts;
}

void WriteDrives(_XVSI_DATA* data) {
    const Sources& sources = SourcesOf(data);
    DoWriteLine(data, 2, "<drives>\n");
    for (const Mount& mount : ReadMounts(sources.Root())) {
        const DriveKind kind = KindOf(mount.type);
        if (kind == DriveKind::Other) {
            continue;
        }
        DoWriteLineF(data, 4, "<drive ident=\"%s\">\n", Escaped(mount.point).c_str());
        static const char* const kTypes[] = {"<type>FIXED</type>\n", "<type>CDROM/DVD</type>\n",
                                             "<type>NETWORK</type>\n"};
        DoWriteLine(data, 6, kTypes[static_cast<int>(kind)]);
        DoWriteLine(data, 6, "<label/>\n");
        DoWriteLineF(data, 6, "<filesystem>%s</filesystem>\n", Escaped(mount.type).c_str());
        DoWriteLine(data, 6, "<serialnumber>?</serialnumber>\n");
        DoWriteLine(data, 6, "<compressed>?</compressed>\n");
        // The result of Space is not checked. Starting from zeros means that a query that fills in
        // nothing is reported as 0 MB instead of as random memory.
        FileSystemSpace space{0, 0, 0};
        sources.Space(mount.point, space);
        // Multiplying before dividing keeps the precision: 4096 * 26214400 / 1048576 = 102400 MB.
        // Dividing the block size first would give 0.
        DoWriteLineF(data, 6, "<totalspacemb>%ld</totalspacemb>\n",
                     static_cast<long>(space.blockSize * space.blocks / 1048576));
        DoWriteLineF(data, 6, "<freespacemb>%ld</freespacemb>\n",
                     static_cast<long>(space.blockSize * space.freeBlocks / 1048576));
        DoWriteLineF(data, 6, "<comment>%s</comment>\n", Escaped(mount.source).c_str());
        DoWriteLine(data, 4, "</drive>\n");
    }
    DoWriteLine(data, 2, "</drives>\n");
}

// Name servers of the resolver configuration, in its order, in their text form.
std::vector<std::string> NameServers(const std::string& root) {
    std::vector<std::string> servers;
    std::ifstream in(root + "/etc/resolv.conf");
    std::string line;
    // Reading stops after three servers, the number that glibc's resolver uses. Lines whose
    // address does not parse are not counted towards the three.
    while (std::getline(in, line) && servers.size() < 3) {
        std::istringstream fields(line);
        std::string keyword;
        std::string address;
        if (!(fields >> keyword >> address) || keyword != "nameserver") {
            continue;
        }
        // Sixteen bytes hold an IPv6 address, the larger of the two forms.
        unsigned char binary[16];
        char text[INET6_ADDRSTRLEN];
        // inet_pton does not accept a zone suffix, so "%eth0" is cut off first. Without a "%",
        // find returns npos and the whole text is kept.
        const std::string bare = address.substr(0, address.find('%'));
        if (inet_pton(AF_INET, bare.c_str(), binary) == 1) {
            // Converting to binary and back gives one spelling per address, for example
            // "fe80:0:0:0:0:0:0:1" becomes "fe80::1". The duplicate check in WriteNetworkAdapters
            // compares these texts.
            servers.emplace_back(inet_ntop(AF_INET, binary, text, sizeof text));
        } else if (inet_pton(AF_INET6, bare.c_str(), binary) == 1) {
            servers.emplace_back(inet_ntop(AF_INET6, binary, text, sizeof text));
        }
    }
    return servers;
}

// An Ethernet port: type 1 (ARPHRD_ETHER), backed by a device, and not a wireless one.
bool IsEthernet(const std::string& folder) {
    std::string type;
    // The device link rules out software interfaces such as bridges, which can also report type 1.
    // Wireless adapters report type 1 and have a device, so they need the two tests of their own.
    return ReadFirstLine(folder + "/type", type) && Trimmed(type) == "1" &&
           Exists(folder + "/device") && !Exists(folder + "/wireless") &&
           !Exists(folder + "/phy80211");
}

void WriteLookups(_XVSI_DATA* data, const std::vector<std::string>& servers) {
    const Sources& sources = SourcesOf(data);
    for (const std::string& server : servers) {
        std::string hostName;
        if (const int error = sources.HostName(hostName); error != 0) {
            DoWriteErrorF(data, "ERROR - gethostname() failed: %d\n", error);
            // Without a host name there is nothing to ask this server, so it gets an error but no
            // dnslookup element.
            continue;
        }
        std::string address;
        std::string reverse;
        // The reverse query depends on the address from the forward one, so it runs only when that
        // returned 0. After a failure of either, the dnslookup element is still written, with the
        // failed part empty.
        if (const int code = sources.LookupAddress(server, hostName, address); code != 0) {
            DoWriteLine(data, 2, "<nslookup>?</nslookup>\n");
            DoWriteErrorF(data, "ERROR - Determination of nslookup failed (%d)\n", code);
            // Clearing makes sure that nothing a failed query may have left behind reaches the
            // report. When just the reverse query fails, the address found before it is kept.
            address.clear();
        } else if (const int back = sources.LookupName(server, address, reverse); back != 0) {
            DoWriteLine(data, 2, "<nslookup>?</nslookup>\n");
            DoWriteErrorF(data, "ERROR - Determination of nslookup failed (%d)\n", back);
            reverse.clear();
        }
        const std::string serverText = Escaped(server);
        const std::string addressText = Escaped(address);
        DoWriteLineF(data, 4, "<dnslookup dnsserver=\"%s\" nslookup=\"%s\" reverse=\"%s\" />\n",
                     serverText.c_str(), addressText.c_str(), Escaped(reverse).c_str());
    }
}

void WriteNetworkAdapters(_XVSI_DATA* data) {
    const Sources& sources = SourcesOf(data);
    const std::string& root = sources.Root();
    const std::string netFolder = root + "/sys/class/net";
    // The addresses and name servers belong to the whole machine, so they are fetched once and
    // then matched to the adapters by interface name.
    const std::vector<InterfaceAddress> addresses = sources.IPv4Addresses();
    const std::vector<std::string> nameServers = NameServers(root);
    std::string dnsText;
    for (std::size_t i = 0; i < nameServers.size(); ++i) {
        // The separator goes between servers but not after the last, so two servers A and B give
        // "A;B".
        dnsText += nameServers[i] + (i + 1 < nameServers.size() ? ";" : "");
    }
    for (const std::string& name : ListFolder(netFolder)) {
        if (!IsEthernet(netFolder + "/" + name)) {
            continue;
        }
        DoWriteLine(data, 2, "<networkadapter>\n");
        DoWriteLineF(data, 4, "<adaptername>%s</adaptername>\n", Escaped(name).c_str());
        std::string mac;
        // Unlike the DMI fields, a missing hardware address leaves the element out altogether.
        if (ReadFirstLine(netFolder + "/" + name + "/address", mac) && !Trimmed(mac).empty()) {
            DoWriteLineF(data, 4, "<macaddress>%s</macaddress>\n", Escaped(Trimmed(mac)).c_str());
        }
        // Filled only inside the address loop, so an adapter without an IPv4 address ends up with
        // an empty list and WriteLookups sends no queries for it.
        std::vector<std::string> servers;
        const int protocols = Exists(root + "/proc/sys/net/ipv6/conf/" + name) ? 2 : 1;
        for (int protocol = 0; protocol < protocols; ++protocol) {
            for (const InterfaceAddress& address : addresses) {
                if (address.interfaceName != name) {
                    continue;
                }
                DoWriteLineF(data, 4, "<ipaddress>%s</ipaddress>\n", address.address.c_str());
                DoWriteLineF(data, 4, "<ipsubnet>%s</ipsubnet>\n", address.netmask.c_str());
                DoWriteLine(data, 4, "<ipgw>?</ipgw>\n");
                DoWriteLine(data, 4, "<dhcp>\n");
                DoWriteLine(data, 6, "<dhcpenabled>?</dhcpenabled>\n");
                DoWriteLine(data, 4, "</dhcp>\n");
                for (const std::string& server : nameServers) {
                    // The same name servers come round again for each further address of the
                    // adapter. Without this check, the lookups would be repeated for each of them.
                    if (std::find(servers.begin(), servers.end(), server) == servers.end()) {
                        servers.push_back(server);
                    }
                }
                DoWriteLineF(data, 4, "<dnsserver>%s</dnsserver>\n", dnsText.c_str());
            }
        }
        WriteLookups(data, servers);
        DoWriteLine(data, 2, "</networkadapter>\n");
    }
}

void WriteInterfaceConfiguration(_XVSI_DATA* data) {
    const Sources& sources = SourcesOf(data);
    const ProgramOutput output = sources.Run({sources.Program("ip"), "addr", "show"});
    // The opening tag is not yet written here, so on failure a single "?" element replaces the
    // whole block.
    if (output.code != 0) {
        DoWriteLine(data, 2, "<ipconfig>?</ipconfig>\n");
        DoWriteErrorF(data, "ERROR - Determination of IP configuration failed (%d)\n", output.code);
        return;
    }
    DoWriteLine(data, 2, "<ipconfig>\n");
    const std::string text = CleanProgramOutput(output.text);
    std::size_t start = 0;
    // Each piece includes its line end, so "a\nb\n" is written as "a\n" and "b\n".
    // CleanProgramOutput has already removed empty lines, so no piece is a bare line end.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        DoWriteLine(data, 4, Escaped(text.substr(start, end - start + 1)));
    }
    DoWriteLine(data, 2, "</ipconfig>\n");
}

void WriteHardware(_XVSI_DATA* data) {
    const Sources& sources = SourcesOf(data);
    // Parsed once and passed to both writers that need it, so the two sections describe the same
    // reading of the file.
    const CpuInfo cpu = ReadCpuInfo(sources.Root());
    DoWriteLine(data, 0, "<hardware>\n");
    DoWriteLine(data, 2, "<platform>MAC</platform>\n");
    // Bytes become whole megabytes: 17179869184 / 1048576 = 16384.
    DoWriteLineF(data, 2, "<rammb>%ld</rammb>\n",
                 static_cast<long>(sources.PhysicalMemoryBytes() / 1048576));
    WriteProcessor(data, cpu);
    WriteSystemDetails(data, cpu);
    WriteDrives(data);
    WriteNetworkAdapters(data);
    WriteInterfaceConfiguration(data);
    DoWriteLine(data, 0, "</hardware>\n");
}

std::string TimeZoneName(const std::string& root) {
    std::string name;
    // The text file comes first, then the target of the localtime link, and finally "UTC", which
    // is also the result when localtime is a regular file, because readlink then fails.
    if (ReadFirstLine(root + "/etc/timezone", name) && !Trimmed(name).empty()) {
        return Trimmed(name).substr(0, 255);
    }
    char target[4096] = {};
    // readlink does not add a terminating zero, so the string below is built from the returned
    // length.
    const ssize_t length = readlink((root + "/etc/localtime").c_str(), target, sizeof target - 1);
    if (length > 0) {
        const std::string link(target, static_cast<std::size_t>(length));
        const std::size_t at = link.find("zoneinfo/");
        // "zoneinfo/" has 9 characters, so "/usr/share/zoneinfo/Europe/Berlin" gives
        // "Europe/Berlin". A link that does not contain it is used whole.
        return (at == std::string::npos ? link : link.substr(at + 9)).substr(0, 255);
    }
    return "UTC";
}

void WriteOsDetails(_XVSI_DATA* data) {
    const Sources& sources = SourcesOf(data);
    DoWriteLine(data, 0, "<osdetails>\n");
    const KernelNames kernel = sources.Kernel();
    std::string os;
    if (!ShellValue(sources.Root() + "/etc/os-release", "PRETTY_NAME", os) || os.empty()) {
        os = "Linux";
    }
    os += " (Linux " + kernel.release + ")";
    DoWriteLineF(data, 2, "<os>%s</os>\n", Escaped(os).c_str());
    const char* lang = std::getenv("LANG");
    std::string locale = lang != nullptr && *lang != '\0' ? lang : "C";
    // Encoding and modifier are cut off, so "de_DE.UTF-8" becomes "de_DE". An unset or empty LANG
    // was replaced by "C" above.
    locale = locale.substr(0, locale.find_first_of(".@")).substr(0, 49);
    DoWriteLineF(data, 2, "<windowsdefaultlocale>%s</windowsdefaultlocale>\n",
                 Escaped(locale).c_str());
    std::tm local{};
    sources.LocalTime(sources.Now(), local);
    // tm_gmtoff is the offset in force at this moment, so it includes daylight saving time while
    // that applies.
    DoWriteLine(data, 2, TimeZoneLine(Escaped(TimeZoneName(sources.Root())), local.tm_gmtoff));
    DoWriteLine(data, 2,
                local.tm_isdst > 0 ? "<daylightsaving>Yes</daylightsaving>\n"
                                   : "<daylightsaving>No</daylightsaving>\n");
    DoWriteLine(data, 0, "</osdetails>\n");
}

}  // namespace

std::string TimeZoneLine(const std::string& name, long gmtOffsetSeconds) {
    // The sign is printed separately, because an offset of -1800 has 0 whole hours and would lose
    // it. For -12600 the magnitude 12600 gives 3 hours and 1800 / 60 = 30 minutes, written as
    // "GMT-3:30".
    const long magnitude = gmtOffsetSeconds < 0 ? -gmtOffsetSeconds : gmtOffsetSeconds;
    char line[400];
    std::snprintf(line, sizeof line, "<timezone>%s (GMT%c%ld:%02ld)</timezone>\n", name.c_str(),
                  gmtOffsetSeconds > 0 ? '+' : '-', magnitude / 3600, magnitude % 3600 / 60);
    return line;
}

std::string CleanProgramOutput(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text) {
        if (c == '\r') {
            continue;
        }
        // Carriage returns are gone by this point, so empty lines ending in "\r\n" collapse as
        // well: "a\r\n\r\n\tb\n" becomes "a\n b\n". Leading empty lines go too, but a line holding
        // just blanks stays.
        if (c == '\n' && (clean.empty() || clean.back() == '\n')) {
            continue;
        }
        clean += c == '\t' ? ' ' : c;
    }
    return clean;
}

std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three octal digits must follow the backslash, or it is copied unchanged. Limiting the
        // first digit to 3 keeps the value within one byte, as "\377" is 255.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            // Together with the loop's own increment, this passes over the four characters of the
            // escape.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    // A folder that cannot be opened looks like an empty one to the caller.
    if (folder == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(folder);
    // readdir promises no order, so sorting keeps reports comparable between runs. The order is by
    // characters, which puts "17-10" before "17-2".
    std::sort(names.begin(), names.end());
    return names;
}

// Uses the same classification as WriteDrives, so its result agrees with the FIXED drives of the
// report. The mount points keep the order of the mounts file and do not carry the root prefix.
std::vector<std::string> RetrieveFixedDriveList(const std::string& root) {
    std::vector<std::string> drives;
    for (const Mount& mount : ReadMounts(root)) {
        if (KindOf(mount.type) == DriveKind::Fixed) {
            drives.push_back(mount.point);
        }
    }
    return drives;
}

}  // namespace xvsi_sys

// Writes the three sections in the order of the report. Failures inside them are written as error
// lines and do not stop the sections that follow, so the result is 0 regardless.
int XVSI_FillSystemData(_XVSI_DATA* data) {
    xvsi_sys::WriteNaming(data);
    xvsi_sys::WriteHardware(data);
    xvsi_sys::WriteOsDetails(data);
    return 0;
}
