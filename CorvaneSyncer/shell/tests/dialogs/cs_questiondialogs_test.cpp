// The dialogs a worker waits on: a real question asked on a worker thread through the
// SignalEmitter, answered on the GUI thread by a click, Return, Escape or closing the window, and
// the answer seen by the worker.
#include "cs_confirmationdialog.h"
#include "cs_conflictdialog.h"
#include "cs_signalemitter.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include "../cs_test_application.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

// Debian's Qt is not built with ThreadSanitizer: its hand-overs between threads (the queued
// calls and their events) synchronise where the sanitizer cannot see. What stays checked is
// the promise hand-over of this project's own code.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so.6\ncalled_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Widgets.so.6\n"
           "race:tzset_internal\n";
}

namespace CorvaneSyncer {
namespace {

using namespace std::chrono_literals;

enum class Act { None, Return, Escape, Close };

// A question asked on a worker thread. A test that fails before answering it ends it through
// the stop, so the worker is not left waiting.
template <typename T>
class Asked {
  public:
    explicit Asked(std::function<T()> ask) : answer_(std::async(std::launch::async, ask)) {}
    ~Asked() {
        if (answer_.valid() && answer_.wait_for(0ms) != std::future_status::ready)
            SignalEmitter::getInstance()->CancelQuestions();
    }
    std::future<T>& answer() { return answer_; }

  private:
    std::future<T> answer_;
};

class QuestionDialogTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        app_ = testing::StartTestApplication<QApplication>("cs_questiondialogs_test");
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override {
        emitter_ = SignalEmitter::getInstance();
        emitter_->AllowQuestions();
        // What the application object's slots do: open the dialog on the GUI thread.
        QObject::connect(
            emitter_, &SignalEmitter::emitDeleteConfirmation, app_,
            [this](std::string name, void* promise) {
                Open(std::make_unique<ConfirmationDialog>(
                    QString::fromStdString(name), static_cast<std::promise<bool>*>(promise)));
            });
        QObject::connect(emitter_, &SignalEmitter::emitHandleConflict, app_,
                         [this](std::string name, std::uint64_t cvsize, std::time_t cvtime,
                                std::uint64_t cachesize, std::time_t cachetime, void* promise) {
                             Open(std::make_unique<ConflictDialog>(
                                 QString::fromStdString(name), cvsize, cvtime, cachesize, cachetime,
                                 static_cast<std::promise<int>*>(promise)));
                         });
    }
    void TearDown() override { QObject::disconnect(emitter_, nullptr, nullptr, nullptr); }

    void Open(std::unique_ptr<QDialog> dialog) {
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
        dialog_ = std::move(dialog);
    }

