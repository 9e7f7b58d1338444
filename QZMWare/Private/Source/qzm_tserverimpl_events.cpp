#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "qz_eexception.h"
#include "qz_tcxxstream.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tprocess.h"
#include "qz_tsocket.h"
#include "qzm_exceptions.h"
#include "qzm_tserverimpl.h"

namespace {

std::string Printed(QZ_IPrintable const& object) {
    std::ostringstream out;
    object.PrintOn(out);
    return out.str();
}

// A text as the human-readable format writes it (quoted, escaped), so that a command made of
// control characters still shows as one readable line.
std::string HumanReadable(QZ_TString const& text) {
    std::stringstream out;
    QZ_TCxxStream stream(out);
    QZ_THumanReadableStream writer(stream);
    writer << text;
    writer.Flush();
    return out.str();
}

// Runs the body. When it raises: true, with the text of the failure (empty for anything that is
// neither an exception of the library nor a standard one).
template <class Body>
bool CaughtDescription(Body&& body, std::string& description) {
    try {
        body();
        return false;
    } catch (QZ_EException const& e) {
        description = Printed(e);
    } catch (std::exception const& e) {
        description = e.what();
    } catch (...) {
        description.clear();
    }
    return true;
}

}  // namespace

// --- locator registration --------------------------------------------------------------------

void QZM_TServerImpl::RegisterLocator() {
    DBG_Type(5, QZ_TString("Connecting to QZMD"));
    try {
        mLocatorClient.Connect(mLocatorHost, kLocatorPort);
    } catch (...) {
        try {
            mLocatorClient.Reconnect();
        } catch (...) {
            DBG_Type(std::string("Failed to launch: could not connect QZMD"));
            throw;
        }
    }
    {
        std::lock_guard const lock(mMutex);
        mSocketSet += mLocatorClient.Socket();
    }
    DBG_Type(5, QZ_TString("Registering with QZMD"));
    try {
        Register(Port());
    } catch (...) {
        DBG_Type(std::string("Failed to launch: could not register with QZMD"));
        throw;
    }
}

void QZM_TServerImpl::Register(unsigned short port) {
    QZ_TAny const processId = QZ_TProcess::CurrentProcess().ProcessID();
    QZ_TAny answer;
    try {
        answer = mLocatorClient.RPC(QZ_TString("RegisterEx"), QZ_TAny(QZ_TSocket::HostName(false)),
                                    QZ_TAny(mName), QZ_TAny(port), QZ_TAny(Instance()), processId);
    } catch (QZM_ENoSuchServerMethod const&) {
        answer = mLocatorClient.RPC(QZ_TString("Register"), QZ_TAny(mName), QZ_TAny(port),
                                    QZ_TAny(Instance()), processId);
    }
    mInstance = static_cast<unsigned short>(answer);
}

void QZM_TServerImpl::ReRegister() {
    DBG_Type(std::string("Problem with the connection to QZMD, disconnecting and reconnecting"));
    // The reconnection replaces the locator socket that Shutdown shuts down from another thread,
    // so both happen under the mutex; a shutdown that came first leaves nothing to reconnect.
    std::lock_guard const lock(mMutex);
    if (IsExiting()) {
        return;
    }
    mSocketSet -= mLocatorClient.Socket();
    mLocatorClient.Reconnect();
    mSocketSet += mLocatorClient.Socket();
    Register(Port());
}

// --- locator commands ------------------------------------------------------------------------

bool QZM_TServerImpl::HandleLocatorCommand(QZ_TString const& command, QZ_IUnpacking& source) {
    if (command == "SHUTDOWN") {
        Shutdown();
    } else if (command == "FORCEQUIT") {
        std::abort();
    } else if (command == "DEBUGLEVEL") {
        std::int32_t level = 0;
        source >> level;
        SetDebugLevel(level);
    } else if (command != "THREADDUMP") {
        DBG_Type(1, "Unrecognized command from QZMD: " + HumanReadable(command));
        return false;
    }
    // "THREADDUMP" is accepted for the locator's sake; this server has nothing to dump.
    return true;
}

bool QZM_TServerImpl::DefaultHandleEvent(std::int32_t milliseconds) {
    if (!mSocketSet.Wait(milliseconds)) {
        return false;
    }
    if (mName.Empty() || IsExiting()) {
        return true;
    }
    QZ_TSocket& locator = mLocatorClient.Socket();
    bool reRegister = mSocketSet.HasFailed(locator);
    if (mSocketSet.Ready(locator)) {
        Touch();
        try {
            QZ_TDataStream packer(locator);
            QZ_TString command;
            packer >> command;
            DBG_Type(QZ_TString::Format("Server %s received %s", Name().c_str(), command.c_str()));
            reRegister = !HandleLocatorCommand(command, packer);
        } catch (...) {
            // A shutdown closes the locator connection on purpose; that is no broken connection.
            reRegister = !IsExiting();
        }
    }
    // Its own failures leave this call: the event loop ends with them.
    if (reRegister) {
        ReRegister();
    }
    return true;
}

