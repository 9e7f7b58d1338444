/*
 * Plays a scripted peer, so that a test decides what each client call gets back. One thread,
 * started by the constructor, accepts a connection in Run and stays in Serve until it ends, so a
 * second client waits for the first. The lists that tests read from their own thread are guarded
 * by mMutex, and mStop ends both loops.
 */
#include "direct_server.h"

#include <chrono>

#include "qz_eexception.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "peer_support.h"
#include "qzm_wire.h"

namespace corvane::testdouble {

namespace {

constexpr int kReadTimeOutMs = 5000;

}  // namespace

DirectServer::DirectServer(Greeting greeting, Script script, unsigned short port)
    : mGreeting(std::move(greeting)), mScript(std::move(script)) {
    mListener.Bind(port, true, QZ_TSocket::kLoopbackAddress).Listen(16);
    // Read back after binding, because a requested port of 0 is replaced by the one the system
    // picked.
    mPort = mListener.Port();
    mThread = std::thread([this] { Run(); });
}

DirectServer::~DirectServer() {
    // Run leaves its loop only when WaitReadable returns false, so the flag has to be set before
    // the join.
    mStop = true;
    mThread.join();
}

std::vector<QZ_TDict> DirectServer::Requests() const {
    std::lock_guard const lock(mMutex);
    return mRequests;
}

std::vector<std::string> DirectServer::Identifications() const {
    std::lock_guard const lock(mMutex);
    return mIdentifications;
}

void DirectServer::Run() {
    while (WaitReadable(mListener.FileDescriptor(), mStop)) {
        QZ_TSocket connection = mListener.Accept();
        ++mConnections;
        try {
            Serve(connection);
        } catch (QZ_EException const&) {
            // The client went away or sent something broken: take the next connection.
        }
        connection.Close();
    }
}

void DirectServer::Serve(QZ_TSocket& connection) {
    connection.SetReadTimeOut(kReadTimeOutMs);
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZM_WriteGreeting(connection, buffer, packer, QZ_TString(mGreeting.service.c_str()),
                      mGreeting.major, mGreeting.minor);
    while (WaitReadable(connection.FileDescriptor(), mStop)) {
        QZM_ReadDirectFrame(connection, buffer, packer, kQZM_MaxRequestSize);
        QZ_TDict request;
        packer >> request;
        QZ_TAny const& method = request["M"];
        Reply reply;
        // The type is checked before the cast, so a request whose "M" is not text goes to the
        // script. An identification uses up no index: the first other request still gets 0.
        if (method.QZ_Cast("QZ_TString") != nullptr &&
            std::string(static_cast<char const*>(method)) == "SetClientIdentification") {
            std::lock_guard const lock(mMutex);
            mIdentifications.emplace_back(static_cast<char const*>(request["P1"]));
            reply = Reply::Value(QZ_TAny(true));
        } else {
            {
                std::lock_guard const lock(mMutex);
                mRequests.push_back(request);
            }
            // Called with the mutex released, so the script can use Requests() without deadlock.
            reply = mScript(request, mCalls++);
        }
        if (reply.delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        }
        if (reply.kind == Reply::Kind::kRaw) {
            connection.Write(reply.raw.data(), static_cast<std::uint32_t>(reply.raw.size()));
            connection.Flush();
            continue;
        }
        QZM_BeginFrame(buffer, packer);
        if (reply.kind == Reply::Kind::kCompressed) {
            QZM_PackCompressedReply(packer, reply.value);
        } else {
            QZM_PackPlainReply(packer, reply.kind != Reply::Kind::kFailure, reply.value);
        }
        QZM_EndFrame(buffer);
        if (reply.kind == Reply::Kind::kDrop) {
            // Drop(10) on a 40-byte frame sends 10 bytes and Drop() sends none; the minimum keeps
            // a larger count inside the buffer.
            connection.Write(buffer.Data(), std::min(reply.dropAfterBytes, buffer.Size()));
            connection.Flush();
            return;
        }
        QZM_SendBuffer(connection, buffer);
    }
}

}  // namespace corvane::testdouble
