// Sections "osservices", "othersw" and "xvsoftware": the installed software that the filter
// files admit, from the package database (dpkg-query) and the desktop entries, and the maker's
// own packages with their product blocks.
#include "xvsi_software.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <strings.h>

#include <algorithm>
#include <iterator>
#include <cstring>
#include <ctime>
#include <fstream>

#include "xvsi_sources.h"
#include "xvsi_swfilter.h"
#include "xvsi_system.h"

namespace {

// One rule of the category table, read from top to bottom until the first match. A prefix row's
// pattern ends in a separator, so "quarnel-editor-" takes in "quarnel-editor-lang" but not
// "quarnel-editors". The closing row's null pattern stops the search, and its category is the
// answer for everything unmatched.
struct CategoryRow {
    const char* pattern;  // null ends the table
    int prefix;           // 0 exact, 1 prefix
    const char* category;
};

// The maker's product line: package names and the bundle identifiers of its applications.
const CategoryRow kCategories[] = {
    {"quarnel-editor", 0, "EDITOR"},
    {"quarnel-editor-pro", 0, "EDITOR"},
    {"quarnel-editor-lite", 0, "EDITOR"},
    {"quarnel-layout", 0, "EDITOR"},
    {"quarnel-layout-pro", 0, "EDITOR"},
    {"quarnel-imposer", 0, "EDITOR"},
    {"quarnel-preflight", 0, "EDITOR"},
    {"quarnel-proofer", 0, "EDITOR"},
    {"quarnel-colorist", 0, "EDITOR"},
    {"quarnel-trapper", 0, "EDITOR"},
    {"quarnel-stepper", 0, "EDITOR"},
    {"quarnel-marks", 0, "EDITOR"},
    {"quarnel-fonts", 0, "EDITOR"},
    {"quarnel-screens", 0, "EDITOR"},
    {"quarnel-viewer", 0, "EDITOR"},
    {"quarnel-inspector", 0, "EDITOR"},
    {"quarnel-launcher", 0, "EDITOR"},
    {"quarnel-syncer", 0, "EDITOR"},
    {"com.quarnel.editor", 0, "EDITOR"},
    {"com.quarnel.editorpro", 0, "EDITOR"},
    {"com.quarnel.editorlite", 0, "EDITOR"},
    {"com.quarnel.layout", 0, "EDITOR"},
    {"com.quarnel.imposer", 0, "EDITOR"},
    {"com.quarnel.preflight", 0, "EDITOR"},
    {"com.quarnel.proofer", 0, "EDITOR"},
    {"com.quarnel.colorist", 0, "EDITOR"},
    {"com.quarnel.trapper", 0, "EDITOR"},
    {"com.quarnel.stepper", 0, "EDITOR"},
    {"com.quarnel.viewer", 0, "EDITOR"},
    {"com.quarnel.QuarnelAppLauncher", 0, "EDITOR"},
    {"com.quarnel.CorvaneSyncer", 0, "EDITOR"},
    {"quarnel-editor-", 1, "EDITOR"},
    {"quarnel-layout-", 1, "EDITOR"},
    {"quarnel-plugin-", 1, "EDITOR"},
    {"com.quarnel.editor.", 1, "EDITOR"},
    {"com.quarnel.layout.", 1, "EDITOR"},
    {"com.quarnel.plugin.", 1, "EDITOR"},
    {"quarnel-server", 0, "SERVER"},
    {"com.quarnel.server", 0, "SERVER"},
    {"quarnel-server-", 1, "SERVER"},
    {"com.quarnel.server.", 1, "SERVER"},
    {"quarnel-rip", 0, "RIP"},
    {"quarnel-rip-pro", 0, "RIP"},
    {"quarnel-rip-lite", 0, "RIP"},
    {"quarnel-xvsis", 0, "RIP"},
    {"com.quarnel.rip", 0, "RIP"},
    {"com.quarnel.rippro", 0, "RIP"},
    {"com.quarnel.xvsis", 0, "RIP"},
    {"quarnel-rip-", 1, "RIP"},
    {"com.quarnel.rip.", 1, "RIP"},
    {nullptr, 0, "OTHER"},
};

// The maker's packages in the package database.
const char* const kPackagePatterns[] = {"quarnel*", "corvane*"};

// The get-info text of a receipt of the maker names one of these.
const char* const kVendorMarks[] = {"Tovrin", "Quarnel Systems", "Quarnel IP Holding"};

// The error texts further down spell these two file names out again, so a renamed filter file has
// to be changed there as well.
const char kSoftwareFilter[] = "SWFilter.txt";
const char kMakerFilter[] = "QuarnelSWFilter.txt";

// The one definition of the listing call, used both to run it and to name it in the error line.
// The compiler turns \t and \n into a real tab and newline, which are the separators PackageLines
// splits on.
std::vector<std::string> ListingCommand(const xvsi_sys::Sources& sources) {
    return {sources.Program("dpkg-query"), "-W", "-f", "${Package}\t${Version}\n"};
}

// The whole package list, run once in a collection and kept in the handle until it ends; the
// maker's packages are picked from it by their patterns.
const char* PackageListing(_XVSI_DATA* data, int& code) {
    // A null pointer means "not run yet". A run that failed still stores its text, empty or not,
    // together with its code, so later callers get the same failure back without starting the
    // program again.
    if (data->packageListing == nullptr) {
        const xvsi_sys::ProgramOutput output =
            xvsi_sys::SourcesOf(data).Run(ListingCommand(xvsi_sys::SourcesOf(data)));
        data->packageListing = strdup(output.text.c_str());
        data->packageListingCode = output.code;
    }
    // The handle keeps ownership of the text, so callers must not free it. When strdup found no
    // memory the caller gets an empty listing, and the next call runs the program again because
    // the pointer is still null.
    code = data->packageListingCode;
    return data->packageListing != nullptr ? data->packageListing : "";
}

// Puts single spaces between the arguments without quoting them, so the result suits a message but
// cannot be split back into the same arguments.
std::string Joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& argument : argv) {
        text += (text.empty() ? "" : " ") + argument;
    }
    return text;
}

