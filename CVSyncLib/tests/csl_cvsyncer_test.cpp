/*
 * Checks CVSyncer against a scripted agent on a local port: the bytes it sends, how it reads
 * replies, which exceptions it throws and what a cancel does. A test queues its answers with
 * Then(), makes the calls, and compares the results or the recorded requests; answers are used up
 * in the order they were queued. The peer is shared by the whole program, so the fixture clears it
 * before each of its tests. The parameterised suites keep their cases in tables, where one row is
 * one test.
 */
#include "CVSyncLib/CVSyncer.h"

#include "../../CorvaneSyncer/transport/tests/cs_test_log.h"
#include "csl_scripted_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include <boost/date_time/posix_time/time_parsers.hpp>
#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "ExtraBoostFilesystem/URIs.h"
#include "qz_exceptions.h"
#include "qzm_tclient.h"

using csl_test::Answer;
using csl_test::ScriptedPeer;
using csl_test::Step;
using namespace std::chrono_literals;
namespace pt = boost::posix_time;

namespace {

constexpr char const* kUserAgent = "CVSyncLibTest 1.0";

// One stand-in agent for the whole program: the client reads CV_SYNCER_PORT once.
ScriptedPeer& Agent() {
    static ScriptedPeer peer;
    // Needs the peer's port, so it comes after the peer. The last argument of setenv() replaces a
    // value that the surrounding environment may already hold.
    static bool const named = setenv("CV_SYNCER_PORT", std::to_string(peer.Port()).c_str(), 1) == 0;
    EXPECT_TRUE(named);
    return peer;
}

// The request head as the agent must receive it.
std::string Head(std::string const& requestLine, bool session = true) {
    // Tests compare the whole head, so the order of the headers and the closing blank line count
    // too. The host stands without its port.
    return requestLine + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: " + kUserAgent + "\r\n" +
           (session ? "Corvane-Session: sess-1\r\n" : "") + "\r\n";
}

std::string Target(std::string const& head) {
    // In "GET /a?b=1 HTTP/1.1" the first blank is at 3 and the next at 10, so the target is the
    // six characters from 4: "/a?b=1".
    std::size_t const start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

// The query as the agent splits it: at "&", then at "="; a piece without exactly one "=" is
// dropped, a later key wins.
std::map<std::string, std::string> AgentQuery(std::string const& target) {
    std::map<std::string, std::string> pairs;
    std::size_t const mark = target.find('?');
    if (mark == std::string::npos) {
        return pairs;
    }
    std::istringstream pieces(target.substr(mark + 1));
    for (std::string piece; std::getline(pieces, piece, '&');) {
        std::size_t const eq = piece.find('=');
        // For example "a=1&a=2&b=c=d" yields only a with the value 2. An "=" that a caller fails
        // to escape therefore shows up as a missing key.
        if (eq != std::string::npos && piece.find('=', eq + 1) == std::string::npos) {
            pairs[piece.substr(0, eq)] = piece.substr(eq + 1);
        }
    }
    return pairs;
}

std::string Decoded(std::string const& value) {
    return ExtraBoostFilesystem::StringFromPercentEncoding(value);
}

std::string Message(QZ_EException const& e) {
    return e.QZ_Message().c_str();
}

// GoogleTest builds a new fixture for each test, members first, and then runs SetUp(). That is why
// a member initialiser, and not SetUp(), has to name the port.
class CVSyncerTest : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs on a
        // library that did not initialise.
        ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_cvsynclib__());
        QZM_TClient::SetDefaultUserAgent(kUserAgent);
        // Sent() counts requests from here on, so those of earlier tests must be gone.
        Agent().Clear();
    }
    // The one request that the call sent.
    std::string Sent() {
        auto const requests = Agent().Requests();
        // An ASSERT macro would need a function returning void. EXPECT lets the code run on, so
        // the next line has to cope with an empty list.
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? std::string() : requests.back();
    }

    ScriptedPeer& agent_ = Agent();  // names the port before the first client reads it
    // Has to stay below agent_, because members are built in the order of their declaration.
    CVSyncer syncer_{"cvserver", "sess-1"};
};

// One operation and the request it must cause. The reply has to be one that the operation accepts,
// such as "{}" for GetCacheMap, since an exception from reading it would fail the test.
struct RequestCase {
    char const* name;
    std::function<void(CVSyncer&)> call;
    std::string reply;
    std::string head;
};

