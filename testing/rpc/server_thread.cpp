#include "server_thread.h"

#include <utility>

#include "qzm_tserver.h"

namespace corvane::testdouble {

namespace {
constexpr auto kStopPoll = std::chrono::milliseconds(20);
}  // namespace

ServerThread::ServerThread(QZM_TServer& server, std::function<bool()> looping)
    : mServer(server), mLooping(std::move(looping)) {
    mThread = std::thread([this] {
        std::exception_ptr failure;
        try {
            mServer.EventLoop();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard const lock(mMutex);
        mStopped = true;
        mFailure = failure;
        mChanged.notify_all();
    });
}

ServerThread::~ServerThread() {
    Stop();
}

bool ServerThread::WaitStopped(std::chrono::milliseconds limit) {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, limit, [this] { return mStopped; });
}

std::exception_ptr ServerThread::Failure() const {
    std::lock_guard const lock(mMutex);
    return mFailure;
}

void ServerThread::Stop() {
    bool asked = false;
    while (!WaitStopped(kStopPoll)) {
        if (!mLooping || (!asked && mLooping())) {
            mServer.Shutdown();
            asked = true;
        }
    }
    if (mThread.joinable()) {
        mThread.join();
    }
}

}  // namespace corvane::testdouble
