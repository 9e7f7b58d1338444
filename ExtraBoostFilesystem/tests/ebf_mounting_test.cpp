/*
 * Checks how a share's URI is turned into a local path: whether its server answers, whether the
 * share is mounted already, and what is asked of the mounter. Doubles stand in for the mounter and
 * the volume list, a loopback listener takes the probes, and a written file replaces the mount
 * table, so nothing is really mounted. The tests look both at the returned path and at the
 * requests and connections recorded on the way. Settings, sources and the interaction switch are
 * shared by the process, so scopes and the fixture put them back. The last two tests run the
 * system's own mounter and lister on prepared input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ExtraBoostFilesystem/Mounting.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "qz_volumes.h"

#include "ebf_loopback.h"
#include "ebf_test_support.h"

namespace fs = boost::filesystem;
using ExtraBoostFilesystem::Uri;

namespace {

// A settings scope: the probe port and everything else restored at its end.
class ScopedMountSettings {
  public:
    explicit ScopedMountSettings(ExtraBoostFilesystem::MountSettings settings)
        : saved_(ExtraBoostFilesystem::CurrentMountSettings()) {
        // The old settings were copied in the initializer list, before this line replaces them.
        // Scopes can therefore be nested, and each gives back what it found.
        ExtraBoostFilesystem::SetMountSettings(std::move(settings));
    }
    ~ScopedMountSettings() { ExtraBoostFilesystem::SetMountSettings(saved_); }

  private:
    ExtraBoostFilesystem::MountSettings saved_;
};

ExtraBoostFilesystem::MountSettings WithPort(const std::string& port) {
    ExtraBoostFilesystem::MountSettings settings = ExtraBoostFilesystem::CurrentMountSettings();
    settings.probePort = port;
    return settings;
}

TEST(Reachability, ProbeOfAListenerSendsTheGreeting) {
    ebf_test::LoopbackListener listener;
    ScopedMountSettings settings(WithPort(listener.Port()));
    // The URI names port 1, but the probe goes to the configured port; otherwise the listener
    // would see nothing.
    EXPECT_TRUE(ExtraBoostFilesystem::IsHostReachable(Uri("smb://127.0.0.1:1/share")));
    // The listener stores the text once the peer has closed, which may be after the probe
    // returned, so the test waits up to 100 times 20 ms, or 2 s.
    for (int i = 0; i < 100 && listener.Received().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(listener.Received(), std::vector<std::string>{"ConnectionTest"});
}

TEST(Reachability, WithoutHostIsReachable) {
    ebf_test::RefusingPort refusing;
    ScopedMountSettings settings(WithPort(refusing.Port()));
    // A probe would be refused on this port, so true means that none was made.
    EXPECT_TRUE(ExtraBoostFilesystem::IsHostReachable(Uri("file:///Users/x")));
    EXPECT_TRUE(ExtraBoostFilesystem::IsHostReachable(Uri("./relative")));
}

TEST(Reachability, RefusedConnectionIsUnreachableAtOnce) {
    ebf_test::RefusingPort refusing;
    ScopedMountSettings settings(WithPort(refusing.Port()));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ExtraBoostFilesystem::IsHostReachable(Uri("smb://127.0.0.1/share")));
    // A refusal is an answer and must not use up the probe's two-second wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Reachability, ListenerThatNeverAcceptsTimesOutAfterTwoSeconds) {
    ebf_test::LoopbackListener full(false);
    ScopedMountSettings settings(WithPort(full.Port()));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ExtraBoostFilesystem::IsHostReachable(Uri("smb://127.0.0.1/share")));
    auto const elapsed = std::chrono::steady_clock::now() - start;
    // The lower limit leaves 100 ms for timer differences, and the upper one leaves room for a
    // slow machine while still catching a wait without end.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::seconds(6));
}

TEST(UnreachableMemory, ForgetsOnlyOutsideActionsAfterTheWait) {
    using Clock = std::chrono::steady_clock;
    // A clock moved by hand, captured by reference, so it must be declared before the memory that
    // reads it.
    Clock::time_point now{};
    ExtraBoostFilesystem::Private::CacheUnreachableServersImpl memory([&now] { return now; });
    memory.AddUnreachableServer("smb://a/s");
    now += std::chrono::seconds(299);
    EXPECT_TRUE(memory.IsUnreachable("smb://a/s"));
    EXPECT_FALSE(memory.IsUnreachable("smb://b/s"));

    memory.StartAction();
    now += std::chrono::seconds(600);
    EXPECT_TRUE(memory.IsUnreachable("smb://a/s")) << "kept while an action runs";
    memory.EndAction();
    // The wait counts from the end of the action at 899 s, not from the failure at 0 s. At 1199 s
    // exactly 300 s have passed and the entry holds; at 1200 s it is dropped.
    now += std::chrono::seconds(300);
    EXPECT_TRUE(memory.IsUnreachable("smb://a/s")) << "300 s after the action: not yet past";
    now += std::chrono::seconds(1);
    EXPECT_FALSE(memory.IsUnreachable("smb://a/s")) << "forgotten past the wait";

    memory.AddUnreachableServer("smb://c/s");
    now += std::chrono::seconds(299);
    // Counted from the end of the action, 600 s would have passed by now, and the entry would be
    // gone.
    EXPECT_TRUE(memory.IsUnreachable("smb://c/s")) << "the clear started a new wait";
}

// Test doubles of the system's mounter and volume list.
class RecordingMounter : public ExtraBoostFilesystem::ShareMounter {
  public:
    int Mount(const std::string& shareURI) override {
        // Recorded before the result is known, so failed attempts are counted too.
        mounted.push_back(shareURI);
        if (result == 0 && !createOnMount.empty()) {
            // Folders appear just when the mount succeeds, as they would with a real one.
            fs::create_directories(createOnMount);
        }
        return result;
    }
    std::vector<std::string> mounted;
    int result = 0;
    fs::path createOnMount;
};

class FixedVolumes : public ExtraBoostFilesystem::VolumeLister {
  public:
    std::vector<ExtraBoostFilesystem::MountedVolume> MountedVolumes() override { return volumes; }
    std::vector<ExtraBoostFilesystem::MountedVolume> volumes;
};

// Shares mounted under a private volumes root through the doubles; the probe goes to a loopback
// listener and nothing is in the mount table.
class Mounting : public ::testing::Test {
  protected:
    Mounting()
        : mounter_(std::make_shared<RecordingMounter>()),
          volumes_(std::make_shared<FixedVolumes>()),
          savedSources_(qz_platform::CurrentSources()),
          settings_(Settings()) {
        qz_platform::SystemSources sources = savedSources_;
        // An empty table hides the mounts of the machine running the test.
        sources.mountInfo = tree_.Write("mountinfo", "").string();
        qz_platform::SetSources(sources);
        ExtraBoostFilesystem::AllowUserInteractionWhenMounting(true);
    }
    ~Mounting() override {
        qz_platform::SetSources(savedSources_);
        ExtraBoostFilesystem::AllowUserInteractionWhenMounting(true);
    }

    ExtraBoostFilesystem::MountSettings Settings() {
        ExtraBoostFilesystem::MountSettings settings;
        settings.volumesRoot = tree_.Folder("Volumes");
        settings.probePort = listener_.Port();
        settings.mounter = mounter_;
        settings.volumes = volumes_;
        return settings;
    }

    fs::path Volumes() const { return tree_.Root() / "Volumes"; }

    void ExpectThrowsFor(const std::string& uri) {
        try {
            ExtraBoostFilesystem::MountURI(Uri(uri));
            ADD_FAILURE() << uri << " did not throw";
        } catch (const ExtraBoostFilesystem::URIException& e) {
            // The exception has to carry the URI as the caller gave it, even when that text is not
            // a valid one.
            EXPECT_EQ(e.GetURI().string(), uri);
        }
    }

    ebf_test::TempTree tree_;
    ebf_test::LoopbackListener listener_;
    std::shared_ptr<RecordingMounter> mounter_;
    std::shared_ptr<FixedVolumes> volumes_;
    qz_platform::SystemSources savedSources_;
    // Must stay last: Settings() uses the tree, the listener and both doubles, which have to exist
    // by then.
    ScopedMountSettings settings_;
};

TEST_F(Mounting, MountsTheShareAndReturnsTheLocalPath) {
    struct Case {
        const char* uri;
        const char* share;  // what the mounter is asked to mount
        const char* local;  // below the volumes root
    };
    // For smb the share is the first part of the path. It reaches the mounter still encoded, as
    // My%20Share, while the local path is decoded. A file URI with a host is mounted as smb, and
    // http hands over its whole path.
    Case const cases[] = {
        {"smb://127.0.0.1/My%20Share/dir/a%20b.txt", "smb://127.0.0.1/My%20Share",
         "/My Share/dir/a b.txt"},
        {"smb://u%20x@127.0.0.1:139/s1/f", "smb://u%20x@127.0.0.1:139/s1", "/s1/f"},
        {"file://127.0.0.1/share2/x", "smb://127.0.0.1/share2", "/share2/x"},
        {"http://127.0.0.1/web/x", "http://127.0.0.1/web/x", "/web/x"},
    };
    for (const Case& c : cases) {
        mounter_->mounted.clear();
        // The double creates no folder here, so the path is returned without the file having to
        // exist.
        EXPECT_EQ(ExtraBoostFilesystem::MountURI(Uri(c.uri)),
                  fs::path(Volumes().string() + c.local))
            << c.uri;
        EXPECT_EQ(mounter_->mounted, std::vector<std::string>{c.share}) << c.uri;
    }
    // One probe for each row. The call also waits a little past the fourth, so that a surplus one
    // would be counted.
    EXPECT_EQ(listener_.Accepted(4), 4);
}

TEST_F(Mounting, LocalUrisAndRefusedSchemes) {
    EXPECT_EQ(ExtraBoostFilesystem::MountURI(Uri("file:///Users/x/a%20b")),
              fs::path("/Users/x/a b"));
    ExpectThrowsFor("https://127.0.0.1/share/x");
    ExpectThrowsFor("not a uri");
    EXPECT_TRUE(mounter_->mounted.empty());
    // Even with nothing to wait for, this gives the listener time to take a stray connection
    // before zero is believed.
    EXPECT_EQ(listener_.Accepted(), 0);
}

TEST_F(Mounting, ReusesAShareMountedUnderAnotherName) {
    tree_.Write("Volumes/share-1/f", "");
    // The first volume has no remount address and must be passed over. The second one's address
    // matches the share, so /reused/f is found below share-1, without a probe or a mount.
    volumes_->volumes = {
        {"file:///local/disk/", ""},
        {"file://" + ExtraBoostFilesystem::ToPercentEncoding(Volumes().string()) + "/share-1/",
         "smb://127.0.0.1/reused"}};
    EXPECT_EQ(ExtraBoostFilesystem::MountURI(Uri("smb://127.0.0.1/reused/f")),
              Volumes() / "share-1" / "f");
    EXPECT_TRUE(mounter_->mounted.empty());
    EXPECT_EQ(listener_.Accepted(), 0);
}

TEST_F(Mounting, FindsWhereTheSystemMountedTheShare) {
    fs::path const gvfs = tree_.Root() / "gvfs" / "smb-share:server=127.0.0.1,share=named";
    mounter_->createOnMount = gvfs;
    tree_.Write("gvfs/smb-share:server=127.0.0.1,share=named/f", "");
    volumes_->volumes = {{"file://" + ExtraBoostFilesystem::ToPercentEncoding(gvfs.string()) + "/",
                          "smb://127.0.0.1/named"}};
    // The lister names this folder from the start, but it is gone now, so it cannot be reused and
    // a mount has to be asked for.
    fs::remove_all(gvfs);
    fs::path const expected = gvfs / "f";
    // Not mounted at first; after the mount the lister knows the folder, and the file is there.
    mounter_->createOnMount = gvfs / "f";
    EXPECT_EQ(ExtraBoostFilesystem::MountURI(Uri("smb://127.0.0.1/named/f")), expected);
    EXPECT_EQ(mounter_->mounted, std::vector<std::string>{"smb://127.0.0.1/named"});
}

TEST_F(Mounting, NoUserInteractionMeansNoProbeAndNoMount) {
    ExtraBoostFilesystem::AllowUserInteractionWhenMounting(false);
    EXPECT_FALSE(ExtraBoostFilesystem::IsUserInteractionAllowedWhenMounting());
    ExpectThrowsFor("smb://127.0.0.1/quiet/f");
    EXPECT_EQ(listener_.Accepted(), 0);
    EXPECT_TRUE(mounter_->mounted.empty());
}

TEST_F(Mounting, FailedProbeIsRememberedForTheShare) {
    {
        ebf_test::RefusingPort refusing;
        // Same doubles and folders as the fixture, with another port, so what follows differs by
        // the failed probe alone.
        ExtraBoostFilesystem::MountSettings settings = Settings();
        settings.probePort = refusing.Port();
        ScopedMountSettings refused(settings);
        ExpectThrowsFor("smb://127.0.0.1/refusing/f");
    }
    EXPECT_TRUE(mounter_->mounted.empty());
    // The server answers now, but the share stays failed: no probe, no mount.
    ExpectThrowsFor("smb://127.0.0.1/refusing/g");
    // The failure outlives the settings under which it happened. A test in the same process that
    // expects a mount should therefore use a share name that has not failed before.
    EXPECT_EQ(listener_.Accepted(), 0);
    EXPECT_TRUE(mounter_->mounted.empty());
    // Another share of the same server is tried.
    EXPECT_EQ(ExtraBoostFilesystem::MountURI(Uri("smb://127.0.0.1/other/g")),
              Volumes() / "other" / "g");
}

TEST_F(Mounting, FailedMountIsRememberedForTheShare) {
    // Any result other than zero is a failure.
    mounter_->result = 32;
    ExpectThrowsFor("smb://127.0.0.1/broken/f");
    ExpectThrowsFor("smb://127.0.0.1/broken/g");
    EXPECT_EQ(mounter_->mounted, std::vector<std::string>{"smb://127.0.0.1/broken"});
    // One probe and one mount request for two calls: the second call stops before either.
    EXPECT_EQ(listener_.Accepted(1), 1);
}

TEST_F(Mounting, ExistingMountPointMustBelongToTheServer) {
    tree_.Folder("Volumes/plain");
    // A folder that the mount table does not list is taken as it is.
    EXPECT_EQ(ExtraBoostFilesystem::MountURI(Uri("smb://127.0.0.1/plain/f")),
              Volumes() / "plain" / "f");

    // Two shares mounted from servers, as the mount table shows them.
    tree_.Folder("Volumes/ours");
    tree_.Folder("Volumes/theirs");
    qz_platform::SystemSources sources = qz_platform::CurrentSources();
    // The mount source tells whose share it is. Server.Example matches server.example because case
    // does not count in host names, while elsewhere does not match, and that URI is refused rather
    // than answered with another server's files.
    sources.mountInfo =
        tree_
            .Write("mountinfo",
                   "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                   "40 22 0:50 / " +
                       (Volumes() / "ours").string() +
                       " rw - cifs //Server.Example/ours rw\n"
                       "41 22 0:51 / " +
                       (Volumes() / "theirs").string() + " rw - cifs //elsewhere/theirs rw\n")
            .string();
    qz_platform::SetSources(sources);
    EXPECT_EQ(ExtraBoostFilesystem::MountURI(Uri("smb://server.example/ours/f")),
              Volumes() / "ours" / "f");
    ExpectThrowsFor("smb://server.example/theirs/f");
    EXPECT_TRUE(mounter_->mounted.empty());
    EXPECT_EQ(listener_.Accepted(), 0);
}

TEST_F(Mounting, MountPathOfExistingAndServerPaths) {
    tree_.Folder("home/x");
    fs::path const local = tree_.Root() / "home" / "x" / "new" / "file";
    // The last two parts do not exist, yet the path comes back unchanged, because the folders
    // above them do.
    EXPECT_EQ(ExtraBoostFilesystem::MountPath(local), local);
    EXPECT_TRUE(mounter_->mounted.empty());

    EXPECT_EQ(ExtraBoostFilesystem::MountPath("/127.0.0.1/pathshare/d/f"),
              Volumes() / "pathshare" / "d" / "f");
    EXPECT_EQ(mounter_->mounted, std::vector<std::string>{"smb://127.0.0.1/pathshare"});
    // The loopback address must count as a server, since these tests mount from it.
    EXPECT_FALSE(ExtraBoostFilesystem::HostNameIsLocalComputer(Uri("smb://127.0.0.1/s")));
}

TEST(SystemMounter, ShareUriReachesTheMounterAsOneArgument) {
    ebf_test::TempTree tree;
    fs::path const arguments = tree.Root() / "arguments";
    fs::path const script =
        tree.Write("fake-gio", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   arguments.string() + "'\nexit 7\n");
    fs::permissions(script, fs::perms::owner_all);
    auto const mounter = ExtraBoostFilesystem::SystemShareMounter(script.string());
    // Quotes, a space and command substitutions would be split or run by a shell. The leading dash
    // would look like an option without the -- before it.
    std::string const hostile = "-smb://127.0.0.1/a b'\"$(touch x);`id`";
    EXPECT_EQ(mounter->Mount(hostile), 7);
    EXPECT_EQ(ebf_test::ReadFile(arguments), "mount\n--\n" + hostile + "\n");
    EXPECT_FALSE(fs::exists(tree.Root() / "x"));
    // A program that cannot be started gives -1, which no exit status can be.
    EXPECT_EQ(ExtraBoostFilesystem::SystemShareMounter((tree.Root() / "missing").string())
                  ->Mount("smb://127.0.0.1/s"),
              -1);
}

TEST(SystemVolumes, SharesOfTheMountTableAndOfGvfs) {
    ebf_test::TempTree tree;
    tree.Folder("runtime/gvfs/smb-share:server=srv,share=my%20share,user=bob");
    tree.Folder("runtime/gvfs/sftp:host=other");
    ebf_test::ScopedEnv runtime("XDG_RUNTIME_DIR", (tree.Root() / "runtime").string());
    qz_platform::SystemSources const saved = qz_platform::CurrentSources();
    qz_platform::SystemSources sources = saved;
    // Of these mounts just the cifs one is a share to report; ext4 and nfs are passed over, as is
    // the sftp folder above. The table writes a space as \040, which becomes %20 in the URLs.
    sources.mountInfo = tree.Write("mountinfo",
                                   "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                   "40 22 0:50 / /mnt/a\\040b rw - cifs //srv/s\\040h/sub rw\n"
                                   "41 22 0:51 / /mnt/n rw - nfs srv:/export rw\n")
                            .string();
    qz_platform::SetSources(sources);
    std::vector<ExtraBoostFilesystem::MountedVolume> const volumes =
        ExtraBoostFilesystem::SystemVolumeLister()->MountedVolumes();
    // Put back before the ASSERT, which would leave the function on failure.
    qz_platform::SetSources(saved);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].url, "file:///mnt/a%20b/");
    EXPECT_EQ(volumes[0].remountURL, "smb://srv/s%20h/sub");
    // The folder name holds a literal %20, so encoding it again gives %2520. The remount address
    // is built from the server, share and user in that name, where my%20share is encoded already.
    EXPECT_EQ(volumes[1].url, "file://" +
                                  ExtraBoostFilesystem::ToPercentEncoding(tree.Root().string()) +
                                  "/runtime/gvfs/smb-share%3Aserver%3Dsrv%2Cshare%3Dmy%2520share"
                                  "%2Cuser%3Dbob/");
    EXPECT_EQ(volumes[1].remountURL, "smb://bob@srv/my%20share");
    // Needs the runtime folder variable still in force, since the default root is taken from it.
    EXPECT_EQ(ExtraBoostFilesystem::DefaultMountSettings().volumesRoot,
              tree.Root() / "runtime" / "gvfs");
}

}  // namespace
