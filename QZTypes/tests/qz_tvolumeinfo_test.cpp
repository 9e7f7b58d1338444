/*
 * Checks a volume description that is looked up by name or URL in mount data supplied by a
 * fixture, then compared, packed and written as text. A lookup that finds nothing gives a default
 * value instead of an error, and ExpectFresh is the shared check for that. Filled takes another
 * route and unpacks hand-written bytes, which gives the comparison and text tests a value with
 * known strings and sizes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tdict.h"
#include "qz_turl.h"
#include "qz_tvolumeinfo.h"

#include "../../platform/tests/qz_fixture_sources.h"
#include "qz_roundtrip_test_support.h"

#include "qz_class_setup_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new qztest::ClassesEnvironment<QZ_TString, QZ_TURL, QZ_TVolumeInfo>);

void ExpectFresh(QZ_TVolumeInfo const& v) {
    EXPECT_EQ(v.Type(), QZ_TVolumeInfo::kUnknown);
    EXPECT_EQ(v.State(), QZ_TVolumeInfo::kEjected);
    EXPECT_EQ(v.Size(), 0.0);
    EXPECT_EQ(v.Available(), 0.0);
    EXPECT_EQ(v.Name(), "");
    EXPECT_EQ(v.Serial(), "");
    EXPECT_EQ(v.FileSystem(), "");
}

// A volume with every field set, as only unpacking can make one.
QZ_TVolumeInfo Filled(unsigned char type, unsigned char state) {
    // The 14 is the length of the class name appended below, so the two must change together.
    Bytes body = {0x0D, 0, 0, 0, 14};
    for (char c : std::string("QZ_TVolumeInfo")) {
        body.push_back(static_cast<unsigned char>(c));
    }
    // Two values made here differ only in type and state, so comparing them tests just those two
    // fields.
    Bytes const fields = {
        0x05, type, 0x05, state, 0x0C, 0x40, 0x90, 0, 0, 0, 0,   0,    0,  // size 1024
        0x0C, 0x3F, 0xE0, 0,     0,    0,    0,    0, 0,                   // free 0.5
        0x41, 0x07, 0,    0,     0,    1,    0x0F, 0, 0, 0, 2,   0,    'n',  0x41,
        0x07, 0,    0,    0,     1,    0x0F, 0,    0, 0, 2, 0,   's',  0x41, 0x07,
        0,    0,    0,    1,     0x0F, 0,    0,    0, 2, 0, 'f', 0xFF,
    };
    body.insert(body.end(), fields.begin(), fields.end());
    QZ_TVolumeInfo v;
    qztest::Unpack(body, v);
    return v;
}

TEST(VolumeInfo, FreshValuesAndTheirText) {
    QZ_TVolumeInfo const fresh;
    ExpectFresh(fresh);
    // A default value has no strings to show, so only an indented blank line follows the sizes.
    EXPECT_EQ(qztest::WriteText(fresh),
              "QZ_TVolumeInfo {\n  UNKNOWN\n  EJECTED\n  0.000000 / 0.000000\n  \n}");
}

TEST(VolumeInfo, LookupByName) {
    FixtureSources const fixture;
    struct Case {
        char const* asked;
        char const* name;  // null: no volume
        std::uint32_t type;
        std::uint32_t state;
        char const* fileSystem;
    };
    // Names match without regard to case and come back in the stored spelling: "my disk" gives "My
    // Disk". Only the part before the first colon counts, so "stick:folder:file" finds "stick",
    // while ":stick" asks for an empty name and finds nothing. A volume can also be found and
    // still be of unknown type and ejected, as "src" and "proc" are.
    Case const cases[] = {
        {"my disk", "My Disk", QZ_TVolumeInfo::kRemovable, QZ_TVolumeInfo::kLoaded, ""},
        {"CD", "cd", QZ_TVolumeInfo::kRemovable, QZ_TVolumeInfo::kLoaded, "ISO9660"},
        {"stick", "stick", QZ_TVolumeInfo::kFixed, QZ_TVolumeInfo::kLoaded, ""},
        {"stick:folder:file", "stick", QZ_TVolumeInfo::kFixed, QZ_TVolumeInfo::kLoaded, ""},
        {"hfs", "hfs", QZ_TVolumeInfo::kFixed, QZ_TVolumeInfo::kLoaded, "HFS+"},
        {"team share", "Team Share", QZ_TVolumeInfo::kNetwork, QZ_TVolumeInfo::kLoaded,
         "AppleShare"},
        {"src", "src", QZ_TVolumeInfo::kUnknown, QZ_TVolumeInfo::kEjected, ""},
        {"proc", "proc", QZ_TVolumeInfo::kUnknown, QZ_TVolumeInfo::kEjected, ""},
        {"/", "/", QZ_TVolumeInfo::kFixed, QZ_TVolumeInfo::kLoaded, ""},
        {":stick", nullptr, 0, 0, nullptr},
        {"nothing", nullptr, 0, 0, nullptr},
        {"", nullptr, 0, 0, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.asked);
        QZ_TVolumeInfo const v{QZ_TString(c.asked)};
        if (c.name == nullptr) {
            ExpectFresh(v);
            continue;
        }
        EXPECT_EQ(v.Name(), c.name);
        EXPECT_EQ(v.Type(), c.type);
        EXPECT_EQ(v.State(), c.state);
        EXPECT_EQ(v.FileSystem(), c.fileSystem);
        EXPECT_EQ(v.Serial(), "");
    }
    // Sizes come from the mount point; an unknown file system still has them.
    QZ_TVolumeInfo const stick{QZ_TString("stick")};
    // Only bounds are checked, as the real numbers depend on the disk that holds the mount point.
    EXPECT_GT(stick.Size(), 0.0);
    EXPECT_LE(stick.Available(), stick.Size());
    QZ_TVolumeInfo const proc{QZ_TString("proc")};
    EXPECT_EQ(proc.Size(), 0.0);  // the fixture's proc folder does not exist
    QZ_TVolumeInfo const root{QZ_TString("/")};
    EXPECT_GT(root.Size(), 0.0);
}

TEST(VolumeInfo, LookupByURL) {
    FixtureSources const fixture;
    // A scheme other than file, or a file URL that names a host, leads to no local volume.
    ExpectFresh(QZ_TVolumeInfo(QZ_TURL(QZ_TString("tcp://srv/x"))));
    ExpectFresh(QZ_TVolumeInfo(QZ_TURL(QZ_TString("file://nowhere/x"))));
    // The local path is the name asked for: only the root's name "/" is a path.
    QZ_TVolumeInfo const root{QZ_TURL(QZ_TString("file:///"))};
    EXPECT_EQ(root.Name(), "/");
    EXPECT_EQ(root.Type(), QZ_TVolumeInfo::kFixed);
    ExpectFresh(QZ_TVolumeInfo(QZ_TURL(QZ_TString("file:///media/stick"))));
}

TEST(VolumeInfo, AddVolumeInfoMarksURLsOnARemovableVolume) {
    {
        // The inner block ends this fixture before the second one, with other mounts, is created.
        FixtureSources const fixture;
        QZ_TURL url(QZ_TString("file:///a?x=1"));
        url.SetPath(QZ_TString(""));
        url.AddVolumeInfo();
        EXPECT_EQ(url.Params(), "x=1");  // the root here is a fixed disk
    }
    // Describes a root mounted from an ISO 9660 disc, so a URL for the root now gains volume
    // parameters where the fixed disk above added none.
    FixtureSources const liveCD("22 1 11:0 / / ro - iso9660 /dev/sr0 ro\n");
    QZ_TURL url(QZ_TString("file:///?x=1"));
    url.AddVolumeInfo();
    QZ_TDict expected;
    expected.Add("x", QZ_TAny(QZ_TString("1")));
    expected.Add("SN", QZ_TAny(QZ_TString("")));
    expected.Add("VOLUME", QZ_TAny(QZ_TString("/")));
    // The expected text is produced by SetParamDict from the same three entries, so the test does
    // not depend on the order in which parameters are written. The x=1 already in the URL must
    // survive beside the added ones.
    QZ_TURL rebuilt(QZ_TString("file:///"));
    rebuilt.SetParamDict(expected);
    EXPECT_EQ(url.Params(), rebuilt.Params());
    EXPECT_EQ(url.Param(QZ_TString("VOLUME")), "/");
    EXPECT_EQ(url.Param(QZ_TString("SN")), "");
}

TEST(VolumeInfo, EqualityIgnoresFreeSpaceOnly) {
    QZ_TVolumeInfo const a = Filled(1, 0);
    Bytes packed = qztest::Pack(a);
    EXPECT_EQ(packed.front(), 0x0D);
    QZ_TVolumeInfo b;
    qztest::Unpack(packed, b);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.QZ_IsIdent(b));
    // Free space gets its own check, so that losing it in the round trip shows whatever equality
    // covers.
    EXPECT_EQ(b.Available(), 0.5);

    QZ_TVolumeInfo const otherType = Filled(2, 0);
    QZ_TVolumeInfo const otherState = Filled(1, 1);
    EXPECT_FALSE(a == otherType);
    EXPECT_FALSE(a == otherState);
    // The string equals the volume's name, but an object of another class is not identical.
    EXPECT_FALSE(a.QZ_IsIdent(QZ_TString("n")));
    QZ_TVolumeInfo const copy(a);
    EXPECT_TRUE(copy == a);
}

TEST(VolumeInfo, PackedBodyAndLargeTypes) {
    QZ_TVolumeInfo const v = Filled(7, 0);
    // 7 has no word in the text form, yet the value keeps it and packs it unchanged; only the text
    // leaves it out.
    EXPECT_EQ(v.Type(), 7u);
    EXPECT_EQ(v.Size(), 1024.0);
    EXPECT_EQ(v.Name(), "n");
    EXPECT_EQ(v.Serial(), "s");
    EXPECT_EQ(v.FileSystem(), "f");
    Bytes const body = qztest::PackBody(v);
    Bytes const head = {0x05, 7, 0x05, 0, 0x0C, 0x40, 0x90, 0, 0, 0, 0, 0, 0};
    // Guards the iterator arithmetic below: begin plus 13 would run past the end of a shorter
    // body.
    ASSERT_GE(body.size(), head.size());
    EXPECT_EQ(Bytes(body.begin(), body.begin() + head.size()), head);
    // A type beyond the words starts the text form with the state word.
    EXPECT_EQ(qztest::WriteText(v),
              "QZ_TVolumeInfo {\n  LOADED\n  0.500000 / 1024.000000\n  "
              "\"n\"\n  \"s\"\n  \"f\"\n  \n}");
}

TEST(VolumeInfo, TextRoundTrips) {
    QZ_TVolumeInfo const loaded = Filled(3, 0);
    QZ_TVolumeInfo back;
    qztest::ReadText(qztest::WriteText(loaded), back);
    EXPECT_TRUE(back == loaded);
    EXPECT_EQ(back.Available(), 0.5);

    // An ejected volume carries no strings: the reader keeps its own.
    QZ_TVolumeInfo keeper = Filled(1, 0);
    qztest::ReadText(qztest::WriteText(QZ_TVolumeInfo()), keeper);
    EXPECT_EQ(keeper.Type(), QZ_TVolumeInfo::kUnknown);
    EXPECT_EQ(keeper.State(), QZ_TVolumeInfo::kEjected);
    EXPECT_EQ(keeper.Name(), "n");
    EXPECT_EQ(keeper.FileSystem(), "f");

    // The texts break one rule each: a lower-case type word, an unknown state word, '-' in place
    // of '/', and a size that is not a number. Type words are therefore matched with case.
    char const* const bad[] = {
        "QZ_TVolumeInfo { fixed LOADED 1 / 2 \"n\" \"s\" \"f\" }",
        "QZ_TVolumeInfo { FIXED MOUNTED 1 / 2 }",
        "QZ_TVolumeInfo { FIXED EJECTED 1 - 2 }",
        "QZ_TVolumeInfo { FIXED EJECTED x / 2 }",
    };
    for (char const* text : bad) {
        QZ_TVolumeInfo v;
        EXPECT_THROW(qztest::ReadText(text, v), QZ_EHRSyntaxError) << text;
    }
}

}  // namespace
