/*
 * Runs single HTTPS requests against a server's sign-in endpoints and turns JSON answers into
 * foundation variants. An endpoint function builds its request with NewRequest and hands it to
 * Exchange, which owns the I/O and TLS contexts and drives one httpsession through connect,
 * handshake, write and read. The response comes back by value, so calls share no connection state.
 * The status is judged afterwards: RequireSuccess raises QZ_EException, while the single sign-on
 * poll raises HttpException because its caller has to tell statuses apart.
 */
#include "aa_authenticationutils.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "qz_eexception.h"
#include "qz_turl.h"
#include "qzm_tclient.h"

namespace {

constexpr char const* kThisFile = "AAServer/Private/Source/aa_authenticationutils";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Response = http::response<http::string_body>;

// The step name becomes the exception's message and the system's error text its data. When called
// in a completion handler, the exception leaves through io_context::run and so reaches the caller
// of Exchange; the steps that would have followed are never started.
[[noreturn]] void fail(beast::error_code const& error, char const* step) {
    QZ_THROW_DATA(QZ_EException, step, QZ_TString(error.message().c_str()));
}

// One request on one fresh TLS connection; the exchange runs in the completion handlers while
// the caller runs the I/O context. Destroying the session closes the connection.
template <class Body>
class httpsession {
  public:
    httpsession(asio::io_context& ioc, asio::ssl::context& tls)
        : mResolver(ioc), mStream(ioc, tls) {}

    void run(int timeOut, char const* host, http::request<Body> const& request) {
        // The asynchronous write refers to the message until it completes, so the session keeps
        // its own copy instead of relying on the caller's object.
        mRequest = request;
        if (timeOut < 0) {
            beast::get_lowest_layer(mStream).expires_never();
        } else {
            // Set once and not renewed between steps, so connect, handshake, write and read share
            // one budget. The clock starts before the name lookup: with 30000 ms and a lookup of 5
            // s, about 25 s remain for the rest.
            beast::get_lowest_layer(mStream).expires_after(std::chrono::milliseconds(timeOut));
        }
        // verify_peer alone accepts a valid certificate issued for any name; this callback also
        // ties the certificate to the requested host. It has to be in place before the handshake
        // starts.
        mStream.set_verify_callback(asio::ssl::host_name_verification(host));
        // Sends the host name in the TLS client hello, which a server with several names on one
        // address needs to pick the right certificate. The call reports failure through OpenSSL's
        // error queue, hence the conversion to an error code below.
        if (!SSL_set_tlsext_host_name(mStream.native_handle(), host)) {
            fail(beast::error_code(static_cast<int>(::ERR_get_error()),
                                   asio::error::get_ssl_category()),
                 "handshake");
        }
        // Resolved on the calling thread: an asynchronous resolution would start a thread of
        // the I/O context for every call, and the deadline does not cover it either way.
        beast::error_code error;
        tcp::resolver::results_type const results = mResolver.resolve(host, "https", error);
        on_resolve(error, results);
    }

    Response& response() { return mResponse; }

  private:
    void on_resolve(beast::error_code const& error, tcp::resolver::results_type const& results) {
        if (error) {
            fail(error, "resolve");
        }
        // Tries the resolved addresses in turn until one accepts. Capturing this is enough because
        // Exchange keeps the session alive until the I/O context has run out of work.
        beast::get_lowest_layer(mStream).async_connect(
            results, [this](beast::error_code const& e, tcp::endpoint const& endpoint) {
                on_connect(e, endpoint);
            });
    }

    void on_connect(beast::error_code const& error, tcp::endpoint const&) {
        if (error) {
            fail(error, "connect");
        }
        // The request follows the handshake's last flight at once; waiting for its
        // acknowledgement (Nagle) would only add a round trip.
        beast::error_code ignored;
        // A failure here costs latency at most, so the error is dropped rather than ending the
        // request.
        beast::get_lowest_layer(mStream).socket().set_option(tcp::no_delay(true), ignored);
        mStream.async_handshake(asio::ssl::stream_base::client,
                                [this](beast::error_code const& e) { on_handshake(e); });
    }

    void on_handshake(beast::error_code const& error) {
        if (error) {
            fail(error, "handshake");
        }
        http::async_write(mStream, mRequest, [this](beast::error_code const& e, std::size_t bytes) {
            on_write(e, bytes);
        });
    }

    void on_write(beast::error_code const& error, std::size_t) {
        if (error) {
            fail(error, "write");
        }
        // Last link of the chain: on success the handler queues nothing more, which is what lets
        // the I/O context's run return with mResponse filled.
        http::async_read(mStream, mBuffer, mResponse, [](beast::error_code const& e, std::size_t) {
            if (e) {
                fail(e, "read");
            }
        });
    }

