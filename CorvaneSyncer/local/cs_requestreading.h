#pragma once
// What the local interface reads from a request before any engine work: the request itself with
// the limit of its header block, whether the request is admitted (Host, Origin, Sec-Fetch-Site),
// the operation's path, the query and its values. All of it is outside input; it lives apart from
// the server and the handler, so it can be exercised without them (the fuzz target of the local
// interface links only this).
//
// The query: the text after the target's first "?", split at "&"; a piece with exactly one "="
// is a key and its value (either may be empty), any other piece is ignored; the last pair of a
// key wins; nothing is decoded here (the handler decodes each value it uses).

#include <boost/asio/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace CorvaneSyncer::LocalRequest {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Query = std::map<std::string, std::string>;
// A new one for every request; its body limit (1 MiB) is the parser's default.
using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Longest header block (request line, fields and the blank line) a request may have.
inline constexpr std::size_t kHeaderLimit = 8192;

// Reads the header block of one request and counts it over the reads that bring it. The
// parser's own header limit looks only at what is still unparsed after each step, and Beast's
// readers go on reading while the parser takes whole fields, so a block of fields that each
// arrive whole would never reach it.
class HeaderBlock {
  public:
    // Gives the parser what the buffer holds. True when the header needs more bytes; false when
    // it is done (`ec` clear) or cannot be (`ec` says why: header_limit once the block is known
    // to be longer than the limit, or the parser's error).
    template <class DynamicBuffer>
    bool Parse(Parser& parser, DynamicBuffer& buffer, boost::system::error_code& ec) {
        ec = {};
        if (buffer.size() == 0) {
            return true;
        }
        parser.eager(false);  // the parser stops at the header's end, so only the header counts
        auto const used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        return Count(used, buffer.size(), ec);
    }
    // The error of a stream that ended before the header was done.
    static boost::system::error_code Ended(Parser const& parser);

  private:
    bool Count(std::size_t used, std::size_t unparsed, boost::system::error_code& ec);

    std::size_t taken_ = 0;
};

// Reads the next request of a connection as the server does, from a synchronous stream.
template <class SyncReadStream, class DynamicBuffer>
void ReadRequest(SyncReadStream& stream, DynamicBuffer& buffer, Parser& parser,
                 boost::system::error_code& ec) {
    HeaderBlock header;
    while (header.Parse(parser, buffer, ec)) {
        auto const size = boost::beast::read_size(buffer, 65536);
        buffer.commit(stream.read_some(buffer.prepare(size), ec));
        if (ec == boost::asio::error::eof) {
            ec = HeaderBlock::Ended(parser);
        }
        if (ec) {
            return;
        }
    }
    if (!ec) {
        boost::beast::http::read(stream, buffer, parser, ec);
    }
}

// "localhost", "127.0.0.1" or "[::1]" (any case), alone or with ":" and the agent's port.
bool IsLoopbackHost(std::string_view host, unsigned short port);
// Addressed to a loopback name with the agent's port, without Origin and without a cross-site
// Sec-Fetch-Site ("none" and "same-origin" pass).
bool IsAdmitted(Request const& request, unsigned short port);

// The operation of a target below "/syncer/": what follows "/syncer" up to the query.
std::string_view OperationPath(std::string_view target);
Query ParseQueryParameters(std::string const& target);
// A value's percent-decoding; a value with a broken escape is kept as it is.
std::string Decoded(std::string const& text);
// The decoded "mod" value as a time ("2024-01-02 03:04:05"); throws std::exception when it is
// none (the handler answers 500).
std::optional<boost::posix_time::ptime> ParseModified(std::optional<std::string> const& text);
// The "size" value: digits only, no sign, no blank, nothing after the number; throws
// std::invalid_argument otherwise.
std::optional<std::uint64_t> ParseSize(std::optional<std::string> const& text);

}  // namespace CorvaneSyncer::LocalRequest
