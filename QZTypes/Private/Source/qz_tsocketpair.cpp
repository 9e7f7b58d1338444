#include "qz_tsocketpair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "qz_exceptions.h"
#include "qz_socketio.h"
#include "qz_tclass.h"
#include "qz_tsocket.h"

namespace {
// The socket family has one source file for the exceptions it sends to peers.
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tsocket";
}  // namespace

void QZ_CreateSocketPair(Socket_TInfo*& first, Socket_TInfo*& second) {
    int descriptors[2] = {-1, -1};
    if (qz_detail::RetryOnEintr(
            [&] { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors); }) != 0) {
        QZ_THROW(QZ_ECouldNotCreateSocket);
    }
    first = qz_detail::NewForeignRecord(descriptors[0]);
    second = qz_detail::NewForeignRecord(descriptors[1]);
}

QZ_IMPLEMENT_CLASS(QZ_TSocketPair, QZ_TObject)

QZ_TSocketPair::QZ_TSocketPair() {
    Socket_TInfo* first = nullptr;
    Socket_TInfo* second = nullptr;
    QZ_CreateSocketPair(first, second);
    // A record not yet adopted by its end is closed here when the other end cannot be made.
    auto dropRecord = [](Socket_TInfo* info) {
        ::close(info->descriptor);
        delete info;
    };
    std::unique_ptr<Socket_TInfo, decltype(dropRecord)> firstHeld(first, dropRecord);
    std::unique_ptr<Socket_TInfo, decltype(dropRecord)> secondHeld(second, dropRecord);
    mEnds[0] = std::make_unique<QZ_TSocket>(firstHeld.get());
    firstHeld.release();
    mEnds[1] = std::make_unique<QZ_TSocket>(secondHeld.get());
    secondHeld.release();
}

QZ_TSocketPair::~QZ_TSocketPair() = default;

QZ_TSocket& QZ_TSocketPair::operator[](int index) {
    return *mEnds[index < 1 ? 0 : 1];
}
