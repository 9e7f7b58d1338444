#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "qz_exceptions.h"
#include "qz_turl.h"

#include "../../platform/tests/qz_fixture_sources.h"
#include "qz_roundtrip_test_support.h"

#include "qz_class_setup_test_support.h"

namespace {

::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new qztest::ClassesEnvironment<QZ_TString, QZ_TURL>);

QZ_TURL Local(std::string const& path) {
    return QZ_TURL::LocalToURL(QZ_TString(path.c_str()));
}

std::string LocalName(QZ_TURL const& url) {
    return url.LocalName().c_str();
}

std::string LocalName(char const* url) {
    return LocalName(QZ_TURL(QZ_TString(url)));
}

// Changes the working directory for one test.
class ScopedCwd {
  public:
    explicit ScopedCwd(std::string const& dir) {
        char buffer[PATH_MAX];
        mOld = getcwd(buffer, sizeof buffer) ? buffer : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ScopedCwd(ScopedCwd const&) = delete;
    ScopedCwd& operator=(ScopedCwd const&) = delete;
    ~ScopedCwd() { EXPECT_EQ(chdir(mOld.c_str()), 0); }

  private:
    std::string mOld;
};

// ---------------------------------------------------------------------------------------------
// Without shares and network volumes

TEST(LocalPaths, PlainPathsMapToAnEmptyHost) {
    NoSources const none;
    QZ_TURL const url = Local("/Users/me/a b.txt");
    EXPECT_EQ(url.Protocol(), "file");
    EXPECT_EQ(url.Host(), "");
    EXPECT_EQ(url.Path(), "Users/me/a b.txt");
    EXPECT_EQ(url.ToString(true), "file:///Users/me/a%20b.txt");
    EXPECT_EQ(Local("/").ToString(true), "file:///");
    EXPECT_EQ(Local("/x/./y//z/../w").Path(), "x/y/w");
    EXPECT_THROW(Local("/a/../../b"), QZ_EURLTopReached);
    // Text the encoder does not keep survives the trip.
    EXPECT_EQ(Local("/a:b/c?d/%41/~/\xC3\xBC").Path(), "a:b/c?d/%41/~/\xC3\xBC");

    std::string const dir = ::testing::TempDir();
    ScopedCwd const cwd(dir);
    char buffer[PATH_MAX];
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    std::string const here = std::string(buffer).substr(1);
    EXPECT_EQ(Local("docs/x").Path(), (here + "/docs/x").c_str());
    EXPECT_EQ(Local("").Path(), here.c_str());
}

TEST(LocalPaths, LocalNameOfPlainURLs) {
    NoSources const none;
    struct Case {
        char const* url;
        char const* path;  // null: QZ_ENotALocalURL
    };
    Case const cases[] = {
        {"file:///", "/"},
        {"file:///Users/me", "/Users/me"},
        {"FILE:///x", "/x"},
        {"File:///a/b%20c", "/a/b c"},
        {"tcp://srv/x", nullptr},
        {"file://localhost/x", nullptr},
        {"file://mac.example.com/x", nullptr},
        {"file://mac/Pub/x", nullptr},  // this machine, but it shares nothing
        {"file://other/x", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.path == nullptr) {
            EXPECT_THROW(LocalName(c.url), QZ_ENotALocalURL);
        } else {
            EXPECT_EQ(LocalName(c.url), c.path);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Through the fixture machine's mounts and shares

TEST(LocalPaths, NetworkVolumesAndShares) {
    FixtureSources const fixture;
    std::string const r = fixture.Root();
    struct Case {
        std::string path;
        char const* host;
        char const* urlPath;  // null: the local path itself
    };
    Case const cases[] = {
        {"/mnt/Team Share/a", "nas", "Team Files/sub/a"},
        {"/mnt/Team Share", "nas", "Team Files/sub"},
        {"/mnt/Team ShareOld/a", "", nullptr},
        {"/mnt/home/x", "fileserver", "export/home/x"},
        // Inside two mounts: the later one in the table wins.
        {"/mnt/home/ann/x", "nas2", "ann/x"},
        {"/mnt/src/lib/a.c", "build", "srv/src/lib/a.c"},
        {"/mnt/loop/x", "", nullptr},  // a mount of this machine
        // The longest shared folder wins; matching is by whole components.
        {"/share/me/Pub/x", "mac", "Pub/x"},
        {"/share/me/y", "mac", "Me/y"},
        {"/share/me", "mac", "Me"},
        {"/share/meOld/y", "", nullptr},
        {"/share/photos/2024/a.jpg", "mac", "Photos/2024/a.jpg"},
        {"/share/off/x", "", nullptr},
        // ".." is resolved before matching, so it cannot leave a mount or share.
        {"/mnt/Team Share/../src/x", "build", "srv/src/x"},
        {"/share/me/Pub/../y", "mac", "Me/y"},
    };
    for (Case const& c : cases) {
        std::string const path = r + c.path;
        SCOPED_TRACE(path);
        QZ_TURL const url = Local(path);
        EXPECT_EQ(url.Host(), c.host);
        if (c.urlPath == nullptr) {
            EXPECT_EQ(url.Path(), SimplifyPath(QZ_TString(path.c_str())));
        } else {
            EXPECT_EQ(url.Path(), c.urlPath);
        }
        // And back to the (simplified) local path.
        EXPECT_EQ(LocalName(url),
                  (QZ_TString("/") + SimplifyPath(QZ_TString(path.c_str()))).c_str());
    }
}

TEST(LocalPaths, LocalNameThroughSharesAndVolumes) {
    FixtureSources const fixture;
    std::string const r = fixture.Root();
    struct Case {
        char const* url;
        char const* path;  // below the fixture root; null: QZ_ENotALocalURL
    };
    Case const cases[] = {
        {"file://MAC/me/y", "/share/me/y"},
        {"file://mac/Me", "/share/me"},
        {"file://mac/PUB/a/b", "/share/me/Pub/a/b"},
        {"file://mac/Photos", "/share/photos"},
        {"file://mac/off/x", nullptr},
        {"file://mac/", nullptr},
        {"file://nas/team%20files/sub/a", "/mnt/Team Share/a"},
        {"file://NAS/Team%20Files/sub", "/mnt/Team Share"},
        {"file://nas/Team%20Files/subway", nullptr},
        {"file://nas/other/a", nullptr},
        {"file://fileserver/export/home/ann/x", "/mnt/home/ann/x"},
        {"file://nas2/ann/x", "/mnt/home/ann/x"},
        {"file://build/srv/src", "/mnt/src"},
        {"file://ann@build/srv/src", "/mnt/src"},
        {"file://localhost/x", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.path == nullptr) {
            EXPECT_THROW(LocalName(c.url), QZ_ENotALocalURL);
        } else {
            EXPECT_EQ(LocalName(c.url), r + c.path);
        }
    }
}

// A path that climbs with ".." (kept by Child without simplification, or unpacked from a peer)
// never leaves the share or volume it names.
TEST(LocalPaths, ClimbingAboveTheTopIsRefused) {
    FixtureSources const fixture;
    std::string const r = fixture.Root();
    QZ_TURL const share(QZ_TString("file://mac/Pub"));
    EXPECT_THROW(share.Child(QZ_TString("../../../etc/passwd"), false).LocalName(),
                 QZ_ENotALocalURL);
    EXPECT_EQ(LocalName(share.Child(QZ_TString("../Me/y"), false)), r + "/share/me/y");

    QZ_TURL const volume(QZ_TString("file://nas/Team%20Files/sub"));
    EXPECT_THROW(volume.Child(QZ_TString("../../../../x"), false).LocalName(), QZ_ENotALocalURL);

    QZ_TURL unpacked;
    qztest::Unpack(qztest::Pack(QZ_TURL(QZ_TString("file:///")).Child(QZ_TString("../x"), false)),
                   unpacked);
    EXPECT_THROW(unpacked.LocalName(), QZ_ENotALocalURL);
    EXPECT_EQ(LocalName(QZ_TURL(QZ_TString("file:///")).Child(QZ_TString("a/../x"), false)), "/x");
}

// ---------------------------------------------------------------------------------------------
// Public URLs

TEST(PublicURLs, Examples) {
    QZ_TString const server("server");
    struct Case {
        char const* url;
        char const* result;
    };
    Case const cases[] = {
        {"file://srv/Projects/a/b", "https://server/containers/Projects@srv/a/b"},
        {"file:///Users/me/x", "https://server/containers/Users@/me/x"},
        {"file://srv/a@b/c", "https://server/containers/a@b/c"},
        {"file://srv/top", "https://server/containers/top@srv"},
        {"cvresource://h/p/q", "https://server/cv/resources/p/q"},
        {"HTTPS://Server/x", "HTTPS://Server/x"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        QZ_TURL const result = QZ_TURL::ToPublicURL(QZ_TURL(QZ_TString(c.url)), server);
        EXPECT_EQ(result.ToString(false), c.result);
        EXPECT_EQ(result.Port(), 0u);
    }
    QZ_TURL const withPort(QZ_TString("cvresource://h:9/p"));
    EXPECT_EQ(QZ_TURL::ToPublicURL(withPort, server).Port(), 0u);

    try {
        QZ_TURL::ToPublicURL(QZ_TURL(QZ_TString("https://Server/a%20b")), QZ_TString("other"));
        ADD_FAILURE() << "no exception";
    } catch (QZ_EURLException const&) {
        ADD_FAILURE() << "the host mismatch is a plain exception";
    } catch (QZ_EException const& e) {
        EXPECT_EQ(e.QZ_Message(), "The host of the URL 'https://Server/a b' should be 'other'");
    }
    EXPECT_THROW(QZ_TURL::ToPublicURL(QZ_TURL(QZ_TString("tcp://srv/x")), server),
                 QZ_ENotALocalURL);
}

}  // namespace
