/*
 * Checks how mount records, Samba shares and file system names turn into the lists and ids that
 * the qz_platform calls return. The list tests set up FixtureSources first and build the expected
 * paths from its root, while two table tests pass literal values straight to the conversion
 * functions. The last test has no fixture and reads the running machine. Whole lists are compared
 * with one EXPECT_EQ, so order counts as much as content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qz_mounts.h"
#include "qz_volumes.h"

#include "qz_fixture_sources.h"

namespace {

using qz_platform::NetworkVolume;
using qz_platform::Share;

TEST(NetworkVolumes, FromTheMountTableInOrder) {
    // ListNetworkVolumes takes no argument, so the fixture has to exist before the call and stay
    // in scope during it.
    FixtureSources const fixture;
    std::string const& r = fixture.Root();
    // The name follows the last part of the mount point, not the share: Team Files/sub mounted at
    // mnt/Team Share is called Team Share.
    std::vector<NetworkVolume> const expected = {
        {"Team Share", "nas", "Team Files/sub", r + "/mnt/Team Share"},
        {"home", "fileserver", "export/home", r + "/mnt/home"},
        {"src", "build", "srv/src", r + "/mnt/src"},
        {"ann", "nas2", "ann", r + "/mnt/home/ann"},
    };
    EXPECT_EQ(qz_platform::ListNetworkVolumes(), expected);
}

TEST(NetworkVolumes, SourceForms) {
    struct Case {
        char const* fsType;
        char const* source;
        char const* host;  // null: not a network volume
        char const* share;
    };
    // A user before @ is dropped, as is the slash that starts an NFS path, and a bare host gives
    // an empty share. An empty host, localhost in either case or a source without its host marker
    // gives no volume. The type decides too: srv:/x counts for nfs but not for tmpfs.
    Case const cases[] = {
        {"cifs", "//srv/share", "srv", "share"},
        {"smb3", "//me@srv/a/b", "srv", "a/b"},
        {"cifs", "//srv", "srv", ""},
        {"nfs", "srv:/export", "srv", "export"},
        {"nfs4", "srv:/", "srv", ""},
        {"fuse.sshfs", "me@srv:rel/dir", "srv", "rel/dir"},
        {"fuse.sshfs", "srv:", "srv", ""},
        {"cifs", "//localhost/x", nullptr, nullptr},
        {"nfs", "LOCALHOST:/x", nullptr, nullptr},
        {"cifs", "srv/share", nullptr, nullptr},
        {"nfs", ":/x", nullptr, nullptr},
        {"ext4", "/dev/sda1", nullptr, nullptr},
        {"tmpfs", "srv:/x", nullptr, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.fsType) + " " + c.source);
        qz_platform::MountRecord m;
        m.mountPoint = "/mnt/x";
        m.fsType = c.fsType;
        m.source = c.source;
        auto const volumes = qz_platform::NetworkVolumesOf({m});
        // Leaves before the comparison below, because building strings from the null host and
        // share would be undefined.
        if (c.host == nullptr) {
            EXPECT_TRUE(volumes.empty());
            continue;
        }
        // Stops the test on a wrong size, since the next line reads element 0.
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(volumes[0], (NetworkVolume{"x", c.host, c.share, "/mnt/x"}));
    }
}

TEST(Shares, SambaSectionsThenUsershares) {
    FixtureSources const fixture;
    std::string const& r = fixture.Root();
    // The list is not sorted by path: share/me/Pub is expected ahead of its parent share/me.
    std::vector<Share> const expected = {
        {r + "/share/me/Pub", {{"smb", "Pub"}}},
        {r + "/share/me", {{"smb", "Me"}}},
        {r + "/share/photos", {{"smb", "Photos"}}},
    };
    EXPECT_EQ(qz_platform::ListShares(), expected);
    EXPECT_EQ(qz_platform::ShortHostName(), "mac");

    // Created while the first fixture is still in scope, so the newer object has to win. Without
    // sources the three lists come back empty.
    NoSources const none;
    EXPECT_TRUE(qz_platform::ListShares().empty());
    EXPECT_TRUE(qz_platform::ListNetworkVolumes().empty());
    EXPECT_TRUE(qz_platform::ListVolumes().empty());
}

TEST(Volumes, FileSystemTable) {
    struct Case {
        char const* fsType;
        std::uint16_t id;
        std::uint16_t signature;
    };
    // hfs and hfsplus share id 0 and differ by signature alone. The lookup is case-sensitive, so
    // EXT4 gets 0xFFFF like an unknown name, and so does fuse.sshfs although SourceForms accepts
    // it as a network volume.
    Case const cases[] = {
        {"ext2", 0, 0},         {"ext3", 0, 0},
        {"ext4", 0, 0},         {"xfs", 0, 0},
        {"btrfs", 0, 0},        {"vfat", 0, 0},
        {"hfs", 0, 0x4244},     {"hfsplus", 0, 0x482B},
        {"iso9660", 0x4147, 0}, {"udf", 0x4147, 0},
        {"cifs", 0x6173, 0},    {"smb3", 0x6173, 0},
        {"nfs", 0x6173, 0},     {"nfs4", 0x6173, 0},
        {"tmpfs", 0xFFFF, 0},   {"fuse.sshfs", 0xFFFF, 0},
        {"EXT4", 0xFFFF, 0},    {"", 0xFFFF, 0},
    };
    for (Case const& c : cases) {
        qz_platform::FileSystemId const id = qz_platform::FileSystemIdOf(c.fsType);
        EXPECT_EQ(id.id, c.id) << c.fsType;
        EXPECT_EQ(id.signature, c.signature) << c.fsType;
    }
}

TEST(Volumes, FactsOfEveryMount) {
    FixtureSources const fixture;
    auto volumes = qz_platform::ListVolumes();
    // Has to match the row count of expected, which the loop indexes by position.
    ASSERT_EQ(volumes.size(), 11u);
    struct Expected {
        char const* name;
        std::uint16_t flags;
        std::uint16_t id;
    };
    // Here src has id 0xFFFF although the first test lists it as a network volume, and loop has
    // the id of cifs and nfs although that test leaves it out.
    Expected const expected[] = {
        {"/", 0, 0},          {"Team Share", 0, 0x6173}, {"home", 0, 0x6173},
        {"src", 0, 0xFFFF},   {"loop", 0, 0x6173},       {"ann", 0, 0x6173},
        {"My Disk", 0x80, 0}, {"cd", 0, 0x4147},         {"stick", 0, 0},
        {"hfs", 0, 0},        {"proc", 0, 0xFFFF},
    };
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        SCOPED_TRACE(volumes[i].mountPoint);
        EXPECT_EQ(volumes[i].name, expected[i].name);
        EXPECT_EQ(volumes[i].flags, expected[i].flags);
        EXPECT_EQ(volumes[i].fileSystem.id, expected[i].id);
        EXPECT_EQ(volumes[i].totalBytes, 0u);  // not asked yet
    }
    // The fixture's mount points are real folders, so statvfs answers for them.
    ASSERT_TRUE(qz_platform::ReadVolumeSizes(volumes[6]));
    // Index 6 is the row named My Disk above.
    EXPECT_GT(volumes[6].totalBytes, 0u);
    EXPECT_LE(volumes[6].freeBytes, volumes[6].totalBytes);
    // A failed read returns false and leaves the size at 0.
    qz_platform::VolumeFacts missing;
    missing.mountPoint = fixture.Root() + "/no/such/folder";
    EXPECT_FALSE(qz_platform::ReadVolumeSizes(missing));
    EXPECT_EQ(missing.totalBytes, 0u);
}

TEST(Volumes, ThisMachine) {
    auto volumes = qz_platform::ListVolumes();
    auto root = volumes.end();
    // There is no break: each name gets checked, and if "/" occurs more than once the last entry
    // is the one kept.
    for (auto it = volumes.begin(); it != volumes.end(); ++it) {
        EXPECT_FALSE(it->name.empty()) << it->mountPoint;
        if (it->mountPoint == "/") {
            root = it;
        }
    }
    // Guards the dereference of root below, which would be undefined for end().
    ASSERT_NE(root, volumes.end());
    ASSERT_TRUE(qz_platform::ReadVolumeSizes(*root));
    EXPECT_GT(root->totalBytes, 0u);
    EXPECT_LE(root->freeBytes, root->totalBytes);
}

}  // namespace
