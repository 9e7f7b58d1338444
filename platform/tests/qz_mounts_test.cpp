/*
 * Checks how mount tables in the kernel's mountinfo text become records, and how a path is matched
 * to the mount that holds it. The parsing tests use text tables held here, so the expected ids,
 * names and options can be read off the lines. Two tests also write a table to a temporary file,
 * then delete it and call again to cover a missing table. One test reads the running machine's own
 * table.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "qz_mounts.h"

namespace {

using qz_platform::MountRecord;

// Lines as the kernel writes them: blanks, tabs and backslashes in names escaped, optional
// fields of any number, super options last.
constexpr char kTable[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "35 22 0:31 / /mnt/My\\040Share rw,nosuid shared:7 master:2 - cifs //nas/Team\\040Files/sub "
    "rw,vers=3.0\n"
    "36 22 0:32 /sub /home/a\\134b\\011c rw - nfs4 fileserver:/export/home rw\n"
    "37 22 0:33 / /mnt/remote rw,nosuid,nodev - fuse.sshfs ann@build:/srv/src rw,user_id=0\n";

// The first record is compared whole; the later ones are checked for what differs, such as two
// optional fields or none, and escaped names.
TEST(MountInfo, RecordsKeepSystemOrderAndDecodeEveryField) {
    auto const records = qz_platform::ParseMountInfo(kTable);
    ASSERT_EQ(records.size(), 4u);

    MountRecord root;
    root.mountId = 22;
    root.parentId = 1;
    root.major = 8;
    root.minor = 1;
    root.root = "/";
    root.mountPoint = "/";
    root.options = "rw,relatime";
    root.optionalFields = {"shared:1"};
    root.fsType = "ext4";
    root.source = "/dev/sda1";
    root.superOptions = "rw,errors=remount-ro";
    EXPECT_EQ(records[0], root);

    EXPECT_EQ(records[1].mountPoint, "/mnt/My Share");
    EXPECT_EQ(records[1].source, "//nas/Team Files/sub");
    EXPECT_EQ(records[1].fsType, "cifs");
    EXPECT_EQ(records[1].optionalFields, (std::vector<std::string>{"shared:7", "master:2"}));
    EXPECT_EQ(records[1].minor, 31u);

    // Nothing stands between the mount options and the "-" on this line, so the optional list must
    // be empty. In the mount point, 134 octal is a backslash and 011 a tab.
    EXPECT_EQ(records[2].root, "/sub");
    EXPECT_EQ(records[2].mountPoint, "/home/a\\b\tc");
    EXPECT_TRUE(records[2].optionalFields.empty());
    EXPECT_EQ(records[2].source, "fileserver:/export/home");

    EXPECT_EQ(records[3].fsType, "fuse.sshfs");
    EXPECT_EQ(records[3].source, "ann@build:/srv/src");
    EXPECT_EQ(records[3].superOptions, "rw,user_id=0");
}

TEST(MountInfo, EscapesDecodeOnlyWithThreeOctalDigits) {
    struct Case {
        char const* in;
        std::string out;
    };
    // An escape takes exactly three octal digits: in \3770 the final 0 is plain text, \04 is too
    // short, and 8 is no octal digit. In \\040 the first backslash has no digits after it and
    // stays, while the second starts the escape for a blank.
    Case const cases[] = {
        {"a\\040b", "a b"},
        {"\\011\\012\\134", "\t\n\\"},
        {"end\\04", "end\\04"},
        {"\\08x", "\\08x"},
        {"\\\\040", "\\ "},
        {"trail\\", "trail\\"},
        {"\\3770",
         "\xff"
         "0"},
        {"", ""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(qz_platform::DecodeMountEscapes(c.in), c.out) << c.in;
    }
}

TEST(MountInfo, LinesTheKernelCannotWriteAreSkipped) {
    constexpr char kDamaged[] =
        "\n"
        "x 1 8:1 / / rw - ext4 /dev/sda1 rw\n"        // mount id not a number
        "23 1 81 / /a rw - ext4 /dev/sda2 rw\n"       // device without ':'
        "24 1 8:3 / /b rw shared:1 ext4 /dev/sda3\n"  // no separator
        "25 1 8:4 / /c rw - ext4\n"                   // separator without a source
        "26 1 8:5 / /d\n"                             // too few fields
        "27 1 8:6 / /kept rw - tmpfs tmpfs\n"         // no super options: still a record
        "28 1 8:7 / /last rw - ext4 /dev/sda7 rw";    // no final newline
    auto const records = qz_platform::ParseMountInfo(kDamaged);
    // A damaged line must not end the parse: the two lines that are kept come after all the
    // dropped ones.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].mountPoint, "/kept");
    EXPECT_EQ(records[0].superOptions, "");
    EXPECT_EQ(records[1].mountPoint, "/last");
}

TEST(MountInfo, ReadsAFileAndReportsAMissingOne) {
    std::string const path = ::testing::TempDir() + "mountinfo_" + std::to_string(getpid());
    {
        std::ofstream out(path, std::ios::binary);
        out << kTable;
    }
    auto const records = qz_platform::ReadMountInfo(path);
    std::remove(path.c_str());
    EXPECT_EQ(records, qz_platform::ParseMountInfo(kTable));

    EXPECT_THROW(qz_platform::ReadMountInfo(path), std::system_error);
}

TEST(MountInfo, ThisMachinesTableHasARootMount) {
    // The content depends on the machine, so the checks cover just what holds for each record, and
    // that some mount sits at "/".
    auto const records = qz_platform::ReadMountInfo();
    ASSERT_FALSE(records.empty());
    bool root = false;
    for (MountRecord const& r : records) {
        EXPECT_FALSE(r.mountPoint.empty());
        EXPECT_EQ(r.mountPoint.front(), '/') << r.mountPoint;
        EXPECT_FALSE(r.fsType.empty());
        root = root || r.mountPoint == "/";
    }
    EXPECT_TRUE(root);
}

TEST(MountInfo, APathBelongsToTheDeepestMountOnAFolderBoundary) {
    // /mnt/data mounted twice: the later one hides the first.
    constexpr char table[] =
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "40 22 0:40 / /mnt/data rw,relatime - ext4 /dev/sdb1 rw\n"
        "41 40 0:41 / /mnt/data rw,noatime - ext4 /dev/sdc1 rw\n"
        "42 22 0:42 / /mnt/dat rw,noatime,nodev - tmpfs tmpfs rw\n";
    auto const mounts = qz_platform::ParseMountInfo(table);
    // A mount point must match whole folder names. /mnt/datax/y begins with the letters of
    // /mnt/data and /mnt/dat, but neither ends at a slash there, so the path falls to the root
    // mount 22. For /mnt/data the ids 40 and 41 tie, and the later line, 41, wins.
    struct Case {
        char const* path;
        int mountId;
    } const cases[] = {
        {"/", 22},           {"/home/a", 22},      {"/mnt/data", 41},
        {"/mnt/data/x", 41}, {"/mnt/datax/y", 22}, {"/mnt/dat/f", 42},
    };
    for (auto const& c : cases) {
        auto const mount = qz_platform::MountOf(c.path, mounts);
        ASSERT_TRUE(mount) << c.path;
        EXPECT_EQ(mount->mountId, c.mountId) << c.path;
    }
    EXPECT_FALSE(qz_platform::MountOf("relative/path", mounts));

    std::string const path = ::testing::TempDir() + "mountinfo_opt_" + std::to_string(getpid());
    {
        std::ofstream out(path, std::ios::binary);
        out << table;
    }
    // Mount 40 has relatime and mount 41 noatime on the same folder, so a true result shows that
    // the covering mount's options are used.
    EXPECT_TRUE(qz_platform::HasMountOption("/mnt/data/x", "noatime", path));
    EXPECT_FALSE(qz_platform::HasMountOption("/home/a", "noatime", path));
    EXPECT_TRUE(qz_platform::HasMountOption("/mnt/dat/f", "nodev", path));
    EXPECT_FALSE(qz_platform::HasMountOption("/mnt/dat/f", "node", path));  // whole options only
    std::remove(path.c_str());
    // Unlike ReadMountInfo, which throws, this answers false for a table that is gone.
    EXPECT_FALSE(qz_platform::HasMountOption("/", "noatime", path));  // no table
}

}  // namespace
