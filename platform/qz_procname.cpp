/*
 * Finds a process's name by asking three entries of its /proc folder in turn and taking the first
 * that yields a non-empty name. Each reader reports a missing, unreadable or empty entry as an
 * empty string, which is what moves the search on to the next.
 */
#include "qz_procname.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string_view>

namespace qz_platform {

namespace {

std::string FileNameOf(std::string_view path) {
    std::size_t const slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ReadFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FromExe(std::string const& dir) {
    char target[4096];
    // readlink adds no zero byte, so the view below is built from the returned length.
    ssize_t const n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return {};
    }
    std::string_view link(target, static_cast<std::size_t>(n));
    // The kernel marks an executable that was replaced or removed since the start.
    constexpr std::string_view kDeleted = " (deleted)";
    // The strict > keeps a link that consists of the mark alone from becoming empty.
    if (link.size() > kDeleted.size() && link.ends_with(kDeleted)) {
        link.remove_suffix(kDeleted.size());
    }
    return FileNameOf(link);
}

std::string FromCmdline(std::string const& dir) {
    std::string const cmdline = ReadFile(dir + "/cmdline");
    // Arguments are separated by zero bytes, so the C string ends after the first:
    // "/usr/bin/vi\0notes" gives "vi". Kernel threads have an empty cmdline and go on to comm.
    std::string_view const first(cmdline.c_str());  // up to the first zero byte
    return FileNameOf(first);
}

std::string FromComm(std::string const& dir) {
    std::string comm = ReadFile(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

}  // namespace

std::string ProcessName(int pid, std::string const& procRoot) {
    if (pid <= 0) {
        return {};
    }
    std::string const dir = procRoot + "/" + std::to_string(pid);
    // The order is the preference; comm stands last because its name may be cut.
    for (auto* source : {&FromExe, &FromCmdline, &FromComm}) {
        if (std::string name = source(dir); !name.empty()) {
            return name;
        }
    }
    return {};
}

}  // namespace qz_platform
