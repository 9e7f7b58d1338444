/*
 * Runs HTTPS requests to one host, one at a time, over a stream that stays open between calls
 * while the server allows it. The public calls take the mutex, leave pointers to their arguments
 * in members and enter a shared retry loop, which rebuilds the per-attempt state and then runs the
 * io_context on the calling thread. From there a chain of handlers carries the work: resolve,
 * connect and handshake when no socket is open, then write, read and, if the connection cannot be
 * kept, shutdown. A handler reports an error by throwing, and the exception leaves through the
 * io_context's run into the loop, which decides between a retry and giving up.
 */
#include "cs_httpsclient.h"

#include "logging/Logging.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/filesystem/operations.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <exception>

namespace CorvaneSyncer {
namespace {

const char* const MODULE = "HttpsClient";

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 8192;
// A longer text response makes the parser report an error instead of filling memory; downloads to
// a file lift this limit.
constexpr std::uint64_t kTextBodyLimit = 8388608;  // 8 MiB
constexpr std::size_t kBufferReserve = 65536;

// Called mostly inside handlers, so the exception passes through ioc_.run() to the catch clauses
// in transfer. The text names the step that failed.
[[noreturn]] void fail(error_code ec, std::string const& what) {
    throw boost::system::system_error(ec, what);
}

bool isTimeout(error_code const& ec) {
    // Beast reports its own expired deadline with the first code; the second comes from the
    // operating system.
    return ec == beast::error::timeout || ec == net::error::timed_out;
}

bool isIpAddress(std::string const& host) {
    error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// As Beast's file body does it, but a piece at a time: a file that ends before its size is a
// short read.
boost::optional<std::pair<UploadFileBody::writer::const_buffers_type, bool>>
UploadFileBody::writer::get(error_code& ec) {
    // remain_ is what is still owed to the announced size, so a file that grows meanwhile is not
    // read past that size.
    std::size_t const amount = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, kPiece));
    ec = {};
    if (amount == 0) {
        return boost::none;
    }
    std::size_t const got = body_.file().read(buffer_.get(), amount, ec);
    if (ec) {
        return boost::none;
    }
    // Zero bytes while some are still owed means the file has become shorter. Without this check
    // the serializer would be handed empty pieces with more promised.
    if (got == 0) {
        ec = http::error::short_read;
        return boost::none;
    }
    remain_ -= got;
    // The read may give less than asked, so the count goes down by what arrived, and the flag asks
    // for another call while anything is left.
    return {{const_buffers_type(buffer_.get(), got), remain_ > 0}};
}

HttpsClient::HttpsClient(std::string host, int port)
    : host_(std::move(host)), port_(port), resolver_(ioc_), tls_(ssl::context::tls_client) {
    // The stream takes its verification settings from the context when it is built, so the context
    // must be set up first.
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(ssl::verify_peer);
    stream_.emplace(ioc_, tls_);
}

HttpsClient::~HttpsClient() = default;

void HttpsClient::SetProgressReporter(ProgressReporter reporter) {
    reporter_ = std::move(reporter);
}

HttpsClient::StringResponse HttpsClient::send(StringRequest const& request, int timeoutMs) {
    std::lock_guard lock(transferMutex_);
    // The pointer is good just for this call; the lock keeps another call from replacing it
    // meanwhile.
    textRequest_ = &request;
    transfer(Kind::Send, request, timeoutMs);
    return textParser_->get();
}

unsigned HttpsClient::download(StringRequest const& request, boost::filesystem::path const& target,
                               std::string const& progressPath, int timeoutMs) {
    std::lock_guard lock(transferMutex_);
    textRequest_ = &request;
    path_ = &target;
    progressPath_ = &progressPath;
    transfer(Kind::Download, request, timeoutMs);
    // An HTTP error status is no exception here: on a 404 the caller gets 404 back and the target
    // file holds the body of that answer.
    return fileParser_->get().result_int();
}

HttpsClient::StringResponse HttpsClient::upload(FileRequest& request,
                                                boost::filesystem::path const& file,
                                                std::uint64_t& bytesSent, int timeoutMs) {
    std::lock_guard lock(transferMutex_);
    fileRequest_ = &request;
    path_ = &file;
    transfer(Kind::Upload, request, timeoutMs);
    // Set on success alone; when transfer throws, the caller's variable keeps its old value.
    bytesSent = progress_.bytesDone;
    return textParser_->get();
}

template <class Message>
void HttpsClient::transfer(Kind kind, Message const& request, int timeoutMs) {
    kind_ = kind;
    LOG_LINE(20,
             "Requesting " << request.method_string() << " " << host_ << " " << request.target());
    // The first pass is attempt 0, so with maxRetries_ at 2 a request is tried at most three
    // times.
    for (std::int64_t attempt = 0;; ++attempt) {
        if (attempt > 0) {
            LOG_LINE(20, "Retry attempt: " << attempt);
        }
        auto const started = std::chrono::system_clock::now();
        try {
            prepareAttempt();
            // One deadline covers the stream's work in the whole attempt, from connect to
            // shutdown, and is not extended as data flows. A retry gets a full new one, so with
            // 30000 ms and three attempts a call can last about 90 seconds.
            beast::get_lowest_layer(*stream_).expires_after(std::chrono::milliseconds(timeoutMs));
            run();
            closeFiles();
            // The serializers refer to the caller's request, which ends with the call.
            textSerializer_.reset();
            fileSerializer_.reset();
            // A TLS stream cannot carry another request after its shutdown. The new one has a
            // closed socket, which makes the next run connect again.
            if (shutDown_) {
                replaceStream();
            }
        } catch (HttpsConnectException const&) {
            // This clause stands before the system_error one, so a failed resolve or connect ends
            // the call without a retry.
            replaceStream();
            reportFailure();
            throw;
        } catch (boost::system::system_error const& e) {
            // A timeout is final too: the caller's time is spent, and the stream is replaced
            // because an operation was cut off in the middle.
            if (isTimeout(e.code())) {
                replaceStream();
                reportFailure();
                throw;
            }
            // What is left includes handshake, write, read and file errors. No failure is reported
            // to the progress reporter while another attempt follows.
            if (attempt < maxRetries_) {
                LOG_LINE(20, "Http request failed:" << e.what());
                replaceStream();
                continue;
            }
            reportFailure();
            throw;
        } catch (...) {
            reportFailure();
            throw;
        }
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now() - started)
                            .count();
        unsigned const status = kind == Kind::Download ? fileParser_->get().result_int()
                                                       : textParser_->get().result_int();
        LOG_LINE(10, "Response on " << request.method_string() << " " << host_ << " "
                                    << request.target() << " in " << ms << " ms(" << status << ")");
        return;
    }
}

