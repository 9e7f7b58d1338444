#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "qz_exceptions.h"
#include "qz_tlist.h"
#include "qzm_exceptions.h"
#include "qzm_tserverimpl.h"
#include "qzm_wire.h"

namespace {

constexpr char const* kThisFile = "QZMWare/Private/Source/qzm_tserverimpl_requests";
constexpr std::size_t kLengthSize = 4;

std::string Printed(QZ_IPrintable const& object) {
    std::ostringstream out;
    object.PrintOn(out);
    return out.str();
}

std::string UrlText(QZM_TConnection const& connection) {
    return static_cast<QZ_TString>(connection.GetURL(false)).c_str();
}

QZ_TAny PreparedFailure(char const* message, QZ_TAny const& data) {
    QZ_EException failure{QZ_TString(message), data};
    return QZ_TAny(*failure.__PREPARE_FOR_THROW__(__LINE__, kThisFile));
}

// Runs a method and gives what it raised as the exception a failure reply carries: ours
// unchanged, a standard one wrapped with its text, anything else as an unknown failure.
template <class Body>
std::optional<QZ_TAny> FailureOf(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (QZ_EException const& e) {
        return QZ_TAny(e);
    } catch (std::exception const& e) {
        return PreparedFailure("Failed to handle request", QZ_TAny(QZ_TString(e.what())));
    } catch (...) {
        return PreparedFailure("Unhandled exception while handling request", QZ_TAny());
    }
}

// The keys every request is asked for, hashed once: a lookup by a C string builds the key's
// string each time.
QZ_TString const& MethodKey() {
    static QZ_TString const key = QZ_TString::Prepared("M");
    return key;
}

QZ_TString const& ZippedKey() {
    static QZ_TString const key = QZ_TString::Prepared("PZIPPED");
    return key;
}

// The success reply is compressed when the request asks for it; a "PZIPPED" that is not a
// boolean raises the variant's cast error.
bool WantsZipped(QZ_TDict const& request) {
    QZ_TAny const* flag = request.ValueOfKey(ZippedKey());
    return flag != nullptr && static_cast<bool>(*flag);
}

// The method named in the request, which outlives the reference.
QZ_TString const& MethodOf(QZ_TDict const& request) {
    return QZ_DynamicCastTo<QZ_TString>(request[MethodKey()]);
}

// "SetClientIdentification" is the server's own: it names the connection in every client URL.
bool IsIdentification(QZ_TString const& method) {
    static QZ_TString const identification = QZ_TString::Prepared("SetClientIdentification");
    return method == identification;
}

// Hands a request to the pool, or to a thread of its own when the server has no pool.
void StartHandler(QZM_TServerImpl& server, QZ_TDict const& request, std::function<void()> task) {
    server.HandleAsync(request);
    try {
        if (server.UsesThreadPool() && server.WorkerPool() != nullptr) {
            server.WorkerPool()->post(std::move(task));
        } else {
            std::thread(std::move(task)).detach();
        }
    } catch (std::exception const& e) {
        server.DBG_Type(std::string("Exception in QZM_TServerImpl::SubmitRequest: ") + e.what());
        QZ_THROW(QZM_EAsyncHandlingNotPossible);
    }
}

}  // namespace

QZ_TAny QZM_TServerImpl::Identify(QZM_TConnection& connection, QZ_TDict const& request) {
    QZ_TAny const* name = request.ValueOfKey(QZM_TServer::sP1);
    QZ_TString const* text = name != nullptr && name->Type() == QZ_TAny::kOwnedObject
                                 ? QZ_CastTo<QZ_TString>(&**name)
                                 : nullptr;
    if (text == nullptr) {
        return QZ_TAny(false);
    }
    std::lock_guard const lock(mMutex);
    connection.mClientIdentification = *text;
    return QZ_TAny(true);
}

// --- the request loop ------------------------------------------------------------------------

void QZM_TServerImpl::ReadBlockSize(ConnectionPtr const& connection,
                                    boost::system::error_code const& error, std::size_t) {
    if (IsExiting()) {
        return;
    }
    Guarded(connection, __LINE__, kThisFile, [&] { DoReadBlockSize(connection, error); });
}

