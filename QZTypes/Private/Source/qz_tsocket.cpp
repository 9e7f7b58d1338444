#include "qz_tsocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "qz_exceptions.h"
#include "qz_memalloc.h"
#include "qz_socketio.h"
#include "qz_tclass.h"
#include "qz_throwhelpers.h"
#include "qz_tstring.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tsocket";

using qz_detail::RetryOnEintr;

Socket_TInfo* AsRecord(void* record) {
    return static_cast<Socket_TInfo*>(record);
}

void SetNonBlocking(int descriptor, bool nonBlocking) {
    int on = nonBlocking ? 1 : 0;
    ::ioctl(descriptor, FIONBIO, &on);
}

void SetKeepAlive(int descriptor, bool on) {
    int const value = on ? 1 : 0;
    ::setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value);
}

// The kernel's time-out in milliseconds, -1 for none or when it cannot be read.
int KernelTimeOut(int descriptor, int option) {
    timeval tv{};
    socklen_t length = sizeof tv;
    if (::getsockopt(descriptor, SOL_SOCKET, option, &tv, &length) != 0 ||
        (tv.tv_sec == 0 && tv.tv_usec == 0)) {
        return -1;
    }
    return static_cast<int>(tv.tv_usec / 1000 + tv.tv_sec * 1000);
}

int RecordedTimeOut(Socket_TInfo const* info, int Socket_TInfo::*field, int option) {
    if (info == nullptr) {
        return -1;
    }
    int const value = info->*field;
    return value == Socket_TInfo::kTimeOutUnknown ? KernelTimeOut(info->descriptor, option) : value;
}

int SetTimeOut(Socket_TInfo* info, int Socket_TInfo::*field, int option, int ms) {
    int const previous = RecordedTimeOut(info, field, option);
    if (info == nullptr) {
        return previous;
    }
    timeval tv{};
    if (ms == 0) {
        tv.tv_usec = 1;
    } else if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    ::setsockopt(info->descriptor, SOL_SOCKET, option, &tv, sizeof tv);
    info->*field = ms < 0 ? -1 : ms;
    return previous;
}

bool ConnectTo(Socket_TInfo* info, std::uint32_t address, unsigned short port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    int result = ::connect(info->descriptor, reinterpret_cast<sockaddr const*>(&peer), sizeof peer);
    // An interrupted connect goes on in the background; wait for its outcome instead of starting
    // a second one, which would fail with EALREADY.
    while (result != 0 && errno == EINTR) {
        pollfd p{info->descriptor, POLLOUT, 0};
        if (RetryOnEintr([&] { return ::poll(&p, 1, -1); }) < 0) {
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(info->descriptor, SOL_SOCKET, SO_ERROR, &error, &length);
        errno = error;
        result = error == 0 ? 0 : -1;
    }
    if (result != 0) {
        return false;
    }
    info->remoteAddress = address;
    info->remotePort = port;
    return true;
}

// Local name and address of the descriptor; false on failure.
bool LocalName(Socket_TInfo const* info, sockaddr_in& local) {
    if (info == nullptr) {
        return false;
    }
    socklen_t length = sizeof local;
    return RetryOnEintr([&] {
               return ::getsockname(info->descriptor, reinterpret_cast<sockaddr*>(&local), &length);
           }) == 0;
}

// Filled once per process, read without a lock afterwards.
std::string const& MachineName() {
    static std::string const name = [] {
        char buffer[80] = {};
        if (RetryOnEintr([&] { return ::gethostname(buffer, sizeof buffer - 1); }) == 0) {
            return std::string(buffer);
        }
        utsname node{};
        if (::uname(&node) == 0) {
            return std::string(node.nodename, ::strnlen(node.nodename, sizeof buffer - 1));
        }
        return std::string("localhost");
    }();
    return name;
}

std::string CanonicalName(char const* host) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    int result = 0;
    do {
        result = ::getaddrinfo(host, "http", &hints, &answer);
    } while (result == EAI_SYSTEM && errno == EINTR);
    std::string name = "localhost";
    if (result == 0 && answer != nullptr && answer->ai_canonname != nullptr) {
        name.assign(answer->ai_canonname, ::strnlen(answer->ai_canonname, 255));
    }
    if (result == 0) {
        ::freeaddrinfo(answer);
    }
    return name;
}

}  // namespace

// --- the free functions -----------------------------------------------------------------------

