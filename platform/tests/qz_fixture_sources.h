// A test-only machine in a temporary folder: a mount table, a Samba configuration with
// usershares, disk labels and block-device flags, installed as the system sources for the
// lifetime of the object (the previous sources come back afterwards). Shared by the platform
// and the foundation library tests.
#ifndef QZ_FIXTURE_SOURCES_H
#define QZ_FIXTURE_SOURCES_H

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qz_volumes.h"

class FixtureSources {
  public:
    // Mount points and shared folders live below Root(); mount lines name them through
    // "@ROOT@", which is replaced by the folder. The default table holds:
    //   /                      ext4 /dev/sda1 (the machine's root; no fixture label)
    //   @/mnt/Team Share       cifs //nas/Team Files/sub
    //   @/mnt/home             nfs4 fileserver:/export/home
    //   @/mnt/src              fuse.sshfs ann@build:/srv/src
    //   @/mnt/loop             cifs //localhost/x            (left out: this machine)
    //   @/mnt/home/ann         cifs //nas2/ann               (inside the nfs mount)
    //   @/media/disk           vfat @/dev/sdz1, label "My Disk", read-only device
    //   @/media/cd             iso9660 @/dev/sr0
    //   @/media/stick          ext4 @/dev/sdy1
    //   @/hfs                  hfsplus @/dev/sdx1
    //   @/proc                 proc
    // and the shares Pub (@/share/me/Pub/), Me (@/share/me) and the usershare Photos
    // (@/share/photos), with the host name "mac".
    static constexpr char kDefaultTable[] =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 0:40 / @ROOT@/mnt/Team\\040Share rw - cifs //nas/Team\\040Files/sub rw\n"
        "31 22 0:41 / @ROOT@/mnt/home rw - nfs4 fileserver:/export/home rw\n"
        "32 22 0:42 / @ROOT@/mnt/src rw - fuse.sshfs ann@build:/srv/src rw\n"
        "33 22 0:43 / @ROOT@/mnt/loop rw - cifs //LocalHost/x rw\n"
        "35 31 0:45 / @ROOT@/mnt/home/ann rw - cifs //nas2/ann rw\n"
        "36 22 8:17 / @ROOT@/media/disk rw - vfat @ROOT@/dev/sdz1 rw\n"
        "37 22 11:0 / @ROOT@/media/cd ro - iso9660 @ROOT@/dev/sr0 ro\n"
        "38 22 8:33 / @ROOT@/media/stick rw - ext4 @ROOT@/dev/sdy1 rw\n"
        "39 22 8:49 / @ROOT@/hfs rw - hfsplus @ROOT@/dev/sdx1 rw\n"
        "40 22 0:5 / @ROOT@/proc rw - proc proc rw\n";

    explicit FixtureSources(std::string const& table = kDefaultTable)
        : mSaved(qz_platform::CurrentSources()) {
        std::string pattern = ::testing::TempDir() + "qz_fixture_XXXXXX";
        mRoot = mkdtemp(pattern.data()) ? pattern : std::string();
        namespace fs = std::filesystem;
        for (char const* dir :
             {"/mnt/Team Share", "/mnt/home/ann", "/mnt/src", "/media/disk", "/media/cd",
              "/media/stick", "/hfs", "/share/me/Pub", "/share/photos", "/dev", "/by-label",
              "/sys/sdz1", "/sys/sdy1", "/usershares"}) {
            fs::create_directories(mRoot + dir);
        }
        for (char const* dev : {"/dev/sdz1", "/dev/sr0", "/dev/sdy1", "/dev/sdx1"}) {
            Write(dev, "");
        }
        fs::create_symlink(mRoot + "/dev/sdz1", mRoot + "/by-label/My\\x20Disk");
        Write("/sys/sdz1/ro", "1\n");
        Write("/sys/sdy1/ro", "0\n");
        Write("/mountinfo", Rooted(table));
        Write("/smb.conf", Rooted("[global]\n"
                                  "   workgroup = WG\n"
                                  "   path = /not/a/share\n"
                                  "; a comment\n"
                                  "[Pub]\n"
                                  "   path = @ROOT@/share/me/Pub/\n"
                                  "   comment = public \\\n"
                                  "      files\n"
                                  "[Me]\n"
                                  "   Path = @ROOT@/share/me\n"
                                  "[off]\n"
                                  "   path = @ROOT@/share/off\n"
                                  "   available = no\n"
                                  "[homes]\n"
                                  "   path = /home\n"
                                  "[nopath]\n"
                                  "   comment = nothing here\n"));
        Write("/usershares/photos", Rooted("#VERSION 2\n"
                                           "path=@ROOT@/share/photos\n"
                                           "comment=\n"
                                           "usershare_acl=S-1-1-0:R\n"
                                           "guest_ok=n\n"
                                           "sharename=Photos\n"));
        Write("/usershares/broken", "#VERSION 2\ncomment=no path\n");

        qz_platform::SystemSources sources;
        sources.mountInfo = mRoot + "/mountinfo";
        sources.sambaConfig = mRoot + "/smb.conf";
        sources.usershareDir = mRoot + "/usershares";
        sources.diskByLabel = mRoot + "/by-label";
        sources.sysClassBlock = mRoot + "/sys";
        sources.hostName = "Mac.example.com";
        qz_platform::SetSources(sources);
    }
    FixtureSources(FixtureSources const&) = delete;
    FixtureSources& operator=(FixtureSources const&) = delete;
    ~FixtureSources() {
        qz_platform::SetSources(mSaved);
        std::error_code ec;
        std::filesystem::remove_all(mRoot, ec);
    }

    std::string const& Root() const { return mRoot; }
    std::string Rooted(std::string text) const {
        for (std::size_t at = text.find("@ROOT@"); at != std::string::npos;
             at = text.find("@ROOT@", at)) {
            text.replace(at, 6, mRoot);
        }
        return text;
    }

  private:
    void Write(std::string const& path, std::string const& text) const {
        std::ofstream(mRoot + path, std::ios::binary) << text;
    }

    qz_platform::SystemSources mSaved;
    std::string mRoot;
};

// A machine without network mounts, shares or labels, for tests of the plain mapping.
class NoSources {
  public:
    NoSources() : mSaved(qz_platform::CurrentSources()) {
        qz_platform::SystemSources none;
        none.mountInfo = "/nonexistent/mountinfo";
        none.sambaConfig = "/nonexistent/smb.conf";
        none.usershareDir = "/nonexistent/usershares";
        none.diskByLabel = "/nonexistent/by-label";
        none.sysClassBlock = "/nonexistent/block";
        none.hostName = "mac";
        qz_platform::SetSources(none);
    }
    NoSources(NoSources const&) = delete;
    NoSources& operator=(NoSources const&) = delete;
    ~NoSources() { qz_platform::SetSources(mSaved); }

  private:
    qz_platform::SystemSources mSaved;
};

#endif