void QZM_TServerImpl::ProcessBlock(ConnectionPtr const& connection,
                                   boost::system::error_code const& error, std::size_t) {
    if (IsExiting()) {
        return;
    }
    Guarded(connection, __LINE__, kThisFile, [&] { DoProcessBlock(connection, error); });
}

namespace {

constexpr std::uint32_t kFirstPart = 64 * 1024;
// A request whose whole frame fits is read through the inbox, most often in one receive; the
// body of a larger one is read straight into the connection's buffer.
constexpr std::size_t kInboxSize = 16 * 1024;
// The connection's buffer keeps its memory for the next request unless it is far larger than
// the body: one huge reply does not stay allocated for the small requests after it.
constexpr std::uint32_t kKeptCapacity = 64 * 1024;

std::uint32_t LengthAt(unsigned char const* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

void CheckRequestLength(std::uint32_t length) {
    if (length > QZM_TServerImpl::kMaxRequestSize) {
        QZ_THROW_MSG(QZ_EException,
                     QZ_TString::Format("Request size %u exceeds maximum request size %u", length,
                                        QZM_TServerImpl::kMaxRequestSize));
    }
    if (length == 0) {
        QZ_THROW_MSG(QZ_EException, QZ_TString::Format("Invalid request size:%d", 0));
    }
}

void TakeBody(QZ_TMemoryStream& buffer, unsigned char const* body, std::uint32_t size) {
    if (buffer.Capacity() < size || buffer.Capacity() / 4 > std::max(size, kKeptCapacity)) {
        buffer.Clear();  // growing would copy the old bytes first
    }
    buffer.SetSize(size);
    std::memcpy(buffer.Data(), body, size);
}

}  // namespace

void QZM_TServerImpl::DoReadBlockSize(ConnectionPtr const& connection,
                                      boost::system::error_code const& error) {
    if (error) {
        throw boost::system::system_error(error, "DoReadBlockSize");
    }
    connection->mAsynchronous = false;
    if (connection->mInboxStart == connection->mInboxEnd) {
        WaitForRequestBytes(connection);
        return;
    }
    // What the client sent ahead is served from the loop, not from within the reply just
    // written: a long run of such requests would otherwise nest each in the one before.
    // A connection closed meanwhile ends as a read pending on it would.
    boost::asio::post(mContext, [this, connection] {
        if (IsExiting()) {
            return;
        }
        Guarded(connection, __LINE__, kThisFile, [&] {
            if (!connection->mSocket.is_open()) {
                throw boost::system::system_error(boost::asio::error::operation_aborted,
                                                  "DoReadBlock");
            }
            ServeInbox(connection);
        });
    });
}

void QZM_TServerImpl::ServeInbox(ConnectionPtr const& connection) {
    QZM_TConnection& c = *connection;
    std::size_t const held = c.mInboxEnd - c.mInboxStart;
    if (held < kLengthSize) {
        WaitForRequestBytes(connection);
        return;
    }
    unsigned char const* const head = c.mInbox.data() + c.mInboxStart;
    std::uint32_t const length = LengthAt(head);
    CheckRequestLength(length);
    if (kLengthSize + length > kInboxSize) {
        // Held bytes never reach past this frame: it is larger than the inbox.
        std::size_t const have = held - kLengthSize;
        c.mBuffer.Clear();
        c.mBuffer.SetSize(static_cast<std::uint32_t>(have));
        if (have > 0) {
            std::memcpy(c.mBuffer.Data(), head + kLengthSize, have);
        }
        c.mInboxStart = c.mInboxEnd = 0;
        ReadBodyPart(connection, length);
        return;
    }
    if (held - kLengthSize < length) {
        WaitForRequestBytes(connection);
        return;
    }
    TakeBody(c.mBuffer, head + kLengthSize, length);
    c.mInboxStart += kLengthSize + length;
    if (c.mInboxStart == c.mInboxEnd) {
        c.mInboxStart = c.mInboxEnd = 0;
    }
    ProcessBlock(connection, boost::system::error_code(), length);
}

// Waiting for readability, not a read that the loop tries at once: right after a reply the
// client has nothing sent yet, and that read would only come back empty.
void QZM_TServerImpl::WaitForRequestBytes(ConnectionPtr const& connection) {
    connection->mSocket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                   [this, connection](boost::system::error_code const& e) {
                                       if (IsExiting()) {
                                           return;
                                       }
                                       Guarded(connection, __LINE__, kThisFile, [&] {
                                           if (e) {
                                               throw boost::system::system_error(e, "DoReadBlock");
                                           }
                                           ReceiveIntoInbox(connection);
                                       });
                                   });
}

