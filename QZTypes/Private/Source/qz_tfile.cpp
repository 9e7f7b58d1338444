#include "qz_tfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "qz_exceptions.h"
#include "qz_memorybytes.h"
#include "qz_tclass.h"

namespace {

constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tfile";
constexpr off_t kMaxPosition = 0xFFFFFFFF;

// The stdio mode string of a mode byte, or null for the values that open nothing. The
// read-write mode's string is the one for an existing file.
char const* ModeString(unsigned char mode) {
    bool const text = (mode & QZ_FILE_TEXT) != 0;
    switch (mode & 7) {
        case QZ_FILE_READ:
            return text ? "r" : "rb";
        case QZ_FILE_WRITE:
            return text ? "w" : "wb";
        case QZ_FILE_READWRITE:
            return text ? "r+" : "rb+";
        case QZ_FILE_APPEND:
            return text ? "a+" : "ab+";
        default:
            return nullptr;
    }
}

// True when a stdio call that adds count bytes (0: a flush, seek or close) may write buffered
// bytes to the device. glibc drops the whole buffer when that write fails, EINTR included, so
// such calls must not be interrupted; calls that only fill the buffer need no protection.
bool MayReachDevice(std::FILE* file, std::size_t count) {
    std::size_t const pending = __fpending(file);
    if (count == 0) {
        return pending != 0;
    }
    bool const staysBuffered =
        __fwriting(file) != 0 && __flbf(file) == 0 && pending + count < __fbufsize(file);
    return !staysBuffered;
}

// Blocks every signal of the calling thread while it lives, when asked to. Process-directed
// signals go to another thread meanwhile, or wait until the call is done.
class SignalsHeld {
  public:
    explicit SignalsHeld(bool hold) : mHeld(hold) {
        if (mHeld) {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &mPrevious);
        }
    }
    SignalsHeld(std::FILE* file, std::size_t count) : SignalsHeld(MayReachDevice(file, count)) {}
    SignalsHeld(SignalsHeld const&) = delete;
    SignalsHeld& operator=(SignalsHeld const&) = delete;
    ~SignalsHeld() {
        if (mHeld) {
            int const error = errno;
            pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr);
            errno = error;
        }
    }

  private:
    bool mHeld;
    sigset_t mPrevious{};
};

// A failed stdio call that a signal interrupted and that may simply be made again; its error
// indicator is cleared.
bool Interrupted(std::FILE* file) {
    if (std::ferror(file) != 0 && errno == EINTR) {
        std::clearerr(file);
        return true;
    }
    return false;
}

int CloseStream(std::FILE* file) {
    SignalsHeld const held(file, 0);
    return std::fclose(file);
}