// Puts back everything an earlier attempt or call may have changed, since serializers and parsers
// remember their position and cannot be started over.
void HttpsClient::prepareAttempt() {
    // Bytes left from a broken response would otherwise be parsed as the beginning of the next
    // one.
    buffer_.consume(buffer_.size());
    if (kind_ != Kind::Send) {
        // Beast sizes its reads by the buffer's free capacity, so this allows larger reads during
        // file transfers.
        buffer_.reserve(kBufferReserve);
    }
    shutDown_ = false;
    progress_ = SyncProgress{};
    progress_.startTime = std::chrono::steady_clock::now();
    lastReport_ = progress_.startTime;
    textSerializer_.reset();
    fileSerializer_.reset();
    textParser_.reset();
    fileParser_.reset();
    switch (kind_) {
        case Kind::Send:
            progress_.kind = 0;
            textSerializer_.emplace(*textRequest_);
            textParser_.emplace();
            break;
        case Kind::Download: {
            progress_.kind = 2;
            progress_.path = *progressPath_;
            textSerializer_.emplace(*textRequest_);
            // A bare name such as a.bin has an empty parent path, so there is no directory to
            // create.
            if (path_->has_parent_path()) {
                boost::filesystem::create_directories(path_->parent_path());
            }
            fileParser_.emplace();
            fileParser_->header_limit(kHeaderLimit);
            fileParser_->body_limit(boost::none);
            std::string const utf8 = path_->string();
            error_code ec;
            // This mode creates or empties the file, so a retry does not append to a partial
            // download. It happens before the request is sent: an existing target loses its
            // content even if the request then fails.
            fileParser_->get().body().open(utf8.c_str(), beast::file_mode::write, ec);
            if (ec) {
                // Thrown as a system_error, so transfer treats it like a network error, retries
                // included.
                fail(ec, "on_open_write " + utf8);
            }
            break;
        }
        case Kind::Upload: {
            progress_.kind = 1;
            progress_.path = path_->string();
            std::string const utf8 = path_->string();
            error_code ec;
            fileRequest_->body().open(utf8.c_str(), beast::file_mode::scan, ec);
            if (ec) {
                fail(ec, "on_open_read " + utf8);
            }
            // The payload fields depend on the body's size, so the file must be open before this
            // line, and the header must not be serialized until after it.
            fileRequest_->prepare_payload();
            progress_.bytesTotal = fileRequest_->body().size();
            fileSerializer_.emplace(*fileRequest_);
            textParser_.emplace();
            break;
        }
    }
    if (textParser_) {
        textParser_->header_limit(kHeaderLimit);
        textParser_->body_limit(kTextBodyLimit);
    }
}

