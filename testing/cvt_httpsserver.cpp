/*
 * Accepts TLS connections on a loopback address and gives each a thread that reads requests in
 * turn and passes them to the handler registered for their method and path. The handler answers
 * through an Exchange that lives for one request, and the flags it leaves there tell serveRequests
 * whether the connection goes on. The server's mutex guards routes, hit counts, live sockets and
 * the thread list, and is not held while a handler runs. Stop wakes blocked calls by shutting
 * sockets down, then joins the threads.
 */
#include "cvt_httpsserver.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <stdexcept>
#include <sys/socket.h>

namespace CorvaneTest {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Reads into the buffer until it holds a whole request head, which is copied out without the
// empty line; false when the connection ends first.
bool readHead(Exchange::Stream& stream, boost::beast::flat_buffer& buffer, std::string& head) {
    constexpr std::string_view end = "\r\n\r\n";
    // The search starts from the front after each read, so an end mark split between two reads is
    // found. Nothing is consumed: the head, and whatever followed it, stays in the buffer for
    // read_header to parse.
    for (;;) {
        std::string_view const held(static_cast<char const*>(buffer.data().data()), buffer.size());
        if (auto const at = held.find(end); at != std::string_view::npos) {
            head.assign(held.substr(0, at));
            return true;
        }
        error_code ec;
        auto const n = stream.read_some(buffer.prepare(4096), ec);
        if (ec) {
            return false;
        }
        buffer.commit(n);
    }
}

std::string reason(unsigned status) {
    auto const text = http::obsolete_reason(static_cast<http::status>(status));
    return text.empty() ? "Status" : std::string(text);
}

}  // namespace

Exchange::Exchange(HttpsServer& server, Stream& stream, boost::beast::flat_buffer& buffer,
                   Parser& parser, std::string head)
    : server_(server), stream_(stream), buffer_(buffer), parser_(parser), head_(std::move(head)) {}

// Hands the body on in pieces of up to 65536 bytes, or discards it when piece is empty. Once the
// body is complete, another call returns 0. A failed read throws, which ends the connection in
// HttpsServer::serve.
std::uint64_t Exchange::ReadBody(std::function<void(char const*, std::size_t)> const& piece) {
    std::uint64_t total = 0;
    bodyRead_ = true;
    std::vector<char> chunk(65536);
    while (!parser_.is_done()) {
        parser_.get().body().data = chunk.data();
        parser_.get().body().size = chunk.size();
        error_code ec;
        http::read(stream_, buffer_, parser_, ec);
        // need_buffer only says that the chunk is full; the next round offers it again. The parser
        // leaves the unused space in size, so 65000 left over means 65536 - 65000 = 536 bytes
        // arrived.
        if (ec && ec != http::error::need_buffer) {
            throw boost::system::system_error(ec, "test server: reading the request body");
        }
        auto const n = chunk.size() - parser_.get().body().size;
        total += n;
        if (n > 0 && piece) {
            piece(chunk.data(), n);
        }
    }
    return total;
}

std::string Exchange::ReadBody() {
    std::string body;
    ReadBody([&](char const* p, std::size_t n) { body.append(p, n); });
    return body;
}

void Exchange::Respond(unsigned status, std::string const& body, bool close,
                       std::string const& extraHeaders) {
    // An unread body would be taken for the head of the next request on this connection.
    if (!bodyRead_) {
        ReadBody(nullptr);
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) {
        head += "Connection: close\r\n";
    }
    // Extra headers must bring their own line ends, because the empty line that closes the head
    // follows directly.
    head += extraHeaders + "\r\n";
    Write(head + body);
    if (close) {
        CloseTls();
    }
}

void Exchange::Write(std::string_view bytes) {
    if (!bodyRead_) {
        ReadBody(nullptr);
    }
    net::write(stream_, net::buffer(bytes.data(), bytes.size()));
}

// Ends TLS before closing, so the client sees an orderly end. Errors do not matter, as the client
// may have gone already; ended_ keeps serveRequests off the closed stream.
void Exchange::CloseTls() {
    error_code ignored;
    stream_.shutdown(ignored);
    stream_.next_layer().close(ignored);
    keepAlive_ = false;
    ended_ = true;
}

// Closes the TCP connection without the TLS closing message, so the client sees the stream break
// off.
void Exchange::Cut() {
    error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
    keepAlive_ = false;
    ended_ = true;
}

// Holds the request without an answer. The wait releases the server's mutex, so other connections
// go on.
void Exchange::StallUntilStopped() {
    std::unique_lock lock(server_.mutex_);
    server_.stopCondition_.wait(lock, [&] { return server_.stopping_.load(); });
    keepAlive_ = false;
}

bool Exchange::Stopping() const {
    return server_.stopping_;
}

