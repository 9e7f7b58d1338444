#pragma once
// The questions the engine and the cache watcher put to the user. Worker threads call them and
// block until the answer comes; the desktop shell answers them on its GUI thread (its signal
// emitter registers itself as the process-wide instance at start). Never call the blocking
// questions on the thread that answers them.

#include <cstdint>
#include <ctime>
#include <future>
#include <optional>
#include <string>

namespace CorvaneSyncer {

class UserQuestions {
  public:
    virtual ~UserQuestions() = default;

    // Both sides of one file changed, or one side is gone (a time of 0). Answers 1 (the server's
    // state wins), 2 (the mirror's state wins) or 3 (keep both; only when both copies exist).
    virtual int ResolveConflict(std::string const& name, std::uint64_t cvsize, std::time_t cvtime,
                                std::uint64_t cachesize, std::time_t cachetime) = 0;
    // Whether a server folder may be deleted.
    virtual bool AskDeleteConfirmation(std::string const& name) = 0;
    // Asks for a sign-in to `host` and returns at once. The caller owns the promise, takes its
    // future before the call and waits on it; no value means the user cancelled.
    virtual void doEmitAuthenticationRequest(std::string const& host,
                                             std::promise<std::optional<std::string>>* promise) = 0;
    // Reports that `host` went offline or came back; needs no answer.
    virtual void OnlineStatusChanged(std::string const& host, bool isOnline) = 0;

    // The instance the engine asks; throws std::logic_error when none is registered (a question
    // no one can answer must fail, not block forever).
    static UserQuestions& Instance();
    // Registers the answering object (nullptr withdraws it). The object outlives its registration.
    static void SetInstance(UserQuestions* questions);
};

}  // namespace CorvaneSyncer
