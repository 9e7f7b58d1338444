// The calibration-database proxy and its flag record, and the stamp-check proxy, against the
// test double's "QZCMS" and "pvxserver" services, directly through the locator and through the
// tunnel. The locator's port 8088 and the tunnel's port 443 are fixed: main() enters a private
// network namespace before any test runs.
#include "cs_cmsproxy.h"
#include "cs_pvxproxy.h"

#include "cvt_httpsserver.h"
#include "cvt_testpki.h"
#include "direct_server.h"
#include "locator_server.h"
#include "peer_support.h"
#include "sync_services.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tarray.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_turl.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"

namespace td = corvane::testdouble;

namespace {

// Set once by main(), before any test runs. The tests that start servers on fixed ports skip while
// it is false; the flag record's own tests need no port and run either way.
bool gPrivateNetwork = false;

// A holder in which just the name, host and flag type vary. The last-active text is left empty on
// purpose, so the record's constructor fills it with the creation time, 1700000000.
CMS_TFlagInfo Holder(char const* name, char const* host = "desk-1",
                     std::int32_t flag = CMS_TFlagInfo::kRead) {
    return CMS_TFlagInfo(QZ_TString(name), QZ_TString("someone@example.test"), QZ_TString(host),
                         QZ_TString("CorvaneSyncer"), QZ_TString("1700000000"), QZ_TString(), flag);
}

// Copies the characters into a std::string, so the result stays valid after the dictionary is
// gone. A value that is not a text fails in the cast instead of comparing as some odd string.
std::string Text(QZ_TDict const& dict, char const* key) {
    return QZ_DynamicCastTo<QZ_TString>(dict[key]).c_str();
}

// Reads a yes or no out of an answer that is a dictionary. Removing a read flag and keeping a flag
// alive give a plain bool, so those calls are checked without it.
bool Flag(QZ_TDict const& answer, char const* key = "Result") {
    return static_cast<bool>(answer[key]);
}

// The dictionary's serialised bytes. The length is passed explicitly, because a zero byte in the
// binary form would otherwise cut the string short and let two different packings compare equal.
std::string Packed(QZ_TDict const& dict) {
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    packer << dict;
    return std::string(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());
}

// --- the flag record, no server -------------------------------------------------------------

TEST(FlagInfo, AnEmptyLastActiveTimeTakesTheCreationTime) {
    CMS_TFlagInfo const info = Holder("ann");
    QZ_TDict const dict = info.ToDict();
    EXPECT_EQ(Text(dict, "CreationTimestamp"), "1700000000");
    EXPECT_EQ(Text(dict, "LastActiveTimestamp"), "1700000000");
    EXPECT_EQ(static_cast<int>(dict["FlagType"]), CMS_TFlagInfo::kRead);
    // The stored type matters as well as the number: the constructor that reads a dictionary back
    // refuses a 64-bit "FlagType", as a later test shows.
    EXPECT_EQ(dict["FlagType"].Type(), QZ_TAny::kInt32);

    // The counterpart: a last-active time that is given, "2", must not be overwritten by the
    // creation time, "1".
    CMS_TFlagInfo const active(QZ_TString("a"), QZ_TString("e"), QZ_TString("h"), QZ_TString("app"),
                               QZ_TString("1"), QZ_TString("2"), 2);
    EXPECT_STREQ(active.LastActiveTimestamp.c_str(), "2");
}

// The holder goes on the wire in the storage order of its dictionary, which follows the order
// of insertion: the record must insert its keys in its field order.
TEST(FlagInfo, ToDictInsertsTheKeysInFieldOrder) {
    CMS_TFlagInfo const info = Holder("ann");
    char const* const order[] = {"Name",
                                 "Email",
                                 "HostName",
                                 "ApplicationName",
                                 "CreationTimestamp",
                                 "LastActiveTimestamp",
                                 "FlagType"};
    QZ_TDict const source = info.ToDict();
    // Both copies take their values from the same source, so any difference between their packed
    // bytes can come from the order of insertion alone.
    QZ_TDict inOrder;
    QZ_TDict reversed;
    for (char const* key : order) {
        inOrder.Add(key, source[key]);
    }
    for (auto it = std::rbegin(order); it != std::rend(order); ++it) {
        reversed.Add(*it, source[*it]);
    }
    // Guards the check below. If the two orders packed alike, the last comparison would pass
    // whatever order ToDict used, so the test stops here rather than prove nothing.
    ASSERT_NE(Packed(inOrder), Packed(reversed)) << "keys share no bucket: order not visible";
    EXPECT_EQ(Packed(source), Packed(inOrder));
}

TEST(FlagInfo, FromADictionaryTakesTheGivenTypeAndCreationTime) {
    // Starts from a write flag and then moves the last-active time away from the creation time, so
    // that a constructor mixing up the two, or falling back to a read flag, would show.
    QZ_TDict dict = Holder("bob", "desk-2", CMS_TFlagInfo::kWrite).ToDict();
    dict["LastActiveTimestamp"] = QZ_TString("1700000500");

    // kUnknown and an empty creation time both mean "take it from the dictionary": the result is
    // kWrite and 1700000000.
    CMS_TFlagInfo const read(dict, CMS_TFlagInfo::kUnknown, QZ_TString());
    EXPECT_EQ(read.FlagType, CMS_TFlagInfo::kWrite);
    EXPECT_STREQ(read.CreationTimestamp.c_str(), "1700000000");
    EXPECT_STREQ(read.LastActiveTimestamp.c_str(), "1700000500");
    EXPECT_STREQ(read.HostName.c_str(), "desk-2");

    // With a given type the dictionary's "FlagType" is not read at all.
    dict["FlagType"] = QZ_TString("not a number");
    // Arguments that are given win over the dictionary: kRead is used although "FlagType" now
    // holds a text, and 1700000999 replaces 1700000000.
    CMS_TFlagInfo const given(dict, CMS_TFlagInfo::kRead, QZ_TString("1700000999"));
    EXPECT_EQ(given.FlagType, CMS_TFlagInfo::kRead);
    EXPECT_STREQ(given.CreationTimestamp.c_str(), "1700000999");
    // The same dictionary with kUnknown has to read "FlagType", and now the text there is a cast
    // error.
    EXPECT_THROW(CMS_TFlagInfo(dict, CMS_TFlagInfo::kUnknown, QZ_TString()), QZ_EIllegalCast);
}

TEST(FlagInfo, AHolderWithoutAKeyOrWithAnotherTypeIsACastError) {
    // "CreationTimestamp" and "FlagType" are not in this list because both are passed as arguments
    // below, so the dictionary need not supply them.
    for (char const* key :
         {"Name", "Email", "HostName", "ApplicationName", "LastActiveTimestamp"}) {
        QZ_TDict missing = Holder("c").ToDict();
        missing.Remove(key);
        EXPECT_THROW(CMS_TFlagInfo(missing, CMS_TFlagInfo::kRead, QZ_TString("1")), QZ_EIllegalCast)
            << key;
        QZ_TDict wrongType = Holder("c").ToDict();
        wrongType[key] = QZ_TAny(7);
        EXPECT_THROW(CMS_TFlagInfo(wrongType, CMS_TFlagInfo::kRead, QZ_TString("1")),
                     QZ_EIllegalCast)
            << key;
    }
    // The value 1 would fit in 32 bits, but the type held is long long. The cast goes by type and
    // not by value, so it fails.
    QZ_TDict wideType = Holder("c").ToDict();
    wideType["FlagType"] = QZ_TAny(static_cast<long long>(1));
    EXPECT_THROW(CMS_TFlagInfo(wideType, CMS_TFlagInfo::kUnknown, QZ_TString()), QZ_EIllegalCast);
}

// --- the proxies against the services --------------------------------------------------------

enum class Transport { kDirect, kTunnel };

// Gives the suffix of each test's name. GoogleTest wants these suffixes unique and made of
// letters, digits and underscores.
std::string Name(testing::TestParamInfo<Transport> const& info) {
    return info.param == Transport::kDirect ? "Direct" : "Tunnel";
}

using td::Pki;

// The server side of one test: the locator, both services, and the tunnel in front of them.
struct Server {
    // The stamp service keeps a reference to the caller's flag and reads it at each request, so a
    // test can change the answer midway; the flag must outlive this object. Pki() is dereferenced
    // without a check, so the caller must have ruled out null.
    explicit Server(std::atomic<bool>& upToDate)
        : pvx([&upToDate](QZ_TDict const&) { return upToDate.load(); }),
          https(*Pki(), CorvaneTest::TestPki::Leaf::Good, "127.0.0.1", QZM_TClient::kTunnelPort),
          tunnel(https, {&cms.Server(), &pvx.Server()}) {}

