// The messaging client over the direct transport against the scripted server: calls and their
// requests, re-thrown server exceptions, bounded resends, "try again", the reply cap, bytes past a
// reply, greeting checks, connection retries, the call log, the user agent and site-local hosts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "direct_server.h"
#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_tmemorystream.h"
#include "qz_tsocket.h"
#include "qz_tstring.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"
#include "qzm_tclient.h"
#include "qzm_wire.h"

namespace {

using corvane::testdouble::DirectServer;
using corvane::testdouble::Greeting;
using corvane::testdouble::Reply;

// A numeric address, so connecting needs no name lookup; it is also the value that HostIP() is
// checked against below.
QZ_TString const kLocalhost("127.0.0.1");

// Shared by the client tests: library initialization once per suite, listener cleanup after each
// test and a default script. Each test builds its own servers and clients, so the process-wide
// parts of QZM_TClient are what could leak from one test into the next.
class Client : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }
    // The listener is installed through a static method and outlives a client. One that captured a
    // test's locals must not survive the test, and this also runs when an ASSERT_* has left the
    // test body early.
    void TearDown() override { QZM_TClient::InstallDefaultInvocationListener(nullptr, false); }

    // Answers with the call's first argument, which ties an answer to its call. A test that calls
    // without P1, as "m0" does below, must not look at the result.
    static DirectServer::Script Echo() {
        return [](QZ_TDict const& request, int) { return Reply::Value(request["P1"]); };
    }
};

// The class and message of the exception a call of the method ends with; "none" when it
// returns.
std::string CallFailure(QZM_TClient& client, char const* method) {
    try {
        client.RPC(QZ_TString(method));
    } catch (QZ_EException const& e) {
        return std::string(e.ClassName()) + ": " + e.QZ_Message().c_str();
    }
    return "none";
}

// Lists which of the known request keys are present, in the fixed order below and not in the
// dict's order. Comparing the whole list therefore also proves that no further argument and no
// PZIPPED was sent; a key outside the list would go unnoticed.
std::vector<std::string> Keys(QZ_TDict const& request) {
    std::vector<std::string> keys;
    for (char const* key : {"M", "P1", "P2", "P3", "P4", "P5", "PZIPPED"}) {
        if (request.HasKey(key)) {
            keys.emplace_back(key);
        }
    }
    return keys;
}

TEST_F(Client, CallSendsMethodAndArgumentsAndIdentifiesOnceConnected) {
    DirectServer server({}, Echo());
    QZM_TClient client(kLocalhost, server.Port());
    EXPECT_EQ(client.Port(), server.Port());
    EXPECT_EQ(client.HostIP(), 0x7F000001u);
    EXPECT_FALSE(client.IsTunnelingEnabled());

    QZ_TAny const result = client.RPC(QZ_TString("aa.getuser"), QZ_TAny(QZ_TString("u1")));
    EXPECT_STREQ(static_cast<char const*>(result), "u1");

    QZ_TAny const a(1), b(2), c(3), d(4), e(5);
    client.RPC(QZ_TString("m0"));
    client.RPC(QZ_TString("m3"), a, b, c);
    client.RPC(QZ_TString("m5"), a, b, c, d, e);
    // The leading number is the call's time-out in milliseconds and the method name follows it, so
    // "t1" has to arrive as M.
    client.RPC(1000, QZ_TString("t1"), a);

    std::vector<QZ_TDict> const seen = server.Requests();
    // Five calls give five requests: the identification is recorded apart from them, otherwise
    // every index below would shift.
    ASSERT_EQ(seen.size(), 5u);
    using K = std::vector<std::string>;
    EXPECT_EQ(Keys(seen[0]), (K{"M", "P1"}));
    EXPECT_EQ(Keys(seen[1]), (K{"M"}));
    EXPECT_EQ(Keys(seen[2]), (K{"M", "P1", "P2", "P3"}));
    EXPECT_EQ(Keys(seen[3]), (K{"M", "P1", "P2", "P3", "P4", "P5"}));
    EXPECT_EQ(static_cast<int>(seen[3]["P5"]), 5);
    EXPECT_STREQ(static_cast<char const*>(seen[4]["M"]), "t1");

    std::string const expected =
        std::string(program_invocation_short_name) + "-" + std::to_string(getpid());
    // Comparing the whole vector checks the count too: five calls over one connection identify the
    // client a single time.
    EXPECT_EQ(server.Identifications(), std::vector<std::string>{expected});
    EXPECT_STREQ(QZM_TClient::ClientIdentification().c_str(), expected.c_str());
}

