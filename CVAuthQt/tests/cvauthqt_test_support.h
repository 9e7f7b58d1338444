// What the sign-in library's tests share: the message boxes the dialogs open (recorded, then
// closed), the Qt messages of the process, and the test CA trusted by both TLS stacks (the
// account proxy's and Qt's, through the default QSslConfiguration).
#ifndef CVAUTHQT_TEST_SUPPORT_H
#define CVAUTHQT_TEST_SUPPORT_H

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>

#include <mutex>
#include <string>
#include <vector>

#include "authinterface.h"
#include "cvauthqt.h"
#include "tunnel_route.h"

namespace cvauthqt_test {

struct Box {
    QString text;
    QString details;
    QMessageBox::Icon icon;
};

// Answers every message box as soon as it shows, and keeps what it said.
class BoxCloser : public QObject {
  public:
    BoxCloser() {
        QObject::connect(&mTimer, &QTimer::timeout, this, [this] { CloseShown(); });
        mTimer.start(20);
    }
    QList<Box> const& Boxes() const { return mBoxes; }
    void Clear() { mBoxes.clear(); }

  private:
    void CloseShown() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->isVisible()) {
                mBoxes.append(Box{box->text(), box->informativeText(), box->icon()});
                box->done(0);
            }
        }
    }

    QTimer mTimer;
    QList<Box> mBoxes;
};

// The lines of the process's Qt messages, as the library's handler passes them on.
class MessageLog {
  public:
    static MessageLog& Instance() {
        static MessageLog log;
        return log;
    }
    void Install() {
        ::CVAuthQt::CVAuthQt::InstallMessageHandler([this](int type, std::string const& text) {
            std::lock_guard lock(mMutex);
            mLines.emplace_back(type, text);
            fprintf(stderr, "%s\n", text.c_str());
        });
    }
    bool Contains(std::string const& part) const {
        std::lock_guard lock(mMutex);
        for (auto const& [type, text] : mLines) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<int, std::string>> Lines() const {
        std::lock_guard lock(mMutex);
        return mLines;
    }
    void Clear() {
        std::lock_guard lock(mMutex);
        mLines.clear();
    }

  private:
    mutable std::mutex mMutex;
    std::vector<std::pair<int, std::string>> mLines;
};

// The test CA as the only trusted one, for the account proxy and for Qt's requests.
inline bool TrustTestCa() {
    auto const* pki = corvane::testdouble::Pki();
    if (pki == nullptr) {
        return false;
    }
    pki->TrustInThisProcess();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(
        QSslCertificate::fromPath(QString::fromStdString(pki->CaFile().string())));
    QSslConfiguration::setDefaultConfiguration(tls);
    return true;
}

}  // namespace cvauthqt_test

#endif
