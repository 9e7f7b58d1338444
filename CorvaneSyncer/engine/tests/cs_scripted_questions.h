/*
 * Lets tests play the user: the engine's questions come in through the overrides, and the answers
 * come from queues the test filled beforehand. Each kind of question has its own queue, so the
 * order of answers matters within a kind but not between kinds. One mutex guards the queues and
 * the logs, because the engine may ask from a worker thread while the test thread scripts or
 * reads.
 */
#pragma once
// A stand-in for the desktop shell's answers: each question takes the next scripted answer and
// is recorded, so a test can check what the user was asked. Registered as the process-wide
// instance for its lifetime. A question with no scripted answer left fails the test loudly
// instead of blocking.

#include "cs_userquestions.h"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace CorvaneSyncer::testing {

class ScriptedQuestions : public UserQuestions {
  public:
    struct Conflict {
        std::string name;
        std::uint64_t cvsize;
        std::time_t cvtime;
        std::uint64_t cachesize;
        std::time_t cachetime;
    };

    ScriptedQuestions() { UserQuestions::SetInstance(this); }
    // Clears the instance without checking who is registered, so only one object may live at a
    // time.
    ~ScriptedQuestions() override { UserQuestions::SetInstance(nullptr); }
    ScriptedQuestions(ScriptedQuestions const&) = delete;
    ScriptedQuestions& operator=(ScriptedQuestions const&) = delete;

    void AnswerConflict(int answer) {
        Locked([&] { conflictAnswers_.push_back(answer); });
    }
    void AnswerDelete(bool answer) {
        Locked([&] { deleteAnswers_.push_back(answer); });
    }
    // No value: the user cancels the sign-in.
    void AnswerSignIn(std::optional<std::string> session) {
        Locked([&] { signInAnswers_.push_back(std::move(session)); });
    }

    int ResolveConflict(std::string const& name, std::uint64_t cvsize, std::time_t cvtime,
                        std::uint64_t cachesize, std::time_t cachetime) override {
        std::lock_guard const lock(mutex_);
        // Logged before the answer is taken, so a question that finds its queue empty still shows
        // up in Conflicts().
        conflicts_.push_back({name, cvsize, cvtime, cachesize, cachetime});
        return Next(conflictAnswers_, "conflict");
    }
    bool AskDeleteConfirmation(std::string const& name) override {
        std::lock_guard const lock(mutex_);
        deleteQuestions_.push_back(name);
        return Next(deleteAnswers_, "delete confirmation");
    }
    void doEmitAuthenticationRequest(std::string const& host,
                                     std::promise<std::optional<std::string>>* promise) override {
        std::lock_guard const lock(mutex_);
        signInHosts_.push_back(host);
        // The promise is fulfilled before this returns, so its future is ready at once. With an
        // empty queue Next throws first and the promise stays unset.
        promise->set_value(Next(signInAnswers_, "sign-in"));
    }
    void OnlineStatusChanged(std::string const& host, bool isOnline) override {
        std::lock_guard const lock(mutex_);
        onlineNotices_.emplace_back(host, isOnline);
    }

    std::vector<Conflict> Conflicts() const { return Copy(conflicts_); }
    std::vector<std::string> DeleteQuestions() const { return Copy(deleteQuestions_); }
    std::vector<std::string> SignInHosts() const { return Copy(signInHosts_); }
    std::vector<std::pair<std::string, bool>> OnlineNotices() const { return Copy(onlineNotices_); }

  private:
    template <typename F>
    void Locked(F&& f) {
        std::lock_guard const lock(mutex_);
        f();
    }
    // Returns by value, and the copy is made before the lock is released, so a test can walk the
    // result while the engine goes on asking.
    template <typename T>
    T Copy(T const& value) const {
        std::lock_guard const lock(mutex_);
        return value;
    }
    // Takes no lock itself: the caller must already hold mutex_, as the three overrides that call
    // it do.
    template <typename T>
    static T Next(std::deque<T>& answers, char const* what) {
        if (answers.empty())
            throw std::logic_error(std::string("The test scripted no answer for a ") + what);
        T answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }

    // Mutable because the const accessors lock it through Copy.
    mutable std::mutex mutex_;
    std::deque<int> conflictAnswers_;
    std::deque<bool> deleteAnswers_;
    std::deque<std::optional<std::string>> signInAnswers_;
    std::vector<Conflict> conflicts_;
    std::vector<std::string> deleteQuestions_;
    std::vector<std::string> signInHosts_;
    std::vector<std::pair<std::string, bool>> onlineNotices_;
};

}  // namespace CorvaneSyncer::testing