void QZM_TServerImpl::ReceiveIntoInbox(ConnectionPtr const& connection) {
    QZM_TConnection& c = *connection;
    if (c.mInbox.empty()) {
        c.mInbox.resize(kInboxSize);
    }
    if (c.mInboxStart > 0) {
        std::memmove(c.mInbox.data(), c.mInbox.data() + c.mInboxStart, c.mInboxEnd - c.mInboxStart);
        c.mInboxEnd -= c.mInboxStart;
        c.mInboxStart = 0;
    }
    ssize_t const got = ::recv(c.mSocket.native_handle(), c.mInbox.data() + c.mInboxEnd,
                               kInboxSize - c.mInboxEnd, MSG_DONTWAIT);
    if (got < 0) {
        int const failure = errno;
        if (failure == EAGAIN || failure == EWOULDBLOCK || failure == EINTR) {
            WaitForRequestBytes(connection);
            return;
        }
        throw boost::system::system_error(
            boost::system::error_code(failure, boost::system::system_category()), "DoReadBlock");
    }
    if (got == 0) {
        throw boost::system::system_error(boost::asio::error::eof, "DoReadBlock");
    }
    c.mInboxEnd += static_cast<std::size_t>(got);
    ServeInbox(connection);
}

// The buffer grows with the bytes that arrive, each part as large as all before it: a length
// announced and never sent costs no more than the first part.
void QZM_TServerImpl::ReadBodyPart(ConnectionPtr const& connection, std::uint32_t length) {
    std::uint32_t const have = connection->mBuffer.Size();
    std::uint32_t const part = std::min(length - have, std::max(have, kFirstPart));
    connection->mBuffer.SetSize(have + part);
    boost::asio::async_read(
        connection->mSocket, boost::asio::buffer(connection->mBuffer.Data() + have, part),
        [this, connection, length](boost::system::error_code const& e, std::size_t n) {
            if (e || connection->mBuffer.Size() == length) {
                ProcessBlock(connection, e, n);
            } else if (!IsExiting()) {
                Guarded(connection, __LINE__, kThisFile, [&] { ReadBodyPart(connection, length); });
            }
        });
}

void QZM_TServerImpl::DoProcessBlock(ConnectionPtr const& connection,
                                     boost::system::error_code const& error) {
    if (error) {
        throw boost::system::system_error(error, "DoProcessBlock");
    }
    if (OnDebugLevel(10)) {
        DBG_Type("Processing incoming rpc for " + UrlText(*connection));
    }
    Touch();
    connection->mBuffer.Seek(0);
    connection->mPacker = connection->mBuffer;
    if (mThreadSafe && mWorkerPool) {
        connection->mAsynchronous = true;
        mWorkerPool->post([this, connection] { ProcessRequestAsync(connection); });
    } else {
        connection->mAsynchronous = false;
        ProcessRequest(connection);
    }
}

// --- processing ------------------------------------------------------------------------------

namespace {

// The request of the frame in the connection's buffer, with the server's own keys added.
QZ_TDict DecodeRequest(QZM_TServerImpl::ConnectionPtr const& connection) {
    QZ_TDict request;
    QZM_DecodeWithinBudget(connection->mPacker, QZM_TServerImpl::kMaxRequestSize, "request",
                           [&] { connection->mPacker >> request; });
    request.Add(QZM_TServerImpl::sQZM_ASYNC, QZ_TAny(PackableConnectionHandle(connection)));
    request.Add(QZM_TServerImpl::sQZM_CLIENT_URL, QZ_TAny(connection->RequestURL()));
    return request;
}

}  // namespace