TEST_F(Client, RegisteredClassMakesAnUnconnectedClient) {
    QZ_TClass const* const cls = QZ_TClass::FindClass("QZM_TClient");
    ASSERT_NE(cls, nullptr);
    ASSERT_NE(cls->Superclass(), nullptr);
    EXPECT_STREQ(cls->Superclass()->Name(), "QZ_TObject");
    // CreateInstance() hands over a raw pointer that the caller owns. `made` keeps the object and
    // deletes it through the base class; `client` below only borrows it.
    std::unique_ptr<QZ_TObject> const made(cls->CreateInstance());
    auto* const client = dynamic_cast<QZM_TClient*>(made.get());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Socket().RemotePort(), 0);
    EXPECT_EQ(client->ConnectionAttempts(), 5u);
    EXPECT_EQ(client->ConnectionInterval(), 1000u);
    EXPECT_EQ(client->RPCAttempts(), 5u);
    EXPECT_EQ(client->GetDefaultTimeOut(), 120000);
    // With a wait of 0 this returns at once, and a client that never connected already counts as
    // disconnected.
    EXPECT_TRUE(client->WaitForDisconnect(0));
}

TEST_F(Client, DefaultConstructedClientConnectsOnItsFirstCall) {
    DirectServer server({}, Echo());
    QZM_TClient client;
    client.SetConnectionAddress(kLocalhost, server.Port());
    // Setting the address opens nothing; the connection appears only with the call below.
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("x"), QZ_TAny(9))), 9);
    EXPECT_EQ(server.Connections(), 1);
}

TEST_F(Client, ServerFailureIsCaughtAsTheServersClass) {
    DirectServer server({}, [](QZ_TDict const&, int) {
        return Reply::Failure(QZ_TAny(QZM_ENoSuchServerMethod{QZ_TString("no aa.nothing")}));
    });
    QZM_TClient client(kLocalhost, server.Port());
    try {
        client.RPC(QZ_TString("aa.nothing"));
        FAIL() << "no exception";
    } catch (QZM_ENoSuchServerMethod const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), "no aa.nothing");
    }
    // The same failure caught through its base classes: callers that handle only the general types
    // must see the re-thrown exception as well.
    EXPECT_THROW(client.RPC(QZ_TString("aa.nothing")), QZM_EException);
    EXPECT_THROW(client.RPC(QZ_TString("aa.nothing")), QZ_EException);
    EXPECT_EQ(server.Connections(), 1);  // a failure reply is no transport failure
}

// The RPC attempts count resends, not sends, so a call goes out at most attempts + 1 times. With
// attempts 2 and 3 drops, requests 0, 1 and 2 are dropped and the call fails after 3 sends; with 2
// drops, request 2 is answered with 42.
TEST_F(Client, TransportFailuresAreResentUpToTheRPCAttempts) {
    struct Case {
        std::uint32_t attempts;
        int drops;
        std::uint32_t dropAfter;  // bytes of the reply frame sent before the drop
        bool succeeds;
        int sends;
    };
    // A frame starts with a four-byte length. A drop after 0 bytes comes before it, after 2 bytes
    // inside it and after 6 bytes inside the body; all three must count as transport failures.
    for (Case const c : {Case{0, 1, 0, false, 1}, Case{2, 3, 0, false, 3}, Case{2, 2, 0, true, 3},
                         Case{1, 1, 6, true, 2}, Case{3, 5, 2, false, 4}}) {
        SCOPED_TRACE(testing::Message() << "attempts " << c.attempts << ", drops " << c.drops
                                        << " after " << c.dropAfter);
        DirectServer server({}, [c](QZ_TDict const&, int index) {
            return index < c.drops ? Reply::Drop(c.dropAfter) : Reply::Value(QZ_TAny(42));
        });
        QZM_TClient client(kLocalhost, server.Port());
        client.SetRPCAttempts(c.attempts);
        // Replaces the default interval of 1000 ms, so that reconnecting for the resends does not
        // slow the test.
        client.SetConnectionInterval(10);
        if (c.succeeds) {
            EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("m"))), 42);
        } else {
            EXPECT_THROW(client.RPC(QZ_TString("m")), QZ_EException);
        }
        EXPECT_EQ(static_cast<int>(server.Requests().size()), c.sends);
    }
}

