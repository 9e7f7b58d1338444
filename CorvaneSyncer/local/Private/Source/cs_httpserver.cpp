/*
 * Runs an HTTP server on localhost whose io_context is driven by one thread. Bind queues the first
 * accept, Start launches the thread and Stop joins it. An accepted connection goes round a loop of
 * callbacks: read the header, read the body, handle the request, write the reply, read again.
 * Requests under /syncer/ are worked on by the thread pool, which posts the reply back to the
 * server thread. The streams and connections_ have no lock, so they are touched only by handlers
 * running on that thread.
 */
#include "cs_httpserver.h"

#include "cs_requesthandler.h"
#include "cs_requestreading.h"
#include "cs_threadpool.h"

#include "logging/Logging.h"
#include "qz_peerowner.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "HttpServer";
// Limits the connections waiting in the kernel to be accepted, not the number open at once.
constexpr int kBacklog = 5;

// Uses the error_code form of remote_endpoint, because it is called while a connection is being
// closed: a peer that has already gone gives the placeholder address instead of an exception.
std::string PeerAddress(beast::tcp_stream& stream) {
    error_code ec;
    auto const peer = stream.socket().remote_endpoint(ec);
    return ec ? std::string("0.0.0.0") : peer.address().to_string();
}

}  // namespace

// State of one client, shared by the pending callbacks and connections_; the socket closes when
// the last share goes. Buffer and response must outlive the asynchronous operations that use them,
// which is why they live here.
struct HttpServer::Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    // Optional so that do_read can build a new parser for each request; a Beast parser serves one
    // message only.
    std::optional<LocalRequest::Parser> parser;
    LocalRequest::HeaderBlock header;
    RequestHandler::Request request;
    RequestHandler::Response response{http::status::ok, 11};
};

// acceptor_ is built on *ioc_, so ioc_ has to be constructed first. The default owner lookup can
// be replaced through SetPeerOwnerLookup.
HttpServer::HttpServer(int port, RequestHandler& requestHandler, ThreadPool& threadPool)
    : port_(port),
      ioc_(std::make_shared<net::io_context>()),
      acceptor_(*ioc_),
      requestHandler_(requestHandler),
      threadPool_(threadPool),
      peerOwner_(
          [](tcp::socket& socket) { return qz_platform::PeerOwnerUid(socket.native_handle()); }) {}

// The handlers hold a raw this, so the server thread must be joined before the members go.
HttpServer::~HttpServer() {
    Stop();
}

// Call before Start: the server thread reads the handler without a lock.
void HttpServer::SetApplicationStopHandler(StopHandler handler) {
    stopHandler_ = std::move(handler);
}

void HttpServer::SetPeerOwnerLookup(PeerOwner lookup) {
    peerOwner_ = std::move(lookup);
}

// Throws when resolving, opening or binding fails. It must come before Start, because the accept
// queued at its end is the work that keeps ioc_->run() from returning at once.
void HttpServer::Bind() {
    tcp::resolver resolver(*ioc_);
    auto const results = resolver.resolve("localhost", std::to_string(port_));
    // Only the first address is used: if localhost resolves to both IPv6 and IPv4, the server
    // listens on just one of them.
    Listen(results.begin()->endpoint());
    // Read back from the socket, since a port_ of 0 lets the system pick the port.
    boundPort_ = acceptor_.local_endpoint().port();
    LOG_LINE(1, "Bound to " << acceptor_.local_endpoint());
    AcceptConnections();
}

// Serves both the first bind and the rebuild after a failed accept. The option has to be set
// between open and bind to have an effect on the bind.
void HttpServer::Listen(tcp::endpoint const& endpoint) {
    acceptor_.open(endpoint.protocol());
    // Connections this agent closed sit in TIME_WAIT on its port for a minute; without reuse a
    // restarted agent (or a rebuilt acceptor) could not bind until they are gone. On Linux reuse
    // still refuses a port that another socket listens on, so a second agent fails as before.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(kBacklog);
}

tcp::endpoint HttpServer::LocalEndpoint() const {
    return acceptor_.local_endpoint();
}