void QZM_TServerImpl::ProcessRequest(ConnectionPtr const& connection) {
    QZ_TDict const request = DecodeRequest(connection);
    QZ_TAny result;
    std::optional<QZ_TAny> const failure = FailureOf([&] {
        if (IsExiting()) {
            QZ_THROW_DATA(QZ_ESocketException, "Exiting, try again!", Name());
        }
        QZ_TString const& method = MethodOf(request);
        if (IsIdentification(method)) {
            result = Identify(*connection, request);
        } else {
            mOwner.Process(request, result);
        }
    });
    // A deferred request is answered by whoever deferred it.
    if (connection->mAsynchronous.load()) {
        return;
    }
    // Answered here and now: a copy of the request kept by its handler cannot answer again,
    // which would answer the connection's next request.
    QZ_DynamicCastTo<PackableConnectionHandle>(request[sQZM_ASYNC]).ClaimReply();
    if (failure) {
        Reply(connection, false, *failure);
    } else if (WantsZipped(request)) {
        ReplyZipped(connection, result);
    } else {
        Reply(connection, true, result);
    }
}

void QZM_TServerImpl::ProcessRequestAsync(ConnectionPtr const& connection) {
    try {
        QZ_TDict const request = DecodeRequest(connection);
        QZ_TAny result;
        std::optional<QZ_TAny> const failure = FailureOf([&] {
            if (IsExiting()) {
                QZ_THROW_DATA(QZ_ESocketException, "Exiting, try again!", Name());
            }
            QZ_TString const& method = MethodOf(request);
            if (IsIdentification(method)) {
                result = Identify(*connection, request);
                return;
            }
            auto const entry = mHandlers.find(method);
            if (entry != mHandlers.end()) {
                entry->second.first(request, result);
            } else if (mProcessor) {
                mProcessor(request, result);
            } else {
                QZ_THROW_MSG(QZM_ENoSuchServerMethod, method);
            }
        });
        if (failure) {
            ReplyA(request, false, *failure);
        } else {
            ReplyA(request, true, result);
        }
        return;
    } catch (QZM_EConnectionDropped const&) {
        DBG_Type(std::string("Could not respond to async request: client no longer connected"));
    } catch (QZ_EException const& e) {
        DBG_Type("Processing request on behalf of " + UrlText(*connection) +
                 " terminated due to following exception\n" + Printed(e));
    } catch (...) {
        DBG_Type("Processing request on behalf of " + UrlText(*connection) +
                 " terminated due to unhandled exception");
    }
    // A request that could not be read or answered would leave its connection waiting for
    // ever with no read pending; it is dropped instead, as on the I/O thread. Without a loop to
    // drop it the client is still told: its connection ends.
    auto const endConnection = [connection] {
        connection->mAsynchronous = false;
        ::shutdown(connection->mSocket.native_handle(), SHUT_RDWR);
    };
    bool const handedOver = OnLoop(
        [this, connection] {
            connection->mAsynchronous = false;
            CloseConnection(connection);
        },
        endConnection);
    if (!handedOver) {
        endConnection();
    }
}

void QZM_TServerImpl::RegisterHandler(QZ_TString const& name, Handler handler, bool runInThread) {
    mHandlers[name] = HandlerEntry(std::move(handler), runInThread);
}

void QZM_TServerImpl::SetProcessor(Handler processor) {
    mProcessor = std::move(processor);
}

void QZM_TServerImpl::DefaultProcess(QZ_TDict const& request, QZ_TAny& result) {
    QZ_TString const& method = MethodOf(request);
    auto const entry = mHandlers.find(method);
    if (entry != mHandlers.end()) {
        if (!entry->second.second) {
            entry->second.first(request, result);
        } else {
            SubmitRequest(entry->second.first, std::make_shared<QZ_TDict>(request));
        }
    } else if (mProcessor) {
        mProcessor(request, result);
    } else {
        QZ_THROW_MSG(QZM_ENoSuchServerMethod, method);
    }
}

