#include "qzm_tserverimpl.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include "qz_exceptions.h"
#include "qz_tlist.h"
#include "qz_tsocket.h"
#include "qzm_exceptions.h"
#include "qzm_wire.h"

namespace {

constexpr char const* kThisFile = "QZMWare/Private/Source/qzm_tserverimpl";
// A queue of 5 made a burst of clients wait for seconds of SYN retransmissions; the system's
// limit lets every client of a burst in at once.
constexpr int kBacklog = boost::asio::socket_base::max_listen_connections;

using boost::asio::ip::tcp;

// The server answers clients on this machine only: nothing it listens on is reachable from
// another host.
boost::asio::ip::address_v4 ListenAddress() {
    return boost::asio::ip::address_v4::loopback();
}

std::string Printed(QZ_IPrintable const& object) {
    std::ostringstream out;
    object.PrintOn(out);
    return out.str();
}

std::string UrlText(QZ_TURL const& url) {
    return static_cast<QZ_TString>(url).c_str();
}

// End of stream, a reset and a cancelled operation are how connections normally end.
bool IsRoutine(boost::system::error_code const& error) {
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset ||
           error == boost::asio::error::operation_aborted;
}

// The name a reverse lookup of the address yields; empty when there is none.
std::string LookedUpName(tcp::endpoint const& peer) {
    char host[NI_MAXHOST] = {};
    int const rc = ::getnameinfo(static_cast<sockaddr const*>(peer.data()),
                                 static_cast<socklen_t>(peer.size()), host, sizeof host, nullptr, 0,
                                 NI_NAMEREQD);
    return rc == 0 ? std::string(host) : std::string();
}

}  // namespace

QZ_TString const QZM_TServerImpl::sQZM_ASYNC = QZ_TString::Prepared("QZM_ASYNC");
QZ_TString const QZM_TServerImpl::sQZM_CLIENT_URL = QZ_TString::Prepared("QZM_CLIENT_URL");

// --- QZM_TIOContext --------------------------------------------------------------------------

void QZM_TIOContext::LoopStarted() {
    std::lock_guard const lock(mAdmitMutex);
    mLoopRuns = true;
}

void QZM_TIOContext::LoopEnded() {
    std::map<Ticket, Abandon> abandoned;
    {
        std::lock_guard const lock(mAdmitMutex);
        mLoopRuns = false;
        abandoned.swap(mAdmitted);
    }
    for (auto& [ticket, abandon] : abandoned) {
        try {
            abandon();
        } catch (...) {
            // Every waiter is told, even when telling one of them fails.
        }
    }
}

std::optional<QZM_TIOContext::Ticket> QZM_TIOContext::Admit(Abandon abandon) {
    std::lock_guard const lock(mAdmitMutex);
    if (!mLoopRuns) {
        return std::nullopt;
    }
    Ticket const ticket = mNextTicket++;
    mAdmitted.emplace(ticket, std::move(abandon));
    return ticket;
}

bool QZM_TIOContext::Holds(Ticket ticket) const {
    std::lock_guard const lock(mAdmitMutex);
    return mAdmitted.contains(ticket);
}

bool QZM_TIOContext::Redeem(Ticket ticket) {
    // What the abandon call holds, the work's connection among it, is let go after the lock.
    Abandon dropped;
    std::lock_guard const lock(mAdmitMutex);
    auto const entry = mAdmitted.find(ticket);
    if (entry == mAdmitted.end()) {
        return false;
    }
    dropped = std::move(entry->second);
    mAdmitted.erase(entry);
    return true;
}

// --- QZM_TConnection -------------------------------------------------------------------------

QZM_TConnection::QZM_TConnection(std::shared_ptr<QZM_TIOContext> context)
    : mContextOwner(std::move(context)),
      mContext(*mContextOwner),
      mSocket(mContext),
      mClientIdentification("unknown") {}

QZM_TConnection::~QZM_TConnection() {
    boost::system::error_code ignored;
    mSocket.close(ignored);
}

