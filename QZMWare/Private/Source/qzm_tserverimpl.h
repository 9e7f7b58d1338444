// The working half of a messaging server: the listening socket, the accepted connections, the
// locator connection, the handler table and the worker pool, all driven by one Asio I/O context.
//
// Source files by concern:
//   qzm_tserverimpl.cpp           construction, binding, accepting, connections, QZM_TSocket
//   qzm_tserverimpl_requests.cpp  the request loop, dispatch, built-in methods, replies
//   qzm_tserverimpl_events.cpp    locator registration and commands, EventLoop, Run, time-out,
//                                 Shutdown
//   qzm_tserverimpl_async.cpp     PackableConnectionHandle and the deferred replies
//   qzm_tserverimpl_pool.cpp      the worker pool settings
//   qzm_tserverimpl_debug.cpp     debug level and the DBG_Type family
//   qzm_tserverenv.cpp            the environment settings read at construction
//   qzm_tserver.cpp               the facade QZM_TServer
#ifndef QZM_TSERVERIMPL_H
#define QZM_TSERVERIMPL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "qz_eexception.h"
#include "qz_ipackable.h"
#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tmemorystream.h"
#include "qz_tmutex.h"
#include "qz_tobject.h"
#include "qz_tsocketset.h"
#include "qz_tstring.h"
#include "qz_turl.h"
#include "qzm_tclient.h"
#include "qzm_threadpool.h"
#include "qzm_tserver.h"

class QZ_EException;
class QZ_IHumanReadable;
class QZ_IUnpacking;
class QZ_TList;

// The server's I/O context, shared with its connections: a copy of a request may keep its
// connection, and so the socket's service, alive after the server has gone. The server drops
// the work still queued when it goes (DropPendingWork), as destroying the context would: that
// work refers to the server, and holds connections that would otherwise keep the context alive
// for ever.
//
// Work handed to the loop by other threads, whose end someone waits for, is admitted first and
// takes its ticket back when it runs or completes. While no loop runs nothing is admitted, and
// when the loop ends what it left admitted is abandoned: queued work that nothing would ever
// run, and operations whose completion would never come, tell their waiters so at once.
class QZM_TIOContext : public boost::asio::io_context {
  public:
    using Ticket = std::uint64_t;
    using Abandon = std::function<void()>;

    // Called on the I/O thread around its run of the loop.
    void LoopStarted();
    void LoopEnded();
    // A ticket for work bound for the loop, or none (and abandon is dropped) while no loop runs.
    // Abandon runs on the thread that ends the loop, when the work has not given its ticket back
    // by then.
    std::optional<Ticket> Admit(Abandon abandon);
    // For the work on the loop: whether it may still start.
    bool Holds(Ticket ticket) const;
    // The work is done: true when it was still admitted, false once it has been abandoned.
    bool Redeem(Ticket ticket);
    void DropPendingWork() {
        LoopEnded();
        shutdown();
    }

  private:
    mutable std::mutex mAdmitMutex;
    bool mLoopRuns = false;
    Ticket mNextTicket = 0;
    std::map<Ticket, Abandon> mAdmitted;
};

// One accepted TCP connection. Shared by the server's list and by every pending operation and
// request handle that refers to it; the socket closes when the last reference goes, on the
// I/O context the connection shares, which lives as long as the connection does.
class QZM_TConnection : public std::enable_shared_from_this<QZM_TConnection> {
  public:
    explicit QZM_TConnection(std::shared_ptr<QZM_TIOContext> context);
    ~QZM_TConnection();
    QZM_TConnection(QZM_TConnection const&) = delete;
    QZM_TConnection& operator=(QZM_TConnection const&) = delete;

    // scheme "tcp", host (numeric, or looked up when resolve), port, path = identification.
    QZ_TURL GetURL(bool resolve) const;
    // GetURL(false) for the request being read, built again only when the identification it
    // names has changed. Only the connection's request processing calls it, one request at a
    // time.
    QZ_TURL const& RequestURL();

  private:
    std::shared_ptr<QZM_TIOContext> const mContextOwner;