void QZM_TServerImpl::HandleInThread(QZ_TDict const& request, Handler const& handler) {
    if (mThreadSafe) {
        QZ_THROW_MSG(QZ_EException,
                     "HandleInThread is not supported when you declare your "
                     "server to be thread safe already");
    }
    SubmitRequest(Handler(handler), std::make_shared<QZ_TDict>(request));
}

void QZM_TServerImpl::SubmitRequest(Handler const& handler, std::shared_ptr<QZ_TDict> request) {
    QZ_TDict const& r = *request;
    StartHandler(*this, r, [this, &handler, request = std::move(request)] {
        HandleRequest(handler, request);
    });
}

void QZM_TServerImpl::SubmitRequest(Handler&& handler, std::shared_ptr<QZ_TDict> request) {
    QZ_TDict const& r = *request;
    StartHandler(*this, r, [this, handler = std::move(handler), request = std::move(request)] {
        HandleRequest(handler, request);
    });
}

void QZM_TServerImpl::HandleRequest(Handler const& handler,
                                    std::shared_ptr<QZ_TDict> const& request) {
    try {
        QZ_TAny result;
        // Every failure of the handler is answered, so the caller never waits for a reply that
        // cannot come and the connection reads its next request.
        std::optional<QZ_TAny> const failure = FailureOf([&] { handler(*request, result); });
        if (failure) {
            ReplyA(*request, false, *failure);
        } else {
            ReplyA(*request, true, result);
        }
    } catch (QZM_EConnectionDropped const&) {
        DBG_Type(std::string("Could not respond to async request: client no longer connected"));
    } catch (QZ_EException const& e) {
        DBG_Type("The dispatch thread was terminated due to following exception\n" + Printed(e) +
                 "\nwhile handling the request " + DescribeRequest(*request));
    } catch (std::exception const& e) {
        DBG_Type(std::string("The dispatch thread was terminated due to following exception\n") +
                 e.what() + "\nwhile handling the request " + DescribeRequest(*request));
    } catch (...) {
        DBG_Type(
            "The dispatch thread terminated due to an unknown exception while handling the "
            "request " +
            DescribeRequest(*request));
    }
}

// --- replies ---------------------------------------------------------------------------------

// A value that cannot be packed drops the connection here, on whichever path the reply comes:
// a deferred reply runs as a bare task of the I/O context, where nothing else would catch it.
void QZM_TServerImpl::Reply(ConnectionPtr const& connection, bool success, QZ_TAny const& value) {
    bool built = false;
    Guarded(connection, __LINE__, kThisFile, [&] {
        BuildReply(connection, success, value);
        built = true;
    });
    if (built) {
        SendReplyThenRead(connection);
    }
}

void QZM_TServerImpl::ReplyZipped(ConnectionPtr const& connection, QZ_TAny const& value) {
    bool built = false;
    Guarded(connection, __LINE__, kThisFile, [&] {
        BuildZippedReply(connection, value);
        built = true;
    });
    if (built) {
        SendReplyThenRead(connection);
    }
}

void QZM_TServerImpl::BuildReply(ConnectionPtr const& connection, bool success,
                                 QZ_TAny const& value) {
    QZM_BeginFrame(connection->mBuffer, connection->mPacker);
    QZM_PackPlainReply(connection->mPacker, success, value);
    QZM_EndFrame(connection->mBuffer);
}

void QZM_TServerImpl::BuildZippedReply(ConnectionPtr const& connection, QZ_TAny const& value) {
    auto const start = std::chrono::steady_clock::now();
    QZM_BeginFrame(connection->mBuffer, connection->mPacker);
    QZM_PackCompressedReply(connection->mPacker, value);
    QZM_EndFrame(connection->mBuffer);
    if (OnDebugLevel(5)) {
        auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        DBG_Type(QZ_TString::Format("Compress time:%d", static_cast<int>(took.count())));
    }
}

void QZM_TServerImpl::SendReply(ConnectionPtr const& connection) {
    auto const frame = boost::asio::buffer(connection->mBuffer.Data(), connection->mBuffer.Size());
    // While exiting the I/O thread no longer runs, so the reply goes out here and now.
    if (IsExiting()) {
        boost::asio::write(connection->mSocket, frame);
    } else {
        boost::asio::async_write(
            connection->mSocket, frame,
            [this, connection](boost::system::error_code const& e, std::size_t transferred) {
                ReadBlockSize(connection, e, transferred);
            });
    }
    Touch();
}

