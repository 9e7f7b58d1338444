/*
 * Answers lookups over UDP and information requests over TCP, each server on its own thread, while
 * a third thread shows desktop notices. The lookup reply carries infoPort_, which
 * StartInformationServer() fills in when the port is dynamic, so that server has to be started
 * first for the reply to name a usable port. Requests for a notice only enter NoticeQueue, and its
 * worker calls the notifier. Both server loops also poll the stop pipe; Stop() writes to it and
 * joins them before the destructor closes the descriptors.
 */
#include "xvsissrv_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "xvsi.h"

namespace xvsissrv {

namespace {

constexpr std::size_t kRequestLimit = 2047;
// A peer that does not take its report within this time loses it.
constexpr int kSendSeconds = 10;

std::string Dotted(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// The name is read into a zeroed buffer with one byte held back, so it stays terminated even when
// cut. On failure the text "gethostname:" and the error number take the host's place in the reply.
std::string HostNameForReply() {
    char name[256] = {};
    if (gethostname(name, 255) != 0) {
        return "gethostname:" + std::to_string(errno);
    }
    return name;
}

// Returns a descriptor the caller must close, or -1 with nothing left open. Port 0 lets the system
// choose a free port.
int BoundSocket(int type, int port) {
    const int socketFd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        return -1;
    }
    // A listener may take its port over from connections still in TIME_WAIT; a datagram port
    // stays exclusive, so a second service cannot share it unnoticed.
    if (type == SOCK_STREAM) {
        const int on = 1;
        setsockopt(socketFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(socketFd, 64) != 0)) {
        close(socketFd);
        return -1;
    }
    return socketFd;
}

}  // namespace

// Run() starts inside this initializer and uses the mutex, the condition and the queue at once, so
// those members have to be declared before worker_.
NoticeQueue::NoticeQueue(Notifier& notifier, Log& log, int debug)
    : notifier_(notifier), log_(log), debug_(debug), worker_([this] { Run(); }) {}

// Blocks until the worker has shown the notices still queued. stopping_ is set under the mutex so
// that the change cannot fall between the worker's check and its wait, which would lose the
// wake-up.
NoticeQueue::~NoticeQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

// Accepts a notice only while the queue has room and the peer's last accepted one is at least
// kPerPeer old. A refusal does not renew the peer's time, so a peer that keeps sending still gets
// a notice through once the interval is over.
bool NoticeQueue::Push(in_addr_t peer, Notice notice) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto last = lastFromPeer_.find(peer);
        if (queue_.size() >= kCapacity ||
            (last != lastFromPeer_.end() && now - last->second < kPerPeer)) {
            return false;
        }
        lastFromPeer_[peer] = now;
        queue_.push_back(std::move(notice));
    }
    wake_.notify_one();
    return true;
}

void NoticeQueue::Run() {
    for (;;) {
        Notice notice;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Awake with an empty queue can only mean stopping_; while notices remain they are
            // shown first.
            if (queue_.empty()) {
                return;
            }
            // Taken out under the lock but shown after it is released, so a slow notification
            // service does not hold up Push() and with it the TCP loop.
            notice = std::move(queue_.front());
            queue_.pop_front();
        }
        if (debug_ != 0) {
            log_.Debug("Entered Notification handler thread");
        }
        const bool convert = ConversionFlagOf(notice.format);
        const std::string title = convert ? FromMacRoman(notice.title) : notice.title;
        const std::string text = convert ? FromMacRoman(notice.text) : notice.text;
        std::string error;
        if (!notifier_.Show(AlertLevelOf(notice.format), title, text, error)) {
            log_.Error("Notification not shown: " + error);
        }
        if (debug_ != 0) {
            log_.Debug("Exiting Notification handler thread");
        }
    }
}

Service::Service(const Settings& settings, Log& log, Notifier& notifier)
    : settings_(settings),
      log_(log),
      infoPort_(settings.dynamicPort ? 0 : settings.infoPort),
      notices_(notifier, log, settings.debug) {
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
        stopPipe_[0] = stopPipe_[1] = -1;
    }
}