class CVSyncerRequestTest : public CVSyncerTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(CVSyncerRequestTest, SendsExactlyTheseBytes) {
    RequestCase const& c = GetParam();
    Agent().Then(Step::Kind::Answer, Answer(200, c.reply));
    c.call(syncer_);
    EXPECT_EQ(Sent(), c.head);
}

boost::urls::url Url(char const* text) {
    return boost::urls::url(text);
}

// The rows pin the order of the parameters as well as the escaping: a blank becomes %20 and "&"
// becomes %26, while "/" stays as it is in cvUrl, resourcePath and the cacheUrl of getcvurl.
// GetSyncLocations is static and differs twice: it sends no session header, and it escapes "/" as
// %2F.
INSTANTIATE_TEST_SUITE_P(
    Operations, CVSyncerRequestTest,
    testing::Values(
        RequestCase{
            "SyncWithBlank",
            [](CVSyncer& s) { s.sync(QZ_TURL::FromString("file://fs01/jobs/a b.pdf"), true); },
            "/m/a b.pdf",
            Head("GET /syncer/download?cvUrl=file://fs01/jobs/a%20b.pdf"
                 "&publicCVHost=cvserver&progress=1")},
        RequestCase{"SyncQuiet",
                    [](CVSyncer& s) { s.sync(QZ_TURL::FromString("file://fs01/a.pdf"), false); },
                    "/m/a.pdf",
                    Head("GET /syncer/download?cvUrl=file://fs01/a.pdf&publicCVHost=cvserver"
                         "&progress=0")},
        RequestCase{
            "Delete", [](CVSyncer& s) { s.Delete(Url("file://fs01/jobs/a.pdf")); }, "1",
            Head("DELETE /syncer/delete?cvUrl=file://fs01/jobs/a.pdf&publicCVHost=cvserver")},
        RequestCase{"GetCacheMap", [](CVSyncer& s) { s.GetCacheMap(); }, "{}",
                    Head("GET /syncer/getCacheMap?publicCVHost=cvserver")},
        RequestCase{"GetCVUrl", [](CVSyncer& s) { s.GetCVUrl("/home/u/.CVSYNC/a b&c.pdf"); },
                    "file://fs01/a.pdf",
                    Head("GET /syncer/getcvurl?cacheUrl=/home/u/.CVSYNC/a%20b%26c.pdf"
                         "&publicCVHost=cvserver")},
        RequestCase{"IsResourceUpToDate", [](CVSyncer& s) { s.IsResourceUpToDate(CVSyncer::CMS); },
                    "1",
                    Head("GET /syncer/isResourceUpToDate?resourceType=cms&publicCVHost=cvserver")},
        RequestCase{"SyncResourceEx",
                    [](CVSyncer& s) {
                        // The resource path is given with its blank already escaped and must go
                        // out as "m%201.xml", not as "m%25201.xml". The application name is plain
                        // text and gets escaped on the way.
                        s.SyncResourceEx(CVSyncer::CUSTOM, "folder/m%201.xml", CVSyncer::UPLOAD,
                                         "My App");
                    },
                    "/m/custom/folder/m 1.xml",
                    Head("GET /syncer/syncResource?resourceType=custom&resourcePath=folder/"
                         "m%201.xml&publicCVHost=cvserver&direction=UPLOAD&appName=My%20App")},
        RequestCase{"SyncResourceMarks",
                    [](CVSyncer& s) { s.SyncResource(CVSyncer::MARKS, "m/x.xml"); }, "/m/x",
                    Head("GET /syncer/syncResource?resourceType=marks&resourcePath=m/x.xml"
                         "&publicCVHost=cvserver&direction=BOTH&appName=csl_cvsyncer_test")},
        RequestCase{"SyncResourceDgc", [](CVSyncer& s) { s.SyncResource(CVSyncer::DGC, "d/x"); },
                    "/m/x",
                    Head("GET /syncer/syncResource?resourceType=dgc&resourcePath=d/x"
                         "&publicCVHost=cvserver&direction=DOWNLOAD&appName=csl_cvsyncer_test")},
        RequestCase{"GetResourceRoot", [](CVSyncer& s) { s.GetResourceRoot(CVSyncer::CMS); },
                    "/m/cms",
                    Head("GET /syncer/getResourceRoot?resourceType=cms&publicCVHost=cvserver")},
        RequestCase{"IsUpToDateUrlOnly",
                    [](CVSyncer& s) { s.IsUpToDate(Url("file://fs01/a.pdf")); }, "1",
                    Head("GET /syncer/isUpToDate?cvUrl=file://fs01/a.pdf&publicCVHost=cvserver")},
        RequestCase{"IsUpToDateAll",
                    [](CVSyncer& s) {
                        // Half a second appears as six digits, ".500000", and the month as a name.
                        // The optional values stand between cvUrl and publicCVHost.
                        s.IsUpToDate(Url("file://fs01/a.pdf"),
                                     pt::time_from_string("2024-01-31 12:00:00.500"), 42u,
                                     std::string("0cc175b9c0f1b6a831c399e269772661"));
                    },
                    "0",
                    Head("GET /syncer/isUpToDate?cvUrl=file://fs01/a.pdf"
                         "&mod=2024-Jan-31%2012%3A00%3A00.500000&size=42"
                         "&MD5Hash=0cc175b9c0f1b6a831c399e269772661&publicCVHost=cvserver")},
        RequestCase{"IsUpToDateWholeSecond",
                    [](CVSyncer& s) {
                        // Without a fraction the time ends at the seconds, and the size and hash
                        // that were not given leave no parameter behind.
                        s.IsUpToDate(Url("file://fs01/a.pdf"),
                                     pt::time_from_string("2024-01-31 12:00:00"));
                    },
                    "0",
                    Head("GET /syncer/isUpToDate?cvUrl=file://fs01/a.pdf"
                         "&mod=2024-Jan-31%2012%3A00%3A00&publicCVHost=cvserver")},
        RequestCase{"Exists", [](CVSyncer& s) { s.Exists(Url("file://fs01/a.pdf")); }, "1",
                    Head("GET /syncer/exists?cvUrl=file://fs01/a.pdf&publicCVHost=cvserver")},
        RequestCase{
            "GetSyncLocations",
            [](CVSyncer&) { CVSyncer::GetSyncLocations("/home/u/.CVSYNC/a b"); }, "",
            Head("GET /syncer/getSyncLocations?cacheUrl=%2Fhome%2Fu%2F.CVSYNC%2Fa%20b", false)}),
    [](auto const& info) { return std::string(info.param.name); });

