// How a sign-in attempt on a worker thread ends in a failure code: a server text that names a
// known failure gives its code; anything else is logged (the line and the failure's printed
// form, or its what() text) and counts as OtherFailure. Nothing escapes the worker's run.
#ifndef CVAUTHQT_ATTEMPTFAILURE_H
#define CVAUTHQT_ATTEMPTFAILURE_H

#include <QtGlobal>

#include <exception>
#include <optional>
#include <sstream>

#include "qz_eexception.h"
#include "signinerror.h"

namespace CVAuthQt {

struct FailureLines {
    char const* exception;  // followed by the printed QZ_EException
    char const* standard;   // followed by what()
};

// Nothing when the attempt went through.
template <class Attempt>
std::optional<SignInError> FailureOf(Attempt&& attempt, bool singleSignOn,
                                     FailureLines const& lines) {
    try {
        attempt();
        return std::nullopt;
    } catch (QZ_EException const& error) {
        if (auto const known = ServerFailureOf(error.QZ_Message().c_str(), singleSignOn)) {
            return known;
        }
        std::ostringstream printed;
        error.PrintOn(printed);
        qCritical("%s%s", lines.exception, printed.str().c_str());
    } catch (std::exception const& error) {
        qCritical("%s%s", lines.standard, error.what());
    } catch (...) {
    }
    return OtherFailure;
}

}  // namespace CVAuthQt

#endif
