// getxvsi: prints this machine's system-information report, again and again on request, or
// writes it once into a file as an XML document:
//
//   <?xml version="1.0" encoding="UTF-8" ?>
//   (empty line)
//   <station name="host">
//   ...the report at base indent 0...
//   </station>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "xvsi.h"

namespace {

constexpr char kUsage[] = "Usage: getxvsi [outputfile]\n";

// The host name as element text: escaped like every other outside text of the report.
std::string StationName() {
    char name[256] = {};
    // Asks for 255 bytes of a zeroed 256-byte array, so the name stays terminated even when it is
    // cut.
    gethostname(name, 255);
    std::string escaped;
    for (const char* c = name; *c != '\0'; ++c) {
        switch (*c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += *c;
        }
    }
    return escaped;
}

// Drops the report and the recorded errors but keeps the handle usable. Without this a second
// collection would append its report behind the first.
void Release(void* handle) {
    XVSI_FreeSysInformation(handle);
    XVSI_FreeErrorInformation(handle);
}

// Prints before releasing, because the message lies in the error buffer or in the handle itself.
// The handle is gone on return, and the -1 reaches the shell as exit code 255.
int Fail(void* handle) {
    const char* error = XVSI_GetSysInformationError(handle);
    std::printf("%s", error != nullptr ? error : "");
    Release(handle);
    XVSI_EndSysInformation(handle);
    return -1;
}

// Takes over the handle: each way out of the loop ends it, so the caller must not use it again.
int Interactive(void* handle) {
    for (;;) {
        char* text = nullptr;
        int length = 0;
        const int result = XVSI_GetSysInformation(handle, 0, &text, &length);
        if (result < 0) {
            return Fail(handle);
        }
        std::printf("%s\n", XVSI_GetXMLHeader(handle));
        std::printf("%s\n", text);
        // Result 1 means that the report is complete but errors were recorded. They have to be
        // printed before Release frees them.
        if (result == 1) {
            std::printf("\nErrors:\n%s", XVSI_GetSysInformationError(handle));
        }
        Release(handle);
        std::printf("Press any key for another run (X for exit) ...\n");
        // A prompt written into a pipe would otherwise stay in the buffer while fgets waits for
        // the answer.
        std::fflush(stdout);
        char answer[81] = {};
        if (std::fgets(answer, sizeof answer, stdin) == nullptr || answer[0] == 'x' ||
            answer[0] == 'X') {
            // The end of the input ends the loop too: nobody is left to answer.
            XVSI_EndSysInformation(handle);
            return 0;
        }
    }
}

int ToFile(void* handle, const char* path) {
    // A leading dash is taken for an option, so -h prints the usage and creates no file of that
    // name.
    if (path[0] == '-') {
        std::printf("%s", kUsage);
        XVSI_EndSysInformation(handle);
        return -1;
    }
    // Opened before the collection, so a bad path fails without gathering a report first.
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        std::printf("ERROR - Cannot open file\n");
        Release(handle);
        XVSI_EndSysInformation(handle);
        std::printf("%s", kUsage);
        return -1;
    }
    char* text = nullptr;
    int length = 0;
    const int result = XVSI_GetSysInformation(handle, 0, &text, &length);
    if (result < 0) {
        std::fclose(file);
        return Fail(handle);
    }
    // The header carries its own line feed, and the one added here makes the empty line after it.
    std::fprintf(file, "%s\n", XVSI_GetXMLHeader(handle));
    std::fprintf(file, "<station name=\"%s\">\n", StationName().c_str());
    // The length counts the terminating null, which must not reach the file: for a text of 3 bytes
    // it is 4, and 3 are written.
    std::fwrite(text, 1, static_cast<std::size_t>(length - 1), file);
    std::fprintf(file, "</station>\n");
    std::fclose(file);
    if (result == 1) {
        std::printf("\nErrors\n%s", XVSI_GetSysInformationError(handle));
    }
    Release(handle);
    XVSI_EndSysInformation(handle);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    void* handle = nullptr;
    if (XVSI_InitSysInformation(&handle, 0, 1) != 0) {
        // A failed start can still leave a handle, and that handle then holds the message. It is
        // null only when the handle itself could not be allocated.
        if (handle != nullptr) {
            std::printf("ERROR - %s\n", XVSI_GetSysInformationError(handle));
        } else {
            std::printf("FATAL ERROR - Fatal error occurred during initialization\n");
        }
        return -1;
    }
    if (argc > 2) {
        std::printf("%s", kUsage);
        XVSI_EndSysInformation(handle);
        return -1;
    }
    // Both modes end the handle themselves, so nothing is released here.
    return argc == 2 ? ToFile(handle, argv[1]) : Interactive(handle);
}
