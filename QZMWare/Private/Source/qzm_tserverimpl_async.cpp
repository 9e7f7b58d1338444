#include <sys/socket.h>

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/write.hpp>

#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qzm_exceptions.h"
#include "qzm_tserverimpl.h"

namespace {

constexpr char const* kThisFile = "QZMWare/Private/Source/qzm_tserverimpl_async";

// "PZIPPED" must be a boolean when present (the cast error otherwise).
bool IsZippedRequest(QZ_TDict const& request) {
    QZ_TAny const* flag = request.ValueOfKey("PZIPPED");
    return flag != nullptr && static_cast<bool>(*flag);
}

// For a reply the loop was left with when it ended: what the socket takes at once goes out, and
// the connection ends when that is not the whole frame, so the client is not left waiting.
bool SentAtOnce(QZM_TConnection& connection) {
    std::size_t const size = connection.mBuffer.Size();
    ssize_t const sent = ::send(connection.mSocket.native_handle(), connection.mBuffer.Data(), size,
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent >= 0 && static_cast<std::size_t>(sent) == size;
}

}  // namespace

// --- PackableConnectionHandle ----------------------------------------------------------------

QZ_IMPLEMENT_CLASS(PackableConnectionHandle, QZ_TObject, QZ_IPackable)

PackableConnectionHandle::PackableConnectionHandle(std::shared_ptr<QZM_TConnection> connection)
    : mConnection(std::move(connection)) {}

// A handle given a connection stands for a new request, with a claim of its own.
PackableConnectionHandle& PackableConnectionHandle::operator=(
    std::shared_ptr<QZM_TConnection> const& connection) {
    mConnection = connection;
    mReplyClaimed = std::make_shared<std::atomic<bool>>(false);
    return *this;
}

PackableConnectionHandle& PackableConnectionHandle::operator=(
    std::shared_ptr<QZM_TConnection>&& connection) {
    mConnection = std::move(connection);
    mReplyClaimed = std::make_shared<std::atomic<bool>>(false);
    return *this;
}

bool PackableConnectionHandle::ClaimReply() const {
    return mReplyClaimed != nullptr && !mReplyClaimed->exchange(true);
}

// A connection exists in this process only, so a request holding one must never travel.
void PackableConnectionHandle::QZ_Pack(QZ_IPacking&) const {
    QZ_THROW_MSG(QZ_EException, "PackableSharedPointer cannot be packed");
}

void PackableConnectionHandle::QZ_Unpack(QZ_IUnpacking&) {
    QZ_THROW_MSG(QZ_EException, "PackableSharedPointer cannot be unpacked");
}

// A clone belongs to a copy of the same request: it shares the reply claim.
QZ_IPackable* PackableConnectionHandle::QZ_Clone(void*) const {
    return new PackableConnectionHandle(*this);
}

QZ_IPackable* PackableConnectionHandle::QZ_Move(void*) {
    return new PackableConnectionHandle(std::move(*this));
}

bool PackableConnectionHandle::QZ_IsIdent(QZ_IPackable const& other) const {
    auto const* handle = QZ_CastTo<PackableConnectionHandle>(&other);
    return handle != nullptr && handle->mConnection == mConnection;
}

// --- deferred replies ------------------------------------------------------------------------

namespace {

PackableConnectionHandle const& HandleOf(QZ_TDict const& request) {
    return QZ_DynamicCastTo<PackableConnectionHandle>(request[QZM_TServerImpl::sQZM_ASYNC]);
}

// The request's connection; QZM_EAsyncHandlingNotPossible when the request has none.
std::shared_ptr<QZM_TConnection> const& ConnectionOf(PackableConnectionHandle const& handle) {
    if (!handle.GetConnection()) {
        QZ_THROW(QZM_EAsyncHandlingNotPossible);
    }
    return handle.GetConnection();
}

}  // namespace

void QZM_TServerImpl::HandleAsync(QZ_TDict const& request) {
    ConnectionOf(HandleOf(request))->mAsynchronous = true;
}

void QZM_TServerImpl::ReplyA(QZ_TDict const& request, bool success, QZ_TAny const& value) {
    PackableConnectionHandle const& handle = HandleOf(request);
    ConnectionPtr const connection = ConnectionOf(handle);
    if (!connection->mAsynchronous.load()) {
        QZ_THROW(QZM_ENotAnAsyncRequest);
    }
    // The "PZIPPED" test comes first: a bad flag sends nothing and leaves the reply unclaimed.
    bool const zipped = success && IsZippedRequest(request);
    if (!handle.ClaimReply()) {
        QZ_THROW_MSG(QZM_ENotAnAsyncRequest, "The request has been answered already");
    }
    // While exiting the I/O thread no longer runs, so the reply is written here, blocking, and
    // its failure reaches the caller.
    if (IsExiting()) {
        zipped ? ReplyZipped(connection, value) : Reply(connection, success, value);
        return;
    }
    // A deferred request's connection has no read pending, so its buffer is free for this
    // reply: the frame is built here, off the I/O thread, and only the write goes there, as the
    // socket belongs to it. A reply that cannot be built or sent drops the connection on the
    // I/O thread, so the client is not left waiting.
    std::exception_ptr failure;
    try {
        zipped ? BuildZippedReply(connection, value) : BuildReply(connection, success, value);
    } catch (...) {
        failure = std::current_exception();
    }
    bool const handedOver = OnLoop(
        [this, connection, failure] {
            Guarded(connection, __LINE__, kThisFile, [&] {
                if (failure) {
                    std::rethrow_exception(failure);
                }
                SendReply(connection);
            });
        },
        [connection, built = !failure] {
            if (!built || !SentAtOnce(*connection)) {
                ::shutdown(connection->mSocket.native_handle(), SHUT_RDWR);
            }
        });
    if (handedOver) {
        return;
    }
    // No loop runs to write it: it is written here, as while exiting.
    Guarded(connection, __LINE__, kThisFile, [&] {
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
    if (!failure) {
        boost::asio::write(connection->mSocket, boost::asio::buffer(connection->mBuffer.Data(),
                                                                    connection->mBuffer.Size()));
        Touch();
    }
}

void QZM_TServerImpl::ReplyAsync(QZ_TDict const& request, QZ_TAny const& value) {
    ReplyA(request, true, value);
}

void QZM_TServerImpl::ThrowAsync(QZ_TDict const& request, QZ_EException const& exception) {
    ReplyA(request, false, QZ_TAny(exception));
}

std::uint32_t QZM_TServerImpl::NrOfAsyncRequests() const {
    std::lock_guard const lock(mMutex);
    std::uint32_t count = 0;
    for (ConnectionPtr const& connection : mConnections) {
        count += connection->mAsynchronous.load() ? 1 : 0;
    }
    return count;
}

QZM_TSocket QZM_TServerImpl::SocketOf(QZ_TDict const& request) const {
    return QZM_TSocket(HandleOf(request).GetConnection().get());
}

QZ_TURL QZM_TServerImpl::ConnectionURLOf(QZ_TDict const& request) const {
    return QZ_DynamicCastTo<QZ_TURL>(request[sQZM_CLIENT_URL]);
}