// Works once per object: started_ is not reset by Stop, so a later Start does nothing.
void HttpServer::Start() {
    std::lock_guard const lock(lifecycleMutex_);
    if (started_) {
        return;
    }
    started_ = true;
    // Set before the thread exists, or Run could see false and leave its loop at once.
    running_ = true;
    serverThread_ = std::thread([this] { Run(); });
}

// Must not be called on the server thread, which cannot join itself. The mutex is held through the
// join, so a second caller waits and then finds nothing to join. Closing the acceptor and the
// connections takes away the pending work, which lets run() return.
void HttpServer::Stop() {
    std::lock_guard const lock(lifecycleMutex_);
    if (!serverThread_.joinable()) {
        return;
    }
    LOG_LINE(1, "Stopping");
    running_ = false;
    AsyncUnbind();
    AsyncCloseConnections();
    serverThread_.join();
}

// An exception thrown by a handler leaves ioc_->run(), and the loop enters it again, so the
// remaining handlers go on. A normal return means there is no work left, hence the break.
void HttpServer::Run() {
    while (running_) {
        try {
            ioc_->run();
            break;
        } catch (std::exception const& e) {
            LOG_LINE(1, "WARNING: unhandled exception in Run:" << e.what());
        } catch (...) {
            LOG_LINE(1, "WARNING: unhandled exception in Run");
        }
    }
    LOG_LINE(1, "Run stopped");
}

// Keeps one accept pending at a time; AcceptConnection queues the next.
void HttpServer::AcceptConnections() {
    acceptor_.async_accept(*ioc_, [this](error_code ec, tcp::socket socket) {
        AcceptConnection(ec, std::move(socket));
    });
}

// An aborted accept means the acceptor was closed, so the chain ends there. Any other outcome,
// including an exception from one connection, leads to the next accept as long as the acceptor is
// open.
void HttpServer::AcceptConnection(error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) {
        return;
    }
    error_code peerError;
    // Asked now because DoAcceptConnection may move or close the socket before the address is
    // logged.
    auto const peer = socket.remote_endpoint(peerError);
    try {
        DoAcceptConnection(ec, socket);
    } catch (boost::system::system_error const& e) {
        LOG_LINE(1, "Closing connection to " << peer << " : " << e.code().message() << " on line "
                                             << __LINE__ << " of file " << __FILE__);
    } catch (std::exception const& e) {
        LOG_LINE(1, "Closing connection to " << peer << " : " << e.what() << " on line " << __LINE__
                                             << " of file " << __FILE__);
    } catch (...) {
        LOG_LINE(1, "Closing connection to " << peer << " : "
                                             << "Unhandled exception on line " << __LINE__
                                             << " of file " << __FILE__);
    }
    // An acceptor that could not be rebuilt would fail every accept at once: rather stop.
    if (acceptor_.is_open()) {
        AcceptConnections();
    }
}

void HttpServer::DoAcceptConnection(error_code ec, tcp::socket& socket) {
    if (ec) {
        LOG_LINE(1, "Problem while accepting new connection: " << ec.message());
        // Read before close(), since a closed acceptor has no endpoint. Binding to the same one
        // keeps boundPort_ right even if the system chose the port.
        auto const endpoint = acceptor_.local_endpoint();
        acceptor_.close();
        Listen(endpoint);
        return;
    }
    error_code peerError;
    auto const peer = socket.remote_endpoint(peerError);
    if (!peerError) {
        LOG_LINE(1, "New connection from " << peer.address());
    }
    if (!IsOwnersPeer(socket)) {
        error_code ignored;
        socket.close(ignored);
        return;
    }
    socket.set_option(tcp::no_delay(true));
    socket.set_option(net::socket_base::keep_alive(true));
    auto connection = std::make_shared<Connection>(std::move(socket));
    // Registered so that AsyncCloseConnections can find it at shutdown.
    connections_.insert(connection);
    do_read(connection);
}

// Only the user who runs the agent may use it; the peer is on this machine, so the kernel's
// socket table names its owner.
bool HttpServer::IsOwnersPeer(tcp::socket& socket) {
    // An unknown owner is refused like a wrong one. With an agent running as user 1000, a socket
    // of user 1001 and one without a known owner both give false.
    auto const owner = peerOwner_(socket);
    if (owner && *owner == ::geteuid()) {
        return true;
    }
    error_code ignored;
    LOG_LINE(1, "Refused connection from "
                    << socket.remote_endpoint(ignored).address() << ": its socket belongs to "
                    << (owner ? "user " + std::to_string(*owner) : std::string("no known user")));
    return false;
}

