// The handle, its two growing buffers, the line writer, the escaping of outside text and the
// order of one collection.
#include <utf8cpp/utf8.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "xvsi.h"
#include "xvsi_data.h"
#include "xvsi_sources.h"

namespace {

// Serves each handle that has no sources of its own.
const xvsi_sys::LinuxSources kRunningSystem;

constexpr char kReportInitialFailed[] = "Initial system information data buffer allocation failed";
constexpr char kErrorInitialFailed[] = "Initial error data buffer allocation failed";
constexpr char kExtensionFailed[] = "Extension system information data buffer allocation failed";

// Copies the message into the handle, so reporting a failed allocation needs no further memory.
// Once set, the flag turns later writes into no-ops until the next collection clears it.
void SetFatal(_XVSI_DATA* data, const char* message) {
    data->fatal = 1;
    std::snprintf(data->fatalMessage, sizeof data->fatalMessage, "%s", message);
}

// Appends blanks and text; grows the buffer in whole steps so that a report of ordinary size
// is allocated once.
void Append(_XVSI_DATA* data, XvsiBuffer& buffer, int blanks, const char* text,
            const char* initialFailed) {
    // The buffer is null after one of the Free calls or a failed extension, so the first write
    // allocates it anew.
    if (buffer.data == nullptr) {
        buffer.data = static_cast<char*>(data->allocate(kXvsiBufferStep));
        if (buffer.data == nullptr) {
            SetFatal(data, initialFailed);
            buffer.capacity = 0;
            return;
        }
        buffer.capacity = kXvsiBufferStep;
        buffer.length = 0;
        buffer.data[0] = '\0';
    }
    const int textLength = static_cast<int>(std::strlen(text));
    const int needed = buffer.length + blanks + textLength;
    // The needed length leaves out the terminating null, hence >= and not >: 409599 characters fit
    // into 409600 bytes, 409600 do not.
    if (needed >= buffer.capacity) {
        // Rounds down to whole steps and adds one, which leaves room beyond the text: 900000
        // needed gives 2 * 409600 + 409600 = 1228800.
        const int capacity = (needed + 1) / kXvsiBufferStep * kXvsiBufferStep + kXvsiBufferStep;
        char* grown = static_cast<char*>(data->allocate(static_cast<std::size_t>(capacity)));
        if (grown == nullptr) {
            SetFatal(data, kExtensionFailed);
            // The old text goes as well, so a failed extension leaves no half report. The cleared
            // fields keep a later free from hitting the same memory twice.
            std::free(buffer.data);
            buffer = {nullptr, 0, 0};
            return;
        }
        std::memcpy(grown, buffer.data, static_cast<std::size_t>(buffer.length) + 1);
        std::free(buffer.data);
        buffer.data = grown;
        buffer.capacity = capacity;
    }
    std::memset(buffer.data + buffer.length, ' ', static_cast<std::size_t>(blanks));
    std::memcpy(buffer.data + buffer.length + blanks, text,
                static_cast<std::size_t>(textLength) + 1);
    buffer.length = needed;
}

std::string Format(const char* format, va_list arguments) {
    // Measuring uses up an argument list, so it runs on a copy and the original is left for the
    // real formatting below.
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    // A formatting error gives a negative length and thereby an empty string.
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    }
    return text;
}

// Each thread has its own escaping result, so two collectors on two threads never write into
// each other's text; the buffer goes with its thread.
struct EscapeBuffer {
    char* data = nullptr;
    std::size_t size = 0;
    ~EscapeBuffer() { Release(); }
    void Release() {
        std::free(data);
        data = nullptr;
        size = 0;
    }
};
thread_local EscapeBuffer escapeBuffer;

}  // namespace

void DoWriteLine(_XVSI_DATA* data, int level, const char* text) {
    if (data->fatal) {
        return;
    }
    // A negative level drops the base indent as well; level 2 with base indent 4 gives 6 blanks.
    const int blanks = level < 0 ? 0 : level + data->baseIndent;
    Append(data, data->report, blanks, text, kReportInitialFailed);
}

void DoWriteLine(_XVSI_DATA* data, int level, const std::string& text) {
    DoWriteLine(data, level, text.c_str());
}