// "name\tversion" lines of dpkg-query.
std::vector<std::pair<std::string, std::string>> PackageLines(const std::string& output) {
    std::vector<std::pair<std::string, std::string>> packages;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            // A last line without a newline still counts: its end becomes the end of the text, and
            // the next start then lies past the size, which ends the loop.
            end = output.size();
        }
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        const std::size_t tab = line.find('\t');
        if (!line.empty()) {
            // Without a tab, find gives npos and substr(0, npos) takes the whole line as the name,
            // with an empty version. "abc\t1.2" becomes {"abc", "1.2"}, and "abc" becomes {"abc",
            // ""}.
            packages.emplace_back(line.substr(0, tab),
                                  tab == std::string::npos ? "" : line.substr(tab + 1));
        }
    }
    return packages;
}

// Collects one display name per desktop file. A file that cannot be opened, or has no plain Name
// line in its main group, adds nothing.
std::vector<std::string> DesktopEntryNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& file : xvsi_sys::ListFolder(folder)) {
        // The suffix is 8 characters long, so a file called just ".desktop" is passed over, and
        // the size test also keeps the subtraction from wrapping below zero.
        if (file.size() <= 8 || file.compare(file.size() - 8, 8, ".desktop") != 0) {
            continue;
        }
        std::ifstream in(folder + "/" + file);
        std::string line;
        bool inEntry = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[') {
                // Every group header sets the flag afresh, so a Name line under another group,
                // such as an action, is not taken for the application's name.
                inEntry = line.rfind("[Desktop Entry]", 0) == 0;
            } else if (inEntry && line.compare(0, 5, "Name=") == 0) {
                names.push_back(line.substr(5, 255));
                break;
            }
        }
    }
    return names;
}