TEST_F(Client, LateAnswerIsResentOnAFreshConnection) {
    DirectServer server({}, [](QZ_TDict const&, int index) {
        Reply reply = Reply::Value(QZ_TAny(index));
        // The first answer comes after 400 ms, well past the call's 100 ms. Each answer carries
        // its request's index, so a result of 1 shows that the answer to the resend was taken and
        // not the late 0.
        reply.delayMs = index == 0 ? 400 : 0;
        return reply;
    });
    QZM_TClient client(kLocalhost, server.Port());
    EXPECT_EQ(static_cast<int>(client.RPC(100, QZ_TString("slow"))), 1);
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(client.Socket().ReadTimeOut(), -1);  // the call's time-out was put back
}

TEST_F(Client, TryAgainReconnectsWithoutCountingAndIsBounded) {
    DirectServer once({}, [](QZ_TDict const&, int index) {
        return index == 0 ? Reply::Failure(QZ_TAny(QZM_ETryAgain{})) : Reply::Value(QZ_TAny(7));
    });
    QZM_TClient client(kLocalhost, once.Port());
    // No resends allowed: the call can succeed only if the restart after "try again" is not
    // charged to the RPC attempts.
    client.SetRPCAttempts(0);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("m"))), 7);
    EXPECT_EQ(once.Connections(), 2);
    EXPECT_EQ(client.RPCAttempts(), 0u);

    DirectServer always({}, [](QZ_TDict const&, int) {
        return Reply::Failure(QZ_TAny(QZM_ETryAgain{QZ_TString("busy")}));
    });
    QZM_TClient stubborn(kLocalhost, always.Port());
    EXPECT_THROW(stubborn.RPC(QZ_TString("m")), QZM_ETryAgain);
    // One first send plus kMaxRestarts restarts; after that the server's own exception reaches the
    // caller.
    EXPECT_EQ(always.Requests().size(), QZM_TClient::kMaxRestarts + 1);
}

TEST_F(Client, OversizeReplyFailsAtOnceAndTheNextCallStartsClean) {
    DirectServer server({}, [](QZ_TDict const&, int index) {
        return index == 0 ? Reply::Value(QZ_TAny(QZ_TString(std::string(1000, 'x').c_str())))
                          : Reply::Value(QZ_TAny(3));
    });
    QZM_TClient client(kLocalhost, server.Port());
    client.SetMaxReplySize(256);
    try {
        client.RPC(QZ_TString("big"));
        FAIL() << "no exception";
    } catch (QZ_EException const& e) {
        // rfind with position 0 looks at the start of the text only, so this is a "starts with"
        // check that leaves the sizes in the message open.
        EXPECT_EQ(std::string(e.QZ_Message().c_str()).rfind("Reply size ", 0), 0u);
    }
    // The default attempts would allow resends, but the same request would only bring the same
    // oversize reply again.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("small"))), 3);
}