Socket_TInfo* QZ_CreateSocket() {
    int const descriptor = RetryOnEintr([] { return ::socket(AF_INET, SOCK_STREAM, 0); });
    if (descriptor < 0) {
        QZ_THROW(QZ_ECouldNotCreateSocket);
    }
    auto* info = new Socket_TInfo;
    info->descriptor = descriptor;
    SetNonBlocking(descriptor, false);
    SetKeepAlive(descriptor, true);
    return info;
}

Socket_TInfo* QZ_CreateSocket(Socket_TInfo* other) {
    if (other == nullptr) {
        errno = EBADF;
        QZ_THROW(QZ_ECouldNotCreateSocket);
    }
    int const descriptor = RetryOnEintr([&] { return ::dup(other->descriptor); });
    if (descriptor < 0) {
        QZ_THROW(QZ_ECouldNotCreateSocket);
    }
    auto* info = new Socket_TInfo(*other);
    info->descriptor = descriptor;
    SetNonBlocking(descriptor, other->mode == QZ_TSocket::NonBlocking);
    SetKeepAlive(descriptor, true);
    return info;
}

std::uint32_t QZ_ReadSocket(void* record, void* buffer, std::uint32_t min, std::uint32_t max) {
    if (min - 1 >= max) {
        return 0;
    }
    Socket_TInfo const* info = AsRecord(record);
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::uint32_t total = 0;
    std::uint32_t remaining = max;
    for (;;) {
        ssize_t const received =
            RetryOnEintr([&] { return ::recv(info->descriptor, bytes + total, remaining, 0); });
        if (received <= 0) {
            if (received == 0) {
                errno = 0;  // the end of the connection is no system error
            }
            QZ_THROW(QZ_ECouldNotReadFromSocket);
        }
        total += static_cast<std::uint32_t>(received);
        remaining -= static_cast<std::uint32_t>(received);
        if (total >= min || info->mode != QZ_TSocket::Blocking) {
            return total;
        }
    }
}

int QZ_WriteSocket(void* record, void const* buffer, std::uint32_t count) {
    if (count == 0) {
        return 0;
    }
    std::uint32_t sent = 0;
    int const error = qz_detail::SendAll(AsRecord(record)->descriptor, buffer, count, sent);
    if (error != 0 && sent == 0) {
        errno = error;
        QZ_THROW(QZ_ECouldNotWriteToSocket);
    }
    return static_cast<int>(sent);
}