    // The order of the members matters: they are built from top to bottom, and the tunnel takes
    // the two services and the HTTPS server, so it has to come last. It is then also the first to
    // be destroyed.
    td::LocatorServer locator;
    td::CmsService cms;
    td::PvxService pvx;
    CorvaneTest::HttpsServer https;
    td::ServiceTunnel tunnel;
};

// Runs each test once per transport. GoogleTest makes a new fixture object for each run, so the
// request lists and flags of the services start empty and exact counts can be checked.
class Proxies : public testing::TestWithParam<Transport> {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }
    void SetUp() override {
        // Both checks come before the servers are built: the first because the ports are fixed,
        // the second because Server dereferences Pki().
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for ports 8088 and 443";
        }
        if (Pki() == nullptr) {
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        }
        Pki()->TrustInThisProcess();
        server_ = std::make_unique<Server>(upToDate_);
        // This default belongs to the whole process and not to one proxy, so it is set before a
        // test builds its proxy.
        QZM_TClient::SetDefaultTunneling(GetParam() == Transport::kTunnel);
    }
    // GoogleTest calls this even when SetUp skipped, and then server_ is still null, so it must
    // not be used here. Without the reset, the tunnel setting and QZ_SERVER would leak into later
    // tests.
    void TearDown() override {
        QZM_TClient::SetDefaultTunneling(false);
        unsetenv("QZ_SERVER");
    }

    // The requests the service saw, by whichever way they came.
    std::vector<QZ_TDict> CmsRequests() const { return server_->cms.Requests(); }

    // Declared before server_, so it is destroyed after it: the stamp service holds a reference to
    // this flag.
    std::atomic<bool> upToDate_{true};
    std::unique_ptr<Server> server_;
};

