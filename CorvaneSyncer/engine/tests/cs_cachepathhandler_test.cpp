/*
 * Checks how CachePathHandler turns server URLs into mirror paths and back, and which paths and
 * URLs it turns away. The mapping tests run tables of literal cases, feeding the path made from a
 * URL into the reverse call so that both directions are checked on one value. Refusals are
 * expected as HttpException with status 400, and in places the exact message is compared too. The
 * tests share a fixture that gives each of them its own cache root on disk, needed because some
 * cases depend on real folders and symbolic links.
 */
#include "cs_cachepathhandler.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace fs = boost::filesystem;
using CorvaneSyncer::CachePathHandler;
using CorvaneSyncer::HttpException;
using ExtraBoostFilesystem::Uri;

namespace {

// The handler sits behind a pointer because its root is known only once SetUp has made the folder.
class CachePathHandlerTest : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / fs::unique_path("cs-cache-%%%%%%%%");
        fs::create_directories(root_);
        // canonical needs an existing folder, hence the order. It resolves links in the system's
        // temporary path, so the only links in root_ paths are those a test creates itself.
        root_ = fs::canonical(root_);
        cache_ = std::make_unique<CachePathHandler>(root_, false);
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the links that tests
    // make cannot lead the clean-up elsewhere.
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    std::unique_ptr<CachePathHandler> cache_;
};

TEST_F(CachePathHandlerTest, RootsAndTypes) {
    EXPECT_EQ(cache_->GetWtRoot(), root_ / "WT");
    EXPECT_EQ(cache_->GetWbRoot(), root_ / "WB");
    // Compared as text, so the unresolved ".." is part of the expectation; root_ / "TEMP" would
    // not match.
    EXPECT_EQ(cache_->GetTempRoot().string(), (root_ / "WB" / ".." / "TEMP").string());
    EXPECT_FALSE(fs::exists(root_ / "WT"));  // nothing is made on disk
    for (auto const* type : {"cms", "dgc", "screens"}) {
        EXPECT_TRUE(CachePathHandler::isWriteBackCalibrationResource(type)) << type;
        EXPECT_TRUE(CachePathHandler::isWriteBackResource(type)) << type;
    }
    EXPECT_TRUE(CachePathHandler::isWriteBackResource("fonts"));
    EXPECT_FALSE(CachePathHandler::isWriteBackCalibrationResource("fonts"));
    // Type names are matched by exact case: "cms" is write-back, "CMS" is not.
    EXPECT_FALSE(CachePathHandler::isWriteBackResource("CMS"));
    EXPECT_FALSE(CachePathHandler::isWriteBackResource("marks"));
}

// URL -> mirror path (below the cache root), and the URL that GetCVUrl gives back.
TEST_F(CachePathHandlerTest, ServerUrlsAndMirrorPathsMapBothWays) {
    struct Case {
        char const* url;
        char const* path;
        char const* back;
    } const cases[] = {
        {"file://fs01/jobs/Job%20A/page+1.pdf", "WT/cvserver/fs01/jobs/Job A/page 1.pdf",
         "file://fs01/jobs/Job%20A/page%201.pdf"},
        {"file:///Volumes/jobs/a.pdf", "WT/cvserver/Volumes/jobs/a.pdf",
         "file://Volumes/jobs/a.pdf"},
        {"file://fs01//jobs/a%2Bb/", "WT/cvserver/fs01/jobs/a+b", "file://fs01/jobs/a%2Bb"},
        {"cms:Profiles/press.icc", "WB/cvserver/resources/cms/Profiles/press.icc",
         "cms:Profiles/press.icc"},
        {"marks:/Logos/top.pdf", "WT/cvserver/resources/marks/Logos/top.pdf",
         "marks:Logos/top.pdf"},
        {"fonts:", "WB/cvserver/resources/fonts", "fonts:"},
        {"FILE://fs01/a", "WT/cvserver/resources/FILE/a", "FILE:a"},
        {"file://fs%2001/x", "WT/cvserver/fs 01/x", "file://fs%2001/x"},
    };
    for (auto const& c : cases) {
        auto const path = cache_->ToCacheURL(Uri(c.url), "cvserver");
        EXPECT_EQ(path, root_ / c.path) << c.url;
        auto const [url, host] = cache_->GetCVUrl(path);
        EXPECT_EQ(url.string(), c.back) << c.url;
        EXPECT_EQ(host, "cvserver");
    }
    // Host folders keep the host as given.
    EXPECT_EQ(cache_->ToCacheURL(Uri("file://fs01/a"), "CVServer"), root_ / "WT/CVServer/fs01/a");
}

