/*
 * Holds the checks and small parsers applied to an incoming local HTTP request. HeaderBlock keeps
 * a running size of the header while it is read and turns parser results into errors. IsAdmitted
 * then judges the complete header, relying on IsLoopbackHost for the name. The remaining functions
 * cut the target into path and query, and turn optional query texts into typed values, throwing on
 * malformed ones.
 */
#include "cs_requestreading.h"

#include "ExtraBoostFilesystem/URIs.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace http = boost::beast::http;

namespace CorvaneSyncer::LocalRequest {

// True asks the caller to read more; false means the header is complete or ec holds the failure. A
// need_more is either cleared or replaced by header_limit, so it does not reach the caller.
bool HeaderBlock::Count(std::size_t used, std::size_t unparsed, boost::system::error_code& ec) {
    taken_ += used;
    if (ec == http::error::need_more) {
        // The parser looked at all that is buffered without finding the header's end, so the
        // block goes on past it by a byte at least.
        ec = taken_ + unparsed >= kHeaderLimit ? http::error::header_limit
                                               : boost::system::error_code();
        return !ec;
    }
    // A complete header of exactly kHeaderLimit bytes passes; one byte more fails.
    if (!ec && taken_ > kHeaderLimit) {
        ec = http::error::header_limit;
    }
    return false;
}

boost::system::error_code HeaderBlock::Ended(Parser const& parser) {
    return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
}

// A page that reaches the port under a name of its own (DNS rebinding) is told apart by its Host.
bool IsLoopbackHost(std::string_view host, unsigned short port) {
    for (std::string_view const name : {"localhost", "127.0.0.1", "[::1]"}) {
        if (host.size() < name.size() ||
            !boost::algorithm::iequals(host.substr(0, name.size()), name)) {
            continue;
        }
        // Only nothing or the exact port may follow the name: with port 80, "localhost:80" passes,
        // while "localhost.example" leaves ".example" and is refused.
        auto const rest = host.substr(name.size());
        if (rest.empty() || rest == ":" + std::to_string(port)) {
            return true;
        }
    }
    return false;
}

bool IsAdmitted(Request const& request, unsigned short port) {
    if (!IsLoopbackHost(request[http::field::host], port)) {
        return false;
    }
    // Browsers name the page's origin on every cross-origin request, and mark what a page (not
    // the user at the address bar) started; desktop programs send neither.
    if (request.find(http::field::origin) != request.end()) {
        return false;
    }
    auto const site = request.find("Sec-Fetch-Site");
    return site == request.end() || site->value() == "none" || site->value() == "same-origin";
}

std::string_view OperationPath(std::string_view target) {
    // Drops the first seven characters unchecked: "/abcde/list?x=1" gives "list". The result
    // points into the target's memory, which must outlive it.
    std::string_view const path = target.size() > 7 ? target.substr(7) : std::string_view();
    return path.substr(0, path.find('?'));
}

// Pieces without exactly one '=' are skipped and a repeated name keeps its last value:
// "a=1&b&c=2=3&a=4" leaves only a=4. Values stay percent-encoded.
Query ParseQueryParameters(std::string const& target) {
    Query query;
    auto const mark = target.find('?');
    if (mark == std::string::npos) {
        return query;
    }
    std::string_view rest = std::string_view(target).substr(mark + 1);
    for (;;) {
        auto const end = rest.find('&');
        std::string_view const piece = rest.substr(0, end);
        auto const equals = piece.find('=');
        if (equals != std::string_view::npos &&
            piece.find('=', equals + 1) == std::string_view::npos) {
            query[std::string(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
        }
        if (end == std::string_view::npos) {
            return query;
        }
        rest.remove_prefix(end + 1);
    }
}

std::string Decoded(std::string const& text) {
    return ExtraBoostFilesystem::StringFromPercentEncoding(text);
}

std::optional<boost::posix_time::ptime> ParseModified(std::optional<std::string> const& text) {
    if (!text) {
        return std::nullopt;
    }
    auto const time = boost::posix_time::time_from_string(Decoded(*text));
    if (time.is_special()) {
        throw std::invalid_argument("mod is no time: " + *text);
    }
    return time;
}

std::optional<std::uint64_t> ParseSize(std::optional<std::string> const& text) {
    if (!text) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    auto const* const end = text->data() + text->size();
    auto const [stop, error] = std::from_chars(text->data(), end, size);
    // from_chars stops quietly at the first non-digit, so "12x" is caught by stop != end; overflow
    // and a leading minus come back as error.
    if (text->empty() || error != std::errc() || stop != end) {
        throw std::invalid_argument("size is no unsigned decimal number: " + *text);
    }
    return size;
}

}  // namespace CorvaneSyncer::LocalRequest
