/*
 * Runs a small TLS server on one thread of its own, answering packed requests as a script
 * dictates. Run accepts a connection and hands it to Serve, which loops over its requests: read
 * the head, read and unpack the body, record, ask the script, pack and write the reply. The next
 * client waits until the current connection is done. Requests() may be called from other threads,
 * so the record is kept under a mutex.
 */
#include "tunnel_server.h"

#include <memory>

#include "qz_eexception.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_ttextstream.h"
#include "peer_support.h"
#include "qzm_wire.h"

namespace corvane::testdouble {

TunnelServer::TunnelServer(std::string const& certificate, std::string const& key, Script script,
                           unsigned short port)
    : mScript(std::move(script)) {
    // The thread starts last, when the listener is already listening, so a client can connect as
    // soon as the constructor returns.
    mListener.SetCertificate(QZ_TString(certificate.c_str()), QZ_TString(key.c_str()));
    mListener.Bind(port, true, QZ_TSocket::kLoopbackAddress).Listen(16);
    mThread = std::thread([this] { Run(); });
}

TunnelServer::~TunnelServer() {
    // The flag has to be set before the join, since the waits in Run and Serve watch it to end the
    // thread.
    mStop = true;
    mThread.join();
}

std::vector<TunnelRequest> TunnelServer::Requests() const {
    std::lock_guard const lock(mMutex);
    return mRequests;
}

void TunnelServer::Run() {
    while (WaitReadable(mListener.FileDescriptor(), mStop)) {
        try {
            std::unique_ptr<QZ_TSSLSocket> connection = mListener.AcceptSSL();
            // Counted after the handshake, so a failed one does not show in Connections().
            ++mConnections;
            Serve(*connection);
            connection->Close();
        } catch (QZ_EException const&) {
            // A failed handshake or a client that went away: take the next connection.
        }
    }
}

void TunnelServer::Serve(QZ_TSSLSocket& connection) {
    connection.SetReadTimeOut(5000);
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    // Bytes the TLS layer has already taken off the socket no longer make the descriptor readable,
    // so Available is asked first.
    while (connection.Available() > 0 || WaitReadable(connection.FileDescriptor(), mStop)) {
        QZ_TTextStream lines(connection);
        TunnelRequest seen;
        std::uint32_t length = 0;
        for (;;) {
            std::string line = lines.ReadLine(64 * 1024).c_str();
            if (line.empty()) {
                break;
            }
            // The name must arrive in exactly this spelling, otherwise length stays 0. The prefix
            // is 16 characters, so "Content-Length: 57" gives 57.
            if (line.rfind("Content-Length: ", 0) == 0) {
                length = static_cast<std::uint32_t>(std::stoul(line.substr(16)));
            }
            seen.head.push_back(std::move(line));
        }
        buffer.Clear();
        buffer.SetSize(length);
        lines.Read(buffer.Data(), length);
        buffer.Seek(0);
        packer = buffer;
        packer >> seen.request;
        {
            std::lock_guard const lock(mMutex);
            mRequests.push_back(seen);
        }
        // Only the server's thread touches mCalls, so it needs no lock, and as a member it counts
        // on across connections.
        TunnelReply const answer = mScript(seen, mCalls++);
        buffer.Clear();
        packer = buffer;
        if (answer.reply.kind == Reply::Kind::kCompressed) {
            QZM_PackCompressedReply(packer, answer.reply.value);
        } else {
            QZM_PackPlainReply(packer, answer.reply.kind != Reply::Kind::kFailure,
                               answer.reply.value);
        }
        // Built after packing, because the length header needs the size of the finished body.
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
        if (answer.length == TunnelReply::Length::kNormal) {
            head += "Content-Length: " + std::to_string(buffer.Size()) + "\r\n";
        } else if (answer.length == TunnelReply::Length::kLowerCase) {
            head += "content-length:" + std::to_string(buffer.Size()) + "\r\n";
        }
        head += "\r\n";
        connection.Write(head.data(), static_cast<std::uint32_t>(head.size()));
        if (answer.length == TunnelReply::Length::kNone) {
            connection.Flush();
            return;  // without a length the body can only end with the connection
        }
        connection.Write(buffer.Data(), buffer.Size());
        connection.Flush();
    }
}

}  // namespace corvane::testdouble
