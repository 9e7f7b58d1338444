// The xvsissrv program itself: its usage errors, and a start and stop with a log file, in a
// network namespace of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The exit status, or -1 if the command did not exit normally, with standard output and standard
// error merged in the order written.
struct Outcome {
    int code;
    std::string out;
};

Outcome RunCommand(const std::string& command) {
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char chunk[4096];
    // Reads to end of file before pclose, so a command with much output cannot block on a full
    // pipe.
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        out.append(chunk, got);
    }
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// An unknown option, an empty log name, a bare word and a -d without its equals sign are all
// refused. The program returns -1, of which the shell sees the low eight bits, 255.
TEST(Program, UsageErrors) {
    for (const char* arguments : {"-x", "-l=", "run", "-d3"}) {
        const Outcome outcome = RunCommand(std::string(XVSISSRV_PATH) + " " + arguments);
        EXPECT_EQ(outcome.code, 255) << arguments;
        EXPECT_EQ(outcome.out,
                  "Starting XVSISSRV\nUsage:\txvsissrv [-d=<debugvalue>] [-l[=<logfile>]]\n\n")
            << arguments;
    }
}

TEST(Program, StartsLogsAndStopsOnTerm) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/xvsissrv_program_XXXXXX";
    const std::string folder = mkdtemp(pattern);
    // The program creates a missing config file but not its folder.
    std::filesystem::create_directories(folder + "/config");
    const std::string script = folder + "/run.sh";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // runs. Its last command waits for the service, which makes the service's exit status the
    // script's own.
    std::ofstream(script) << "ip link set lo up\n"
                          << "QZ_DATA_XVSIS_V010=" << folder
                          << " " XVSISSRV_PATH " -d=1 -l=" << folder << "/service.log &\n"
                          << "sleep 0.5; kill -TERM $!; wait $!\n";
    // Mapping the user to root inside the new namespace is what lets the script bring the loopback
    // interface up without real privileges.
    const Outcome outcome = RunCommand("unshare -rn sh " + script);
    EXPECT_EQ(outcome.code, 0) << outcome.out;
    std::ifstream in(folder + "/service.log");
    std::stringstream all;
    all << in.rdbuf();
    const std::string log = all.str();
    EXPECT_NE(log.find("Ver=26.03.0.14\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[DEBUG] Config: LookupPort=27100, InfoPort=27101, DynamicPort=true, "
                       "Debug=1\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[INFO] Information Server stopped\r\n"), std::string::npos) << log;
    EXPECT_NE(outcome.out.find("Information server stop received\n"), std::string::npos);
    // No config file was there at the start, so finding one shows that the default was written.
    std::ifstream config(folder + "/config/xvsis_config.xml");
    EXPECT_TRUE(config.good());
    std::filesystem::remove_all(folder);
}

}  // namespace