// A reply's receive may bring bytes past its frame (a faulty server's, or a frame sent ahead):
// they are the start of what the connection says next, and go with the connection when it does.
TEST_F(Client, BytesPastAReplyAreTheNextReplyOnTheSameConnectionOnly) {
    // Builds the bytes of one complete plain reply, so that a script can put two of them into a
    // single send. The string is made with an explicit size because a frame contains zero bytes.
    auto const frame = [](int value) {
        QZ_TMemoryStream buffer;
        QZ_TDataStream packer(buffer);
        QZM_BeginFrame(buffer, packer);
        QZM_PackPlainReply(packer, true, QZ_TAny(value));
        QZM_EndFrame(buffer);
        return std::string(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());
    };
    DirectServer server({}, [&frame](QZ_TDict const&, int index) {
        // Call "a" takes 1 and leaves frame 2 behind. Call "b" gets nothing from the server and is
        // answered by that frame. Call "c" takes 3 and leaves 4, which Close() must discard, so
        // "d" reads a new greeting and then 5. The index runs on across connections, which makes
        // "d" request 3.
        switch (index) {
            case 0:
                return Reply::Raw(frame(1) + frame(2));
            case 1:
                return Reply::Raw({});
            case 2:
                return Reply::Raw(frame(3) + frame(4));
            default:
                return Reply::Value(QZ_TAny(5));
        }
    });
    QZM_TClient client(kLocalhost, server.Port());
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("a"))), 1);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("b"))), 2);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("c"))), 3);
    client.Close();
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("d"))), 5);
    EXPECT_EQ(server.Requests().size(), 4u);
    EXPECT_EQ(server.Connections(), 2);  // a stale frame read as the next greeting costs one
}

TEST_F(Client, CompressedReplyDecodes) {
    DirectServer server({}, [](QZ_TDict const&, int) { return Reply::Compressed(QZ_TAny(5)); });
    QZM_TClient client(kLocalhost, server.Port());
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("z"))), 5);
}

// The reply cap holds for the inflated bytes too: a few kilobytes that inflate far past it fail
// the call at once, without a resend, and the connection serves the next call. A reply that
// inflates to less than the cap is taken.
TEST_F(Client, CompressedReplyInflatingPastTheCapFailsAtOnce) {
    constexpr std::uint32_t kCap = 64 * 1024;
    std::string const bomb(8 * 1024 * 1024, 'x');
    // 16384 characters, or 32768 bytes as UTF-16: half the cap. The bomb's 8388608 characters
    // inflate to 256 times the cap. Both strings are declared before the server, whose script
    // refers to them, and so outlive it.
    std::string const fits(kCap / 4, 'y');
    DirectServer server({}, [&](QZ_TDict const&, int index) {
        return Reply::Compressed(QZ_TAny(QZ_TString((index == 0 ? bomb : fits).c_str())));
    });
    QZM_TClient client(kLocalhost, server.Port());
    client.SetMaxReplySize(kCap);
    EXPECT_EQ(CallFailure(client, "bomb"),
              "QZ_EException: Inflated reply exceeds maximum reply size 65536");
    // Checked before the next call, which adds a request of its own; a resend would already show
    // here as a second one.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(QZ_TString(static_cast<char const*>(client.RPC(QZ_TString("fits")))).Length(),
              fits.size());
    EXPECT_EQ(server.Connections(), 1);
}

// What a reply decodes into is bounded with its cap: a reply well within the cap whose entries
// would make more objects than the cap allows fails the call at once, as an oversize reply
// does, without a resend; the connection serves the next call.
TEST_F(Client, ReplyDecodingIntoTooManyObjectsFailsAtOnce) {
    constexpr std::uint32_t kCap = 1 << 20;
    constexpr std::uint32_t kEntries = 70000;  // 210 KB; the cap allows 65536 objects
    // Built by hand to control the entry count exactly. The first four bytes hold the place of the
    // length, which is known only once all entries are appended.
    std::string frame = {0, 0, 0, 0, 0x09, 0x01, 0x40, 0x05, 0x12, 0x47, 0x07};
    for (int shift = 24; shift >= 0; shift -= 8) {
        // The count goes in with its high byte first: 70000 is 0x00011170, appended as 00 01 11
        // 70.
        frame += static_cast<char>(kEntries >> shift);
    }
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        // The explicit length is needed because the third byte is zero; appending it as a C string
        // would stop after two bytes and break the count.
        frame.append("\x40\x05\0", 3);
    }
    // The length field does not count itself: 11 + 4 + 210000 bytes less 4 make 210011, or
    // 0x0003345B, written over the placeholder high byte first.
    std::uint32_t const body = static_cast<std::uint32_t>(frame.size()) - 4;
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>(body >> (24 - 8 * i));
    }
    DirectServer server({}, [&](QZ_TDict const&, int index) {
        return index == 0 ? Reply::Raw(frame) : Reply::Value(QZ_TAny(4));
    });
    QZM_TClient client(kLocalhost, server.Port());
    client.SetMaxReplySize(kCap);
    EXPECT_EQ(CallFailure(client, "many"),
              "QZ_EException: Decoded reply exceeds maximum reply size 1048576: more than 65536 "
              "objects");
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("next"))), 4);
    EXPECT_EQ(server.Connections(), 1);
}

