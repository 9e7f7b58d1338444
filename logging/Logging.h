// The diagnostic log of the desktop programs. Every statement names a module and a level; a
// per-module level table decides whether it is written. All output goes to std::clog, which
// OutputToLogFile sends into the program's log file and SetFormatter gives a header per line.
//
// Start of a program, before anything else logs:
//     Logging::ConfigureFromIni(ExtraBoostFilesystem::UserApplicationDataDirectory() /
//     "Logging.cfg"); Logging::OutputToLogFile logFile(10000000); std::clog << "-- " << std::endl;
//     Logging::SetFormatter(Logging::DefaultFormatter);
//     ...
//     Logging::ResetFormatter();   // before logFile is destroyed
//
// A source file that logs defines its module name once and writes with LOG_LINE:
//     namespace { const char* const MODULE = "Syncer"; }
//     LOG_LINE(10, "Synced " << path << " in " << ms << " ms");
#ifndef LOGGING_LOGGING_H
#define LOGGING_LOGGING_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

namespace Logging {

// Higher means more detail; 0 writes nothing of the module.
using Level = std::uint64_t;

void SetDefaultLevel(Level level);
void SetLevel(const std::string& module, Level level);
// True when the module's level (its entry, else the default) is not 0 and reaches `level`. The
// same decision as LOG_LINE's: both go through LevelCache::Allows.
bool HasLevel(std::string_view module, Level level);
// Default level 1, no module entries.
void ResetAllLevels();

// Applies an ini configuration: the top-level key "defaultlevel" and the keys of the section
// "levels", each a signed 32-bit decimal number (a negative one is taken as the unsigned level of
// the same bits, so -1 writes everything). A syntax error anywhere applies nothing; a value that
// is not such a number skips only its key.
void ConfigureFromIni(std::istream& in);
// A file that cannot be opened changes nothing.
void ConfigureFromIni(const boost::filesystem::path& file);

// Serialises all log output: a whole line, header included, is written while it is held. Not
// recursive: nothing that logs may run while it is held (a statement composes its line before
// taking it, so the items of a line may log).
class Guard {
  public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// HasLevel for one call site, without a lock on the way: the site keeps the module's level with
// the generation of the level table it was read from, and reads the table again only after a
// change. LOG_LINE keeps one per statement; HasLevel uses a fresh one, so the level rule lives
// in Allows alone.
class LevelCache {
  public:
    bool Allows(std::string_view module, Level level) {
        if (generation_.load(std::memory_order_acquire) != CurrentGeneration()) {
            Refresh(module);
        }
        Level const effective = level_.load(std::memory_order_relaxed);
        return effective != 0 && effective >= level;
    }

  private:
    static std::uint64_t CurrentGeneration();
    void Refresh(std::string_view module);

    std::atomic<std::uint64_t> generation_{0};
    std::atomic<Level> level_{0};
};

// One statement's line: composed on the calling thread without a lock, then written to
// std::clog whole, under the Guard, and flushed. Each thread composes in a buffer it keeps; a line
// begun while another of the same thread is being composed (an item that itself logs) gets a
// buffer of its own. The composing stream starts every line with the default format state and
// std::clog's locale, as a line written straight into std::clog would. An item that throws leaves
// nothing written.
class Line {
  public:
    Line();
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    std::ostream& Stream();
    void Write();

    struct Composer;

  private:
    std::unique_ptr<Composer> own_;  // only when the thread's buffer is taken
    Composer* composer_;
};

// Redirects std::clog into ExtraBoostFilesystem::ApplicationLogFile() while it lives. The first
// living instance opens the file for appending, first cutting a file larger than `limit` bytes
// to its last limit/2 bytes (a limit of 0 empties it); later ones only redirect again.
// Throws the Boost.Filesystem error when the log's folder cannot be read or created.
class OutputToLogFile {
  public:
    explicit OutputToLogFile(std::uint64_t limit);
    ~OutputToLogFile();
    OutputToLogFile(const OutputToLogFile&) = delete;
    OutputToLogFile& operator=(const OutputToLogFile&) = delete;

  private:
    std::streambuf* previous_;
};

// Puts a line-header buffer over std::clog (once) and makes `formatter` its header function.
void SetFormatter(std::function<std::string()> formatter);
// Takes the line-header buffer off std::clog again; nothing happens when none is installed.
void ResetFormatter();

// "YYYY-MM-DD HH:MM:SS in thread N at S.mmms: " with threads counted from 1.
std::string DefaultFormatter();
// "[%8.3f@%02d] : " of Clock() and ThreadIndex().
std::string ShortFormatter();
// The text after the first ": ", or the whole text when it has none.
std::string RemoveFormatting(const std::string& line);

// Two blanks per step after the header of every line, for all threads at once.
void IncreaseIndentation();
void DecreaseIndentation();

// Local time as "%Y-%m-%d %H:%M:%S".
std::string TimeStamp();
// The calling thread's index, in the order threads first ask, from 0. Relies on the Guard when
// threads log concurrently.
std::uint64_t ThreadIndex();
// Seconds since the first call, whole milliseconds; the first call gives 0.
double Clock();

}  // namespace Logging

// Writes one line "[<MODULE>] <items>" when MODULE's level reaches `level`; `items` is a chain
// of values joined with <<, computed only when the line is written.
#define LOG_LINE(level, items) LOG_LINE_AS("", level, items)

// The same with a severity word before the tag: LOG_LINE_AS("WARN ", 1, ...) writes
// "WARN [<MODULE>] ...".
#define LOG_LINE_AS(severity, level, items)                                          \
    do {                                                                             \
        static ::Logging::LevelCache logLineLevel_;                                  \
        if (logLineLevel_.Allows(MODULE, (level))) {                                 \
            ::Logging::Line logLine_;                                                \
            logLine_.Stream() << severity << "[" << MODULE << "] " << items << '\n'; \
            logLine_.Write();                                                        \
        }                                                                            \
    } while (false)

#endif
