/*
 * Passes links from a newly started launcher to one that is already running, over a local socket
 * in a folder private to the user. Forward is the sending side and Listen the receiving side,
 * whose receiver gets each link from OnConnection. Forward has to be tried first: Listen deletes
 * the socket file, which would cut off a launcher still listening there. Links travel as lines,
 * each ended by '\n'.
 */
#include "launcher/SingleInstance.h"

#include "logging/Logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QLocalSocket>

#include <cstdlib>
#include <memory>

namespace Launcher {
namespace {

const char* const MODULE = "QuarnelAppLauncher";

// The folder exists, is ours and no one else may enter it.
bool PrivateFolder(std::string const& folder) {
    ::mkdir(folder.c_str(), 0700);
    // The result of mkdir is not needed, since the folder may exist already. lstat does not follow
    // a symbolic link, so a link in its place fails S_ISDIR. Mode 0700 passes; 0755 leaves 0055
    // under the mask and is refused.
    struct stat status {};
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::getuid() && (status.st_mode & 0077) == 0;
}

}  // namespace

SingleInstance::SingleInstance(std::string folder, QObject* parent)
    : QObject(parent), mFolder(std::move(folder)) {
    if (mFolder.empty()) {
        char const* const runtime = std::getenv("XDG_RUNTIME_DIR");
        mFolder = std::string(runtime != nullptr ? runtime : "/tmp") + "/QuarnelAppLauncher";
    }
    mSocketPath = mFolder + "/links";
    connect(&mServer, &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
}

// True means that the links were written to the socket, not that they were launched. False leaves
// them to the caller.
bool SingleInstance::Forward(std::vector<std::string> const& links) {
    if (!PrivateFolder(mFolder)) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(mSocketPath));
    if (!socket.waitForConnected(1000)) {
        return false;
    }
    for (std::string const& link : links) {
        socket.write(QByteArray::fromStdString(link + "\n"));
    }
    socket.flush();
    // waitForBytesWritten returns false when nothing is left to write, so an already empty buffer
    // is checked first.
    bool const sent = socket.bytesToWrite() == 0 || socket.waitForBytesWritten(2000);
    socket.disconnectFromServer();
    return sent;
}

bool SingleInstance::Listen(Receiver receiver) {
    if (!PrivateFolder(mFolder)) {
        LOG_LINE(1, "Not listening for links: " << mFolder << " is not a private folder");
        return false;
    }
    // Stored before listening starts, so that the first connection finds its receiver.
    mReceiver = std::move(receiver);
    QString const path = QString::fromStdString(mSocketPath);
    // A socket file left by a launcher that is gone: no one answers on it.
    QLocalServer::removeServer(path);
    // Has to be set before listen, which creates the socket with these access rights.
    mServer.setSocketOptions(QLocalServer::UserAccessOption);
    return mServer.listen(path);
}

void SingleInstance::OnConnection() {
    while (QLocalSocket* const socket = mServer.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Read first: a launch runs event loops of its own, in which the socket may go.
            std::vector<std::string> links;
            // An incomplete line stays buffered until more data arrives: "a\nb" yields "a" now and
            // "b" once its '\n' has come.
            while (socket->canReadLine()) {
                QByteArray line = socket->readLine();
                line.chop(1);
                if (!line.isEmpty()) {
                    links.push_back(line.toStdString());
                }
            }
            for (std::string const& link : links) {
                if (mReceiver) {
                    mReceiver(link);
                }
            }
        });
    }
}

}  // namespace Launcher