// A reply the socket takes whole is written here and the next request is turned to at once;
// only the rest of a larger one waits for the I/O loop. A write handed to the loop costs every
// request a round of the loop for its completion, with a poll of the descriptors.
void QZM_TServerImpl::SendReplyThenRead(ConnectionPtr const& connection) {
    if (IsExiting()) {
        SendReply(connection);
        return;
    }
    unsigned char const* const frame = connection->mBuffer.Data();
    std::size_t const size = connection->mBuffer.Size();
    ssize_t const sent =
        ::send(connection->mSocket.native_handle(), frame, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // Reported where a failed write is: the connection is dropped.
        ReadBlockSize(connection,
                      boost::system::error_code(errno, boost::system::system_category()), 0);
        return;
    }
    std::size_t const done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    Touch();
    if (done == size) {
        ReadBlockSize(connection, boost::system::error_code(), done);
        return;
    }
    boost::asio::async_write(
        connection->mSocket, boost::asio::buffer(frame + done, size - done),
        [this, connection](boost::system::error_code const& e, std::size_t transferred) {
            ReadBlockSize(connection, e, transferred);
        });
}

// --- built-in methods ------------------------------------------------------------------------

void QZM_TServerImpl::RegisterDefaultHandlers() {
    using Args = QZ_TDict const&;
    RegisterHandler(
        QZ_TString("SetDebugLevel"),
        [this](Args request, QZ_TAny& result) {
            SetDebugLevel(static_cast<std::int32_t>(request[QZM_TServer::sP1]));
            result = QZ_TAny(true);
        },
        false);
    RegisterHandler(
        QZ_TString("GetServerVersion"),
        [this](Args, QZ_TAny& result) { result = QZ_TAny(GetServerVersion()); }, false);
    RegisterHandler(
        QZ_TString("GetVersionLabel"),
        [](Args, QZ_TAny& result) { result = QZ_TAny(QZ_TString("26.03")); }, false);
    RegisterHandler(
        QZ_TString("GetBuildNumber"),
        [this](Args, QZ_TAny& result) { result = QZ_TAny(GetBuildNumber()); }, false);
    RegisterHandler(
        QZ_TString("GetQZMDebugInfo"),
        [this](Args, QZ_TAny& result) {
            QZ_TDict info;
            info.Add("UseThreadPool", QZ_TAny(mUseThreadPool));
            if (mWorkerPool) {
                ThreadPool::Stats const stats = mWorkerPool->GetStats();
                auto const idle =
                    std::chrono::duration_cast<std::chrono::minutes>(stats.idleTimeout);
                info.Add("MinThreads", QZ_TAny(stats.minThreads));
                info.Add("MaxThreads", QZ_TAny(stats.maxThreads));
                info.Add("NumberThreads", QZ_TAny(static_cast<std::uint32_t>(stats.workers)));
                info.Add("Tasks", QZ_TAny(static_cast<std::uint32_t>(stats.queued)));
                info.Add("ActiveThreads", QZ_TAny(static_cast<std::int32_t>(stats.busy)));
                info.Add("IdleTimeoutMinutes", QZ_TAny(static_cast<std::int32_t>(idle.count())));
            }
            result = QZ_TAny(info);
        },
        false);
    RegisterHandler(
        QZ_TString("GetClients"),
        [this](Args request, QZ_TAny& result) {
            QZ_TAny const* resolve = request.ValueOfKey(QZM_TServer::sP1);
            result = QZ_TAny(GetClients(resolve != nullptr && static_cast<bool>(*resolve)));
        },
        false);
    RegisterHandler(
        QZ_TString("GetNumberConnections"),
        [this](Args, QZ_TAny& result) { result = QZ_TAny(NrOfClients()); }, false);
    RegisterHandler(
        QZ_TString("GetNumberAcceptedConnections"),
        [this](Args, QZ_TAny& result) {
            result = QZ_TAny(static_cast<std::uint32_t>(GetNumberOfAcceptedConnections()));
        },
        false);
}
