/*
 * Answers questions about the running Linux system through libc calls, DNS queries, child programs
 * and file reads. The LinuxSources methods keep nothing between calls, so each call asks the
 * system afresh. An address or name lookup builds a Resolver for the one server given, checks that
 * it opened, asks once and closes it on leaving. Run passes its arguments to RunProgram, which
 * insists on an absolute path such as Program builds. Failure shows in the return value: a code,
 * false, zero or an empty result, depending on the method.
 */
#include "xvsi_sources.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <resolv.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace xvsi_sys {

namespace {

// A query that the server does not answer in time gives up after about four seconds.
constexpr int kResolverSeconds = 2;
constexpr int kResolverAttempts = 1;

// Owns one resolver state aimed at a single IPv4 server, apart from the process-wide one. Query
// may be called only when Open is true.
class Resolver {
  public:
    explicit Resolver(const std::string& server) {
        std::memset(&state_, 0, sizeof state_);
        in_addr address{};
        // The address is tested first, so a malformed one never initialises the state. open_ is
        // set only after both succeed, which keeps the destructor from closing a state that was
        // never set up.
        if (inet_pton(AF_INET, server.c_str(), &address) != 1 || res_ninit(&state_) != 0) {
            return;
        }
        open_ = true;
        // These settings must follow res_ninit, which fills the state from the system's own
        // configuration and would overwrite them.
        state_.nscount = 1;
        state_.nsaddr_list[0].sin_family = AF_INET;
        state_.nsaddr_list[0].sin_port = htons(NAMESERVER_PORT);
        state_.nsaddr_list[0].sin_addr = address;
        state_.retrans = kResolverSeconds;
        state_.retry = kResolverAttempts;
        state_.options &= ~(RES_DNSRCH | RES_DEFNAMES);
    }
    ~Resolver() {
        if (open_) {
            res_nclose(&state_);
        }
    }
    // A copy would close the same state a second time.
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    bool Open() const { return open_; }

    // The last answer record of the type, as the program that printed every record left it.
    std::string Query(const std::string& name, int type) {
        unsigned char answer[NS_PACKETSZ * 4];
        const int length = res_nquery(&state_, name.c_str(), ns_c_in, type, answer, sizeof answer);
        std::string result;
        ns_msg message;
        if (length < 0 || ns_initparse(answer, length, &message) != 0) {
            return result;
        }
        for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
            ns_rr record;
            // An answer may also carry records of other types, such as the aliases leading to an
            // address; these are passed over.
            if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != type) {
                continue;
            }
            if (type == ns_t_a && ns_rr_rdlen(record) == 4) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, ns_rr_rdata(record), text, sizeof text);
                result = text;
            } else if (type == ns_t_ptr) {
                char text[NS_MAXDNAME];
                // Names in a DNS message may be shortened by pointers to earlier parts of it, so
                // expanding one needs the bounds of the whole message and not just the record.
                if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message),
                                       ns_rr_rdata(record), text, sizeof text) >= 0) {
                    result = text;
                }
            }
        }
        return result;
    }

  private:
    struct __res_state state_;
    bool open_ = false;
};

std::string ReverseName(const std::string& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        return "";
    }
    // The parsed address is in network order, so b[0] is the first octet as written. Octets
    // a.b.c.d therefore come out as d.c.b.a before the suffix.
    const auto* b = reinterpret_cast<const unsigned char*>(&parsed.s_addr);
    char name[64];
    std::snprintf(name, sizeof name, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
    return name;
}

}  // namespace

int LinuxSources::HostName(std::string& name) const {
    char buffer[256] = {};
    // One byte less than the zeroed buffer is offered, so the name is terminated even if it was
    // cut.
    if (gethostname(buffer, 255) != 0) {
        return errno;
    }
    name = buffer;
    return 0;
}

unsigned long long LinuxSources::PhysicalMemoryBytes() const {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return 0;
    }
    // The total is counted in units of mem_unit bytes. Widening before the product matters where
    // long has 32 bits: 2097152 units of 4096 bytes are 8589934592 bytes.
    return static_cast<unsigned long long>(info.totalram) * info.mem_unit;
}

