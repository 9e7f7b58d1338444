// The server's HTTPS authentication endpoints, one blocking call each. Every call makes its own
// I/O and TLS contexts, verifies the server's certificate against the system trust store and the
// host name (which also goes out as the server name), runs one request to completion on the
// calling thread and keeps nothing. The host is a name without scheme or port; port 443 always.
//
// A failed network step raises QZ_EException named after it ("resolve", "connect",
// "handshake", "write", "read") with the error text as its data. One deadline (the time-out in
// milliseconds, none when negative) covers everything but the name resolution.
#ifndef AA_AUTHENTICATIONUTILS_H
#define AA_AUTHENTICATIONUTILS_H

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "qz_tany.h"
#include "qz_tarray.h"
#include "qz_tdict.h"
#include "qz_tstring.h"

// The single sign-on poll's refusal: the status and the server's reason.
class HttpException : public std::runtime_error {
  public:
    HttpException(std::uint32_t status, std::string const& text)
        : std::runtime_error(text), status(status) {}
    ~HttpException() override;

    std::uint32_t status;
};

// JSON to the foundation's variant: objects and arrays nest, integers become 32-bit (signed
// when negative), numbers with a fraction 32-bit floats, null the illegal variant.
QZ_TAny jasonToAny(nlohmann::json const& value);

QZ_TArray ListAuthenticationMethodsTunnel(int timeOut, QZ_TString const& host);
QZ_TDict GetServerVersionInfoTunnel(int timeOut, QZ_TString const& host);
// The session id, or an empty text when the server's JSON answer named none. A JSON "Error"
// is raised as QZ_EException with the server's text.
QZ_TString LoginTunnel(int timeOut, QZ_TString const& host, QZ_TString const& user,
                       QZ_TString const& password);
// True when the server answered with an empty body.
bool UnregisterSession(int timeOut, QZ_TString const& host, QZ_TString const& sessionId);
// The session id once the sign-on in the browser has finished, empty before. A status outside
// 2xx raises HttpException with the server's X-CV-ERR text (or the reason phrase).
QZ_TString WhenLoginIDPSucceeded(int timeOut, QZ_TString const& userAgent, QZ_TString const& host,
                                 QZ_TString const& identityProvider, QZ_TString const& signInId);

#endif
