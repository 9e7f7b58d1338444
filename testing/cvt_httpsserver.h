#pragma once
// A scripted HTTPS server on a loopback address: tests register routes (method and path) whose
// handlers answer through an Exchange, which also offers the faults a client must survive. Every
// connection runs on a thread of its own; the server counts connections, TLS handshakes and the
// requests that reached each route, so a test sees every attempt a client made.

#include "cvt_testpki.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace CorvaneTest {

namespace http = boost::beast::http;

class HttpsServer;

// One request on its connection, for the handler of its route.
class Exchange {
  public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    using Parser = http::request_parser<http::buffer_body>;

    Exchange(HttpsServer& server, Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
             std::string head);

    http::request_header<> const& Request() const { return parser_.get(); }
    // The request line and header lines as they arrived, up to the empty line (excluded).
    std::string const& Head() const { return head_; }

    // The request body, whole, or piece by piece; either returns the body's length.
    std::string ReadBody();
    std::uint64_t ReadBody(std::function<void(char const*, std::size_t)> const& piece);

    // A complete answer with Content-Length; close ends the connection after it.
    void Respond(unsigned status, std::string const& body, bool close = false,
                 std::string const& extraHeaders = "");
    // Raw bytes of a hand-made answer (status line, headers, framing and body).
    void Write(std::string_view bytes);
    // After raw writes: the TLS close, then the end of the connection.
    void CloseTls();
    // Drops the connection without a TLS close, as a crash or a cut cable would.
    void Cut();
    // Answers nothing until the server stops.
    void StallUntilStopped();
    // Whether the server is stopping (slow handlers look at it between pieces).
    bool Stopping() const;

  private:
    friend class HttpsServer;

    HttpsServer& server_;
    Stream& stream_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    std::string head_;
    bool bodyRead_ = false;
    bool keepAlive_ = true;
    bool ended_ = false;
};

using Handler = std::function<void(Exchange&)>;

class HttpsServer {
  public:
    // Binds a loopback address only (any other is refused); port 0 takes a free one.
    explicit HttpsServer(TestPki const& pki, TestPki::Leaf certificate = TestPki::Leaf::Good,
                         std::string const& address = "127.0.0.1", unsigned short port = 0);
    ~HttpsServer();
    HttpsServer(HttpsServer const&) = delete;
    HttpsServer& operator=(HttpsServer const&) = delete;

    // The path is matched without the query; a request without a route is answered 404.
    void Route(http::verb method, std::string const& path, Handler handler);
    // A route for every path that starts with the prefix; an exact route wins, then the
    // longest prefix.
    void RoutePrefix(http::verb method, std::string const& prefix, Handler handler);
    unsigned short Port() const { return port_; }
    std::string const& Address() const { return address_; }

    std::size_t Hits(http::verb method, std::string const& path) const;
    std::size_t Connections() const { return connections_; }
    std::size_t Handshakes() const { return handshakes_; }

    // Fault of the whole server: every connection is reset during its TLS handshake.
    void ResetHandshakes(bool on) { resetHandshakes_ = on; }

    void Stop();

  private:
    friend class Exchange;

    void acceptLoop();
    void serve(boost::asio::ip::tcp::socket socket);
    void serveRequests(Exchange::Stream& stream);
    Handler find(http::verb method, std::string const& path) const;

    std::string address_;
    unsigned short port_ = 0;
    boost::asio::io_context ioc_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stopCondition_;
    std::map<std::pair<http::verb, std::string>, Handler> routes_;
    std::map<std::pair<http::verb, std::string>, Handler> prefixRoutes_;
    std::map<std::pair<http::verb, std::string>, std::size_t> hits_;
    std::set<int> liveSockets_;
    std::list<std::thread> connectionThreads_;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> resetHandshakes_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> handshakes_{0};
};

}  // namespace CorvaneTest