// Values holding "&", "=", "#" or "+" reach the agent as the same keys with the same values.
TEST_F(CVSyncerTest, ValuesCannotAddOrChangeParameters) {
    // Unescaped, this host would add a second publicCVHost with the value "evil#", and the later
    // key would win.
    CVSyncer syncer("cv&publicCVHost=evil#", "sess-1");
    Agent().Then(Step::Kind::Answer, Answer(200, "0"));
    syncer.IsUpToDate(Url("https://cv/f%20g?x=1&progress=0"), {}, 7u, std::string("a&size=9#"));
    auto query = AgentQuery(Target(Sent()));
    // The four are cvUrl, size, MD5Hash and publicCVHost; the empty time adds none. If the "&"
    // inside the URL leaked out, "progress" would appear as a key of its own.
    ASSERT_EQ(query.size(), 4u);
    EXPECT_EQ(Decoded(query["publicCVHost"]), "cv&publicCVHost=evil#");
    EXPECT_EQ(query["size"], "7");
    EXPECT_EQ(Decoded(query["MD5Hash"]), "a&size=9#");
    // Taken as a URI as it comes: the same path and query.
    boost::urls::url const cvUrl(query["cvUrl"]);
    EXPECT_EQ(cvUrl.path(), "/f g");
    EXPECT_EQ(cvUrl.query(), "x=1&progress=0");

    Agent().Clear();
    Agent().Then(Step::Kind::Answer, Answer(200, "/m/x"));
    syncer_.SyncResourceEx(CVSyncer::DGC, "a&direction=UPLOAD#b", CVSyncer::DOWNLOAD, "x&y");
    query = AgentQuery(Target(Sent()));
    ASSERT_EQ(query.size(), 5u);
    EXPECT_EQ(query["direction"], "DOWNLOAD");
    // This is the check that catches a leak here: an injected direction would be overridden by the
    // real one further on, leaving five keys and "DOWNLOAD", but the path would be cut to "a".
    EXPECT_EQ(Decoded(query["resourcePath"]), "a&direction=UPLOAD#b");
    EXPECT_EQ(Decoded(query["appName"]), "x&y");

    Agent().Clear();
    Agent().Then(Step::Kind::Answer, Answer(200, "/m/R&D=1.pdf"));
    syncer_.sync(QZ_TURL::FromString("file://fs01/R&D=1+2.pdf"), true);
    query = AgentQuery(Target(Sent()));
    // An unescaped "&" in the file name would split off "D=1+2.pdf" as a fourth pair.
    ASSERT_EQ(query.size(), 3u);
    // The "+" has to survive as a plus sign and not turn into a blank.
    EXPECT_EQ(boost::urls::url(query["cvUrl"]).path(), "/R&D=1+2.pdf");
}

