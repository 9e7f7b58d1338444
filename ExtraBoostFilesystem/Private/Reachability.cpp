/*
 * Tests whether the host of a URI accepts a TCP connection on the configured probe port.
 * IsHostReachable takes the host from the URI, ResolvableHost puts it into the resolver's form,
 * and Probe connects under a time limit. A URI without a host counts as reachable, and failures
 * along the way, thrown or returned, come out as false.
 */
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ExtraBoostFilesystem/Mounting.h"
#include "ExtraBoostFilesystem/URIs.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace ExtraBoostFilesystem {
namespace {

constexpr std::chrono::seconds kConnectTimeout{2};
constexpr char kGreeting[] = "ConnectionTest";

// The host as the resolver takes it: decoded, and an IPv6 literal without its brackets.
std::string ResolvableHost(std::string_view host) {
    std::string text = StringFromPercentEncoding(std::string(host));
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

// Resolving runs synchronously before the timer starts, so the time limit covers the connect
// alone. The first resolved endpoint is the one tried.
bool Probe(const std::string& host, const std::string& port) {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code error;
    tcp::resolver::results_type const endpoints = resolver.resolve(host, port, error);
    if (error || endpoints.empty()) {
        return false;
    }
    tcp::socket socket(io);
    // Filled by whichever completes first: the connect, or the timer with "timed out".
    auto const result = std::make_shared<boost::system::error_code>(asio::error::would_block);
    socket.async_connect(endpoints.begin()->endpoint(),
                         [result](const boost::system::error_code& e) { *result = e; });
    asio::steady_timer timer(io, kConnectTimeout);
    // A cancelled wait arrives with an error and must not overwrite the connect's result.
    timer.async_wait([result](const boost::system::error_code& e) {
        if (!e) {
            *result = boost::system::error_code(ETIMEDOUT, boost::system::system_category());
        }
    });
    // would_block marks "no answer yet". Each run_one runs at most one handler, so the loop ends
    // with the first outcome and doesn't wait for the other operation.
    while (*result == asio::error::would_block) {
        if (io.run_one() == 0) {
            return false;
        }
    }
    if (*result) {
        return false;
    }
    // The answer is settled once the connect succeeds; errors from the send and close go into
    // `error` and don't change it. The length leaves out the closing NUL, so 14 bytes go out.
    socket.send(asio::buffer(kGreeting, sizeof kGreeting - 1), 0, error);
    socket.close(error);
    return true;
}

}  // namespace

bool IsHostReachable(const Uri& uri) {
    std::string_view const host = uri.host_or_empty();
    if (host.empty()) {
        return true;
    }
    try {
        return Probe(ResolvableHost(host), CurrentMountSettings().probePort);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace ExtraBoostFilesystem
