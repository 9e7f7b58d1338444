// A TCP socket with TLS laid over its connection. A client connects as with the plain socket and
// then runs Handshake: the server's chain must lead to a root of the default trust store and the
// certificate must be valid for the name given to Connect (or, for an address, for that
// address). From then on the stream carries plain bytes through TLS.
//
// A server gives the listening socket its certificate chain and key (PEM files) and takes each
// client with AcceptSSL, which runs the server handshake and hands out a TLS socket of its own.
//
// Reads and writes never pass plain bytes over a socket without a TLS connection: before the
// handshake, and after Close or Reset, they throw. Available, Ready and HasFailed count bytes
// that the TLS connection has already decrypted.
#ifndef QZ_TSSLSOCKET_H
#define QZ_TSSLSOCKET_H

#include <memory>

#include "qz_tsocket.h"
#include "qz_tstring.h"
#include "qz_ttime.h"

struct SSLSocket_TInfo;

class QZ_TSSLSocket : public QZ_TSocket {
    QZ_CLASS(QZ_TSSLSocket)

    struct SSLCertificateInfo {
        QZ_TString issuerName;
        QZ_TString subjectName;
        QZ_TTime validFrom;
        QZ_TTime validUntil;
    };

    // The plain socket's hook (SIGPIPE ignored), then the TLS library with its error texts.
    static bool QZ_Initialize();

    QZ_TSSLSocket();
    // Adopts the TLS record (ownership passes); the plain part is a new socket.
    explicit QZ_TSSLSocket(void* record);
    QZ_TSSLSocket(QZ_TSSLSocket const&) = delete;
    QZ_TSSLSocket& operator=(QZ_TSSLSocket const&) = delete;
    // Sends the close notification, then closes as the plain socket does.
    ~QZ_TSSLSocket() override;

    // Through a plain socket reference: ends the TLS connection first, since the descriptor it
    // was made on goes; the socket is then plain until the next Handshake.
    QZ_TSocket& operator=(QZ_TSocket const& other) override;
    // Drops the TLS connection and the server name, then resets the plain socket.
    QZ_TSocket& Reset() override;
    // Notes the name for the server name and the certificate check, then connects.
    bool Connect(QZ_TString const& host, unsigned short port) override;
    // Forgets the name: the certificate is checked for the address.
    bool Connect(unsigned int address, unsigned short port) override;
    // A TLS connection cannot be handed out as a plain socket: use AcceptSSL.
    // QZ_ENoConnectionForAccept.
    QZ_TSocket Accept() override;

    unsigned int RawRead(void* buffer, unsigned int count) override;
    // Never buffered: the bytes go to the TLS connection at once.
    int RawWrite(void const* buffer, unsigned int count) override;
    bool Close() override;
    bool Flush() override;
    std::uint32_t Available() const override;
    bool Ready() const override;
    bool HasFailed() const override;
    unsigned char Read() override;
    QZ_IStream& Read(void* buffer, std::uint32_t count) override;
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override;
    bool Skip(std::uint32_t count) override;

    // The client handshake on the connected socket; nothing when a TLS connection exists.
    // QZ_ESSLHandshakeException with the library's error lines.
    virtual void Handshake();
    // Names and validity of the peer's certificate; empty names and now without one.
    virtual SSLCertificateInfo PeerCertificate() const;

    // The server's certificate chain (leaf first) and private key for AcceptSSL, read at once.
    // QZ_ESSLHandshakeException when a file cannot be read or the key does not fit.
    virtual QZ_TSSLSocket& SetCertificate(QZ_TString const& chainFile, QZ_TString const& keyFile);
    // Accepts one connection on this bound, listening socket and runs the server handshake on
    // it; the listening socket is unchanged. QZ_ENoConnectionForAccept when the accept fails,
    // QZ_ESSLHandshakeException when the handshake does (the connection is closed then).
    virtual std::unique_ptr<QZ_TSSLSocket> AcceptSSL();

    // Whether reads and writes go through a TLS connection.
    bool Secured() const;
    // Client: the name given to the last Connect by name. Server: the name the client asked
    // for. Empty when there is none.
    QZ_TString ServerName() const;

  private:
    QZ_TSSLSocket(Socket_TInfo* plain, SSLSocket_TInfo* tls);
    void DropConnection(bool notifyPeer);

    SSLSocket_TInfo* mTls;
};

#endif