void DoWriteLineF(_XVSI_DATA* data, int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Format(format, arguments);
    va_end(arguments);
    DoWriteLine(data, level, text);
}

void DoWriteError(_XVSI_DATA* data, const char* text) {
    if (data->fatal) {
        return;
    }
    // Marks the current section as having errors; XVSI_GetSysInformation collects the mark after
    // each section. A failed allocation of the error buffer is fatal to the report too.
    data->errorsSeen = 1;
    Append(data, data->error, 0, text, kErrorInitialFailed);
}

void DoWriteErrorF(_XVSI_DATA* data, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Format(format, arguments);
    va_end(arguments);
    DoWriteError(data, text.c_str());
}

// Works in one pass over the input, so an ampersand it inserts is not escaped again: a<b becomes
// a&lt;b. The result is then repaired as UTF-8 and copied into the thread's buffer, overwriting
// the previous result.
const char* DoConvertTextA(const char* text, int escape) {
    if (text == nullptr) {
        escapeBuffer.Release();
        return nullptr;
    }
    if (*text == '\0') {
        return text;
    }
    std::string copy;
    copy.reserve(std::strlen(text) + 16);
    for (const char* c = text; *c != '\0'; ++c) {
        // Without escaping the switch sees a null character, which matches no case, so the default
        // copies the character unchanged.
        switch (escape ? *c : '\0') {
            case '&':
                copy += "&amp;";
                break;
            case '<':
                copy += "&lt;";
                break;
            case '>':
                copy += "&gt;";
                break;
            case '"':
                copy += "&quot;";
                break;
            default:
                copy += *c;
        }
    }
    // Text that is not valid UTF-8 keeps its line: each bad sequence becomes U+FFFD.
    std::string result;
    result.reserve(copy.size());
    utf8::replace_invalid(copy.begin(), copy.end(), std::back_inserter(result));
    // The buffer is reused while it is large enough and replaced when a longer text arrives.
    if (escapeBuffer.size < result.size() + 2) {
        escapeBuffer.Release();
        escapeBuffer.data = static_cast<char*>(std::malloc(result.size() + 2));
        if (escapeBuffer.data == nullptr) {
            return text;
        }
        escapeBuffer.size = result.size() + 2;
    }
    std::memcpy(escapeBuffer.data, result.c_str(), result.size() + 1);
    return escapeBuffer.data;
}

std::string Escaped(const std::string& text) {
    // The copy is made at once, so a second call for the same line cannot overwrite the first
    // result.
    return DoConvertTextA(text.c_str(), 1);
}

int GetEnvironmentVariableReg(const char* name, char* buffer, int size) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return 0;
    }
    const int length = static_cast<int>(std::strlen(value));
    // With size 10 a value of 8 characters is copied and one of 9 is refused. An empty value also
    // returns 0, but it does set the buffer to an empty string.
    if (length >= size - 1) {
        return 0;
    }
    std::memcpy(buffer, value, static_cast<std::size_t>(length) + 1);
    return length;
}

void XVSI_FillHeader(_XVSI_DATA* data) {
    std::tm local{};
    const xvsi_sys::Sources& sources = xvsi_sys::SourcesOf(data);
    // The clock comes from the handle's sources, so a test can fix the date and time of the
    // report.
    sources.LocalTime(sources.Now(), local);
    DoWriteLine(data, 0, "<header>\n");
    DoWriteLineF(data, 2, "<schemaversion>%s</schemaversion>\n", "0.2.9");
    DoWriteLineF(data, 2, "<versionnumber>%s</versionnumber>\n", "0.33");
    // The year counts from 1900 and the month from 0, so month 0 is written as 01.
    DoWriteLineF(data, 2, "<date>%d-%.2d-%.2d</date>\n", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday);
    DoWriteLineF(data, 2, "<time>%.2d:%.2d:%.2d</time>\n", local.tm_hour, local.tm_min,
                 local.tm_sec);
    DoWriteLine(data, 0, "</header>\n");
}

namespace xvsi_sys {

void UseSources(void* handle, const Sources* sources) {
    // Only the pointer is kept, so the sources have to outlive their use by the handle.
    static_cast<_XVSI_DATA*>(handle)->sources = sources;
}

const Sources& SourcesOf(const _XVSI_DATA* data) {
    return data->sources != nullptr ? *data->sources : kRunningSystem;
}

}  // namespace xvsi_sys

