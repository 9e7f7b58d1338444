// The messaging client: one connection to one service, one call at a time.
//
// The transport (direct framed TCP, or a tunnel over TLS to port 443) is fixed at construction
// from the process-wide default. A direct client with a service name finds the service's port
// through the locator "QZMD" on port 8088 of the host. Every call takes the client's mutex for
// its whole run, so calls from several threads queue.
//
// Every resend loop is bounded: transport failures by the RPC attempts, "try again" answers and
// greetings naming another service by kMaxRestarts, and the identification sent while connecting
// is never resent.
#ifndef QZM_TCLIENT_H
#define QZM_TCLIENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_tobject.h"
#include "qz_tstring.h"
#include "qzm_tauthenticator.h"
#include "qzm_wire.h"

class QZ_TDict;
class QZ_TSocket;
struct QZM_Call;

class QZM_TClient : public QZ_TObject {
    QZ_CLASS(QZM_TClient)

    using TLocationMode = std::int32_t;

    static constexpr std::uint32_t kDefaultConnectionAttempts = 5;
    static constexpr std::uint32_t kDefaultConnectionInterval = 1000;
    static constexpr std::uint32_t kDefaultRPCAttempts = 5;
    static constexpr std::int32_t kDefaultTimeOut = 120000;
    static constexpr std::int64_t kTunnelIdleTimeOut = 29000;
    static constexpr int kGreetingTimeOut = 30000;
    static constexpr unsigned short kLocatorPort = 8088;
    static constexpr unsigned short kTunnelPort = 443;
    // Limit on unanswered "try again" replies and wrong-service greetings within one call or
    // connection sequence.
    static constexpr std::uint32_t kMaxRestarts = 16;

    struct InvocationEvent {
        QZM_TClient* client = nullptr;
        std::int32_t timeOut = 0;
        QZ_TDict const* request = nullptr;
        QZ_TAny const* result = nullptr;
        bool flag = false;
        std::int64_t elapsed = 0;
        std::int32_t reserved[4] = {-1, -1, -1, -1};
        std::uint32_t replySize = 0;
        std::int32_t resends = 0;
    };

    class InvocationListener {
      public:
        virtual ~InvocationListener() = default;
        virtual void MethodInvoked(InvocationEvent const& event) = 0;
    };

    // Builds the client identification.
    static bool QZ_Initialize();

    QZM_TClient();
    QZM_TClient(QZ_TString const& host, unsigned short port);
    QZM_TClient(QZ_TString const& host, unsigned short port, std::uint32_t connectionAttempts);
    QZM_TClient(QZ_TString const& host, QZ_TString const& serviceName, unsigned short instance,
                TLocationMode locationMode);
    QZM_TClient(QZM_TClient const&) = delete;
    QZM_TClient& operator=(QZM_TClient const&) = delete;
    ~QZM_TClient() override;

    virtual bool IsTunnelingEnabled() const;
    virtual std::shared_ptr<QZM_TAuthenticator> GetAuthenticator() const;
    virtual void SetAuthenticator(std::shared_ptr<QZM_TAuthenticator> authenticator);
    virtual std::int32_t GetDefaultTimeOut() const;
    virtual void SetDefaultTimeOut(std::int32_t ms);
    virtual void Connect(QZ_TString const& host, unsigned short port);
    virtual void Connect(QZ_TString const& host, QZ_TString const& serviceName,
                         unsigned short instance, TLocationMode locationMode);
    virtual bool Close();
    virtual QZ_TString const& Host() const;
    virtual std::uint32_t HostIP() const;
    virtual QZ_TString const& Server() const;
    virtual unsigned short Instance() const;
    virtual unsigned short Port() const;
    virtual TLocationMode LocationMode() const;
    virtual TLocationMode SetLocationMode(TLocationMode mode);
    virtual void Reconnect();
    virtual QZ_TSocket& Socket();
    virtual bool WaitForDisconnect(std::int32_t ms);
    virtual std::uint32_t ConnectionAttempts() const;
    virtual void SetConnectionAttempts(std::uint32_t n);
    virtual std::uint32_t ConnectionInterval() const;
    virtual void SetConnectionInterval(std::uint32_t ms);
    virtual std::uint32_t RPCAttempts() const;
    virtual void SetRPCAttempts(std::uint32_t n);