// Replaces each "/./" it meets with "/" in one pass over the finished tree line. Package blocks
// need this: volume "/" and location "./" join to "/./", which is written as "/". The markup
// around the paths holds no such sequence and passes through unchanged.
std::string WithoutDotSegments(const std::string& tree) {
    std::string out;
    for (std::size_t i = 0; i < tree.size();) {
        if (tree.compare(i, 3, "/./") == 0) {
            out += '/';
            i += 3;
        } else {
            out += tree[i++];
        }
    }
    return out;
}

// What the three kinds of source have in common before writing. An absent optional drops its
// element from the output, whereas an empty build is still written as an empty element. The
// identifier, version, build and date are held raw and are escaped by WriteProductBlock.
struct ProductBlock {
    std::string identifier;
    std::optional<std::string> version;
    std::string build;
    std::optional<std::string> date;
    std::optional<std::string> tree;  // a whole line, its texts already escaped
};

// Writes one product element from a filled block; all three Fill functions end here, so the layout
// is set in this place alone. The start and end tags of the version element depend on the same
// test and must stay paired.
void WriteProductBlock(_XVSI_DATA* data, const ProductBlock& block) {
    const std::string identifier = Escaped(block.identifier);
    DoWriteLineF(data, 2, "<product ident=\"%s\">\n", identifier.c_str());
    // A product without a version has no version element at all, so every end tag has its start.
    if (block.version) {
        DoWriteLineF(data, 4, "<version ident=\"%s\">\n", Escaped(*block.version).c_str());
    }
    DoWriteLine(data, 6, "<bp>\n");
    DoWriteLineF(data, 8, "<prodname>%s</prodname>\n", identifier.c_str());
    // The lookup takes the raw identifier, because the table's patterns are not escaped either.
    DoWriteLineF(data, 8, "<category>%s</category>\n", _XVCategory(block.identifier.c_str()));
    DoWriteLineF(data, 8, "<kitident>%s</kitident>\n", identifier.c_str());
    DoWriteLineF(data, 8, "<build>%s</build>\n", Escaped(block.build).c_str());
    DoWriteLine(data, 8, "<kitdate></kitdate>\n");
    if (block.date) {
        DoWriteLineF(data, 8, "<kitinstalled>%s</kitinstalled>\n", Escaped(*block.date).c_str());
    }
    if (block.tree) {
        DoWriteLine(data, 8, WithoutDotSegments(*block.tree));
    }
    DoWriteLine(data, 6, "</bp>\n");
    DoWriteLine(data, 6, "<productinfo/>\n");
    if (block.version) {
        DoWriteLine(data, 4, "</version>\n");
    }
    DoWriteLine(data, 2, "</product>\n");
}

// Gives a pointer into the dictionary, or null for a missing key. It stays valid only while the
// dictionary lives and the entry is not erased.
const xvsi_sys::PlistValue* Find(const xvsi_sys::PlistDictionary& list, const char* key) {
    const auto found = list.find(key);
    return found == list.end() ? nullptr : &found->second;
}

// A file-system object's modification time as the receipts give it ("005 Mon 05 14:03:02 2026":
// day of month in three digits, weekday, day of month, time, year), or nothing.
std::optional<std::string> ModificationDate(_XVSI_DATA* data, const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    std::tm local{};
    xvsi_sys::SourcesOf(data).LocalTime(info.st_mtime, local);
    char rest[64];
    std::strftime(rest, sizeof rest, "%a %d %H:%M:%S %Y", &local);
    // The buffer fits the longest case: at most 63 characters in rest, plus three digits, a space
    // and the terminator, make 68.
    char text[80];
    std::snprintf(text, sizeof text, "%03d %s", local.tm_mday, rest);
    return std::string(text);
}

// Escapes both arguments itself, so callers pass raw paths; text escaped beforehand would come out
// escaped twice.
std::string TreeLine(const std::string& name, const std::string& text) {
    return "<tree name=\"" + Escaped(name) + "\">" + Escaped(text) + "</tree>\n";
}