TEST_P(Proxies, AReadFlagIsSetAndRemoved) {
    CMS_TProxy proxy("127.0.0.1");
    QZ_TDict const me = Holder("ann").ToDict();
    QZ_TDict const set = proxy.SetDatabaseReadFlag(me);
    EXPECT_TRUE(Flag(set));
    EXPECT_FALSE(set.HasKey("ExistingWriteFlag"));
    ASSERT_EQ(server_->cms.Current().readers.size(), 1u);
    EXPECT_TRUE(server_->cms.Current().readers[0] == me);

    EXPECT_TRUE(proxy.RemoveDatabaseReadFlag(me));
    // The second removal finds no such flag and answers false instead of throwing.
    EXPECT_FALSE(proxy.RemoveDatabaseReadFlag(me));
    EXPECT_TRUE(server_->cms.Current().readers.empty());

    std::vector<QZ_TDict> const requests = CmsRequests();
    // One set and two removals: the removal that found nothing was sent to the service too.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Text(requests[0], "M"), "SetDatabaseReadFlag");
    EXPECT_TRUE(QZ_DynamicCastTo<QZ_TDict>(requests[0]["P1"]) == me);
}

TEST_P(Proxies, AWriterElsewhereRefusesTheReadFlagAndIsNamed) {
    // Puts the writer into the service directly, without a call through the proxy under test.
    server_->cms.InjectWriter(Holder("bob", "desk-2", CMS_TFlagInfo::kWrite).ToDict());
    CMS_TProxy proxy("127.0.0.1");
    QZ_TDict const answer = proxy.SetDatabaseReadFlag(Holder("ann").ToDict());
    EXPECT_FALSE(Flag(answer));
    // The named holder goes through the record's reading constructor with kUnknown, so the kWrite
    // checked below really comes from the answer.
    CMS_TFlagInfo const writer(QZ_DynamicCastTo<QZ_TDict>(answer["ExistingWriteFlag"]),
                               CMS_TFlagInfo::kUnknown, QZ_TString());
    EXPECT_STREQ(writer.Name.c_str(), "bob");
    EXPECT_STREQ(writer.HostName.c_str(), "desk-2");
    EXPECT_EQ(writer.FlagType, CMS_TFlagInfo::kWrite);
    EXPECT_TRUE(server_->cms.Current().readers.empty());
}