QZ_TURL QZM_TConnection::GetURL(bool resolve) const {
    boost::system::error_code error;
    tcp::endpoint const peer = mPeer && mSocket.is_open() ? *mPeer : mSocket.remote_endpoint(error);
    if (error) {
        return QZ_TURL(QZ_TString("tcp"), QZ_TString(), mClientIdentification);
    }
    std::string const host = resolve ? LookedUpName(peer) : peer.address().to_string();
    return QZ_TURL(QZ_TString("tcp"), QZ_TString(host.c_str()), mClientIdentification,
                   QZ_TString::sEmpty, peer.port());
}

QZ_TURL const& QZM_TConnection::RequestURL() {
    // Without the peer read at acceptance, or on a closed socket, the URL is made afresh.
    bool const current = mRequestURL && mPeer && mSocket.is_open() &&
                         mRequestURLIdentification == mClientIdentification;
    if (!current) {
        mRequestURL = GetURL(false);
        mRequestURLIdentification = mClientIdentification;
    }
    return *mRequestURL;
}

// --- QZM_TSocket -----------------------------------------------------------------------------

namespace {

bool IsOpen(QZM_TConnection const* connection) {
    return connection != nullptr && connection->mSocket.is_open();
}

std::uint32_t HostOf(tcp::endpoint const& endpoint) {
    return endpoint.address().to_v4().to_uint();
}

}  // namespace

bool QZM_TSocket::operator==(QZM_TSocket const& other) const {
    return mConnection == other.mConnection;
}

std::uint32_t QZM_TSocket::LocalHost() const {
    return IsOpen(mConnection) ? HostOf(mConnection->mSocket.local_endpoint()) : 0;
}

std::uint32_t QZM_TSocket::RemoteHost() const {
    return IsOpen(mConnection) ? HostOf(mConnection->mSocket.remote_endpoint()) : 0;
}

unsigned short QZM_TSocket::LocalPort() const {
    return IsOpen(mConnection) ? mConnection->mSocket.local_endpoint().port() : 0;
}

unsigned short QZM_TSocket::RemotePort() const {
    return IsOpen(mConnection) ? mConnection->mSocket.remote_endpoint().port() : 0;
}

std::size_t QZM_TSocket::Write(void const* data, std::size_t count) const {
    if (!IsOpen(mConnection) || count == 0) {
        return 0;
    }
    return boost::asio::write(mConnection->mSocket, boost::asio::buffer(data, count));
}

