// The messaging tunnel on the test double's HTTPS server: "POST /cv/rpc/<service>" for any
// service. Each call's head lines (as they arrived) and unpacked request dictionary are recorded,
// then the test's script says what goes back: the status, the form of the length header and a
// `Reply` (value, failure, compressed, a drop after some bytes of the response, raw bytes),
// after the reply's delay.
#ifndef CORVANE_TESTDOUBLE_TUNNEL_ROUTE_H
#define CORVANE_TESTDOUBLE_TUNNEL_ROUTE_H

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cvt_httpsserver.h"
#include "cvt_testpki.h"
#include "direct_server.h"

namespace corvane::testdouble {

struct TunnelReply {
    enum class Length {
        kNormal,     // "Content-Length: n"
        kLowerCase,  // "content-length:n"
        kNone,       // no length: the body ends with the connection
    };
    int status = 200;
    Length length = Length::kNormal;
    // kDrop sends the first bytes of the response (head and a plain reply of its value), then
    // cuts the connection; kRaw bytes replace the whole response.
    Reply reply;
};

struct TunnelRequest {
    std::string service;
    std::vector<std::string> head;  // the request line and header lines, without line ends
    QZ_TDict request;
};

// The test certificates of the process, made at the first call; null when the openssl command
// could not make them.
inline CorvaneTest::TestPki const* Pki() {
    static std::unique_ptr<CorvaneTest::TestPki> const pki = [] {
        try {
            return std::make_unique<CorvaneTest::TestPki>();
        } catch (std::runtime_error const&) {
            return std::unique_ptr<CorvaneTest::TestPki>();
        }
    }();
    return pki.get();
}

// The HTTP response bytes for a script's answer (not for kRaw).
std::string TunnelResponse(TunnelReply const& answer);

class TunnelRoute {
  public:
    // index counts the script's calls from 0, over all connections.
    using Script = std::function<TunnelReply(TunnelRequest const& request, int index)>;

    // Registers the route on the server; the route lives as long as the server needs it.
    TunnelRoute(CorvaneTest::HttpsServer& server, Script script);

    std::vector<TunnelRequest> Requests() const;

  private:
    struct State;
    std::shared_ptr<State> mState;
};

}  // namespace corvane::testdouble

#endif
