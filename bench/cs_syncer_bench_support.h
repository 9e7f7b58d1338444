#pragma once
// What the sync engine's transfer benchmarks share: the server double in a child process on
// 127.0.0.1:443 (the caller is in a private network namespace already), so each side's peak
// memory is its own, and the run of a peer program whose peak memory is measured.

#include "cvt_fileservice.h"
#include "cvt_httpsserver.h"
#include "cvt_testpki.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cs_bench {

// Runs the program; returns its peak resident memory in KiB, or -1 when it failed. GNU time
// (Debian's "time") runs it when installed: a child's peak counts what it inherited before its
// exec, and the small fork of time leaves only the program's own. Without it the figure is
// bounded below by this process's size.
inline long RunMeasured(std::vector<std::string> args, boost::filesystem::path const& rssFile) {
    bool const timed = boost::filesystem::exists("/usr/bin/time");
    if (timed) {
        args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", rssFile.string()});
    }
    pid_t const child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    long rss = usage.ru_maxrss;
    if (timed) {
        std::ifstream(rssFile.string()) >> rss;
    }
    return rss;
}

inline long OwnPeakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The double in a child process, filled by the caller's function, with one session issued.
// Counts() asks it for the requests that reached it since the last call: all of them, the file
// downloads (GET without a query) and the file uploads (POST of an octet stream) alone.
struct RequestCounts {
    std::uint64_t requests = 0;
    std::uint64_t downloads = 0;
    std::uint64_t uploads = 0;
};
class DoubleProcess {
  public:
    DoubleProcess(CorvaneTest::TestPki& pki, std::function<void(CorvaneTest::FileService&)> fill) {
        int sessionPipe[2], controlPipe[2], answerPipe[2];
        if (::pipe(sessionPipe) != 0 || ::pipe(controlPipe) != 0 || ::pipe(answerPipe) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(sessionPipe[0]);
            ::close(controlPipe[1]);
            serve(pki, fill, sessionPipe[1], controlPipe[0], answerPipe[1]);
        }
        ::close(sessionPipe[1]);
        ::close(controlPipe[0]);
        ::close(answerPipe[1]);
        control_ = controlPipe[1];
        answers_ = answerPipe[0];
        char buffer[256];
        for (ssize_t n; (n = ::read(sessionPipe[0], buffer, sizeof buffer)) > 0;) {
            session_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(sessionPipe[0]);
    }
    ~DoubleProcess() {
        ::close(control_);
        ::close(answers_);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    DoubleProcess(DoubleProcess const&) = delete;
    DoubleProcess& operator=(DoubleProcess const&) = delete;

    // Empty when the double did not start.
    std::string const& Session() const { return session_; }

    RequestCounts Counts() {
        char c = 'n';
        std::uint64_t counts[3] = {0, 0, 0};
        if (::write(control_, &c, 1) != 1 ||
            ::read(answers_, counts, sizeof counts) != sizeof counts) {
            return {};
        }
        return {counts[0], counts[1], counts[2]};
    }

  private:
    [[noreturn]] static void serve(CorvaneTest::TestPki& pki,
                                   std::function<void(CorvaneTest::FileService&)> const& fill,
                                   int sessionOut, int control, int answers) {
        CorvaneTest::HttpsServer server(pki, CorvaneTest::TestPki::Leaf::Good, "127.0.0.1", 443);
        CorvaneTest::FileService files(server);
        fill(files);
        auto const session = files.IssueSession();
        (void)!::write(sessionOut, session.data(), session.size());
        ::close(sessionOut);
        char c = 0;
        while (::read(control, &c, 1) == 1) {
            auto const requests = files.TakeRequests();
            std::uint64_t counts[3] = {requests.size(), 0, 0};
            for (auto const& r : requests) {
                counts[1] += r.method == "GET" && r.target.find('?') == std::string::npos;
                counts[2] += r.method == "POST" &&
                             r.Header("content-type").starts_with("application/octet-stream");
            }
            (void)!::write(answers, counts, sizeof counts);
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int control_ = -1;
    int answers_ = -1;
    std::string session_;
};

}  // namespace cs_bench
