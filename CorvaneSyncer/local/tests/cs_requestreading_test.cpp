// gcc 12 at -O2 takes the content length that Beast's parser keeps in an optional for
// uninitialised once the synchronous read is inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "cs_requestreading.h"

#include "../../../fuzz/qz_fuzz_stream.h"
#include "cs_header_block.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace CorvaneSyncer;
namespace http = boost::beast::http;

namespace {

// The host tests treat this number as the agent's own port: "LocalHost:28560" passes with it,
// "localhost:28561" does not.
constexpr unsigned short kPort = 28560;

// Stops after the Host line without the blank line that ends a header block, so a test can append
// more fields. Sent alone it is an unfinished header.
std::string const kHead = "GET /syncer/exists HTTP/1.1\r\nHost: localhost\r\n";

// The outcome of each request read from `bytes` one after another, as the server reads them
// when they arrive in pieces of `piece` bytes (0: all at once), up to the first failure.
std::vector<boost::system::error_code> ReadAll(std::string const& bytes, std::uint8_t piece) {
    // The stream takes its piece size from the first byte of its data, so that byte goes in front
    // of the request bytes and is not part of the request.
    std::string input(1, static_cast<char>(piece));
    input += bytes;
    QZ_FuzzStream stream(reinterpret_cast<std::uint8_t const*>(input.data()), input.size());
    // Shared by all reads of one input: a read may pull in bytes of the following request, and
    // those stay here for the next round. A buffer made inside the loop would lose them.
    boost::beast::flat_buffer buffer;
    std::vector<boost::system::error_code> outcomes;
    for (;;) {
        // A Beast parser handles a single message, so each request gets a new one.
        LocalRequest::Parser parser;
        boost::system::error_code ec;
        LocalRequest::ReadRequest(stream, buffer, parser, ec);
        // Stored before the check, so the list ends with the failure that stopped the loop. One
        // good request followed by the end of the input gives {ok, end_of_stream}.
        outcomes.push_back(ec);
        if (ec) {
            return outcomes;
        }
    }
}

// However the header block arrives, in fields that each come whole or in one long one, it
// counts as a whole.
TEST(RequestReadingTest, TheHeaderBlockIsLimitedAsAWhole) {
    using http::error::header_limit;
    using http::error::partial_message;
    // A default-constructed code means success and compares equal to what a good read leaves in
    // ec.
    boost::system::error_code const ok;
    struct Case {
        char const* name;
        std::string bytes;
        std::vector<boost::system::error_code> outcomes;
    };
    // The limit lies between 8192 and 8193 bytes, request line and final blank line included.
    // Passing false leaves out that blank line, so 8192 becomes 8190 bytes sent: still within the
    // limit, hence partial_message and not header_limit. Input that stops between requests gives
    // end_of_stream instead. The pair of requests shows that the count starts again for each one.
    // The body case is 1024 * 1024 + 1 bytes and fails before any request counts as read.
    Case const cases[] = {
        {"8192 bytes in small fields",
         cs_test::HeaderBlockOf(kHead, 8192, 8),
         {ok, http::error::end_of_stream}},
        {"8192 bytes in one field",
         cs_test::HeaderBlockOf(kHead, 8192, 8192),
         {ok, http::error::end_of_stream}},
        {"8193 bytes in small fields", cs_test::HeaderBlockOf(kHead, 8193, 8), {header_limit}},
        {"8193 bytes in one field", cs_test::HeaderBlockOf(kHead, 8193, 8193), {header_limit}},
        {"160 KB of small fields", cs_test::HeaderBlockOf(kHead, 160000, 8), {header_limit}},
        {"small fields without an end",
         cs_test::HeaderBlockOf(kHead, 1600000, 8, false),
         {header_limit}},
        // Its blank line would still fit.
        {"8190 bytes of fields and no end",
         cs_test::HeaderBlockOf(kHead, 8192, 8, false),
         {partial_message}},
        {"a short header without an end", kHead, {partial_message}},
        {"two requests, the second too long",
         cs_test::HeaderBlockOf(kHead, 8192, 8) + cs_test::HeaderBlockOf(kHead, 8193, 8),
         {ok, header_limit}},
        {"a body of 1 MiB and a byte",
         kHead + "Content-Length: 1048577\r\n\r\n" + std::string(1048577, 'b'),
         {http::error::body_limit}},
    };
    for (auto const& c : cases) {
        // One expected list serves all four sizes, since the outcome must not depend on how the
        // bytes arrive. Size 1 splits each line ending, and 255 is the largest value the leading
        // byte can hold.
        for (std::uint8_t const piece : {0, 1, 7, 255}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(ReadAll(c.bytes, piece), c.outcomes);
        }
    }
}

// The query starts at the first '?', so a later one belongs to a value, and it is split at '&'. In
// "a=b=c&flag&&d=4" the first piece has two equals signs, "flag" and the empty piece have none, so
// just d remains. Empty names and values are kept, the last of two equal names wins, and escapes
// such as %3F stay undecoded.
TEST(RequestReadingTest, QueryKeepsPiecesWithExactlyOneEquals) {
    struct Case {
        char const* target;
        LocalRequest::Query query;
    };
    Case const cases[] = {
        {"/syncer/exists", {}},
        {"/syncer/exists?", {}},
        {"/syncer/exists?a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"/syncer/exists?a=&=v", {{"a", ""}, {"", "v"}}},
        {"/syncer/exists?a=b=c&flag&&d=4", {{"d", "4"}}},
        {"/syncer/exists?k=first&k=last", {{"k", "last"}}},
        {"/syncer/exists?cvUrl=file://h/a%3Fb?c&x=1", {{"cvUrl", "file://h/a%3Fb?c"}, {"x", "1"}}},
        {"/syncer/exists?a=1&", {{"a", "1"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(LocalRequest::ParseQueryParameters(c.target), c.query);
    }
}

// With nothing after "/syncer", or with an empty target, the result is an empty string and not an
// error.
TEST(RequestReadingTest, OperationPathIsWhatFollowsSyncerUpToTheQuery) {
    EXPECT_EQ(LocalRequest::OperationPath("/syncer/download?cvUrl=a"), "/download");
    EXPECT_EQ(LocalRequest::OperationPath("/syncer/exists"), "/exists");
    EXPECT_EQ(LocalRequest::OperationPath("/syncer"), "");
    EXPECT_EQ(LocalRequest::OperationPath(""), "");
}

TEST(RequestReadingTest, OnlyLoopbackNamesWithTheAgentsPortAreAdmitted) {
    struct Case {
        char const* host;
        bool admitted;
    };
    Case const cases[] = {
        {"localhost", true},
        {"LocalHost:28560", true},
        {"127.0.0.1:28560", true},
        {"[::1]", true},
        {"localhost:28561", false},
        {"localhost:", false},
        {"localhost.evil", false},
        {"127.0.0.10", false},
        {"", false},
        {"evil.example:28560", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(LocalRequest::IsLoopbackHost(c.host, kPort), c.admitted);
    }
}

// An Origin header refuses the request whatever its value, even an empty one. Sec-Fetch-Site
// refuses it unless the value is "none" or "same-origin".
TEST(RequestReadingTest, WebPagesAreRefusedByOriginAndFetchSite) {
    struct Case {
        char const* header;
        char const* value;
        bool admitted;
    };
    Case const cases[] = {
        {nullptr, nullptr, true},
        {"Origin", "null", false},
        {"Origin", "", false},
        {"Sec-Fetch-Site", "none", true},
        {"Sec-Fetch-Site", "same-origin", true},
        {"Sec-Fetch-Site", "same-site", false},
        {"Sec-Fetch-Site", "cross-site", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header ? std::string(c.header) + ": " + c.value : "neither");
        LocalRequest::Request request(http::verb::get, "/syncer/exists", 11);
        // Needed in each case: a request without a Host is refused, as the last check shows, and
        // would hide the effect of the header under test.
        request.set(http::field::host, "localhost");
        if (c.header != nullptr) {
            request.set(c.header, c.value);
        }
        EXPECT_EQ(LocalRequest::IsAdmitted(request, kPort), c.admitted);
    }
    LocalRequest::Request noHost(http::verb::get, "/syncer/exists", 11);
    EXPECT_FALSE(LocalRequest::IsAdmitted(noHost, kPort));
}

// A missing size is allowed and stays empty, while a present one must be a plain number.
// 18446744073709551615 is the largest 64-bit value; one more throws invalid_argument, like
// malformed text. "%31" fails because the text is not unescaped first.
TEST(RequestReadingTest, SizeIsDigitsOnly) {
    EXPECT_EQ(LocalRequest::ParseSize(std::nullopt), std::nullopt);
    EXPECT_EQ(LocalRequest::ParseSize("0"), 0u);
    EXPECT_EQ(LocalRequest::ParseSize("18446744073709551615"), 18446744073709551615u);
    for (char const* text : {"", "-1", "+1", " 1", "1 ", "12a", "18446744073709551616", "%31"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(LocalRequest::ParseSize(std::string(text)), std::invalid_argument);
    }
}

// Unlike a size, the text is unescaped before parsing, so %20 becomes the space between date and
// time. A missing value stays empty; the exception type for bad text is left open.
TEST(RequestReadingTest, ModifiedIsADecodedTime) {
    EXPECT_EQ(LocalRequest::ParseModified(std::nullopt), std::nullopt);
    auto const time = LocalRequest::ParseModified("2024-01-02%2003:04:05");
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(time);
    EXPECT_EQ(boost::posix_time::to_simple_string(*time), "2024-Jan-02 03:04:05");
    for (char const* text : {"", "not-a-date-time", "2024-13-02 03:04:05", "yesterday"}) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW(LocalRequest::ParseModified(std::string(text)));
    }
}

// One bad escape keeps the whole value as it came: in "a%zz%20" even the valid %20 stays
// undecoded.
TEST(RequestReadingTest, BrokenEscapesLeaveTheValueAsItIs) {
    EXPECT_EQ(LocalRequest::Decoded("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(LocalRequest::Decoded("100%"), "100%");
    EXPECT_EQ(LocalRequest::Decoded("a%2"), "a%2");
    EXPECT_EQ(LocalRequest::Decoded("a%zz%20"), "a%zz%20");
}

}  // namespace
