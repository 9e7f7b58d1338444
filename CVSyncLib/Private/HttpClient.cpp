/*
 * Sends HTTP requests one at a time over a kept connection, with the network work done on one I/O
 * thread that the first request starts. send() posts an attempt to that thread and blocks on a
 * future; the handlers carry it from startAttempt() through resolve, connect, write and read to
 * complete() or fail(), which hand the outcome back. sendMutex_ puts the requests in a row, while
 * threadMutex_ guards the start, the hand-over and the end of the thread. A pending wait on the
 * idle timer keeps the thread alive between requests until cancel() lets it run out of work and
 * joins it.
 */
#include "CVSyncLib/HttpClient.h"

#include "logging/Logging.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace CVSyncLib {
namespace {

const char* const MODULE = "HttpClient";

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint64_t kBodyLimit = 8388608;  // 8 MiB
constexpr std::uint32_t kHeaderLimit = 8192;

// Beast reports its own code when the stream's deadline passes; the system's code comes when the
// network itself gives up.
bool isTimeout(error_code const& ec) {
    return ec == beast::error::timeout || ec == net::error::timed_out;
}

}  // namespace

// A negative port selects the default from the environment; 0 is not negative and stays as given.
HttpClient::HttpClient(std::string host, int port, std::chrono::milliseconds idleClose)
    : host_(std::move(host)),
      port_(port < 0 ? GetDefaultSyncerPort() : port),
      idleClose_(idleClose),
      idleTimer_(ioc_),
      resolver_(ioc_) {
    stream_.emplace(ioc_);
}

HttpClient::~HttpClient() {
    cancel();
}

int HttpClient::RetrievePortFromEnv(int defaultPort) {
    char const* const text = std::getenv("CV_SYNCER_PORT");
    if (text == nullptr) {
        return defaultPort;
    }
    // atoi's reading (leading blanks, a sign, digits up to the first other character), with an
    // overflow saturated instead of undefined.
    long const value = std::strtol(text, nullptr, 10);
    // For example "8080x" gives 8080, while "abc" gives 0 and an overflowing number saturates, so
    // both of these fall back to the default.
    if (value < 1 || value > 65535) {
        LOG_LINE(
            1, "CV_SYNCER_PORT \"" << text << "\" names no port (1-65535): using " << defaultPort);
        return defaultPort;
    }
    return static_cast<int>(value);
}

// A reply beyond either limit ends the read with an error, which on_read() passes to fail(); the
// request was written by then, so send() does not repeat it.
void HttpClient::LimitReply(ReplyParser& parser) {
    parser.body_limit(kBodyLimit);
    parser.header_limit(kHeaderLimit);
}

int HttpClient::GetDefaultSyncerPort() {
    // Read once per process: a later change of the variable has no effect.
    static int const DEFAULT_SYNCER_PORT = RetrievePortFromEnv(kDefaultPort);
    return DEFAULT_SYNCER_PORT;
}

