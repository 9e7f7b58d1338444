// The service's log: every line on standard output and, when logging is on, in a log file that
// is moved aside when the next line would take it past its maximum size.
//
// Line: "DD-MM-YYYY HH:MM:SS [LEVEL] message" (local time, at most 511 characters), ended in the
// file by one carriage return and line feed. A full file is renamed to
// "<name>_YYYYMMDD_HHMMSS.<extension>" (name and extension split at the last "." that is not
// the first character) and a new file is started; a file may reach exactly the maximum.
#ifndef XVSISSRV_LOG_H
#define XVSISSRV_LOG_H

#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace xvsissrv {

class Log {
  public:
    // Local time of each line and rotation; tests fix it.
    using Clock = std::function<std::time_t()>;

    explicit Log(
        std::FILE* out = stdout, Clock clock = [] { return std::time(nullptr); });
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Opens (or creates) the file; false with LastError() set on failure. What it prints goes to
    // the log's standard output.
    bool InitLogFile(const std::string& path, long sizeKiB);
    void CloseLogFile();

    void Error(const std::string& message) { Line("ERROR", message); }
    void Info(const std::string& message) { Line("INFO", message); }
    void Debug(const std::string& message) { Line("DEBUG", message); }
    void Warn(const std::string& message) { Line("WARN", message); }
    // The message as it is, without time and level.
    void Extra(const std::string& message);

    std::string LastError() const;

  private:
    void Line(const char* level, const std::string& message);
    void ToFile(std::string text);
    bool LockFileWithin5s();
    void Print(const std::string& line);
    std::string Stamp(const char* format) const;

    std::FILE* out_;
    Clock clock_;
    std::mutex printMutex_;
    // Writers try it, yielding between attempts, for at most 5000 ms.
    std::mutex fileMutex_;
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string name_;
    std::string extension_;
    long maxSize_ = -1;
    long size_ = 0;
    mutable std::mutex errorMutex_;
    std::string lastError_;
};

}  // namespace xvsissrv

#endif
