// The whole system-information report on standard output, for timing beside other inventory
// programs (scripts/bench_sysinfo).
#include <cstdio>

#include "xvsi.h"

// Opens a handle, asks it for the report and prints the XML header followed by the text; a
// negative result exits with 2, while a positive one still prints the report and adds its message
// on stderr.
int main() {
    void* handle = nullptr;
    if (XVSI_InitSysInformation(&handle, 0, 0) != 0) {
        std::fprintf(stderr, "%s\n", handle != nullptr ? XVSI_GetSysInformationError(handle) : "");
        return 2;
    }
    char* text = nullptr;
    int length = 0;
    const int result = XVSI_GetSysInformation(handle, 0, &text, &length);
    if (result >= 0) {
        std::fputs(XVSI_GetXMLHeader(handle), stdout);
        // The last of the length bytes is not written.
        std::fwrite(text, 1, static_cast<std::size_t>(length - 1), stdout);
    }
    if (result != 0) {
        std::fputs(XVSI_GetSysInformationError(handle), stderr);
    }
    XVSI_EndSysInformation(handle);
    return result < 0 ? 2 : 0;
}
