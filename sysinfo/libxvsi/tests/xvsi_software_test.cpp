/*
 * Checks the software part of the report, from single rules up to whole collections. The first
 * tests feed filter lines, product names, package names and property lists straight to the
 * functions that judge or print them. Inventory then runs a collection against a scripted
 * dpkg-query and some desktop entries, and Receipts against property lists on a mounted drive;
 * both compare complete sections of the report. File times and the time zone offset are pinned
 * wherever a date is compared, since install dates are taken from file times or from the property
 * list.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "xvsi.h"
#include "xvsi_data.h"
#include "xvsi_fixture.h"
#include "xvsi_software.h"
#include "xvsi_swfilter.h"

using xvsi_test::FixtureSources;
using xvsi_test::FixtureTree;
using xvsi_test::Handle;
using xvsi_test::ScopedEnv;
using xvsi_test::Section;

namespace {

// Reads the text through a memory stream, so no file is needed. The const_cast does no harm
// because the stream is opened for reading only, and the text has to stay alive until fclose.
CSWFilter FilterOf(const std::string& text) {
    CSWFilter filter;
    std::FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    filter.ReadLines(file);
    std::fclose(file);
    return filter;
}

struct FilterCase {
    const char* name;
    std::string file;
    std::vector<std::string> admitted;
    std::vector<std::string> refused;
};

class Filter : public testing::TestWithParam<FilterCase> {};

TEST_P(Filter, AdmitsWholeWordsOnly) {
    const CSWFilter filter = FilterOf(GetParam().file);
    for (const std::string& name : GetParam().admitted) {
        EXPECT_TRUE(filter.InSWFilter(name)) << name;
    }
    for (const std::string& name : GetParam().refused) {
        EXPECT_FALSE(filter.InSWFilter(name)) << name;
    }
}

// Two bare words are two patterns, and both have to be found as whole words, so "Bigger Tool"
// fails on "Big"; quotes make one pattern with its blank. Only the first occurrence is looked at:
// in "abc ab" it is followed by c, and the whole word behind it does not help. What follows the
// keyword's letters directly is a pattern too, so "matchx a" asks for x and a. A keyword counts
// only at the start of its line, and text after the second pattern is ignored, as "TWO x y" shows.
INSTANTIATE_TEST_SUITE_P(
    Files, Filter,
    testing::Values(
        FilterCase{"matchall_stops_reading", "MATCHALL\nmatch Never\n", {"anything", ""}, {}},
        FilterCase{"ignore_case", "matchic Foo\n", {"foo bar", "FOO", "a foo"}, {"foobar", "fo"}},
        FilterCase{"case_kept", "match Foo\n", {"Foo", "Foo Bar"}, {"foo", "FOO"}},
        FilterCase{"two_patterns",
                   "match Big Tool\n",
                   {"Big Tool Pro", "Big Tool"},
                   {"Big Toolkit", "Bigger Tool", "Big"}},
        FilterCase{"quoted_keeps_blanks", "match \"Big Tool\"\n", {"Big Tool"}, {"Big Toolkit"}},
        FilterCase{"only_first_occurrence", "match ab\n", {"ab x"}, {"abc ab"}},
        FilterCase{"keyword_glued_to_pattern", "matchx a\n", {"x a"}, {"x", "a"}},
        FilterCase{"comments_blanks_and_others",
                   "# match Hidden\n; match Also\n match Indented\nsomething\n\tmatch Tab\n",
                   {},
                   {"Hidden", "Also", "Indented", "Tab"}},
        FilterCase{"empty_file", "", {}, {"a"}},
        FilterCase{"second_of_several",
                   "match One\r\nmatchic two  \"x y\" ignored\n",
                   {"One", "TWO x y"},
                   {"two", "x y"}},
        // A comment of 254 characters ends where the reader's piece ends; the rest of its
        // line is read as a line of its own.
        FilterCase{
            "long_line_splits", "# " + std::string(252, 'x') + "match Tail\n", {"Tail"}, {"x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Capitals come before small letters, as E is 69, Z is 90 and e is 101, and a name comes before a
// longer one that begins with it. A comparison by locale or without case would put "editor" next
// to "Editor".
TEST(Products, SortByteWiseShorterFirst) {
    std::vector<TProdInfo> products;
    for (const char* name : {"Zeta", "editor", "Editor Pro", "Editor"}) {
        products.push_back({name, "", "", "", "", ""});
    }
    std::sort(products.begin(), products.end(), CSortProdInfo());
    std::vector<std::string> names;
    for (const TProdInfo& product : products) {
        names.push_back(product.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Editor", "Editor Pro", "Zeta", "editor"}));
}

// A longer name that begins like a listed one gets the same category, as quarnel-rip-x does. Case
// counts, and a name that stops short, such as quarnel-ri, falls through to OTHER.
TEST(Category, FirstMatchingRowWins) {
    EXPECT_STREQ(_XVCategory("quarnel-editor"), "EDITOR");
    EXPECT_STREQ(_XVCategory("quarnel-editor-extras"), "EDITOR");
    EXPECT_STREQ(_XVCategory("quarnel-server"), "SERVER");
    EXPECT_STREQ(_XVCategory("quarnel-server-cluster"), "SERVER");
    EXPECT_STREQ(_XVCategory("quarnel-rip-pro"), "RIP");
    EXPECT_STREQ(_XVCategory("quarnel-rip-x"), "RIP");
    EXPECT_STREQ(_XVCategory("Quarnel-rip"), "OTHER");
    EXPECT_STREQ(_XVCategory("quarnel-ri"), "OTHER");
    EXPECT_STREQ(_XVCategory(""), "OTHER");
}

struct FlatCase {
    const char* name;
    xvsi_sys::PlistDictionary list;
    std::string block;
};

// Text and Number carry their value as a string in either case and differ only in the kind, which
// decides whether an install time is accepted.
xvsi_sys::PlistValue Text(const std::string& text) {
    return {xvsi_sys::PlistValue::Kind::String, text};
}
xvsi_sys::PlistValue Number(const std::string& text) {
    return {xvsi_sys::PlistValue::Kind::Integer, text};
}

class FlatList : public testing::TestWithParam<FlatCase> {};

TEST_P(FlatList, WritesOneProductBlock) {
    FixtureTree tree;
    FixtureSources sources(tree);
    // Without an offset the install time prints as GMT: 1767225600 reads Thu Jan 1 00:00:00 2026.
    sources.gmtOffset = 0;
    Handle handle(&sources);
    XVSI_FillQuarnelMacDataFromFlatPropertyList(handle.data(), GetParam().list);
    EXPECT_EQ(handle.Report(), GetParam().block);
}

// The folder is the volume and the location joined, with "./" dropped: "/" and "./Applications"
// give /Applications, "/mnt" and "o&p" give /mnt/o&p, escaped both in the attribute and in the
// text. An install time of kind String prints no kitinstalled line, and without a volume there is
// no tree line. A missing version leaves out the opening and the closing version tag together,
// which keeps the block balanced. Without an id or a location nothing is written at all.
INSTANTIATE_TEST_SUITE_P(
    Packages, FlatList,
    testing::Values(FlatCase{"complete",
                             {{"pkgid", Text("quarnel-rip")},
                              {"pkg-version", Text("2.1-1")},
                              {"install-location", Text("./Applications")},
                              {"install-time", Number("1767225600")},
                              {"volume", Text("/")}},
                             "  <product ident=\"quarnel-rip\">\n"
                             "    <version ident=\"2.1-1\">\n"
                             "      <bp>\n"
                             "        <prodname>quarnel-rip</prodname>\n"
                             "        <category>RIP</category>\n"
                             "        <kitident>quarnel-rip</kitident>\n"
                             "        <build></build>\n"
                             "        <kitdate></kitdate>\n"
                             "        <kitinstalled>Thu Jan  1 00:00:00 2026</kitinstalled>\n"
                             "        <tree name=\"/Applications\">/Applications</tree>\n"
                             "      </bp>\n"
                             "      <productinfo/>\n"
                             "    </version>\n"
                             "  </product>\n"},
                    FlatCase{"no_time_no_volume",
                             {{"pkgid", Text("x")},
                              {"pkg-version", Text("1")},
                              {"install-location", Text("opt")},
                              {"install-time", Text("12")}},
                             "  <product ident=\"x\">\n"
                             "    <version ident=\"1\">\n"
                             "      <bp>\n"
                             "        <prodname>x</prodname>\n"
                             "        <category>OTHER</category>\n"
                             "        <kitident>x</kitident>\n"
                             "        <build></build>\n"
                             "        <kitdate></kitdate>\n"
                             "      </bp>\n"
                             "      <productinfo/>\n"
                             "    </version>\n"
                             "  </product>\n"},
                    FlatCase{"no_version_stays_well_formed",
                             {{"pkgid", Text("a<b")},
                              {"install-location", Text("o&p")},
                              {"volume", Text("/mnt")}},
                             "  <product ident=\"a&lt;b\">\n"
                             "      <bp>\n"
                             "        <prodname>a&lt;b</prodname>\n"
                             "        <category>OTHER</category>\n"
                             "        <kitident>a&lt;b</kitident>\n"
                             "        <build></build>\n"
                             "        <kitdate></kitdate>\n"
                             "        <tree name=\"/mnt/o&amp;p\">/mnt/o&amp;p</tree>\n"
                             "      </bp>\n"
                             "      <productinfo/>\n"
                             "  </product>\n"},
                    FlatCase{"no_location", {{"pkgid", Text("x")}}, ""},
                    FlatCase{"no_id", {{"install-location", Text("x")}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A name needs at least two characters, starts with a small letter or digit in the cases here, and
// may carry an architecture in small letters after a colon. Slashes have to be refused because a
// package name becomes part of the path of its .list file, and "../" would lead out of that
// folder.
TEST(PackageName, OnlyDebianNames) {
    for (const char* good : {"libc6", "g++-12", "libfoo1.2+dfsg", "libc6:amd64", "quarnel-rip"}) {
        EXPECT_TRUE(xvsi_sys::IsPackageName(good)) << good;
    }
    for (const char* bad :
         {"", "a", "Upper", "-lead", "../../etc/passwd", "a b", "a\"$(id)", "a:", "a:AMD", "a/b"}) {
        EXPECT_FALSE(xvsi_sys::IsPackageName(bad)) << bad;
    }
}

// A package database that lists one package of the maker, one with a hostile name, and some
// other software; three desktop entries.
class Inventory : public testing::Test {
  protected:
    Inventory() : sources(tree) {
        // The first filter admits Editor and quarnel-editor without regard to case, and leaves out
        // libc6, which the package list holds as well.
        tree.Write("Resources/SWFilter.txt",
                   "matchic editor\nmatch Viewer\nmatch a\"b\nmatch curl\n");
        tree.Write("Resources/QuarnelSWFilter.txt", "# present\n");
        // Records every argument vector, one argument a line, then answers like dpkg-query.
        tree.Script("bin/dpkg-query",
                    "printf '%s\\n' \"$#\" \"$@\" >> " + tree.Path("calls") +
                        "\n"
                        "printf 'curl\\t7.88.1-10\\nlibc6\\t2.36-9\\nEditor\\t1<2>\\n"
                        "a\"b\\t\\nquarnel-editor\\t3.0-1\\nquarnel-../../x\\t1\\n'\n"
                        "printf 'quarnel\"$(touch " +
                        tree.Path("ran") + ")\\t1\\n'\n");
        // The package's install time is the modification time of this list file, so it is set to a
        // known moment after the file is written.
        tree.Write("var/lib/dpkg/info/quarnel-editor.list", "/.\n");
        struct utimbuf times {
            1767225600, 1767225600
        };
        utime(tree.Path("var/lib/dpkg/info/quarnel-editor.list").c_str(), &times);
        // Only the plain Name key of the [Desktop Entry] group may count: the action's name comes
        // earlier in the file, and the German one stands right before it.
        tree.Write("usr/share/applications/viewer.desktop",
                   "[Desktop Action x]\nName=Not me\n[Desktop Entry]\nType=Application\n"
                   "Name[de]=Betrachter\nName=Viewer\n");
        tree.Write("usr/share/applications/other.desktop", "[Desktop Entry]\nName=Other\n");
        tree.Write("usr/share/applications/notes.txt", "[Desktop Entry]\nName=Viewer\n");
        sources.gmtOffset = 0;
    }

    // The text belongs to the handle, which ends on return; the result is copied into the returned
    // string before that. The errors are saved in a member for the same reason.
    std::string Collect(int& result) {
        Handle handle(&sources);
        char* text = nullptr;
        int length = 0;
        result = XVSI_GetSysInformation(handle.get(), 0, &text, &length);
        errors = handle.Errors();
        return text == nullptr ? "" : text;
    }

    // The script writes the argument count and then one argument a line. If it never ran there is
    // no file, and the list is empty.
    std::vector<std::string> Calls() const {
        std::ifstream in(tree.Path("calls"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    FixtureTree tree;
    FixtureSources sources;
    ScopedEnv program{"QZ_PROG_XVSIS_V010", tree.Path("bin")};
    std::string errors;
};

// Packages and desktop entries come out as one list in byte order, so the capitals E and V stand
// before a, c and q. A desktop entry has no version and prints an empty element, as does a package
// whose version column is empty.
TEST_F(Inventory, OtherSoftware) {
    int result = 0;
    const std::string report = Collect(result);
    EXPECT_EQ(Section(report, "othersw"),
              "<othersw>\n"
              "  <swcomponent name=\"Editor\">\n"
              "    <installstatus>Installed</installstatus>\n"
              "    <versionnumber>1&lt;2&gt;</versionnumber>\n"
              "  </swcomponent>\n"
              "  <swcomponent name=\"Viewer\">\n"
              "    <installstatus>Installed</installstatus>\n"
              "    <versionnumber></versionnumber>\n"
              "  </swcomponent>\n"
              "  <swcomponent name=\"a&quot;b\">\n"
              "    <installstatus>Installed</installstatus>\n"
              "    <versionnumber></versionnumber>\n"
              "  </swcomponent>\n"
              "  <swcomponent name=\"curl\">\n"
              "    <installstatus>Installed</installstatus>\n"
              "    <versionnumber>7.88.1-10</versionnumber>\n"
              "  </swcomponent>\n"
              "  <swcomponent name=\"quarnel-editor\">\n"
              "    <installstatus>Installed</installstatus>\n"
              "    <versionnumber>3.0-1</versionnumber>\n"
              "  </swcomponent>\n"
              "</othersw>\n");
    EXPECT_NE(report.find("<osservices>\n</osservices>\n<othersw>\n"), std::string::npos);
}

// The listing holds three names that begin with quarnel, but only the one that is a valid package
// name is reported.
TEST_F(Inventory, MakersPackagesAndTheirArguments) {
    int result = 0;
    const std::string report = Collect(result);
    EXPECT_EQ(Section(report, "xvsoftware"),
              "<xvsoftware>\n"
              "  <product ident=\"quarnel-editor\">\n"
              "    <version ident=\"3.0-1\">\n"
              "      <bp>\n"
              "        <prodname>quarnel-editor</prodname>\n"
              "        <category>EDITOR</category>\n"
              "        <kitident>quarnel-editor</kitident>\n"
              "        <build></build>\n"
              "        <kitdate></kitdate>\n"
              "        <kitinstalled>Thu Jan  1 00:00:00 2026</kitinstalled>\n"
              "        <tree name=\"/\">/</tree>\n"
              "      </bp>\n"
              "      <productinfo/>\n"
              "    </version>\n"
              "  </product>\n"
              "</xvsoftware>\n");
    // The script prints the touch command as plain text. The file would exist only if a shell had
    // later expanded the name.
    EXPECT_FALSE(std::filesystem::exists(tree.Path("ran")));
    // The argument itself ends in a line feed and the script adds another, which gives the empty
    // last entry in the recorded calls. A second run of the program would append its own count and
    // arguments and fail the comparison.
    const std::string format = "${Package}\t${Version}";
    // One listing serves both sections; its format reaches the program as one argument.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"3", "-W", "-f", format, ""}));
}

// Without its filter file a section stays empty but is still written, and the result is 1 although
// the packages were listed.
TEST_F(Inventory, MissingFilterFiles) {
    std::filesystem::remove(tree.Path("Resources/SWFilter.txt"));
    std::filesystem::remove(tree.Path("Resources/QuarnelSWFilter.txt"));
    int result = 0;
    const std::string report = Collect(result);
    EXPECT_EQ(result, 1);
    EXPECT_NE(report.find("<othersw>\n</othersw>\n<xvsoftware>\n</xvsoftware>\n"),
              std::string::npos);
    const std::string expected =
        "Did not find the SWFilter.txt file.\nDid not find the QuarnelSWFilter.txt file.\n";
    // Only the end of the error text is compared. The size is asserted first because the
    // subtraction below would wrap around on a shorter text and make substr throw.
    ASSERT_GE(errors.size(), expected.size());
    EXPECT_EQ(errors.substr(errors.size() - expected.size()), expected);
}

// The complete error text is compared, so the failure has to be reported once even though two
// sections use the listing. The message repeats the command line; one of its two closing line
// feeds belongs to the format argument.
TEST_F(Inventory, PackageDatabaseThatCannotRun) {
    std::filesystem::remove(tree.Path("bin/dpkg-query"));
    int result = 0;
    const std::string report = Collect(result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(errors, "ERROR - Could not execute: " + tree.Path("bin/dpkg-query") +
                          " -W -f ${Package}\t${Version}\n\n");
}

}  // namespace

namespace {

std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
           "</dict>\n</plist>\n";
}

// Installer receipts on a fixed drive: one of the maker's with a get-info text, one of another
// vendor, one plain receipt that the maker's filter admits, and a file that only looks like one.
class Receipts : public testing::Test {
  protected:
    Receipts() : sources(tree) {
        tree.Write("Resources/SWFilter.txt", "# none\n");
        tree.Write("Resources/QuarnelSWFilter.txt", "match QuarnelRip.PKG\n");
        tree.Script("bin/dpkg-query", "exit 0\n");
        // Only /home is a local disk here, so receipts are looked for under home in the tree; proc
        // is not a disk file system.
        tree.Write("proc/self/mounts", "/dev/sda1 /home ext4 rw 0 0\nproc /proc proc rw 0 0\n");
        const std::string receipts = "home/Library/Receipts/";
        // This folder has no line in the maker's filter and is still reported. Its relocatable
        // flag is false, so the default location has to win over the relocated path /x.
        tree.Write(receipts + "QuarnelEditor.pkg/Contents/Info.plist",
                   Plist("<key>CFBundleGetInfoString</key><string>Editor 3, Tovrin</string>\n"
                         "<key>CFBundleName</key><string>Editor</string>\n"
                         "<key>CFBundleIdentifier</key><string>com.quarnel.editor</string>\n"
                         "<key>CFBundleShortVersionString</key><string>3.0</string>\n"
                         "<key>IFPkgFlagRelocatable</key><false/>\n"
                         "<key>IFPkgRelocatedPath</key><string>/x</string>\n"
                         "<key>IFPkgFlagDefaultLocation</key>"
                         "<string>/Applications/./Editor</string>\n"));
        tree.Write(receipts + "Other.pkg/Contents/Info.plist",
                   Plist("<key>CFBundleGetInfoString</key><string>by someone</string>\n"
                         "<key>CFBundleName</key><string>Other</string>\n"));
        tree.Write(receipts + "QuarnelRip.PKG/Contents/Info.plist",
                   Plist("<key>IFPkgRelocatedPath</key><string>/opt/r&amp;p</string>\n"));
        tree.Write(receipts + "notafolder.pkg", "");
        // Folder times are set last, because creating entries inside a folder changes its time.
        // Forty days after January 1 is February 10, a Tuesday, and that is what this receipt
        // reports. The editor's receipt is not stamped; its date comes out as that of home.
        Touch(receipts + "QuarnelRip.PKG", 1767225600 + 86400 * 40);
        Touch("home", 1767225600);
        sources.gmtOffset = 0;
    }
    // Sets the access and the modification time alike, to whole seconds.
    void Touch(const std::string& relative, std::time_t when) {
        struct utimbuf times {
            when, when
        };
        utime(tree.Path(relative).c_str(), &times);
    }

    FixtureTree tree;
    FixtureSources sources;
    ScopedEnv program{"QZ_PROG_XVSIS_V010", tree.Path("bin")};
};

// The bundle identifier is preferred to the bundle name for the editor. The second receipt has
// neither, nor a version, so its folder name stands in for the ident, the version and the build.
// Its relocated path is put under the drive, giving /home/opt/r&p, while the editor's default
// location is printed without the drive and with "/./" reduced to "/".
TEST_F(Receipts, MakersReceipts) {
    Handle handle(&sources);
    char* text = nullptr;
    int length = 0;
    XVSI_GetSysInformation(handle.get(), 0, &text, &length);
    EXPECT_EQ(Section(text, "xvsoftware"),
              "<xvsoftware>\n"
              "  <product ident=\"com.quarnel.editor\">\n"
              "    <version ident=\"3.0\">\n"
              "      <bp>\n"
              "        <prodname>com.quarnel.editor</prodname>\n"
              "        <category>EDITOR</category>\n"
              "        <kitident>com.quarnel.editor</kitident>\n"
              "        <build></build>\n"
              "        <kitdate></kitdate>\n"
              "        <kitinstalled>001 Thu 01 00:00:00 2026</kitinstalled>\n"
              "        <tree name=\"/Applications/Editor\">/Applications/Editor</tree>\n"
              "      </bp>\n"
              "      <productinfo/>\n"
              "    </version>\n"
              "  </product>\n"
              "  <product ident=\"QuarnelRip.PKG\">\n"
              "    <version ident=\"QuarnelRip.PKG\">\n"
              "      <bp>\n"
              "        <prodname>QuarnelRip.PKG</prodname>\n"
              "        <category>OTHER</category>\n"
              "        <kitident>QuarnelRip.PKG</kitident>\n"
              "        <build>QuarnelRip.PKG</build>\n"
              "        <kitdate></kitdate>\n"
              "        <kitinstalled>010 Tue 10 00:00:00 2026</kitinstalled>\n"
              "        <tree name=\"/home/opt/r&amp;p\">/home/opt/r&amp;p</tree>\n"
              "      </bp>\n"
              "      <productinfo/>\n"
              "    </version>\n"
              "  </product>\n"
              "</xvsoftware>\n");
}

// Calls the writer directly with the drive as an argument. A true relocatable flag selects the
// relocated path, so /home and /srv/./q give /home/srv/q. Without an identifier the bundle name is
// used.
TEST_F(Receipts, RelocatedBundleOfTheMaker) {
    Handle handle(&sources);
    xvsi_sys::PlistDictionary list = {
        {"CFBundleGetInfoString", Text("(c) Quarnel IP Holding")},
        {"CFBundleName", Text("Server")},
        {"IFPkgFlagRelocatable", {xvsi_sys::PlistValue::Kind::Boolean, "true"}},
        {"IFPkgRelocatedPath", Text("/srv/./q")}};
    XVSI_FillQuarnelMacDataFromQUARNELBundlePropertyList(handle.data(), list, "/home");
    const std::string report = handle.Report();
    EXPECT_NE(report.find("  <product ident=\"Server\">\n      <bp>\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("        <tree name=\"/home/srv/q\">/home/srv/q</tree>\n"),
              std::string::npos)
        << report;
    // No version was given, so neither the opening nor the closing version tag may appear, and bp
    // follows the product line directly.
    EXPECT_EQ(report.find("version"), std::string::npos);
}

}  // namespace