TEST_P(Proxies, TheWriteFlagIsRefusedWhileOthersHoldFlags) {
    CMS_TProxy proxy("127.0.0.1");
    QZ_TDict const me = Holder("ann", "desk-1", CMS_TFlagInfo::kWrite).ToDict();

    server_->cms.InjectReader(Holder("carl", "desk-3").ToDict());
    QZ_TDict const readers = proxy.SetDatabaseWriteFlag(me);
    EXPECT_FALSE(Flag(readers));
    EXPECT_FALSE(readers.HasKey("ExistingWriteFlag"));
    auto const& list = QZ_DynamicCastTo<QZ_TArray>(readers["ExistingReadFlags"]);
    EXPECT_EQ(Text(QZ_DynamicCastTo<QZ_TDict>(list[0]), "Name"), "carl");

    // A flag survives one expiry round and falls at the second unless it was kept alive between
    // them. Carl has to be gone before bob is put in, or the next refusal could have readers to
    // list as well.
    server_->cms.Expire();
    server_->cms.Expire();  // carl sent no keep-alive
    server_->cms.InjectWriter(Holder("bob", "desk-2", CMS_TFlagInfo::kWrite).ToDict());
    QZ_TDict const writer = proxy.SetDatabaseWriteFlag(me);
    EXPECT_FALSE(Flag(writer));
    EXPECT_FALSE(writer.HasKey("ExistingReadFlags"));
    EXPECT_EQ(Text(QZ_DynamicCastTo<QZ_TDict>(writer["ExistingWriteFlag"]), "Name"), "bob");
}

TEST_P(Proxies, TheWriteFlagIsSetKeptAliveAndRemoved) {
    CMS_TProxy proxy("127.0.0.1");
    QZ_TDict const me = Holder("ann", "desk-1", CMS_TFlagInfo::kWrite).ToDict();
    EXPECT_TRUE(Flag(proxy.SetDatabaseWriteFlag(me)));
    ASSERT_TRUE(server_->cms.Current().writer.has_value());

    // A flag kept alive outlives the service's expiry; one left alone does not.
    server_->cms.Expire();
    EXPECT_TRUE(proxy.KeepDatabaseFlagAlive(me));
    // The second round. The flag is still there because the keep-alive came between the two; the
    // same two rounds without one remove it further down.
    server_->cms.Expire();
    EXPECT_TRUE(server_->cms.Current().writer.has_value());

    QZ_TDict const removed = proxy.RemoveDatabaseWriteFlag(me);
    EXPECT_TRUE(Flag(removed));
    EXPECT_FALSE(Flag(proxy.RemoveDatabaseWriteFlag(me)));

    EXPECT_TRUE(Flag(proxy.SetDatabaseWriteFlag(me)));
    server_->cms.Expire();
    server_->cms.Expire();
    // Keeping alive a flag that has expired answers false, so a holder learns from it that the
    // flag is lost.
    EXPECT_FALSE(proxy.KeepDatabaseFlagAlive(me));
}

TEST_P(Proxies, AnEditSessionIsReportedWithItsHolder) {
    CMS_TProxy proxy("127.0.0.1");
    QZ_TDict const none = proxy.IsDatabaseBeingEdited();
    EXPECT_FALSE(Flag(none));
    EXPECT_FALSE(none.HasKey("ExistingEditFlag"));

    server_->cms.OpenEditSession(Holder("dora", "desk-1").ToDict());
    QZ_TDict const open = proxy.IsDatabaseBeingEdited();
    EXPECT_TRUE(Flag(open));
    EXPECT_EQ(Text(QZ_DynamicCastTo<QZ_TDict>(open["ExistingEditFlag"]), "Name"), "dora");

    std::vector<QZ_TDict> const requests = CmsRequests();
    // Opening the session went straight to the service, so just the two proxy calls are counted.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Text(requests[1], "M"), "IsDatabaseBeingEdited");
    EXPECT_FALSE(requests[1].HasKey("P1"));
}

