// The server class applications derive from: its registry entry, its argument keys, its
// defaults, and the virtual operations through which the implementation calls back. The tests
// that serve clients bind by the port search, which needs a network namespace of the test's
// own: main() enters one first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdict.h"
#include "qz_tstring.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"
#include "qzm_tserver_support.h"
#include "qzm_tclient.h"
#include "qzm_tserver.h"

using namespace std::chrono_literals;
using qzm_test::EventLoopThread;
using qzm_test::RecordingServer;
using qzm_test::WaitFor;

namespace {

using ServerFacade = qzm_test::ModuleTest;
// Serving tests: a client of a running server.
using ServingFacade = qzm_test::NetworkTest;

// The server is reached the way the registry makes it, by class name and CreateInstance, not by
// its constructor. The fixture's suite setup has already run the module's initialization, which
// the lookup relies on. Nothing is bound, so this also runs without the private network.
TEST_F(ServerFacade, RegisteredClassMakesAnUnboundServerWithTheDefaults) {
    QZ_TClass const* const cls = QZ_TClass::FindClass("QZM_TServer");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls, QZM_TServer::QZ_ClassObject());
    ASSERT_NE(cls->Superclass(), nullptr);
    EXPECT_STREQ(cls->Superclass()->Name(), "QZ_TObject");
    EXPECT_TRUE(cls->InitSucceeded());
    // The unique_ptr owns the instance; the server pointer below only borrows it.
    std::unique_ptr<QZ_TObject> const made(cls->CreateInstance());
    auto* const server = dynamic_cast<QZM_TServer*>(made.get());
    ASSERT_NE(server, nullptr);
    // QZ_DynamicInfo answers two questions: a null name gives the object's class, a class name
    // gives the object's address as that class.
    EXPECT_EQ(server->QZ_DynamicInfo(nullptr), cls);
    EXPECT_EQ(server->QZ_DynamicInfo("QZM_TServer"), server);
    EXPECT_EQ(server->QZ_MostDerivedObject(), server);
    EXPECT_STREQ(server->Name().c_str(), "QZMD");
    EXPECT_EQ(server->Instance(), 0);
    EXPECT_EQ(server->TimeOut(), 6000);
    EXPECT_EQ(server->NrOfClients(), 0u);
    EXPECT_EQ(server->NrOfAsyncRequests(), 0u);
    EXPECT_STREQ(server->GetBuildNumber().c_str(), "145");
    EXPECT_STREQ(server->GetServerVersion().c_str(), "26.0");
    server->SetBuildNumber(QZ_TString("146"));
    server->SetServerVersion(QZ_TString("27.1"));
    EXPECT_STREQ(server->GetBuildNumber().c_str(), "146");
    EXPECT_STREQ(server->GetServerVersion().c_str(), "27.1");
}

TEST_F(ServerFacade, ArgumentKeysAreReadyForConcurrentReaders) {
    QZ_TString const* const keys[] = {&QZM_TServer::sP1, &QZM_TServer::sP2, &QZM_TServer::sP3,
                                      &QZM_TServer::sP4, &QZM_TServer::sP5};
    // An array, not a pointer to the literal, because the loop steps the digit in place: "P1"
    // becomes "P2" and so on up to "P5", in the order of the keys above.
    char expected[] = "P1";
    for (QZ_TString const* key : keys) {
        EXPECT_STREQ(key->c_str(), expected);
        // Nothing is left to build lazily, so reading the key from many threads writes nothing.
        EXPECT_EQ(key->CacheFlags(), 0) << expected;
        EXPECT_EQ(key->QZ_HashValue(0), QZ_TString(expected).QZ_HashValue(0));
        ++expected[1];
    }
}

