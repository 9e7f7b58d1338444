// The two servers of the service and the notice worker.
//
// Threads: the lookup thread (UDP, one datagram at a time), the information thread (TCP, all
// connections in one poll loop, one request at a time; a report keeps the others waiting) and
// the notice thread, which shows queued notices one after the other. Collections run under the
// collector mutex. Every connection is closed once its request is served or refused. Notices
// are capped: at most 16 waiting and at most one a second from each peer; the rest are dropped
// and logged.
#ifndef XVSISSRV_SERVICE_H
#define XVSISSRV_SERVICE_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "xvsissrv_config.h"
#include "xvsissrv_log.h"
#include "xvsissrv_notifier.h"
#include "xvsissrv_protocol.h"

namespace xvsissrv {

class NoticeQueue {
  public:
    static constexpr std::size_t kCapacity = 16;
    static constexpr std::chrono::seconds kPerPeer{1};

    NoticeQueue(Notifier& notifier, Log& log, int debug);
    ~NoticeQueue();
    NoticeQueue(const NoticeQueue&) = delete;
    NoticeQueue& operator=(const NoticeQueue&) = delete;

    // False when the notice is dropped (queue full, or this peer's last notice was less than a
    // second ago).
    bool Push(in_addr_t peer, Notice notice);

  private:
    void Run();

    Notifier& notifier_;
    Log& log_;
    const int debug_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Notice> queue_;
    std::map<in_addr_t, std::chrono::steady_clock::time_point> lastFromPeer_;
    bool stopping_ = false;
    std::thread worker_;
};

class Service {
  public:
    Service(const Settings& settings, Log& log, Notifier& notifier);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Each binds its socket before it returns; false (logged) when it cannot.
    bool StartLookupServer();
    bool StartInformationServer();
    void Stop();

    // The information port that lookup replies name (the bound one with dynamic ports).
    int InformationPort() const { return infoPort_.load(); }

  private:
    void LookupLoop();
    void InformationLoop();
    void AnswerLookup(const char* data, std::size_t size, const sockaddr_in& from);
    void ServeRequest(int connection, const sockaddr_in& peer);
    void SendReport(int connection);

    const Settings settings_;
    Log& log_;
    std::atomic<int> infoPort_;
    std::mutex collectorMutex_;
    NoticeQueue notices_;
    int stopPipe_[2] = {-1, -1};
    int lookupSocket_ = -1;
    int listenSocket_ = -1;
    std::thread lookupThread_;
    std::thread infoThread_;
};

}  // namespace xvsissrv

#endif
