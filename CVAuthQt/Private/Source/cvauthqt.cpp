/*
 * Forwards the public calls to AuthInterface and creates the proxy that the sign-in works on.
 */
#include "cvauthqt.h"

#include <utility>

#include "aa_tproxy.h"
#include "authinterface.h"
#include "qzm_tclient.h"

namespace CVAuthQt {

CVAuthQt::CVAuthQt(A_TProxy& proxy, std::string const& host)
    : mInterface(std::make_unique<AuthInterface>(proxy, host)) {}

// Defaulted here, where AuthInterface is a complete type, as unique_ptr needs that to delete it.
CVAuthQt::~CVAuthQt() = default;

std::optional<std::string> CVAuthQt::ShowDialog(int argc, char** argv,
                                                std::string const& language) {
    return mInterface->ShowDialog(argc, argv, language);
}

void CVAuthQt::InstallMessageHandler(MessageCallback callback) {
    AuthInterface::InstallMessageHandler(std::move(callback));
}

A_TProxy* CVAuthQt::CreateProxy(std::string const& host, ConnectionType type) {
    QZ_TString const name(host.c_str());
    if (type == Auto) {
        type = QZM_TClient::IsSiteLocal(name) ? Direct : Tunnel;
    }
    // The defaults are set before the proxy is constructed. The proxy itself is released to the
    // caller, who has to delete it.
    QZM_TClient::SetDefaultTunneling(type == Tunnel);
    QZM_TClient::SetDefaultUserAgent(
        QZM_TClient::BuildDefaultUserAgent(QZ_TString(), QZ_TString()));
    return std::make_unique<A_TProxy>(host.c_str()).release();
}

}  // namespace CVAuthQt
