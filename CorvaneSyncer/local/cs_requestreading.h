#pragma once
// What the local interface reads from a request before any engine work: whether the request is
// admitted (Host, Origin, Sec-Fetch-Site), the operation's path, the query and its values. All of
// it is outside input; it lives apart from the server and the handler, so it can be exercised
// without them (the fuzz target of the local interface links only this).
//
// The query: the text after the target's first "?", split at "&"; a piece with exactly one "="
// is a key and its value (either may be empty), any other piece is ignored; the last pair of a
// key wins; nothing is decoded here (the handler decodes each value it uses).

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace CorvaneSyncer::LocalRequest {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Query = std::map<std::string, std::string>;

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
