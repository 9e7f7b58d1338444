// Throw-away certificates for the TLS tests, made with the openssl command in a temporary folder
// that goes with the object: a test root CA and leaves it signs, an untrusted CA with a leaf of
// its own, and helpers to run openssl's own client and server on loopback.
#ifndef QZ_TLS_TEST_SUPPORT_H
#define QZ_TLS_TEST_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qztest {

// One leaf certificate to make: file stem, subject common name, subjectAltName entries (empty:
// none), validity in days (negative: already expired), and whether the untrusted CA signs it.
struct LeafSpec {
    char const* stem;
    char const* commonName;
    char const* altNames;
    int days;
    bool untrusted;
};

class TestPki {
  public:
    static constexpr char const* kRootName = "Corvane Test Root";
    static constexpr char const* kUntrustedName = "Stranger Root";

    TestPki() {
        char folder[] = "/tmp/qz_tls_XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            return;
        }
        mFolder = folder;
        mReady = MakeRoot("ca", kRootName) && MakeRoot("stranger", kUntrustedName);
        LeafSpec const leaves[] = {
            {"server", "localhost", "DNS:localhost,IP:127.0.0.1", 2, false},
            {"dnsonly", "localhost", "DNS:localhost", 2, false},
            {"elsewhere", "elsewhere.test", "DNS:elsewhere.test", 2, false},
            {"expired", "localhost", "DNS:localhost,IP:127.0.0.1", -1, false},
            {"untrusted", "localhost", "DNS:localhost,IP:127.0.0.1", 2, true},
        };
        for (auto const& leaf : leaves) {
            mReady = mReady && MakeLeaf(leaf);
        }
    }
    ~TestPki() {
        if (!mFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mFolder, ignored);
        }
    }
    TestPki(TestPki const&) = delete;
    TestPki& operator=(TestPki const&) = delete;

    bool Ready() const { return mReady; }
    std::string const& Folder() const { return mFolder; }
    std::string Cert(std::string const& stem) const { return mFolder + "/" + stem + ".pem"; }
    std::string Key(std::string const& stem) const { return mFolder + "/" + stem + ".key"; }

    // Trusts the test root alone: the default trust store of the TLS library is these files.
    void TrustTestRoot() const {
        setenv("SSL_CERT_FILE", Cert("ca").c_str(), 1);
        setenv("SSL_CERT_DIR", mFolder.c_str(), 1);
    }

  private:
    static bool Run(std::string const& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    static std::string KeyOptions() { return "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"; }

    bool MakeRoot(std::string const& stem, std::string const& name) const {
        return Run("openssl req -x509 " + KeyOptions() + " -keyout " + Key(stem) + " -out " +
                   Cert(stem) + " -days 3 -subj '/CN=" + name +
                   "' -addext basicConstraints=critical,CA:TRUE"
                   " -addext keyUsage=critical,keyCertSign,cRLSign");
    }

    bool MakeLeaf(LeafSpec const& leaf) const {
        std::string const stem = leaf.stem;
        std::string const extensions = mFolder + "/" + stem + ".ext";
        {
            std::ofstream ext(extensions);
            ext << "basicConstraints=CA:FALSE\n";
            if (leaf.altNames[0] != '\0') {
                ext << "subjectAltName=" << leaf.altNames << "\n";
            }
        }
        std::string const issuer = leaf.untrusted ? "stranger" : "ca";
        return Run("openssl req -new " + KeyOptions() + " -keyout " + Key(stem) + " -out " +
                   mFolder + "/" + stem + ".csr -subj '/CN=" + leaf.commonName + "'") &&
               Run("openssl x509 -req -in " + mFolder + "/" + stem + ".csr -CA " + Cert(issuer) +
                   " -CAkey " + Key(issuer) + " -set_serial " +
                   std::to_string(static_cast<unsigned>(std::hash<std::string>{}(stem)&0xFFFFFF)) +
                   " -days " + std::to_string(leaf.days) + " -extfile " + extensions + " -out " +
                   Cert(stem));
    }

    std::string mFolder;
    bool mReady = false;
};

// A child process started with its standard streams on files; ended and reaped by the object.
class ChildProcess {
  public:
    ChildProcess(std::vector<std::string> const& arguments, std::string const& input,
                 std::string const& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (auto const& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        if (mPid > 0 && !mExited) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    bool Started() const { return mPid > 0; }
    // Waits at most the time for the child to end; true when it ended with status 0.
    bool WaitForExit(std::chrono::milliseconds limit) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (mPid > 0 && !mExited && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t const done = waitpid(mPid, &status, WNOHANG);
            if (done == mPid) {
                mExited = true;
                mStatus = status;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return mExited && WIFEXITED(mStatus) && WEXITSTATUS(mStatus) == 0;
    }

  private:
    pid_t mPid = -1;
    bool mExited = false;
    int mStatus = 0;
};

inline std::string ReadFile(std::string const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace qztest

#endif
