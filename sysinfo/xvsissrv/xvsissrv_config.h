// The service's settings: command line, configuration file and the element readers of its
// small XML texts.
//
// Configuration file: $QZ_DATA_XVSIS_V010/config/xvsis_config.xml. Elements read anywhere in
// the text: "LookupPort" (integer), "InfoPort" (integer), "DynamicPort" (boolean), "Debug"
// (integer, raises the level only) and, optionally, "AllowPeers": IPv4 addresses separated by
// blanks or commas; when present, only those peers are answered (UDP and TCP). An empty or
// missing element leaves its setting as it was.
#ifndef XVSISSRV_CONFIG_H
#define XVSISSRV_CONFIG_H

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace xvsissrv {

constexpr char kVersion[] = "26.03.0.14";
constexpr char kUsage[] = "Usage:\txvsissrv [-d=<debugvalue>] [-l[=<logfile>]]\n";
// Written when the configuration file is missing: exactly these 113 bytes.
constexpr char kDefaultConfig[] =
    "<xvsis_config>\n  <LookupPort></LookupPort>\n  <InfoPort></InfoPort>\n  "
    "<DynamicPort></DynamicPort>\n</xvsis_config>\n";

struct Settings {
    int lookupPort = 27100;
    int infoPort = 27101;
    bool dynamicPort = true;
    int debug = 0;
    bool logging = false;
    std::string logFile;
    std::string programFolder;
    // A connection that sends no request within this time is closed.
    std::chrono::milliseconds requestWait{10000};
    // Absent: every peer is answered.
    std::optional<std::vector<in_addr_t>> allowedPeers;

    bool Allows(in_addr_t peer) const;
};

// The program folder and the default log file from the program's path (argv[0]).
void SetProgramPath(Settings& settings, const std::string& program);

// False on a usage error (the caller prints the usage text and ends with -1).
bool ParseArguments(Settings& settings, int argc, const char* const* argv);

// Reads the configuration file; what it prints goes to out and err. Keeps the current settings
// where the file is missing, unreadable or silent.
void LoadConfigFile(Settings& settings, std::string& out, std::string& err);

// 0 found; 1 no start tag; 2 no end tag after it; 3 empty content; -2 missing argument.
int XVSIU_XML_GetElement(const char* text, const char* name, const char** start, int* length);
int XVSIU_XML_GetElement_int(const char* text, const char* name, int* value);
int XVSIU_XML_GetElement_bool(const char* text, const char* name, bool* value);
// 0 and the value when set and shorter than size - 1; 1 otherwise; -1 without name or buffer.
int XVSIU_GetEnvVarReg(const char* name, char* buffer, int size);

}  // namespace xvsissrv

#endif