// A new stream on the descriptor of open(2) with the given flags; never truncates.
std::FILE* OpenDescriptor(char const* path, int flags, char const* mode) {
    int fd = -1;
    do {
        fd = ::open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* const file = ::fdopen(fd, mode);
    if (file == nullptr) {
        int const error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

// Opens path with the mode byte: on the caller's stream object (freopen) when reuse is given,
// else a new stream. fresh tells whether the result is a new stream. The read-write mode opens
// an existing file for update or creates an empty one in one call, so a file that appears
// meanwhile is never emptied. keepContent opens the write mode without truncating.
std::FILE* OpenFile(char const* path, unsigned char mode, std::FILE* reuse, bool keepContent,
                    bool& fresh) {
    char const* const modeString = ModeString(mode);
    fresh = false;
    if (modeString == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    unsigned char const kind = mode & 7;
    if (reuse != nullptr) {
        if (kind == QZ_FILE_READWRITE) {
            // Made to exist first, so that the caller's stream object can be reused for it.
            std::FILE* const created = OpenDescriptor(path, O_RDWR | O_CREAT, modeString);
            if (created != nullptr) {
                std::fclose(created);
            }
        }
        std::FILE* reopened = nullptr;
        {
            SignalsHeld const held(reuse, 0);
            reopened = std::freopen(path, modeString, reuse);
        }
        if (reopened != nullptr || kind != QZ_FILE_READWRITE) {
            return reopened;
        }
    }
    fresh = true;
    if (kind == QZ_FILE_READWRITE) {
        return OpenDescriptor(path, O_RDWR | O_CREAT, modeString);
    }
    if (kind == QZ_FILE_WRITE && keepContent) {
        return OpenDescriptor(path, O_WRONLY | O_CREAT, modeString);
    }
    return std::fopen(path, modeString);
}

[[noreturn]] void ThrowNotBound() {
    errno = 0;
    QZ_THROW(QZ_EStreamIsNotBound);
}

}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TFile, QZ_TObject, QZ_IStream)

QZ_TFile::QZ_TFile() = default;

QZ_TFile::QZ_TFile(std::FILE* stream, unsigned char mode)
    : mFile(stream), mMode(mode), mOwnsFile(false) {}

QZ_TFile::QZ_TFile(QZ_TString const& path, unsigned char mode) : mMode(mode), mLocalName(path) {
    Open(false);
}

QZ_TFile::QZ_TFile(QZ_TURL const& url, unsigned char mode)
    : mMode(mode), mURL(url), mLocalName(url.LocalName()) {
    Open(false);
}

QZ_TFile::QZ_TFile(QZ_TFile const& other)
    : QZ_IInterface(),
      QZ_IStream(),
      QZ_TObject(),
      mMode(other.mMode),
      mURL(other.mURL),
      mLocalName(other.mLocalName) {
    mMarks = qz_detail::CopyMarks(other.mMarks);
    if (other.mFile != nullptr) {
        try {
            Open(true);
        } catch (...) {
            qz_detail::FreeMarks(mMarks);
            throw;
        }
    }
}

QZ_TFile::~QZ_TFile() {
    if (mFile != nullptr && mOwnsFile) {
        CloseStream(mFile);
    }
    qz_detail::FreeMarks(mMarks);
}

// Opens mLocalName with mMode as a new stream; the object holds no stream before.
void QZ_TFile::Open(bool keepContent) {
    bool fresh = false;
    mFile = OpenFile(mLocalName.c_str(), mMode, nullptr, keepContent, fresh);
    if (mFile == nullptr) {
        QZ_THROW_DATA(QZ_ECouldNotOpenFile, "", mLocalName);
    }
}

QZ_TFile& QZ_TFile::operator=(QZ_TString const& path) {
    return Reopen(path, mMode);
}

QZ_TFile& QZ_TFile::operator=(QZ_TURL const& url) {
    return Reopen(url, mMode);
}

QZ_TFile& QZ_TFile::operator=(QZ_TFile const& other) {
    return Reopen(other, mMode);
}

QZ_TFile& QZ_TFile::Reopen(QZ_TURL const& url, unsigned char mode) {
    return ReopenAs(url.LocalName(), QZ_TURL(url), mode);
}

QZ_TFile& QZ_TFile::Reopen(QZ_TString const& path, unsigned char mode) {
    return ReopenAs(QZ_TString(path), QZ_TURL(), mode);
}

QZ_TFile& QZ_TFile::ReopenAs(QZ_TString path, QZ_TURL url, unsigned char mode) {
    mLocalName = std::move(path);
    mURL = std::move(url);
    mMode = mode;
    ZeroMarks();
    // An own stream is closed and opened afresh: a failed freopen would leave the FILE object
    // behind. A caller's stream object is reused, as the caller may hold on to it.
    std::FILE* reuse = nullptr;
    if (mFile != nullptr) {
        if (mOwnsFile) {
            CloseStream(mFile);
        } else {
            reuse = mFile;
        }
        mFile = nullptr;
    }
    bool fresh = false;
    mFile = OpenFile(mLocalName.c_str(), mode, reuse, false, fresh);
    if (mFile == nullptr) {
        QZ_THROW_DATA(QZ_ECouldNotOpenFile, "", mLocalName);
    }
    if (fresh && reuse != nullptr) {
        // The caller's stream was closed by the failed freopen; nobody else would close this one.
        mOwnsFile = true;
    }
    return *this;
}

QZ_TFile& QZ_TFile::Reopen(QZ_TFile const& other, unsigned char mode) {
    QZ_TString const path = other.mLocalName;
    Reopen(path, mode);
    if (&other != this && other.mMarks != nullptr) {
        for (std::uint32_t id = 0; id < qz_detail::kMarkCount; ++id) {
            qz_detail::SetMark(mMarks, static_cast<unsigned char>(id), other.mMarks[id]);
        }
    }
    return *this;
}

void QZ_TFile::ZeroMarks() {
    if (mMarks != nullptr) {
        std::memset(mMarks, 0, qz_detail::kMarkCount * sizeof(std::uint32_t));
    }
}

bool QZ_TFile::Close() {
    if (mFile == nullptr) {
        return true;
    }
    std::FILE* const file = mFile;
    mFile = nullptr;
    ZeroMarks();
    return CloseStream(file) == 0;
}

bool QZ_TFile::Flush() {
    if (mFile == nullptr) {
        return true;
    }
    SignalsHeld const held(mFile, 0);
    return std::fflush(mFile) == 0;
}

bool QZ_TFile::Trunc() {
    RequireStream();
    if (!Flush()) {
        return false;
    }
    off_t const position = ::ftello(mFile);
    if (position < 0) {
        return false;
    }
    int result = -1;
    do {
        result = ::ftruncate(::fileno(mFile), position);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

QZ_TURL QZ_TFile::URL() const {
    if (mURL.Protocol().Length() == 0 && mLocalName.Length() != 0) {
        mURL = QZ_TURL::LocalToURL(mLocalName);
    }
    return mURL;
}

QZ_TString QZ_TFile::LocalName() const {
    return mLocalName;
}

bool QZ_TFile::Readable() const {
    return mFile != nullptr && (mMode & 5) != 0;
}

bool QZ_TFile::Writable() const {
    return mFile != nullptr && (mMode & 6) != 0;
}

bool QZ_TFile::Markable() const {
    return mFile != nullptr;
}

bool QZ_TFile::Seekable() const {
    return mFile != nullptr;
}

std::uint32_t QZ_TFile::Length() const {
    RequireStream();
    {
        SignalsHeld const held(mFile, 0);
        std::fflush(mFile);
    }
    off_t const position = ::ftello(mFile);
    if (position < 0) {
        ThrowIOError();
    }
    off_t end = position;
    if (::fseeko(mFile, 0, SEEK_END) == 0) {
        end = ::ftello(mFile);
        ::fseeko(mFile, position, SEEK_SET);
    }
    if (end < 0 || end > kMaxPosition) {
        ThrowTooLarge();
    }
    return static_cast<std::uint32_t>(end);
}

std::uint32_t QZ_TFile::Available() const {
    RequireStream();
    RequireReadable();
    off_t const position = ::ftello(mFile);
    if (position < 0) {
        return 0;
    }
    std::uint32_t const length = Length();
    return position < length ? static_cast<std::uint32_t>(length - position) : 0;
}

bool QZ_TFile::AvailableIsExact() const {
    struct stat info {};
    return Readable() && ::fstat(::fileno(mFile), &info) == 0 && S_ISREG(info.st_mode);
}

unsigned char QZ_TFile::Read() {
    RequireStream();
    RequireReadable();
    for (;;) {
        int const c = std::fgetc(mFile);
        if (c != EOF) {
            return static_cast<unsigned char>(c);
        }
        if (Interrupted(mFile)) {
            continue;
        }
        if (std::feof(mFile) != 0) {
            QZ_THROW_DATA(QZ_EStreamEndReached, "End of file", mLocalName);
        }
        ThrowIOError();
    }
}

QZ_IStream& QZ_TFile::Read(void* buffer, std::uint32_t count) {
    Read(buffer, count, count);
    return *this;
}

std::uint32_t QZ_TFile::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    RequireStream();
    RequireReadable();
    if (min == 0 && max == 0) {
        return 0;
    }
    auto* const bytes = static_cast<unsigned char*>(buffer);
    std::uint32_t stored = 0;
    std::uint32_t request = max;
    // A signal is no data: an interrupted read that got nothing is made again, even when min
    // is 0.
    for (;;) {
        std::size_t const got = std::fread(bytes + stored, 1, request, mFile);
        if (got == 0) {
            if (Interrupted(mFile)) {
                continue;
            }
            if (std::feof(mFile) != 0) {
                QZ_THROW_DATA(QZ_EStreamEndReached, "End of file", mLocalName);
            }
            ThrowIOError();
        }
        Interrupted(mFile);
        stored += static_cast<std::uint32_t>(got);
        request -= static_cast<std::uint32_t>(got);
        if (stored >= min) {
            return stored;
        }
    }
}

bool QZ_TFile::Skip(std::uint32_t count) {
    RequireStream();
    if (!Readable()) {
        ThrowIOError("File is not readable");
    }
    SignalsHeld const held(mFile, 0);
    if (::fseeko(mFile, count, SEEK_CUR) != 0) {
        ThrowIOError();
    }
    return true;
}

QZ_IStream& QZ_TFile::Write(unsigned char byte) {
    RequireStream();
    if (!Writable()) {
        ThrowIOError("File is not writable");
    }
    for (;;) {
        int result = EOF;
        {
            SignalsHeld const held(mFile, 1);
            result = std::fputc(byte, mFile);
        }
        if (result != EOF) {
            return *this;
        }
        if (!Interrupted(mFile)) {
            ThrowIOError();
        }
    }
}

QZ_IStream& QZ_TFile::Write(void const* buffer, std::uint32_t count) {
    RequireStream();
    if (!Writable()) {
        ThrowIOError("File is not writable");
    }
    auto const* const bytes = static_cast<unsigned char const*>(buffer);
    std::uint32_t written = 0;
    while (written < count) {
        std::size_t done = 0;
        {
            SignalsHeld const held(mFile, count - written);
            done = std::fwrite(bytes + written, 1, count - written, mFile);
        }
        written += static_cast<std::uint32_t>(done);
        if (written == count) {
            break;
        }
        // A short count without an error (nothing written: no progress) continues; an
        // interrupted write is made again for the rest.
        if (!Interrupted(mFile) && (std::ferror(mFile) != 0 || done == 0)) {
            ThrowIOError();
        }
    }
    return *this;
}

QZ_IStream& QZ_TFile::Mark(unsigned char id, std::uint32_t) {
    RequireStream();
    qz_detail::SetMark(mMarks, id, CheckedPosition());
    return *this;
}

QZ_IStream& QZ_TFile::ClearMark(unsigned char id) {
    RequireStream();
    if (mMarks == nullptr) {
        QZ_THROW_DATA(QZ_EIllegalStreamMark, "Illegal mark", mLocalName);
    }
    mMarks[id] = 0;
    return *this;
}

QZ_IStream& QZ_TFile::Rewind(unsigned char id) {
    RequireStream();
    if (mMarks == nullptr) {
        QZ_THROW_DATA(QZ_EIllegalStreamMark, "Illegal mark", mLocalName);
    }
    Seek(mMarks[id]);
    return *this;
}

std::uint32_t QZ_TFile::Position() const {
    RequireStream();
    return CheckedPosition();
}

std::uint32_t QZ_TFile::Seek(std::uint32_t position) {
    RequireStream();
    off_t const previous = ::ftello(mFile);
    if (previous < 0) {
        ThrowIOError();
    }
    {
        SignalsHeld const held(mFile, 0);
        if (::fseeko(mFile, position, SEEK_SET) != 0) {
            ThrowIOError();
        }
    }
    // The move is made: it is the way back into the range. Only the old position cannot be told.
    if (previous > kMaxPosition) {
        ThrowTooLarge();
    }
    return static_cast<std::uint32_t>(previous);
}

std::uint32_t QZ_TFile::CheckedPosition() const {
    off_t const position = ::ftello(mFile);
    if (position < 0) {
        ThrowIOError();
    }
    if (position > kMaxPosition) {
        ThrowTooLarge();
    }
    return static_cast<std::uint32_t>(position);
}

void QZ_TFile::RequireStream() const {
    if (mFile == nullptr) {
        ThrowNotBound();
    }
}

// A read on a stream that holds output first writes that output, which stdio would do inside
// the read with signals free to interrupt it; it is written here under the same protection as
// every other write.
void QZ_TFile::RequireReadable() const {
    if (!Readable()) {
        ThrowIOError("File is not readable");
    }
    if (__fpending(mFile) != 0) {
        SignalsHeld const held(true);
        if (std::fflush(mFile) != 0) {
            ThrowIOError();
        }
    }
}

// The error text of a failed stdio call: the system's text when the stream's error indicator
// is set (the indicator is then cleared), else the exception's default message.
void QZ_TFile::ThrowIOError() const {
    QZ_TString message;
    if (mFile != nullptr && std::ferror(mFile) != 0) {
        int const error = errno;
        std::clearerr(mFile);
        char text[256];
        message = strerror_r(error, text, sizeof text);
    }
    QZ_THROW_DATA(QZ_EStreamIOError, message, mLocalName);
}

void QZ_TFile::ThrowIOError(char const* message) const {
    QZ_THROW_DATA(QZ_EStreamIOError, message, mLocalName);
}

void QZ_TFile::ThrowTooLarge() const {
    errno = EOVERFLOW;
    QZ_THROW_DATA(QZ_EStreamIOError, "", mLocalName);
}

void QZ_TFile::Remove(QZ_TString const& path) {
    if (std::remove(path.c_str()) != 0) {
        QZ_THROW_DATA(QZ_ECouldNotRemoveFile, "", path);
    }
}

void QZ_TFile::Rename(QZ_TString const& from, QZ_TString const& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        QZ_THROW_DATA(QZ_ECouldNotRenameFile, "", from);
    }
}

void QZ_TFile::Remove(QZ_TURL const& url) {
    Remove(url.LocalName());
}

void QZ_TFile::Rename(QZ_TURL const& from, QZ_TURL const& to) {
    Rename(from.LocalName(), to.LocalName());
}

bool QZ_TFile::Copy(QZ_TURL const& from, QZ_TURL const& to, bool failIfExists) {
    return Copy(from.LocalName(), to.LocalName(), failIfExists);
}

bool QZ_TFile::Copy(QZ_TString const& from, QZ_TString const& to, bool failIfExists) {
    namespace fs = std::filesystem;
    fs::copy_options const options =
        failIfExists ? fs::copy_options::none : fs::copy_options::overwrite_existing;
    std::error_code error;
    fs::copy_file(fs::path(from.c_str()), fs::path(to.c_str()), options, error);
    return !error;
}