    tcp::resolver mResolver;
    beast::ssl_stream<beast::tcp_stream> mStream;
    // Holds bytes received but not yet parsed, so it must live as long as the read.
    beast::flat_buffer mBuffer;
    http::request<Body> mRequest;
    Response mResponse;
};

template <class Body>
http::request<Body> NewRequest(http::verb method, std::string const& target, QZ_TString const& host,
                               QZ_TString const& userAgent) {
    // 11 is Beast's notation for HTTP/1.1, a version in which the Host header set below is
    // mandatory.
    http::request<Body> request{method, target, 11};
    request.set(http::field::host, host.c_str());
    request.set(http::field::user_agent, userAgent.c_str());
    return request;
}

template <class Body>
http::request<Body> NewRequest(http::verb method, std::string const& target,
                               QZ_TString const& host) {
    return NewRequest<Body>(method, target, host, QZM_TClient::GetDefaultUserAgent());
}

// The whole exchange; every context and the connection are gone when it returns.
template <class Body>
Response Exchange(int timeOut, QZ_TString const& host, http::request<Body> const& request) {
    asio::io_context ioc;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
    // Declared after both contexts so that it is destroyed before them; its resolver and stream
    // refer to them.
    httpsession<Body> session(ioc, tls);
    session.run(timeOut, host.c_str(), request);
    // Blocks until the last handler has finished. An exception thrown by a handler passes through
    // here and unwinds the session and the contexts.
    ioc.run();
    // The session dies on return, and response() yields a reference, so the message is moved out
    // instead of copied.
    return std::move(session.response());
}

// Redirects are not followed and count as failures: 204 passes, 302 does not.
bool IsSuccess(Response const& response) {
    unsigned const status = response.result_int();
    return status >= 200 && status <= 299;
}

// A server may leave the reason phrase out; the library's standard phrase for the status then
// stands in, such as "Not Found" for 404.
std::string ReasonOf(Response const& response) {
    std::string reason(response.reason());
    return reason.empty() ? std::string(http::obsolete_reason(response.result())) : reason;
}

// The status and reason only: the body may hold what must not travel further.
void RequireSuccess(Response const& response) {
    if (!IsSuccess(response)) {
        QZ_THROW_MSG(QZ_EException, QZ_TString::Format("Unexpected status code: %d\n%s",
                                                       static_cast<int>(response.result_int()),
                                                       ReasonOf(response).c_str()));
    }
}

QZ_TAny JsonBodyOf(int timeOut, QZ_TString const& host, char const* target) {
    Response const response =
        Exchange(timeOut, host, NewRequest<http::empty_body>(http::verb::get, target, host));
    RequireSuccess(response);
    // Malformed JSON raises the JSON library's own parse error, which is a std::exception, so
    // callers cannot expect QZ_EException for every bad answer.
    return jasonToAny(nlohmann::json::parse(response.body()));
}

QZ_TString LocalHostName() {
    return QZ_TString(asio::ip::host_name().c_str());
}

std::string Encoded(QZ_TString const& text) {
    // The std::string return type makes a copy of the characters before the encoder's temporary
    // result goes away, and lets callers join the pieces with +.
    return QZ_TURL::HexEncode(text).c_str();
}

}  // namespace

HttpException::~HttpException() = default;

namespace {

// Deeper JSON is refused rather than followed: each level is a frame of the conversion, and a
// server's answer of a few megabytes of brackets would otherwise run the thread out of stack.
constexpr int kMaxJsonDepth = 256;

// Converts depth first, with the outermost value at depth 1. A number inside 255 nested arrays
// sits at depth 256 and is accepted; one more array around it puts the number at 257 and raises
// the exception.
QZ_TAny ToAny(nlohmann::json const& value, int depth) {
    if (depth > kMaxJsonDepth) {
        QZ_THROW_MSG(QZ_EException,
                     QZ_TString::Format("JSON nested deeper than %d levels", kMaxJsonDepth));
    }
    using Kind = nlohmann::json::value_t;
    switch (value.type()) {
        case Kind::object: {
            auto const members = static_cast<unsigned>(value.size());
            // An empty object asks for a capacity of 8 rather than 0.
            QZ_TDict dict(members == 0 ? 8 : members);
            for (auto const& [name, member] : value.items()) {
                dict.Add(QZ_TString(name.c_str()), ToAny(member, depth + 1));
            }
            return QZ_TAny(std::move(dict));
        }
        case Kind::array: {
            QZ_TArray array(static_cast<unsigned>(value.size()));
            int index = 0;
            for (auto const& element : value) {
                array[index++] = ToAny(element, depth + 1);
            }
            return QZ_TAny(std::move(array));
        }
        case Kind::string:
            return QZ_TAny(value.get_ref<std::string const&>().c_str());
        case Kind::boolean:
            return QZ_TAny(value.get<bool>());
        case Kind::number_integer:
            // The detour over the unsigned type keeps the low 32 bits: -1 becomes 4294967295 and
            // then -1 again. The parser uses this kind for negative numbers and the unsigned kind
            // for the others.
            return QZ_TAny(static_cast<int>(static_cast<std::uint32_t>(value.get<std::int64_t>())));
        case Kind::number_unsigned:
            // Keeps the low 32 bits as well, so 4294967297 would arrive as 1.
            return QZ_TAny(static_cast<unsigned int>(value.get<std::uint64_t>()));
        case Kind::number_float:
            return QZ_TAny(static_cast<float>(value.get<double>()));
        default:
            return QZ_TAny();
    }
}

}  // namespace

