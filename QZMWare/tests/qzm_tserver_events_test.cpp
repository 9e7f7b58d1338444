// The event loop of a server: the inactivity time-out, the thread an unnamed server serves on,
// Shutdown from another thread, and registering with a locator. The port search and the
// locator's fixed port need a network namespace of the test's own: main() enters one first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tmemorystream.h"
#include "qz_tsocket.h"
#include "qz_tstring.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"
#include "qzm_tserver_support.h"
#include "qzm_tclient.h"
#include "qzm_tserver.h"
#include "Private/Source/qzm_tserverimpl.h"

using namespace std::chrono_literals;
using qzm_test::EventLoopThread;
using qzm_test::RecordingServer;
using qzm_test::WaitFor;

namespace {

using ServerEvents = qzm_test::NetworkTest;

// A locator on port 8088 that records the registrations it gets. Without "RegisterEx" it is an
// older locator; refusal makes every registration fail with QZM_EDuplicateInstance.
class Locator {
  public:
    // Tests fill these by position: {true, false, 4} is a locator that knows "RegisterEx", accepts
    // the registration and answers instance 4.
    struct Options {
        bool registerEx = true;
        bool refuse = false;
        unsigned short instance = 1;
    };

    // Binds the locator's fixed port, registers one handler under one or both method names, and
    // starts the event loop last, since handlers are registered before a server runs. The handler
    // keeps its own copy of the options, because the parameter is gone once the constructor
    // returns.
    explicit Locator(Options options) {
        mServer.Bind(QZM_TServerImpl::kLocatorPort, true);
        // Zero switches the inactivity time-out off, so a quiet locator does not leave in the
        // middle of a test.
        mServer.SetTimeOut(0);
        auto const answer = [this, options](QZ_TDict const& request, QZ_TAny& result) {
            // The request is const, so the two entries that are not registration arguments are
            // removed from a copy. What remains is "M" and the arguments, which lets a test
            // compare the number of entries exactly.
            QZ_TDict copy(request);
            copy.Remove(QZM_TServerImpl::sQZM_ASYNC);
            copy.Remove(QZM_TServerImpl::sQZM_CLIENT_URL);
            {
                std::lock_guard const lock(mMutex);
                mRequests.push_back(copy);
                // Set under the same lock as the list: a test that has seen the second request can
                // rely on Send writing to the second connection.
                mRegistration = mServer.SocketOf(request);
            }
            // The request is recorded before it is refused, so refused registrations show up in
            // Requests() as well.
            if (options.refuse) {
                QZ_THROW_MSG(QZM_EDuplicateInstance, "taken");
            }
            result = QZ_TAny(options.instance);
        };
        if (options.registerEx) {
            mServer.RegisterHandler(QZ_TString("RegisterEx"), answer, false);
        }
        mServer.RegisterHandler(QZ_TString("Register"), answer, false);
        mLoop = std::make_unique<EventLoopThread>(mServer);
    }

    // Returns a copy made under the lock, as the handler may add to the list from another thread
    // while the test reads its own.
    std::vector<QZ_TDict> Requests() const {
        std::lock_guard const lock(mMutex);
        return mRequests;
    }

    // Writes the packed texts and integers on the latest registration connection, from the
    // locator's I/O thread, which owns the socket.
    void Send(std::vector<QZ_TAny> const& items) {
        // The items are packed into one buffer and leave in one write, so that several commands
        // can reach the server together.
        QZ_TMemoryStream buffer;
        QZ_TDataStream packer(buffer);
        for (QZ_TAny const& item : items) {
            if (item.Type() == QZ_TAny::kInt32) {
                packer << static_cast<int>(item);
            } else {
                // Anything that is not a 32-bit signed integer has to be a QZ_TString here.
                packer << QZ_DynamicCastTo<QZ_TString>(item);
            }
        }
        std::promise<void> written;
        boost::asio::post(mServer.Impl().Context(), [&] {
            std::lock_guard const lock(mMutex);
            mRegistration.Write(buffer.Data(), buffer.Size());
            written.set_value();
        });
        // The posted function uses the buffer and the promise by reference, so Send must not
        // return before it has run. The locator's loop has to be running, or this waits without
        // end.
        written.get_future().get();
    }

