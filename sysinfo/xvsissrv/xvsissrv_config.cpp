/*
 * Fills the settings from three sources: the program path, the command line and a small XML file
 * in the service's data folder. The calls build on one another: the path gives the default log
 * file that the argument parser falls back on, and the config file is compared with the debug
 * level parsed before it. Elements that are missing from the file leave the settings as they were.
 * The XML helpers search plain text for a tag pair and report results as integers, 0 meaning
 * found.
 */
#include "xvsissrv_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace xvsissrv {

namespace {

bool IsSpace(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Returns an empty string alike for an element that is missing, unclosed or blank, so callers
// cannot tell these apart.
std::string ElementText(const std::string& text, const char* name) {
    const char* start = nullptr;
    int length = 0;
    if (XVSIU_XML_GetElement(text.c_str(), name, &start, &length) != 0) {
        return "";
    }
    return std::string(start, static_cast<std::size_t>(length));
}

}  // namespace

// No list admits every peer, whereas a list that exists but is empty admits none. Addresses are
// compared in network byte order.
bool Settings::Allows(in_addr_t peer) const {
    return !allowedPeers ||
           std::find(allowedPeers->begin(), allowedPeers->end(), peer) != allowedPeers->end();
}

// Takes the folder from the path the program was started with: /opt/x/xvsissrv gives the folder
// /opt/x and the log /opt/x/xvsissrv.log. The folder is cut to 255 characters.
void SetProgramPath(Settings& settings, const std::string& program) {
    const std::size_t slash = program.rfind('/');
    settings.programFolder =
        (slash == std::string::npos || slash == 0 ? program : program.substr(0, slash))
            .substr(0, 255);
    settings.logFile =
        program.empty() ? "xvsissrv.log" : settings.programFolder + "/" + "xvsissrv.log";
}

// Stops at the first argument it does not accept. Settings changed by earlier arguments stay
// changed, so the caller should not go on after false.
bool ParseArguments(Settings& settings, int argc, const char* const* argv) {
    // Kept because a later plain -l must return to the default even after -l=name has replaced the
    // path.
    const std::string defaultLog = settings.logFile;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("-d=", 0) == 0) {
            // Text that is not a number gives 0, which leaves debugging off.
            settings.debug = std::atoi(argument.c_str() + 3);
        } else if (argument.rfind("-l", 0) == 0) {
            if (argument.size() > 2 && argument[2] == '=') {
                // Three characters means "-l=" with no name after it, which is a usage error.
                if (argument.size() == 3) {
                    return false;
                }
                settings.logFile = argument.substr(3);
            } else {
                settings.logFile = defaultLog;
            }
            settings.logging = true;
        } else {
            return false;
        }
    }
    return true;
}

// Appends its messages to out and err instead of printing them, and returns nothing: on a failure
// the settings keep the values they had.
void LoadConfigFile(Settings& settings, std::string& out, std::string& err) {
    char folder[254] = {};
    if (XVSIU_GetEnvVarReg("QZ_DATA_XVSIS_V010", folder, sizeof folder) != 0) {
        out += "XVSIS_DATA_TREE_ENV environment var not present !.\n";
        return;
    }
    const std::string path = std::string(folder) + "/config/" + "xvsis_config.xml";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::FILE* created = std::fopen(path.c_str(), "wb");
        if (created == nullptr) {
            err += std::string("XVSISSRV_DefaultConfigFile: ") + std::strerror(errno) + "\n";
            out += "Can not create default config file '" + path + "'.\n";
            return;
        }
        // Leaves out the terminating NUL of the literal, which does not belong in the file.
        const std::size_t size = sizeof kDefaultConfig - 1;
        if (std::fwrite(kDefaultConfig, 1, size, created) < size) {
            out += "Can not write default config file.";
        }
        std::fclose(created);
        // The new file is not read back; this run goes on with the current settings.
        return;
    }
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        text.append(chunk, got);
    }
    // An empty file counts as a failed read. The error flag has to be fetched before the file is
    // closed.
    const bool failed = std::ferror(file) != 0 || text.empty();
    std::fclose(file);
    if (failed) {
        out += "Read from config file failed.";
        return;
    }
    int number = 0;
    if (XVSIU_XML_GetElement_int(text.c_str(), "LookupPort", &number) == 0) {
        settings.lookupPort = number;
    }
    if (XVSIU_XML_GetElement_int(text.c_str(), "InfoPort", &number) == 0) {
        settings.infoPort = number;
    }
    // The result can be ignored, since a missing or unrecognised value leaves the setting
    // untouched.
    XVSIU_XML_GetElement_bool(text.c_str(), "DynamicPort", &settings.dynamicPort);
    // The file can raise the debug level but not lower it: -d=3 with 1 in the file stays 3, while
    // -d=0 becomes 1.
    if (XVSIU_XML_GetElement_int(text.c_str(), "Debug", &number) == 0 && number > settings.debug) {
        settings.debug = number;
    }
    const std::string peers = ElementText(text, "AllowPeers");
    // A missing or blank element leaves the list unset, and so every peer admitted.
    if (!peers.empty()) {
        std::string list = peers;
        std::replace(list.begin(), list.end(), ',', ' ');
        std::istringstream words(list);
        // Creates the list before any word is parsed. If no word is a valid IPv4 address the list
        // stays empty and admits nobody, rather than everybody.
        settings.allowedPeers.emplace();
        for (std::string word; words >> word;) {
            in_addr address{};
            if (inet_pton(AF_INET, word.c_str(), &address) == 1) {
                settings.allowedPeers->push_back(address.s_addr);
            }
        }
    }
}