HttpsServer::HttpsServer(TestPki const& pki, TestPki::Leaf certificate, std::string const& address,
                         unsigned short port)
    : address_(address), tls_(ssl::context::tls_server), acceptor_(ioc_) {
    auto const ip = net::ip::make_address(address);
    if (!ip.is_loopback()) {
        throw std::invalid_argument("test server: " + address + " is no loopback address");
    }
    auto const& files = pki.LeafFiles(certificate);
    tls_.use_certificate_chain_file(files.certificate.string());
    tls_.use_private_key_file(files.key.string(), ssl::context::pem);
    tcp::endpoint const endpoint(ip, port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // With port 0 the system picks a free port, so the real one is read back after the bind.
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpsServer::~HttpsServer() {
    Stop();
}

void HttpsServer::Route(http::verb method, std::string const& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(handler);
}

void HttpsServer::RoutePrefix(http::verb method, std::string const& prefix, Handler handler) {
    std::lock_guard lock(mutex_);
    prefixRoutes_[{method, prefix}] = std::move(handler);
}

// Called with the mutex held; returns a copy so the handler can run after the lock is gone. An
// exact route wins, then the longest prefix: "/cv/containers/x" goes to "/cv/containers/" rather
// than "/cv/". An empty Handler means no route.
Handler HttpsServer::find(http::verb method, std::string const& path) const {
    if (auto const it = routes_.find({method, path}); it != routes_.end()) {
        return it->second;
    }
    Handler const* best = nullptr;
    std::size_t bestLength = 0;
    for (auto const& [key, handler] : prefixRoutes_) {
        if (key.first == method && path.rfind(key.second, 0) == 0 &&
            (best == nullptr || key.second.size() > bestLength)) {
            best = &handler;
            bestLength = key.second.size();
        }
    }
    return best == nullptr ? Handler() : *best;
}

std::size_t HttpsServer::Hits(http::verb method, std::string const& path) const {
    std::lock_guard lock(mutex_);
    auto const it = hits_.find({method, path});
    return it == hits_.end() ? 0 : it->second;
}

// Only the first call does the work. It must not come from a handler, whose thread would then have
// to join itself.
void HttpsServer::Stop() {
    if (stopping_.exchange(true)) {
        return;
    }
    {
        // stopping_ is already set, so a stalled exchange either sees it or is waiting by the time
        // this lock is granted, and the notify reaches it.
        std::lock_guard lock(mutex_);
        stopCondition_.notify_all();
        // Wakes the blocked accept and every blocked read or write.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        for (int const fd : liveSockets_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // The accept thread goes first, since it adds to connectionThreads_. The list is then swapped
    // out and joined without the lock, which ending connections need to remove their socket.
    acceptThread_.join();
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(connectionThreads_);
    }
    for (auto& t : threads) {
        t.join();
    }
    error_code ignored;
    acceptor_.close(ignored);
}

void HttpsServer::acceptLoop() {
    while (!stopping_) {
        tcp::socket socket(ioc_);
        error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) {
            continue;
        }
        ++connections_;
        // Answers go out at once, not after the client's delayed acknowledgement.
        socket.set_option(tcp::no_delay(true), ec);
        std::lock_guard lock(mutex_);
        liveSockets_.insert(socket.native_handle());
        connectionThreads_.emplace_back(
            [this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
}

void HttpsServer::serve(tcp::socket socket) {
    // Taken now, because the socket is moved into the stream below.
    int const fd = socket.native_handle();
    if (resetHandshakes_) {
        // Take the client's hello, then reset: the handshake fails on the client's side.
        char hello[512];
        error_code ec;
        socket.read_some(net::buffer(hello), ec);
        // A linger time of zero makes the close at the end of this function send a reset instead
        // of an orderly end.
        socket.set_option(net::socket_base::linger(true, 0), ec);
    } else {
        Exchange::Stream stream(std::move(socket), tls_);
        error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (!ec) {
            ++handshakes_;
            try {
                serveRequests(stream);
            } catch (std::exception const&) {
                // The client went away or broke the protocol: the connection ends.
            }
        }
        std::lock_guard lock(mutex_);
        liveSockets_.erase(fd);
        return;  // the stream closes the socket
    }
    std::lock_guard lock(mutex_);
    liveSockets_.erase(fd);
}

void HttpsServer::serveRequests(Exchange::Stream& stream) {
    // Kept for the whole connection, because a read may bring in the start of the next request; a
    // parser handles one message and is new each time.
    boost::beast::flat_buffer buffer;
    while (!stopping_) {
        Exchange::Parser parser;
        parser.body_limit(boost::none);
        // The head is kept as it arrived: the parsed fields lose spacing and line ends.
        error_code ec;
        std::string head;
        if (!readHead(stream, buffer, head)) {
            return;
        }
        http::read_header(stream, buffer, parser, ec);
        if (ec) {
            return;
        }
        std::string target(parser.get().target());
        std::string const path = target.substr(0, target.find('?'));
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            // Counted before the handler runs, under the path without its query, and also when no
            // route matches.
            ++hits_[{parser.get().method(), path}];
            handler = find(parser.get().method(), path);
        }
        Exchange exchange(*this, stream, buffer, parser, std::move(head));
        if (handler) {
            handler(exchange);
        } else {
            exchange.Respond(404, "no route for " + path);
        }
        if (exchange.ended_) {
            return;
        }
        if (!exchange.bodyRead_) {
            exchange.ReadBody(nullptr);
        }
        if (!exchange.keepAlive_) {
            exchange.CloseTls();
            return;
        }
    }
}

}  // namespace CorvaneTest