  public:
    QZM_TIOContext& mContext;
    boost::asio::ip::tcp::socket mSocket;
    std::atomic<bool> mAsynchronous{false};
    // Changed under the server's mutex only (QZM_TServerImpl::Identify).
    QZ_TString mClientIdentification;
    // The peer's address, read once at acceptance: every request's client URL needs it.
    std::optional<boost::asio::ip::tcp::endpoint> mPeer;
    QZ_TMemoryStream mBuffer;
    QZ_TDataStream mPacker{mBuffer};
    // What has arrived of the requests not yet served, read in one receive as far as it goes:
    // the length and body of a small request together, and whatever a client sent beyond them,
    // kept across the reply to be served next. Allocated at the first read and kept. Only the
    // I/O thread touches it.
    std::vector<unsigned char> mInbox;
    std::size_t mInboxStart = 0;
    std::size_t mInboxEnd = 0;

  private:
    std::optional<QZ_TURL> mRequestURL;
    QZ_TString mRequestURLIdentification;
};

// The value under "QZM_ASYNC" in every request: the request's connection. It can be printed and
// compared but never packed, so a request holding one cannot leave the process.
//
// The copies of one request's handle also share the request's reply claim: the first deferred
// reply takes it, so a second reply to the same request is refused instead of writing a frame
// the client would read as the answer to its next call.
class PackableConnectionHandle : public QZ_TObject, public virtual QZ_IPackable {
    QZ_CLASS(PackableConnectionHandle)

    PackableConnectionHandle() = default;
    explicit PackableConnectionHandle(std::shared_ptr<QZM_TConnection> connection);
    PackableConnectionHandle(PackableConnectionHandle const& other) = default;
    PackableConnectionHandle(PackableConnectionHandle&& other) noexcept = default;
    PackableConnectionHandle& operator=(PackableConnectionHandle const& other) = default;
    PackableConnectionHandle& operator=(PackableConnectionHandle&& other) noexcept = default;
    PackableConnectionHandle& operator=(std::shared_ptr<QZM_TConnection> const& connection);
    PackableConnectionHandle& operator=(std::shared_ptr<QZM_TConnection>&& connection);

    std::shared_ptr<QZM_TConnection>& GetConnection() { return mConnection; }
    std::shared_ptr<QZM_TConnection> const& GetConnection() const { return mConnection; }
    // True for the first caller among the copies of this handle, false for every later one.
    bool ClaimReply() const;

    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* place = nullptr) const override;
    QZ_IPackable* QZ_Move(void* place = nullptr) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;

  private:
    std::shared_ptr<QZM_TConnection> mConnection;
    std::shared_ptr<std::atomic<bool>> mReplyClaimed = std::make_shared<std::atomic<bool>>(false);
};

// What the constructor takes from the environment (the facade's settings table).
struct QZM_ServerEnvironment {
    std::int32_t debugLevel = 0;
    QZ_TString locatorHost;  // QZ_QZMD, or this machine's full host name
    bool useThreadPool = true;
    std::uint32_t minThreads = 1;
    std::uint32_t maxThreads = 0;  // 5 x hardware threads, at least minThreads
    std::int64_t idleThreadTimeoutMinutes = 15;
};
QZM_ServerEnvironment QZM_ReadServerEnvironment();

class QZM_TServerImpl {
  public:
    using Handler = QZM_THandler;
    using ConnectionPtr = std::shared_ptr<QZM_TConnection>;
    using HandlerEntry = std::pair<Handler, bool>;  // handler, run in thread

    static QZ_TString const sQZM_ASYNC;
    static QZ_TString const sQZM_CLIENT_URL;

    static constexpr std::uint32_t kMaxRequestSize = 20971520;
    static constexpr unsigned short kFirstSearchPort = 8105;
    static constexpr unsigned short kLastSearchPort = 8999;
    static constexpr unsigned short kLocatorPort = 8088;
    static constexpr std::int32_t kDefaultTimeOut = 6000;

