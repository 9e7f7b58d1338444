/*
 * Checks QZ_TFileInfo against a real file system: lookup by path, URL or directory plus name,
 * listings, existence, directory creation, removal, the smart id, equality, and the packed and
 * text forms. File tests build entries in a temporary directory with plain POSIX or
 * std::filesystem calls, then compare what QZ_TFileInfo reports with what those calls made. Value
 * tests work on one sample record and need no disk, apart from the last, which stamps a file with
 * extreme times. A global environment set up with the class list is registered before the tests
 * run. Order matters inside the tests, since writing a file or adding an entry changes the times
 * that a later step compares.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../platform/tests/qz_scoped_tz.h"
#include "qz_class_setup_test_support.h"
#include "qz_exceptions.h"
#include "qz_roundtrip_test_support.h"
#include "qz_tempdir_test_support.h"
#include "qz_tfileinfo.h"

namespace fs = std::filesystem;
using qztest::WriteFile;

namespace {

::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new qztest::ClassesEnvironment<QZ_TAny, QZ_TString, QZ_TList, QZ_TTime, QZ_TURL, QZ_TUserInfo,
                                   QZ_TFileInfo>);

// Conversion goes through c_str(), so text behind an embedded zero byte would be lost; the names
// used here contain none.
QZ_TString S(std::string const& text) {
    return QZ_TString(text.c_str());
}

// Copies the characters out, so the result stays valid after a temporary such as LocalName() has
// ended.
std::string Text(QZ_TString const& s) {
    return s.c_str();
}

// Sets whole seconds with zero nanoseconds, which is why a lookup can be expected to report 0
// microseconds. AT_SYMLINK_NOFOLLOW stamps a link itself and not its target. ASSERT_EQ needs a
// void function and leaves only this helper on failure; the calling test goes on.
void SetTimes(std::string const& path, time_t access, time_t modification) {
    timespec const times[2] = {{access, 0}, {modification, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A listening-free local socket bound at path, closed (the entry stays) when the test ends.
class BoundSocket {
  public:
    explicit BoundSocket(std::string const& path) : mFd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        // The address was zeroed above and at most size - 1 bytes are copied, so the path always
        // ends in a zero byte. A path longer than that would be cut and bound under another name,
        // so callers must keep socket paths short.
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // Copying is ruled out because two owners would close the same descriptor twice.
    BoundSocket(BoundSocket const&) = delete;
    BoundSocket& operator=(BoundSocket const&) = delete;
    ~BoundSocket() { ::close(mFd); }

  private:
    int mFd;
};

// The working directory changed for one test.
class ScopedWorkingDirectory {
  public:
    // The old directory is stored by the initializer, before the body changes it; the other way
    // round, the destructor would return to the new one. The directory belongs to the whole
    // process, so tests that use this must not run in parallel threads.
    explicit ScopedWorkingDirectory(fs::path const& to) : mOld(fs::current_path()) {
        fs::current_path(to);
    }
    ScopedWorkingDirectory(ScopedWorkingDirectory const&) = delete;
    ScopedWorkingDirectory& operator=(ScopedWorkingDirectory const&) = delete;
    ~ScopedWorkingDirectory() { fs::current_path(mOld); }

  private:
    fs::path mOld;
};

// Collects a list of path strings as a set, because directory order is unspecified and must not
// decide a test. A set also merges duplicates, so a name listed twice goes unnoticed here unless
// the caller compares Entries() as well.
std::set<std::string> Paths(QZ_TList const& list) {
    std::set<std::string> paths;
    for (std::uint32_t i = 0; i < list.Entries(); ++i) {
        paths.insert(static_cast<char const*>(list[i]));
    }
    return paths;
}

// Returns a reference, not a copy, so callers keep the list in a named variable for as long as
// they use the result.
QZ_TFileInfo const& InfoAt(QZ_TList const& list, std::uint32_t i) {
    return QZ_DynamicCastTo<QZ_TFileInfo>(*list[i]);
}

// GoogleTest builds a new fixture object for each test, so no test sees entries left by another.
// The member outlives the locals of the test body, so a changed working directory is restored
// before the temporary directory object is destroyed.
class FileInfoTest : public ::testing::Test {
  protected:
    qztest::TempDir dir;
};

// ---------------------------------------------------------------------------------------------
// Lookup

TEST_F(FileInfoTest, LookupFillsEveryFieldFromStat) {
    std::string const path = dir / "five";
    WriteFile(path, "12345");
    // Must follow WriteFile, which would set the modification time anew, and precede stat, because
    // utimensat itself moves the status change time that is read below.
    SetTimes(path, 1500000000, 1600000000);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);

    // The second argument leaves the owner out when true. With false the owner is looked up; the
    // true case further down expects a default QZ_TUserInfo.
    QZ_TFileInfo const withOwner(S(path), false);
    EXPECT_EQ(withOwner.Type(), QZ_TFileInfo::File);
    EXPECT_EQ(withOwner.Size(), 5.0);
    EXPECT_EQ(withOwner.AccessTime().Seconds(), 1500000000u);
    EXPECT_EQ(withOwner.ModificationTime().Seconds(), 1600000000u);
    // The creation time is taken from st_ctime, the time of the last status change. It can't be
    // set by hand, so the expected value comes from stat.
    EXPECT_EQ(withOwner.CreationTime().Seconds(), static_cast<unsigned long long>(info.st_ctime));
    EXPECT_EQ(withOwner.ModificationTime().Micros(), 0u);
    // A new file belongs to the effective user of the process, hence geteuid and not getuid.
    EXPECT_TRUE(withOwner.Owner() == QZ_TUserInfo(::geteuid()));
    EXPECT_TRUE(withOwner.URL() == QZ_TURL::LocalToURL(S(path)));
    EXPECT_EQ(Text(withOwner.LocalName()), path);
    EXPECT_EQ(withOwner.FileType().Length(), 0u) << "no lookup fills the file type";

    QZ_TFileInfo const noOwner(withOwner.URL(), true);
    EXPECT_TRUE(noOwner.Owner() == QZ_TUserInfo());
    EXPECT_EQ(noOwner.Size(), 5.0);

    QZ_TFileInfo const directory(S(dir.Path().string()), true);
    EXPECT_EQ(directory.Type(), QZ_TFileInfo::Directory);
}

TEST_F(FileInfoTest, LookupFollowsLinks) {
    std::string const target = dir / "target";
    fs::create_directory(target);
    WriteFile(target + "/inside", "x");
    // Stamped only after the file inside was made, since adding an entry updates the directory's
    // own modification time.
    SetTimes(target, 1400000000, 1400000001);
    std::string const link = dir / "link";
    fs::create_directory_symlink(target, link);

    QZ_TFileInfo const info(S(link), true);
    EXPECT_EQ(info.Type(), QZ_TFileInfo::Directory);
    EXPECT_EQ(info.ModificationTime().Seconds(), 1400000001u) << "the target's times";
    struct stat targetStat {};
    ASSERT_EQ(::stat(target.c_str(), &targetStat), 0);
    EXPECT_EQ(info.Size(), static_cast<double>(targetStat.st_size)) << "the target's size";

    std::string const dangling = dir / "dangling";
    fs::create_symlink(dir / "gone", dangling);
    // Starts from an object with a known size, to show what a failed Lookup changes: the URL is
    // already the new one, while the size is still 42. A caller that catches the exception
    // therefore holds a mix of new URL and old data.
    QZ_TFileInfo kept;
    kept.SetSize(42);
    try {
        kept.Lookup(S(dangling), true);
        FAIL() << "a dangling link was looked up";
    } catch (QZ_ECouldNotGetFileInfo const& e) {
        EXPECT_EQ(std::string(static_cast<char const*>(e.QZ_Data())), dangling);
    }
    EXPECT_TRUE(kept.URL() == QZ_TURL::LocalToURL(S(dangling))) << "the URL is replaced first";
    EXPECT_EQ(kept.Size(), 42.0) << "the other fields stay";

    try {
        QZ_TFileInfo(QZ_TURL::LocalToURL(S(dangling)), true);
        FAIL() << "a dangling link was looked up";
    } catch (QZ_ECouldNotGetFileInfo const& e) {
        // The exception carries the argument in the form it was given: a path string above, a URL
        // here.
        EXPECT_TRUE(e.QZ_Data() == QZ_TAny(QZ_TURL::LocalToURL(S(dangling))))
            << "the URL form carries the URL";
    }
}

TEST_F(FileInfoTest, SocketsAndDevicesAreNotDirectories) {
    std::string const socketPath = dir / "s";
    BoundSocket const socket(socketPath);
    // Type() has no value of its own for sockets or devices here: what stat doesn't call a
    // directory is reported as File.
    EXPECT_EQ(QZ_TFileInfo(S(socketPath), true).Type(), QZ_TFileInfo::File);
    if (fs::exists("/dev/null")) {
        EXPECT_EQ(QZ_TFileInfo(QZ_TString("/dev/null"), true).Type(), QZ_TFileInfo::File);
    }
}

TEST_F(FileInfoTest, OnlyAnExactFileColonMakesAURL) {
    // The capital F is the point: only the exact lower-case prefix turns a string into a URL, so
    // this name has to be read as a path. It is relative, so the test must first change into the
    // directory that holds it.
    WriteFile(dir / "File:name", "abc");
    WriteFile(dir / "plain", "ab");
    ScopedWorkingDirectory const here(dir.Path());

    QZ_TFileInfo const relative(QZ_TString("File:name"), true);
    EXPECT_EQ(relative.Size(), 3.0) << "a relative local path";
    EXPECT_EQ(Text(relative.LocalName()), dir / "File:name");

    QZ_TString const urlText = QZ_TURL::LocalToURL(S(dir / "plain")).ToString(true);
    // rfind with position 0 can match only at the start, so this is a prefix check. It makes sure
    // the string really takes the URL route before the lookup relies on it.
    ASSERT_EQ(Text(urlText).rfind("file:", 0), 0u);
    QZ_TFileInfo const byURL(urlText, true);
    EXPECT_EQ(byURL.Size(), 2.0);
    EXPECT_TRUE(byURL.URL() == QZ_TURL(urlText));
}

TEST_F(FileInfoTest, DirectoryAndNameAreJoinedWithOneSlash) {
    WriteFile(dir / "f", "x");
    struct Case {
        std::string directory;
        std::string name;
        std::string path;
    };
    std::string const base = dir.Path().string();
    // One slash stands between the parts whether or not the directory ends in one. An empty
    // directory counts as the root, so "" and "tmp" give "/tmp", which must exist on the machine
    // because the constructor looks it up.
    Case const cases[] = {
        {base + "/", "f", base + "/f"}, {base, "f", base + "/f"}, {"", "tmp", "/tmp"}};
    for (Case const& c : cases) {
        QZ_TFileInfo const info(S(c.directory), S(c.name), true);
        EXPECT_EQ(Text(info.LocalName()), c.path) << c.directory << " + " << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Listings

TEST_F(FileInfoTest, ListingsKeepNamesInEveryScript) {
    // Besides the scripts, the list holds a dot file, which must not be hidden, and names with a
    // space and a percent sign, which must survive the way through a URL and back.
    std::vector<std::string> const names = {"plain",    "Grüße",      "日本語のファイル",
                                            "Ελληνικά", "emoji 😀",    "עברית",
                                            ".hidden",  "with space", "100%"};
    for (std::string const& name : names) {
        // Each file contains its own name, so its expected size is the byte length of that name in
        // UTF-8: "Grüße" has 5 letters but 7 bytes.
        WriteFile(dir / name, name);
    }
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "plain", dir / "link");
    QZ_TURL const url = QZ_TURL::LocalToURL(S(dir.Path().string()));

    std::set<std::string> expected;
    for (std::string const& name : names) {
        expected.insert(dir / name);
    }
    expected.insert(dir / "sub");
    expected.insert(dir / "link");
    QZ_TList list;
    // An element already in the list shows that GetChildren appends and doesn't clear. It is taken
    // off the head again before the comparison, as it is no path.
    list.AddAtTail(QZ_TAny(QZ_TString("before")));
    QZ_TFileInfo::GetChildren(list, url);
    EXPECT_EQ(std::string(static_cast<char const*>(list[0])), "before") << "appended at the tail";
    list.RemAtHead();
    EXPECT_EQ(Paths(list), expected);
    EXPECT_EQ(Paths(QZ_TFileInfo(url, true).Children()), expected);

    QZ_TList const infos = QZ_TFileInfo(url, true).ChildrenInfo(true);
    // Nine files, one directory and one link make 11 entries. Comparing the count first catches
    // duplicates, which the set built below would swallow.
    ASSERT_EQ(infos.Entries(), expected.size());
    std::set<std::string> infoPaths;
    for (std::uint32_t i = 0; i < infos.Entries(); ++i) {
        QZ_TFileInfo const& info = InfoAt(infos, i);
        std::string const local = Text(info.LocalName());
        infoPaths.insert(local);
        std::string const name = fs::path(local).filename().string();
        bool const isDirectory = name == "sub";
        EXPECT_EQ(info.Type(), isDirectory ? QZ_TFileInfo::Directory : QZ_TFileInfo::File) << name;
        if (!isDirectory) {
            // The link is followed, so its size is that of "plain", 5 bytes, and not the length of
            // the path stored in the link.
            std::string const content = name == "link" ? "plain" : name;
            EXPECT_EQ(info.Size(), static_cast<double>(content.size())) << name;
        }
    }
    EXPECT_EQ(infoPaths, expected);
}

// Linux allows any bytes in a name: an entry that cannot be named is told on the standard error
// stream with its bytes escaped, never listed under another name, and hides nothing else.
TEST_F(FileInfoTest, AnEntryWhoseNameIsNotUTF8IsToldAndTheRestListed) {
    std::string const odd = dir / "odd";
    fs::create_directory(odd);
    WriteFile(odd + "/good", "x");
    // The name ends in the bytes ff and fe, which can't occur in UTF-8, and a backslash. The
    // backslash must come out doubled in the message, so that a real one can be told from the
    // start of an escape.
    WriteFile(odd + "/bad\xff\xfe\\", "x");
    // The bytes c3 a9 are a valid UTF-8 character, so this name has to be listed although it isn't
    // ASCII.
    WriteFile(odd + "/caf\xc3\xa9", "xy");
    QZ_TURL const url = QZ_TURL::LocalToURL(S(odd));
    std::set<std::string> const expected = {odd + "/good", odd + "/caf\xc3\xa9"};
    std::string const told =
        "QZ_TFileInfo: skipped an entry whose name is not UTF-8: " + odd + "/bad\\xff\\xfe\\\\\n";

    ::testing::internal::CaptureStderr();
    // Runs between starting and reading the capture, so the comparison is with the whole output:
    // one line for one skipped entry, and nothing for the good ones.
    QZ_TList const names = QZ_TFileInfo::GetChildren(url);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), told);
    EXPECT_EQ(Paths(names), expected);

    ::testing::internal::CaptureStderr();
    QZ_TList const infos = QZ_TFileInfo::GetChildrenInfo(url, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), told);
    std::set<std::string> infoPaths;
    for (std::uint32_t i = 0; i < infos.Entries(); ++i) {
        infoPaths.insert(Text(InfoAt(infos, i).LocalName()));
    }
    EXPECT_EQ(infoPaths, expected);
}

TEST_F(FileInfoTest, ListingErrors) {
    // A default object has the type Directory and an empty URL, so Children() passes its type
    // check and fails only when it needs a local path.
    QZ_TFileInfo const none;
    EXPECT_EQ(none.Type(), QZ_TFileInfo::Directory);
    EXPECT_THROW(none.Children(), QZ_ENotALocalURL) << "past the type check, on the empty URL";

    std::string const file = dir / "file";
    WriteFile(file, "x");
    QZ_TFileInfo const info(S(file), true);
    try {
        info.Children();
        FAIL() << "listed a file";
    } catch (QZ_ENotADirectory const& e) {
        EXPECT_TRUE(e.QZ_Data() == QZ_TAny(info.URL()));
    }
    EXPECT_THROW(info.ChildrenInfo(true), QZ_ENotADirectory);
    // The static form has only a URL and no stored type to check, so the error comes from opening
    // the directory and is of another class than the one the member functions raise.
    EXPECT_THROW(QZ_TFileInfo::GetChildren(info.URL()), fs::filesystem_error);

    fs::create_symlink(dir / "gone", dir / "dangling");
    QZ_TList list;
    EXPECT_THROW(
        QZ_TFileInfo::GetChildrenInfo(list, QZ_TURL::LocalToURL(S(dir.Path().string())), true),
        QZ_ECouldNotGetFileInfo);
    // The directory may deliver "file" before or after "dangling", so either 0 or 1 records were
    // added when the lookup of the link failed. Both are right, but no other record may appear.
    EXPECT_LE(list.Entries(), 1u) << "what came before the dangling link stays";
    for (std::uint32_t i = 0; i < list.Entries(); ++i) {
        EXPECT_EQ(Text(InfoAt(list, i).LocalName()), file);
    }
}

// ---------------------------------------------------------------------------------------------
// Existence and directories

TEST_F(FileInfoTest, ExistsAndExistsEx) {
    std::string const file = dir / "file";
    WriteFile(file, "x");
    std::string const missing = dir / "missing";
    // A path below a regular file makes the system report ENOTDIR, not ENOENT. Exists answers
    // false to both, while ExistsEx answers false only for the missing path and raises an
    // exception for this one.
    std::string const underFile = file + "/child";

    EXPECT_TRUE(QZ_TFileInfo::Exists(S(file)));
    EXPECT_TRUE(QZ_TFileInfo::ExistsEx(S(file)));
    EXPECT_TRUE(QZ_TFileInfo::Exists(QZ_TURL::LocalToURL(S(file))));
    EXPECT_FALSE(QZ_TFileInfo::Exists(S(missing)));
    EXPECT_FALSE(QZ_TFileInfo::ExistsEx(S(missing)));
    EXPECT_FALSE(QZ_TFileInfo::ExistsEx(QZ_TURL::LocalToURL(S(missing))));
    EXPECT_FALSE(QZ_TFileInfo::Exists(S(underFile)));
    try {
        QZ_TFileInfo::ExistsEx(S(underFile));
        FAIL() << "ENOTDIR read as missing";
    } catch (QZ_ECouldNotCheckFileExistence const& e) {
        EXPECT_EQ(std::string(static_cast<char const*>(e.QZ_Data())), underFile);
        EXPECT_NE(Text(e.QZ_Message()).find(std::strerror(ENOTDIR)), std::string::npos);
    }
    EXPECT_FALSE(QZ_TFileInfo::Exists(S("file:" + file))) << "a string is a path, no URL";
}

TEST_F(FileInfoTest, CreateDirMakesOneNewDirectory) {
    std::string const fresh = dir / "fresh";
    QZ_TFileInfo::CreateDirEx(S(fresh));
    EXPECT_TRUE(fs::is_directory(fresh));
    // CreateDir reports failure as false where CreateDirEx throws with the path as data. An
    // existing directory counts as failure in both, so true means that this call made it.
    EXPECT_FALSE(QZ_TFileInfo::CreateDir(S(fresh))) << "an existing directory";
    try {
        QZ_TFileInfo::CreateDirEx(S(fresh));
        FAIL() << "created an existing directory";
    } catch (QZ_ECouldNotCreateDirectory const& e) {
        EXPECT_EQ(std::string(static_cast<char const*>(e.QZ_Data())), fresh);
    }
    EXPECT_FALSE(QZ_TFileInfo::CreateDir(S(dir / "no/parent"))) << "parents are not made";
    EXPECT_TRUE(QZ_TFileInfo::CreateDir(QZ_TURL::LocalToURL(S(dir / "byURL"))));
    EXPECT_TRUE(fs::is_directory(dir / "byURL"));
    // FullPath hands the text back as it is: "..", which would shorten the path to "b", is not
    // resolved, and a relative path stays relative.
    EXPECT_EQ(Text(QZ_TFileInfo::FullPath(S("a/../b"))), "a/../b");
    EXPECT_TRUE(QZ_TFileInfo::FullPath(QZ_TURL::LocalToURL(S(fresh))) ==
                QZ_TURL::LocalToURL(S(fresh)));
}

// ---------------------------------------------------------------------------------------------
// Removal

TEST_F(FileInfoTest, RemoveFilesAndEmptyOrFullDirectories) {
    std::string const file = dir / "file";
    WriteFile(file, "x");
    EXPECT_TRUE(QZ_TFileInfo(S(file), true).Remove(false));
    EXPECT_FALSE(fs::exists(file));

    std::string const tree = dir / "tree";
    fs::create_directories(tree + "/a/b/c");
    WriteFile(tree + "/a/b/c/deep", "x");
    WriteFile(tree + "/top", "x");
    QZ_TFileInfo info(S(tree), true);
    // Without the recursive flag a directory that has entries is refused as a whole and the result
    // is false, not an exception. The same object can then be used for the recursive attempt.
    EXPECT_FALSE(info.Remove(false)) << "not empty";
    EXPECT_TRUE(fs::exists(tree + "/a/b/c/deep")) << "nothing removed";
    EXPECT_TRUE(info.Remove(true));
    EXPECT_FALSE(fs::exists(tree));

    fs::create_directory(tree);
    EXPECT_TRUE(QZ_TFileInfo(S(tree), true).Remove(false)) << "an empty directory";
}

TEST_F(FileInfoTest, RecursiveRemovalStaysInsideTheTree) {
    std::string const outside = dir / "outside";
    fs::create_directory(outside);
    WriteFile(outside + "/keep", "precious");
    WriteFile(dir / "keepfile", "precious");

    std::string const tree = dir / "tree";
    fs::create_directories(tree + "/sub");
    // Two links lead to a folder outside, one at the top and one a level down, so that following
    // links at either depth would delete "keep" and be noticed.
    fs::create_directory_symlink(outside, tree + "/linkToFolder");
    fs::create_directory_symlink(outside, tree + "/sub/deepLink");
    fs::create_symlink(dir / "keepfile", tree + "/linkToFile");
    fs::create_symlink(dir / "gone", tree + "/dangling");
    BoundSocket const socket(tree + "/sub/socket");
    // Opening a FIFO for reading normally waits for a writer, so a removal that opened entries
    // instead of unlinking them could hang here.
    ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
    // A name that is no UTF-8 at all.
    WriteFile(tree + "/sub/\xff\xfe", "x");

    // This succeeds even with a name that isn't UTF-8, which a listing skips. Removal can't be
    // built on GetChildren: the skipped file would remain and its directory would never become
    // empty.
    EXPECT_TRUE(QZ_TFileInfo(S(tree), true).Remove(true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(qztest::ReadFile(outside + "/keep"), "precious") << "the linked folder is untouched";
    EXPECT_EQ(qztest::ReadFile(dir / "keepfile"), "precious");
}

TEST_F(FileInfoTest, RecursiveRemovalOfALinkRemovesTheLinkOnly) {
    std::string const target = dir / "target";
    fs::create_directory(target);
    WriteFile(target + "/keep", "precious");
    std::string const link = dir / "link";
    fs::create_directory_symlink(target, link);
    // Lookup follows the link, so the stored type is Directory although the entry at the path is a
    // link. Remove(true) therefore can't go by the stored type alone, or it would empty the
    // target.
    QZ_TFileInfo info(S(link), true);
    ASSERT_EQ(info.Type(), QZ_TFileInfo::Directory);
    EXPECT_FALSE(info.Remove(false)) << "rmdir does not remove a link";
    EXPECT_TRUE(info.Remove(true));
    // symlink_status looks at the link itself; plain exists would follow it and report a leftover
    // link as gone if its target had been deleted too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(qztest::ReadFile(target + "/keep"), "precious");
}

TEST_F(FileInfoTest, RecursiveRemovalOfAnUnreadableDirectoryRaisesTheListingError) {
    // The test depends on a permission error that root never gets, so as root it would fail
    // without showing anything.
    if (qztest::RunningAsRoot()) {
        GTEST_SKIP() << "root reads directories whatever their permission bits";
    }
    std::string const tree = dir / "tree";
    fs::create_directories(tree + "/locked");
    // Written while the directory is still open, since mode 0 would stop it. The mode is set back
    // to 0700 after the check, so that the contents can be deleted again.
    WriteFile(tree + "/locked/inside", "x");
    ::chmod((tree + "/locked").c_str(), 0);
    EXPECT_THROW(QZ_TFileInfo(S(tree), true).Remove(true), fs::filesystem_error);
    ::chmod((tree + "/locked").c_str(), 0700);
}

// ---------------------------------------------------------------------------------------------
// Smart id, equality, packing and text

struct SmartCase {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores, as GoogleTest requires.
    char const* name;
    unsigned long long seconds;
    double size;
    std::uint32_t id;
};

// Lets GoogleTest print a case by its name in failure messages, instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, SmartCase const& c) {
    return out << c.name;
}

class FileInfoSmartID : public ::testing::TestWithParam<SmartCase> {};

// The expected ids follow one rule: take the seconds modulo 2^32, add the truncated size modulo
// 1000000, wrap the sum at 32 bits, then reduce it modulo 999999999. For 1000 seconds and size
// 1234567.9 that is 1000 + 234567 = 235567. For 1000000000 seconds and size 5 the sum 1000000005
// leaves 6. A size of -1 or 1e300 counts as 4294967295, which gives 967295, and a NaN counts as 0.
TEST_P(FileInfoSmartID, FromModificationTimeAndSize) {
    SmartCase const& c = GetParam();
    QZ_TFileInfo info;
    info.SetModificationTime(QZ_TTime(c.seconds, 0)).SetSize(c.size);
    EXPECT_EQ(info.SmartID(), c.id);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileInfoSmartID,
    ::testing::Values(SmartCase{"zero", 0, 0, 0}, SmartCase{"wholeMillionIgnored", 0, 1000000, 0},
                      SmartCase{"fractionTruncated", 1000, 1000000.7, 1000},
                      SmartCase{"sizeBelowAMillion", 1000, 1234567.9, 235567},
                      SmartCase{"sumWrapsAt32Bits", 4294967295ull, 1, 0},
                      SmartCase{"reducedBelowABillion", 1000000000, 5, 6},
                      SmartCase{"exactlyTheModulus", 999999999, 0, 0},
                      SmartCase{"largestBeforeWrap", 4294967295ull, 0, 294967299},
                      SmartCase{"secondsBeyond32Bits", 4294967296ull + 7, 3, 10},
                      SmartCase{"negativeSize", 0, -1, 967295},
                      SmartCase{"notANumber", 77, std::numeric_limits<double>::quiet_NaN(), 77},
                      SmartCase{"hugeSize", 0, 1e300, 967295}),
    [](auto const& info) { return std::string(info.param.name); });

// The three times differ from each other, so a swap of two fields can't pass unnoticed. The size
// 1.5 is exact in binary, so comparing and packing it involves no rounding.
QZ_TFileInfo Sample() {
    QZ_TFileInfo info;
    info.SetType(QZ_TFileInfo::File)
        .SetURL(QZ_TURL(QZ_TString("file:///data/report.txt")))
        .SetOwner(QZ_TUserInfo(QZ_TString("ann"), QZ_TString("office")))
        .SetSize(1.5)
        .SetAccessTime(QZ_TTime(1000000001ull, 0))
        .SetModificationTime(QZ_TTime(1000000002ull, 0))
        .SetCreationTime(QZ_TTime(1000000003ull, 0))
        .SetFileType(QZ_TString("text"));
    return info;
}

TEST(FileInfoValue, EqualityComparesEveryField) {
    QZ_TFileInfo const base = Sample();
    // Eight copies, each with one field changed. If equality forgot a field, the copy with that
    // index would still compare equal. A new field needs another copy here.
    std::vector<QZ_TFileInfo> changed(8, base);
    changed[0].SetType(QZ_TFileInfo::Directory);
    changed[1].SetURL(QZ_TURL(QZ_TString("file:///data/other.txt")));
    changed[2].SetOwner(QZ_TUserInfo(QZ_TString("bob"), QZ_TString("office")));
    changed[3].SetSize(2.5);
    changed[4].SetAccessTime(QZ_TTime(1ull, 0));
    changed[5].SetModificationTime(QZ_TTime(1ull, 0));
    changed[6].SetCreationTime(QZ_TTime(1ull, 0));
    changed[7].SetFileType(QZ_TString("other"));
    EXPECT_TRUE(base == Sample());
    EXPECT_TRUE(base.QZ_IsIdent(Sample()));
    for (std::size_t i = 0; i < changed.size(); ++i) {
        EXPECT_FALSE(base == changed[i]) << "field " << i;
    }
    EXPECT_FALSE(base.QZ_IsIdent(QZ_TString("text")));
    // The clone belongs to the caller, so the unique_ptr deletes it.
    std::unique_ptr<QZ_IPackable> const clone(base.QZ_Clone(nullptr));
    EXPECT_TRUE(base.QZ_IsIdent(*clone));
}

TEST(FileInfoValue, PackedBytesOfOneRecord) {
    QZ_TFileInfo const info = Sample();
    // The third byte is the type, as the change to 7 below shows. The fields follow in a fixed
    // order, each packed exactly as it would be alone, so their own Pack results can be joined to
    // form the expected bytes.
    std::vector<unsigned char> expected = {0x42, 0x05, 0x01};
    auto append = [&expected](std::vector<unsigned char> const& part) {
        expected.insert(expected.end(), part.begin(), part.end());
    };
    append(qztest::Pack(info.URL()));
    append(qztest::Pack(info.Owner()));
    // The size as a big-endian IEEE double behind one leading byte: 1.5 has the exponent field
    // 0x3FF and the top fraction bit set, which gives 3F F8 and six zero bytes.
    append({0x0C, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0});
    append(qztest::Pack(info.AccessTime()));
    append(qztest::Pack(info.ModificationTime()));
    append(qztest::Pack(info.CreationTime()));
    append(qztest::Pack(info.FileType()));
    std::vector<unsigned char> const bytes = qztest::Pack(info);
    EXPECT_EQ(bytes, expected);
    ASSERT_EQ(qztest::Pack(info.URL())[0], 0x43);
    ASSERT_EQ(qztest::Pack(info.Owner())[0], 0x44);
    ASSERT_EQ(qztest::Pack(info.AccessTime())[0], 0x48);

    QZ_TFileInfo back;
    qztest::Unpack(bytes, back);
    EXPECT_TRUE(back == info);

    std::vector<unsigned char> seven = bytes;
    // An unknown type value is neither refused nor corrected on reading. Afterwards it acts as
    // something other than a directory: Children() refuses it and the text form writes FILE.
    seven[2] = 7;
    qztest::Unpack(seven, back);
    EXPECT_EQ(static_cast<int>(back.Type()), 7) << "stored as read";
    EXPECT_THROW(back.Children(), QZ_ENotADirectory);
    EXPECT_EQ(qztest::WriteText(back).find("QZ_TFileInfo {\n  FILE "), 0u)
        << qztest::WriteText(back);
}

TEST(FileInfoValue, TextFormRoundTrip) {
    // The text of a time depends on the time zone, so the zone is fixed for the whole test, for
    // writing as well as for reading back.
    ScopedTZ const zone("UTC");
    QZ_TFileInfo const info = Sample();
    std::string const text = qztest::WriteText(info);
    std::string const url = qztest::WriteText(info.URL());
    std::string const owner = qztest::WriteText(info.Owner());
    std::string const expected = "QZ_TFileInfo {\n  FILE " + url + "\n  OWNER " + owner +
                                 "( 1.500000\n    " + qztest::WriteText(info.AccessTime()) +
                                 "\n    " + qztest::WriteText(info.ModificationTime()) + "\n    " +
                                 qztest::WriteText(info.CreationTime()) + "\n    " +
                                 qztest::WriteText(info.FileType()) + "\n  )\n}";
    EXPECT_EQ(text, expected);

    QZ_TFileInfo back;
    qztest::ReadText(text, back);
    EXPECT_TRUE(back == info);

    QZ_TFileInfo directory = Sample();
    directory.SetType(QZ_TFileInfo::Directory);
    std::string const dirText = qztest::WriteText(directory);
    // DIR is padded with a second space to the width of FILE, so the URL starts in the same column
    // in both forms.
    EXPECT_EQ(dirText.find("QZ_TFileInfo {\n  DIR  "), 0u);
    qztest::ReadText(dirText, back);
    EXPECT_EQ(back.Type(), QZ_TFileInfo::Directory);
}

TEST(FileInfoValue, TextEndingEarlyKeepsTheRest) {
    ScopedTZ const zone("UTC");
    QZ_TFileInfo const sample = Sample();
    std::string const url = qztest::WriteText(QZ_TURL(QZ_TString("file:///x")));
    std::string const owner = qztest::WriteText(QZ_TUserInfo(QZ_TString("zed"), QZ_TString()));

    QZ_TFileInfo info = sample;
    // The closing brace may come right after the URL. Fields not in the text keep the value the
    // object had before, so reading into a used object merges and doesn't reset.
    qztest::ReadText("QZ_TFileInfo { DIR " + url + " }", info);
    EXPECT_EQ(info.Type(), QZ_TFileInfo::Directory);
    EXPECT_TRUE(info.URL() == QZ_TURL(QZ_TString("file:///x")));
    EXPECT_TRUE(info.Owner() == sample.Owner());
    EXPECT_EQ(info.Size(), sample.Size());
    EXPECT_TRUE(info.FileType() == sample.FileType());

    info = sample;
    qztest::ReadText("QZ_TFileInfo { FILE " + url + " OWNER " + owner + " }", info);
    EXPECT_EQ(Text(info.Owner().UserID()), "zed");
    EXPECT_TRUE(info.ModificationTime() == sample.ModificationTime());

    // An unknown type word, a misspelled keyword and a wrong bracket must each raise a syntax
    // error: only the closing brace may end the record early.
    for (std::string const& bad : {"QZ_TFileInfo { LINK " + url + " }",
                                   "QZ_TFileInfo { FILE " + url + " OWNR " + owner + " }",
                                   "QZ_TFileInfo { FILE " + url + " [ }"}) {
        QZ_TFileInfo target;
        EXPECT_THROW(qztest::ReadText(bad, target), QZ_EHRSyntaxError) << bad;
    }
}

// Stat times travel as unsigned 32-bit seconds: a time before 1970 or after 2106 wraps, and a
// peer reads exactly that count.
TEST(FileInfoValue, TimesOutsideThe32BitRangeWrap) {
    struct Case {
        time_t seconds;
        std::uint32_t wire;
    };
    Case const cases[] = {
        {-1, 4294967295u},
        {-5, 4294967291u},
        {-2147483648LL, 2147483648u},
        {4294967296LL + 5, 5u},
    };
    qztest::TempDir dir;
    std::string const path = dir / "old";
    WriteFile(path, "x");
    for (Case const& c : cases) {
        timespec const times[2] = {{c.seconds, 0}, {c.seconds, 0}};
        // A file system that can't store the time makes this case fail visibly, but the loop goes
        // on to the remaining ones.
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
            ADD_FAILURE() << "the file system keeps no time " << c.seconds;
            continue;
        }
        QZ_TFileInfo const file(S(path), true);
        EXPECT_EQ(file.AccessTime().Seconds(), c.wire) << c.seconds;
        EXPECT_EQ(file.ModificationTime().Seconds(), c.wire) << c.seconds;
        // Two 32-bit numbers, high byte first, each behind its own 0x07: the seconds, then the
        // microseconds, which are 0 because the file was stamped with 0 nanoseconds. For -5 the
        // seconds are 4294967291, packed as ff ff ff fb; for 4294967301 only the low 32 bits
        // remain, packed as 00 00 00 05.
        std::vector<unsigned char> const expected = {0x48,
                                                     0x07,
                                                     static_cast<unsigned char>(c.wire >> 24),
                                                     static_cast<unsigned char>(c.wire >> 16),
                                                     static_cast<unsigned char>(c.wire >> 8),
                                                     static_cast<unsigned char>(c.wire),
                                                     0x07,
                                                     0,
                                                     0,
                                                     0,
                                                     0};
        EXPECT_EQ(qztest::Pack(file.ModificationTime()), expected) << c.seconds;
    }
}

}  // namespace