extern "C" {

int XVSI_InitSysInformation(void** handle, int second, int first) {
    // Zeroed memory is relied on: null sources select the running system, a null listing counts as
    // not read, and the buffer lengths start at 0.
    auto* data = static_cast<_XVSI_DATA*>(std::calloc(1, sizeof(_XVSI_DATA)));
    *handle = data;
    if (data == nullptr) {
        return -1;
    }
    data->first = first;
    data->second = second;
    // Used when Append allocates; the first two buffers below come from malloc directly. A
    // replacement has to return memory that std::free accepts, since that is how the buffers are
    // released.
    data->allocate = std::malloc;
    // The text fills the 41-byte array exactly: 39 characters, the line feed and the terminating
    // null.
    std::snprintf(data->xmlHeader, sizeof data->xmlHeader, "%s",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
    for (auto [buffer, message] : {std::pair{&data->report, kReportInitialFailed},
                                   std::pair{&data->error, kErrorInitialFailed}}) {
        buffer->data = static_cast<char*>(std::malloc(kXvsiBufferStep));
        if (buffer->data == nullptr) {
            // The caller already has the handle at this point and can read the message from it.
            SetFatal(data, message);
            return -1;
        }
        buffer->capacity = kXvsiBufferStep;
        buffer->data[0] = '\0';
    }
    return 0;
}

// Returns 0 for a clean run, 1 when errors were recorded and -1 when there is no report. The text
// belongs to the handle and lasts until the report is freed or the handle ended. Earlier text is
// not cleared here, so callers free it between two collections.
int XVSI_GetSysInformation(void* handle, int baseIndent, char** text, int* length) {
    auto* data = static_cast<_XVSI_DATA*>(handle);
    data->baseIndent = baseIndent;
    data->errorsSeen = 0;
    data->fatal = 0;
    int anyErrors = 0;
    // Gathers each section's error mark and clears it for the next one. The parameter is generic
    // because XVSI_FillHeader returns nothing and the others an int, which is ignored. After a
    // fatal failure the remaining sections still run, but their writes do nothing.
    const auto section = [&](auto write) {
        write(data);
        anyErrors |= data->errorsSeen;
        data->errorsSeen = 0;
    };
    section(XVSI_FillHeader);
    section(XVSI_FillSystemData);
    section(XVSI_FillSoftwareData);
    section(XVSI_FillXVData);
    // The listing is shared within one collection only; dropping it makes the next one read the
    // package database again.
    std::free(data->packageListing);
    data->packageListing = nullptr;
    if (data->fatal || data->report.data == nullptr) {
        *text = nullptr;
        *length = 0;
        return -1;
    }
    *text = data->report.data;
    *length = data->report.length + 1;
    return anyErrors ? 1 : 0;
}

const char* XVSI_GetSysInformationError(void* handle) {
    const auto* data = static_cast<const _XVSI_DATA*>(handle);
    // Points into the handle or its error buffer, so it has to be used before either is freed.
    // After XVSI_FreeErrorInformation it is null until another error is recorded.
    return data->fatal ? data->fatalMessage : data->error.data;
}

const char* XVSI_GetXMLHeader(void* handle) {
    return static_cast<_XVSI_DATA*>(handle)->xmlHeader;
}

void XVSI_FreeSysInformation(void* handle) {
    auto* data = static_cast<_XVSI_DATA*>(handle);
    std::free(data->report.data);
    // The null pointer makes Append start a new buffer and keeps XVSI_EndSysInformation from
    // freeing this one again.
    data->report = {nullptr, 0, 0};
}

void XVSI_FreeErrorInformation(void* handle) {
    auto* data = static_cast<_XVSI_DATA*>(handle);
    std::free(data->error.data);
    data->error = {nullptr, 0, 0};
}

int XVSI_EndSysInformation(void* handle) {
    auto* data = static_cast<_XVSI_DATA*>(handle);
    if (data != nullptr) {
        std::free(data->report.data);
        std::free(data->error.data);
        std::free(data);
    }
    // Releases the escaping buffer of the calling thread only; other threads keep theirs until
    // they end. A null handle still gets this far.
    DoConvertTextA(nullptr, 0);
    return 0;
}

}  // extern "C"
