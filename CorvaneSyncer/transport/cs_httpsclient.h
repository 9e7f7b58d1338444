#pragma once
// HTTP/1.1 client for one server host and port over TLS. Every transfer runs on the calling
// thread through the client's own I/O context, one at a time; the connection is kept between
// transfers, and a failed attempt is repeated up to five times, except failures to resolve or
// connect and time-outs, which are never repeated.

#include "cs_httperrors.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional/optional.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace CorvaneSyncer {

// The body of an upload: a file opened and sized like Beast's file body, which reads and hands
// out 4 KiB at a time; this one takes 128 KiB per read, so the file is read in few calls and
// the TLS layer can fill whole records.
struct UploadFileBody {
    using value_type = boost::beast::http::file_body::value_type;

    static std::uint64_t size(value_type const& body) { return body.size(); }

    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;
        static constexpr std::size_t kPiece = 131072;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& body)
            : body_(body), remain_(body.size()) {}

        void init(boost::system::error_code& ec) {
            buffer_ = std::make_unique<char[]>(kPiece);
            ec = {};
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec);

      private:
        value_type& body_;
        std::uint64_t remain_;
        std::unique_ptr<char[]> buffer_;
    };
};

class HttpsClient {
  public:
    using StringRequest = boost::beast::http::request<boost::beast::http::string_body>;
    using StringResponse = boost::beast::http::response<boost::beast::http::string_body>;
    using FileRequest = boost::beast::http::request<UploadFileBody>;
    using ProgressReporter = std::function<void(SyncProgress const&)>;

    // Makes no network call: the first transfer connects.
    HttpsClient(std::string host, int port);
    // Closes the connection without a TLS shutdown.
    ~HttpsClient();
    HttpsClient(HttpsClient const&) = delete;
    HttpsClient& operator=(HttpsClient const&) = delete;

    // An empty reporter switches reporting off. Not during a transfer.
    void SetProgressReporter(ProgressReporter reporter);

    // A request with a text answer (capped at 8 MiB); no progress reports.
    StringResponse send(StringRequest const& request, int timeoutMs);
    // Writes the answer body of any status into the target (creating its folders) and returns
    // the status. An answer cut short is an error, never a status.
    unsigned download(StringRequest const& request, boost::filesystem::path const& target,
                      std::string const& progressPath, int timeoutMs);
    // Sends the file as the request body (the client opens it and sets Content-Length).
    StringResponse upload(FileRequest& request, boost::filesystem::path const& file,
                          std::uint64_t& bytesSent, int timeoutMs);

  private:
    enum class Kind { Send, Download, Upload };
    using Stream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

    template <class Message>
    void transfer(Kind kind, Message const& request, int timeoutMs);
    void prepareAttempt();
    void closeFiles();
    void replaceStream();
    void reportFailure();

    void run();
    void async_connect();
    void on_resolve(boost::system::error_code ec,
                    boost::asio::ip::tcp::resolver::results_type results);
    void on_connect(boost::system::error_code ec);
    void on_handshake(boost::system::error_code ec);
    void async_request();
    void on_write(boost::system::error_code ec, std::size_t bytes);
    void on_write_header(boost::system::error_code ec, std::size_t bytes);
    void on_write_some(boost::system::error_code ec, std::size_t bytes);
    void write_next();
    void on_read(boost::system::error_code ec, std::size_t bytes);
    void on_read_header(boost::system::error_code ec, std::size_t bytes);
    void on_read_some(boost::system::error_code ec, std::size_t bytes);
    void finish_read(bool keepAlive);
    void on_shutdown(boost::system::error_code ec);
    void SendProgress();

    std::string host_;
    int port_;
    std::int64_t maxRetries_ = 5;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ssl::context tls_;
    std::optional<Stream> stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_serializer<boost::beast::http::string_body>>
        textSerializer_;
    std::optional<boost::beast::http::request_serializer<UploadFileBody>> fileSerializer_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> textParser_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::file_body>> fileParser_;
    std::mutex transferMutex_;
    ProgressReporter reporter_;
    SyncProgress progress_;
    std::chrono::steady_clock::time_point lastReport_;

    // The running transfer.
    Kind kind_ = Kind::Send;
    StringRequest const* textRequest_ = nullptr;
    FileRequest* fileRequest_ = nullptr;
    boost::filesystem::path const* path_ = nullptr;
    std::string const* progressPath_ = nullptr;
    bool shutDown_ = false;  // the answer ended the connection: the next transfer connects anew
};

}  // namespace CorvaneSyncer