    explicit QZM_TServerImpl(QZM_TServer& owner);
    QZM_TServerImpl(QZM_TServer& owner, unsigned short port, bool reuse);
    QZM_TServerImpl(QZM_TServer& owner, QZ_TString const& name, unsigned short instance,
                    unsigned short port, bool reuse);
    ~QZM_TServerImpl();
    QZM_TServerImpl(QZM_TServerImpl const&) = delete;
    QZM_TServerImpl& operator=(QZM_TServerImpl const&) = delete;

    // --- binding, accepting, connections ----------------------------------------------------
    void Bind(QZ_TString const& name, unsigned short instance, unsigned short port, bool reuse);
    void UnBind();
    void Close();
    void CloseConnections(bool shutdown);
    void CloseConnection(ConnectionPtr const& connection);
    void CloseConnectionOnError(ConnectionPtr const& connection,
                                boost::system::error_code const& error, std::uint32_t line,
                                char const* file);
    void CloseConnectionOnError(ConnectionPtr const& connection,
                                boost::system::system_error const& error, std::uint32_t line,
                                char const* file);
    void CloseConnectionOnError(ConnectionPtr const& connection, QZ_TString const& error,
                                std::uint32_t line, char const* file);
    void CloseConnectionOnError(ConnectionPtr const& connection, QZ_EException const& error,
                                std::uint32_t line, char const* file);
    void CloseConnectionOnError(ConnectionPtr const& connection, std::exception const& error,
                                std::uint32_t line, char const* file);
    void ConnectionAdded(QZM_TSocket socket);
    void ConnectionDropped(QZM_TSocket socket);
    QZ_TString const& Name() const;
    unsigned short Instance() const { return mInstance.load(); }
    unsigned short Port() const;
    std::uint32_t NrOfClients() const;
    std::uint64_t GetNumberOfAcceptedConnections() const { return mAcceptedCount.load(); }
    QZ_TList GetClients(bool resolve) const;
    QZ_TSocketSet& SocketSet() { return mSocketSet; }
    // The bytes the listed connections' buffers hold. The buffers are the I/O thread's own:
    // call it there.
    std::uint64_t BufferCapacity() const;

    // --- request processing and dispatch ----------------------------------------------------
    void RegisterHandler(QZ_TString const& name, Handler handler, bool runInThread);
    void SetProcessor(Handler processor);
    void DefaultProcess(QZ_TDict const& request, QZ_TAny& result);
    void HandleInThread(QZ_TDict const& request, Handler const& handler);
    void SubmitRequest(Handler const& handler, std::shared_ptr<QZ_TDict> request);
    void SubmitRequest(Handler&& handler, std::shared_ptr<QZ_TDict> request);
    void SetThreadSafe(bool threadSafe) { mThreadSafe = threadSafe; }
    bool IsThreadSafe() const { return mThreadSafe; }

    // --- events, locator, shutdown ----------------------------------------------------------
    void EventLoop();
    void Run();
    bool DefaultHandleEvent(std::int32_t milliseconds);
    bool HandleEvent(std::int32_t milliseconds);
    bool AllowExit();
    bool DefaultAllowExit() const;
    void Shutdown() noexcept;
    void StopAsync(std::int64_t limitSeconds);
    bool IsExiting() const { return mExiting.load(); }
    std::int32_t TimeOut() const { return mTimeOut.load(); }
    void SetTimeOut(std::int32_t milliseconds) { mTimeOut = milliseconds; }

    // --- deferred replies -------------------------------------------------------------------
    void HandleAsync(QZ_TDict const& request);
    void ReplyA(QZ_TDict const& request, bool success, QZ_TAny const& value);
    void ReplyAsync(QZ_TDict const& request, QZ_TAny const& value);
    void ThrowAsync(QZ_TDict const& request, QZ_EException const& exception);
    std::uint32_t NrOfAsyncRequests() const;
    QZM_TSocket SocketOf(QZ_TDict const& request) const;
    QZ_TURL ConnectionURLOf(QZ_TDict const& request) const;