  private:
    static constexpr char const* kThisFile = "QZMWare/tests/qzm_tserver_events_test";
    RecordingServer mServer;
    mutable std::mutex mMutex;
    std::vector<QZ_TDict> mRequests;
    // Each registration replaces it, so after a server has registered again, Send uses the new
    // connection.
    QZM_TSocket mRegistration;
    // Declared last and therefore destroyed first, while the server, the mutex and the list that
    // its thread uses still exist.
    std::unique_ptr<EventLoopThread> mLoop;
};

TEST_F(ServerEvents, IdleServerShutsItselfDownAfterTheTimeOut) {
    RecordingServer server;
    server.Bind(0, false);
    server.SetDebugLevel(1);
    server.SetTimeOut(300);
    // Taken before the loop starts, so the time measured covers the loop's whole run.
    auto const start = std::chrono::steady_clock::now();
    EventLoopThread loop(server);
    ASSERT_TRUE(loop.WaitDone(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(server.Saw("Shutting down after 300 msec of inactivity"));
    EXPECT_TRUE(server.Saw("Run stopped"));
    EXPECT_TRUE(server.Saw("EventLoop stopped"));
    EXPECT_EQ(loop.Error(), nullptr);
}

TEST_F(ServerEvents, RequestsPostponeTheTimeOutAndZeroSwitchesItOff) {
    RecordingServer server;
    server.Bind(0, false);
    server.SetDebugLevel(1);
    server.SetTimeOut(400);
    EventLoopThread loop(server);
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    // Each call within the time-out of the previous one keeps the server up well past it.
    for (int i = 0; i < 8; ++i) {
        // Eight calls 100 ms apart take about 800 ms, twice the time-out of 400 ms, while each gap
        // stays well below it.
        EXPECT_STREQ(static_cast<char const*>(client.RPC(QZ_TString("GetBuildNumber"))), "145");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(loop.Done());

    server.SetTimeOut(0);
    // More than three times the former 400 ms: a time-out still running from before would have
    // ended the loop by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(loop.Done());
    EXPECT_FALSE(server.Saw("Shutting down after"));
    // Switched on again while running, it takes effect.
    server.SetTimeOut(200);
    EXPECT_TRUE(loop.WaitDone(5s));
    EXPECT_TRUE(server.Saw("Shutting down after 200 msec of inactivity"));
}

TEST_F(ServerEvents, DeferredRequestHoldsOffTheTimeOutUntilItIsAnswered) {
    RecordingServer server;
    server.Bind(0, false);
    server.SetDebugLevel(1);
    std::mutex mutex;
    std::unique_ptr<QZ_TDict> held;
    server.RegisterHandler(
        QZ_TString("Hold"),
        [&](QZ_TDict const& request, QZ_TAny&) {
            // HandleAsync defers the answer, so the return of the handler does not complete the
            // call. The request is copied because ReplyAsync needs it later, from the test's
            // thread.
            server.HandleAsync(request);
            std::lock_guard const lock(mutex);
            held = std::make_unique<QZ_TDict>(request);
        },
        false);
    server.SetTimeOut(200);
    EventLoopThread loop(server);
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    // The call blocks until ReplyAsync is called further down, so it needs a thread of its own.
    auto answer = std::async(std::launch::async,
                             [&] { return static_cast<int>(client.RPC(QZ_TString("Hold"))); });
    ASSERT_TRUE(WaitFor([&] { return server.NrOfAsyncRequests() == 1; }));

    // Four times the time-out of 200 ms with no other traffic, so the open request alone keeps the
    // server up.
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(loop.Done());
    EXPECT_FALSE(server.Saw("Shutting down after"));
    {
        std::lock_guard const lock(mutex);
        server.ReplyAsync(*held, QZ_TAny(7));
    }
    EXPECT_EQ(answer.get(), 7);
    // With the answer sent, nothing is deferred any more and the time-out ends the loop as usual.
    EXPECT_TRUE(loop.WaitDone(5s));
    EXPECT_TRUE(server.Saw("Shutting down after 200 msec of inactivity"));
}

TEST_F(ServerEvents, UnnamedServerServesOnTheThreadOfItsEventLoop) {
    RecordingServer server;
    server.Bind(0, false);
    server.SetDebugLevel(5);
    server.SetTimeOut(0);
    std::promise<std::thread::id> servedOn;
    server.RegisterHandler(
        QZ_TString("Where"),
        [&](QZ_TDict const&, QZ_TAny& result) {
            // A promise takes one value, so "Where" can be called only once in this test.
            servedOn.set_value(std::this_thread::get_id());
            result = QZ_TAny(true);
        },
        false);
    EventLoopThread loop(server);
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    client.RPC(QZ_TString("Where"));
    EXPECT_EQ(servedOn.get_future().get(), loop.Id());
    // Bound without a service name, the server has no dealings with a locator, and even level 5
    // shows no line about one.
    EXPECT_FALSE(server.Saw("QZMD"));
}

TEST_F(ServerEvents, ShutdownFromAnotherThreadEndsTheLoopAndLaterCallsAreRefused) {
    RecordingServer server;
    server.Bind(0, false);
    server.SetTimeOut(0);
    EventLoopThread loop(server);
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    // No resend: the listening socket still takes connections that nothing greets any more.
    client.SetRPCAttempts(0);
    EXPECT_STREQ(static_cast<char const*>(client.RPC(QZ_TString("GetServerVersion"))), "26.0");
    server.Shutdown();
    ASSERT_TRUE(loop.WaitDone(5s));
    EXPECT_EQ(loop.Error(), nullptr);
    // Nothing serves the connection any more: the call ends with an error, not a hang.
    EXPECT_ANY_THROW(client.RPC(2000, QZ_TString("GetServerVersion")));
}

TEST_F(ServerEvents, StopAsyncWaitsForWorkInThePool) {
    RecordingServer server;
    server.Bind(0, false);
    ASSERT_TRUE(server.Impl().UsesThreadPool());
    server.SetTimeOut(0);
    std::atomic<bool> finished{false};
    std::promise<void> started;
    server.RegisterHandler(
        QZ_TString("Slow"),
        [&](QZ_TDict const&, QZ_TAny& result) {
            // The test waits for this signal before it calls StopAsync; otherwise the stop could
            // come before there is any work to wait for.
            started.set_value();
            std::this_thread::sleep_for(300ms);
            finished = true;
            result = QZ_TAny(1);
        },
        true);
    EventLoopThread loop(server);
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    auto answer = std::async(std::launch::async,
                             [&] { return static_cast<int>(client.RPC(QZ_TString("Slow"))); });
    started.get_future().wait();
    server.StopAsync(10);
    // Checked without further waiting: the handler sets the flag after 300 ms of sleep, so
    // StopAsync must have waited for it. The client still gets the reply afterwards.
    EXPECT_TRUE(finished);
    EXPECT_EQ(answer.get(), 1);
}

// --- registration ------------------------------------------------------------------------------

struct RegistrationCase {
    char const* name;
    bool registerEx;
    char const* method;
    // Counts the arguments without "M": 5 for "RegisterEx", which sends the host first, and 4 for
    // "Register".
    std::uint32_t arguments;
};

// GoogleTest finds this function by argument-dependent lookup and shows the case's name in its
// messages instead of the bytes of the struct.
void PrintTo(RegistrationCase const& c, std::ostream* out) {
    *out << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the network fixture already has.
class ServerRegistration : public qzm_test::NetworkTest,
                           public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(ServerRegistration, SendsTheServiceAndTakesTheAnsweredInstance) {
    RegistrationCase const& c = GetParam();
    // The locator must be up before Bind, which registers before it returns. The answer 4 differs
    // from the default of 1, so the instance checked below must come from this reply.
    Locator locator({c.registerEx, false, 4});
    RecordingServer server;
    server.SetDebugLevel(5);
    server.Bind(QZ_TString("SVC"), 0, 0, false);
    EXPECT_EQ(server.Instance(), 4);
    EXPECT_TRUE(server.Saw("Connecting to QZMD"));
    EXPECT_TRUE(server.Saw("Registering with QZMD"));

    auto const requests = locator.Requests();
    ASSERT_EQ(requests.size(), 1u);
    QZ_TDict const& r = requests[0];
    EXPECT_STREQ(static_cast<char const*>(r["M"]), c.method);
    // One more than the arguments, for "M": 6 entries for "RegisterEx" and 5 for "Register".
    EXPECT_EQ(r.Entries(), c.arguments + 1);
    // The arguments after the host of "RegisterEx" are those of "Register".
    char key[] = "P1";
    if (c.registerEx) {
        EXPECT_STREQ(static_cast<char const*>(r[key]), QZ_TSocket::HostName(false).c_str());
        // Raising the digit turns "P1" into "P2". With "RegisterEx" the host is P1, the name P2,
        // the port P3, the zero P4 and the process id P5; with "Register" the name is P1 and the
        // process id P4.
        ++key[1];
    }
    EXPECT_STREQ(static_cast<char const*>(r[key]), "SVC");
    ++key[1];
    EXPECT_EQ(r[key].Type(), QZ_TAny::kUInt16);
    // Bind was given 0 for both of its numbers, so the port sent is the one the server ended up
    // with, not the one asked for.
    EXPECT_EQ(static_cast<unsigned short>(r[key]), server.Port());
    ++key[1];
    EXPECT_EQ(r[key].Type(), QZ_TAny::kUInt16);
    EXPECT_EQ(static_cast<unsigned short>(r[key]), 0);
    ++key[1];
    EXPECT_EQ(r[key].Type(), QZ_TAny::kUInt32);
    EXPECT_EQ(static_cast<unsigned int>(r[key]), static_cast<unsigned int>(getpid()));
}

INSTANTIATE_TEST_SUITE_P(Locators, ServerRegistration,
                         ::testing::Values(RegistrationCase{"RegisterEx", true, "RegisterEx", 5},
                                           RegistrationCase{"OlderLocator", false, "Register", 4}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(ServerEvents, RefusedRegistrationLeavesBindWithTheLocatorsError) {
    Locator locator({true, true, 1});
    RecordingServer server;
    // The class thrown by the locator's handler travels in the reply and comes out of Bind
    // unchanged, so a caller can tell a duplicate instance from other failures.
    EXPECT_THROW(server.Bind(QZ_TString("SVC"), 0, 0, false), QZM_EDuplicateInstance);
    EXPECT_TRUE(server.Saw("Failed to launch: could not register with QZMD"));
}

TEST_F(ServerEvents, NamedServerEndsItsLoopOnShutdownWhileWaitingForTheLocator) {
    Locator locator({true, false, 1});
    RecordingServer server;
    server.Bind(QZ_TString("SVC"), 0, 0, false);
    server.SetTimeOut(0);
    EventLoopThread loop(server);
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    // A served call shows that the loop is running and answers clients while it is also waiting
    // for the locator.
    EXPECT_STREQ(static_cast<char const*>(client.RPC(QZ_TString("GetBuildNumber"))), "145");
    // The event loop waits on the locator connection; a shutdown from here must wake it.
    server.Shutdown();
    EXPECT_TRUE(loop.WaitDone(5s));
    EXPECT_EQ(loop.Error(), nullptr);
    // The wake-up must not be taken for a lost locator: there is no problem line and, as the next
    // check shows, no second registration.
    EXPECT_FALSE(server.Saw("Problem with the connection to QZMD"));
    EXPECT_EQ(locator.Requests().size(), 1u);
}

TEST_F(ServerEvents, NamedServerShutsItselfDownForInactivity) {
    Locator locator({true, false, 1});
    RecordingServer server;
    server.SetDebugLevel(1);
    server.Bind(QZ_TString("SVC"), 0, 0, false);
    // The inactivity time-out has to end the wait on the locator connection too, not just the
    // serving of clients.
    server.SetTimeOut(300);
    EventLoopThread loop(server);
    EXPECT_TRUE(loop.WaitDone(5s));
    EXPECT_TRUE(server.Saw("Shutting down after 300 msec of inactivity"));
    EXPECT_FALSE(server.Saw("Problem with the connection to QZMD"));
}

TEST_F(ServerEvents, CommandsSentTogetherAreEachReadAndAnUnknownOneRegistersAgain) {
    Locator locator({true, false, 2});
    RecordingServer server;
    server.SetDebugLevel(1);
    server.Bind(QZ_TString("SVC"), 0, 0, false);
    server.SetTimeOut(0);
    EventLoopThread loop(server);
    // DEBUGLEVEL is followed by its integer, which must be read with it, or the next command would
    // be read from the wrong place. The unknown command comes last because it makes the server
    // drop this connection.
    locator.Send({QZ_TAny(QZ_TString("DEBUGLEVEL")), QZ_TAny(3), QZ_TAny(QZ_TString("THREADDUMP")),
                  QZ_TAny(QZ_TString("RE\"BOOT"))});
    // The second registration follows the unknown command, so once it is seen the commands before
    // it have been handled and their effects can be checked.
    ASSERT_TRUE(WaitFor([&] { return locator.Requests().size() == 2; }));
    EXPECT_EQ(server.GetDebugLevel(), 3);
    for (char const* line :
         {"Server SVC received DEBUGLEVEL", "Changed debug level to 3",
          "Server SVC received THREADDUMP", "Server SVC received RE\"BOOT",
          "Unrecognized command from QZMD: \"RE\\\"BOOT\"",
          "Problem with the connection to QZMD, disconnecting and reconnecting"}) {
        // Exactly one of each: no command is lost or read twice. The quote in the command is shown
        // as it is in the "received" line and with a backslash in the "Unrecognized" line.
        EXPECT_EQ(qzm_test::Count(server, line), 1u) << line;
    }
    // The new registration connection carries the commands from now on.
    locator.Send({QZ_TAny(QZ_TString("DEBUGLEVEL")), QZ_TAny(4)});
    EXPECT_TRUE(WaitFor([&] { return server.GetDebugLevel() == 4; }));
    locator.Send({QZ_TAny(QZ_TString("SHUTDOWN"))});
    EXPECT_TRUE(loop.WaitDone(5s));
    EXPECT_EQ(loop.Error(), nullptr);
    // Still two: SHUTDOWN ends the loop without another registration.
    EXPECT_EQ(locator.Requests().size(), 2u);
}

TEST_F(ServerEvents, LocatorLostForGoodEndsTheLoopWithTheError) {
    auto locator = std::make_unique<Locator>(Locator::Options{});
    RecordingServer server;
    server.Bind(QZ_TString("SVC"), 0, 0, false);
    server.SetTimeOut(0);
    EventLoopThread loop(server);
    // Destroys the locator's server, so both the registration connection and the port for a new
    // one are gone.
    locator.reset();
    // The reconnection makes its attempts one second apart before it gives up.
    ASSERT_TRUE(loop.WaitDone(30s));
    // Unlike a shutdown or a time-out, which leave no error, giving up on the locator makes the
    // event loop end with an exception. The I/O context is stopped as well.
    EXPECT_NE(loop.Error(), nullptr);
    EXPECT_TRUE(server.Saw("Problem with the connection to QZMD, disconnecting and reconnecting"));
    EXPECT_TRUE(server.Impl().Context().stopped());
}

}  // namespace

int main(int argc, char** argv) {
    // Servers read this variable when they are constructed, so it is set before any test runs. The
    // loopback address leads named servers to the Locator of the same process.
    setenv("QZ_QZMD", "127.0.0.1", 1);
    return qzm_test::RunTestsInPrivateNetwork(argc, argv);
}