HttpClient::Response HttpClient::send(Request const& request, int timeoutMs) {
    if (cancelFlag_.load()) {
        throw std::runtime_error("Cancel is pending");
    }
    std::lock_guard sendLock(sendMutex_);
    for (std::uint64_t n = 1;; ++n) {
        LOG_LINE(20, "Attempt:" << n << " " << request.method_string() << " " << host_ << " "
                                << request.target());
        std::promise<Outcome> promise;
        std::future<Outcome> future = promise.get_future();
        auto const started = std::chrono::system_clock::now();
        {
            // cancel() holds the same lock until it has joined, so an attempt is handed over
            // either before the stop is posted or after the thread has ended.
            std::lock_guard threadLock(threadMutex_);
            if (!ioThread_.joinable()) {
                if (n > 1) {
                    // A cancel ended the I/O thread between two attempts.
                    throw boost::system::system_error(net::error::operation_aborted, "Cancel");
                }
                // A run() that ran out of work leaves the context stopped; without restart() the
                // new thread would return at once and the future would never become ready.
                if (ioc_.stopped()) {
                    ioc_.restart();
                }
                // No I/O thread exists yet, so the timer may be touched from here. The work is
                // queued before the thread starts because run() returns as soon as it finds none.
                resetIdleTimer();
                net::post(ioc_, [this, &request, &promise, timeoutMs] {
                    startAttempt(request, promise, timeoutMs);
                });
                ioThread_ = std::thread([this] { service(); });
            } else {
                // One hand-over per attempt: each wakes the I/O thread.
                net::post(ioc_, [this, &request, &promise, timeoutMs, first = n == 1] {
                    if (first) {
                        resetIdleTimer();
                    }
                    startAttempt(request, promise, timeoutMs);
                });
            }
        }
        // The posted handler refers to request and promise on this stack, which holds because the
        // sender stays here until the promise is fulfilled. threadMutex_ is free by now, so
        // cancel() can get in.
        Outcome outcome = future.get();
        if (outcome.exception) {
            std::rethrow_exception(outcome.exception);
        }
        if (outcome.response) {
            auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now() - started)
                                .count();
            LOG_LINE(10, request.method_string()
                             << " " << host_ << " " << request.target() << " in " << ms << " ms");
            // on_read started the idle timer on the I/O thread, which was awake anyway.
            return std::move(*outcome.response);
        }
        boost::system::system_error const error(outcome.error, outcome.step);
        if (isTimeout(outcome.error) || outcome.cancelled ||
            outcome.error == net::error::operation_aborted) {
            throw error;
        }
        // Once a byte was written the agent may have acted on the request, so a DELETE, say, is
        // not sent twice. Otherwise the loop goes on: with attempts_ at 3, the third failure
        // throws.
        if (outcome.reachedAgent || n >= attempts_) {
            net::post(ioc_, [this] { startIdleTimer(); });
            throw error;
        }
        LOG_LINE(20, "Http request failed:" << error.what());
    }
}

void HttpClient::cancel() {
    std::lock_guard threadLock(threadMutex_);
    if (!ioThread_.joinable()) {
        return;
    }
    net::post(ioc_, [this] { stopOnIoThread(); });
    ioThread_.join();
    cancelFlag_.store(false);
}

void HttpClient::stopOnIoThread() {
    if (!stream_) {
        return;
    }
    LOG_LINE(10, "Cancel");
    // Set before the socket is closed, so that the aborted handlers report a cancel and the idle
    // timer is not armed again. With no work left, run() returns and the join in cancel() ends.
    cancelFlag_.store(true);
    idleTimer_.cancel();
    resolver_.cancel();
    error_code ignored;
    stream_->socket().close(ignored);
    stream_->expires_never();
}

// ---- Steps on the I/O thread ------------------------------------------------------------------

void HttpClient::service() {
    std::size_t handlers = 0;
    for (;;) {
        try {
            // An exception from a handler leaves run() without stopping the context, so it can be
            // called again. Handlers of a run that threw are missing from the count.
            handlers += ioc_.run();
            break;
        } catch (std::exception const& e) {
            LOG_LINE(1, "ERROR: Exception in service method :" << e.what());
            // The sender waits on this attempt: it gets the exception instead of a hang.
            if (promise_ != nullptr) {
                Outcome outcome;
                outcome.exception = std::current_exception();
                complete(std::move(outcome));
            }
            replaceStream();
        }
    }
    LOG_LINE(10,
             "IOContextThread has finished after processing " << handlers << " async operations");
}

void HttpClient::startAttempt(Request const& request, std::promise<Outcome>& promise,
                              int timeoutMs) {
    promise_ = &promise;
    reachedAgent_ = false;
    // Bytes left over from an earlier reply would be parsed as the start of this one. The parser
    // and serializer each serve one message, so they are built anew.
    buffer_.consume(buffer_.size());
    serializer_.emplace(request);
    parser_.emplace();
    LimitReply(*parser_);
    // One deadline spans connect, write and read; a retry gets a fresh one. Zero or less means no
    // limit.
    if (timeoutMs > 0) {
        stream_->expires_after(std::chrono::milliseconds(timeoutMs));
    } else {
        stream_->expires_never();
    }
    if (!stream_->socket().is_open()) {
        async_connect();
        return;
    }
    // The agent may have closed the kept connection while it was idle. Found before anything is
    // written, the request has not reached it and may go out again on a new connection.
    if (error_code const closed = closedByPeer()) {
        fail(closed, "on_write");
        return;
    }
    async_request();
}

error_code HttpClient::closedByPeer() {
    char byte = 0;
    // MSG_PEEK leaves a waiting byte in place and MSG_DONTWAIT keeps the I/O thread from blocking;
    // a quiet, open connection gives EAGAIN.
    ssize_t const got =
        ::recv(stream_->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) {
        return net::error::eof;
    }
    if (got > 0) {
        // Bytes nobody asked for: the connection is out of step and cannot carry a request.
        return net::error::connection_reset;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return {};
    }
    return error_code(errno, boost::system::system_category());
}

