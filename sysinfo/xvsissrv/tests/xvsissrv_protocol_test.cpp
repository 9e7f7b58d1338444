/*
 * Checks the text side of the protocol without sockets: building lookup replies, classifying
 * information requests, and parsing notices and settings out of them. Requests are classified
 * first by their whole text, and the parsers then take that same full text, prefix included.
 * Malformed input is expected to give an empty optional rather than a partial result. The notice
 * cases are table driven, with valid and refused bodies going through one test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "xvsissrv_protocol.h"

using namespace xvsissrv;

namespace {

// Fixes the time zone before any reply is built, because the expected timestamps are written in
// UTC and would otherwise depend on the machine.
class Protocol : public testing::Test {
  protected:
    Protocol() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // 17 March 2026, 14:15:02 UTC.
    const std::time_t when = 1773756902;
};

// Without a configuration service state its two fields are left out; with one, an inactive service
// is written as lower-case scs, followed by its port.
TEST_F(Protocol, LookupReplyFields) {
    EXPECT_EQ(LookupReply("lab4", when, 27101, std::nullopt),
              "lab4;1;17-03-2026 14:15:02;InfP=27101,Ver=26.03.0.14;");
    EXPECT_EQ(LookupReply("lab4", when, 50000, ScsState{false, 27102}),
              "lab4;1;17-03-2026 14:15:02;InfP=50000,scs,ScsP=27102,Ver=26.03.0.14;");
}

// Only the host name gives way. The fields after it take 60 characters here, 22 for the flag and
// time and 38 for the rest, so 194 of the 300 letters remain in a reply of 254.
TEST_F(Protocol, LongHostNameIsCutToFit) {
    const std::string reply = LookupReply(std::string(300, 'h'), when, 27101, ScsState{true, 1});
    EXPECT_EQ(reply.size(), 254u);
    EXPECT_EQ(reply.substr(reply.size() - 38), ";InfP=27101,SCS,ScsP=1,Ver=26.03.0.14;");
    EXPECT_EQ(reply.find(';'), 194u);
}

// The match is exact: a trailing newline spoils the report request, and NOTIFI with nothing after
// it is invalid.
TEST(Requests, Classified) {
    EXPECT_EQ(AcceptInformationRequest("XV SYSTEM INFORMATION: 1 XML"), kReport);
    EXPECT_EQ(AcceptInformationRequest("XV SYSTEM INFORMATION: 1 XML\n"), kInvalid);
    EXPECT_EQ(AcceptInformationRequest("XV SYSTEM INFORMATION: 1 SETSCS x 1"), kSetting);
    EXPECT_EQ(AcceptInformationRequest("XV SYSTEM INFORMATION: 1 NOTIFI 1 \"a\" \"b\""), kNotice);
    EXPECT_EQ(AcceptInformationRequest("XV SYSTEM INFORMATION: 1 NOTIFI"), kInvalid);
}

// One request body and its expected result; the notice is compared only if the body is valid, so
// refused cases leave it empty.
struct NoticeCase {
    const char* name;
    std::string body;
    bool valid;
    Notice notice;
};

class Notices : public testing::TestWithParam<NoticeCase> {};

TEST_P(Notices, Parse) {
    const std::optional<Notice> notice =
        ParseNotice(std::string("XV SYSTEM INFORMATION: 1 NOTIFI ") + GetParam().body);
    // Stops the test on a mismatch, so a wrongly refused body is not followed by field checks.
    ASSERT_EQ(notice.has_value(), GetParam().valid);
    if (notice) {
        EXPECT_EQ(notice->format, GetParam().notice.format);
        EXPECT_EQ(notice->title, GetParam().notice.title);
        EXPECT_EQ(notice->text, GetParam().notice.text);
    }
}

// The text runs to the last quote, so a "b" c keeps its inner quotes. An empty title or text is
// refused, while a title of 300 characters is cut to 255 and still accepted.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Notices,
    testing::Values(
        NoticeCase{"plain", "0101 \"Hi\" \"Disk full\"", true, {"0101", "Hi", "Disk full"}},
        NoticeCase{"quotes_in_text", "2 \"T\" \"a \"b\" c\"", true, {"2", "T", "a \"b\" c"}},
        NoticeCase{"empty_title", "1 \"\" \"x\"", false, {}},
        NoticeCase{"empty_text", "1 \"t\" \"\"", false, {}},
        NoticeCase{"no_quote_after_format", "1 t\" \"x\"", false, {}},
        NoticeCase{"no_separator", "1 \"t\"", false, {}},
        NoticeCase{"long_title_cut",
                   "1 \"" + std::string(300, 't') + "\" \"x\"",
                   true,
                   {"1", std::string(255, 't'), "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The position of the digit matters: "02" gives Plain, but "2" and "x2" both give Stop, as does an
// empty format.
TEST(Notices, AlertLevels) {
    const std::vector<std::pair<const char*, AlertLevel>> cases = {
        {"00", AlertLevel::Stop},    {"01", AlertLevel::Caution}, {"02", AlertLevel::Plain},
        {"03", AlertLevel::Caution}, {"04", AlertLevel::Stop},    {"05", AlertLevel::Caution},
        {"-1", AlertLevel::Caution}, {"2", AlertLevel::Stop},     {"x2", AlertLevel::Stop},
        {"", AlertLevel::Stop}};
    for (const auto& [format, level] : cases) {
        EXPECT_EQ(AlertLevelOf(format), level) << format;
    }
}

// The last case has two spaces after SETSCS, which makes the name empty, and that is refused just
// like a missing port.
TEST(Settings, ParsedByName) {
    const std::optional<Setting> setting =
        ParseSetting("XV SYSTEM INFORMATION: 1 SETSCS main 27102");
    ASSERT_TRUE(setting.has_value());
    EXPECT_EQ(setting->name, "main");
    EXPECT_EQ(setting->port, 27102);
    EXPECT_FALSE(ParseSetting("XV SYSTEM INFORMATION: 1 SETSCS main").has_value());
    EXPECT_FALSE(ParseSetting("XV SYSTEM INFORMATION: 1 SETSCS  1").has_value());
}

}  // namespace