// The threads must have ended before their descriptors are closed; otherwise a loop could poll a
// number that the system has already given to something else.
Service::~Service() {
    Stop();
    for (const int fd : {stopPipe_[0], stopPipe_[1], lookupSocket_, listenSocket_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// The byte is never read, so the pipe stays readable and the one write wakes both loops. Calling
// it again, as the destructor does, finds no thread left to join.
void Service::Stop() {
    if (stopPipe_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = write(stopPipe_[1], &byte, 1);
    }
    if (lookupThread_.joinable()) {
        lookupThread_.join();
    }
    if (infoThread_.joinable()) {
        infoThread_.join();
    }
}

bool Service::StartLookupServer() {
    // Bound here and not in the thread, so that a port already in use is reported to the caller as
    // false.
    lookupSocket_ = BoundSocket(SOCK_DGRAM, settings_.lookupPort);
    if (lookupSocket_ < 0) {
        log_.Error("ListenThread_LUP: CFSocketCreateWithSocketSignature failed");
        return false;
    }
    log_.Info("Lookup Server started");
    lookupThread_ = std::thread([this] { LookupLoop(); });
    return true;
}

bool Service::StartInformationServer() {
    if (settings_.dynamicPort) {
        log_.Debug("Entering XVSISSRV_StartServer_INF for Dynamic Port");
    } else {
        log_.Debug("Entering XVSISSRV_StartServer_INF for " + std::to_string(settings_.infoPort));
    }
    listenSocket_ = BoundSocket(SOCK_STREAM, settings_.dynamicPort ? 0 : settings_.infoPort);
    if (listenSocket_ < 0) {
        log_.Error("ListenThread_INF: CFSocketCreateWithSocketSignature failed");
        return false;
    }
    if (settings_.dynamicPort) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        // After binding to port 0, only the socket itself can tell which port was chosen.
        // infoPort_ is loaded by the lookup thread too.
        if (getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
            infoPort_ = ntohs(bound.sin_port);
            if (settings_.debug > 0) {
                log_.Debug("Bound to dynamic port " + std::to_string(infoPort_.load()));
            }
        }
    }
    infoThread_ = std::thread([this] { InformationLoop(); });
    return true;
}

void Service::LookupLoop() {
    if (settings_.debug > 0) {
        log_.Debug("Entering the LUP UDP port: " + std::to_string(settings_.lookupPort) +
                   " listening thread");
    }
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {lookupSocket_, POLLIN, 0}};
    // A signal that interrupts poll() does not end the loop; another failure does.
    while (poll(fds, 2, -1) >= 0 || errno == EINTR) {
        if (fds[0].revents != 0) {
            break;
        }
        if ((fds[1].revents & POLLIN) == 0) {
            continue;
        }
        char data[1024];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(lookupSocket_, data, sizeof data - 1, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        // An empty datagram gives 0 and is passed on; its empty text is then refused as invalid.
        if (got >= 0) {
            AnswerLookup(data, static_cast<std::size_t>(got), from);
        }
    }
    if (settings_.debug > 0) {
        log_.Debug("Exiting the LUP UDP port: " + std::to_string(settings_.lookupPort) +
                   " listening thread");
    }
}

// The peer is checked before its text is looked at. Refused peers and invalid requests get no
// answer at all, only a log line.
void Service::AnswerLookup(const char* data, std::size_t size, const sockaddr_in& from) {
    if (settings_.debug != 0) {
        log_.Debug("LUPreceiveData - Received from " + Dotted(from));
    }
    if (!settings_.Allows(from.sin_addr.s_addr)) {
        log_.Warn("Lookup from " + Dotted(from) + " refused: not an allowed peer");
        return;
    }
    // recvfrom() adds no terminator, so the length is bounded by size; anything after a first NUL
    // is ignored.
    const std::string request(data, strnlen(data, size));
    if (request != kLookupRequest) {
        log_.Debug("LUPreceiveData: invalid request");
        return;
    }
    if (settings_.debug > 0) {
        log_.Debug("LUPreceiveData: GetLookupReply");
    }
    const std::string reply =
        LookupReply(HostNameForReply(), std::time(nullptr), infoPort_.load(), CheckLocalSCS());
    if (settings_.debug > 0) {
        log_.Debug("LUPreceiveData: answering");
    }
    // The extra byte is the closing NUL, which makes the datagram at most 255 bytes long.
    sendto(lookupSocket_, reply.c_str(), reply.size() + 1, 0,
           reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

// One thread accepts, waits for and serves the connections, one request after another, so a long
// report delays the others. Each round polls, serves or drops the connections it already had, and
// only then accepts a new one.
void Service::InformationLoop() {
    if (settings_.debug > 0) {
        log_.Debug("Entering the INF TCP port: " + std::to_string(infoPort_.load()) +
                   " listening thread");
    }
    struct Connection {
        int fd;
        sockaddr_in peer;
        std::chrono::steady_clock::time_point accepted;
    };
    std::vector<Connection> connections;
    for (;;) {
        // Rebuilt each round with two fixed entries in front, so connection i is found at fds[i +
        // 2]. connections must not change between here and the loop that reads the results.
        std::vector<pollfd> fds = {{stopPipe_[0], POLLIN, 0}, {listenSocket_, POLLIN, 0}};
        for (const Connection& connection : connections) {
            fds.push_back({connection.fd, POLLIN, 0});
        }
        // With connections open, wake up in time to end those that never send their request.
        const int timeout = connections.empty() ? -1 : 200;
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        std::vector<Connection> open;
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            // Silent and still within requestWait: kept for the next round. With the default of
            // 10000 ms and a wake-up every 200 ms, an idle connection normally ends shortly after
            // its ten seconds.
            if (fds[i + 2].revents == 0 && now - connections[i].accepted < settings_.requestWait) {
                open.push_back(connections[i]);
                continue;
            }
            if (fds[i + 2].revents == 0) {
                log_.Warn("Connection from " + Dotted(connections[i].peer) +
                          " closed: no request in time");
                close(connections[i].fd);
                continue;
            }
            // A hang-up or an error also sets revents and comes here; recv() then reports it and
            // the connection is closed unanswered.
            ServeRequest(connections[i].fd, connections[i].peer);
            close(connections[i].fd);
        }
        connections = std::move(open);
        // One connection is accepted per round. Others stay in the listen queue and make the next
        // poll() return at once.
        if (fds[1].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int accepted =
                accept4(listenSocket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (accepted >= 0) {
                if (settings_.debug != 0) {
                    log_.Debug("INFacceptConnection called");
                }
                if (!settings_.Allows(peer.sin_addr.s_addr)) {
                    log_.Warn("Connection from " + Dotted(peer) + " refused: not an allowed peer");
                    close(accepted);
                } else {
                    connections.push_back({accepted, peer, std::chrono::steady_clock::now()});
                }
            }
        }
    }
    // Connections still waiting when the loop ends are closed without an answer.
    for (const Connection& connection : connections) {
        close(connection.fd);
    }
    if (settings_.debug > 0) {
        log_.Debug("Exiting the INF TCP port listening thread");
    }
}

// Leaves the connection open; the calling loop closes it on return, whatever the outcome.
void Service::ServeRequest(int connection, const sockaddr_in& peer) {
    if (settings_.debug != 0) {
        log_.Debug("INFreceiveData - Received from " + Dotted(peer));
    }
    char data[kRequestLimit + 1];
    const ssize_t got = recv(connection, data, kRequestLimit, 0);
    // 0 means that the peer has closed its side, a negative value an error; neither is logged.
    if (got <= 0) {
        return;
    }
    const std::string request(data, strnlen(data, static_cast<std::size_t>(got)));
    if (request.empty()) {
        return;
    }
    switch (AcceptInformationRequest(request)) {
        case kReport:
            SendReport(connection);
            break;
        case kSetting:
            if (const std::optional<Setting> setting = ParseSetting(request)) {
                if (settings_.debug != 0) {
                    log_.Debug("(NOT IMPLEMENTED) SaveSCSInfo: '" + setting->name + "' " +
                               std::to_string(setting->port));
                }
            } else {
                log_.Error("Malformed SETSCS request");
            }
            break;
        case kNotice:
            if (std::optional<Notice> notice = ParseNotice(request)) {
                if (settings_.debug != 0) {
                    log_.Info("Notification from: '?', title: '" + notice->title + "'");
                }
                // Only queues the notice, so the peer gets no word on whether it was shown. A full
                // queue or a too recent notice from the same peer ends in the warning.
                if (!notices_.Push(peer.sin_addr.s_addr, std::move(*notice))) {
                    log_.Warn("Notification from " + Dotted(peer) + " dropped");
                }
            } else {
                log_.Error("Malformed NOTIFI request");
            }
            break;
        default:
            // Cut to 100 characters to keep a long unknown request from filling the log.
            log_.Error("Invalid Information Request: " + request.substr(0, 100));
    }
}

// Collects a fresh report for this connection and sends it. A negative result sends nothing; a
// result of 1 is logged as a warning, but the report still goes out.
void Service::SendReport(int connection) {
    if (settings_.debug != 0) {
        log_.Debug("Initializing XVSI System Information dll.");
    }
    void* handle = nullptr;
    if (XVSI_InitSysInformation(&handle, settings_.debug, 0) != 0) {
        // Without a handle there is no error text to ask for and nothing to end; with one, the
        // text is logged before the handle is given up.
        if (handle == nullptr) {
            log_.Error("Fatal Error occurred during XVSI System Information initialization");
            return;
        }
        log_.Error("InitSysInformation Fatal Error");
        log_.Extra(std::string(XVSI_GetSysInformationError(handle)).substr(0, 2044));
        XVSI_EndSysInformation(handle);
        return;
    }
    char* text = nullptr;
    int length = 0;
    int result = 0;
    {
        // Covers the collection only, so the lock is not held while a slow peer takes its report.
        std::lock_guard<std::mutex> lock(collectorMutex_);
        result = XVSI_GetSysInformation(handle, 6, &text, &length);
    }
    const char* error = XVSI_GetSysInformationError(handle);
    if (result < 0) {
        log_.Error("GetSysInformation Fatal Error");
        log_.Extra(error != nullptr ? error : "");
    } else {
        if (result == 1) {
            log_.Warn("GetSysInformation Error");
            log_.Extra(std::string(error != nullptr ? error : "").substr(0, 2044));
        }
        if (settings_.debug != 0) {
            log_.Debug("XVSI System Information dll returned " + std::to_string(length) +
                       " bytes.");
        }
        // The limit applies to each send() call, not to the report as a whole.
        const timeval timeout{kSendSeconds, 0};
        setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // Sends length - 1 bytes, so a length of 5001 puts 5000 on the wire and a length of 0
        // sends nothing. send() may take only part, hence the loop. MSG_NOSIGNAL turns a peer that
        // has gone away into an error return instead of a SIGPIPE, which would by default end the
        // service.
        for (int sent = 0; sent < length - 1;) {
            const ssize_t wrote = send(connection, text + sent,
                                       static_cast<std::size_t>(length - 1 - sent), MSG_NOSIGNAL);
            if (wrote <= 0) {
                break;
            }
            sent += static_cast<int>(wrote);
        }
    }
    // Released only now because text and error are in use up to here; the handle goes last, since
    // both calls before it still need it.
    XVSI_FreeSysInformation(handle);
    XVSI_FreeErrorInformation(handle);
    XVSI_EndSysInformation(handle);
}

}  // namespace xvsissrv