// Closing only releases the descriptor; what was written stays written.
void HttpsClient::closeFiles() {
    error_code ignored;
    // The parser may be absent: creating the target's directory can throw before it is made.
    if (kind_ == Kind::Download && fileParser_) {
        fileParser_->get().body().close();
    }
    if (kind_ == Kind::Upload && fileRequest_->body().is_open()) {
        fileRequest_->body().file().close(ignored);
    }
}

void HttpsClient::replaceStream() {
    // Destroying the old stream closes its socket; the context, with its verification settings, is
    // kept for the new one.
    stream_.emplace(ioc_, tls_);
}

void HttpsClient::reportFailure() {
    if (kind_ == Kind::Send) {
        return;
    }
    // Set before the report because a failed state is exempt from the hold-back in SendProgress.
    progress_.failed = true;
    SendProgress();
    closeFiles();
}

void HttpsClient::run() {
    // A connection the server dropped while idle still counts as open here. The request on it then
    // fails, and the retry in transfer connects anew.
    if (!beast::get_lowest_layer(*stream_).socket().is_open()) {
        async_connect();
    } else {
        async_request();
    }
    // The previous run ended for lack of work and left the context stopped; without the restart,
    // run would return at once and the handler would not be called.
    ioc_.restart();
    ioc_.run();
}

void HttpsClient::async_connect() {
    resolver_.async_resolve(
        host_, std::to_string(port_),
        [this](error_code ec, tcp::resolver::results_type results) { on_resolve(ec, results); });
}

void HttpsClient::on_resolve(error_code ec, tcp::resolver::results_type results) {
    if (ec) {
        throw HttpsConnectException(ec, "on_resolve");
    }
    beast::get_lowest_layer(*stream_).async_connect(
        results, [this](error_code ec, tcp::endpoint const&) { on_connect(ec); });
}

void HttpsClient::on_connect(error_code ec) {
    if (ec) {
        throw HttpsConnectException(ec, "on_connect");
    }
    // Sends small writes at once instead of waiting to gather more data.
    beast::get_lowest_layer(*stream_).socket().set_option(tcp::no_delay(true));
    // Server names only: an address is no name to indicate, and is checked as an address.
    if (!isIpAddress(host_) && !SSL_set_tlsext_host_name(stream_->native_handle(), host_.c_str())) {
        fail(error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()),
             "on_handshake");
    }
    // Must be in place before the handshake, where the certificate is checked. It ties the
    // certificate to host_; the peer verification set in the constructor covers the chain of
    // issuers.
    stream_->set_verify_callback(ssl::host_name_verification(host_));
    stream_->async_handshake(ssl::stream_base::client, [this](error_code ec) { on_handshake(ec); });
}

void HttpsClient::on_handshake(error_code ec) {
    if (ec) {
        // Unlike a failed connect, this is a plain system_error and may be retried.
        fail(ec, "on_handshake");
    }
    async_request();
}

void HttpsClient::async_request() {
    if (kind_ == Kind::Upload) {
        SendProgress();  // the start report
        // The header goes out by itself so that the byte counts of the later writes cover the body
        // alone.
        http::async_write_header(
            *stream_, *fileSerializer_,
            [this](error_code ec, std::size_t bytes) { on_write_header(ec, bytes); });
        return;
    }
    http::async_write(*stream_, *textSerializer_,
                      [this](error_code ec, std::size_t bytes) { on_write(ec, bytes); });
}

void HttpsClient::on_write(error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        fail(ec, "on_write");
    }
    if (kind_ == Kind::Send) {
        http::async_read(*stream_, buffer_, *textParser_,
                         [this](error_code ec, std::size_t bytes) { on_read(ec, bytes); });
    } else {
        // Reading the header apart gives the expected size before the body arrives, for the first
        // progress report.
        http::async_read_header(
            *stream_, buffer_, *fileParser_,
            [this](error_code ec, std::size_t bytes) { on_read_header(ec, bytes); });
    }
}

void HttpsClient::on_write_header(error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        fail(ec, "on_write_header");
    }
    write_next();
}

