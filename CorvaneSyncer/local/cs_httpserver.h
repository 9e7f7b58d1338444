#pragma once
// The agent's HTTP/1.1 server on the loopback interface. One I/O thread of its own reads every
// request and writes every answer; requests below "/syncer/" are served by the request handler
// on the worker pool, while the server answers the stop request (POST "/syncer/stop", a prefix
// match) and every other target (404) itself. Requests are limited to a header block of 8192
// bytes, however it arrives, and 1 MiB of body; a request beyond them is closed without an answer.
// Every answer carries "Server: CorvaneSyncer", the request's HTTP version, its Content-Length
// and the request's keep-alive choice.
//
// Every program and web page of the machine can reach the port, so the server admits only
// connections whose peer socket belongs to the user running the agent (others are closed
// without an answer), and only requests addressed to the loopback names with the agent's port
// that carry no Origin and no cross-site Sec-Fetch-Site (others get 403).
//
// The worker pool must be stopped (its running tasks ended) before the server is destroyed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace CorvaneSyncer {

class RequestHandler;
class ThreadPool;

class HttpServer {
  public:
    using StopHandler = std::function<void()>;
    // The uid owning the peer socket of an accepted connection; nothing when it cannot be told.
    using PeerOwner = std::function<std::optional<unsigned>(boost::asio::ip::tcp::socket&)>;

    // Opens nothing.
    HttpServer(int port, RequestHandler& requestHandler, ThreadPool& threadPool);
    ~HttpServer();
    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    // Run a second after a stop request was answered, on a thread of its own.
    void SetApplicationStopHandler(StopHandler handler);
    // Replaces the kernel's socket table (tests); before Start.
    void SetPeerOwnerLookup(PeerOwner lookup);

    // Binds the first address of "localhost" at the port (address reuse on, backlog 5) and
    // starts accepting; connections wait in the backlog until Start. Throws the system error of
    // the step that failed.
    void Bind();
    // Starts the server thread; only the first call acts.
    void Start();
    // Stops accepting, closes every connection and joins the server thread; a second call, or one
    // before Start, does nothing. Not on the server thread.
    void Stop();

    // The bound address and port (after Bind).
    boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  private:
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    void Listen(boost::asio::ip::tcp::endpoint const& endpoint);
    void Run();
    void AcceptConnections();
    void AcceptConnection(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void DoAcceptConnection(boost::system::error_code ec, boost::asio::ip::tcp::socket& socket);
    bool IsOwnersPeer(boost::asio::ip::tcp::socket& socket);
    void do_read(ConnectionPtr const& connection);
    void ReadHeader(ConnectionPtr const& connection);
    void ReadBody(ConnectionPtr const& connection);
    void HandleRequest(ConnectionPtr const& connection, boost::system::error_code ec);
    void DoHandleRequest(ConnectionPtr const& connection, boost::system::error_code ec);
    bool IsAdmitted(Connection const& connection) const;
    void HandleSyncRequest(ConnectionPtr const& connection);
    void Reply(ConnectionPtr const& connection, bool close = false);
    void on_write(ConnectionPtr const& connection, boost::system::error_code ec, bool close);
    void AsyncUnbind();
    void AsyncCloseConnections();
    void CloseConnectionOnError(ConnectionPtr const& connection, boost::system::error_code ec,
                                int line, char const* file);
    void CloseConnectionOnError(ConnectionPtr const& connection, char const* text, int line,
                                char const* file);

    int port_;
    // Shared with the workers' hand-backs, so one that finishes after the server is gone posts
    // into a context that still exists (and never runs again).
    std::shared_ptr<boost::asio::io_context> ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::set<ConnectionPtr> connections_;
    RequestHandler& requestHandler_;
    ThreadPool& threadPool_;
    std::atomic<bool> running_{false};
    // Start and Stop come from different threads (the stop request stops the server from a
    // thread of its own, the program from the GUI thread), so the thread handle is guarded.
    std::mutex lifecycleMutex_;
    std::thread serverThread_;
    bool started_ = false;
    StopHandler stopHandler_;
    PeerOwner peerOwner_;
    unsigned short boundPort_ = 0;
};

}  // namespace CorvaneSyncer
