/*
 * These tests pin down percent coding, the parts and forms of a Uri, relative and absolute
 * resolution, and the mapping of local paths to server URLs. Most of them run a table of literal
 * inputs and expected outputs through one function and stream the input into the failure message.
 * The tests of absolute paths depend on the mount table, which the process reads from replaceable
 * sources. They therefore point mountInfo at a file in a temporary tree, run their cases, and put
 * the saved sources back so that later tests see the real ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ExtraBoostFilesystem/URIs.h"
#include "qz_volumes.h"

#include "ebf_test_support.h"

namespace fs = boost::filesystem;
using ExtraBoostFilesystem::Uri;

namespace {

// Both texts are C strings, so a case cannot hold a NUL byte.
struct CodingCase {
    const char* input;
    const char* output;
};

// The function pointer type also selects the overload: ToPercentEncoding takes a path as well, and
// only the std::string form fits this parameter.
void ExpectCoding(std::string (*code)(const std::string&), const std::vector<CodingCase>& cases,
                  const char* name) {
    for (const CodingCase& c : cases) {
        EXPECT_EQ(code(c.input), c.output) << name << " of «" << c.input << "»";
    }
}

// The component encoder leaves letters, digits and "-._~" alone and escapes byte by byte, so ü
// (two UTF-8 bytes) becomes %C3%BC and a byte that is not valid UTF-8 still becomes %FF.
TEST(PercentEncoding, ComponentAndStringEncoders) {
    ExpectCoding(ExtraBoostFilesystem::ComponentToPercentEncoding,
                 {{"a b/ü~", "a%20b%2F%C3%BC~"},
                  {"AZaz09-._~", "AZaz09-._~"},
                  {"user@host:1", "user%40host%3A1"},
                  {"%+?#&=", "%25%2B%3F%23%26%3D"},
                  {"", ""},
                  {"\x7f\xff", "%7F%FF"}},
                 "component");
    // The string encoder differs in keeping "@" and ":", but it still escapes the slash, so it
    // suits one segment and not a whole path.
    ExpectCoding(ExtraBoostFilesystem::StringToPercentEncoding,
                 {{"user@host:1", "user@host:1"}, {"a b/c", "a%20b%2Fc"}}, "string");
}

// The first "@" ends the user info and the first ":" after it starts the port; these two stay, and
// further ones are data. In "us er:pw@host:1" the colon before the "@" is therefore escaped, and
// in "h:1:2" the second colon is.
TEST(PercentEncoding, AuthorityEncoder) {
    ExpectCoding(ExtraBoostFilesystem::AuthorityToPercentEncoding,
                 {{"my host:445", "my%20host:445"},
                  {"us er:pw@host:1", "us%20er%3Apw@host:1"},
                  {"user@", "user@"},
                  {"host", "host"},
                  {"a@b@c", "a@b%40c"},
                  {"h:1:2", "h:1%3A2"},
                  {"", ""}},
                 "authority");
}

// Bad input is returned, not rejected. One malformed escape leaves the whole text undecoded, which
// is why "a%41%4" keeps its good %41, while "%%" reads as one percent sign. A plus sign is not a
// blank here, and hex digits count in either case.
TEST(PercentEncoding, Decoder) {
    ExpectCoding(ExtraBoostFilesystem::StringFromPercentEncoding,
                 {{"100%25", "100%"},
                  {"a%%b", "a%b"},
                  {"a%4", "a%4"},
                  {"a%zz", "a%zz"},
                  {"a%41%4", "a%41%4"},
                  {"%4g", "%4g"},
                  {"%", "%"},
                  {"a+b", "a+b"},
                  {"%c3%bc%C3%BC", "üü"},
                  {"%2F", "/"}},
                 "decoder");
}

// The whole-text encoder copies the prefix up to "://", encodes the authority by its own rule and
// then encodes each path segment separately. Slashes, including doubled and trailing ones, survive
// as separators, while the colon in "u:p@h" is escaped.
TEST(PercentEncoding, WholeTextEncoderAndDecoder) {
    ExpectCoding(ExtraBoostFilesystem::ToPercentEncoding,
                 {{"smb://h/s h/ä", "smb://h/s%20h/%C3%A4"},
                  {"smb://", "smb://"},
                  {"smb://my host:445", "smb://my%20host:445"},
                  {"smb://u:p@h/a//b/", "smb://u%3Ap@h/a//b/"},
                  {"/Users/a b", "/Users/a%20b"},
                  {"a?b/c d://e f", "a?b/c d://e%20f"},  // the first "://" ends the prefix
                  {"", ""}},
                 "whole-text encoder");
    // Decoding also goes segment by segment, so the lone "%" in "/a%20b/%/c%41" does not stop its
    // neighbours from being decoded. It cannot be undone in general: a%2Fb turns into a/b, which
    // looks like two segments.
    ExpectCoding(ExtraBoostFilesystem::FromPercentEncoding,
                 {{"smb://h/a%2Fb/%zz", "smb://h/a/b/%zz"},
                  {"smb://", "smb://"},
                  {"smb://my%20host/x%20y", "smb://my host/x y"},
                  {"/a%20b/%/c%41", "/a b/%/cA"},
                  {"a%%b", "a%b"}},
                 "whole-text decoder");
    EXPECT_EQ(ExtraBoostFilesystem::ToPercentEncoding(fs::path("/tmp/a b")), "/tmp/a%20b");
}

// The accessors return the parts as written: escapes stay encoded and the host keeps its capitals.
TEST(UriValue, ComponentsAndValidity) {
    Uri const full("smb://us%20er:pw@Host.example:139/share/a%20b?q=1#frag");
    EXPECT_TRUE(full.is_valid());
    EXPECT_EQ(full.scheme(), "smb");
    EXPECT_EQ(full.user_info(), "us%20er:pw");
    EXPECT_EQ(full.host(), "Host.example");
    EXPECT_EQ(full.port(), "139");
    EXPECT_EQ(full.authority(), "us%20er:pw@Host.example:139");
    EXPECT_EQ(full.path(), "/share/a%20b");
    EXPECT_EQ(full.query(), "q=1");
    EXPECT_EQ(full.fragment(), "frag");

    // An authority that is there but empty gives an empty host and no port, and the URI counts as
    // local.
    Uri const file("file:///Users/x");
    EXPECT_EQ(file.host(), "");
    EXPECT_FALSE(file.port());
    EXPECT_TRUE(ExtraBoostFilesystem::IsLocalURI(file));

    // A relative reference is not valid as a Uri, yet its path can still be read.
    Uri const relative("./b.txt");
    EXPECT_FALSE(relative.is_valid());
    EXPECT_EQ(relative.path(), "./b.txt");
    EXPECT_FALSE(Uri("a b").is_valid());
    EXPECT_FALSE(Uri().is_valid());

    Uri grown("smb://h");
    grown.append("/s");
    EXPECT_EQ(grown.path(), "/s");
    EXPECT_FALSE(ExtraBoostFilesystem::IsLocalURI(grown));
    EXPECT_EQ(ExtraBoostFilesystem::SchemePrefix("mailto"), "mailto:");
}

// The name is the decoded last segment. The last dot splits it, but a leading dot does not start
// an extension, so ".profile" is all stem. A trailing dot gives the extension ".", and a trailing
// slash gives empty results throughout.
TEST(UriFileNames, DecodedNameStemAndExtension) {
    struct Case {
        const char* url;
        const char* name;
        const char* stem;
        const char* extension;
    };
    Case const cases[] = {
        {"smb://h/s/.profile", ".profile", ".profile", ""},
        {"smb://h/s/a.tar.gz", "a.tar.gz", "a.tar", ".gz"},
        {"smb://h/s/dir/", "", "", ""},
        {"smb://h", "", "", ""},
        {"smb://h/s/a%20b.txt", "a b.txt", "a b", ".txt"},
        {"smb://h/s/noext", "noext", "noext", ""},
        {"smb://h/s/x.", "x.", "x", "."},
    };
    for (const Case& c : cases) {
        boost::urls::url const url = ExtraBoostFilesystem::ToURL(Uri(c.url));
        EXPECT_EQ(ExtraBoostFilesystem::GetDecodedFileName(url), c.name) << c.url;
        EXPECT_EQ(ExtraBoostFilesystem::GetDecodedStem(url), c.stem) << c.url;
        EXPECT_EQ(ExtraBoostFilesystem::GetDecodedExtension(url), c.extension) << c.url;
    }
    // Text that does not parse gives an empty URL, not an exception.
    EXPECT_TRUE(ExtraBoostFilesystem::ToURL(Uri("a b %")).empty());
}

// Calls `operation` and expects a URIException that holds `thrown`.
template <typename Operation>
void ExpectURIException(Operation operation, const std::string& thrown,
                        const std::string& context) {
    // Returning normally is a failure too. An exception of another type is not caught here and is
    // left to the test framework to report.
    try {
        operation();
        ADD_FAILURE() << context << " did not throw";
    } catch (const ExtraBoostFilesystem::URIException& e) {
        EXPECT_EQ(e.GetURI().string(), thrown) << context;
    }
}

// The authority, port included, and the first path segment (the share) must agree, or no relative
// form exists. From the base, its folder counts and not its file: against /s/d/e/k/g.txt the
// common folder of /s/d/f.txt is /s/d, two folders (e and k) remain, and the result is
// "../../f.txt". With nothing to climb, the result starts with "./".
TEST(RelativeUris, MakeRelative) {
    struct Case {
        const char* uri;
        const char* base;
        const char* relative;  // nullptr: URIException
    };
    Case const cases[] = {
        {"smb://h/s/d/f.txt", "smb://h/s/d/g.txt", "./f.txt"},
        {"smb://h/s/d/f.txt", "smb://h/s/d/e/g.txt", "../f.txt"},
        {"smb://h/s/d/f.txt", "smb://h/s/d/e/k/g.txt", "../../f.txt"},
        {"smb://h/s/d/x/f.txt", "smb://h/s/d/g.txt", "./x/f.txt"},
        {"smb://h/s/d/a%2Fb", "smb://h/s/d/g.txt", "./a%2Fb"},
        {"afp://h/s/d/f.txt", "smb://h/s/d/g.txt", "./f.txt"},  // schemes are not compared
        {"smb://h/s/d/f.txt", "smb://h/t/g.txt", nullptr},      // another share
        {"smb://h/s/d/f.txt", "smb://other/s/d/g.txt", nullptr},
        {"smb://h:1/s/d/f.txt", "smb://h/s/d/g.txt", nullptr},  // another port
        {"./f.txt", "smb://h/s/g.txt", nullptr},
    };
    for (const Case& c : cases) {
        // The exception must carry the URI that was to be made relative, not the base.
        if (c.relative == nullptr) {
            ExpectURIException(
                [&c] { ExtraBoostFilesystem::MakeRelativeURI(Uri(c.uri), Uri(c.base)); }, c.uri,
                std::string(c.uri) + " against " + c.base);
            continue;
        }
        EXPECT_EQ(ExtraBoostFilesystem::MakeRelativeURI(Uri(c.uri), Uri(c.base)).string(),
                  c.relative)
            << c.uri << " against " << c.base;
    }
}

// The base loses its last segment, its query and its fragment before the reference is applied; a
// base ending in a slash is itself the folder. A text without "./" or "../" comes back unchanged,
// even with an empty base. From /share/a.txt the folder is /share, so "../../x" climbs one step
// too far and throws.
TEST(RelativeUris, MakeAbsoluteAndBack) {
    struct Case {
        const char* uri;
        const char* base;
        const char* absolute;  // nullptr: URIException for `thrown`
        const char* thrown;
    };
    Case const cases[] = {
        {"./b.txt", "smb://h/share/dir/a.txt", "smb://h/share/dir/b.txt", nullptr},
        {"../c.txt", "smb://h/share/dir/a.txt", "smb://h/share/c.txt", nullptr},
        {"./x/y", "smb://u@h:1/share/dir/a.txt?q#f", "smb://u@h:1/share/dir/x/y", nullptr},
        {"./a%2Fb", "smb://h/share/dir/", "smb://h/share/dir/a%2Fb", nullptr},
        {"b.txt", "", "b.txt", nullptr},
        {"../../x", "smb://h/share/a.txt", nullptr, "../../x"},
        {"./x", "", nullptr, ""},
        {"./x", "./base", nullptr, "./base"},
    };
    for (const Case& c : cases) {
        // The URI inside the exception tells which argument was at fault: the reference when it
        // climbs too far, the base when that is not a valid URI.
        if (c.absolute == nullptr) {
            ExpectURIException(
                [&c] { ExtraBoostFilesystem::MakeAbsoluteURI(Uri(c.uri), Uri(c.base)); }, c.thrown,
                std::string(c.uri) + " against " + c.base);
            continue;
        }
        EXPECT_EQ(ExtraBoostFilesystem::MakeAbsoluteURI(Uri(c.uri), Uri(c.base)).string(),
                  c.absolute)
            << c.uri << " against " << c.base;
    }
    // Only a leading "./" or "../" marks a relative URI; a bare name does not.
    EXPECT_TRUE(ExtraBoostFilesystem::IsRelativeURI(Uri("./b.txt")));
    EXPECT_TRUE(ExtraBoostFilesystem::IsRelativeURI(Uri("../b.txt")));
    EXPECT_FALSE(ExtraBoostFilesystem::IsRelativeURI(Uri("b.txt")));

    // A relative form resolves back to the URI it came from.
    Uri const target("smb://h/s/d/e/f%20g.txt");
    Uri const base("smb://h/s/d/k/l/m.txt");
    // The common folder is /s/d and the base lies k and l deeper, so the way back is two steps up
    // and then e/f%20g.txt, with the escape untouched.
    Uri const relative = ExtraBoostFilesystem::MakeRelativeURI(target, base);
    EXPECT_EQ(ExtraBoostFilesystem::MakeAbsoluteURI(relative, base), target) << relative.string();
}

// The file form accepts lower-case smb and afp, drops user, port and query and keeps the fragment;
// other schemes pass through unchanged. The parent form ignores a trailing slash and stops at "/".
// The folder form encodes the name as one component, so its slash becomes %2F, and joins it with
// exactly one slash.
TEST(UriForms, FileParentFolderAndDisplay) {
    struct Case {
        std::function<Uri(const Uri&)> form;
        const char* name;
        const char* input;
        const char* output;
    };
    // The lambdas give the three functions one signature: this one settles on the Uri overload of
    // ToFileURI, which also takes a path, and the last one fixes the folder name.
    auto const toFile = [](const Uri& u) { return ExtraBoostFilesystem::ToFileURI(u); };
    auto const parent = [](const Uri& u) { return ExtraBoostFilesystem::ToParentFolder(u); };
    auto const folder = [](const Uri& u) { return ExtraBoostFilesystem::ToFolder(u, "a b/c"); };
    std::vector<Case> const cases = {
        {toFile, "file", "smb://srv:139/share/x?q#f", "file://srv/share/x#f"},
        {toFile, "file", "afp://u@srv/share/x%20y", "file://srv/share/x%20y"},
        {toFile, "file", "SMB://srv/share/x", "SMB://srv/share/x"},
        {toFile, "file", "http://srv/share/x", "http://srv/share/x"},
        {parent, "parent", "smb://h:1/a/b/", "smb://h:1/a"},
        {parent, "parent", "smb://u@h/share/dir/file?q#f", "smb://u@h/share/dir"},
        {parent, "parent", "smb://h/share", "smb://h/"},
        {folder, "folder", "smb://h/share", "smb://h/share/a%20b%2Fc"},
        {folder, "folder", "smb://h/share/", "smb://h/share/a%20b%2Fc"},
        {folder, "folder", "smb://h", "smb://h/a%20b%2Fc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.form(Uri(c.input)).string(), c.output) << c.name << " of " << c.input;
    }
    // The display path drops the scheme and decodes the rest. With an empty host it starts at the
    // slash, and text that is not a URI is shown as it stands.
    EXPECT_EQ(ExtraBoostFilesystem::GetDisplayPath(Uri("smb://server/share/a%20b")),
              "server/share/a b");
    EXPECT_EQ(ExtraBoostFilesystem::GetDisplayPath(Uri("file:///Users/x")), "/Users/x");
    EXPECT_EQ(ExtraBoostFilesystem::GetDisplayPath(Uri("not a uri%")), "not a uri%");
    // The exception message uses that same display form.
    EXPECT_STREQ(ExtraBoostFilesystem::URIException(Uri("smb://s/a%20b")).what(),
                 "ExtraBoostFilesystem::URIException: s/a b");
}

// Unlike the whole-text encoder, this conversion does not repair: a raw blank or a bad escape
// gives an empty, invalid Uri. Valid input is normalized in its path, where %2f becomes %2F and
// %7e becomes "~".
TEST(UriForms, ToUriOfTextIsStrictAndPrecomposes) {
    struct Case {
        const char* text;
        const char* uri;
        bool valid;
    };
    Case const cases[] = {
        // «é» decomposed (e + U+0301) becomes the one code point U+00E9.
        {"smb://h/s/Cafe%CC%81/x", "smb://h/s/Caf%C3%A9/x", true},
        {"smb://h/s/Caf%C3%A9", "smb://h/s/Caf%C3%A9", true},
        {"smb://h/a%2fb/c%7e?q=%20#f", "smb://h/a%2Fb/c~?q=%20#f", true},
        {"file:///Users/a%20b", "file:///Users/a%20b", true},
        {"smb://h/a b", "", false},
        {"smb://h/%zz", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        // The explicit std::string picks the text overload over the one for paths.
        Uri const uri = ExtraBoostFilesystem::ToURI(std::string(c.text));
        EXPECT_EQ(uri.string(), c.uri) << c.text;
        EXPECT_EQ(uri.is_valid(), c.valid) << c.text;
    }
}

TEST(UriForms, ToUriOfLocalPaths) {
    ebf_test::TempTree tree;
    qz_platform::SystemSources sources = qz_platform::CurrentSources();
    sources.mountInfo = tree.Write("mountinfo", "").string();  // nothing mounted
    // This is read before SetSources, so it holds the original sources and not the changed copy.
    qz_platform::SystemSources const saved = qz_platform::CurrentSources();
    qz_platform::SetSources(sources);

    std::string const root = ExtraBoostFilesystem::ToPercentEncoding(tree.Root().string());
    // Only "x" exists as a folder, and so only its URI ends in a slash; "y" is never created.
    tree.Folder("x");
    struct Case {
        fs::path path;
        std::string uri;
    };
    std::vector<Case> const cases = {
        {tree.Root() / "x", "file://" + root + "/x/"},
        {tree.Root() / "y", "file://" + root + "/y"},
        {tree.Root() / "a b" / "Cafe\xCC\x81", "file://" + root + "/a%20b/Caf%C3%A9"},
        {fs::path("rel/a b"), "rel/a%20b"},
        {fs::path(), ""},
    };
    for (const Case& c : cases) {
        // EXPECT lets the loop go on after a mismatch, so a failed case still reaches the restore
        // at the end.
        EXPECT_EQ(ExtraBoostFilesystem::ToURI(c.path).string(), c.uri) << c.path;
    }
    EXPECT_EQ(ExtraBoostFilesystem::ToFileURI(tree.Root() / "y").string(), "file://" + root + "/y");
    qz_platform::SetSources(saved);
}

// A mount table with an SMB share mounted on a folder of the test's tree, a local file system
// mounted inside it, and a GVfs share folder.
class MountedPaths : public ::testing::Test {
  protected:
    // The sources are saved in the initializer list, before the body replaces them.
    MountedPaths() : saved_(qz_platform::CurrentSources()) {
        share_ = tree_.Folder("mnt/My Share");
        tree_.Folder("mnt/My Share/dir");
        tree_.Folder("mnt/My Share/local");
        tree_.Folder("run/gvfs/smb-share:server=gsrv,share=g%20share,user=bob/sub");
        std::string const mountPoint = share_.string();
        std::string escaped;
        // A mountinfo table separates its fields with blanks, so a blank inside a mount point is
        // written as the octal escape \040.
        for (char const c : mountPoint) {
            escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        }
        // The second entry mounts the folder "sub" of the share on share_. The third names entry
        // 40 as its parent and lies inside it, so a path under "local" matches both mount points
        // and must go to the deeper one.
        std::string const table =
            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "40 22 0:50 / " +
            escaped +
            " rw - cifs //Srv/My\\040Share/sub rw,vers=3.0\n"
            "41 40 8:2 / " +
            escaped + "/local rw - ext4 /dev/sdb1 rw\n";
        qz_platform::SystemSources sources = saved_;
        sources.mountInfo = tree_.Write("mountinfo", table).string();
        qz_platform::SetSources(sources);
    }
    // The body runs before the members are destroyed, so the sources stop naming the table before
    // tree_ deletes it.
    ~MountedPaths() override { qz_platform::SetSources(saved_); }

    ebf_test::TempTree tree_;
    qz_platform::SystemSources saved_;
    fs::path share_;
};

TEST_F(MountedPaths, ServerUrlOfAPathOnAShare) {
    struct Case {
        fs::path path;
        const char* url;  // nullptr: not on a share
    };
    std::vector<Case> const cases = {
        {share_ / "dir" / "a b.txt", "smb://Srv/My%20Share/sub/dir/a%20b.txt"},
        {share_ / "new" / "deeper" / "f", "smb://Srv/My%20Share/sub/new/deeper/f"},
        {share_, "smb://Srv/My%20Share/sub"},
        {share_ / "local" / "f", nullptr},
        {tree_.Root() / "run/gvfs/smb-share:server=gsrv,share=g%20share,user=bob/sub/x",
         "smb://bob@gsrv/g%20share/sub/x"},
        {tree_.Root() / "elsewhere", nullptr},
    };
    for (const Case& c : cases) {
        std::optional<Uri> const url = ExtraBoostFilesystem::GetURLFromMountedPath(c.path);
        if (c.url == nullptr) {
            // The streamed part is evaluated only when the check fails, and then url has a value
            // to dereference.
            EXPECT_FALSE(url) << c.path << " gave " << url->string();
        } else {
            // ASSERT ends the test here, because the next line dereferences url.
            ASSERT_TRUE(url) << c.path;
            EXPECT_EQ(url->string(), c.url) << c.path;
        }
    }
    // A link into the share counts as where it leads.
    fs::create_directory_symlink(share_ / "dir", tree_.Root() / "link");
    EXPECT_EQ(ExtraBoostFilesystem::ToURI(tree_.Root() / "link" / "f").string(),
              "smb://Srv/My%20Share/sub/dir/f");
}

// The number of parts is the number of slashes plus one: "/a/b/" has three slashes and gives four
// parts, the first and last empty. Empty text gives one empty part, not none.
TEST(PathParts, SplitKeepsEmptySegments) {
    using Parts = std::vector<std::string>;
    EXPECT_EQ(ExtraBoostFilesystem::Private::GetPathParts("/a/b"), (Parts{"", "a", "b"}));
    EXPECT_EQ(ExtraBoostFilesystem::Private::GetPathParts("/a/b/"), (Parts{"", "a", "b", ""}));
    EXPECT_EQ(ExtraBoostFilesystem::Private::GetPathParts(""), (Parts{""}));
    EXPECT_EQ(ExtraBoostFilesystem::Private::GetPathParts("a//b"), (Parts{"a", "", "b"}));
}

}  // namespace
