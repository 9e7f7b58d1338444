// Packed body of QZ_TFileInfo (registered class code 66, no class trailer), in this order:
//   type               unsigned char    tag 5, the low byte of the type
//   url                QZ_TURL          code 67 and its body
//   owner              QZ_TUserInfo     code 68 and its body
//   size               double           tag 12, eight bytes
//   access time        QZ_TTime         code 72 and its body
//   modification time  QZ_TTime         code 72 and its body
//   creation time      QZ_TTime         code 72 and its body (the status-change time)
//   file type          QZ_TString       code 65 and its body
// Unpacking stores the type byte as read, whatever its value. A lookup takes each stat time as
// unsigned 32-bit seconds, so a time before 1970 wraps (-1 is 4294967295).
//
// Text form (inside "QZ_TFileInfo { ... }"):
//   "DIR  " or "FILE " <url object> <cr> "OWNER " <owner object> "( " <indent> <size> <cr>
//   <access time> <cr> <modification time> <cr> <creation time> <cr> <file type> <back> <cr> ")"
// The reader accepts the owner part and the parenthesised part as optional, in this order; a
// text that ends after the URL (or after the owner) leaves the remaining fields as they were.
#include "qz_tfileinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "qz_exceptions.h"
#include "qz_ipacking.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"

namespace {

constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tfileinfo";

// Peers read file times as unsigned 32-bit seconds: a time before 1970 or after 2106 wraps
// (-1 is 4294967295), as they expect.
QZ_TTime SecondsOf(time_t seconds) {
    return QZ_TTime(static_cast<unsigned long long>(static_cast<std::uint32_t>(seconds)), 0);
}

// The size as a 64-bit integer, truncated toward zero; values no integer holds (a peer may
// send any double) saturate, and NaN counts as 0.
std::int64_t TruncatedSize(double size) {
    if (std::isnan(size)) {
        return 0;
    }
    if (size >= 9223372036854775807.0) {
        return INT64_MAX;
    }
    if (size <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<std::int64_t>(size);
}

QZ_TString JoinPath(QZ_TString const& directory, QZ_TString const& name) {
    if (!directory.Empty() && directory[-1] == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

// The bytes of a name as printable ASCII: "\\" for a backslash, "\xHH" for any other byte
// outside 0x20 to 0x7E.
std::string Escaped(char const* bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (char const* p = bytes; *p != '\0'; ++p) {
        auto const b = static_cast<unsigned char>(*p);
        if (b == '\\') {
            text += "\\\\";
        } else if (b >= 0x20 && b <= 0x7E) {
            text += static_cast<char>(b);
        } else {
            text += "\\x";
            text += kHex[b >> 4];
            text += kHex[b & 0x0F];
        }
    }
    return text;
}

// The name of a directory entry as text; nothing for a name that is not UTF-8, which Linux
// allows: the entry's path is told, escaped, on the standard error stream (the library's only
// diagnostic channel) and the listing goes on without it, since a string under another name
// would lead to another file.
std::optional<QZ_TString> EntryName(QZ_TString const& directory, char const* name) {
    try {
        return QZ_TString(name);
    } catch (QZ_EIllegalUTF8Character const&) {
        std::string line = "QZ_TFileInfo: skipped an entry whose name is not UTF-8: ";
        line += Escaped((std::string(JoinPath(directory, QZ_TString()).c_str()) + name).c_str());
        line += '\n';
        std::fputs(line.c_str(), stderr);
        return std::nullopt;
    }
}

[[noreturn]] void ThrowListingError(std::string const& path, int error) {
    throw std::filesystem::filesystem_error("cannot open directory", std::filesystem::path(path),
                                            std::error_code(error, std::generic_category()));
}

// Removes the entry name of the directory open at parent. A directory is opened without
// following a link (O_NOFOLLOW), emptied the same way and removed; anything else, a symbolic
// link to a directory among them, is unlinked itself. Results of the entries inside are not
// looked at; the answer is that of the last removal. shownPath names the entry in errors.
bool RemoveTreeAt(int parent, char const* name, std::string const& shownPath) {
    int fd = -1;
    do {
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            return ::unlinkat(parent, name, 0) == 0;
        }
        ThrowListingError(shownPath, errno);
    }
    DIR* const directory = ::fdopendir(fd);
    if (directory == nullptr) {
        int const error = errno;
        ::close(fd);
        ThrowListingError(shownPath, error);
    }
    // The names are read first, so the removals cannot disturb the reading of the directory.
    std::vector<std::string> names;
    errno = 0;
    while (dirent const* entry = ::readdir(directory)) {
        std::string const entryName = entry->d_name;
        if (entryName != "." && entryName != "..") {
            names.push_back(entryName);
        }
    }
    int const readError = errno;
    if (readError != 0) {
        ::closedir(directory);
        ThrowListingError(shownPath, readError);
    }
    try {
        for (std::string const& child : names) {
            RemoveTreeAt(::dirfd(directory), child.c_str(), shownPath + "/" + child);
        }
    } catch (...) {
        ::closedir(directory);
        throw;
    }
    ::closedir(directory);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(QZ_TFileInfo, QZ_TObject, QZ_IPackable, QZ_IHumanReadable)

bool QZ_TFileInfo::QZ_Initialize() {
    QZ_TDataStream::RegisterSpecificType(kPackCode, QZ_TFileInfo::QZ_ClassObject());
    return true;
}

QZ_TFileInfo::QZ_TFileInfo()
    : mAccessTime(0ull, 0), mModificationTime(0ull, 0), mCreationTime(0ull, 0) {}

QZ_TFileInfo::QZ_TFileInfo(QZ_TURL const& url, bool noOwner) : QZ_TFileInfo() {
    Lookup(url, noOwner);
}

QZ_TFileInfo::QZ_TFileInfo(QZ_TString const& path, bool noOwner) : QZ_TFileInfo() {
    Lookup(path, noOwner);
}

QZ_TFileInfo::QZ_TFileInfo(QZ_TString const& directory, QZ_TString const& name, bool noOwner)
    : QZ_TFileInfo() {
    Lookup(JoinPath(directory, name), noOwner);
}

QZ_TFileInfo::QZ_TFileInfo(QZ_TFileInfo const& other)
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHumanReadable(),
      QZ_TObject(),
      mType(other.mType),
      mURL(other.mURL),
      mOwner(other.mOwner),
      mSize(other.mSize),
      mAccessTime(other.mAccessTime),
      mModificationTime(other.mModificationTime),
      mCreationTime(other.mCreationTime),
      mFileType(other.mFileType) {}

QZ_TFileInfo::QZ_TFileInfo(QZ_TFileInfo&& other) noexcept
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHumanReadable(),
      QZ_TObject(),
      mType(other.mType),
      mURL(std::move(other.mURL)),
      mOwner(std::move(other.mOwner)),
      mSize(other.mSize),
      mAccessTime(other.mAccessTime),
      mModificationTime(other.mModificationTime),
      mCreationTime(other.mCreationTime),
      mFileType(std::move(other.mFileType)) {}

QZ_TFileInfo::~QZ_TFileInfo() = default;

QZ_TFileInfo& QZ_TFileInfo::operator=(QZ_TURL const& url) {
    return Lookup(url, false);
}

QZ_TFileInfo& QZ_TFileInfo::operator=(QZ_TString const& path) {
    return Lookup(path, false);
}

QZ_TFileInfo& QZ_TFileInfo::operator=(QZ_TFileInfo const& other) {
    if (&other != this) {
        mType = other.mType;
        mURL = other.mURL;
        mOwner = other.mOwner;
        mSize = other.mSize;
        mAccessTime = other.mAccessTime;
        mModificationTime = other.mModificationTime;
        mCreationTime = other.mCreationTime;
        mFileType = other.mFileType;
    }
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::operator=(QZ_TFileInfo&& other) noexcept {
    if (&other != this) {
        mType = other.mType;
        mURL = std::move(other.mURL);
        mOwner = std::move(other.mOwner);
        mSize = other.mSize;
        mAccessTime = other.mAccessTime;
        mModificationTime = other.mModificationTime;
        mCreationTime = other.mCreationTime;
        mFileType = std::move(other.mFileType);
    }
    return *this;
}

bool QZ_TFileInfo::Fill(QZ_TString const& localPath, bool noOwner) {
    struct stat info {};
    if (::stat(localPath.c_str(), &info) != 0) {
        return false;
    }
    // The directory test is the type field's own: block devices and sockets share a bit with
    // directories, but are not to be listed or descended into.
    mType = S_ISDIR(info.st_mode) ? Directory : File;
    mOwner = noOwner ? QZ_TUserInfo() : QZ_TUserInfo(static_cast<unsigned int>(info.st_uid));
    mSize = static_cast<double>(info.st_size);
    mAccessTime = SecondsOf(info.st_atime);
    mModificationTime = SecondsOf(info.st_mtime);
    mCreationTime = SecondsOf(info.st_ctime);
    return true;
}

QZ_TFileInfo& QZ_TFileInfo::Lookup(QZ_TURL const& url, bool noOwner) {
    mURL = url;
    if (!Fill(mURL.LocalName(), noOwner)) {
        QZ_THROW_DATA(QZ_ECouldNotGetFileInfo, "", url);
    }
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::Lookup(QZ_TString const& path, bool noOwner) {
    QZ_TString const given(path);
    QZ_TString const scheme("file:");
    QZ_TString local;
    if (given.Length() >= 5 && given.Matches(0, scheme, 0, 5, false)) {
        mURL = QZ_TURL(given);
        local = mURL.LocalName();
    } else {
        mURL = QZ_TURL::LocalToURL(given);
        local = given;
    }
    if (!Fill(local, noOwner)) {
        QZ_THROW_DATA(QZ_ECouldNotGetFileInfo, "", given);
    }
    return *this;
}

bool QZ_TFileInfo::operator==(QZ_TFileInfo const& other) const {
    return mType == other.mType && mURL == other.mURL && mOwner == other.mOwner &&
           mSize == other.mSize && mAccessTime == other.mAccessTime &&
           mModificationTime == other.mModificationTime && mCreationTime == other.mCreationTime &&
           mFileType == other.mFileType;
}

std::uint32_t QZ_TFileInfo::SmartID() const {
    auto const seconds =
        static_cast<std::uint32_t>((mModificationTime - QZ_TTime(0ull, 0)).Seconds());
    auto const size = static_cast<std::uint32_t>(TruncatedSize(mSize)) % 1000000u;
    return static_cast<std::uint32_t>(seconds + size) % 999999999u;
}

QZ_TFileInfo::TType QZ_TFileInfo::Type() const {
    return mType;
}

QZ_TURL const& QZ_TFileInfo::URL() const {
    return mURL;
}

QZ_TString QZ_TFileInfo::LocalName() const {
    return mURL.LocalName();
}

QZ_TUserInfo const& QZ_TFileInfo::Owner() const {
    return mOwner;
}

double QZ_TFileInfo::Size() const {
    return mSize;
}

QZ_TTime const& QZ_TFileInfo::AccessTime() const {
    return mAccessTime;
}

QZ_TTime const& QZ_TFileInfo::ModificationTime() const {
    return mModificationTime;
}

QZ_TTime const& QZ_TFileInfo::CreationTime() const {
    return mCreationTime;
}

QZ_TString const& QZ_TFileInfo::FileType() const {
    return mFileType;
}

QZ_TList QZ_TFileInfo::Children() const {
    QZ_TList list;
    Children(list);
    return list;
}

QZ_TList& QZ_TFileInfo::Children(QZ_TList& list) const {
    if (mType != Directory) {
        QZ_THROW_DATA(QZ_ENotADirectory, "", mURL);
    }
    return GetChildren(list, mURL);
}

QZ_TList QZ_TFileInfo::ChildrenInfo(bool noOwner) const {
    QZ_TList list;
    ChildrenInfo(list, noOwner);
    return list;
}

QZ_TList& QZ_TFileInfo::ChildrenInfo(QZ_TList& list, bool noOwner) const {
    if (mType != Directory) {
        QZ_THROW_DATA(QZ_ENotADirectory, "", mURL);
    }
    return GetChildrenInfo(list, mURL, noOwner);
}

QZ_TFileInfo& QZ_TFileInfo::SetType(TType type) {
    mType = type;
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::SetURL(QZ_TURL const& url) {
    mURL = url;
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::SetURL(QZ_TURL&& url) {
    mURL = std::move(url);
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::SetOwner(QZ_TUserInfo const& owner) {
    mOwner = owner;
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::SetSize(double size) {
    mSize = size;
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::SetAccessTime(QZ_TTime const& time) {
    mAccessTime = time;
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::SetModificationTime(QZ_TTime const& time) {
    mModificationTime = time;
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::SetCreationTime(QZ_TTime const& time) {
    mCreationTime = time;
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::SetFileType(QZ_TString const& fileType) {
    mFileType = fileType;
    return *this;
}

QZ_TFileInfo& QZ_TFileInfo::SetFileType(QZ_TString&& fileType) {
    mFileType = std::move(fileType);
    return *this;
}

void QZ_TFileInfo::QZ_Pack(QZ_IPacking& sink) const {
    sink << static_cast<unsigned char>(mType & 0xFF);
    sink << mURL << mOwner << mSize << mAccessTime << mModificationTime << mCreationTime
         << mFileType;
}

void QZ_TFileInfo::QZ_Unpack(QZ_IUnpacking& source) {
    unsigned char type = 0;
    source >> type;
    mType = static_cast<TType>(type);
    source >> mURL >> mOwner >> mSize >> mAccessTime >> mModificationTime >> mCreationTime >>
        mFileType;
}

QZ_IPackable* QZ_TFileInfo::QZ_Clone(void*) const {
    return new QZ_TFileInfo(*this);
}

QZ_IPackable* QZ_TFileInfo::QZ_Move(void*) {
    return new QZ_TFileInfo(std::move(*this));
}

bool QZ_TFileInfo::QZ_IsIdent(QZ_IPackable const& other) const {
    QZ_TFileInfo const* const info = QZ_CastTo<QZ_TFileInfo>(&other);
    return info != nullptr && *info == *this;
}

void QZ_TFileInfo::WriteTo(QZ_THumanReadableStream& stream) const {
    stream.WriteTokens(mType == Directory ? "DIR  " : "FILE ");
    stream << mURL << cr;
    stream.WriteTokens("OWNER ");
    stream << mOwner;
    stream.WriteTokens("( ");
    stream << indent << mSize << cr;
    stream << mAccessTime << cr << mModificationTime << cr << mCreationTime << cr;
    stream << mFileType << back << cr;
    stream.WriteTokens(")");
}

bool QZ_TFileInfo::ReadFrom(QZ_THumanReadableStream& stream) {
    QZ_TString const kind = stream.ReadToken(QZ_THumanReadableStream::sWhiteSpace);
    if (kind == "DIR") {
        mType = Directory;
    } else if (kind == "FILE") {
        mType = File;
    } else {
        stream.SyntaxError();
    }
    stream >> mURL;
    stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
    unsigned char c = stream.Read();
    if (c == 'O') {
        stream.Unread(c);
        if (!(stream.ReadToken(QZ_THumanReadableStream::sWhiteSpace) == "OWNER")) {
            stream.SyntaxError();
        }
        stream >> mOwner;
        stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
        c = stream.Read();
    }
    if (c == '}') {
        return true;
    }
    if (c != '(') {
        stream.SyntaxError();
    }
    stream >> mSize >> mAccessTime >> mModificationTime >> mCreationTime >> mFileType;
    stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
    if (stream.Read() != ')') {
        stream.SyntaxError();
    }
    return false;
}

bool QZ_TFileInfo::Remove(bool recursive) {
    QZ_TString const local = LocalName();
    if (mType != Directory) {
        return std::remove(local.c_str()) == 0;
    }
    if (!recursive) {
        return ::rmdir(local.c_str()) == 0;
    }
    std::string const path = local.c_str();
    return RemoveTreeAt(AT_FDCWD, path.c_str(), path);
}

QZ_TList QZ_TFileInfo::GetChildren(QZ_TURL const& url) {
    QZ_TList list;
    GetChildren(list, url);
    return list;
}

QZ_TList& QZ_TFileInfo::GetChildren(QZ_TList& list, QZ_TURL const& url) {
    QZ_TString const directory = url.LocalName();
    for (auto const& entry : std::filesystem::directory_iterator(directory.c_str())) {
        if (auto const name = EntryName(directory, entry.path().filename().c_str())) {
            list.AddAtTail(QZ_TAny(JoinPath(directory, *name)));
        }
    }
    return list;
}

QZ_TList QZ_TFileInfo::GetChildrenInfo(QZ_TURL const& url, bool noOwner) {
    QZ_TList list;
    GetChildrenInfo(list, url, noOwner);
    return list;
}

QZ_TList& QZ_TFileInfo::GetChildrenInfo(QZ_TList& list, QZ_TURL const& url, bool noOwner) {
    QZ_TString const directory = url.LocalName();
    for (auto const& entry : std::filesystem::directory_iterator(directory.c_str())) {
        if (auto const name = EntryName(directory, entry.path().filename().c_str())) {
            list.AddAtTail(QZ_TAny(QZ_TFileInfo(url + *name, noOwner)));
        }
    }
    return list;
}

bool QZ_TFileInfo::Exists(QZ_TURL const& url) {
    return Exists(url.LocalName());
}

bool QZ_TFileInfo::Exists(QZ_TString const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool QZ_TFileInfo::ExistsEx(QZ_TURL const& url) {
    return ExistsEx(url.LocalName());
}

bool QZ_TFileInfo::ExistsEx(QZ_TString const& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        errno = 0;
        return false;
    }
    QZ_THROW_DATA(QZ_ECouldNotCheckFileExistence, "", path);
}

bool QZ_TFileInfo::CreateDir(QZ_TURL const& url) {
    return CreateDir(url.LocalName());
}

bool QZ_TFileInfo::CreateDir(QZ_TString const& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}

void QZ_TFileInfo::CreateDirEx(QZ_TURL const& url) {
    CreateDirEx(url.LocalName());
}

void QZ_TFileInfo::CreateDirEx(QZ_TString const& path) {
    if (!CreateDir(path)) {
        QZ_THROW_DATA(QZ_ECouldNotCreateDirectory, "", path);
    }
}

QZ_TString QZ_TFileInfo::FullPath(QZ_TString const& path) {
    return path;
}

QZ_TURL QZ_TFileInfo::FullPath(QZ_TURL const& url) {
    return QZ_TURL::LocalToURL(url.LocalName());
}
