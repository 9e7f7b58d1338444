// The test double of the Corvane server as a program of its own, for the agent's end-to-end test
// and the demo of scripts/run: the file routes with a small demo container and the account
// service on one HTTPS server on a loopback address, with a test CA made at start. It writes the
// CA certificate where the caller trusts it from, issues one session for the caller's requests,
// prints where it listens and every request it serves, and stops on SIGTERM or SIGINT.
#include "account_services.h"
#include "cvt_fileservice.h"
#include "cvt_httpsserver.h"
#include "cvt_testpki.h"
#include "qzm_init.h"

#include <boost/filesystem.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace fs = boost::filesystem;
using CorvaneTest::FileService;

namespace {

constexpr char const* kUsage =
    "usage: cvt_standin --ca-file PATH [--session-file PATH] [--address 127.0.0.1] [--port 443]\n";

struct Options {
    std::string address = "127.0.0.1";
    unsigned short port = 443;
    fs::path caFile;
    fs::path sessionFile;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const name = argv[i];
        std::string const value = argv[i + 1];
        if (name == "--address") {
            options.address = value;
        } else if (name == "--port") {
            int const port = std::stoi(value);
            if (port < 0 || port > 65535) {
                return std::nullopt;
            }
            options.port = static_cast<unsigned short>(port);
        } else if (name == "--ca-file") {
            options.caFile = value;
        } else if (name == "--session-file") {
            options.sessionFile = value;
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || options.caFile.empty()) {
        return std::nullopt;
    }
    return options;
}

// Only the caller may read the session.
void WritePrivateFile(fs::path const& path, std::string const& text) {
    mode_t const old = ::umask(077);
    std::ofstream out(path.string(), std::ios::trunc);
    ::umask(old);
    out << text << '\n';
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// The demo container "demo" on the file server "files": file://files/demo/... for callers.
void PutDemoContainer(FileService& files) {
    auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto const day = std::int64_t{24} * 3600 * 1000;
    files.PutFile("containers/demo@files/Welcome.txt", "Welcome to the demo container.\n",
                  now - day);
    files.PutFile("containers/demo@files/reports/summary.csv", "month,jobs\nMarch,12\nApril,9\n",
                  now - 2 * day);
    files.PutFile("containers/demo@files/plans/layout.txt", "Front page: two columns.\n",
                  now - 3 * day);
}

int Serve(Options const& options) {
    if (!__QZ_INITIALIZATION_FUNCTION_QZMWare__()) {
        std::cerr << "cvt_standin: the messaging module did not initialise\n";
        return 1;
    }
    CorvaneTest::TestPki const pki;
    fs::copy_file(pki.CaFile(), options.caFile, fs::copy_options::overwrite_existing);
    CorvaneTest::HttpsServer https(pki, CorvaneTest::TestPki::Leaf::Good, options.address,
                                   options.port);
    FileService files(https);
    corvane::testdouble::AccountServices accounts(https, corvane::testdouble::AccountScript{},
                                                  false);
    PutDemoContainer(files);
    std::string const session = files.IssueSession();
    accounts.AddSession(session, corvane::testdouble::UserFields{});
    if (!options.sessionFile.empty()) {
        WritePrivateFile(options.sessionFile, session);
    }
    std::cout << "Listening on https://" << https.Address() << ":" << https.Port() << std::endl;

    // SIGTERM and SIGINT are blocked since main, so they wait here; between them the requests
    // served so far are printed.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    std::size_t printed = 0;
    auto const printNew = [&] {
        auto const requests = files.Requests();
        for (; printed < requests.size(); ++printed) {
            std::cout << requests[printed].method << " " << requests[printed].target << std::endl;
        }
    };
    timespec const tick{0, 100 * 1000 * 1000};
    while (::sigtimedwait(&stops, nullptr, &tick) < 0) {
        printNew();
    }
    printNew();
    std::cout << "Stopping" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the mask and sigtimedwait takes them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::optional<Options> options;
    try {
        options = ParseOptions(argc, argv);
    } catch (std::exception const&) {
    }
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        return Serve(*options);
    } catch (std::exception const& e) {
        std::cerr << "cvt_standin: " << e.what() << "\n";
        return 1;
    }
}