// Since stat follows symbolic links, a link to a folder counts as a folder, while a dangling link
// or an unreadable path gives false.
bool IsFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Looks only at what follows the last dot, ignoring case: "Editor.PKG" passes, "Editor.pkg.bak"
// and a bare "pkg" do not.
bool HasPkgExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && strcasecmp(name.c_str() + dot + 1, "pkg") == 0;
}

// Installer receipts of the maker on every fixed drive.
void FillFromReceipts(_XVSI_DATA* data) {
    const xvsi_sys::Sources& sources = xvsi_sys::SourcesOf(data);
    for (const std::string& drive : xvsi_sys::RetrieveFixedDriveList(sources.Root())) {
        // The root prefix serves for reaching the files. The drive is handed on without it, so the
        // tree lines show paths as seen from the drive's own mount point.
        const std::string receipts = sources.Root() + drive + "/Library/Receipts";
        for (const std::string& entry : xvsi_sys::ListFolder(receipts)) {
            const std::string bundle = receipts + "/" + entry;
            // A receipt that fails this or one of the next two tests is skipped silently, and the
            // walk goes on with the next entry.
            if (!HasPkgExtension(entry) || !IsFolder(bundle)) {
                continue;
            }
            std::string content;
            if (!xvsi_sys::ReadFile(bundle + "/Contents/Info.plist", content)) {
                continue;
            }
            const std::optional<xvsi_sys::PlistDictionary> list =
                xvsi_sys::ParsePlistDictionary(content);
            if (!list) {
                continue;
            }
            // The key alone decides the route: with a get-info text the vendor marks decide
            // whether the receipt is the maker's, without one the maker's filter file judges the
            // folder name.
            if (list->count("CFBundleGetInfoString")) {
                XVSI_FillQuarnelMacDataFromQUARNELBundlePropertyList(data, *list, drive);
            } else {
                XVSI_FillQuarnelMacDataFromPlainBundlePropertyList(data, *list, entry, bundle,
                                                                   drive);
            }
        }
    }
}

}  // namespace

// Writes a block only when the receipt has a name or an identifier and its get-info text holds a
// vendor mark. The build is left empty, and without a version key the version element is left out.
void XVSI_FillQuarnelMacDataFromQUARNELBundlePropertyList(_XVSI_DATA* data,
                                                          const xvsi_sys::PlistDictionary& list,
                                                          const std::string& drive) {
    const xvsi_sys::PlistValue* info = Find(list, "CFBundleGetInfoString");
    const xvsi_sys::PlistValue* name = Find(list, "CFBundleName");
    const xvsi_sys::PlistValue* identifier = Find(list, "CFBundleIdentifier");
    const xvsi_sys::PlistValue* version = Find(list, "CFBundleShortVersionString");
    const xvsi_sys::PlistValue* defaultLocation = Find(list, "IFPkgFlagDefaultLocation");
    const xvsi_sys::PlistValue* relocatable = Find(list, "IFPkgFlagRelocatable");
    const xvsi_sys::PlistValue* relocated = Find(list, "IFPkgRelocatedPath");
    if (name == nullptr && identifier == nullptr) {
        return;
    }
    // The marks are searched in the first 255 bytes only, so one that begins later, or is cut off
    // there, does not count.
    const std::string infoText = info != nullptr ? info->text.substr(0, 255) : "";
    if (std::none_of(std::begin(kVendorMarks), std::end(kVendorMarks),
                     [&](const char* mark) { return infoText.find(mark) != std::string::npos; })) {
        return;
    }
    ProductBlock block;
    // The bundle identifier wins over the name when both exist; the check above makes sure that at
    // least one pointer is not null.
    block.identifier = (identifier != nullptr ? identifier : name)->text.substr(0, 255);
    if (version != nullptr) {
        block.version = version->text;
    }
    block.date = ModificationDate(data, xvsi_sys::SourcesOf(data).Root() + drive);
    if (relocated != nullptr && relocatable != nullptr) {
        // Only a real boolean false counts as kept in place. A string "false" or an integer 0
        // leaves this unset, and the relocated path is then used. If either relocation key is
        // missing, there is no tree line at all.
        const bool keptInPlace = relocatable->kind == xvsi_sys::PlistValue::Kind::Boolean &&
                                 relocatable->text == "false";
        if (!keptInPlace) {
            const std::string path = drive + relocated->text.substr(0, 255);
            block.tree = TreeLine(path, path);
        } else {
            // The default location is written as it stands, without the drive in front, unlike the
            // relocated path.
            const std::string path =
                defaultLocation != nullptr ? defaultLocation->text.substr(0, 255) : "";
            block.tree = TreeLine(path, path);
        }
    }
    WriteProductBlock(data, block);
}

