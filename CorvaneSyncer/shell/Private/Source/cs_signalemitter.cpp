/*
 * Carries questions from worker threads to the user interface as Qt signals and brings the answers
 * back through promises. A question is entered in open_ under its promise's address, then emitted;
 * whichever of Answer and CancelQuestions comes first removes the entry and completes the promise.
 * The mutex guards open_ and canceled_, so a promise is completed at most once through this class.
 */
#include "cs_signalemitter.h"

#include <QMetaType>

#include <future>
#include <stdexcept>

namespace CorvaneSyncer {

namespace {
char const kCanceled[] = "Sync operation is canceled";
}

SignalEmitter::SignalEmitter() {
    // Queued delivery copies the signals' arguments, so their types must be known to Qt.
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<std::uint64_t>("std::uint64_t");
    qRegisterMetaType<std::time_t>("std::time_t");
    UserQuestions::SetInstance(this);
}

SignalEmitter* SignalEmitter::getInstance() {
    static SignalEmitter* const sInstance = [] {
        // Never destroyed: workers may still hold a question while the process exits.
        static SignalEmitter instance;
        return &instance;
    }();
    return sInstance;
}

template <typename T>
void SignalEmitter::Open(std::promise<T>* promise) {
    std::lock_guard const lock(mutex_);
    if (canceled_)
        throw std::runtime_error(kCanceled);
    // The map's key has lost the promise's type; this closure keeps it, so CancelQuestions can
    // fail promises of different types alike.
    open_.emplace(promise, [promise] {
        promise->set_exception(std::make_exception_ptr(std::runtime_error(kCanceled)));
    });
}

// Blocks the calling thread until the question is answered or cancelled; cancelling surfaces here
// as a std::runtime_error from get().
template <typename T>
T SignalEmitter::Ask(std::function<void(std::promise<T>*)> const& emitQuestion) {
    std::promise<T> promise;
    std::future<T> answer = promise.get_future();
    Open(&promise);
    try {
        // Emitted without the mutex held, because a directly connected slot may call Answer, which
        // locks it.
        emitQuestion(&promise);
        T value = answer.get();
        return value;
    } catch (...) {
        std::lock_guard const lock(mutex_);
        // The promise lives on this stack frame, so its address must leave the map before the
        // frame goes. After a cancel, waiting for the lock also keeps the promise alive until
        // CancelQuestions has finished with it.
        open_.erase(&promise);
        throw;
    }
}

template <typename T>
bool SignalEmitter::Fulfil(void* promise, T value) {
    std::lock_guard const lock(mutex_);
    // A missing entry means the question was already answered or cancelled. The pointer may then
    // be dangling, so it is only looked up, not followed.
    if (open_.erase(promise) == 0)
        return false;
    static_cast<std::promise<T>*>(promise)->set_value(std::move(value));
    return true;
}

int SignalEmitter::ResolveConflict(std::string const& name, std::uint64_t cvsize,
                                   std::time_t cvtime, std::uint64_t cachesize,
                                   std::time_t cachetime) {
    return Ask<int>([&](std::promise<int>* promise) {
        emit emitHandleConflict(name, cvsize, cvtime, cachesize, cachetime, promise);
    });
}

bool SignalEmitter::AskDeleteConfirmation(std::string const& name) {
    return Ask<bool>(
        [&](std::promise<bool>* promise) { emit emitDeleteConfirmation(name, promise); });
}

// Does not wait: the caller owns the promise and must keep it alive until it is answered or
// cancelled. After a cancel, Open throws and nothing is emitted.
void SignalEmitter::doEmitAuthenticationRequest(std::string const& host,
                                                std::promise<std::optional<std::string>>* promise) {
    Open(promise);
    emit emitAuthenicationRequest(host, promise);
}

void SignalEmitter::OnlineStatusChanged(std::string const& host, bool isOnline) {
    emit emitOnlineStatusChanged(host, isOnline);
}

// The argument's type selects the overload and thereby the type the pointer is cast to, so it must
// match the promise that was asked with.
bool SignalEmitter::Answer(void* promise, int code) {
    return Fulfil<int>(promise, code);
}

bool SignalEmitter::Answer(void* promise, bool deleteOnServer) {
    return Fulfil<bool>(promise, deleteOnServer);
}

bool SignalEmitter::Answer(void* promise, std::optional<std::string> session) {
    return Fulfil<std::optional<std::string>>(promise, std::move(session));
}

void SignalEmitter::CancelQuestions() {
    std::lock_guard const lock(mutex_);
    // Stays set until AllowQuestions, so a question asked after this point fails at once instead
    // of waiting for an answer.
    canceled_ = true;
    for (auto& [promise, cancel] : open_)
        cancel();
    open_.clear();
}

void SignalEmitter::AllowQuestions() {
    std::lock_guard const lock(mutex_);
    canceled_ = false;
}

}  // namespace CorvaneSyncer
