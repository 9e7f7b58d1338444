/*
 * Holds the process-wide authenticator and builds the session header. QZM_TClient asks for the
 * shared instance on a tunneled call when it has no authenticator of its own.
 */
#include "qzm_tauthenticator.h"

#include <utility>

std::shared_ptr<QZM_TAuthenticator> QZM_TAuthenticator::sInstance;

QZ_TString QZM_TBasicHeader::ToString() const {
    return QZ_TString::Format("%s: %s", name.c_str(), value.c_str());
}

void QZM_TAuthenticator::SetInstance(std::shared_ptr<QZM_TAuthenticator> instance) {
    sInstance = std::move(instance);
}

void QZM_TAuthenticator::Reset() {
    sInstance.reset();
}

// The caller gets its own shared_ptr, so the object outlives a Reset during use; without an
// instance it is null.
std::shared_ptr<QZM_TAuthenticator> QZM_TAuthenticator::GetInstance() {
    return sInstance;
}

QZM_TSessionAuthenticator::QZM_TSessionAuthenticator(QZ_TString const& sessionId)
    : mHeaderName("Corvane-Session"), mSessionId(sessionId) {}

QZM_TSessionAuthenticator::QZM_TSessionAuthenticator(char const* sessionId)
    : QZM_TSessionAuthenticator(QZ_TString(sessionId)) {}

QZM_TBasicHeader QZM_TSessionAuthenticator::GetAuthorizationHeader() const {
    return {mHeaderName, mSessionId};
}
