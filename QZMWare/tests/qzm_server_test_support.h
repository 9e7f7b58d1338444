// What the server tests share: a private network for the fixed ports, a server that records
// its debug lines and runs on a thread of its own, and a raw client that speaks frames.
#ifndef QZM_SERVER_TEST_SUPPORT_H
#define QZM_SERVER_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qzm_init.h"
#include "Private/Source/qzm_tserverimpl.h"
#include "qzm_tserver.h"
#include "qzm_wire.h"
#include "qz_private_network.h"

namespace qzm_test {

using qz_test::EnterPrivateNetwork;

// A server that keeps its debug lines for the test to read.
class RecordingServer : public QZM_TServer {
  public:
    using QZM_TServer::DBG_Type;

    void DBG_Type(char const* text) const override {
        std::lock_guard const lock(mLinesMutex);
        mLines.emplace_back(text == nullptr ? "" : text);
    }

    std::vector<std::string> Lines() const {
        std::lock_guard const lock(mLinesMutex);
        return mLines;
    }

    bool Saw(std::string const& part) const {
        for (std::string const& line : Lines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Waits up to a second for a line holding part (lines come from the I/O thread).
    bool WaitFor(std::string const& part) const {
        for (int i = 0; i < 200; ++i) {
            if (Saw(part)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

  private:
    mutable std::mutex mLinesMutex;
    mutable std::vector<std::string> mLines;
};

class RawClient;

// Runs a bound, unnamed server's EventLoop on a thread until the object goes.
class ServerThread {
  public:
    // Returns once the server has greeted a first client, so its I/O loop runs.
    explicit ServerThread(QZM_TServer& server);
    ~ServerThread() {
        mServer.Impl().Shutdown();
        mThread.join();
    }
    ServerThread(ServerThread const&) = delete;
    ServerThread& operator=(ServerThread const&) = delete;

  private:
    QZM_TServer& mServer;
    std::thread mThread;
};

// A plain TCP client on 127.0.0.1 that writes any bytes and reads frames.
class RawClient {
  public:
    explicit RawClient(unsigned short port) {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mConnected = ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(mFd); }
    RawClient(RawClient const&) = delete;
    RawClient& operator=(RawClient const&) = delete;

    bool Connected() const { return mConnected; }
    int Fd() const { return mFd; }

    bool Send(void const* data, std::size_t size) const {
        auto const* bytes = static_cast<unsigned char const*>(data);
        while (size > 0) {
            ssize_t const n = ::send(mFd, bytes, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Send(std::string const& bytes) const { return Send(bytes.data(), bytes.size()); }

    void SendRequest(QZ_TDict const& request) const {
        QZ_TMemoryStream buffer;
        QZ_TDataStream packer(buffer);
        QZM_BeginFrame(buffer, packer);
        packer << request;
        QZM_EndFrame(buffer);
        Send(buffer.Data(), buffer.Size());
    }

    // Exactly size bytes, or fewer when the peer closes or nothing comes within the wait.
    std::string Receive(std::size_t size, int waitMs = 5000) const {
        std::string bytes;
        while (bytes.size() < size) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0) {
                break;
            }
            char chunk[65536];
            std::size_t const want = std::min(sizeof chunk, size - bytes.size());
            ssize_t const n = ::recv(mFd, chunk, want, 0);
            if (n <= 0) {
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    // One whole frame (length field included); empty when none arrives.
    std::string ReceiveFrame(int waitMs = 5000) const {
        std::string head = Receive(4, waitMs);
        if (head.size() < 4) {
            return {};
        }
        auto const* b = reinterpret_cast<unsigned char const*>(head.data());
        std::size_t const length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                                   (std::size_t{b[2]} << 8) | std::size_t{b[3]};
        std::string body = Receive(length, waitMs);
        return body.size() == length ? head + body : std::string();
    }

    // True when the server closed the connection (end of stream within the wait).
    bool ClosedByPeer(int waitMs = 5000) const {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) {
            return false;
        }
        char byte = 0;
        return ::recv(mFd, &byte, 1, 0) == 0;
    }

  private:
    int mFd = -1;
    bool mConnected = false;
};

inline ServerThread::ServerThread(QZM_TServer& server) : mServer(server) {
    mServer.SetTimeOut(0);
    mThread = std::thread([this] { mServer.EventLoop(); });
    RawClient probe(mServer.Port());
    probe.ReceiveFrame();
}

// Decodes a reply frame; true for success.
inline bool DecodeReplyFrame(std::string const& frame, QZ_TAny& value) {
    QZ_TMemoryStream buffer;
    buffer.Write(frame.data() + 4, static_cast<std::uint32_t>(frame.size() - 4));
    buffer.Seek(0);
    QZ_TDataStream packer(buffer);
    return QZM_DecodeReply(buffer, packer, value);
}

inline QZ_TDict Request(char const* method) {
    QZ_TDict request;
    request.Add("M", QZ_TAny(QZ_TString(method)));
    return request;
}

}  // namespace qzm_test

#endif