bool QZM_TServerImpl::HandleEvent(std::int32_t milliseconds) {
    return mOwner.HandleEvent(milliseconds);
}

bool QZM_TServerImpl::AllowExit() {
    return mOwner.AllowExit();
}

bool QZM_TServerImpl::DefaultAllowExit() const {
    std::lock_guard const lock(mMutex);
    for (ConnectionPtr const& connection : mConnections) {
        if (connection->mAsynchronous.load()) {
            return false;
        }
    }
    return true;
}

// --- running ---------------------------------------------------------------------------------

void QZM_TServerImpl::EventLoop() {
    mExiting = false;
    // A context stopped by an earlier run would return at once.
    if (mContext.stopped()) {
        mContext.restart();
    }
    if (TimeOut() > 0) {
        StartTimeoutWait();
    }
    if (mName.Empty()) {
        Run();
    } else {
        std::thread ioThread([this] { Run(); });
        for (;;) {
            try {
                if (!HandleEvent(-1) && AllowExit()) {
                    mExiting = true;
                }
                if (IsExiting()) {
                    if (!mContext.stopped()) {
                        mContext.stop();
                    }
                    break;
                }
            } catch (...) {
                // An error while the server is ending anyway (its locator connection was just
                // closed) is part of the ending, not a failure of the loop.
                if (mContext.stopped() || IsExiting()) {
                    break;
                }
                mContext.stop();
                ioThread.join();
                throw;
            }
        }
        ioThread.join();
    }
    DBG_Type(1, QZ_TString("EventLoop stopped"));
}

void QZM_TServerImpl::Run() {
    mSharedContext->LoopStarted();
    while (!IsExiting()) {
        std::string failure;
        if (!CaughtDescription([this] { mContext.run(); }, failure)) {
            break;
        }
        DBG_Type(failure.empty() ? std::string("WARNING: unhandled exception in Run")
                                 : "WARNING: unhandled exception in Run:" + failure);
    }
    // Work handed to the loop after its last round, or still under way, is never done now.
    mSharedContext->LoopEnded();
    DBG_Type(1, QZ_TString("Run stopped"));
}

void QZM_TServerImpl::StartTimeoutWait() {
    // A time-out switched off while the server runs is looked at again now and then, so that
    // switching it on again takes effect.
    constexpr std::int32_t kSwitchedOffPollMs = 1000;
    std::int32_t const timeOut = TimeOut();
    mInactivityTimer.expires_after(
        std::chrono::milliseconds(timeOut > 0 ? timeOut : kSwitchedOffPollMs));
    mInactivityTimer.async_wait(
        [this](boost::system::error_code const& error) { CheckTimeout(error); });
}

void QZM_TServerImpl::CheckTimeout(boost::system::error_code const& error) {
    if (error) {
        DBG_Type("CheckTimeout:" + error.message());
        return;
    }
    std::int32_t const timeOut = TimeOut();
    auto const idle = std::chrono::system_clock::now().time_since_epoch() -
                      std::chrono::system_clock::duration(mLastActivity.load());
    if (timeOut > 0 && idle >= std::chrono::milliseconds(timeOut) && AllowExit()) {
        DBG_Type(1, QZ_TString::Format("Shutting down after %d msec of inactivity", timeOut));
        Shutdown();
        return;
    }
    StartTimeoutWait();
}

// --- ending ----------------------------------------------------------------------------------

void QZM_TServerImpl::Shutdown() noexcept {
    std::string failure;
    bool const failed = CaughtDescription(
        [this] {
            DBG_Type(5, QZ_TString("Asked to shut down, dropping connection with QZMD"));
            std::lock_guard const lock(mMutex);
            mExiting = true;
            // Closing a descriptor does not wake a thread waiting on it; shutting the
            // connection down first makes the event loop's wait return.
            if (!mName.Empty() && mLocatorClient.Socket().FileDescriptor() >= 0) {
                ::shutdown(mLocatorClient.Socket().FileDescriptor(), SHUT_RDWR);
            }
            Close();
            UnBind();
            mContext.stop();
        },
        failure);
    if (failed) {
        try {
            DBG_Type(failure.empty() ? std::string("WARNING: unhandled exception during shutdown")
                                     : "WARNING: exception during shutdown:" + failure);
        } catch (...) {
            // Shutdown never raises, not even when its report cannot be written.
        }
    }
}

void QZM_TServerImpl::StopAsync(std::int64_t limitSeconds) {
    if (mWorkerPool) {
        mWorkerPool->Stop(std::chrono::seconds(limitSeconds));
    }
}