TEST_F(CachePathHandlerTest, GetCVUrlOfTheUpperFoldersAndOfPathsOutside) {
    // Upper folders lack some of the parts a full URL needs. "resources" without a type below it
    // reads as a file server of that name, and the root itself gives "." as its host.
    struct Case {
        char const* path;
        char const* url;
        char const* host;
    } const cases[] = {
        {"WT/cvserver", "file:/", "cvserver"},
        {"WT/cvserver/resources", "file://resources", "cvserver"},
        {"WT/cvserver/resources/fonts", "fonts:", "cvserver"},
        {"WT", "file:/", "."},
    };
    for (auto const& c : cases) {
        auto const [url, host] = cache_->GetCVUrl(root_ / c.path);
        EXPECT_EQ(url.string(), c.url) << c.path;
        EXPECT_EQ(host, c.host) << c.path;
    }
    // The link has to exist on disk, since "WT/h/link/a" lies under the root by its text and is
    // outside only once the link is followed. "WTX/h/a" covers the opposite trap: it shares the
    // root's leading characters but not its folder.
    fs::create_directories(root_ / "WT/h");
    fs::create_directories(root_ / "elsewhere");
    fs::create_symlink(root_ / "elsewhere", root_ / "WT/h/link");
    for (auto const& outside : {root_ / "TEMP/x", root_ / "WTX/h/a", fs::path("/tmp/a"),
                                root_ / "WT/../secret", root_ / "WT/h/link/a"}) {
        try {
            cache_->GetCVUrl(outside);
            ADD_FAILURE() << outside;
        } catch (HttpException const& e) {
            EXPECT_EQ(e.status, 400);
            EXPECT_EQ(std::string(e.what()), "'" + outside.string() + "' is not in cache '" +
                                                 (root_ / "WT").string() + "'");
        }
    }
}

// Nothing a server URL or a host holds reaches outside the host's folder.
TEST_F(CachePathHandlerTest, UrlsThatWouldLeaveTheHostsFolderAre400) {
    struct Case {
        char const* url;
        char const* host;
    } const cases[] = {
        {"file://%2Fetc/passwd", "h"},         // a decoded host that is a root
        {"file://../x", "h"},                  // ".." as the file server
        {"file://%2e%2e/x", "h"},              // the same, encoded
        {"file://./x", "h"},                   // "." as the file server
        {"file://fs/a/../../../x", "h"},       // ".." in the path
        {"file://fs/a/%2e%2e/%2E%2E/x", "h"},  // encoded ".."
        {"file://fs/a%2F..%2F..%2Fx", "h"},    // "/" inside a segment
        {"file://fs/a/..", "h"},               // ".." at the end
        {"cms:../../WT/other/x", "h"},         // a resource climbing out
        {"cms:a%2F%2E%2E%2F%2E%2E", "h"},      // the same inside one segment
        {"file://fs/a%00b", "h"},              // a NUL byte
        {"file://fs/a", ".."},                 // the host itself
        {"file://fs/a", "."},
        {"file://fs/a", "a/b"},
        {"file://fs/a", "/etc"},
        {"file://fs/a", ""},
        {"not a url", "h"},
    };
    for (auto const& c : cases) {
        // Only HttpException is caught, so a refusal by another exception type also fails the
        // test.
        try {
            auto const path = cache_->ToCacheURL(Uri(c.url), c.host);
            ADD_FAILURE() << c.url << " with " << c.host << " gave " << path;
        } catch (HttpException const& e) {
            EXPECT_EQ(e.status, 400) << c.url;
        }
    }
    // A "." segment stays where it is.
    EXPECT_EQ(cache_->ToCacheURL(Uri("file://fs/a/./b"), "h"), root_ / "WT/h/fs/a/b");
}