// For receipts that say nothing of their vendor: the folder's name, with its extension, is matched
// against the maker's filter and then serves as identifier, version and build alike. The filter is
// loaded anew on each call.
void XVSI_FillQuarnelMacDataFromPlainBundlePropertyList(_XVSI_DATA* data,
                                                        const xvsi_sys::PlistDictionary& list,
                                                        const std::string& entryName,
                                                        const std::string& receipt,
                                                        const std::string& drive) {
    CSWFilter filter;
    if (filter.InitSWFilter(kMakerFilter) != 0) {
        DoWriteError(data, "Did not find the QuarnelSWFilter.txt file.\n");
        return;
    }
    if (!filter.InSWFilter(entryName)) {
        return;
    }
    ProductBlock block;
    block.identifier = entryName;
    block.version = entryName;
    block.build = entryName;
    // The receipt's own date: the entry in its receipts folder, wherever the caller runs.
    block.date = ModificationDate(data, receipt);
    if (const xvsi_sys::PlistValue* relocated = Find(list, "IFPkgRelocatedPath")) {
        const std::string path = drive + relocated->text.substr(0, 255);
        block.tree = TreeLine(path, path);
    }
    WriteProductBlock(data, block);
}

// Gives std::sort the strict order it needs, as equal names compare false both ways. memcmp takes
// bytes as unsigned, so "Zed" sorts before "abc" and non-ASCII UTF-8 names follow the ASCII ones.
// For "quarnel" and "quarnel-rip" the first 7 bytes agree, and 7 < 11 puts "quarnel" first.
bool CSortProdInfo::operator()(const TProdInfo& a, const TProdInfo& b) const {
    const std::size_t shorter = std::min(a.name.size(), b.name.size());
    const int order = std::memcmp(a.name.data(), b.name.data(), shorter);
    return order != 0 ? order < 0 : a.name.size() < b.name.size();
}

// When no row matches, the loop stops on the null row and returns its category, so the result is
// never null. "quarnel-editor-lang" fails the exact rows, then agrees with the 15 characters of
// "quarnel-editor-" and yields EDITOR. The identifier itself must not be null.
const char* _XVCategory(const char* identifier) {
    const CategoryRow* row = kCategories;
    for (; row->pattern != nullptr; ++row) {
        const std::size_t length = std::strlen(row->pattern);
        if (row->prefix ? std::strncmp(identifier, row->pattern, length) == 0
                        : std::strcmp(identifier, row->pattern) == 0) {
            break;
        }
    }
    return row->category;
}