TEST_P(Proxies, TheServiceFailureComesBackAsItsClass) {
    CMS_TProxy proxy("127.0.0.1");
    QZ_TDict incomplete = Holder("ann").ToDict();
    incomplete.Remove("Email");
    EXPECT_THROW(proxy.SetDatabaseReadFlag(incomplete), QZ_EIllegalCast);
    // The refused holder must leave no trace: a partly read record may not end up among the
    // readers.
    EXPECT_TRUE(server_->cms.Current().readers.empty());
}

TEST_P(Proxies, AnEmptyHostIsTakenFromQZ_SERVER) {
    setenv("QZ_SERVER", "127.0.0.1", 1);
    // The cast gives both elements one type; a bare nullptr beside a string literal would leave
    // the list's type undeducible.
    for (char const* host : {static_cast<char const*>(nullptr), ""}) {
        CMS_TProxy proxy(host);
        EXPECT_TRUE(Flag(proxy.SetDatabaseReadFlag(Holder("ann").ToDict())));
    }
    EXPECT_EQ(CmsRequests().size(), 2u);
    unsetenv("QZ_SERVER");
    // The throw comes from the constructor, since this proxy looks for its server while it is
    // built. The stamp-check proxy waits until its first call.
    EXPECT_THROW(CMS_TProxy(""), QZM_EServerNotFound);
}

TEST_P(Proxies, TheStampCheckSendsEveryStampAndGivesTheAnswer) {
    PVX_TProxy proxy("127.0.0.1");
    // The fourth number counts fractional ticks, here microseconds, so 123 appears in the sent
    // text as .000123.
    boost::posix_time::ptime const time(boost::gregorian::date(2024, 1, 5),
                                        boost::posix_time::time_duration(13, 7, 9, 123));
    EXPECT_TRUE(proxy.isUpToDate("file:///srv/jobs/a.pdf", time, 1234, std::string("d41d8cd9")));
    upToDate_ = false;
    EXPECT_FALSE(proxy.isUpToDate(
        "file:///srv/jobs/a.pdf",
        boost::posix_time::ptime(boost::gregorian::date(2024, 1, 5), boost::posix_time::hours(13)),
        std::nullopt, std::nullopt));

    std::vector<QZ_TDict> const requests = server_->pvx.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Text(requests[0], "M"), "CheckStamps");
    // Both sides pass through QZ_TURL, so the check does not depend on how that class spells a
    // file URL.
    EXPECT_STREQ(QZ_DynamicCastTo<QZ_TURL>(requests[0]["P1"]).ToString(false).c_str(),
                 QZ_TURL(QZ_TString("file:///srv/jobs/a.pdf")).ToString(false).c_str());
    // The order on the wire differs from the order of the arguments: the size goes second, as
    // text, and the time third.
    EXPECT_EQ(Text(requests[0], "P2"), "1234");
    EXPECT_EQ(Text(requests[0], "P3"), "2024-Jan-05 13:07:09.000123");
    EXPECT_EQ(Text(requests[0], "P4"), "d41d8cd9");
    // A time with no fraction is sent without the decimal part, so the length of this text varies.
    EXPECT_EQ(Text(requests[1], "P3"), "2024-Jan-05 13:00:00");
}

TEST_P(Proxies, MissingStampsAreSentAsEmptyTexts) {
    PVX_TProxy proxy("127.0.0.1");
    EXPECT_TRUE(
        proxy.isUpToDate("file:///srv/jobs/b.pdf", std::nullopt, std::nullopt, std::nullopt));
    std::vector<QZ_TDict> const requests = server_->pvx.Requests();
    ASSERT_EQ(requests.size(), 1u);
    for (char const* key : {"P2", "P3", "P4"}) {
        // Checked before the value, so that a key left out is told apart from a key holding an
        // empty text.
        ASSERT_TRUE(requests[0].HasKey(key)) << key;
        EXPECT_EQ(Text(requests[0], key), "") << key;
    }
}