TEST_F(ServerFacade, TextFormsOfTheDebugOutputReachTheOverride) {
    RecordingServer server;
    server.DBG_Type(QZ_TString("as text"));
    server.DBG_Type(std::string("as standard string"));
    server.DBG_Type(0, QZ_TString("at level 0"));
    server.DBG_Type(1, QZ_TString("at level 1"));
    // The change of level is itself recorded, even though the new level silences level 0. Before
    // it, level 0 passes and level 1 is dropped, so six texts and one change leave four lines.
    server.SetDebugLevel(-1);
    server.DBG_Type(0, QZ_TString("silenced"));
    std::vector<std::string> const lines = server.Lines();
    std::vector<std::string> const expected = {"as text", "as standard string", "at level 0",
                                               "Changed debug level to -1"};
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(server.OnDebugLevel(0));
}

// Records the methods its Process sees and the connections its hooks see.
class HookedServer : public RecordingServer {
  public:
    // The method is noted before the base class handles the request, so a call that ends in an
    // exception is recorded too. The inner block releases the mutex first, so it is not held while
    // handlers run.
    void Process(QZ_TDict const& request, QZ_TAny& result) override {
        {
            std::lock_guard const lock(mHookMutex);
            mProcessed.emplace_back(static_cast<char const*>(request["M"]));
        }
        RecordingServer::Process(request, result);
    }
    void ConnectionAdded(QZM_TSocket socket) override {
        std::lock_guard const lock(mHookMutex);
        mAdded.push_back(socket);
    }
    void ConnectionDropped(QZM_TSocket socket) override {
        std::lock_guard const lock(mHookMutex);
        mDropped.push_back(socket);
    }
    // Both must agree. While the flag is false the base class is not asked at all.
    bool AllowExit() override { return mAllowExit && RecordingServer::AllowExit(); }

    // Returns a copy made under the lock, so the caller can compare it while the loop thread goes
    // on recording.
    std::vector<std::string> Processed() const {
        std::lock_guard const lock(mHookMutex);
        return mProcessed;
    }
    std::size_t Added() const {
        std::lock_guard const lock(mHookMutex);
        return mAdded.size();
    }
    std::size_t Dropped() const {
        std::lock_guard const lock(mHookMutex);
        return mDropped.size();
    }
    // One lock covers both lists, so they are compared as of the same moment. The size checks come
    // first and keep index 0 valid.
    bool SameSocketDropped() const {
        std::lock_guard const lock(mHookMutex);
        return mAdded.size() == 1 && mDropped.size() == 1 && mAdded[0] == mDropped[0];
    }

    // Atomic because the test thread changes it while the event loop is running.
    std::atomic<bool> mAllowExit{true};

  private:
    mutable std::mutex mHookMutex;
    std::vector<std::string> mProcessed;
    std::vector<QZM_TSocket> mAdded;
    std::vector<QZM_TSocket> mDropped;
};

TEST_F(ServingFacade, ProcessSeesEveryRequestButTheIdentification) {
    HookedServer server;
    server.Bind(0, false);
    server.SetTimeOut(0);
    server.RegisterHandler(
        QZ_TString("Echo"),
        [](QZ_TDict const& request, QZ_TAny& result) { result = request["P1"]; }, false);
    // Declared after the server, so it is destroyed first: its destructor ends the loop and joins
    // the thread while the server still exists.
    EventLoopThread loop(server);
    {
        // The client lives in its own block so that its connection ends at the closing brace,
        // which sets off the drop awaited below.
        QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
        EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("Echo"), QZ_TAny(5))), 5);
        EXPECT_STREQ(static_cast<char const*>(client.RPC(QZ_TString("GetBuildNumber"))), "145");
        EXPECT_THROW(client.RPC(QZ_TString("Missing")), QZM_ENoSuchServerMethod);
        EXPECT_EQ(server.Added(), 1u);
    }
    std::vector<std::string> const expected = {"Echo", "GetBuildNumber", "Missing"};
    // No wait is needed here: Process records each method before the request is answered, and RPC
    // returns or throws only with that answer.
    EXPECT_EQ(server.Processed(), expected);
    // The server notices the closed connection on its own thread at some later time, so this
    // polls. The socket comparison after it needs the drop to have been recorded.
    EXPECT_TRUE(WaitFor([&] { return server.Dropped() == 1; }));
    EXPECT_TRUE(server.SameSocketDropped());
}

