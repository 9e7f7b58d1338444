// The bridge between workers and the GUI thread: questions asked on workers are answered on the
// thread that runs the event loop, each reaching exactly the question that asked it, and a stop
// ends every open question instead of leaving its worker blocked.
#include "cs_signalemitter.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include "cs_test_application.h"

#include <future>
#include <stdexcept>
#include <thread>

// Debian's Qt is not built with ThreadSanitizer: its hand-overs between threads (the queued
// calls and their events) synchronise where the sanitizer cannot see, and so does glibc's lock
// around its time-zone cache. What stays checked is this library's own data.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so.6\ncalled_from_lib:libQt6Core.so.6\nrace:tzset_internal\n";
}

namespace CorvaneSyncer {
namespace {

class SignalEmitterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A Qt warning (a model change off the GUI thread, a bad connection) fails the test.
        qputenv("QT_FATAL_WARNINGS", "1");
        app_ = testing::StartTestApplication<QCoreApplication>("cs_signalemitter_test");
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override {
        emitter_ = SignalEmitter::getInstance();
        emitter_->AllowQuestions();
    }
    void TearDown() override { QObject::disconnect(emitter_, nullptr, nullptr, nullptr); }

    // Runs the event loop until `done` holds, at most a few seconds.
    static void RunUntil(std::function<bool()> const& done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    static QCoreApplication* app_;
    SignalEmitter* emitter_ = nullptr;
};
QCoreApplication* SignalEmitterTest::app_ = nullptr;

TEST_F(SignalEmitterTest, TheEmitterIsTheEnginesQuestionsInstance) {
    EXPECT_EQ(&UserQuestions::Instance(), static_cast<UserQuestions*>(emitter_));
}

TEST_F(SignalEmitterTest, TwoConflictsAtOnceEachGetTheirOwnAnswer) {
    std::vector<std::pair<std::string, void*>> asked;
    QObject::connect(emitter_, &SignalEmitter::emitHandleConflict, app_,
                     [&](std::string name, std::uint64_t, std::time_t cvtime, std::uint64_t,
                         std::time_t, void* promise) {
                         EXPECT_EQ(QThread::currentThread(), app_->thread());
                         EXPECT_EQ(cvtime, name == "a.txt" ? 10 : 20);
                         asked.emplace_back(name, promise);
                     });
    auto first = std::async(std::launch::async,
                            [&] { return emitter_->ResolveConflict("a.txt", 1, 10, 2, 11); });
    auto second = std::async(std::launch::async,
                             [&] { return emitter_->ResolveConflict("b.txt", 3, 20, 4, 0); });
    RunUntil([&] { return asked.size() == 2; });
    ASSERT_EQ(asked.size(), 2u);
    // Answered in the opposite order to show each answer reaches its own question.
    for (auto it = asked.rbegin(); it != asked.rend(); ++it)
        EXPECT_TRUE(emitter_->Answer(it->second, it->first == "a.txt" ? 3 : 2));
    EXPECT_EQ(first.get(), 3);
    EXPECT_EQ(second.get(), 2);
    EXPECT_FALSE(emitter_->Answer(asked[0].second, 1)) << "a question is answered once";
}

TEST_F(SignalEmitterTest, ADeleteConfirmationAndASignInReachTheGuiThread) {
    void* deletePromise = nullptr;
    std::string signInHost;
    void* signInPromise = nullptr;
    QObject::connect(emitter_, &SignalEmitter::emitDeleteConfirmation, app_,
                     [&](std::string, void* promise) { deletePromise = promise; });
    QObject::connect(emitter_, &SignalEmitter::emitAuthenicationRequest, app_,
                     [&](std::string host, void* promise) {
                         signInHost = host;
                         signInPromise = promise;
                     });
    auto answer =
        std::async(std::launch::async, [&] { return emitter_->AskDeleteConfirmation("folder"); });
    std::promise<std::optional<std::string>> session;
    auto sessionAnswer = session.get_future();
    emitter_->doEmitAuthenticationRequest("cv.example", &session);
    RunUntil([&] { return deletePromise != nullptr && signInPromise != nullptr; });
    EXPECT_TRUE(emitter_->Answer(deletePromise, false));
    EXPECT_TRUE(emitter_->Answer(signInPromise, std::optional<std::string>("s-1")));
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(sessionAnswer.get(), "s-1");
    EXPECT_EQ(signInHost, "cv.example");
}

TEST_F(SignalEmitterTest, AStopEndsOpenQuestionsAndRefusesNewOnes) {
    void* pending = nullptr;
    QObject::connect(emitter_, &SignalEmitter::emitHandleConflict, app_,
                     [&](std::string, std::uint64_t, std::time_t, std::uint64_t, std::time_t,
                         void* promise) { pending = promise; });
    auto asked = std::async(std::launch::async,
                            [&] { return emitter_->ResolveConflict("c.txt", 1, 1, 1, 1); });
    RunUntil([&] { return pending != nullptr; });
    ASSERT_NE(pending, nullptr);
    std::promise<std::optional<std::string>> session;
    auto sessionAnswer = session.get_future();
    emitter_->doEmitAuthenticationRequest("cv.example", &session);

    emitter_->CancelQuestions();
    try {
        asked.get();
        ADD_FAILURE() << "the pending question returned an answer";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Sync operation is canceled");
    }
    EXPECT_THROW(sessionAnswer.get(), std::runtime_error);
    EXPECT_FALSE(emitter_->Answer(pending, 1)) << "a dialog answering after the stop is ignored";
    EXPECT_THROW(emitter_->AskDeleteConfirmation("late"), std::runtime_error);
}

}  // namespace
}  // namespace CorvaneSyncer