// Writes a block from a package dictionary, or nothing when "pkgid" or "install-location" is
// missing. The version, date and tree each depend on their own key.
void XVSI_FillQuarnelMacDataFromFlatPropertyList(_XVSI_DATA* data,
                                                 const xvsi_sys::PlistDictionary& list) {
    using Kind = xvsi_sys::PlistValue::Kind;
    const xvsi_sys::PlistValue* location = Find(list, "install-location");
    const xvsi_sys::PlistValue* time = Find(list, "install-time");
    const xvsi_sys::PlistValue* version = Find(list, "pkg-version");
    const xvsi_sys::PlistValue* id = Find(list, "pkgid");
    const xvsi_sys::PlistValue* volume = Find(list, "volume");
    if (id == nullptr || location == nullptr) {
        return;
    }
    ProductBlock block;
    block.identifier = id->text.substr(0, 255);
    if (version != nullptr) {
        block.version = version->text.substr(0, 255);
    }
    // Zero stands for "no time known", whether the key is missing, is not an integer or does not
    // begin with a number; the installed date is then left out.
    const long long installTime =
        time != nullptr && time->kind == Kind::Integer ? std::atoll(time->text.c_str()) : 0;
    if (installTime != 0) {
        const xvsi_sys::Sources& sources = xvsi_sys::SourcesOf(data);
        std::tm local{};
        sources.LocalTime(static_cast<std::time_t>(installTime), local);
        char text[64];
        // %e pads the day with a space, so the fifth reads "Mon Jan  5 14:03:02 2026". This
        // differs from the receipts' form in ModificationDate.
        std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
        block.date = text;
    }
    if (volume != nullptr) {
        std::string volumeText = volume->text.substr(0, 255);
        // Exactly one slash is ensured before the location: "/data" with "./" gives "/data/./",
        // which WriteProductBlock shortens to "/data/". An empty volume becomes "/".
        if (volumeText.empty() || volumeText.back() != '/') {
            volumeText += '/';
        }
        const std::string path = Escaped(volumeText + location->text);
        block.tree = "<tree name=\"" + path + "\">" + path + "</tree>\n";
    }
    WriteProductBlock(data, block);
}