TEST_F(ServingFacade, ProcessorGetsItsUserDataForMethodsWithoutAnEntry) {
    RecordingServer server;
    server.Bind(0, false);
    server.SetTimeOut(0);
    // Filled in by the processor on the server's side, so it stands before the loop object and
    // outlives the loop's thread.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> methods;
        QZM_TServer* server = nullptr;
    } seen;
    server.SetProcessor(
        [](QZM_TServer& self, QZ_TDict const& request, QZ_TAny& result, void* userData) {
            auto* const s = static_cast<Seen*>(userData);
            std::lock_guard const lock(s->mutex);
            s->methods.emplace_back(static_cast<char const*>(request["M"]));
            s->server = &self;
            result = QZ_TAny(QZ_TString("processed"));
        },
        &seen);
    EventLoopThread loop(server);
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    EXPECT_STREQ(static_cast<char const*>(client.RPC(QZ_TString("Anything"))), "processed");
    EXPECT_STREQ(static_cast<char const*>(client.RPC(QZ_TString("GetBuildNumber"))), "145");
    {
        std::lock_guard const lock(seen.mutex);
        EXPECT_EQ(seen.methods, std::vector<std::string>{"Anything"});
        EXPECT_EQ(seen.server, &server);
    }
    // Without a processor an unknown method is refused with its name.
    server.SetProcessor(nullptr, nullptr);
    // Written out instead of EXPECT_THROW because the message is checked as well; ADD_FAILURE
    // reports a call that returns normally.
    try {
        client.RPC(QZ_TString("Anything"));
        ADD_FAILURE() << "answered";
    } catch (QZM_ENoSuchServerMethod const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), "Anything");
    }
}

TEST_F(ServingFacade, HandleInThreadAnswersFromAnotherThread) {
    RecordingServer server;
    server.Bind(0, false);
    server.SetTimeOut(0);
    struct Seen {
        std::mutex mutex;
        std::thread::id thread;
        int value = 0;
    } seen;
    server.RegisterHandler(
        QZ_TString("Later"),
        [&](QZ_TDict const& request, QZ_TAny&) {
            // The outer handler leaves its own result alone; the reply comes from the function
            // passed here. With 21 as P1 it stores 21 and answers 42.
            server.HandleInThread(
                request,
                [](QZM_TServer&, QZ_TDict const& r, QZ_TAny& result, void* userData) {
                    auto* const s = static_cast<Seen*>(userData);
                    std::lock_guard const lock(s->mutex);
                    s->thread = std::this_thread::get_id();
                    s->value = static_cast<int>(r["P1"]);
                    result = QZ_TAny(s->value * 2);
                },
                &seen);
        },
        false);
    EventLoopThread loop(server);
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("Later"), QZ_TAny(21))), 42);
    std::lock_guard const lock(seen.mutex);
    EXPECT_EQ(seen.value, 21);
    // The loop's thread has not been joined yet, so its id is still valid to compare with.
    EXPECT_NE(seen.thread, loop.Id());
}

TEST_F(ServingFacade, AllowExitOverrideHoldsOffTheInactivityShutdown) {
    HookedServer server;
    server.Bind(0, false);
    server.SetDebugLevel(1);
    server.mAllowExit = false;
    server.SetTimeOut(150);
    EventLoopThread loop(server);
    // Four times the 150 msec limit, so an idle server whose exit was allowed would have ended by
    // now.
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(loop.Done());
    server.mAllowExit = true;
    EXPECT_TRUE(loop.WaitDone(5s));
    // WaitDone is also true when EventLoop ends with an exception, so this line is what shows that
    // inactivity ended it.
    EXPECT_TRUE(server.Saw("Shutting down after 150 msec of inactivity"));
}

}  // namespace

// If the namespace cannot be entered the program still runs: the serving tests skip themselves and
// the others are carried out.
int main(int argc, char** argv) {
    return qzm_test::RunTestsInPrivateNetwork(argc, argv);
}
