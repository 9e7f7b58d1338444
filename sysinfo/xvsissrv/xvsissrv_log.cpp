/*
 * Writes each message to an output stream and, while a log file is open, appends it there too.
 * Line() builds and cuts the text, then hands it to Print() and ToFile() in turn; Extra() skips
 * the building. Output, file state and last error each have their own mutex, and where two are
 * held at once fileMutex_ is taken first. InitLogFile() has to succeed before ToFile() writes
 * anything.
 */
#include "xvsissrv_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace xvsissrv {

namespace {

constexpr int kLineLimit = 511;
constexpr auto kLockWait = std::chrono::milliseconds(5000);

}  // namespace

Log::Log(std::FILE* out, Clock clock) : out_(out), clock_(std::move(clock)) {}

Log::~Log() {
    CloseLogFile();
}

std::string Log::Stamp(const char* format) const {
    const std::time_t now = clock_();
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

bool Log::InitLogFile(const std::string& path, long sizeKiB) {
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        lastError_.clear();
    }
    const std::lock_guard<std::mutex> lock(fileMutex_);
    maxSize_ = sizeKiB * 1024;
    path_ = path;
    const std::size_t dot = path.rfind('.');
    // "xvsis.log" gives "xvsis" and "log"; a path without a dot, or with its only dot in front,
    // stays whole and has no extension.
    name_ = dot == std::string::npos || dot == 0 ? path : path.substr(0, dot);
    extension_ = dot == std::string::npos || dot == 0 ? "" : path.substr(dot + 1);
    struct stat info {};
    // Reads errno, so it has to be called straight after the failing fopen().
    const auto fail = [&](const char* text) {
        char message[256];
        std::snprintf(message, sizeof message, "%s (%d)", text, errno);
        std::lock_guard<std::mutex> errors(errorMutex_);
        lastError_ = message;
        return false;
    };
    if (stat(path.c_str(), &info) != 0) {
        // Print(), not Info(): Line() would go on to ToFile(), which needs the fileMutex_ this
        // thread already holds.
        Print(path + " does not exist, creating...\n");
        file_ = std::fopen(path.c_str(), "ab");
        if (file_ == nullptr) {
            return fail("LOGFILE_INIT_ERROR - Creation of log file failed");
        }
        size_ = 0;
        return true;
    }
    Print(path + " does exist, size: " + std::to_string(info.st_size) + "...\n");
    file_ = std::fopen(path.c_str(), "ab");
    if (file_ == nullptr) {
        return fail("LOGFILE_INIT_ERROR - Setting file pointer in log file failed");
    }
    size_ = static_cast<long>(info.st_size);
    return true;
}

void Log::CloseLogFile() {
    const std::lock_guard<std::mutex> lock(fileMutex_);
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    maxSize_ = -1;
    path_.clear();
    name_.clear();
    extension_.clear();
}

void Log::Print(const std::string& text) {
    const std::lock_guard<std::mutex> lock(printMutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void Log::Line(const char* level, const std::string& message) {
    std::string line = Stamp("%d-%m-%Y %H:%M:%S") + " [" + level + "] " + message;
    if (line.size() > kLineLimit) {
        line.resize(kLineLimit);
    }
    Print(line + "\n");
    ToFile(line);
}

void Log::Extra(const std::string& message) {
    Print(message + "\n");
    ToFile(message);
}

// On true the caller owns fileMutex_ and must release it; on false it owns nothing.
bool Log::LockFileWithin5s() {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (!fileMutex_.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void Log::ToFile(std::string text) {
    if (!LockFileWithin5s()) {
        std::lock_guard<std::mutex> errors(errorMutex_);
        lastError_ = "LOGFILE_LOG_ERROR - Mutex time-out / Mutex abandoned";
        return;
    }
    const std::lock_guard<std::mutex> lock(fileMutex_, std::adopt_lock);
    if (file_ == nullptr) {
        return;
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    text += "\r\n";
    const long length = static_cast<long>(text.size());
    // With sizeKiB 1 the limit is 1024 bytes: at size 1000 a line of 22 characters plus its two
    // end bytes still fits, one of 23 starts a new file. A line longer than the limit is written
    // whole to the new file.
    if (size_ + length > maxSize_) {
        std::fclose(file_);
        const std::string moved = name_ + "_" + Stamp("%Y%m%d_%H%M%S") + "." + extension_;
        std::rename(path_.c_str(), moved.c_str());
        // Should the rename fail, this removes the full file, so the one opened next starts empty
        // and agrees with size_ = 0.
        unlink(path_.c_str());
        file_ = std::fopen(path_.c_str(), "ab");
        // file_ stays null from here, so later lines reach the output stream only, until
        // InitLogFile() opens a file again.
        if (file_ == nullptr) {
            char message[256];
            std::snprintf(message, sizeof message,
                          "LOGFILE_INIT_ERROR - Setting file pointer in log file failed (%d)",
                          errno);
            std::lock_guard<std::mutex> errors(errorMutex_);
            lastError_ = message;
            return;
        }
        size_ = 0;
    }
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
    size_ += length;
}

std::string Log::LastError() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return lastError_;
}

}  // namespace xvsissrv