    // --- worker pool settings ---------------------------------------------------------------
    std::uint32_t GetMinThreads() const { return mMinThreads; }
    void SetMinThreads(std::uint32_t n);
    std::uint32_t GetMaxThreads() const { return mMaxThreads; }
    void SetMaxThreads(std::uint32_t n);
    std::chrono::minutes GetIdleThreadTimeout() const { return mIdleThreadTimeout; }
    void SetIdleThreadTimeout(std::chrono::minutes timeout);
    bool UsesThreadPool() const { return mUseThreadPool; }
    ThreadPool* WorkerPool() { return mWorkerPool.get(); }

    // --- versions ---------------------------------------------------------------------------
    void SetBuildNumber(QZ_TString const& v) { mBuildNumber = v; }
    QZ_TString const& GetBuildNumber() const { return mBuildNumber; }
    void SetServerVersion(QZ_TString const& v) { mServerVersion = v; }
    QZ_TString const& GetServerVersion() const { return mServerVersion; }

    // --- debug output -----------------------------------------------------------------------
    void SetDebugLevel(std::int32_t level);
    std::int32_t GetDebugLevel() const { return mDebugLevel.load(); }
    bool OnDebugLevel(std::int32_t level) const { return mDebugLevel.load() >= level; }
    void DBG_Type(QZ_TString const& text) const;   // whatever the level
    void DBG_Type(std::string const& text) const;  // whatever the level
    void DBG_Type(std::int32_t level, QZ_TString const& text) const;
    void DBG_Type(std::int32_t level, std::string const& text) const;
    void DBG_TypeObj(std::int32_t level, QZ_TString const& text,
                     QZ_IHumanReadable const& object) const;
    // A request as debug lines show it: in full at the highest level only, otherwise the method
    // and the key names, since arguments carry sessions and passwords.
    std::string DescribeRequest(QZ_TDict const& request) const;
    // One debug line without its line end: name[#instance][thread] date time.ms - text.
    static std::string FormatDebugLine(QZ_TString const& name, unsigned short instance,
                                       std::thread::id thread,
                                       std::chrono::system_clock::time_point now, char const* text);

    QZM_TServer& Owner() { return mOwner; }
    boost::asio::io_context& Context() { return mContext; }
    std::shared_ptr<QZM_TIOContext> SharedContext() { return mSharedContext; }

  private:
    friend class QZM_TConnection;

    void Construct();
    void RegisterLocator();
    void Register(unsigned short port);
    void ReRegister();
    // The command's arguments, when it has any, follow it on the source. False for a command
    // this server does not know.
    bool HandleLocatorCommand(QZ_TString const& command, QZ_IUnpacking& source);
    void CheckTimeout(boost::system::error_code const& error);
    void StartTimeoutWait();

    void StartAccepting();
    bool IsAccepting() const;
    void AcceptConnection(ConnectionPtr const& connection, boost::system::error_code const& error);
    void DoAcceptConnection(ConnectionPtr const& connection);
    // An accept that failed is tried again after a pause that grows while the failures last;
    // the listening socket is rebuilt first unless the process only ran out of resources.
    void AcceptFailed(boost::system::error_code const& error);
    void RetryAccepting(bool rebuild);
    void RebuildAcceptor();