// Starts a new request on the connection. The buffer is kept, because it may already hold the
// first bytes of the next request.
void HttpServer::do_read(ConnectionPtr const& connection) {
    connection->request = {};
    connection->parser.emplace();
    connection->header = {};
    ReadHeader(connection);
}

// Parse returns true while it needs more bytes. It is tried before the socket is read, so a header
// already in the buffer is handled without waiting for the peer.
void HttpServer::ReadHeader(ConnectionPtr const& connection) {
    error_code ec;
    if (!connection->header.Parse(*connection->parser, connection->buffer, ec)) {
        if (ec) {
            HandleRequest(connection, ec);
        } else {
            ReadBody(connection);
        }
        return;
    }
    // The 65536 caps a single read, not the whole header.
    auto const size = beast::read_size(connection->buffer, 65536);
    connection->stream.async_read_some(
        connection->buffer.prepare(size), [this, connection](error_code ec, std::size_t bytes) {
            connection->buffer.commit(bytes);
            // A peer that closes is judged by how far the parser has got: Ended supplies the code
            // used from here on.
            if (ec == net::error::eof) {
                ec = LocalRequest::HeaderBlock::Ended(*connection->parser);
            }
            if (ec) {
                HandleRequest(connection, ec);
            } else {
                ReadHeader(connection);
            }
        });
}

// Continues with the parser that already holds the header; body bytes that arrived with it are
// taken from the buffer first.
void HttpServer::ReadBody(ConnectionPtr const& connection) {
    http::async_read(connection->stream, connection->buffer, *connection->parser,
                     [this, connection](error_code ec, std::size_t) {
                         if (!ec) {
                             connection->request = connection->parser->release();
                         }
                         HandleRequest(connection, ec);
                     });
}

// The point where read results and failures meet: whatever DoHandleRequest throws ends this
// connection only. An aborted read comes from shutdown, which has dropped the connection itself.
void HttpServer::HandleRequest(ConnectionPtr const& connection, error_code ec) {
    if (ec == net::error::operation_aborted) {
        return;
    }
    try {
        DoHandleRequest(connection, ec);
    } catch (boost::system::system_error const& e) {
        CloseConnectionOnError(connection, e.code(), __LINE__, __FILE__);
    } catch (std::exception const& e) {
        CloseConnectionOnError(connection, e.what(), __LINE__, __FILE__);
    } catch (...) {
        CloseConnectionOnError(connection, "Unhandled exception", __LINE__, __FILE__);
    }
}

bool HttpServer::IsAdmitted(Connection const& connection) const {
    // Passes the port really bound, which differs from port_ when that is 0.
    return LocalRequest::IsAdmitted(connection.request, boundPort_);
}

void HttpServer::DoHandleRequest(ConnectionPtr const& connection, error_code ec) {
    if (ec) {
        // Caught in HandleRequest, which closes the connection without a reply.
        throw boost::system::system_error(ec, "DoHandleRequest");
    }
    auto const& request = connection->request;
    std::string_view const target = request.target();
    // Header values as owned text: an absent one is an empty view without data.
    LOG_LINE(10, request.method_string() << " " << target << " ("
                                         << std::string(request[http::field::user_agent]) << ")");
    auto& response = connection->response;
    response = RequestHandler::Response(http::status::ok, request.version());
    // Comes before the routing, so that the stop request is subject to it as well.
    if (!IsAdmitted(*connection)) {
        LOG_LINE(1, "Refused " << request.method_string() << " " << target << " for Host "
                               << std::string(request[http::field::host])
                               << ": a foreign name or a web page's request");
        response.result(http::status::forbidden);
        response.set(http::field::content_type, "text/plain");
        response.body() = "Forbidden";
        Reply(connection, true);
        return;
    }
    if (target.starts_with("/syncer/stop") && request.method() == http::verb::post) {
        LOG_LINE(1, "Received request to stop the syncer");
        Reply(connection);
        if (stopHandler_) {
            // Reply has only started the write, so the handler waits a second to let the answer
            // out. It needs a thread of its own because a handler that calls Stop would otherwise
            // join the thread it runs on. The copy keeps this thread independent of the server
            // object.
            std::thread([handler = stopHandler_] {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                handler();
            }).detach();
        }
        return;
    }
    if (target.starts_with("/syncer/")) {
        // Moves the work off the server thread, so other connections are served meanwhile. No read
        // or write is started on this connection until Reply, so the pool thread has the request
        // and response to itself.
        threadPool_.enqueue([this, connection] { HandleSyncRequest(connection); });
        return;
    }
    // Plain text: the echoed target is never rendered as a page.
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(target);
    Reply(connection);
}

