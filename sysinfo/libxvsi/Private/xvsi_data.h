// The collector's handle and the line writer every section writes through.
//
// Report format: a sequence of lines, each one XML start tag, end tag, empty-element tag or one
// element with its text, each ending in a line feed; no declaration, no enclosing root. A line
// at nesting level L (0, 2, 4, 6 or 8) is written after L plus the base indent blanks. Texts
// from the system, from files or from programs are escaped before they go into a line. UTF-8.
#ifndef XVSI_DATA_H
#define XVSI_DATA_H

#include <cstddef>
#include <string>

namespace xvsi_sys {
class Sources;
}

// Both buffers start at this size and grow in steps of it.
constexpr int kXvsiBufferStep = 409600;

struct XvsiBuffer {
    char* data;
    int capacity;
    int length;
};

struct _XVSI_DATA {
    int first;
    int second;
    int baseIndent;
    char xmlHeader[41];
    XvsiBuffer report;
    XvsiBuffer error;
    int errorsSeen;
    int fatal;
    char fatalMessage[512];
    // Where the sections read the machine from (the running system unless a test says
    // otherwise), and the allocator of both buffers (malloc unless a test injects a failure).
    const xvsi_sys::Sources* sources;
    void* (*allocate)(std::size_t);
    // The package database's listing, read once per collection for both software sections:
    // null until read; the code is that of the program run.
    char* packageListing;
    int packageListingCode;
};

// Appends text (which carries its own line feed) at the nesting level; a negative level writes
// no blanks.
void DoWriteLine(_XVSI_DATA* data, int level, const char* text);
void DoWriteLine(_XVSI_DATA* data, int level, const std::string& text);
// printf-style form of DoWriteLine.
void DoWriteLineF(_XVSI_DATA* data, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void DoWriteError(_XVSI_DATA* data, const char* text);
void DoWriteErrorF(_XVSI_DATA* data, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The escaped (escape != 0) or copied text, re-encoded as valid UTF-8, in the calling thread's
// escaping buffer: valid until this thread's next call. Null text releases the buffer. An empty
// text comes back as the very same pointer.
const char* DoConvertTextA(const char* text, int escape);
// Owned copy of the escaped text, for lines that hold more than one.
std::string Escaped(const std::string& text);

// Length of the variable's value copied into buffer, or 0 when unset or not shorter than
// size - 1 (the buffer is then left as it was).
int GetEnvironmentVariableReg(const char* name, char* buffer, int size);

void XVSI_FillHeader(_XVSI_DATA* data);
int XVSI_FillSystemData(_XVSI_DATA* data);
int XVSI_FillSoftwareData(_XVSI_DATA* data);
int XVSI_FillXVData(_XVSI_DATA* data);

namespace xvsi_sys {
// Points the handle at other sources (tests: fixture trees); null restores the running system.
void UseSources(void* handle, const Sources* sources);
const Sources& SourcesOf(const _XVSI_DATA* data);
}  // namespace xvsi_sys

#endif