TEST_P(Proxies, TheStampCheckProxyConnectsAtItsFirstCall) {
    auto const locatorCalls = [this] { return server_->locator.Requests().size(); };
    // A count taken beforehand, so the test does not assume that nobody had asked the locator
    // until now.
    std::size_t const before = locatorCalls();
    PVX_TProxy proxy("127.0.0.1");
    EXPECT_EQ(locatorCalls(), before);
    EXPECT_STREQ(proxy.Server().c_str(), "pvxserver");
    // A size of 0 is a real stamp and is sent as "0", unlike an absent size, which is sent as an
    // empty text.
    EXPECT_TRUE(proxy.isUpToDate("file:///x", std::nullopt, 0, std::nullopt));
    EXPECT_EQ(Text(server_->pvx.Requests().at(0), "P2"), "0");
    // The connection shows in a different place for each transport: the tunnel records the service
    // asked for, while a direct call has to ask the locator first.
    if (GetParam() == Transport::kTunnel) {
        EXPECT_EQ(server_->tunnel.Requests().size(), 1u);
        EXPECT_EQ(server_->tunnel.Requests()[0].service, "pvxserver");
    } else {
        EXPECT_GT(locatorCalls(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Proxies,
                         testing::Values(Transport::kDirect, Transport::kTunnel), Name);

// Answers of another class than the call expects are the object model's cast error. A raw
// server stands in for the services: each proxy is pointed at it after construction.
TEST(ProxyAnswers, AnAnswerOfAnotherClassIsACastError) {
    if (!gPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace for port 8088";
    }
    ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__());
    td::LocatorServer locator;
    // The proxy connects while it is built, so a proper service must be there for the constructor
    // to succeed before the proxy is turned to the raw server.
    td::CmsService cms;
    // Chooses the wrong answer. False gives a bool to the four calls that expect a dictionary;
    // true gives an empty dictionary to the calls that expect a bool.
    std::atomic<bool> dict{false};
    td::DirectServer wrong(td::Greeting{1, 0, "QZCMS"}, [&dict](QZ_TDict const&, int) {
        return dict ? td::Reply::Value(QZ_TAny(QZ_TDict())) : td::Reply::Value(QZ_TAny(true));
    });
    {
        CMS_TProxy proxy("127.0.0.1");
        proxy.Connect(QZ_TString("127.0.0.1"), wrong.Port());
        QZ_TDict const me = Holder("ann").ToDict();
        EXPECT_THROW(proxy.SetDatabaseReadFlag(me), QZ_EIllegalCast);
        EXPECT_THROW(proxy.SetDatabaseWriteFlag(me), QZ_EIllegalCast);
        EXPECT_THROW(proxy.RemoveDatabaseWriteFlag(me), QZ_EIllegalCast);
        EXPECT_THROW(proxy.IsDatabaseBeingEdited(), QZ_EIllegalCast);
        dict = true;
        EXPECT_THROW(proxy.RemoveDatabaseReadFlag(me), QZ_EIllegalCast);
        EXPECT_THROW(proxy.KeepDatabaseFlagAlive(me), QZ_EIllegalCast);
    }  // the raw server serves one connection at a time

    // This proxy has not connected yet, so setting the address is enough. The raw server still
    // answers with a dictionary, which is the wrong class for a stamp check.
    PVX_TProxy pvx("127.0.0.1");
    pvx.SetConnectionAddress(QZ_TString("127.0.0.1"), wrong.Port());
    EXPECT_THROW(pvx.isUpToDate("file:///x", std::nullopt, std::nullopt, std::nullopt),
                 QZ_EIllegalCast);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the tests, whose servers bind the fixed ports. A failure is only noted, so
    // the tests that need no network still run.
    gPrivateNetwork = td::EnterPrivateNetwork();
    setenv("QZ_QZMD", "127.0.0.1", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
