/*
 * Checks how a path is matched to the mount that holds it and how a mount point is turned into a
 * file URL. The mount tests build their records from bare mount points, so no real mount table is
 * read. The URL tests compare whole strings, which fixes the escaping as well as the slash at the
 * end.
 */
#include "qz_volumeurl.h"

#include <gtest/gtest.h>

namespace {

// Only mountPoint is set; the other fields keep their defaults, so a lookup that came to depend on
// one of them would need more here.
std::vector<qz_platform::MountRecord> Mounts(std::vector<std::string> const& points) {
    std::vector<qz_platform::MountRecord> mounts;
    for (std::string const& point : points) {
        qz_platform::MountRecord record;
        record.mountPoint = point;
        mounts.push_back(record);
    }
    return mounts;
}

struct HolderCase {
    char const* name;
    std::string path;
    std::optional<std::string> mountPoint;
};

class MountPointOf : public testing::TestWithParam<HolderCase> {};

// "/mnt/abc" starts with "/mnt/a" and "/mnt/ab" as text, but the next character is no "/", so only
// the root holds it.
TEST_P(MountPointOf, FindsTheLongestWholeComponentPrefix) {
    auto const mounts = Mounts({"/", "/mnt/a", "/mnt/a/b", "/mnt/ab", "/home"});
    EXPECT_EQ(qz_jni::MountPointOf(GetParam().path, mounts), GetParam().mountPoint);
}

INSTANTIATE_TEST_SUITE_P(Cases, MountPointOf,
                         testing::Values(HolderCase{"root", "/", "/"},
                                         HolderCase{"below_root", "/etc/passwd", "/"},
                                         HolderCase{"the_mount_point", "/mnt/a", "/mnt/a"},
                                         HolderCase{"inside", "/mnt/a/x", "/mnt/a"},
                                         HolderCase{"nested", "/mnt/a/b/c", "/mnt/a/b"},
                                         HolderCase{"not_a_component", "/mnt/abc", "/"},
                                         HolderCase{"sibling", "/mnt/ab/c", "/mnt/ab"},
                                         HolderCase{"prefix_of_a_name", "/homer", "/"}),
                         [](auto const& info) { return std::string(info.param.name); });

// Without "/" in the list a path may belong to no mount; the answer is then nullopt and not an
// empty string.
TEST(MountPointOf, NothingWithoutARootMount) {
    EXPECT_EQ(qz_jni::MountPointOf("/elsewhere", Mounts({"/mnt"})), std::nullopt);
}

struct UrlCase {
    char const* name;
    std::string mountPoint;
    std::string url;
};

class VolumeUrlOf : public testing::TestWithParam<UrlCase> {};

TEST_P(VolumeUrlOf, Encodes) {
    EXPECT_EQ(qz_jni::VolumeUrlOf(GetParam().mountPoint), GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeUrlOf,
    testing::Values(
        UrlCase{"root", "/", "file:///"}, UrlCase{"plain", "/mnt/backup", "file:///mnt/backup/"},
        UrlCase{"blank_and_letter", "/media/My Disk \xC3\xA9", "file:///media/My%20Disk%20%C3%A9/"},
        UrlCase{"delimiters", "/m/a#b?c%d[e]", "file:///m/a%23b%3Fc%25d%5Be%5D/"},
        UrlCase{"kept", "/m/a-b_c.d~e!$&'()*+,;=:@", "file:///m/a-b_c.d~e!$&'()*+,;=:@/"},
        UrlCase{"control_and_high_bytes", "/m/\x01\xFF", "file:///m/%01%FF/"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
