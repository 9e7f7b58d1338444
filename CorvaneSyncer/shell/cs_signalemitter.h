#pragma once
// The one object through which worker threads reach the GUI thread: it carries the user's
// questions (a conflict, a delete confirmation, a sign-in) with a pointer to a promise that the
// asking thread owns, and the watcher's online and offline notices. Its slots live in the
// application object, which answers each question exactly once through `Answer`.

#include "cs_userquestions.h"

#include <QObject>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace CorvaneSyncer {

class SignalEmitter : public QObject, public UserQuestions {
    Q_OBJECT

  public:
    // The process-wide instance, created by the first call, which the application object makes
    // on the GUI thread before any worker runs; it also answers the engine's questions from then
    // on.
    static SignalEmitter* getInstance();

    int ResolveConflict(std::string const& name, std::uint64_t cvsize, std::time_t cvtime,
                        std::uint64_t cachesize, std::time_t cachetime) override;
    bool AskDeleteConfirmation(std::string const& name) override;
    void doEmitAuthenticationRequest(std::string const& host,
                                     std::promise<std::optional<std::string>>* promise) override;
    void OnlineStatusChanged(std::string const& host, bool isOnline) override;

    // The GUI side's answer to an open question. False, and nothing happens, when that question
    // was answered or cancelled before (a dialog that answers late after a stop).
    bool Answer(void* promise, int code);
    bool Answer(void* promise, bool deleteOnServer);
    bool Answer(void* promise, std::optional<std::string> session);

    // The stop sequence's first step: every open question, and every later one, ends with
    // "Sync operation is canceled", so no worker waits for an answer that will never come.
    void CancelQuestions();
    // Undoes CancelQuestions (a fresh start within the same process, as tests make).
    void AllowQuestions();

  signals:
    void emitAuthenicationRequest(std::string publichost, void* promise);
    void emitHandleConflict(std::string name, std::uint64_t cvsize, std::time_t cvtime,
                            std::uint64_t cachesize, std::time_t cachetime, void* _promise);
    void emitDeleteConfirmation(std::string name, void* _promise);
    void emitOnlineStatusChanged(std::string publichost, bool isOnline);

  private:
    SignalEmitter();

    template <typename T>
    T Ask(std::function<void(std::promise<T>*)> const& emitQuestion);
    template <typename T>
    void Open(std::promise<T>* promise);
    template <typename T>
    bool Fulfil(void* promise, T value);

    std::mutex mutex_;
    // The open questions' promises, each with what cancels it.
    std::map<void*, std::function<void()>> open_;
    bool canceled_ = false;
};

}  // namespace CorvaneSyncer