TEST_F(Client, GreetingChecks) {
    DirectServer newer(Greeting{2, 0, ""}, Echo());
    QZM_TClient client;
    // Three attempts are allowed so that the single connection counted below means something: a
    // version conflict is final and is not retried as a refused connection is.
    client.SetConnectionAttempts(3);
    client.SetConnectionInterval(10);
    client.SetConnectionAddress(kLocalhost, newer.Port());
    EXPECT_THROW(client.Reconnect(), QZM_EVersionConflict);
    EXPECT_EQ(newer.Connections(), 1);

    // A different second number is no conflict, and a client that asked for no particular service
    // accepts the name in the greeting.
    DirectServer minor(Greeting{1, 7, "QZCMS"}, Echo());
    QZM_TClient accepted(kLocalhost, minor.Port());
    EXPECT_EQ(static_cast<int>(accepted.RPC(QZ_TString("m"), QZ_TAny(1))), 1);
}

TEST_F(Client, RefusedConnectionIsTriedTheConnectionAttemptsWithPauses) {
    // Binding to port 0 lets the system choose a free port. The probe goes out of scope before the
    // clients run, so nobody listens there and each attempt is refused quickly instead of timing
    // out.
    unsigned short port = 0;
    {
        QZ_TSocket probe;
        probe.Bind(0, true, QZ_TSocket::kLoopbackAddress);
        port = probe.Port();
    }
    struct Case {
        std::uint32_t attempts;
        int pauses;
    };
    // Pauses lie between attempts, none after the last: 3 attempts make 2 pauses, 1 makes none.
    // With 0 attempts Reconnect() still throws the same exception, without a pause.
    for (Case const c : {Case{3, 2}, Case{1, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.attempts);
        QZM_TClient client;
        client.SetConnectionAttempts(c.attempts);
        client.SetConnectionInterval(150);
        client.SetConnectionAddress(kLocalhost, port);
        auto const start = std::chrono::steady_clock::now();
        EXPECT_THROW(client.Reconnect(), QZ_ECouldNotReadFromSocket);
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        EXPECT_GE(ms, c.pauses * 150);
        // The slack of 140 ms stays below one interval, so one pause too many fails: 3 attempts
        // must take from 300 to under 440 ms, and a third pause would bring them to 450.
        EXPECT_LT(ms, c.pauses * 150 + 140);
    }
}

TEST_F(Client, DefaultCallLogLine) {
    DirectServer server({}, [](QZ_TDict const&, int index) {
        return index == 0 ? Reply::Drop()
                          : Reply::Value(QZ_TAny(QZ_TString(std::string(1200, 'y').c_str())));
    });
    QZM_TClient client(kLocalhost, server.Port());
    std::vector<std::string> lines;
    // Installed after the client was built, so the identification of its first connection is not
    // among the lines. The lambda refers to `lines`, so the listener must be gone before the
    // test's locals are; the nullptr install below sees to it.
    QZM_TClient::InstallDefaultInvocationListener(
        [&lines](QZ_TString const& line) { lines.emplace_back(line.c_str()); }, true);
    client.RPC(QZ_TString("aa.getuser"));
    // The resend reconnects, and the identification sent then is logged as a call of its own.
    ASSERT_EQ(lines.size(), 2u);
    // The identification comes first because it finishes inside the outer call, which is logged
    // only when it returns.
    EXPECT_NE(lines[0].find(":SetClientIdentification\n"), std::string::npos) << lines[0];
    std::string const& line = lines[1];
    // 1200 characters travel as UTF-16: a little over 2400 bytes.
    std::string const tail =
        " - 2KB - QZM_TClient-:" + std::to_string(server.Port()) + ":aa.getuser\n";
    EXPECT_EQ(line.rfind("ZWRPC time:", 0), 0u) << line;
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);  // one resend is no " attempts"

    QZM_TClient::InstallDefaultInvocationListener(nullptr, false);
    client.RPC(QZ_TString("aa.getuser"));
    // Still the two lines from before: the call after the removal was not logged.
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Client, ThrowingListenerChangesNothingAndSkipsTheRest) {
    struct Throwing : QZM_TClient::InvocationListener {
        void MethodInvoked(QZM_TClient::InvocationEvent const&) override {
            throw std::runtime_error("listener");
        }
    };
    struct Counting : QZM_TClient::InvocationListener {
        std::atomic<int> calls{0};
        std::uint32_t lastSize = 99;
        void MethodInvoked(QZM_TClient::InvocationEvent const& e) override {
            ++calls;
            lastSize = e.replySize;
        }
    };
    DirectServer server({}, Echo());
    QZM_TClient client(kLocalhost, server.Port());
    auto counting = std::make_shared<Counting>();
    QZM_TClient::AddInvocationListener(counting);
    QZM_TClient::AddInvocationListener(std::make_shared<Throwing>());
    // The same counter stands on both sides of the throwing listener. A count of 1 means the first
    // entry was reached and the exception ended the round before the second, while the call itself
    // still returned 4.
    QZM_TClient::AddInvocationListener(counting);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("m"), QZ_TAny(4))), 4);
    EXPECT_EQ(counting->calls, 1);
    EXPECT_GT(counting->lastSize, 0u);
}

