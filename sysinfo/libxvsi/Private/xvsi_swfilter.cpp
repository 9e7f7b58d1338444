/*
 * Decides whether a software name passes a filter that is loaded from a text file. InitSWFilter
 * opens the first candidate file and hands it to ReadLines, which turns keyword lines into entries
 * through NewEntrySWFilter or sets the match-all flag. InSWFilter then tests a name against that
 * flag and the stored entries. Loading adds to what is already stored, so FreeSWFilter has to come
 * before a reload that should start empty. Until something is loaded, no name is admitted.
 */
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "xvsi_data.h"
#include "xvsi_swfilter.h"

namespace {

// Changes ASCII letters alone, so the result does not depend on the locale and the length stays
// the same.
std::string Lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// One pattern at text[at]: quoted up to the next double quote, else up to a blank or line end.
std::string Pattern(const std::string& text, std::size_t& at) {
    // The caller must pass a valid index. On return it stands behind the pattern: for ` "Foo Bar"
    // 2` and index 1, the result is `Foo Bar` and the index is 10.
    std::size_t end;
    std::string pattern;
    if (text[at] == '"') {
        end = text.find('"', at + 1);
        pattern = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end == std::string::npos ? text.size() : end + 1;
    } else {
        end = text.find_first_of(" \t\r\n", at);
        pattern = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end;
    }
    return pattern;
}

bool EndsWord(const std::string& name, std::size_t at) {
    return at == name.size() || name[at] == ' ';
}

}  // namespace

int CSWFilter::InitSWFilter(const char* fileName) {
    const std::string name = fileName != nullptr ? fileName : "SWFilter.txt";
    char variable[254] = {};
    std::vector<std::string> candidates;
    if (GetEnvironmentVariableReg("QZ_PROG_XVSIS_V010", variable, sizeof variable) > 0) {
        candidates.push_back(std::string(variable) + "/../Resources/" + name);
    }
    candidates.push_back("../Resources/dat/" + name);
    candidates.push_back(name);
    for (const std::string& path : candidates) {
        if (std::FILE* file = std::fopen(path.c_str(), "r")) {
            ReadLines(file);
            std::fclose(file);
            return 0;
        }
    }
    return -1;
}

void CSWFilter::ReadLines(std::FILE* file) {
    char line[255];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (line[0] == '#' || line[0] == ';') {
            continue;
        }
        // The longer keywords are tested first, because "match" is a prefix of both and would take
        // "all" or "ic" as a pattern.
        if (strncasecmp(line, "matchall", 8) == 0) {
            matchAll_ = true;
            return;
        }
        if (strncasecmp(line, "matchic", 7) == 0) {
            NewEntrySWFilter(true, line + 7);
        } else if (strncasecmp(line, "match", 5) == 0) {
            NewEntrySWFilter(false, line + 5);
        }
    }
}

void CSWFilter::NewEntrySWFilter(bool ignoreCase, const std::string& text) {
    std::size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos) {
        return;
    }
    TSWFilterMatch entry{ignoreCase, Pattern(text, at), ""};
    at = text.find_first_not_of(" \t", at);
    if (at != std::string::npos && text[at] != '\r' && text[at] != '\n') {
        entry.second = Pattern(text, at);
    }
    // An empty pattern would be found at position 0 of every name, so such an entry is dropped.
    if (entry.first.empty()) {
        return;
    }
    if (ignoreCase) {
        entry.first = Lowered(entry.first);
        entry.second = Lowered(entry.second);
    }
    entries_.push_back(std::move(entry));
}

bool CSWFilter::InSWFilter(const std::string& name) const {
    if (matchAll_) {
        return true;
    }
    const std::string lowered = Lowered(name);
    for (const TSWFilterMatch& entry : entries_) {
        const std::string& subject = entry.ignoreCase ? lowered : name;
        // Just the first occurrence counts: "Tool" does not admit "Toolbox Tool", since the first
        // hit ends before "b".
        const std::size_t first = subject.find(entry.first);
        if (first == std::string::npos || !EndsWord(subject, first + entry.first.size())) {
            continue;
        }
        if (entry.second.empty()) {
            return true;
        }
        const std::size_t second = subject.find(entry.second);
        if (second != std::string::npos && EndsWord(subject, second + entry.second.size())) {
            return true;
        }
    }
    return false;
}

void CSWFilter::FreeSWFilter() {
    entries_.clear();
    matchAll_ = false;
}