void HttpClient::async_connect() {
    resolver_.async_resolve(host_, std::to_string(port_),
                            [this](error_code ec, tcp::resolver::results_type results) {
                                on_resolve(ec, std::move(results));
                            });
}

void HttpClient::on_resolve(error_code ec, tcp::resolver::results_type results) {
    if (ec) {
        fail(ec, "on_resolve");
        return;
    }
    stream_->async_connect(
        results, [this](error_code connectEc, tcp::endpoint const&) { on_connect(connectEc); });
}

void HttpClient::on_connect(error_code ec) {
    if (ec) {
        fail(ec, "on_connect");
        return;
    }
    error_code ignored;
    stream_->socket().set_option(tcp::no_delay(true), ignored);
    async_request();
}

void HttpClient::async_request() {
    http::async_write(*stream_, *serializer_,
                      [this](error_code ec, std::size_t bytes) { on_write(ec, bytes); });
}

void HttpClient::on_write(error_code ec, std::size_t bytes) {
    // A partial write that ends in an error counts as well.
    reachedAgent_ = bytes > 0;
    if (ec) {
        fail(ec, "on_write");
        return;
    }
    http::async_read(*stream_, buffer_, *parser_,
                     [this](error_code readEc, std::size_t read) { on_read(readEc, read); });
}

void HttpClient::on_read(error_code ec, std::size_t) {
    if (ec) {
        fail(ec, "on_read");
        return;
    }
    bool const keep = parser_->keep_alive() && !parser_->need_eof();
    Outcome outcome;
    outcome.response = parser_->release();
    // The serializer refers to the sender's request, so it goes before complete() lets the sender
    // return.
    serializer_.reset();
    complete(std::move(outcome));
    startIdleTimer();
    if (!keep) {
        // The answer is delivered; a failed shutdown only means the next request connects anew.
        error_code shutdownEc;
        stream_->socket().shutdown(tcp::socket::shutdown_both, shutdownEc);
        if (shutdownEc) {
            LOG_LINE(20, "Shutdown of a closed connection failed:" << shutdownEc.message());
        }
        replaceStream();
    }
}

void HttpClient::fail(error_code ec, char const* step) {
    Outcome outcome;
    outcome.error = ec;
    outcome.step = step;
    outcome.reachedAgent = reachedAgent_;
    outcome.cancelled = cancelFlag_.load();
    serializer_.reset();
    // The new stream has no open socket, which makes the next startAttempt() connect anew.
    replaceStream();
    complete(std::move(outcome));
}

void HttpClient::complete(Outcome outcome) {
    // When service() has already passed on an exception, a handler aborted by the stream's
    // replacement can still arrive here.
    if (promise_ == nullptr) {
        return;
    }
    // The promise lives on the sender's stack: once it is fulfilled the sender may return.
    std::promise<Outcome>* const promise = std::exchange(promise_, nullptr);
    promise->set_value(std::move(outcome));
}

void HttpClient::replaceStream() {
    stream_.emplace(ioc_);
}

void HttpClient::startIdleTimer() {
    if (cancelFlag_.load()) {
        return;
    }
    idleTimer_.expires_after(idleClose_);
    idleTimer_.async_wait([this](error_code ec) { on_idle_timeout(ec); });
}

void HttpClient::resetIdleTimer() {
    if (cancelFlag_.load()) {
        return;
    }
    // A wait that never comes due still counts as work, so run() does not return between requests.
    // Moving the expiry ends the earlier wait with operation_aborted, which on_idle_timeout()
    // ignores.
    idleTimer_.expires_at(net::steady_timer::time_point::max());
    idleTimer_.async_wait([this](error_code ec) { on_idle_timeout(ec); });
}

void HttpClient::on_idle_timeout(error_code ec) {
    if (ec == net::error::operation_aborted || cancelFlag_.load()) {
        return;
    }
    LOG_LINE(10, "Closing idle connection");
    error_code ignored;
    stream_->socket().close(ignored);
    stream_->expires_never();
    // Without a new wait the context would run dry and the thread would end while ioThread_ stays
    // joinable, so send() would post to a context that nobody runs.
    resetIdleTimer();
}

}  // namespace CVSyncLib
