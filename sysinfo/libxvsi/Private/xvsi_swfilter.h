// The software filter read from a filter file.
//
// File form: lines of at most 254 characters (a longer line is read as several). A line whose
// first character is "#" or ";" is a comment. "matchall" (case ignored) admits every name and
// ends the reading. "matchic" (case ignored) adds an entry that ignores case, "match" one that
// does not; each is followed by one or two patterns, blank-separated, either in double quotes
// to keep blanks. Any other line is ignored; no blanks may precede a keyword.
//
// A name is admitted by an entry when its first pattern occurs in the name and that first
// occurrence ends at the end of the name or at a blank; with a second pattern, its first
// occurrence anywhere in the name must end the same way.
#ifndef XVSI_SWFILTER_H
#define XVSI_SWFILTER_H

#include <cstdio>
#include <string>
#include <vector>

class CSWFilter {
  public:
    struct TSWFilterMatch {
        bool ignoreCase;
        std::string first;
        std::string second;
    };

    // Reads the file (none: "SWFilter.txt") from the first folder that has it: the program
    // folder's "../Resources/" (QZ_PROG_XVSIS_V010), "../Resources/dat/", the current folder.
    // 0, or -1 when no candidate opens.
    int InitSWFilter(const char* fileName = nullptr);
    void NewEntrySWFilter(bool ignoreCase, const std::string& text);
    bool InSWFilter(const std::string& name) const;
    void FreeSWFilter();

    // The filter file's lines, as InitSWFilter reads them from an open file.
    void ReadLines(std::FILE* file);

  private:
    bool matchAll_ = false;
    std::vector<TSWFilterMatch> entries_;
};

#endif