    // Runs the GUI thread's events until `done` holds, at most a few seconds.
    static void RunUntil(std::function<bool()> const& done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(2ms);
        }
    }
    // Waits for the worker's answer while the GUI thread keeps running.
    template <typename T>
    static T Answer(std::future<T>& answer) {
        RunUntil([&] { return answer.wait_for(0ms) == std::future_status::ready; });
        EXPECT_EQ(answer.wait_for(0ms), std::future_status::ready) << "the worker got no answer";
        return answer.wait_for(0ms) == std::future_status::ready ? answer.get() : T{};
    }
    void WaitForDialog() {
        RunUntil([this] { return dialog_ != nullptr; });
        ASSERT_NE(dialog_, nullptr);
    }
    // A key pressed as the user would: it reaches the widget with the keyboard focus first. Close
    // is the window manager's close, which still reaches a dialog without a close button.
    void Press(Act act) const {
        if (act == Act::Close) {
            dialog_->close();
            return;
        }
        QWidget* const target = dialog_->focusWidget() ? dialog_->focusWidget() : dialog_.get();
        QTest::keyClick(target, act == Act::Return ? Qt::Key_Return : Qt::Key_Escape);
    }
    QPushButton* Button(QString const& text) const {
        for (auto* button : dialog_->findChildren<QPushButton*>())
            if (button->text() == text)
                return button;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    static QApplication* app_;
    SignalEmitter* emitter_ = nullptr;
    std::unique_ptr<QDialog> dialog_;
};
QApplication* QuestionDialogTest::app_ = nullptr;

struct ConfirmationCase {
    char const* name;
    char const* button;  // clicked when set, else `act` is pressed
    Act act;
    bool deleteOnServer;
};
class ConfirmationAnswers : public QuestionDialogTest,
                            public ::testing::WithParamInterface<ConfirmationCase> {};

TEST_P(ConfirmationAnswers, ReachTheWaitingWorker) {
    Asked<bool> asked([this] { return emitter_->AskDeleteConfirmation("report.pdf"); });
    WaitForDialog();
    auto* const skip = Button("confirm.button.SKIP_DELETE_SERVER");
    ASSERT_NE(skip, nullptr);
    EXPECT_TRUE(skip->isDefault());
    EXPECT_EQ(dialog_->focusWidget(), skip);
    EXPECT_FALSE(dialog_->windowFlags() & Qt::WindowCloseButtonHint);
    if (GetParam().button != nullptr)
        QTest::mouseClick(Button(GetParam().button), Qt::LeftButton);
    else
        Press(GetParam().act);
    EXPECT_EQ(Answer(asked.answer()), GetParam().deleteOnServer);
    EXPECT_FALSE(dialog_->isVisible());
}
INSTANTIATE_TEST_SUITE_P(
    Ways, ConfirmationAnswers,
    ::testing::Values(ConfirmationCase{"Delete", "confirm.button.DELETE_SERVER", Act::None, true},
                      ConfirmationCase{"Skip", "confirm.button.SKIP_DELETE_SERVER", Act::None,
                                       false},
                      ConfirmationCase{"ReturnSkips", nullptr, Act::Return, false},
                      ConfirmationCase{"EscapeSkips", nullptr, Act::Escape, false},
                      ConfirmationCase{"ClosingSkips", nullptr, Act::Close, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(QuestionDialogTest, AConfirmationAnswersOnce) {
    Asked<bool> asked([this] { return emitter_->AskDeleteConfirmation("report.pdf"); });
    WaitForDialog();
    auto* const confirmation = static_cast<ConfirmationDialog*>(dialog_.get());
    confirmation->slotDelete();
    // A second press of the hidden dialog must not reach the answered question.
    confirmation->slotSkip();
    EXPECT_TRUE(Answer(asked.answer()));
}

// Both sides' copies: 1 KB on the server, 2 KB in the mirror.
constexpr std::uint64_t kServerSize = 1024;
constexpr std::uint64_t kLocalSize = 2048;

struct ConflictLayoutCase {
    char const* name;
    std::time_t cvtime;
    std::time_t cachetime;
    char const* caption;
    char const* first;
    char const* second;
    bool third;
    char const* checked;
    std::vector<std::string> sizes;  // the copy lines shown, by the size they end with
};
class ConflictLayout : public QuestionDialogTest,
                       public ::testing::WithParamInterface<ConflictLayoutCase> {};

TEST_P(ConflictLayout, OffersTheCasesOptions) {
    auto const& c = GetParam();
    std::promise<int> unasked;
    Open(std::make_unique<ConflictDialog>("plan.dwg", kServerSize, c.cvtime, kLocalSize,
                                          c.cachetime, &unasked));
    auto* const first = dialog_->findChild<QRadioButton*>("first");
    auto* const second = dialog_->findChild<QRadioButton*>("second");
    auto* const third = dialog_->findChild<QRadioButton*>("third");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->text().toStdString(), c.first);
    EXPECT_EQ(second->text().toStdString(), c.second);
    EXPECT_EQ(third->isVisible(), c.third);
    EXPECT_TRUE(first->isVisible() && second->isVisible());
    EXPECT_TRUE(dialog_->findChild<QRadioButton*>(c.checked)->isChecked());

    std::vector<std::string> sizes;
    bool captioned = false;
    for (auto* label : dialog_->findChildren<QLabel*>()) {
        captioned = captioned || label->text() == c.caption;
        if (!label->isEnabled() && label->isVisible())
            sizes.push_back(label->text().section(' ', -2).toStdString());
    }
    EXPECT_TRUE(captioned);
    EXPECT_EQ(sizes, c.sizes);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ConflictLayout,
    ::testing::Values(ConflictLayoutCase{"ServerNewer",
                                         2000,
                                         1000,
                                         "conflict.caption.BOTH_CHANGED",
                                         "conflict.action.FROM_CV conflict.caption.MOSTRECENT",
                                         "conflict.action.FROM_CACHE conflict.caption.OLDER",
                                         true,
                                         "first",
                                         {"1 KB", "2 KB"}},
                      ConflictLayoutCase{"ServerOlder",
                                         1000,
                                         2000,
                                         "conflict.caption.BOTH_CHANGED",
                                         "conflict.action.FROM_CV conflict.caption.OLDER",
                                         "conflict.action.FROM_CACHE conflict.caption.MOSTRECENT",
                                         true,
                                         "second",
                                         {"1 KB", "2 KB"}},
                      ConflictLayoutCase{"SameTimeNoMark",
                                         1000,
                                         1000,
                                         "conflict.caption.BOTH_CHANGED",
                                         "conflict.action.FROM_CV",
                                         "conflict.action.FROM_CACHE",
                                         true,
                                         "first",
                                         {"1 KB", "2 KB"}},
                      ConflictLayoutCase{"LocalDeleted",
                                         1000,
                                         0,
                                         "conflict.caption.DELETED_CACHE",
                                         "conflict.action.DOWNLOAD_FROM_SERVER",
                                         "conflict.action.REMOVE_SERVER",
                                         false,
                                         "second",
                                         {"1 KB"}},
                      ConflictLayoutCase{"ServerDeleted",
                                         0,
                                         1000,
                                         "conflict.caption.DELETED_SERVER",
                                         "conflict.action.REMOVE_LOCAL",
                                         "conflict.action.UPLOAD_TO_SERVER",
                                         false,
                                         "second",
                                         {"2 KB"}}),
    [](auto const& info) { return std::string(info.param.name); });

struct ConflictAnswerCase {
    char const* name;
    std::time_t cvtime;
    std::time_t cachetime;
    char const* choose;  // the option clicked before Apply, or none
    Act act;             // None: the Apply button is clicked
    int answer;
};
class ConflictAnswers : public QuestionDialogTest,
                        public ::testing::WithParamInterface<ConflictAnswerCase> {};

TEST_P(ConflictAnswers, ReachTheWaitingWorker) {
    auto const& c = GetParam();
    Asked<int> asked([this, &c] {
        return emitter_->ResolveConflict("plan.dwg", kServerSize, c.cvtime, kLocalSize,
                                         c.cachetime);
    });
    WaitForDialog();
    if (c.choose != nullptr) {
        // On its indicator: an option's row is wider than its text, which ends the clickable part.
        auto* const option = dialog_->findChild<QRadioButton*>(c.choose);
        QTest::mouseClick(option, Qt::LeftButton, {}, QPoint(6, option->height() / 2));
        ASSERT_TRUE(option->isChecked());
    }
    if (c.act == Act::None)
        QTest::mouseClick(Button("settings.button.APPLY"), Qt::LeftButton);
    else
        Press(c.act);
    EXPECT_EQ(Answer(asked.answer()), c.answer);
    EXPECT_FALSE(dialog_->isVisible());
}
INSTANTIATE_TEST_SUITE_P(
    Ways, ConflictAnswers,
    ::testing::Values(
        ConflictAnswerCase{"ProposedServer", 2000, 1000, nullptr, Act::None, 1},
        ConflictAnswerCase{"Local", 2000, 1000, "second", Act::None, 2},
        ConflictAnswerCase{"KeepBoth", 2000, 1000, "third", Act::None, 3},
        ConflictAnswerCase{"ServerAfterAll", 1000, 2000, "first", Act::None, 1},
        ConflictAnswerCase{"ReturnApplies", 1000, 2000, "third", Act::Return, 3},
        ConflictAnswerCase{"DownloadDeleted", 1000, 0, "first", Act::None, 1},
        ConflictAnswerCase{"UploadDeleted", 0, 1000, nullptr, Act::None, 2},
        // Ended without a button, whatever is checked, the answer deletes nothing on either side:
        // both copies stay, or the side that still has the file wins.
        ConflictAnswerCase{"EscapeKeepsBoth", 1000, 2000, "first", Act::Escape, 3},
        ConflictAnswerCase{"EscapeKeepsBothOfNewerServer", 2000, 1000, "second", Act::Escape, 3},
        ConflictAnswerCase{"ClosingKeepsBoth", 2000, 1000, nullptr, Act::Close, 3},
        ConflictAnswerCase{"EscapeDownloadsDeleted", 1000, 0, nullptr, Act::Escape, 1},
        ConflictAnswerCase{"ClosingDownloadsDeleted", 1000, 0, nullptr, Act::Close, 1},
        ConflictAnswerCase{"EscapeUploadsDeleted", 0, 1000, "first", Act::Escape, 2},
        ConflictAnswerCase{"ClosingUploadsDeleted", 0, 1000, "first", Act::Close, 2}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace CorvaneSyncer
