// One run of the sign-in dialog at a time: the Qt application when there is none yet, the
// translation, the dialog's icon, and the session id that the dialog reports.
#ifndef CVAUTHQT_AUTHINTERFACE_H
#define CVAUTHQT_AUTHINTERFACE_H

#include <QObject>
#include <QString>
#include <QTranslator>

#include <optional>
#include <string>

#include "cvauthqt.h"

class A_TProxy;

namespace CVAuthQt {

class AuthInterface : public QObject {
    Q_OBJECT

  public:
    AuthInterface(A_TProxy& proxy, std::string const& host);
    ~AuthInterface() override;

    std::optional<std::string> ShowDialog(int argc, char** argv, std::string const& language);

    static void InstallMessageHandler(CVAuthQt::MessageCallback callback);

    // Loads the catalogue for the language into the translator: the language as given, then
    // its underscore name, then English; without a language the system's, then the user's
    // interface languages, then English. False when not even English was found.
    static bool LoadTranslation(QTranslator& translator, QString const& language);

  public slots:
    void receiveSessionID(QString const& sessionId);

  private:
    std::string const mHost;
    std::optional<std::string> mSession;
    A_TProxy& mProxy;
};

// The line that the message handler passes on for one Qt message.
std::string MessageLine(int type, char const* file, int line, char const* function,
                        QString const& text);

}  // namespace CVAuthQt

#endif