// Levels count from "WT" as the first: "WT/host/server/share" has four and is kept, one folder
// more makes five and may go.
TEST_F(CachePathHandlerTest, DeleteIsAllowedFromTheFifthLevelOnly) {
    EXPECT_FALSE(cache_->IsDeleteAllowed(root_ / "WT/host/server/share"));
    EXPECT_TRUE(cache_->IsDeleteAllowed(root_ / "WT/host/server/share/folder"));
    EXPECT_FALSE(cache_->IsDeleteAllowed(root_ / "WT"));
    // Deep paths that resolve outside the cache root are never removable.
    EXPECT_FALSE(cache_->IsDeleteAllowed(root_ / "WT/../../a/b/c/d/e/f"));
    // Eight-odd elements would pass a count of levels alone, so the location has to be checked as
    // well.
    EXPECT_FALSE(cache_->IsDeleteAllowed(fs::path("/a/b/c/d/e/f")));
}

}  // namespace

// Only a link on the way out of the root is refused: links that stay in the mirror, a mirror
// root that is itself a link, and paths of neither root pass.
TEST_F(CachePathHandlerTest, OnlyALinkOutOfTheMirrorIsRefused) {
    auto const wt = root_ / "WT";
    fs::create_directories(wt / "h/fs1/jobs/real");
    fs::create_directories(root_ / "elsewhere/place");
    std::ofstream((root_ / "elsewhere/file").string()) << "the user's";
    fs::create_directory_symlink(wt / "h/fs1/jobs/real", wt / "h/fs1/jobs/inside");
    fs::create_directory_symlink(root_ / "elsewhere", wt / "h/fs1/jobs/out");
    fs::create_symlink(root_ / "elsewhere/file", wt / "h/fs1/jobs/file-out");
    // The target "real/file" is not created, so this link dangles; it must still pass because it
    // points inside the mirror.
    fs::create_symlink(wt / "h/fs1/jobs/real/file", wt / "h/fs1/jobs/file-in");
    fs::create_directory_symlink(root_, root_ / "alias");
    // Here the root is reached through a link, so paths spelled with "alias" must pass unless a
    // further link below the root leads out.
    CachePathHandler const throughAlias(root_ / "alias", false);
    // The "out" and "file-out" rows end in the link itself, so the last element counts as well as
    // the folders above it. The "missing/deeper" row shows that a path need not exist to be
    // accepted.
    struct Case {
        CachePathHandler const* cache;
        fs::path path;
        bool refused;
    } const cases[] = {
        {cache_.get(), wt / "h/fs1/jobs/real/a.txt", false},
        {cache_.get(), wt / "h/fs1/jobs/missing/deeper/a.txt", false},
        {cache_.get(), wt / "h/fs1/jobs/inside/a.txt", false},
        {cache_.get(), wt / "h/fs1/jobs/file-in", false},
        {cache_.get(), wt, false},
        {cache_.get(), root_ / "elsewhere/place/a.txt", false},  // not the mirror's
        {cache_.get(), wt / "h/fs1/jobs/out/a.txt", true},
        {cache_.get(), wt / "h/fs1/jobs/out/place/a.txt", true},
        {cache_.get(), wt / "h/fs1/jobs/out", true},
        {cache_.get(), wt / "h/fs1/jobs/file-out", true},
        {&throughAlias, root_ / "alias/WT/h/fs1/jobs/real/a.txt", false},
        {&throughAlias, root_ / "alias/WT/h/fs1/jobs/out/a.txt", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        if (!c.refused) {
            EXPECT_NO_THROW(c.cache->RefuseLinkOutside(c.path));
            continue;
        }
        try {
            c.cache->RefuseLinkOutside(c.path);
            ADD_FAILURE() << "not refused";
        } catch (HttpException const& e) {
            EXPECT_EQ(e.status, 400);
            // The message repeats the path as the caller spelled it, "alias" included, not its
            // resolved form.
            EXPECT_EQ(std::string(e.what()),
                      "'" + c.path.string() + "' leads out of the mirror through a link");
        }
    }
}
