#include "cs_userquestions.h"

#include <atomic>
#include <stdexcept>

namespace CorvaneSyncer {

namespace {
// The one process-wide answering object, like the shell's emitter it stands for.
std::atomic<UserQuestions*> sInstance{nullptr};
}  // namespace

UserQuestions& UserQuestions::Instance() {
    UserQuestions* const questions = sInstance.load(std::memory_order_acquire);
    if (questions == nullptr)
        throw std::logic_error("No one answers the user's questions in this process");
    return *questions;
}

void UserQuestions::SetInstance(UserQuestions* questions) {
    sInstance.store(questions, std::memory_order_release);
}

}  // namespace CorvaneSyncer