long LinuxSources::ConfiguredProcessors() const {
    return sysconf(_SC_NPROCESSORS_CONF);
}

KernelNames LinuxSources::Kernel() const {
    struct utsname names {};
    if (uname(&names) != 0) {
        return {};
    }
    return {names.release, names.machine};
}

bool LinuxSources::Space(const std::string& mountPoint, FileSystemSpace& space) const {
    struct statvfs stats {};
    if (statvfs(mountPoint.c_str(), &stats) != 0) {
        return false;
    }
    // Both block counts are in units of f_frsize, so that size has to go with them. f_bfree
    // includes the blocks reserved for privileged users.
    space = {stats.f_frsize, stats.f_blocks, stats.f_bfree};
    return true;
}

std::vector<InterfaceAddress> LinuxSources::IPv4Addresses() const {
    std::vector<InterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return result;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may be listed without an address or with one of another family; the cast
        // below is valid for AF_INET only. An interface with several IPv4 addresses gives several
        // results.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (address->sin_addr.s_addr == 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        char mask[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        if (entry->ifa_netmask != nullptr) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr,
                      mask, sizeof mask);
        }
        result.push_back({entry->ifa_name, text, mask});
    }
    freeifaddrs(list);
    return result;
}

// Returns -1, leaving the address untouched, only when the resolver cannot be opened. A query
// without an answer, like an empty name, returns 0 with an empty address.
int LinuxSources::LookupAddress(const std::string& server, const std::string& name,
                                std::string& address) const {
    Resolver resolver(server);
    if (!resolver.Open()) {
        return -1;
    }
    address = name.empty() ? "" : resolver.Query(name, ns_t_a);
    return 0;
}

int LinuxSources::LookupName(const std::string& server, const std::string& address,
                             std::string& name) const {
    Resolver resolver(server);
    if (!resolver.Open()) {
        return -1;
    }
    const std::string query = ReverseName(address);
    // A malformed address gives an empty query name, and the result is then empty without asking
    // the server.
    name = query.empty() ? "" : resolver.Query(query, ns_t_ptr);
    return 0;
}

std::time_t LinuxSources::Now() const {
    return std::time(nullptr);
}

void LinuxSources::LocalTime(std::time_t when, std::tm& local) const {
    localtime_r(&when, &local);
}

ProgramOutput LinuxSources::Run(const std::vector<std::string>& argv) const {
    return RunProgram(argv);
}

std::string LinuxSources::Program(const std::string& name) const {
    return "/usr/bin/" + name;
}

// Runs a program without a shell and collects its standard output. The code is -1 when it did not
// start, -200 when reading failed, and 0 otherwise.
ProgramOutput RunProgram(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        return {-1, ""};
    }
    int pipeEnds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy made as descriptor 1
    // does not inherit the flag and stays open.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return {-1, ""};
    }
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int started =
        posix_spawn(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before reading, or the read would never see the end of the
    // output.
    close(pipeEnds[1]);
    if (started != 0) {
        close(pipeEnds[0]);
        return {-1, ""};
    }
    ProgramOutput output{0, ""};
    char chunk[8192];
    for (;;) {
        // The output is drained before waiting, since a child that fills the pipe would block and
        // never exit.
        const ssize_t got = read(pipeEnds[0], chunk, sizeof chunk);
        if (got > 0) {
            output.text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            output = {-200, ""};
            break;
        }
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that could not run its program at all (exec failed after the fork) counts as
    // not started.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && output.text.empty()) {
        return {-1, ""};
    }
    return output;
}

// An empty file succeeds with empty content; on failure to open, the content is left as it was.
bool ReadFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    content = all.str();
    return true;
}

bool ReadFirstLine(const std::string& path, std::string& line) {
    std::ifstream in(path);
    if (!in || !std::getline(in, line)) {
        return false;
    }
    // Lines ending in CR LF lose the CR as well. An empty file gives false, but a lone newline
    // gives true and an empty line.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

}  // namespace xvsi_sys