namespace {

// Why a write on a connection of a server whose I/O loop no longer runs never happens.
std::exception_ptr LoopEndedError(QZM_TConnection const& connection, char const* what) {
    try {
        QZ_THROW_DATA(QZM_EConnectionDropped, what,
                      QZ_TString(UrlText(connection.GetURL(false)).c_str()));
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

std::future<std::size_t> QZM_TSocket::AsyncWrite(void const* data, std::size_t count) const {
    auto promise = std::make_shared<std::promise<std::size_t>>();
    std::future<std::size_t> result = promise->get_future();
    if (!IsOpen(mConnection) || count == 0) {
        promise->set_value(0);
        return result;
    }
    std::shared_ptr<QZM_TConnection> connection = mConnection->shared_from_this();
    QZM_TIOContext& loop = connection->mContext;
    // Set on the I/O thread once the write is under way; read there, or after it has ended.
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::optional<QZM_TIOContext::Ticket> const ticket = loop.Admit([connection, promise, started] {
        if (started->load()) {
            // The frame may be written in part, and the caller may free the data once told:
            // the write must never go on, should the loop run again.
            boost::system::error_code ignored;
            connection->mSocket.close(ignored);
        }
        promise->set_exception(
            LoopEndedError(*connection, "The server stopped before the write was made"));
    });
    if (!ticket) {
        promise->set_exception(LoopEndedError(*connection, "The server no longer runs"));
        return result;
    }
    // The socket belongs to the I/O thread, so the write starts there.
    boost::asio::dispatch(loop, [connection, promise, started, data, count, ticket = *ticket] {
        if (!connection->mContext.Holds(ticket)) {
            return;
        }
        started->store(true);
        boost::asio::async_write(connection->mSocket, boost::asio::buffer(data, count),
                                 [connection, promise, ticket](
                                     boost::system::error_code const& error, std::size_t written) {
                                     if (!connection->mContext.Redeem(ticket)) {
                                         return;
                                     }
                                     if (error) {
                                         promise->set_exception(std::make_exception_ptr(
                                             boost::system::system_error(error, "write")));
                                     } else {
                                         promise->set_value(written);
                                     }
                                 });
    });
    return result;
}

// --- construction ----------------------------------------------------------------------------

QZM_TServerImpl::QZM_TServerImpl(QZM_TServer& owner) : mOwner(owner) {
    Construct();
}

QZM_TServerImpl::QZM_TServerImpl(QZM_TServer& owner, unsigned short port, bool reuse)
    : mOwner(owner) {
    Construct();
    Bind(QZ_TString(), 0, port, reuse);
}

QZM_TServerImpl::QZM_TServerImpl(QZM_TServer& owner, QZ_TString const& name,
                                 unsigned short instance, unsigned short port, bool reuse)
    : mOwner(owner) {
    Construct();
    Bind(name, instance, port, reuse);
}

void QZM_TServerImpl::Construct() {
    mBuildNumber = QZ_TString("145");
    mServerVersion = QZ_TString("26.0");
    Touch();
    QZM_ServerEnvironment const env = QZM_ReadServerEnvironment();
    mDebugLevel = env.debugLevel;
    mLocatorHost = env.locatorHost;
    mUseThreadPool = env.useThreadPool;
    mMaxThreads = env.maxThreads;
    if (mUseThreadPool) {
        mMinThreads = env.minThreads;
        mIdleThreadTimeout = std::chrono::minutes(env.idleThreadTimeoutMinutes);
        mWorkerPool = std::make_unique<ThreadPool>(mMinThreads, mMaxThreads, mIdleThreadTimeout);
    }
    mInactivityTimer.cancel();
    RegisterDefaultHandlers();
}

QZM_TServerImpl::~QZM_TServerImpl() {
    for (auto const& step :
         {+[](QZM_TServerImpl& s) { s.UnBind(); }, +[](QZM_TServerImpl& s) { s.Close(); },
          +[](QZM_TServerImpl& s) { s.CloseConnections(false); }}) {
        try {
            step(*this);
        } catch (...) {
            // The server goes anyway; a step that fails must not stop the others.
        }
    }
    // Queued work calls into the handler table and the connections, so it ends before any
    // member goes.
    mWorkerPool.reset();
    // What is still queued on the context refers to this server; connections kept elsewhere
    // keep the context itself.
    mSharedContext->DropPendingWork();
}

void QZM_TServerImpl::Touch() {
    mLastActivity = std::chrono::system_clock::now().time_since_epoch().count();
}

bool QZM_TServerImpl::OnLoop(std::function<void()> work, QZM_TIOContext::Abandon abandon) {
    std::optional<QZM_TIOContext::Ticket> const ticket = mSharedContext->Admit(std::move(abandon));
    if (!ticket) {
        return false;
    }
    boost::asio::dispatch(mContext, [this, work = std::move(work), ticket = *ticket] {
        if (mSharedContext->Redeem(ticket)) {
            work();
        }
    });
    return true;
}

// --- binding ---------------------------------------------------------------------------------

void QZM_TServerImpl::Bind(QZ_TString const& name, unsigned short instance, unsigned short port,
                           bool reuse) {
    {
        std::lock_guard const lock(mMutex);
        mNotAccepting = false;
    }
    mName = name;
    mInstance = instance;
    if (port != 0) {
        mAcceptor.open(tcp::v4());
        mAcceptor.set_option(tcp::acceptor::reuse_address(reuse));
        mAcceptor.bind(tcp::endpoint(ListenAddress(), port));
        mListenEndpoint = tcp::endpoint(ListenAddress(), port);
    } else {
        bool bound = false;
        for (unsigned p = kFirstSearchPort; p <= kLastSearchPort && !bound; ++p) {
            boost::system::error_code error;
            if (!mAcceptor.is_open()) {
                mAcceptor.open(tcp::v4(), error);
            }
            tcp::endpoint const endpoint(ListenAddress(), static_cast<unsigned short>(p));
            if (!error) {
                mAcceptor.bind(endpoint, error);
            }
            bound = !error;
            if (bound) {
                mListenEndpoint = endpoint;
            }
        }
        if (!bound) {
            DBG_Type(std::string("Failed to launch: could not bind to socket"));
            QZ_THROW_DATA(QZ_ECouldNotBindSocket, "No available port within range", mName);
        }
        DBG_Type(5, QZ_TString::Format("Bound to port %d\n", Port()));
    }
    mAcceptor.listen(kBacklog);
    StartAccepting();
    if (!mName.Empty() && !IsExiting()) {
        RegisterLocator();
    }
}

void QZM_TServerImpl::UnBind() {
    DBG_Type(5, QZ_TString("No longer accepting connections"));
    std::lock_guard const lock(mMutex);
    mNotAccepting = true;
    // The acceptor belongs to the I/O thread.
    boost::asio::dispatch(mContext, [this] {
        if (mAcceptor.is_open()) {
            boost::system::error_code ignored;
            mAcceptor.cancel(ignored);
        }
    });
}

void QZM_TServerImpl::Close() {
    if (mName.Empty()) {
        return;
    }
    DBG_Type(5, QZ_TString("Disconnecting from QZMD"));
    std::lock_guard const lock(mMutex);
    mLocatorClient.Socket().Close();
}

// --- accepting -------------------------------------------------------------------------------

bool QZM_TServerImpl::IsAccepting() const {
    std::lock_guard const lock(mMutex);
    return !mNotAccepting;
}

void QZM_TServerImpl::StartAccepting() {
    if (!IsAccepting()) {
        return;
    }
    auto connection = std::make_shared<QZM_TConnection>(mSharedContext);
    mAcceptor.async_accept(connection->mSocket,
                           [this, connection](boost::system::error_code const& error) {
                               AcceptConnection(connection, error);
                           });
}

void QZM_TServerImpl::AcceptConnection(ConnectionPtr const& connection,
                                       boost::system::error_code const& error) {
    if (IsExiting()) {
        return;
    }
    if (error) {
        AcceptFailed(error);
        return;
    }
    mAcceptRetryPause = std::chrono::milliseconds(0);
    Guarded(connection, __LINE__, kThisFile, [&] { DoAcceptConnection(connection); });
    if (!IsExiting()) {
        StartAccepting();
    }
}

namespace {

// The process or the system is out of descriptors or memory: the listening socket is sound, and
// the connection waits in its queue until there is room again.
bool IsOutOfResources(boost::system::error_code const& error) {
    return error == boost::asio::error::no_descriptors ||
           error == boost::system::error_code(ENFILE, boost::system::system_category()) ||
           error == boost::asio::error::no_buffer_space || error == boost::asio::error::no_memory;
}

}  // namespace

void QZM_TServerImpl::AcceptFailed(boost::system::error_code const& error) {
    DBG_Type("ERROR: Failed to accept new connection: " + error.message());
    // The accept that UnBind cancelled needs no new listening socket: none is accepted on it,
    // and replacing it would only make its port unreadable for a moment.
    if (error == boost::asio::error::operation_aborted && !IsAccepting()) {
        return;
    }
    RetryAccepting(!IsOutOfResources(error));
}

void QZM_TServerImpl::RetryAccepting(bool rebuild) {
    // Tried again at once, the accept would fail again at once for as long as the shortage
    // lasts.
    constexpr std::chrono::milliseconds kFirstPause{10};
    constexpr std::chrono::milliseconds kLongestPause{1000};
    mAcceptRetryPause = std::clamp(mAcceptRetryPause * 2, kFirstPause, kLongestPause);
    mAcceptRetryTimer.expires_after(mAcceptRetryPause);
    mAcceptRetryTimer.async_wait([this, rebuild](boost::system::error_code const& error) {
        if (error || IsExiting()) {
            return;
        }
        if (rebuild) {
            try {
                RebuildAcceptor();
            } catch (std::exception const& e) {
                DBG_Type(std::string("ERROR: Failed to listen again: ") + e.what());
                RetryAccepting(true);
                return;
            }
        }
        StartAccepting();
    });
}

// The new listening socket goes where Bind put the old one, never to an address read back from
// the old socket, which may be broken; address reuse lets it bind while accepted connections
// still hold the port.
void QZM_TServerImpl::RebuildAcceptor() {
    boost::system::error_code ignored;
    mAcceptor.close(ignored);
    mAcceptor.open(mListenEndpoint.protocol());
    mAcceptor.set_option(tcp::acceptor::reuse_address(true));
    mAcceptor.bind(mListenEndpoint);
    mAcceptor.listen(kBacklog);
}

void QZM_TServerImpl::DoAcceptConnection(ConnectionPtr const& connection) {
    boost::system::error_code peerError;
    tcp::endpoint const peer = connection->mSocket.remote_endpoint(peerError);
    if (!peerError) {
        connection->mPeer = peer;
    }
    if (OnDebugLevel(10)) {
        DBG_Type("New connection from: " + UrlText(connection->GetURL(false)));
    }
    {
        std::lock_guard const lock(mMutex);
        mConnections.push_back(connection);
    }
    ++mAcceptedCount;
    connection->mSocket.set_option(boost::asio::socket_base::keep_alive(true));
    connection->mSocket.set_option(tcp::no_delay(true));
    // A port is bound again with address reuse only when the connections on it allow it too:
    // so a rebuilt listening socket can take the port while this connection lasts.
    connection->mSocket.set_option(boost::asio::socket_base::reuse_address(true));

    QZM_BeginFrame(connection->mBuffer, connection->mPacker);
    connection->mPacker << kQZM_ProtocolMajor << kQZM_ProtocolMinor << Name();
    QZM_EndFrame(connection->mBuffer);
    boost::asio::async_write(
        connection->mSocket,
        boost::asio::buffer(connection->mBuffer.Data(), connection->mBuffer.Size()),
        [this, connection](boost::system::error_code const& e, std::size_t transferred) {
            ReadBlockSize(connection, e, transferred);
        });
    ConnectionAdded(QZM_TSocket(connection.get()));
}

// --- connections -----------------------------------------------------------------------------

void QZM_TServerImpl::ConnectionAdded(QZM_TSocket socket) {
    mOwner.ConnectionAdded(socket);
}

void QZM_TServerImpl::ConnectionDropped(QZM_TSocket socket) {
    mOwner.ConnectionDropped(socket);
}

void QZM_TServerImpl::CloseConnection(ConnectionPtr const& connection) {
    try {
        ConnectionDropped(QZM_TSocket(connection.get()));
    } catch (QZ_EException const& e) {
        DBG_Type("ConnectionDropped failed (" + UrlText(connection->GetURL(false)) + ")" +
                 Printed(e));
    } catch (...) {
        DBG_Type("ConnectionDropped failed (" + UrlText(connection->GetURL(false)) + ")");
    }
    std::lock_guard const lock(mMutex);
    std::erase(mConnections, connection);
}

namespace {

std::string ClosingLine(QZM_TConnection const& connection, std::string const& error,
                        std::uint32_t line, char const* filePart, char const* file) {
    return "Closing connection to " + UrlText(connection.GetURL(false)) + " : " + error +
           " on line " + std::to_string(line) + filePart + file;
}

}  // namespace

void QZM_TServerImpl::CloseConnectionOnError(ConnectionPtr const& connection,
                                             boost::system::error_code const& error,
                                             std::uint32_t line, char const* file) {
    DBG_Type(IsRoutine(error) ? 1 : 0,
             ClosingLine(*connection, error.message(), line, " of file ", file));
    CloseConnection(connection);
}

void QZM_TServerImpl::CloseConnectionOnError(ConnectionPtr const& connection,
                                             boost::system::system_error const& error,
                                             std::uint32_t line, char const* file) {
    CloseConnectionOnError(connection, error.code(), line, file);
}

void QZM_TServerImpl::CloseConnectionOnError(ConnectionPtr const& connection,
                                             QZ_TString const& error, std::uint32_t line,
                                             char const* file) {
    DBG_Type(ClosingLine(*connection, error.c_str(), line, "  of file ", file));
    CloseConnection(connection);
}

void QZM_TServerImpl::CloseConnectionOnError(ConnectionPtr const& connection,
                                             QZ_EException const& error, std::uint32_t line,
                                             char const* file) {
    DBG_Type(ClosingLine(*connection, Printed(error), line, "  of file ", file));
    CloseConnection(connection);
}

void QZM_TServerImpl::CloseConnectionOnError(ConnectionPtr const& connection,
                                             std::exception const& error, std::uint32_t line,
                                             char const* file) {
    DBG_Type(ClosingLine(*connection, error.what(), line, "  of file ", file));
    CloseConnection(connection);
}

void QZM_TServerImpl::CloseConnections(bool shutdown) {
    std::lock_guard const lock(mMutex);
    DBG_Type(5, QZ_TString("Closing all connections"));
    if (shutdown) {
        // While another thread runs the I/O loop the socket objects are its own: the shutdown
        // goes to the descriptor at once (the peer sees the end now), the close to the loop.
        bool const loopElsewhere =
            !mContext.stopped() && !mContext.get_executor().running_in_this_thread();
        for (ConnectionPtr const& connection : mConnections) {
            if (!connection->mSocket.is_open()) {
                continue;
            }
            if (loopElsewhere) {
                ::shutdown(connection->mSocket.native_handle(), SHUT_RDWR);
                boost::asio::dispatch(mContext, [connection] {
                    boost::system::error_code ignored;
                    connection->mSocket.close(ignored);
                });
            } else {
                boost::system::error_code ignored;
                connection->mSocket.shutdown(tcp::socket::shutdown_both, ignored);
                connection->mSocket.close();
            }
        }
    }
    mConnections.clear();
}

// --- queries ---------------------------------------------------------------------------------

QZ_TString const& QZM_TServerImpl::Name() const {
    static QZ_TString const locator = QZ_TString::Prepared(kQZM_LocatorService);
    return mName.Empty() ? locator : mName;
}

unsigned short QZM_TServerImpl::Port() const {
    return mAcceptor.local_endpoint().port();
}

std::uint32_t QZM_TServerImpl::NrOfClients() const {
    std::lock_guard const lock(mMutex);
    return static_cast<std::uint32_t>(mConnections.size());
}

QZ_TList QZM_TServerImpl::GetClients(bool resolve) const {
    QZ_TList clients;
    std::lock_guard const lock(mMutex);
    try {
        for (ConnectionPtr const& connection : mConnections) {
            if (connection->mSocket.is_open()) {
                clients.Add(QZ_TAny(static_cast<QZ_TString>(connection->GetURL(resolve))));
            }
        }
    } catch (...) {
        // The walk ends at the first connection that cannot be described.
    }
    return clients;
}

std::uint64_t QZM_TServerImpl::BufferCapacity() const {
    std::lock_guard const lock(mMutex);
    std::uint64_t total = 0;
    for (ConnectionPtr const& connection : mConnections) {
        total += connection->mBuffer.Capacity() + connection->mInbox.capacity();
    }
    return total;
}
