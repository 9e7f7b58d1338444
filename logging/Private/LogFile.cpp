// The log file behind std::clog and the header in front of every line written to it.
#include "logging/Logging.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "ExtraBoostFilesystem/Locations.h"

namespace fs = boost::filesystem;

namespace Logging {
namespace {

std::uint64_t gNumberOfInstances = 0;
std::unique_ptr<std::ofstream> gLogFileStream;

int const kLineHeaderInserter_index = std::ios_base::xalloc();
int const kLineHeaderInserterPointer_index = std::ios_base::xalloc();
std::atomic<std::int32_t> gIndentation{0};

// The size of the file in bytes, or nothing when it cannot be opened and measured.
std::optional<std::uint64_t> FileSize(const fs::path& file) {
    std::ifstream in(file.string(), std::ios::binary | std::ios::ate);
    if (!in.is_open()) {
        return std::nullopt;
    }
    std::streamoff const end = in.tellg();
    if (end < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(end);
}

// Cuts the log to its last limit/2 bytes. The kept tail is written to a file beside the log and
// renamed over it, so a crash or a full disk during the cut leaves either the old log or the cut
// one, never a truncated log. A log that cannot be read, or a tail that cannot be written, leaves
// the log as it is.
void TrimLogFile(const fs::path& file, std::uint64_t limit) {
    std::optional<std::uint64_t> const size = FileSize(file);
    if (!size || *size <= limit) {
        return;
    }
    std::uint64_t const keep = limit / 2;
    std::vector<char> tail(keep, '\0');
    {
        std::ifstream in(file.string(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(*size - keep));
        in.read(tail.data(), static_cast<std::streamsize>(keep));
        if (!in) {
            return;
        }
    }
    fs::path const temporary = file.string() + ".trim";
    {
        std::ofstream out(temporary.string(), std::ios::binary | std::ios::trunc);
        out.write(tail.data(), static_cast<std::streamsize>(keep));
        out.close();
        if (!out) {
            boost::system::error_code ignored;
            fs::remove(temporary, ignored);
            return;
        }
    }
    boost::system::error_code error;
    fs::rename(temporary, file, error);
    if (error) {
        fs::remove(temporary, error);
    }
}

void EmptyLogFile(const fs::path& file) {
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
}

// TimeStamp's text, kept per thread and converted once a second: the local-time conversion
// costs more than a line.
const std::string& CurrentTimeStamp() {
    thread_local std::time_t lastSecond = -1;
    thread_local std::string lastText;
    std::time_t const now = std::time(nullptr);
    if (now != lastSecond) {
        struct tm local {};
        localtime_r(&now, &local);
        char text[128];
        std::size_t const length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        lastText.assign(text, length);
        lastSecond = now;
    }
    return lastText;
}

// Clock's time in whole milliseconds; the first call gives 0.
std::uint64_t ElapsedMilliseconds() {
    using std::chrono::steady_clock;
    static steady_clock::time_point const T0 = steady_clock::now();
    auto const elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - T0);
    return static_cast<std::uint64_t>(elapsed.count());
}

// DefaultFormatter's text, put together by hand: through snprintf the header cost more than the
// rest of the line. The seconds are whole milliseconds, so "%.3f" of them is their integer
// part, a point and three digits.
struct DefaultHeader {
    DefaultHeader() {
        std::string const& stamp = CurrentTimeStamp();
        std::uint64_t const thread = ThreadIndex() + 1;
        std::uint64_t const ms = ElapsedMilliseconds();
        char* at = text;
        auto const append = [&at](std::string_view piece) {
            std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
        };
        append(stamp);
        append(" in thread ");
        at = std::to_chars(at, text + sizeof text, thread).ptr;
        append(" at ");
        at = std::to_chars(at, text + sizeof text, ms / 1000).ptr;
        unsigned const fraction = static_cast<unsigned>(ms % 1000);
        *at++ = '.';
        *at++ = static_cast<char>('0' + fraction / 100);
        *at++ = static_cast<char>('0' + fraction / 10 % 10);
        *at++ = static_cast<char>('0' + fraction % 10);
        append("s: ");
        length = static_cast<std::size_t>(at - text);
    }

    char text[192];  // the stamp is at most 127 characters, the rest at most 63
    std::size_t length;
};

// A stream buffer that writes the formatter's header and the indentation before the first
// character of every line, then passes everything on to the buffer it wraps. It keeps no put
// area of its own; runs of characters are passed on a line piece at a time.
class LineHeaderInserterStreamBuf : public std::streambuf {
  public:
    LineHeaderInserterStreamBuf(std::streambuf* destination, char newline)
        : destination_(destination), newline_(newline) {}

    std::streambuf* Destination() const { return destination_; }
    void SetFormatter(std::function<std::string()> formatter) {
        formatter_ = std::move(formatter);
        // The usual header is written from where it is made, without a string of its own.
        auto const* const function = formatter_.target<std::string (*)()>();
        defaultHeader_ = function != nullptr && *function == &DefaultFormatter;
    }

  protected:
    int sync() override { return destination_->pubsync(); }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        bool const headerWritten = WriteHeaderAtLineStart();
        char const ch = traits_type::to_char_type(c);
        atLineStart_ = (ch == newline_);
        if (!headerWritten) {
            return traits_type::eof();
        }
        return destination_->sputc(ch);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::streamsize written = 0;
        while (written < count) {
            bool const headerWritten = WriteHeaderAtLineStart();
            const char* const start = text + written;
            const void* const found =
                std::memchr(start, newline_, static_cast<std::size_t>(count - written));
            std::streamsize const piece =
                found == nullptr ? count - written : static_cast<const char*>(found) - start + 1;
            atLineStart_ = (start[piece - 1] == newline_);
            if (!headerWritten) {
                return written;
            }
            std::streamsize const passed = destination_->sputn(start, piece);
            written += passed;
            if (passed != piece) {
                break;
            }
        }
        return written;
    }

  private:
    // False when the destination refused part of the header or the indentation.
    bool WriteHeaderAtLineStart() {
        if (!atLineStart_ || !formatter_) {
            return true;
        }
        if (defaultHeader_) {
            DefaultHeader const header;
            if (!Pass(header.text, header.length)) {
                return false;
            }
        } else if (std::string const header = formatter_(); !Pass(header.data(), header.size())) {
            return false;
        }
        for (std::int32_t i = gIndentation.load(std::memory_order_relaxed); i > 0; --i) {
            if (destination_->sputn("  ", 2) != 2) {
                return false;
            }
        }
        return true;
    }

    std::streambuf* destination_;
    bool atLineStart_ = true;
    char newline_;
    // False when the destination took less than all of the text.
    bool Pass(const char* text, std::size_t size) {
        return size == 0 || destination_->sputn(text, static_cast<std::streamsize>(size)) ==
                                static_cast<std::streamsize>(size);
    }

    std::function<std::string()> formatter_;
    bool defaultHeader_ = false;
};

void RemoveInserter(std::ostream& stream) {
    if (stream.iword(kLineHeaderInserter_index) == 0) {
        return;
    }
    stream.iword(kLineHeaderInserter_index) = 0;
    auto* const inserter =
        static_cast<LineHeaderInserterStreamBuf*>(stream.pword(kLineHeaderInserterPointer_index));
    stream.rdbuf(inserter->Destination());
    stream.pword(kLineHeaderInserterPointer_index) = nullptr;
    delete inserter;
}

void InserterCallback(std::ios_base::event event, std::ios_base& stream, int) {
    if (event != std::ios_base::erase_event) {
        return;
    }
    if (auto* const output = dynamic_cast<std::ostream*>(&stream)) {
        RemoveInserter(*output);
    }
}

}  // namespace

OutputToLogFile::OutputToLogFile(std::uint64_t limit) : previous_(std::clog.rdbuf()) {
    if (gNumberOfInstances == 0) {
        fs::path const file = ExtraBoostFilesystem::ApplicationLogFile();
        if (!fs::exists(file)) {
            fs::create_directories(file.parent_path());
        } else if (limit != 0) {
            TrimLogFile(file, limit);
        } else {
            EmptyLogFile(file);
        }
        gLogFileStream = std::make_unique<std::ofstream>(file.string(), std::ios::app);
    }
    ++gNumberOfInstances;
    std::clog.rdbuf(gLogFileStream->rdbuf());
}

OutputToLogFile::~OutputToLogFile() {
    std::clog.rdbuf(previous_);
    if (--gNumberOfInstances == 0) {
        gLogFileStream.reset();
    }
}

void SetFormatter(std::function<std::string()> formatter) {
    if (std::clog.iword(kLineHeaderInserter_index) == 0) {
        char const newline = std::clog.widen('\n');
        // Owned through the stream's pointer slot until RemoveInserter deletes it.
        auto* const inserter = new LineHeaderInserterStreamBuf(std::clog.rdbuf(), newline);
        std::clog.pword(kLineHeaderInserterPointer_index) = inserter;
        std::clog.register_callback(InserterCallback, kLineHeaderInserterPointer_index);
        std::clog.rdbuf(inserter);
        std::clog.iword(kLineHeaderInserter_index) = 1;
    }
    static_cast<LineHeaderInserterStreamBuf*>(std::clog.pword(kLineHeaderInserterPointer_index))
        ->SetFormatter(std::move(formatter));
}

void ResetFormatter() {
    RemoveInserter(std::clog);
}

std::string DefaultFormatter() {
    DefaultHeader header;
    return std::string(header.text, header.length);
}

std::string ShortFormatter() {
    char text[64];
    std::snprintf(text, sizeof text, "[%8.3f@%02d] : ", Clock(), static_cast<int>(ThreadIndex()));
    return text;
}

std::string RemoveFormatting(const std::string& line) {
    std::size_t const colon = line.find(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

void IncreaseIndentation() {
    gIndentation.fetch_add(1, std::memory_order_relaxed);
}

void DecreaseIndentation() {
    gIndentation.fetch_sub(1, std::memory_order_relaxed);
}

std::string TimeStamp() {
    return CurrentTimeStamp();
}

std::uint64_t ThreadIndex() {
    static std::map<std::thread::id, std::uint64_t> gThreadMap;
    static std::uint64_t gThreadCounter = 0;
    auto const [entry, inserted] =
        gThreadMap.try_emplace(std::this_thread::get_id(), gThreadCounter);
    if (inserted) {
        ++gThreadCounter;
    }
    return entry->second;
}

double Clock() {
    return static_cast<double>(ElapsedMilliseconds()) / 1000.0;
}

}  // namespace Logging
