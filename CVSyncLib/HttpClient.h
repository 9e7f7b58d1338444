// Blocking HTTP/1.1 client of the sync agent's local interface (plain TCP on loopback). A caller
// hands it a finished request and waits; the network work runs on an I/O thread that belongs to
// the client, from its first request until it is cancelled or destroyed. One connection is kept
// between requests and closed after a quiet spell (30 s by default).
//
// A request is sent at most once: it is retried (up to three attempts in all) only when it never
// reached the agent, that is when the connection could not be made or a kept-alive connection
// was found closed before anything of the request was written. Once a byte has gone out, a
// failure is reported to the caller, so an operation such as a delete is never carried out twice.
// Time-outs are never retried.
#ifndef CVSYNCLIB_HTTPCLIENT_H
#define CVSYNCLIB_HTTPCLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace CVSyncLib {

class HttpClient {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    using ReplyParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

    static constexpr int kDefaultPort = 28560;
    static constexpr std::chrono::milliseconds kIdleClose{30000};

    // A negative port means GetDefaultSyncerPort(). Starts no thread, opens no connection.
    HttpClient(std::string host, int port, std::chrono::milliseconds idleClose = kIdleClose);
    // Cancels, so the I/O thread has ended before any member goes.
    ~HttpClient();
    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;

    // Sends the request exactly as built (no header added) and returns the first response of any
    // status. timeoutMs covers connect, write and read of one attempt; 0 or less waits forever.
    // Throws boost::system::system_error whose text begins with the failing step ("on_resolve",
    // "on_connect", "on_write", "on_read"), or std::runtime_error "Cancel is pending".
    Response send(Request const& request, int timeoutMs);
    // Aborts what is in flight and joins the I/O thread; the client stays usable. Never from the
    // I/O thread.
    void cancel();

    // CV_SYNCER_PORT read as atoi reads it; unset, 0, or outside 1-65535 gives defaultPort (a
    // value that is set but unusable is logged).
    static int RetrievePortFromEnv(int defaultPort);
    // RetrievePortFromEnv(kDefaultPort), read once per process.
    static int GetDefaultSyncerPort();

    int port() const { return port_; }

    // Sets the limits of a reply (8 KiB of header, 8 MiB of body); a reply beyond them fails the
    // read. The client reads every reply with such a parser.
    static void LimitReply(ReplyParser& parser);

  private:
    // What an attempt ended with, handed from the I/O thread to the sender.
    struct Outcome {
        std::optional<Response> response;
        boost::system::error_code error;
        char const* step = "";
        bool reachedAgent = false;  // a byte of the request was written
        bool cancelled = false;
        std::exception_ptr exception;  // escaped a step
    };

    void startAttempt(Request const& request, std::promise<Outcome>& promise, int timeoutMs);
    boost::system::error_code closedByPeer();
    void fail(boost::system::error_code ec, char const* step);
    void complete(Outcome outcome);
    void replaceStream();

    void service();
    void async_connect();
    void on_resolve(boost::system::error_code ec,
                    boost::asio::ip::tcp::resolver::results_type results);
    void on_connect(boost::system::error_code ec);
    void async_request();
    void on_write(boost::system::error_code ec, std::size_t bytes);
    void on_read(boost::system::error_code ec, std::size_t bytes);
    void startIdleTimer();
    void resetIdleTimer();
    void on_idle_timeout(boost::system::error_code ec);
    void stopOnIoThread();

    std::string const host_;
    int const port_;
    std::uint64_t const attempts_ = 3;
    std::chrono::milliseconds const idleClose_;
    boost::asio::io_context ioc_;
    boost::asio::steady_timer idleTimer_;
    boost::asio::ip::tcp::resolver resolver_;
    std::optional<boost::beast::tcp_stream> stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_serializer<boost::beast::http::string_body>>
        serializer_;
    std::optional<ReplyParser> parser_;
    // The current attempt, set on the I/O thread; it lives on the sender's stack.
    std::promise<Outcome>* promise_ = nullptr;
    bool reachedAgent_ = false;
    std::mutex sendMutex_;
    // Guards the thread object: a send starts the thread and hands it attempts while a cancel
    // from another thread may be joining it.
    std::mutex threadMutex_;
    std::thread ioThread_;
    std::atomic<bool> cancelFlag_{false};
};

}  // namespace CVSyncLib

#endif
