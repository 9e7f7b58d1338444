/*
 * Checks how a link's text becomes the values that LaunchLink hands out: flags, host, session,
 * application, language, local URI, resource type and path. The query is decoded as a whole, then
 * split into keys and values, and the application and host values are decoded once more; several
 * table rows depend on that order. The helpers for decoding, cutting and splitting are also called
 * directly, and the last test runs the launcher's initialisation twice.
 */
#include "launcher/LaunchLink.h"
#include "launcher/LauncherInit.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

using Launcher::LaunchLink;

namespace {

LaunchLink Link(char const* text) {
    auto link = LaunchLink::Parse(text);
    EXPECT_TRUE(link.has_value()) << text;
    return link ? *link : *LaunchLink::Parse("quarneledit://x/");
}

// For `application`, no value means that the key is absent, while "" means that it is there with
// nothing after the equals sign.
struct QueryCase {
    char const* name;
    char const* link;
    bool tunnel;
    bool download;
    std::string host;
    std::string session;
    std::optional<std::string> application;
    std::optional<std::string> language;
};

class LaunchLinkQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(LaunchLinkQueryTest, DecodedOnceThenSplit) {
    QueryCase const& c = GetParam();
    LaunchLink const link = Link(c.link);
    EXPECT_EQ(link.IsTunnelingEnabled(), c.tunnel);
    EXPECT_EQ(link.NeedsDownloading(), c.download);
    EXPECT_EQ(link.GetPublicCVHost(), c.host);
    EXPECT_EQ(link.GetSessionID(), c.session);
    auto const application = link.GetApplicationPath();
    // Turned into an optional string so that an absent path and an empty one stay different in the
    // comparison.
    EXPECT_EQ(application ? std::optional(application->string()) : std::nullopt, c.application);
    EXPECT_EQ(link.GetLanguage(), c.language);
}

// a%26tnl%3Dtrue decodes to a&tnl=true before the split, so it sets the session to "a" and turns
// tunnelling on. %253D becomes %3D in the first decoding and "=" in the second, after the split,
// and so survives; a plain second "=" makes the whole pair drop out. An empty language, one with a
// path in it or one of 17 letters counts as absent.
INSTANTIATE_TEST_SUITE_P(
    Queries, LaunchLinkQueryTest,
    testing::Values(
        QueryCase{"Both", "quarneledit://fs/a?tnl=true&download=true&publicCVHost=cv&sessionid=s1",
                  true, true, "cv", "s1", std::nullopt, std::nullopt},
        QueryCase{"LastKeyWins", "quarneledit://fs/a?tnl=true&download=true&tnl=false", false, true,
                  "", "", std::nullopt, std::nullopt},
        QueryCase{"TrueIsExact", "quarneledit://fs/a?tnl=TRUE&download=true", false, true, "", "",
                  std::nullopt, std::nullopt},
        QueryCase{"TwoEqualsDropped", "quarneledit://fs/a?appl=/Apps/a=b.app", false, false, "", "",
                  std::nullopt, std::nullopt},
        QueryCase{"ApplDecodedTwice", "quarneledit://fs/a?appl=%252FApps%252Fa%253Db.app", false,
                  false, "", "", "/Apps/a=b.app", std::nullopt},
        QueryCase{"HostDecodedTwice", "quarneledit://fs/a?publicCVHost=cv%2526x", false, false,
                  "cv&x", "", std::nullopt, std::nullopt},
        QueryCase{"PlusIsBlank", "quarneledit://fs/a?sessionid=a+b%2Bc", false, false, "", "a b+c",
                  std::nullopt, std::nullopt},
        QueryCase{"EncodedAmpersandSplits", "quarneledit://fs/a?sessionid=a%26tnl%3Dtrue", true,
                  false, "", "a", std::nullopt, std::nullopt},
        QueryCase{"EmptyValue", "quarneledit://fs/a?sessionid=&appl=", false, false, "", "", "",
                  std::nullopt},
        QueryCase{"Language", "quarneledit://fs/a?language=de-DE", false, false, "", "",
                  std::nullopt, "de-DE"},
        QueryCase{"LanguageWithPath", "quarneledit://fs/a?language=..%2F..%2Fx", false, false, "",
                  "", std::nullopt, std::nullopt},
        QueryCase{"LanguageTooLong", "quarneledit://fs/a?language=abcdefghijklmnopq", false, false,
                  "", "", std::nullopt, std::nullopt},
        QueryCase{"LanguageEmpty", "quarneledit://fs/a?language=", false, false, "", "",
                  std::nullopt, std::nullopt}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(LaunchLink, RepeatedAndBareKeys) {
    LaunchLink const link = Link("quarneledit://fs/a?k=&x&=v&k=2&a=b=c");
    auto const& query = link.Query();
    // Of the five parts, "x" has no equals sign and "a=b=c" has two, so both are dropped. The
    // later k=2 replaces the empty k, and an empty key is kept.
    EXPECT_EQ(query.size(), 2u);
    EXPECT_EQ(query.at("k"), "2");
    EXPECT_EQ(query.at(""), "v");
}

TEST(LaunchLink, LocalUriIsHostAndPathAsWritten) {
    EXPECT_EQ(Link("quarneledit://fs01/jobs/a%20b.pdf?sessionid=s#f").GetLocalURI(),
              "file://fs01/jobs/a%20b.pdf");
    // User and port are left out, as are the query and fragment above; the path keeps its escapes.
    EXPECT_EQ(Link("quarneledit://user@fs01:99/a").GetLocalURI(), "file://fs01/a");
    EXPECT_EQ(Link("quarneledit:///jobs/a").GetLocalURI(), "file:///jobs/a");
    // The scheme keeps its case, so whoever compares it sees the capitals.
    EXPECT_EQ(Link("QUARNELEDIT://fs/a").Scheme(), "QUARNELEDIT");
    EXPECT_FALSE(LaunchLink::Parse("no link at all").has_value());
    // A broken escape makes no URI; the decoding alone keeps what it cannot read.
    EXPECT_FALSE(LaunchLink::Parse("quarneledit://fs/a?sessionid=ab%4").has_value());
    EXPECT_EQ(Launcher::DecodeQueryOnce("ab%4"), "ab%4");
    EXPECT_EQ(Launcher::DecodeQueryOnce("%41%"), "A%");
    // The first % is not followed by two hex digits and stays; then %41 gives A, + a blank and %2b
    // a plus sign.
    EXPECT_EQ(Launcher::DecodeQueryOnce("%%41+%2b"), "%A +");
}

// Without a `type`, ReadResourceType must throw and `error` is the exact message.
struct TypeCase {
    char const* link;
    std::optional<CVSyncer::ResourceType> type;
    std::string path;
    std::string error;
};

class LaunchLinkTypeTest : public testing::TestWithParam<TypeCase> {};

TEST_P(LaunchLinkTypeTest, TypeSegmentAndResourcePath) {
    TypeCase const& c = GetParam();
    LaunchLink const link = Link(c.link);
    // Checked before the type, because the path can be read even when the type segment is unknown.
    EXPECT_EQ(link.GetResourcePath(), c.path);
    if (c.type) {
        EXPECT_EQ(link.ReadResourceType(), *c.type);
        return;
    }
    try {
        link.ReadResourceType();
        // Reached only when nothing was thrown; without this line such a case would pass
        // unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
    }
}

// The type segment matches in any case, as Dgc and CMS show, and the message quotes it in
// capitals. The rest of the path stays encoded: a%20b is not decoded.
INSTANTIATE_TEST_SUITE_P(
    Resources, LaunchLinkTypeTest,
    testing::Values(TypeCase{"cvresource://cv/fonts/Corporate/Logo.otf", CVSyncer::FONTS,
                             "Corporate/Logo.otf", ""},
                    TypeCase{"cvresource://cv/fonts", CVSyncer::FONTS, "", ""},
                    TypeCase{"cvresource://cv/Dgc/a%20b", CVSyncer::DGC, "a%20b", ""},
                    TypeCase{"cvresource://cv/marks/m", CVSyncer::MARKS, "m", ""},
                    TypeCase{"cvresource://cv/CMS/c", CVSyncer::CMS, "c", ""},
                    TypeCase{"cvresource://cv/screens/s", CVSyncer::SCREENS, "s", ""},
                    TypeCase{"cvresource://cv/custom/x/y", CVSyncer::CUSTOM, "x/y", ""},
                    TypeCase{"cvresource://cv/keldrap/k", CVSyncer::KELDRAP, "k", ""},
                    TypeCase{"cvresource://cv/type/x", std::nullopt, "x",
                             "Invalid resource type : TYPE"},
                    TypeCase{"cvresource://cv/", std::nullopt, "", "Invalid resource type : "}));

TEST(LaunchLink, WithoutQueryAndSplit) {
    EXPECT_EQ(Launcher::WithoutQuery("quarneledit://fs/a?sessionid=s?x"), "quarneledit://fs/a");
    EXPECT_EQ(Launcher::WithoutQuery("quarneledit://fs/a"), "quarneledit://fs/a");
    using V = std::vector<std::string>;
    // Empty parts are kept, also the one after a final separator, so three separators give four
    // parts.
    EXPECT_EQ(Launcher::Split("a&&b&", "&"), (V{"a", "", "b", ""}));
    EXPECT_EQ(Launcher::Split("", "&"), (V{""}));
    // An empty separator splits the text into its single characters.
    EXPECT_EQ(Launcher::Split("ab", ""), (V{"a", "b"}));
    EXPECT_EQ(Launcher::Split("a::b", "::"), (V{"a", "b"}));
}

}  // namespace

// A repeated call must report success as well, so a caller need not know whether the
// initialisation has already run.
TEST(LauncherInit, InitialisesOnceAndRepeatsAsDone) {
    EXPECT_TRUE(__QZ_INITIALIZATION_FUNCTION_QuarnelAppLauncher__());
    EXPECT_TRUE(__QZ_INITIALIZATION_FUNCTION_QuarnelAppLauncher__());
}
