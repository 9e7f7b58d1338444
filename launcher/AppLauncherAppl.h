// The launcher's application object: translations, one launch per link, and the instance
// counter that ends the program once the last launch is over. A second link that arrives while
// a launch waits in a box or dialog is handled inside that dialog's event loop (the counter then
// reads 2), and the program quits only when the outermost launch has ended.
#ifndef LAUNCHER_APPLAUNCHERAPPL_H
#define LAUNCHER_APPLAUNCHERAPPL_H

#include <QApplication>
#include <QString>

#include <boost/filesystem/path.hpp>

#include "launcher/LaunchFlow.h"

namespace Launcher {

class AppLauncherAppl : public QApplication {
    Q_OBJECT

  public:
    // argc and argv outlive the object. The desk serves every launch.
    AppLauncherAppl(int& argc, char** argv, LaunchDesk& desk,
                    boost::filesystem::path translations = {});

    void Launch(std::string const& url);
    // Only a language name ([A-Za-z_-]{1,16}) is looked for: it becomes part of a file name.
    void LoadLocale(std::string const& language);

    int InstanceCounter() const { return mInstanceCounter; }
    QString const& CurrentLanguage() const { return mCurrentLanguage; }

  signals:
    void LaunchStarted(int counter);

  private:
    LaunchDesk& mDesk;
    boost::filesystem::path const mTranslations;
    int mInstanceCounter = 0;
    QString mCurrentLanguage;
};

}  // namespace Launcher

#endif