// What one body means to three calls: upToDate is the answer of IsUpToDate, empty for "unknown",
// and exists is that of both Exists and Delete.
struct ReplyCase {
    char const* name;
    std::string body;
    std::optional<bool> upToDate;
    bool exists;
};

class CVSyncerReplyTest : public CVSyncerTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(CVSyncerReplyTest, BodyIsReadExactly) {
    ReplyCase const& c = GetParam();
    // Each of the three calls below uses up one answer.
    Agent().Then(Step::Kind::Answer, Answer(200, c.body));
    Agent().Then(Step::Kind::Answer, Answer(200, c.body));
    Agent().Then(Step::Kind::Answer, Answer(200, c.body));
    EXPECT_EQ(syncer_.IsUpToDate(Url("file://fs01/a")), c.upToDate);
    EXPECT_EQ(syncer_.Exists(Url("file://fs01/a")), c.exists);
    EXPECT_EQ(syncer_.Delete(Url("file://fs01/a")), c.exists);
}

// Only the exact body "1" means true; "11" and "1" with a newline show that neither a prefix nor a
// trimmed text will do. "-1" means unknown to IsUpToDate but plain false to the other two, and an
// empty body is false, not unknown.
INSTANTIATE_TEST_SUITE_P(Bodies, CVSyncerReplyTest,
                         testing::Values(ReplyCase{"Unknown", "-1", std::nullopt, false},
                                         ReplyCase{"One", "1", true, true},
                                         ReplyCase{"Zero", "0", false, false},
                                         ReplyCase{"Eleven", "11", false, false},
                                         ReplyCase{"Empty", "", false, false},
                                         ReplyCase{"OneAndNewline", "1\n", false, false},
                                         ReplyCase{"True", "true", false, false}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(CVSyncerTest, StatusOutside2xxThrowsWithStatusAndBody) {
    Agent().Then(Step::Kind::Answer, Answer(401, ""));
    Agent().Then(Step::Kind::Answer, Answer(403, "UPGRADE_TO_LATEST_SYNCER"));
    // 204 lies within 2xx, so the last call returns its empty body as a result instead of
    // throwing.
    Agent().Then(Step::Kind::Answer, Answer(204, ""));
    try {
        syncer_.sync(QZ_TURL::FromString("file://fs01/a.pdf"), true);
        ADD_FAILURE() << "no exception";
    } catch (QZ_EException const& e) {
        // The line break after the status is there even when the body is empty.
        EXPECT_EQ(Message(e), "Unexpected status code: 401\n");
    }
    try {
        syncer_.GetResourceRoot(CVSyncer::DGC);
        ADD_FAILURE() << "no exception";
    } catch (QZ_EException const& e) {
        EXPECT_EQ(Message(e), "Unexpected status code: 403\nUPGRADE_TO_LATEST_SYNCER");
    }
    EXPECT_EQ(syncer_.GetResourceRoot(CVSyncer::DGC), "");
}

// The agent's error text may quote a file name in bytes of any kind: the caller still learns the
// status, with what is no UTF-8 shown as "?".
TEST_F(CVSyncerTest, StatusOutside2xxKeepsStatusWhenTheBodyIsNoUtf8) {
    // The byte E9 announces a three-byte sequence, but a blank follows, so it becomes "?". C3 A9
    // is a complete pair and stays as it is.
    Agent().Then(Step::Kind::Answer, Answer(500, "No such file: /home/u/caf\xe9 \xc3\xa9.pdf"));
    try {
        syncer_.GetResourceRoot(CVSyncer::DGC);
        ADD_FAILURE() << "no exception";
    } catch (QZ_EException const& e) {
        EXPECT_EQ(Message(e),
                  "Unexpected status code: 500\nNo such file: /home/u/caf? \xc3\xa9.pdf");
    }
}

TEST_F(CVSyncerTest, UncheckedResourceTypeThrowsBeforeSending) {
    for (auto const type :
         {CVSyncer::FONTS, CVSyncer::MARKS, CVSyncer::CUSTOM, CVSyncer::KELDRAP}) {
        try {
            syncer_.IsResourceUpToDate(type);
            ADD_FAILURE() << "no exception";
        } catch (QZ_EException const& e) {
            EXPECT_EQ(Message(e),
                      "Unsupported resource type: " + std::string(CVSyncer::TextForm(type)));
        }
    }
    // No answer was queued, as no request may go out. The empty list shows that the type is
    // refused before anything is sent.
    EXPECT_TRUE(Agent().Requests().empty());
}

TEST_F(CVSyncerTest, CacheMapMustBeAJsonObject) {
    Agent().Then(Step::Kind::Answer, Answer(200, "{}"));
    Agent().Then(Step::Kind::Answer, Answer(200, R"({"cms":{"size":3}})"));
    // An array is valid JSON but no dictionary, so the cast fails. The lone "{" after it does not
    // parse at all, and the parser's own exception reaches the caller.
    Agent().Then(Step::Kind::Answer, Answer(200, "[]"));
    Agent().Then(Step::Kind::Answer, Answer(200, "{"));
    EXPECT_EQ(syncer_.GetCacheMap().Entries(), 0u);
    // Counts top-level keys only: "cms" is one, and the "size" inside it is not added.
    EXPECT_EQ(syncer_.GetCacheMap().Entries(), 1u);
    EXPECT_THROW(syncer_.GetCacheMap(), QZ_EIllegalCast);
    EXPECT_THROW(syncer_.GetCacheMap(), nlohmann::json::parse_error);
}

TEST_F(CVSyncerTest, MirrorPathAndServerUrlAreReadAsText) {
    Agent().Then(Step::Kind::Answer, Answer(200, "/m/\xC3\xA4.pdf"));
    Agent().Then(Step::Kind::Answer, Answer(200, "file://fs01/jobs/a%20b.pdf"));
    // C3 needs a continuation byte but a dot follows. In a 2xx body this throws, whereas the text
    // of an error status gets "?" in its place.
    Agent().Then(Step::Kind::Answer, Answer(200, "/m/\xC3.pdf"));
    EXPECT_STREQ(syncer_.sync(QZ_TURL::FromString("file://fs01/a.pdf"), true).c_str(),
                 "/m/\xC3\xA4.pdf");
    // ToString(false) keeps the escape, so the blank still reads as %20.
    EXPECT_STREQ(syncer_.GetCVUrl("/m/a b.pdf").ToString(false).c_str(),
                 "file://fs01/jobs/a%20b.pdf");
    EXPECT_THROW(syncer_.sync(QZ_TURL::FromString("file://fs01/a.pdf"), true),
                 QZ_EIllegalUTF8Character);
}

// A row with an error expects an exception, and its other results are not looked at. Otherwise
// found tells whether there is a location at all; if so, a set type means a resource with path,
// and an empty one means privateUrl.
struct LocationsCase {
    char const* name;
    std::string body;
    bool found;
    std::string privateUrl;  // a "file" URL
    std::optional<CVSyncer::ResourceType> type;
    std::string path;
    std::string error;
};

class CVSyncerLocationsTest : public CVSyncerTest,
                              public testing::WithParamInterface<LocationsCase> {};

TEST_P(CVSyncerLocationsTest, ReplyIsSplitAtTheFirstComma) {
    LocationsCase const& c = GetParam();
    Agent().Then(Step::Kind::Answer, Answer(200, c.body));
    if (!c.error.empty()) {
        try {
            CVSyncer::GetSyncLocations("/m/x");
            ADD_FAILURE() << "no exception";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        return;
    }
    auto const locations = CVSyncer::GetSyncLocations("/m/x");
    ASSERT_EQ(locations.has_value(), c.found);
    if (!c.found) {
        return;
    }
    EXPECT_EQ(locations->publicURI.buffer(), "https://cv/a");
    if (c.type) {
        // std::get throws when the variant holds the other alternative, so a location of the wrong
        // kind fails the test as well.
        auto const& resource = std::get<CVSyncer::ResourceLocation>(locations->privateLocation);
        EXPECT_EQ(resource.type, *c.type);
        EXPECT_EQ(resource.path, c.path);
    } else {
        EXPECT_EQ(std::get<boost::urls::url>(locations->privateLocation).buffer(), c.privateUrl);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CVSyncerLocationsTest,
    testing::Values(
        LocationsCase{"NoComma", "https://cv/a", false, "", {}, "", ""},
        LocationsCase{"Empty", "", false, "", {}, "", ""},
        LocationsCase{"File", "https://cv/a,file://fs01/a,b", true, "file://fs01/a,b", {}, "", ""},
        LocationsCase{"Resource", "https://cv/a,dgc:folder/x", true, "", CVSyncer::DGC, "folder/x",
                      ""},
        LocationsCase{"NoColon", "https://cv/a,screens", true, "", CVSyncer::SCREENS, "screens",
                      ""},
        LocationsCase{
            "UnknownType", "https://cv/a,abc:x", true, "", {}, "", "Invalid resource type : ABC"},
        LocationsCase{"NoType", "https://cv/a,:x", true, "", {}, "", "Invalid resource type : "}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(CVSyncerResourceType, TextFormsBothWays) {
    // A value without a text form prints nothing, so the dot follows the blank directly.
    std::ostringstream out;
    out << CVSyncer::DGC << " " << CVSyncer::KELDRAP << " "
        << static_cast<CVSyncer::ResourceType>(7) << ".";
    EXPECT_EQ(out.str(), "DGC KELDRAP .");
    EXPECT_EQ(CVSyncer::WireForm(CVSyncer::SCREENS), "screens");

    CVSyncer::ResourceType type = CVSyncer::DGC;
    // Leading blanks are skipped. Reading is case-sensitive, unlike the type in a locations reply:
    // "MARKS" is accepted and "fonts" is refused.
    std::istringstream words("  MARKS fonts");
    words >> type;
    EXPECT_EQ(type, CVSyncer::MARKS);
    try {
        words >> type;
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid resource type : fonts");
    }
    // With no word left in the stream, the extraction neither throws nor changes the variable.
    std::istringstream nothing("   ");
    nothing >> type;
    EXPECT_EQ(type, CVSyncer::MARKS);

    // Values outside the enumerations fall back to BOTH, for the text of a direction as well as
    // for the default direction of a type.
    EXPECT_EQ(CVSyncer::DirectionText(static_cast<CVSyncer::SyncDirection>(9)), "BOTH");
    EXPECT_EQ(CVSyncer::DefaultDirection(static_cast<CVSyncer::ResourceType>(9)), CVSyncer::BOTH);
}

TEST_F(CVSyncerTest, CancelEndsTheWaitingCallAndLeavesTheSharedClient) {
    // Puts the client behind the static GetSyncLocations to use first, so that the end of the test
    // can show it outlived a cancel on syncer_.
    Agent().Then(Step::Kind::Answer, Answer(200, "https://cv/a,dgc:x"));
    ASSERT_TRUE(CVSyncer::GetSyncLocations("/m/a").has_value());
    Agent().Then(Step::Kind::Hang);
    // std::launch::async forces a thread of its own; a deferred call would not start until get()
    // and so could not be waiting when the cancel comes.
    auto waiting = std::async(std::launch::async, [&] {
        try {
            syncer_.sync(QZ_TURL::FromString("file://fs01/a.pdf"), true);
        } catch (boost::system::system_error const& e) {
            return e.code() == boost::asio::error::operation_aborted;
        }
        return false;
    });
    // The second request is the hanging download. A cancel before it was sent could find no I/O
    // thread, return without effect and leave the download waiting.
    ASSERT_TRUE(Agent().WaitFor(2, 3s));
    syncer_.cancel();
    // The limited wait comes before get(), so a cancel without effect is reported as a failure at
    // this point.
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    Agent().Then(Step::Kind::Answer, Answer(200, "https://cv/b,dgc:y"));
    EXPECT_TRUE(CVSyncer::GetSyncLocations("/m/b").has_value());
}

TEST(CVSyncerInitialisation, RepeatsAsDone) {
    EXPECT_TRUE(__QZ_INITIALIZATION_FUNCTION_cvsynclib__());
    // A repeated call must report success again, since the fixture makes it before each of its
    // tests.
    EXPECT_TRUE(__QZ_INITIALIZATION_FUNCTION_cvsynclib__());
}

}  // namespace