// Runs on a pool thread. A failure replaces the response as a whole, so nothing half filled in is
// sent.
void HttpServer::HandleSyncRequest(ConnectionPtr const& connection) {
    auto& response = connection->response;
    response = RequestHandler::Response(http::status::ok, connection->request.version());
    try {
        requestHandler_.Handle(connection->request, response);
    } catch (std::exception const& e) {
        response = RequestHandler::Response(http::status::internal_server_error,
                                            connection->request.version());
        // The message may quote the request (a path); plain text keeps it from being a page.
        response.set(http::field::content_type, "text/plain");
        response.body() = e.what();
    } catch (...) {
        response = RequestHandler::Response(http::status::internal_server_error,
                                            connection->request.version());
    }
    // Reply has to run on the server thread, which owns the stream.
    net::post(*ioc_, [this, connection, keep = ioc_] { Reply(connection); });
}

// Call it after the body is set, since prepare_payload derives the length header from it. The
// connection stays open only if the client wants that and close is false.
void HttpServer::Reply(ConnectionPtr const& connection, bool close) {
    auto& response = connection->response;
    response.version(connection->request.version());
    response.set(http::field::server, "CorvaneSyncer");
    response.keep_alive(!close && connection->request.keep_alive());
    response.prepare_payload();
    // Asked after keep_alive and prepare_payload, as it depends on both. An HTTP/1.0 request
    // without keep-alive gives true, and on_write then ends the connection.
    bool const last = response.need_eof();
    http::async_write(
        connection->stream, response,
        [this, connection, last](error_code ec, std::size_t) { on_write(connection, ec, last); });
}

void HttpServer::on_write(ConnectionPtr const& connection, error_code ec, bool close) {
    if (ec == net::error::operation_aborted) {
        return;
    }
    if (ec) {
        CloseConnectionOnError(connection, ec, __LINE__, __FILE__);
        return;
    }
    if (close) {
        error_code ignored;
        // Tells the client that nothing follows the reply; the socket itself closes when the last
        // share of the connection goes.
        connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        connections_.erase(connection);
        return;
    }
    do_read(connection);
}

// Posted because Stop runs on another thread. The pending accept then completes as aborted and is
// not renewed.
void HttpServer::AsyncUnbind() {
    net::post(*ioc_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
    });
}

// Closing a socket makes its pending operations complete as aborted. Their handlers are queued
// rather than run inside this loop, so the set does not change while it is walked.
void HttpServer::AsyncCloseConnections() {
    net::post(*ioc_, [this] {
        for (auto const& connection : connections_) {
            error_code ignored;
            connection->stream.socket().close(ignored);
            connection->stream.cancel();
        }
        connections_.clear();
    });
}

// Sends no reply. Erasing drops only the set's share; the running callback holds another, so the
// reference stays valid until it returns.
void HttpServer::CloseConnectionOnError(ConnectionPtr const& connection, error_code ec, int line,
                                        char const* file) {
    LOG_LINE(10, "Closing connection to " << PeerAddress(connection->stream) << " : "
                                          << ec.message() << " on line " << line << " of file "
                                          << file);
    connections_.erase(connection);
}

// Same ending for exceptions that carry no error code.
void HttpServer::CloseConnectionOnError(ConnectionPtr const& connection, char const* text, int line,
                                        char const* file) {
    LOG_LINE(10, "Closing connection to " << PeerAddress(connection->stream) << " : " << text
                                          << " on line " << line << "  of file " << file);
    connections_.erase(connection);
}

}  // namespace CorvaneSyncer