    void ReadBlockSize(ConnectionPtr const& connection, boost::system::error_code const& error,
                       std::size_t transferred);
    void ProcessBlock(ConnectionPtr const& connection, boost::system::error_code const& error,
                      std::size_t transferred);
    // Reads the next part of a request body of length bytes into the connection's buffer.
    void ReadBodyPart(ConnectionPtr const& connection, std::uint32_t length);
    void DoReadBlockSize(ConnectionPtr const& connection, boost::system::error_code const& error);
    // Serves the frame at the head of the inbox, or waits for the socket to turn readable and
    // receives into the inbox what has arrived; a frame larger than the inbox goes on through
    // ReadBodyPart.
    void ServeInbox(ConnectionPtr const& connection);
    void WaitForRequestBytes(ConnectionPtr const& connection);
    void ReceiveIntoInbox(ConnectionPtr const& connection);
    void DoProcessBlock(ConnectionPtr const& connection, boost::system::error_code const& error);
    void ProcessRequest(ConnectionPtr const& connection);
    void ProcessRequestAsync(ConnectionPtr const& connection);
    void HandleRequest(Handler const& handler, std::shared_ptr<QZ_TDict> const& request);
    void Reply(ConnectionPtr const& connection, bool success, QZ_TAny const& value);
    void ReplyZipped(ConnectionPtr const& connection, QZ_TAny const& value);
    void SendReply(ConnectionPtr const& connection);
    // For a reply of the request just processed on the I/O thread (never a deferred one, whose
    // handler may still be running): writes what the socket takes at once and, when that was
    // all, turns to the next request without waiting for the loop.
    void SendReplyThenRead(ConnectionPtr const& connection);
    // The reply frame in the connection's buffer; raise what packing raises.
    void BuildReply(ConnectionPtr const& connection, bool success, QZ_TAny const& value);
    void BuildZippedReply(ConnectionPtr const& connection, QZ_TAny const& value);
    void RegisterDefaultHandlers();
    // "SetClientIdentification": names the connection in its client URLs. The name changes
    // under the mutex, as GetClients reads every connection's name from any thread; the
    // connection's own request processing reads it without, as the only one to change it.
    QZ_TAny Identify(QZM_TConnection& connection, QZ_TDict const& request);
    void Touch();  // last activity = now
    // Hands work to the I/O loop: false, and neither runs, while no loop runs; abandon runs
    // instead of the work when the loop ends first.
    bool OnLoop(std::function<void()> work, QZM_TIOContext::Abandon abandon);
    // Runs one step of a connection's life; whatever it raises is logged and drops the
    // connection, reported with the caller's source line and file.
    template <class Step>
    void Guarded(ConnectionPtr const& connection, std::uint32_t line, char const* file,
                 Step&& step);

    std::shared_ptr<QZM_TIOContext> const mSharedContext = std::make_shared<QZM_TIOContext>();
    boost::asio::io_context& mContext = *mSharedContext;
    boost::asio::ip::tcp::acceptor mAcceptor{mContext};
    boost::asio::steady_timer mInactivityTimer{mContext};
    // Where Bind put the listening socket; a rebuilt one goes there again.
    boost::asio::ip::tcp::endpoint mListenEndpoint;
    boost::asio::steady_timer mAcceptRetryTimer{mContext};
    std::chrono::milliseconds mAcceptRetryPause{0};
    std::atomic<std::chrono::system_clock::rep> mLastActivity;
    std::vector<ConnectionPtr> mConnections;
    std::atomic<std::uint64_t> mAcceptedCount{0};
    mutable QZ_TMutex mMutex;
    Handler mProcessor;
    std::atomic<std::int32_t> mTimeOut{kDefaultTimeOut};
    std::atomic<std::int32_t> mDebugLevel{0};
    std::atomic<bool> mExiting{false};
    QZ_TString mName;
    // The locator may renumber the instance while other threads write debug lines.
    std::atomic<unsigned short> mInstance{0};
    QZ_TSocketSet mSocketSet;
    QZM_TClient mLocatorClient;
    QZ_TString mBuildNumber;
    QZ_TString mServerVersion;
    QZ_TString mLocatorHost;
    bool mNotAccepting = false;
    bool mUseThreadPool = true;
    std::unique_ptr<ThreadPool> mWorkerPool;
    std::uint32_t mMinThreads = 1;
    std::uint32_t mMaxThreads = 0;
    std::chrono::minutes mIdleThreadTimeout{15};
    std::map<QZ_TString, HandlerEntry> mHandlers;
    bool mThreadSafe = false;
    QZM_TServer& mOwner;
};

template <class Step>
void QZM_TServerImpl::Guarded(ConnectionPtr const& connection, std::uint32_t line, char const* file,
                              Step&& step) {
    try {
        step();
    } catch (boost::system::system_error const& e) {
        CloseConnectionOnError(connection, e, line, file);
    } catch (QZ_EException const& e) {
        CloseConnectionOnError(connection, e, line, file);
    } catch (std::exception const& e) {
        CloseConnectionOnError(connection, e, line, file);
    } catch (...) {
        CloseConnectionOnError(connection, QZ_TString("Unhandled exception"), line, file);
    }
}

#endif