// Finds the first matching tag pair and trims white space around its content: "<Debug> 1 </Debug>"
// gives a length of 1. The start points into the caller's text without a terminator, so it lives
// only as long as that text. Returns -2 for a null argument, 1 for no opening tag, 2 for no
// closing tag and 3 for blank content, leaving the outputs untouched in each case. A tag with
// attributes does not match.
int XVSIU_XML_GetElement(const char* text, const char* name, const char** start, int* length) {
    if (text == nullptr || name == nullptr || start == nullptr || length == nullptr) {
        return -2;
    }
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    const char* at = std::strstr(text, open.c_str());
    if (at == nullptr) {
        return 1;
    }
    const char* content = at + open.size();
    const char* end = std::strstr(content, close.c_str());
    if (end == nullptr) {
        return 2;
    }
    // Both loops stop where the two ends meet, so content made of spaces alone shrinks to nothing
    // and is reported as blank.
    while (content < end && IsSpace(*content)) {
        ++content;
    }
    while (end > content && IsSpace(end[-1])) {
        --end;
    }
    if (end == content) {
        return 3;
    }
    *start = content;
    *length = static_cast<int>(end - content);
    return 0;
}

// Writes the value only if the element was found. Content that is not a number still counts as
// found and gives 0.
int XVSIU_XML_GetElement_int(const char* text, const char* name, int* value) {
    const char* start = nullptr;
    int length = 0;
    const int found = XVSIU_XML_GetElement(text, name, &start, &length);
    if (found == 0) {
        *value = std::atoi(std::string(start, static_cast<std::size_t>(length)).c_str());
    }
    return found;
}

// Judges by the first letter, and by the second where the word starts with o: "Off" is false and
// "on" is true. Anything else, such as "maybe", returns 0 but leaves the value alone, so callers
// should set a default first.
int XVSIU_XML_GetElement_bool(const char* text, const char* name, bool* value) {
    const char* start = nullptr;
    int length = 0;
    const int found = XVSIU_XML_GetElement(text, name, &start, &length);
    if (found != 0) {
        return found;
    }
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    const char first = lower(start[0]);
    // With a single character the next one already lies outside the content, so it is not looked
    // at.
    const char second = length > 1 ? lower(start[1]) : '\0';
    if (first == 'f' || first == 'n' || first == '0' || (first == 'o' && second == 'f')) {
        *value = false;
    } else if (first == '1' || first == 't' || first == 'y' || (first == 'o' && second == 'n')) {
        *value = true;
    }
    return 0;
}

// Copies an environment variable into the buffer. Returns 0 on success, -1 for a null argument and
// 1 if the variable is unset or too long, with the buffer then left as it was.
int XVSIU_GetEnvVarReg(const char* name, char* buffer, int size) {
    if (name == nullptr || buffer == nullptr) {
        return -1;
    }
    const char* value = std::getenv(name);
    // The length has to be checked before strcpy, which knows no limit. A buffer of 254 takes at
    // most 252 characters, one fewer than would fit with the terminator.
    if (value == nullptr || static_cast<int>(std::strlen(value)) >= size - 1) {
        return 1;
    }
    std::strcpy(buffer, value);
    return 0;
}

}  // namespace xvsissrv
