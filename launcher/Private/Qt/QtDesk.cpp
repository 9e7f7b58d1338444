/*
 * Shows the launcher's two modal windows and returns once the user has closed them. Error texts
 * are translated by key, and the application dialog's choice comes back through its signal.
 */
#include "launcher/QtDesk.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "launcher/SelectApplicationDialog.h"

namespace Launcher {

void QtDesk::ShowError(std::string const& key, std::string const& argument) {
    QString const text = QCoreApplication::translate("QWidget", key.c_str());
    // arg would drop the argument if the text has no "%1", as with an untranslated key, so it is
    // appended instead.
    QString const shown = text.contains("%1") ? text.arg(QString::fromStdString(argument))
                                              : text + " " + QString::fromStdString(argument);
    QMessageBox box(QMessageBox::Critical, "Corvane Application Launcher", shown, QMessageBox::Ok);
    // The launcher comes to the front with its box, ahead of the browser that sent the link.
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
}

std::optional<boost::filesystem::path> QtDesk::ChooseApplication(
    boost::filesystem::path const& file, std::optional<boost::filesystem::path> const& offered) {
    SelectApplicationDialog dialog(nullptr, file, ApplicationsList::DefaultFile(), offered);
    std::optional<boost::filesystem::path> chosen;
    // The signal arrives while exec runs, so the reference to the local is still valid. After a
    // cancel nothing is emitted and chosen stays empty.
    QObject::connect(&dialog, &SelectApplicationDialog::ApplicationPathSelected,
                     [&chosen](boost::filesystem::path const& path) { chosen = path; });
    dialog.exec();
    return chosen;
}

}  // namespace Launcher