namespace xvsi_sys {

// Checks the part before the first colon, then the architecture if there is one. No slash can
// pass, and a leading dot is refused, so an accepted name stays a single path component. "libc6"
// and "libc6:amd64" pass; "a", "Libc6", "libc6:" and "libc6:a:b" fail.
bool IsPackageName(const std::string& name) {
    const std::size_t colon = name.find(':');
    const std::string package = name.substr(0, colon);
    const auto lowerOrDigit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (package.size() < 2 || !lowerOrDigit(package[0])) {
        return false;
    }
    for (const char c : package) {
        if (!lowerOrDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    if (colon == std::string::npos) {
        return true;
    }
    const std::string architecture = name.substr(colon + 1);
    return !architecture.empty() &&
           std::all_of(architecture.begin(), architecture.end(),
                       [&](char c) { return lowerOrDigit(c) || c == '-'; });
}

// Appends the admitted packages first and the admitted desktop entries after them, without
// merging, so software known to both may appear twice. Without the filter file it reports the
// error and appends nothing. The listing's code is not looked at here, so a failed listing still
// leaves the desktop entries.
void CaptureProductInfos(_XVSI_DATA* data, std::vector<TProdInfo>& products) {
    CSWFilter filter;
    if (filter.InitSWFilter(kSoftwareFilter) != 0) {
        DoWriteError(data, "Did not find the SWFilter.txt file.\n");
        return;
    }
    const Sources& sources = SourcesOf(data);
    int code = 0;
    for (auto& [name, version] : PackageLines(PackageListing(data, code))) {
        if (filter.InSWFilter(name)) {
            products.push_back({name.substr(0, 255), version.substr(0, 255), "", "", "", ""});
        }
    }
    for (std::string& name : DesktopEntryNames(sources.Root() + "/usr/share/applications")) {
        if (filter.InSWFilter(name)) {
            products.push_back({std::move(name), "", "", "", "", ""});
        }
    }
    filter.FreeSWFilter();
}

// Writes the receipts' blocks first, then those of the packages. The filter file is loaded as a
// gate: without it the result is -1 and neither group is written. A listing that cannot be run is
// reported, but the result is 0 and the receipts' blocks stand.
int XVSI_FillQuarnelMacData(_XVSI_DATA* data) {
    CSWFilter filter;
    if (filter.InitSWFilter(kMakerFilter) != 0) {
        DoWriteError(data, "Did not find the QuarnelSWFilter.txt file.\n");
        return -1;
    }
    FillFromReceipts(data);
    const Sources& sources = SourcesOf(data);
    int code = 0;
    const std::vector<std::pair<std::string, std::string>> packages =
        PackageLines(PackageListing(data, code));
    if (code != 0) {
        DoWriteErrorF(data, "ERROR - Could not execute: %s\n",
                      Joined(ListingCommand(sources)).c_str());
        return 0;
    }
    // The output follows the order of the patterns, and within each the order of the listing. A
    // name cannot match both patterns, as they start with different letters, so no listed line is
    // written twice.
    for (const char* pattern : kPackagePatterns) {
        for (const auto& [name, version] : packages) {
            if (fnmatch(pattern, name.c_str(), 0) != 0) {
                continue;
            }
            // Only a well-formed package name reaches a path of the package database.
            if (!IsPackageName(name)) {
                continue;
            }
            PlistDictionary list;
            // Each package is dressed up as a receipt dictionary so that the flat writer can
            // handle it. The fixed location and volume make its tree line read "/".
            list["pkgid"] = {PlistValue::Kind::String, name};
            list["install-location"] = {PlistValue::Kind::String, "./"};
            list["volume"] = {PlistValue::Kind::String, "/"};
            if (!version.empty()) {
                list["pkg-version"] = {PlistValue::Kind::String, version};
            }
            struct stat info {};
            // The modification time of the package's file list stands in for the install time. If
            // that file cannot be found, the key stays out and the block has no installed date.
            if (stat((sources.Root() + "/var/lib/dpkg/info/" + name + ".list").c_str(), &info) ==
                0) {
                list["install-time"] = {PlistValue::Kind::Integer,
                                        std::to_string(static_cast<long long>(info.st_mtime))};
            }
            XVSI_FillQuarnelMacDataFromFlatPropertyList(data, list);
        }
    }
    return 0;
}

}  // namespace xvsi_sys

int XVSI_FillSoftwareData(_XVSI_DATA* data) {
    DoWriteLine(data, 0, "<osservices>\n");
    DoWriteLine(data, 0, "</osservices>\n");
    DoWriteLine(data, 0, "<othersw>\n");
    std::vector<TProdInfo> products;
    xvsi_sys::CaptureProductInfos(data, products);
    // std::sort does not keep the order of equal elements, so which of two entries with the same
    // name comes first is not fixed.
    std::sort(products.begin(), products.end(), CSortProdInfo());
    for (const TProdInfo& product : products) {
        DoWriteLineF(data, 2, "<swcomponent name=\"%s\">\n", Escaped(product.name).c_str());
        DoWriteLine(data, 4, "<installstatus>Installed</installstatus>\n");
        DoWriteLineF(data, 4, "<versionnumber>%s</versionnumber>\n",
                     Escaped(product.version).c_str());
        if (!product.publisher.empty()) {
            DoWriteLineF(data, 4, "<publisher>%s</publisher>\n",
                         Escaped(product.publisher).c_str());
        }
        if (!product.comment.empty()) {
            DoWriteLineF(data, 4, "<comment>%s</comment>\n", Escaped(product.comment).c_str());
        }
        DoWriteLine(data, 2, "</swcomponent>\n");
    }
    DoWriteLine(data, 0, "</othersw>\n");
    return 0;
}

// The inner result is dropped on purpose of the layout: even when the maker's filter file is
// missing, both tags are written and the section is merely empty.
int XVSI_FillXVData(_XVSI_DATA* data) {
    DoWriteLine(data, 0, "<xvsoftware>\n");
    xvsi_sys::XVSI_FillQuarnelMacData(data);
    DoWriteLine(data, 0, "</xvsoftware>\n");
    return 0;
}