TEST_F(Client, UserAgentText) {
    // The source is process-wide, so it is put back with nullptr at the end. Of the release text
    // only the part before the first dash is used: "Linux 14.2.1-7-amd64" becomes "Linux 14.2.1".
    QZM_TClient::SetOSReleaseSourceForTesting([] { return QZ_TString("Linux 14.2.1-7-amd64"); });
    EXPECT_STREQ(QZM_TClient::BuildDefaultUserAgent(QZ_TString("X"), QZ_TString("Y")).c_str(),
                 "X/.145 Y/Linux 14.2.1");
    std::string const fallback =
        std::string("QuarnelCorvane/.145 ") + program_invocation_short_name + "/Linux 14.2.1";
    // Without names, the product falls back to "QuarnelCorvane" and the application to the
    // program's short name.
    EXPECT_STREQ(QZM_TClient::BuildDefaultUserAgent(QZ_TString(), QZ_TString()).c_str(),
                 fallback.c_str());
    QZM_TClient::SetOSReleaseSourceForTesting([] { return QZ_TString(); });
    EXPECT_STREQ(QZM_TClient::GetOSVersionString().c_str(), "Linux 0.0.0");
    QZM_TClient::SetOSReleaseSourceForTesting(nullptr);
    // The real system's version differs from machine to machine, so only the prefix is checked.
    EXPECT_EQ(std::string(QZM_TClient::GetOSVersionString().c_str()).rfind("Linux ", 0), 0u);
}

TEST_F(Client, SiteLocalAddresses) {
    // Numeric names only: resolving them sends nothing anywhere.
    struct Case {
        char const* host;
        bool local;
    };
    for (Case const c :
         {Case{"172.31.0.1", true}, Case{"172.32.0.1", false}, Case{"172.16.0.1", true},
          Case{"10.200.0.9", true}, Case{"192.168.4.4", true}, Case{"192.169.0.1", false},
          Case{"127.0.0.1", false}, Case{"fec0::1", true}, Case{"fe80::1", false},
          Case{"::1", false}}) {
        EXPECT_EQ(QZM_TClient::IsSiteLocal(QZ_TString(c.host)), c.local) << c.host;
    }
}

}  // namespace
