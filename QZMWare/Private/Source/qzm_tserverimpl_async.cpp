#include <mutex>
#include <utility>

#include <boost/asio/dispatch.hpp>

#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qzm_exceptions.h"
#include "qzm_tserverimpl.h"

namespace {
constexpr char const* kThisFile = "QZMWare/Private/Source/qzm_tserverimpl_async";
}  // namespace

// --- PackableConnectionHandle ----------------------------------------------------------------

QZ_IMPLEMENT_CLASS(PackableConnectionHandle, QZ_TObject, QZ_IPackable)

PackableConnectionHandle::PackableConnectionHandle(std::shared_ptr<QZM_TConnection> connection)
    : mConnection(std::move(connection)) {}

PackableConnectionHandle& PackableConnectionHandle::operator=(
    std::shared_ptr<QZM_TConnection> const& connection) {
    mConnection = connection;
    return *this;
}

PackableConnectionHandle& PackableConnectionHandle::operator=(
    std::shared_ptr<QZM_TConnection>&& connection) {
    mConnection = std::move(connection);
    return *this;
}

// A connection exists in this process only, so a request holding one must never travel.
void PackableConnectionHandle::QZ_Pack(QZ_IPacking&) const {
    QZ_THROW_MSG(QZ_EException, "PackableSharedPointer cannot be packed");
}

void PackableConnectionHandle::QZ_Unpack(QZ_IUnpacking&) {
    QZ_THROW_MSG(QZ_EException, "PackableSharedPointer cannot be unpacked");
}

QZ_IPackable* PackableConnectionHandle::QZ_Clone(void*) const {
    return new PackableConnectionHandle(mConnection);
}

QZ_IPackable* PackableConnectionHandle::QZ_Move(void*) {
    return new PackableConnectionHandle(std::move(mConnection));
}

bool PackableConnectionHandle::QZ_IsIdent(QZ_IPackable const& other) const {
    auto const* handle = QZ_CastTo<PackableConnectionHandle>(&other);
    return handle != nullptr && handle->mConnection == mConnection;
}

// --- deferred replies ------------------------------------------------------------------------

namespace {

// The request's connection; QZM_EAsyncHandlingNotPossible when the request has none.
std::shared_ptr<QZM_TConnection> const& ConnectionOf(QZ_TDict const& request) {
    auto const& handle =
        QZ_DynamicCastTo<PackableConnectionHandle>(request[QZM_TServerImpl::sQZM_ASYNC]);
    if (!handle.GetConnection()) {
        QZ_THROW(QZM_EAsyncHandlingNotPossible);
    }
    return handle.GetConnection();
}

}  // namespace

void QZM_TServerImpl::HandleAsync(QZ_TDict const& request) {
    ConnectionOf(request)->mAsynchronous = true;
}

void QZM_TServerImpl::ReplyA(QZ_TDict const& request, bool success, QZ_TAny const& value) {
    ConnectionPtr const connection = ConnectionOf(request);
    if (!connection->mAsynchronous.load()) {
        QZ_THROW(QZM_ENotAnAsyncRequest);
    }
    bool zipped = false;
    if (success) {
        if (QZ_TAny const* flag = request.ValueOfKey("PZIPPED")) {
            zipped = static_cast<bool>(*flag);
        }
    }
    // While exiting the I/O thread no longer runs, so the reply is written here, blocking, and
    // its failure reaches the caller.
    if (IsExiting()) {
        zipped ? ReplyZipped(connection, value) : Reply(connection, success, value);
        return;
    }
    // The socket belongs to the I/O thread: the frame is built and its write started there.
    boost::asio::dispatch(mContext, [this, connection, success, zipped, value] {
        zipped ? ReplyZipped(connection, value) : Reply(connection, success, value);
    });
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
    auto const& handle = QZ_DynamicCastTo<PackableConnectionHandle>(request[sQZM_ASYNC]);
    return QZM_TSocket(handle.GetConnection().get());
}

QZ_TURL QZM_TServerImpl::ConnectionURLOf(QZ_TDict const& request) const {
    return QZ_DynamicCastTo<QZ_TURL>(request[sQZM_CLIENT_URL]);
}
