/*
 * Exercises the session table with mixed-case hosts and competing threads, then the string
 * splitting and upgrade notice in Utils. Each session test builds its own SessionManager, so no id
 * carries over between them. The upgrade handler is set through a static call instead, so the test
 * that installs it also clears it.
 */
#include "cs_sessionmanager.h"
#include "cs_utils.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace CorvaneSyncer {
// The desktop shell's activity entry, as far as these tests need it.
class SyncActivityItem {
  public:
    // Raised by the handler the upgrade test installs and set back to zero before each case, so it
    // shows whether that one call reached the entry.
    int upgradeMessages = 0;
};
}  // namespace CorvaneSyncer

using CorvaneSyncer::HttpException;
using CorvaneSyncer::SessionManager;
using CorvaneSyncer::SyncActivityItem;
using CorvaneSyncer::Utils;

TEST(SessionManager, HostsAreOneEntryWhateverTheirCaseAndTheLastIdWins) {
    SessionManager sessions;
    EXPECT_EQ(sessions.GetSessionID("server.example"), "");
    sessions.AddSessionID("Server.EXAMPLE", "s1");
    EXPECT_EQ(sessions.GetSessionID("server.example"), "s1");
    EXPECT_EQ(sessions.GetSessionID("SERVER.example"), "s1");
    sessions.AddSessionID("server.example", "s2");
    EXPECT_EQ(sessions.GetSessionID("Server.Example"), "s2");
    EXPECT_EQ(sessions.GetSessionID("other"), "");
    // Only ASCII letters fold: a byte above 127 stays as it is.
    sessions.AddSessionID("h\xC3\x84st", "s3");
    EXPECT_EQ(sessions.GetSessionID("H\xC3\x84ST"), "s3");
    // Bytes C3 84 and C3 A4 are the two cases of one letter in UTF-8, yet they stay different
    // keys, so this lookup misses.
    EXPECT_EQ(sessions.GetSessionID("h\xC3\xA4st"), "");
}

TEST(SessionManager, ConcurrentWritersAndReadersSeeWholeIds) {
    SessionManager sessions;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Threads t and t + 4 share a host, so two writers compete for each of the four
            // entries.
            std::string const host = "Host" + std::to_string(t % 4);
            for (int i = 0; i < 500; ++i) {
                sessions.AddSessionID(host, "id-" + std::to_string(t) + "-" + std::to_string(i));
                // The other writer may have replaced the id since the line above, so only the
                // prefix can be checked, not the thread or the count.
                auto const id = sessions.GetSessionID(Utils::str_tolower(host));
                EXPECT_EQ(id.rfind("id-", 0), 0u);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(sessions.GetSessionID("host3").substr(0, 3), "id-");
}

struct SplitCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    char const* name;
    std::string text;
    std::string separator;
    std::vector<std::string> parts;
};

class UtilsSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(UtilsSplit, KeepsEmptyPartsAndMatchesWithoutOverlap) {
    EXPECT_EQ(Utils::Split(GetParam().text, GetParam().separator), GetParam().parts);
}

// In "aaaa" the separator "aa" matches at 0 and 2, leaving three empty parts; an overlapping match
// at 1 would give more.
INSTANTIATE_TEST_SUITE_P(
    Cases, UtilsSplit,
    testing::Values(SplitCase{"Plain", "a=b=c", "=", {"a", "b", "c"}},
                    SplitCase{"TrailingSeparator", "key=", "=", {"key", ""}},
                    SplitCase{"LeadingSeparator", "=v", "=", {"", "v"}},
                    SplitCase{"EmptyMiddle", "a,,b", ",", {"a", "", "b"}},
                    SplitCase{"EmptyText", "", ",", {""}},
                    SplitCase{"NoSeparator", "abc", ",", {"abc"}},
                    SplitCase{"EmptySeparator", "abc", "", {"a", "b", "c"}},
                    SplitCase{"EmptySeparatorEmptyText", "", "", {}},
                    SplitCase{"MultiByteNoOverlap", "aaaa", "aa", {"", "", ""}},
                    SplitCase{"MultiByteSeparator", "x::y:z", "::", {"x", "y:z"}},
                    SplitCase{"CaseSensitive", "aXbxc", "x", {"aXb", "c"}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Utils, UpgradeDemandReachesTheEntryOnlyAsAnExact403) {
    int calls = 0;
    Utils::SetUpgradeNeededHandler([&](SyncActivityItem& item) {
        ++item.upgradeMessages;
        ++calls;
    });
    auto item = std::make_shared<SyncActivityItem>();
    struct Case {
        int status;
        char const* text;
        int expected;
    };
    for (auto const& c :
         {Case{403, "UPGRADE_TO_LATEST_SYNCER", 1}, Case{403, "upgrade_to_latest_syncer", 0},
          Case{401, "UPGRADE_TO_LATEST_SYNCER", 0}, Case{403, "UPGRADE_TO_LATEST_SYNCER\n", 0},
          Case{403, " UPGRADE_TO_LATEST_SYNCER", 0}, Case{403, "Forbidden", 0}}) {
        item->upgradeMessages = 0;
        Utils::ShowHttpExceptionToUser(HttpException(c.status, c.text), item);
        EXPECT_EQ(item->upgradeMessages, c.expected) << c.status << " " << c.text;
    }
    // A null entry must not reach the handler, so calls stays at the 1 from the first case.
    Utils::ShowHttpExceptionToUser(HttpException(403, "UPGRADE_TO_LATEST_SYNCER"), nullptr);
    EXPECT_EQ(calls, 1);
    // An empty function removes the handler, whose captured reference to the local calls would
    // otherwise dangle after this test.
    Utils::SetUpgradeNeededHandler({});
    Utils::ShowHttpExceptionToUser(HttpException(403, "UPGRADE_TO_LATEST_SYNCER"), item);
    EXPECT_EQ(calls, 1);
}