QZ_TAny jasonToAny(nlohmann::json const& value) {
    return ToAny(value, 1);
}

QZ_TArray ListAuthenticationMethodsTunnel(int timeOut, QZ_TString const& host) {
    QZ_TAny const methods = JsonBodyOf(timeOut, host, "/cv/auth/auth-methods.idp");
    return QZ_DynamicCastTo<QZ_TArray>(methods);
}

QZ_TDict GetServerVersionInfoTunnel(int timeOut, QZ_TString const& host) {
    QZ_TAny const version = JsonBodyOf(timeOut, host, "/cv/auth/version.idp");
    return QZ_DynamicCastTo<QZ_TDict>(version);
}

QZ_TString LoginTunnel(int timeOut, QZ_TString const& host, QZ_TString const& user,
                       QZ_TString const& password) {
    auto request = NewRequest<http::string_body>(http::verb::post, "/cv/auth/login.idp", host);
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.set(http::field::accept, "application/json");
    request.body() = "user=" + Encoded(user) + "&pw=" + Encoded(password) +
                     "&apptag1=" + Encoded(LocalHostName());
    // Derives the Content-Length header from the body, so it must follow the assignment of the
    // body.
    request.prepare_payload();
    Response const response = Exchange(timeOut, host, request);
    RequireSuccess(response);
    auto const contentType = response.find(http::field::content_type);
    if (contentType == response.end() || contentType->value() != "application/json") {
        // An answer not labelled as JSON is taken to be the session id itself, and the whole body
        // is returned.
        return QZ_TString(response.body().c_str());
    }
    QZ_TAny const answer = jasonToAny(nlohmann::json::parse(response.body()));
    QZ_TDict const& dict = QZ_DynamicCastTo<QZ_TDict>(answer);
    // Tested before the session, so an answer that carries both counts as a failure.
    if (dict.HasKey("Error")) {
        QZ_THROW_MSG(QZ_EException, QZ_DynamicCastTo<QZ_TString>(dict["Error"]));
    }
    if (dict.HasKey("AA-Session")) {
        return QZ_DynamicCastTo<QZ_TString>(dict["AA-Session"]);
    }
    // Not an error at this level; A_TProxy::Login turns the empty text into EXC_LOGIN_FAILED.
    return QZ_TString();
}

bool UnregisterSession(int timeOut, QZ_TString const& host, QZ_TString const& sessionId) {
    auto request = NewRequest<http::empty_body>(http::verb::get, "/cv/auth/logout.idp?ur=1", host);
    // The session travels in a header built by the same authenticator class that the messaging
    // client uses, not in the request target.
    QZM_TBasicHeader const header = QZM_TSessionAuthenticator(sessionId).GetAuthorizationHeader();
    request.set(header.name.c_str(), header.value.c_str());
    Response const response = Exchange(timeOut, host, request);
    RequireSuccess(response);
    return response.body().empty();
}

QZ_TString WhenLoginIDPSucceeded(int timeOut, QZ_TString const& userAgent, QZ_TString const& host,
                                 QZ_TString const& identityProvider, QZ_TString const& signInId) {
    // Three fields separated by commas. The first comma stays even without a provider, so the
    // later fields keep their positions: no provider and the sign-in id 42 give ",42,tnl".
    std::string const state =
        (identityProvider.Empty() ? std::string() : Encoded(identityProvider)) + "," +
        signInId.c_str() + ",tnl";
    std::string const target =
        "/cv/auth/startsession.idp?state=" + state + "&apptag1=" + Encoded(LocalHostName());
    Response const response = Exchange(
        timeOut, host, NewRequest<http::empty_body>(http::verb::get, target, host, userAgent));
    if (!IsSuccess(response)) {
        // The server's own text wins; a missing or empty header falls back to the reason phrase,
        // so what() still says something useful.
        auto const reason = response.find("X-CV-ERR");
        std::string text = reason == response.end() ? std::string() : std::string(reason->value());
        throw HttpException(response.result_int(), text.empty() ? ReasonOf(response) : text);
    }
    return QZ_TString(response.body().c_str());
}
