// The messaging server an application derives from to offer a service.
//
// A server is built with a name (it registers with the locator "QZMD" and obeys its commands)
// or without one, gets its handlers registered, and then runs in EventLoop until it shuts down.
// All socket work happens on one I/O thread; requests are processed there one at a time unless
// the server is declared thread safe, when the worker pool processes them. The virtual
// operations below are the call-backs of the implementation; their defaults are the standard
// behaviour.
#ifndef QZM_TSERVER_H
#define QZM_TSERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "qz_tobject.h"
#include "qz_tstring.h"

class QZ_EException;
class QZ_IHumanReadable;
class QZ_TAny;
class QZ_TDict;
class QZ_TList;
class QZ_TSocketSet;
class QZ_TURL;
class QZM_TConnection;
class QZM_TServerImpl;

// A request handler: reads its arguments under "P1".."P5" and stores its answer in the result;
// an exception it raises becomes the failure reply.
using QZM_THandler = std::function<void(QZ_TDict const& request, QZ_TAny& result)>;

// Refers to one connection's socket without owning it; valid while the connection exists.
class QZM_TSocket {
  public:
    QZM_TSocket() = default;
    explicit QZM_TSocket(QZM_TConnection* connection) : mConnection(connection) {}

    bool operator==(QZM_TSocket const& other) const;

    // IPv4 addresses in host byte order; 0 when the socket is absent or closed.
    std::uint32_t LocalHost() const;
    std::uint32_t RemoteHost() const;
    unsigned short LocalPort() const;
    unsigned short RemotePort() const;

    // Blocking write of all count bytes; does not coordinate with the server's own writes.
    std::size_t Write(void const* data, std::size_t count) const;
    // Asynchronous write on the server's I/O context; the caller keeps the data alive until the
    // future is ready. It is ready soon in every case: a write the server's loop will not make,
    // as it no longer runs or stops first, fails with QZM_EConnectionDropped, and one under way
    // when the loop stops also ends its connection, whose frame may be cut short.
    std::future<std::size_t> AsyncWrite(void const* data, std::size_t count) const;

  private:
    QZM_TConnection* mConnection = nullptr;
};

class QZM_TServer : public QZ_TObject {
    QZ_CLASS(QZM_TServer)

    using ProcessorFunction = void (*)(QZM_TServer& server, QZ_TDict const& request,
                                       QZ_TAny& result, void* userData);

    static QZ_TString const sP1;
    static QZ_TString const sP2;
    static QZ_TString const sP3;
    static QZ_TString const sP4;
    static QZ_TString const sP5;

    static bool QZ_Initialize();

    QZM_TServer();
    QZM_TServer(unsigned short port, bool reuse);
    QZM_TServer(QZ_TString const& name, unsigned short instance, unsigned short port, bool reuse);
    QZM_TServer(QZM_TServer const&) = delete;
    QZM_TServer& operator=(QZM_TServer const&) = delete;
    ~QZM_TServer() override;

    // --- call-backs of the implementation --------------------------------------------------
    virtual void Shutdown();
    virtual void SetDebugLevel(std::int32_t level);
    // Writes one debug line: name[#instance][thread] date time.ms - text.
    virtual void DBG_Type(char const* text) const;
    virtual void DBG_Type(QZ_TString const& text) const;
    virtual void DBG_Type(std::string const& text) const;
    virtual bool HandleEvent(std::int32_t milliseconds);
    virtual void Process(QZ_TDict const& request, QZ_TAny& result);
    virtual void ConnectionAdded(QZM_TSocket socket);
    virtual void ConnectionDropped(QZM_TSocket socket);
    virtual bool AllowExit();

    // --- operations forwarded to the implementation -----------------------------------------
    void Bind(unsigned short port, bool reuse);
    void Bind(QZ_TString const& name, unsigned short instance, unsigned short port, bool reuse);
    void SetProcessor(ProcessorFunction function, void* userData);
    std::int32_t TimeOut() const;
    void SetTimeOut(std::int32_t milliseconds);
    std::uint32_t GetMinThreads() const;
    void SetMinThreads(std::uint32_t n);
    std::uint32_t GetMaxThreads() const;
    void SetMaxThreads(std::uint32_t n);
    std::chrono::minutes GetIdleThreadTimeout() const;
    void SetIdleThreadTimeout(std::chrono::minutes timeout);
    void EventLoop();
    void CloseConnections(bool shutdown);
    void Close();
    void UnBind();
    void StopAsync(std::int64_t limitSeconds);
    unsigned short Port() const;
    QZ_TString const& Name() const;
    unsigned short Instance() const;
    QZM_TSocket SocketOf(QZ_TDict const& request) const;
    QZ_TURL ConnectionURLOf(QZ_TDict const& request) const;
    std::uint32_t NrOfClients() const;
    std::uint32_t NrOfAsyncRequests() const;
    QZ_TList GetClients(bool resolve) const;
    std::int32_t GetDebugLevel() const;
    bool OnDebugLevel(std::int32_t level) const;
    void DBG_Type(std::int32_t level, QZ_TString const& text) const;
    void DBG_TypeObj(std::int32_t level, QZ_TString const& text,
                     QZ_IHumanReadable const& object) const;
    QZ_TSocketSet& SocketSet();
    void SetThreadSafe(bool threadSafe);
    void RegisterHandler(QZ_TString const& name, QZM_THandler handler, bool runInThread);
    void HandleInThread(QZ_TDict const& request, ProcessorFunction function, void* userData);
    void HandleAsync(QZ_TDict const& request);
    void ReplyAsync(QZ_TDict const& request, QZ_TAny const& value);
    void ThrowAsync(QZ_TDict const& request, QZ_EException const& exception);
    void SetBuildNumber(QZ_TString const& buildNumber);
    QZ_TString const& GetBuildNumber() const;
    void SetServerVersion(QZ_TString const& version);
    QZ_TString const& GetServerVersion() const;

    // The implementation, for the module's own code and its tests.
    QZM_TServerImpl& Impl() { return *mImpl; }
    QZM_TServerImpl const& Impl() const { return *mImpl; }

  private:
    std::unique_ptr<QZM_TServerImpl> mImpl;
};

#endif