    virtual QZ_TAny RPC(QZ_TDict const& request);
    virtual QZ_TAny RPC(std::int32_t timeOut, QZ_TDict const& request);
    virtual QZ_TAny RPC(QZ_TString const& method);
    virtual QZ_TAny RPC(std::int32_t timeOut, QZ_TString const& method);
    virtual QZ_TAny RPC(QZ_TString const& method, QZ_TAny const& a1);
    virtual QZ_TAny RPC(std::int32_t timeOut, QZ_TString const& method, QZ_TAny const& a1);
    virtual QZ_TAny RPC(QZ_TString const& method, QZ_TAny const& a1, QZ_TAny const& a2);
    virtual QZ_TAny RPC(QZ_TString const& method, QZ_TAny const& a1, QZ_TAny const& a2,
                        QZ_TAny const& a3);
    virtual QZ_TAny RPC(QZ_TString const& method, QZ_TAny const& a1, QZ_TAny const& a2,
                        QZ_TAny const& a3, QZ_TAny const& a4);
    virtual QZ_TAny RPC(QZ_TString const& method, QZ_TAny const& a1, QZ_TAny const& a2,
                        QZ_TAny const& a3, QZ_TAny const& a4, QZ_TAny const& a5);
    virtual void RPC(QZ_TDict const& request, QZ_TAny& result);
    virtual void RPC(std::int32_t timeOut, QZ_TDict const& request, QZ_TAny& result);

    void SetConnectionAddress(QZ_TString const& host, unsigned short port);
    void SetConnectionAddress(QZ_TString const& host, QZ_TString const& serviceName,
                              unsigned short instance, TLocationMode locationMode);

    // Largest reply body taken in; a larger one fails the call at once, without a resend.
    std::uint32_t MaxReplySize() const { return mMaxReplySize; }
    void SetMaxReplySize(std::uint32_t bytes) { mMaxReplySize = bytes; }

    static bool IsSiteLocal(QZ_TString const& host);
    static void SetDefaultTunneling(bool on);
    static bool IsDefaultTunneling();
    static void SetDefaultUserAgent(QZ_TString const& userAgent);
    static QZ_TString GetDefaultUserAgent();
    static QZ_TString BuildDefaultUserAgent(QZ_TString const& product, QZ_TString const& program);
    static QZ_TString GetOSVersionString();
    // Replaces the source of the operating-system release text ("uname -r" by default) for
    // tests; null restores the default.
    static void SetOSReleaseSourceForTesting(std::function<QZ_TString()> source);
    static QZ_TString const& ClientIdentification();

    static void AddInvocationListener(std::shared_ptr<InvocationListener> listener);
    static void InstallDefaultInvocationListener(std::function<void(QZ_TString const&)> callback,
                                                 bool install);
    static void FireInvocationListeners(InvocationEvent const& event);

  private:
    void Init();
    void ResetSocket();
    void ReconnectNoLock();
    bool ConnectOnce();
    void Locate();
    void Identify();
    // The method-and-arguments calls: their request is packed without a dictionary made first.
    QZ_TAny Call(std::int32_t timeOut, QZM_Call const& call);
    void RPCNoLock(std::int32_t timeOut, QZM_Call const& call, QZ_TAny& result,
                   std::uint32_t rpcAttempts, bool identifying);
    bool Exchange(std::int32_t timeOut, QZM_Call const& call, QZ_TAny& result);
    void Notify(std::int64_t startUs, std::int32_t timeOut, QZM_Call const& call,
                QZ_TAny const& result, std::uint32_t replySize, std::int32_t resends);

    std::uint32_t mConnectionAttempts = kDefaultConnectionAttempts;
    std::uint32_t mConnectionInterval = kDefaultConnectionInterval;
    std::uint32_t mRPCAttempts = kDefaultRPCAttempts;
    std::int32_t mDefaultTimeOut = kDefaultTimeOut;
    QZ_TMemoryStream mBuffer;
    QZ_TDataStream mPacker{mBuffer};
    QZM_ReadAhead mReadAhead;
    bool mTunneling = false;
    std::unique_ptr<QZ_TSocket> mSocket;
    QZ_TString mHost;
    QZ_TString mConnectedHost;
    QZ_TString mServiceName;
    unsigned short mInstance = 0;
    unsigned short mPort = 0;
    TLocationMode mLocationMode = 0;
    std::mutex mMutex;
    std::int64_t mIdleTimeOut = 0;
    std::int64_t mLastUse = 0;
    QZ_TString mUserAgent;
    std::shared_ptr<QZM_TAuthenticator> mAuthenticator;
    std::uint32_t mMaxReplySize;
    std::uint32_t mLastReplySize = 0;
};

#endif
