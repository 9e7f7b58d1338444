// A scripted endpoint of the messaging tunnel on loopback: TLS with a test certificate, one
// "POST /cv/rpc/<service>" per call on a kept-open connection. It records each request's head
// lines and unpacked dictionary and answers with the script's status, length header form and
// reply body. Connections are served one at a time on the server's own thread.
#ifndef CORVANE_TESTDOUBLE_TUNNEL_SERVER_H
#define CORVANE_TESTDOUBLE_TUNNEL_SERVER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "direct_server.h"
#include "qz_tsslsocket.h"

namespace corvane::testdouble {

struct TunnelReply {
    enum class Length { kNormal, kLowerCase, kNone };
    int status = 200;
    Length length = Length::kNormal;
    Reply reply;  // kValue, kFailure or kCompressed
};

struct TunnelRequest {
    std::vector<std::string> head;  // the lines before the empty one, without line ends
    QZ_TDict request;
};

class TunnelServer {
  public:
    using Script = std::function<TunnelReply(TunnelRequest const& request, int index)>;

    TunnelServer(std::string const& certificate, std::string const& key, Script script,
                 unsigned short port);
    ~TunnelServer();
    TunnelServer(TunnelServer const&) = delete;
    TunnelServer& operator=(TunnelServer const&) = delete;

    int Connections() const { return mConnections.load(); }
    std::vector<TunnelRequest> Requests() const;

  private:
    void Run();
    void Serve(QZ_TSSLSocket& connection);

    Script mScript;
    QZ_TSSLSocket mListener;
    std::atomic<bool> mStop{false};
    std::atomic<int> mConnections{0};
    int mCalls = 0;
    mutable std::mutex mMutex;
    std::vector<TunnelRequest> mRequests;
    std::thread mThread;
};

}  // namespace corvane::testdouble

#endif
