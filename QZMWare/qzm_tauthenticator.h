// Authenticators give the header sent with every tunnelled call. A client uses its own
// authenticator, else the process-wide default instance, else sends none.
#ifndef QZM_TAUTHENTICATOR_H
#define QZM_TAUTHENTICATOR_H

#include <memory>

#include "qz_tstring.h"

struct QZM_TBasicHeader {
    QZ_TString name;
    QZ_TString value;

    QZ_TString ToString() const;
};

class QZM_TAuthenticator {
  public:
    virtual ~QZM_TAuthenticator() = default;
    virtual QZM_TBasicHeader GetAuthorizationHeader() const = 0;

    // The process-wide default; set before calls begin, read by calls.
    static void SetInstance(std::shared_ptr<QZM_TAuthenticator> instance);
    static void Reset();
    static std::shared_ptr<QZM_TAuthenticator> GetInstance();

  private:
    static std::shared_ptr<QZM_TAuthenticator> sInstance;
};

// Sends the session id under "Corvane-Session"; never changes after construction, so one
// object may serve several clients and threads.
class QZM_TSessionAuthenticator : public virtual QZM_TAuthenticator {
  public:
    explicit QZM_TSessionAuthenticator(QZ_TString const& sessionId);
    explicit QZM_TSessionAuthenticator(char const* sessionId);
    QZM_TBasicHeader GetAuthorizationHeader() const override;

  private:
    QZ_TString const mHeaderName;
    QZ_TString const mSessionId;
};

#endif
