// The failure codes of a sign-in attempt, the method list that the methods worker delivers, and
// how a server's failure text maps to a code.
#ifndef CVAUTHQT_SIGNINERROR_H
#define CVAUTHQT_SIGNINERROR_H

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <optional>
#include <string>

namespace CVAuthQt {

enum SignInError {
    LoginNotAllowed = 0,
    LoginFailed = 1,
    MaxSessionsReached = 2,
    NeedToBeMemberOf = 3,
    OtherFailure = 4,
};

// One map per method, keys and values as the server sent them, in the server's order.
using AuthMethods = QList<QMap<QString, QString>>;

// The code of the first server text found anywhere in the message, searched in this order (so
// a message that names two failures counts as the first); the membership failure only comes
// from a single sign-on.
inline std::optional<SignInError> ServerFailureOf(std::string const& message, bool singleSignOn) {
    struct Known {
        char const* text;
        SignInError code;
    };
    static Known const known[] = {{"EXC-LOGINFAILED", LoginFailed},
                                  {"EXC-LOGINNOTALLOWED", LoginNotAllowed},
                                  {"EXC-MAXSESSIONSREACHED", MaxSessionsReached},
                                  {"EXC-NEEDTOBEMEMBEROF", NeedToBeMemberOf}};
    for (Known const& entry : known) {
        if (entry.code == NeedToBeMemberOf && !singleSignOn) {
            break;
        }
        if (message.find(entry.text) != std::string::npos) {
            return entry.code;
        }
    }
    return std::nullopt;
}

}  // namespace CVAuthQt

Q_DECLARE_METATYPE(CVAuthQt::SignInError)

#endif
