// A fixture machine for the collector: a temporary root folder holding procfs, sysfs and /etc
// files, and sources that answer from it, with fixed answers for what no file holds.
#ifndef XVSI_FIXTURE_H
#define XVSI_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "xvsi.h"
#include "xvsi_data.h"
#include "xvsi_sources.h"

namespace xvsi_test {

// Owns one temporary folder, and the paths given to its methods are relative to it. The folder
// goes with the object, so whatever reads from it has to be done by then. Copies are barred
// because the first one destroyed would delete the folder under the other.
class FixtureTree {
  public:
    FixtureTree() {
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/xvsi_fixture_XXXXXX";
        root_ = mkdtemp(pattern);
    }
    ~FixtureTree() { std::filesystem::remove_all(root_); }
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    // Creates missing parent folders and replaces the content of a file that is already there, so
    // a test can overwrite what its fixture wrote.
    void Write(const std::string& relative, const std::string& content) const {
        const std::filesystem::path path = Path(relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    void Folder(const std::string& relative) const {
        std::filesystem::create_directories(Path(relative));
    }
    // The target is stored as given and not placed under the root; a relative one counts from the
    // link's own folder.
    void Link(const std::string& relative, const std::string& target) const {
        const std::filesystem::path path = Path(relative);
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(target, path);
    }
    // The body brings its own line feeds. The mode is set afterwards because a newly written file
    // is not executable.
    void Script(const std::string& relative, const std::string& body) const {
        Write(relative, "#!/bin/sh\n" + body);
        chmod(Path(relative).c_str(), 0755);
    }

  private:
    std::string root_;
};

struct Lookup {
    int code;
    std::string answer;
};

// Keeps a reference to the tree, which has to outlive it. Tests set the public fields before they
// collect, and what is not overridden here is left to LinuxSources on the tree's root. The mutable
// lists let const methods note what they were asked.
class FixtureSources : public xvsi_sys::LinuxSources {
  public:
    explicit FixtureSources(const FixtureTree& tree) : LinuxSources(tree.Root()), tree_(tree) {}

    int hostError = 0;
    std::string hostName = "lab4";
    unsigned long long memoryBytes = 8ULL << 30;
    long processors = 4;
    xvsi_sys::KernelNames kernel{"6.1.0-test", "x86_64"};
    xvsi_sys::FileSystemSpace space{4096, 262144, 131072};
    std::vector<xvsi_sys::InterfaceAddress> addresses;
    std::map<std::string, Lookup> forward;                  // by server
    std::map<std::string, Lookup> reverse;                  // by address
    std::time_t now = 1767225600 + 13 * 3600 + 4 * 60 + 5;  // 2026-01-01 13:04:05 GMT
    long gmtOffset = 3600;
    bool daylightSaving = false;
    // Canned output of "ip addr show"; programs under the tree run for real.
    xvsi_sys::ProgramOutput ipOutput{0, ""};
    mutable std::vector<std::vector<std::string>> runs;

    int HostName(std::string& name) const override {
        name = hostName;
        return hostError;
    }
    unsigned long long PhysicalMemoryBytes() const override { return memoryBytes; }
    long ConfiguredProcessors() const override { return processors; }
    xvsi_sys::KernelNames Kernel() const override { return kernel; }
    mutable std::vector<std::string> spaceAsked;
    bool Space(const std::string& mountPoint, xvsi_sys::FileSystemSpace& out) const override {
        spaceAsked.push_back(mountPoint);
        out = space;
        return true;
    }
    std::vector<xvsi_sys::InterfaceAddress> IPv4Addresses() const override { return addresses; }
    int LookupAddress(const std::string& server, const std::string&,
                      std::string& address) const override {
        return Answer(forward, server, address);
    }
    int LookupName(const std::string&, const std::string& address,
                   std::string& name) const override {
        return Answer(reverse, address, name);
    }
    std::time_t Now() const override { return now; }
    // Shifts the time and splits it as GMT, so the time zone of the machine running the tests has
    // no say. The offset is stored after gmtime_r, which would otherwise leave it at zero.
    void LocalTime(std::time_t when, std::tm& local) const override {
        const std::time_t shifted = when + gmtOffset;
        gmtime_r(&shifted, &local);
        local.tm_gmtoff = gmtOffset;
        local.tm_isdst = daylightSaving ? 1 : 0;
    }
    // Notes the call first, so canned and real runs both end up in runs. Only the exact path that
    // Program gives for ip gets the canned answer; argv must not be empty.
    xvsi_sys::ProgramOutput Run(const std::vector<std::string>& argv) const override {
        runs.push_back(argv);
        if (argv[0] == Program("ip")) {
            return ipOutput;
        }
        return LinuxSources::Run(argv);
    }
    std::string Program(const std::string& name) const override {
        return tree_.Path("bin/" + name);
    }

  private:
    // A key that is not in the table gives code 0 with an empty answer, so a test that wants a
    // failure has to enter one with its code.
    static int Answer(const std::map<std::string, Lookup>& table, const std::string& key,
                      std::string& out) {
        const auto found = table.find(key);
        if (found == table.end()) {
            out.clear();
            return 0;
        }
        out = found->second.answer;
        return found->second.code;
    }

    const FixtureTree& tree_;
};

// A handle that reads the given sources; ended when it goes.
class Handle {
  public:
    explicit Handle(const xvsi_sys::Sources* sources = nullptr) {
        XVSI_InitSysInformation(&handle_, 0, 0);
        // The handle reads from the sources later on, so they have to outlive it; tests declare
        // them before the handle.
        xvsi_sys::UseSources(handle_, sources);
    }
    ~Handle() { XVSI_EndSysInformation(handle_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    void* get() const { return handle_; }
    _XVSI_DATA* data() const { return static_cast<_XVSI_DATA*>(handle_); }
    std::string Report() const {
        return data()->report.data == nullptr ? "" : std::string(data()->report.data);
    }
    std::string Errors() const {
        const char* text = XVSI_GetSysInformationError(handle_);
        return text == nullptr ? "" : text;
    }

  private:
    void* handle_ = nullptr;
};

// The lines from "<name>" to "</name>" of a report, both included.
inline std::string Section(const std::string& report, const std::string& name) {
    const std::size_t start = report.find("<" + name + ">");
    const std::string end = "</" + name + ">\n";
    const std::size_t stop = report.find(end, start);
    if (start == std::string::npos || stop == std::string::npos) {
        return "";
    }
    // Goes back to the start of the line, so that the indent of the opening tag is part of the
    // result. Without a line feed before the tag the section starts at the beginning of the
    // report.
    const std::size_t lineStart = report.rfind('\n', start);
    const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
    return report.substr(from, stop + end.size() - from);
}

// Sets an environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied before setenv, which may invalidate the text that getenv returned. had_ keeps
            // a variable that was set but empty apart from one that was unset.
            old_ = old;
            had_ = true;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace xvsi_test

#endif