namespace qz_detail {

Socket_TInfo* NewForeignRecord(int descriptor) {
    auto* info = new Socket_TInfo;
    info->descriptor = descriptor;
    info->readTimeOut = Socket_TInfo::kTimeOutUnknown;
    info->appliedReadTimeOut = Socket_TInfo::kTimeOutUnknown;
    info->writeTimeOut = Socket_TInfo::kTimeOutUnknown;
    return info;
}

int SendAll(int descriptor, void const* buffer, std::uint32_t count, std::uint32_t& sent) {
    auto const* bytes = static_cast<unsigned char const*>(buffer);
    sent = 0;
    while (sent < count) {
        ssize_t const result = ::send(descriptor, bytes + sent, count - sent, 0);
        if (result > 0) {
            sent += static_cast<std::uint32_t>(result);
        } else if (result == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace qz_detail

// --- class ------------------------------------------------------------------------------------

QZ_IMPLEMENT_CLASS_HOOK(QZ_TSocket, QZ_TObject, QZ_IStream)

bool QZ_TSocket::QZ_Initialize() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

QZ_TSocket::QZ_TSocket() : mInfo(QZ_CreateSocket()) {}

QZ_TSocket::QZ_TSocket(void* record) : mInfo(AsRecord(record)) {}

QZ_TSocket::QZ_TSocket(QZ_TSocket const& other)
    : QZ_IInterface(), QZ_IStream(), QZ_TObject(), mBuffered(other.mBuffered) {
    // The duplicate shares the descriptor's settings: it must find the time-out it reports.
    other.ApplyReadTimeOut();
    mInfo = QZ_CreateSocket(other.mInfo);
}

QZ_TSocket::~QZ_TSocket() {
    try {
        QZ_TSocket::Flush();
    } catch (...) {
        // Nothing can be reported from a destructor; the bytes are lost with the connection.
    }
    ReleaseBuffer();
    CloseRecord();
}

void QZ_TSocket::ReleaseBuffer() {
    QZ_Free(mWriteBuffer);
    mWriteBuffer = nullptr;
    mWriteCapacity = 0;
    mWriteCount = 0;
}

void QZ_TSocket::CloseRecord() {
    if (mInfo != nullptr) {
        QZ_TSocket::Close();
        delete mInfo;
        mInfo = nullptr;
    }
}

QZ_TSocket& QZ_TSocket::operator=(QZ_TSocket const& other) {
    if (&other == this) {
        return *this;
    }
    Flush();
    ReleaseBuffer();
    mBuffered = other.mBuffered;
    CloseRecord();
    other.ApplyReadTimeOut();
    mInfo = QZ_CreateSocket(other.mInfo);
    return *this;
}

QZ_TSocket& QZ_TSocket::Reset() {
    Flush();
    ReleaseBuffer();
    mBuffered = false;
    CloseRecord();
    mInfo = QZ_CreateSocket();
    return *this;
}

// --- server role ------------------------------------------------------------------------------

QZ_TSocket& QZ_TSocket::Bind(unsigned short port, bool reuse, unsigned int address) {
    int const on = reuse ? 1 : 0;
    ::setsockopt(mInfo->descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address);
    if (RetryOnEintr([&] {
            return ::bind(mInfo->descriptor, reinterpret_cast<sockaddr const*>(&local),
                          sizeof local);
        }) != 0) {
        QZ_THROW(QZ_ECouldNotBindSocket);
    }
    mInfo->bound = true;
    return *this;
}

QZ_TSocket& QZ_TSocket::Listen(unsigned int backlog) {
    if (!mInfo->bound) {
        errno = 0;
        QZ_THROW(QZ_ECouldNotListenOnSocket);
    }
    int const limit = backlog > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(backlog);
    if (RetryOnEintr([&] { return ::listen(mInfo->descriptor, limit); }) != 0) {
        QZ_THROW(QZ_ECouldNotListenOnSocket);
    }
    return *this;
}

QZ_TSocket QZ_TSocket::Accept() {
    return QZ_TSocket(AcceptRecord());
}

Socket_TInfo* QZ_TSocket::AcceptRecord() {
    if (!mInfo->bound) {
        errno = 0;
        QZ_THROW(QZ_ENoConnectionForAccept);
    }
    ApplyReadTimeOut();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int const descriptor = RetryOnEintr([&] {
        length = sizeof peer;
        return ::accept(mInfo->descriptor, reinterpret_cast<sockaddr*>(&peer), &length);
    });
    if (descriptor < 0) {
        QZ_THROW(QZ_ENoConnectionForAccept);
    }
    Socket_TInfo* info = qz_detail::NewForeignRecord(descriptor);
    info->remoteAddress = ntohl(peer.sin_addr.s_addr);
    info->remotePort = ntohs(peer.sin_port);
    SetNonBlocking(descriptor, false);
    SetKeepAlive(descriptor, true);
    return info;
}

// --- client role ------------------------------------------------------------------------------

bool QZ_TSocket::Connect(QZ_TString const& host, unsigned short port) {
    char const* name = host.Empty() ? "localhost" : host.c_str();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    int result = 0;
    do {
        result = ::getaddrinfo(name, nullptr, &hints, &answer);
    } while (result == EAI_SYSTEM && errno == EINTR);
    if (result != 0) {
        return false;
    }
    bool connected = false;
    if (answer != nullptr && answer->ai_family == AF_INET) {
        auto const* address = reinterpret_cast<sockaddr_in const*>(answer->ai_addr);
        connected = ConnectTo(mInfo, ntohl(address->sin_addr.s_addr), port);
    }
    ::freeaddrinfo(answer);
    return connected;
}

bool QZ_TSocket::Connect(unsigned int address, unsigned short port) {
    return ConnectTo(mInfo, address, port);
}

unsigned int QZ_TSocket::RemoteHost() const {
    return mInfo ? mInfo->remoteAddress : 0;
}

unsigned short QZ_TSocket::RemotePort() const {
    return mInfo ? mInfo->remotePort : 0;
}

unsigned int QZ_TSocket::Host() const {
    sockaddr_in local{};
    return LocalName(mInfo, local) ? ntohl(local.sin_addr.s_addr) : 0;
}

unsigned short QZ_TSocket::Port() const {
    sockaddr_in local{};
    return LocalName(mInfo, local) ? ntohs(local.sin_port) : 0;
}

int QZ_TSocket::FileDescriptor() const {
    // Whoever reads the descriptor itself reads with the time-out this object reports.
    ApplyReadTimeOut();
    return mInfo ? mInfo->descriptor : -1;
}

// --- settings ---------------------------------------------------------------------------------

QZ_TSocket::TMode QZ_TSocket::Mode() const {
    return static_cast<TMode>(mInfo->mode);
}

QZ_TSocket::TMode QZ_TSocket::SetMode(TMode mode) {
    auto const previous = static_cast<TMode>(mInfo->mode);
    mInfo->mode = mode;
    SetNonBlocking(mInfo->descriptor, mode == NonBlocking);
    return previous;
}

bool QZ_TSocket::Buffered() const {
    return mBuffered;
}

bool QZ_TSocket::SetBuffered(bool buffered) {
    bool const previous = mBuffered;
    if (buffered != previous) {
        Flush();
        mBuffered = buffered;
    }
    return previous;
}

bool QZ_TSocket::EnableKeepAlive(bool on) {
    SetKeepAlive(mInfo->descriptor, on);
    return true;
}

int QZ_TSocket::ReadTimeOut() const {
    return RecordedTimeOut(mInfo, &Socket_TInfo::readTimeOut, SO_RCVTIMEO);
}

int QZ_TSocket::SetReadTimeOut(int ms) {
    if (mInfo == nullptr) {
        return -1;
    }
    if (mDeferReadTimeOut) {
        int const previous = RecordedTimeOut(mInfo, &Socket_TInfo::readTimeOut, SO_RCVTIMEO);
        mInfo->readTimeOut = ms < 0 ? -1 : ms;
        return previous;
    }
    int const previous = SetTimeOut(mInfo, &Socket_TInfo::readTimeOut, SO_RCVTIMEO, ms);
    mInfo->appliedReadTimeOut = mInfo->readTimeOut;
    return previous;
}

void QZ_TSocket::SetReadTimeOutDeferred(bool deferred) {
    ApplyReadTimeOut();
    mDeferReadTimeOut = deferred;
}

void QZ_TSocket::ApplyReadTimeOut() const {
    if (!mDeferReadTimeOut || mInfo == nullptr) {
        return;
    }
    int const wanted = mInfo->readTimeOut;
    if (wanted != Socket_TInfo::kTimeOutUnknown && wanted != mInfo->appliedReadTimeOut) {
        SetTimeOut(mInfo, &Socket_TInfo::readTimeOut, SO_RCVTIMEO, wanted);
        mInfo->appliedReadTimeOut = wanted;
    }
}

int QZ_TSocket::WriteTimeOut() const {
    return RecordedTimeOut(mInfo, &Socket_TInfo::writeTimeOut, SO_SNDTIMEO);
}

int QZ_TSocket::SetWriteTimeOut(int ms) {
    return SetTimeOut(mInfo, &Socket_TInfo::writeTimeOut, SO_SNDTIMEO, ms);
}

// --- state ------------------------------------------------------------------------------------

std::uint32_t QZ_TSocket::Available() const {
    if (mInfo == nullptr || mInfo->descriptor < 0) {
        return 0;
    }
    int waiting = 0;
    if (::ioctl(mInfo->descriptor, FIONREAD, &waiting) != 0 || waiting < 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(waiting);
}

bool QZ_TSocket::Ready() const {
    return Available() != 0;
}

// poll() rather than select(): a descriptor of 1024 or more must not be written into an fd_set.
// The answers are select's: an exceptional condition or a peer that has closed is a failure, a
// readable listening socket only has a connection waiting.
bool QZ_TSocket::HasFailed() const {
    if (mInfo == nullptr || mInfo->descriptor < 0) {
        return true;
    }
    pollfd p{mInfo->descriptor, POLLIN | POLLPRI, 0};
    if (RetryOnEintr([&] { return ::poll(&p, 1, 0); }) < 0) {
        return true;
    }
    if ((p.revents & (POLLPRI | POLLNVAL)) != 0) {
        return true;
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return false;
    }
    if (mInfo->bound) {
        return false;
    }
    unsigned char byte = 0;
    return RetryOnEintr(
               [&] { return ::recv(mInfo->descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT); }) != 1;
}

bool QZ_TSocket::Close() {
    if (mInfo == nullptr || mInfo->descriptor < 0) {
        return true;
    }
    // Linux releases the descriptor even when close is interrupted; closing it again could close
    // a descriptor that another thread has just been given.
    if (::close(mInfo->descriptor) != 0 && errno != EINTR) {
        return false;
    }
    mInfo->descriptor = -1;
    return true;
}

bool QZ_TSocket::Flush() {
    if (mWriteCount == 0) {
        return true;
    }
    std::uint32_t sent = 0;
    int const error = qz_detail::SendAll(FileDescriptor(), mWriteBuffer, mWriteCount, sent);
    if (sent != 0 && sent < mWriteCount) {
        std::memmove(mWriteBuffer, mWriteBuffer + sent, mWriteCount - sent);
    }
    mWriteCount -= sent;
    if (mWriteCount != 0) {
        errno = error;
        QZ_THROW(QZ_ECouldNotWriteToSocket);
    }
    return true;
}

bool QZ_TSocket::Readable() const {
    return true;
}

bool QZ_TSocket::Writable() const {
    return true;
}

// --- stream operations ------------------------------------------------------------------------

int QZ_TSocket::RawPeek(void* buffer, unsigned int count) {
    if (count == 0) {
        return 0;
    }
    ssize_t const result =
        RetryOnEintr([&] { return ::recv(FileDescriptor(), buffer, count, MSG_PEEK); });
    if (result < 0) {
        QZ_THROW(QZ_ECouldNotReadFromSocket);
    }
    return static_cast<int>(result);
}

unsigned int QZ_TSocket::RawRead(void* buffer, unsigned int count) {
    ApplyReadTimeOut();
    return QZ_ReadSocket(mInfo, buffer, count, count);
}

int QZ_TSocket::RawWrite(void const* buffer, unsigned int count) {
    if (!mBuffered) {
        return QZ_WriteSocket(mInfo, buffer, count);
    }
    std::uint64_t const needed = std::uint64_t{mWriteCount} + count;
    if (needed > 0xFFFFFC00u) {
        qz_detail::ThrowOutOfMemory(kThisFile, __LINE__);
    }
    if (mWriteCapacity < needed) {
        auto const capacity = static_cast<std::uint32_t>((needed + 1023) & ~std::uint64_t{1023});
        mWriteBuffer = static_cast<unsigned char*>(QZ_Realloc(mWriteBuffer, capacity));
        mWriteCapacity = capacity;
    }
    if (count != 0) {
        std::memcpy(mWriteBuffer + mWriteCount, buffer, count);
    }
    mWriteCount += count;
    return static_cast<int>(count);
}

unsigned char QZ_TSocket::Read() {
    unsigned char byte = 0;
    ApplyReadTimeOut();
    if (QZ_ReadSocket(mInfo, &byte, 1, 1) != 1) {
        QZ_THROW(QZ_ECouldNotReadFromSocket);
    }
    return byte;
}

QZ_IStream& QZ_TSocket::Read(void* buffer, std::uint32_t count) {
    ApplyReadTimeOut();
    if (QZ_ReadSocket(mInfo, buffer, count, count) != count) {
        QZ_THROW(QZ_ECouldNotReadFromSocket);
    }
    return *this;
}

std::uint32_t QZ_TSocket::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    ApplyReadTimeOut();
    std::uint32_t const count = QZ_ReadSocket(mInfo, buffer, min, max);
    if (count < min) {
        QZ_THROW(QZ_ECouldNotReadFromSocket);
    }
    return count;
}

bool QZ_TSocket::Skip(std::uint32_t count) {
    ApplyReadTimeOut();
    return qz_detail::SkipThrough(count, [this](void* scratch, std::uint32_t n) {
        return QZ_ReadSocket(mInfo, scratch, n, n);
    });
}

QZ_IStream& QZ_TSocket::Write(unsigned char byte) {
    return Write(&byte, 1);
}

QZ_IStream& QZ_TSocket::Write(void const* buffer, std::uint32_t count) {
    if (static_cast<std::uint32_t>(RawWrite(buffer, count)) != count) {
        QZ_THROW(QZ_ECouldNotWriteToSocket);
    }
    return *this;
}

// --- host names -------------------------------------------------------------------------------

QZ_TString QZ_TSocket::HostName(bool shortForm) {
    QZ_TString name(MachineName().c_str());
    if (shortForm) {
        int const dot = name.Find('.');
        if (dot > 0) {
            name.Truncate(static_cast<unsigned int>(dot));
        }
    }
    return name;
}

// One lookup per name for the life of the process; the lock is held across the lookup so that
// threads asking for the same name at once share one answer.
QZ_TString QZ_TSocket::AbsoluteDomainName(QZ_TString const& host) {
    static std::mutex lock;
    static std::map<std::string, std::string> cache;
    std::string const key(host.c_str());
    std::lock_guard<std::mutex> const guard(lock);
    auto found = cache.find(key);
    if (found == cache.end()) {
        found = cache.emplace(key, CanonicalName(key.c_str())).first;
    }
    return QZ_TString(found->second.c_str());
}

int QZ_TSocket::GetLastError() {
    return errno;
}