void HttpsClient::on_write_some(error_code ec, std::size_t bytes) {
    if (ec) {
        fail(ec, "on_write_some");
    }
    progress_.bytesDone += bytes;
    SendProgress();
    write_next();
}

// Alternates with on_write_some, one piece per round, so that progress can be reported between
// pieces. Once the serializer is done, it turns to reading the answer.
void HttpsClient::write_next() {
    if (!fileSerializer_->is_done()) {
        http::async_write_some(
            *stream_, *fileSerializer_,
            [this](error_code ec, std::size_t bytes) { on_write_some(ec, bytes); });
        return;
    }
    http::async_read(*stream_, buffer_, *textParser_,
                     [this](error_code ec, std::size_t bytes) { on_read(ec, bytes); });
}

void HttpsClient::on_read(error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        fail(ec, "on_read");
    }
    finish_read(textParser_->keep_alive() && !textParser_->need_eof());
}

void HttpsClient::on_read_header(error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        fail(ec, "on_read_header");
    }
    auto& parser = *fileParser_;
    // An answer without a body, such as a 204, is complete with its header, and there is nothing
    // more to read.
    if (parser.is_done()) {
        finish_read(parser.keep_alive() && !parser.need_eof());
        return;
    }
    // The parser has checked the field: one valid decimal number when present.
    auto const length = parser.get()[http::field::content_length];
    if (!length.empty()) {
        // Without the field, as in a chunked answer, bytesTotal stays 0, which stands for an
        // unknown size.
        std::from_chars(length.data(), length.data() + length.size(), progress_.bytesTotal);
    }
    progress_.bytesDone = 0;
    SendProgress();
    http::async_read_some(*stream_, buffer_, parser,
                          [this](error_code ec, std::size_t bytes) { on_read_some(ec, bytes); });
}

void HttpsClient::on_read_some(error_code ec, std::size_t /*bytes*/) {
    // An end of the connection before the framing says the body is complete (Content-Length
    // or the last chunk) arrives here as an error; a body delimited by the close ends cleanly
    // only with the TLS close, never with a bare cut of the connection.
    if (ec) {
        fail(ec, "on_read_some");
    }
    auto& parser = *fileParser_;
    // The file's position counts body bytes only, whatever the framing around them.
    error_code ignored;
    progress_.bytesDone = parser.get().body().file().pos(ignored);
    SendProgress();
    if (parser.is_done()) {
        finish_read(parser.keep_alive() && !parser.need_eof());
        return;
    }
    http::async_read_some(*stream_, buffer_, parser,
                          [this](error_code ec, std::size_t bytes) { on_read_some(ec, bytes); });
}

void HttpsClient::finish_read(bool keepAlive) {
    if (keepAlive) {
        // Starting no further operation is what ends the transfer: the io_context runs out of work
        // and run returns, with the connection still open.
        return;
    }
    // Tells transfer to replace the stream once run has returned; doing it here would destroy the
    // stream in use.
    shutDown_ = true;
    stream_->async_shutdown([this](error_code ec) { on_shutdown(ec); });
}

void HttpsClient::on_shutdown(error_code ec) {
    // The answer is complete: a peer that closed without its own TLS close is no failure.
    if (ec && ec != net::error::eof && ec != ssl::error::stream_truncated) {
        fail(ec, "on_shutdown");
    }
}

// Calls the reporter on the transferring thread with transferMutex_ held, so a reporter must not
// start another transfer on this client, and the time it takes counts against the deadline.
void HttpsClient::SendProgress() {
    if (!reporter_) {
        return;
    }
    auto const now = std::chrono::steady_clock::now();
    // Holds back reports less than a second apart, except for the start, the end and a failure.
    // With a total of 1000, 400 bytes after 0.3 s are held back, but 1000 bytes go out at once.
    // With an unknown total of 0 the third condition is false, so nothing is held back.
    bool const holdBack = now - lastReport_ < std::chrono::seconds(1) && progress_.bytesDone != 0 &&
                          progress_.bytesDone < progress_.bytesTotal && !progress_.failed;
    if (holdBack) {
        return;
    }
    lastReport_ = now;
    progress_.elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - progress_.startTime).count();
    // An exception from the reporter is logged and dropped here; otherwise it would leave through
    // run and break off the transfer.
    try {
        reporter_(progress_);
    } catch (std::exception const& e) {
        LOG_LINE(1, "WARNING: Failed to send progress event" << e.what());
    } catch (...) {
        LOG_LINE(1, "WARNING: Failed to send progress event");
    }
}

}  // namespace CorvaneSyncer
