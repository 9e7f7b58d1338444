// A byte stream over a C stdio stream: a file opened by local path or file URL, or a caller's
// FILE* wrapped
// as it is. Besides the stream operations it truncates, tells the file's length, reopens, and
// keeps marks as absolute positions from the start of the file. Three static operations work on
// files by name: Remove, Rename and Copy.
//
// The open-mode byte: the low three bits choose one of the four modes below, QZ_FILE_TEXT opens
// in stdio's text mode (no "b"); any other value of the low bits opens nothing. Higher bits are
// kept and have no effect.
//
// Positions and lengths are unsigned 32-bit. A file may grow past 4 GiB through this class, but
// a position or length that does not fit is refused (QZ_EStreamIOError, EOVERFLOW), never
// reported cut down to 32 bits.
//
// Signals: reads that a signal interrupts (EINTR) are repeated. Writes that may reach the device
// run with the calling thread's signals blocked, because stdio drops its buffered bytes when a
// write to the device is interrupted; a signal that arrives meanwhile is handled right after.
#ifndef QZ_TFILE_H
#define QZ_TFILE_H

#include <cstdint>
#include <cstdio>

#include "qz_istream.h"
#include "qz_tobject.h"
#include "qz_tstring.h"
#include "qz_turl.h"

inline constexpr unsigned char QZ_FILE_READ = 1;       // "rb"
inline constexpr unsigned char QZ_FILE_WRITE = 2;      // "wb": created or emptied
inline constexpr unsigned char QZ_FILE_READWRITE = 3;  // "rb+" on an existing file, else created
inline constexpr unsigned char QZ_FILE_APPEND = 4;     // "ab+"
inline constexpr unsigned char QZ_FILE_TEXT = 8;       // stdio text mode

class QZ_TFile : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(QZ_TFile)

    // Closed, mode QZ_FILE_READ.
    QZ_TFile();
    // Wraps the caller's stream unchanged; the destructor leaves it open (Close does not).
    QZ_TFile(std::FILE* stream, unsigned char mode);
    // QZ_ECouldNotOpenFile (data: the path) when nothing opens.
    QZ_TFile(QZ_TString const& path, unsigned char mode);
    // Opens the URL's local name; the URL's own exception for a URL that is not local comes
    // before any open.
    QZ_TFile(QZ_TURL const& url, unsigned char mode);
    // A second, independent stream on the same path and mode, at position 0, with a copy of the
    // marks. A file written through the source is not emptied again: the copy of a QZ_FILE_WRITE
    // stream opens the file for writing without truncating it.
    QZ_TFile(QZ_TFile const& other);
    ~QZ_TFile() override;

    // The matching Reopen with the current mode.
    virtual QZ_TFile& operator=(QZ_TString const& path);
    virtual QZ_TFile& operator=(QZ_TURL const& url);
    virtual QZ_TFile& operator=(QZ_TFile const& other);
    // Names the new path and mode, sets every mark to 0 and opens; on failure the object is
    // closed (keeping the new name and mode) and QZ_ECouldNotOpenFile is thrown.
    virtual QZ_TFile& Reopen(QZ_TString const& path, unsigned char mode);
    virtual QZ_TFile& Reopen(QZ_TURL const& url, unsigned char mode);
    // Reopen(other's path, mode), then a copy of other's marks.
    virtual QZ_TFile& Reopen(QZ_TFile const& other, unsigned char mode);

    // Closes the stream, owned or wrapped, and sets the marks to 0. True when nothing was open.
    bool Close() override;
    bool Flush() override;
    // Cuts the file at the current position; QZ_EStreamIsNotBound when nothing is open.
    virtual bool Trunc();
    // The URL the file was opened by; after an open by path the file URL of the local name,
    // made on the first call; empty for a wrapped stream.
    virtual QZ_TURL URL() const;
    virtual QZ_TString LocalName() const;

    bool Readable() const override;
    bool Writable() const override;
    bool Markable() const override;
    bool Seekable() const override;
    // The file's length (stdio's pending output included).
    virtual std::uint32_t Length() const;
    // Length minus position, 0 past the end; 0 for a stream that cannot tell its position (a
    // pipe), where the remainder is not known.
    std::uint32_t Available() const override;
    // True for a readable stream over a regular file.
    bool AvailableIsExact() const override;
    unsigned char Read() override;
    QZ_IStream& Read(void* buffer, std::uint32_t count) override;
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override;
    // Past the end is no error: the next read reports the end.
    bool Skip(std::uint32_t count) override;
    QZ_IStream& Write(unsigned char byte) override;
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override;
    QZ_IStream& Mark(unsigned char id, std::uint32_t limit) override;
    QZ_IStream& ClearMark(unsigned char id) override;
    // Rewinding to a mark never set moves to the start of the file.
    QZ_IStream& Rewind(unsigned char id) override;
    std::uint32_t Position() const override;
    std::uint32_t Seek(std::uint32_t position) override;

    std::FILE* Stream() const { return mFile; }
    unsigned char Mode() const { return mMode; }
    bool OwnsFile() const { return mOwnsFile; }

    // C remove: a file or an empty directory. QZ_ECouldNotRemoveFile (data: the path).
    static void Remove(QZ_TString const& path);
    static void Remove(QZ_TURL const& url);
    // C rename; an existing target is replaced. QZ_ECouldNotRenameFile (data: the source).
    static void Rename(QZ_TString const& from, QZ_TString const& to);
    static void Rename(QZ_TURL const& from, QZ_TURL const& to);
    // The whole file; false for every failure the system reports (missing source, existing
    // target with failIfExists, a directory, the same file, permissions).
    static bool Copy(QZ_TString const& from, QZ_TString const& to, bool failIfExists);
    static bool Copy(QZ_TURL const& from, QZ_TURL const& to, bool failIfExists);

  private:
    void Open(bool keepContent);
    // Takes the new names and mode, whether the open then succeeds or not.
    QZ_TFile& ReopenAs(QZ_TString path, QZ_TURL url, unsigned char mode);
    void ZeroMarks();
    void RequireStream() const;
    void RequireReadable() const;
    // The stream's position, refused when stdio cannot tell it or it does not fit in 32 bits.
    std::uint32_t CheckedPosition() const;
    [[noreturn]] void ThrowIOError() const;
    [[noreturn]] void ThrowIOError(char const* message) const;
    [[noreturn]] void ThrowTooLarge() const;

    std::FILE* mFile = nullptr;
    unsigned char mMode = QZ_FILE_READ;
    // Filled from the local name by URL() when empty.
    mutable QZ_TURL mURL;
    QZ_TString mLocalName;
    bool mOwnsFile = true;
    std::uint32_t* mMarks = nullptr;
};

#endif
