// One launcher per user session: the first one listens on a local socket in a folder of its own
// below $XDG_RUNTIME_DIR (mode 0700, owned by the user), later ones hand their links to it and
// end. A link that arrives while the first one shows a dialog is launched inside that dialog's
// event loop.
//
// Wire form: each link as UTF-8 text followed by "\n".
#ifndef LAUNCHER_SINGLEINSTANCE_H
#define LAUNCHER_SINGLEINSTANCE_H

#include <QLocalServer>
#include <QObject>

#include <functional>
#include <string>
#include <vector>

namespace Launcher {

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    using Receiver = std::function<void(std::string const&)>;

    // `folder` empty: $XDG_RUNTIME_DIR/QuarnelAppLauncher.
    explicit SingleInstance(std::string folder = {}, QObject* parent = nullptr);

    // True when a running launcher took the links.
    bool Forward(std::vector<std::string> const& links);
    // Becomes the running launcher; false when the folder is not private or nothing can listen.
    bool Listen(Receiver receiver);

    std::string const& SocketPath() const { return mSocketPath; }

  private:
    void OnConnection();

    std::string mFolder;
    std::string mSocketPath;
    QLocalServer mServer;
    Receiver mReceiver;
};

}  // namespace Launcher

#endif
