// Where the sections read this machine from. LinuxSources reads procfs, sysfs and /etc under a
// root folder ("" for the running system) and asks the kernel and the resolver for the rest;
// tests point the root at a fixture tree and replace what no file holds.
#ifndef XVSI_SOURCES_H
#define XVSI_SOURCES_H

#include <ctime>
#include <string>
#include <vector>

namespace xvsi_sys {

struct FileSystemSpace {
    unsigned long long blockSize;
    unsigned long long blocks;
    unsigned long long freeBlocks;
};

struct InterfaceAddress {
    std::string interfaceName;
    std::string address;  // dotted IPv4
    std::string netmask;
};

// A program's standard output; code 0, or -1 when it could not be started, -200 on a read error.
struct ProgramOutput {
    int code;
    std::string text;
};

struct KernelNames {
    std::string release;
    std::string machine;
};

class Sources {
  public:
    virtual ~Sources() = default;
    // Prefix of every procfs, sysfs and /etc path.
    virtual const std::string& Root() const = 0;
    // 0 and the name, or the errno of the failure.
    virtual int HostName(std::string& name) const = 0;
    virtual unsigned long long PhysicalMemoryBytes() const = 0;
    virtual long ConfiguredProcessors() const = 0;
    virtual KernelNames Kernel() const = 0;
    virtual bool Space(const std::string& mountPoint, FileSystemSpace& space) const = 0;
    virtual std::vector<InterfaceAddress> IPv4Addresses() const = 0;
    // Asks the one name server for the name's first IPv4 address (forward) or for the address's
    // name without its trailing dot (reverse). 0 with an empty answer when the server knows
    // none; -1 when no query could be made.
    virtual int LookupAddress(const std::string& server, const std::string& name,
                              std::string& address) const = 0;
    virtual int LookupName(const std::string& server, const std::string& address,
                           std::string& name) const = 0;
    virtual std::time_t Now() const = 0;
    virtual void LocalTime(std::time_t when, std::tm& local) const = 0;
    // Runs the program by absolute path with the argument vector, no shell.
    virtual ProgramOutput Run(const std::vector<std::string>& argv) const = 0;
    // Absolute path of "dpkg-query" or "ip".
    virtual std::string Program(const std::string& name) const = 0;
};

class LinuxSources : public Sources {
  public:
    explicit LinuxSources(std::string root = "") : root_(std::move(root)) {}
    const std::string& Root() const override { return root_; }
    int HostName(std::string& name) const override;
    unsigned long long PhysicalMemoryBytes() const override;
    long ConfiguredProcessors() const override;
    KernelNames Kernel() const override;
    bool Space(const std::string& mountPoint, FileSystemSpace& space) const override;
    std::vector<InterfaceAddress> IPv4Addresses() const override;
    int LookupAddress(const std::string& server, const std::string& name,
                      std::string& address) const override;
    int LookupName(const std::string& server, const std::string& address,
                   std::string& name) const override;
    std::time_t Now() const override;
    void LocalTime(std::time_t when, std::tm& local) const override;
    ProgramOutput Run(const std::vector<std::string>& argv) const override;
    std::string Program(const std::string& name) const override;

  private:
    std::string root_;
};

// posix_spawn of argv[0] (an absolute path) with argv; standard input and error on /dev/null.
ProgramOutput RunProgram(const std::vector<std::string>& argv);

// Whole file under the sources' root, or false.
bool ReadFile(const std::string& path, std::string& content);
// First line of a file (without its line end), or false.
bool ReadFirstLine(const std::string& path, std::string& line);

}  // namespace xvsi_sys

#endif
