/*
 * Adds TLS to the plain socket through OpenSSL. A client connects in the clear and then calls
 * Handshake, which checks the server's certificate; a server sets its certificate once and gets
 * secured connections from AcceptSSL. Both paths end with a connection handle in the TLS record,
 * and that handle marks the socket as secured: without it, reads and writes of at least one byte
 * throw. Reads of every form go through one receive function, writes through RawWrite, and
 * failures become exceptions whose text combines the failed call with OpenSSL's error queue.
 */
#include "qz_tsslsocket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qz_exceptions.h"
#include "qz_socketio.h"
#include "qz_tany.h"
#include "qz_tclass.h"

// The TLS half of a socket, which owns the OpenSSL objects its pointers refer to. The descriptor
// stays with the base class, since SSL_set_fd does not make the handle its owner.
struct SSLSocket_TInfo {
    // Owns its context, which no other connection uses.
    SSL* handle = nullptr;
    // On a connecting socket this is the host passed to Connect, empty when connecting by numeric
    // address. On an accepted one it is the name the client asked for, if it sent one.
    QZ_TString serverName;
    // What a listening socket hands to each accepted connection's context.
    X509* certificate = nullptr;
    // The certificates that follow the server's own in the chain file, in file order.
    STACK_OF(X509) * chain = nullptr;
    EVP_PKEY* key = nullptr;

    SSLSocket_TInfo() = default;
    // A copy would free the same OpenSSL objects twice.
    SSLSocket_TInfo(SSLSocket_TInfo const&) = delete;
    SSLSocket_TInfo& operator=(SSLSocket_TInfo const&) = delete;
    ~SSLSocket_TInfo() {
        // The OpenSSL free functions accept null, so a record that was never filled needs no
        // checks.
        SSL_free(handle);
        X509_free(certificate);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
    }
};

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tsslsocket";

// The library's queued errors of this thread, one line each.
QZ_TString GetSSLError() {
    std::string text;
    char line[256];
    // ERR_get_error removes what it returns, so the queue is empty afterwards and a second call
    // would yield an empty text.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        ERR_error_string_n(code, line, sizeof line);
        text += line;
        text += '\n';
    }
    return QZ_TString(text.c_str());
}

char const* ErrorKind(int kind) {
    switch (kind) {
        case SSL_ERROR_ZERO_RETURN:
            return "the peer closed the TLS connection";
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return "timed out or would block";
        case SSL_ERROR_SYSCALL:
            return "system error";
        case SSL_ERROR_SSL:
            return "protocol error";
        default:
            return "failed";
    }
}

// The message of a failed connect, accept, read or write: one line naming the call and what
// went wrong (with the certificate check's verdict when it failed), then the queued lines.
QZ_TString FailureText(SSL* ssl, int result, char const* call) {
    // Library calls below may change errno. It is saved first for the system error text and put
    // back at the end for whoever handles the exception.
    int const savedErrno = errno;
    // SSL_get_error also looks at the error queue, so it has to run before GetSSLError empties it.
    int const kind = SSL_get_error(ssl, result);
    std::string first = std::string(call) + ": " + ErrorKind(kind);
    long const verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        first +=
            std::string("; certificate verify failed: ") + X509_verify_cert_error_string(verdict);
    }
    // RetryInterrupted sets errno to 0 before each call, so a zero here means that no system call
    // reported an error. A read then gives "SSL_read: system error; the connection ended".
    if (kind == SSL_ERROR_SYSCALL && savedErrno != 0) {
        first += std::string("; ") + std::strerror(savedErrno);
    } else if (kind == SSL_ERROR_SYSCALL) {
        first += "; the connection ended";
    }
    first += '\n';
    QZ_TString text(first.c_str());
    text.Append(GetSSLError());
    errno = savedErrno;
    return text;
}

// A blocking call that a signal interrupted reports "want read/write" with EINTR; it is called
// again with the same arguments, as the library requires. A time-out (EAGAIN) is not retried.
template <class Call>
int RetryInterrupted(SSL* ssl, Call call) {
    for (;;) {
        // Without this, an EINTR left over from earlier work could be taken for an interruption of
        // this call.
        errno = 0;
        int const result = call();
        if (result > 0) {
            return result;
        }
        int const kind = SSL_get_error(ssl, result);
        bool const interrupted = (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE ||
                                  kind == SSL_ERROR_SYSCALL) &&
                                 errno == EINTR;
        if (!interrupted) {
            return result;
        }
        // Entries left by the interrupted attempt would distort what SSL_get_error reports for the
        // next one.
        ERR_clear_error();
    }
}

void ThrowReadFailure(SSL* ssl, int result) {
    QZ_THROW_MSG(QZ_ECouldNotReadFromSocket, FailureText(ssl, result, "SSL_read"));
}

// The one receive path of the TLS socket.
std::uint32_t SSLReadSocket(SSL* ssl, void* buffer, std::uint32_t min, std::uint32_t max,
                            QZ_TSocket::TMode mode) {
    // One unsigned comparison rejects both min == 0 and min > max. Zero wraps to 4294967295, which
    // is at least any max; min 5 with max 4 compares 4 >= 4; min 8 with max 8 compares 7 >= 8 and
    // goes on. It precedes the handle check, so an empty read returns 0 even on an unsecured
    // socket.
    if (min - 1 >= max) {
        return 0;
    }
    if (ssl == nullptr) {
        errno = ENOTCONN;
        QZ_THROW(QZ_ECouldNotReadFromSocket);
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::uint32_t total = 0;
    do {
        // SSL_read takes an int, so one request is capped at its largest value.
        int const want = static_cast<int>(std::min<std::uint32_t>(max - total, 0x7FFFFFFF));
        int const result =
            RetryInterrupted(ssl, [&] { return SSL_read(ssl, bytes + total, want); });
        if (result <= 0) {
            ThrowReadFailure(ssl, result);
        }
        // In blocking mode the loop runs until min is reached but offers all the room up to max.
        // With min 4 and max 10, a first read of 3 bytes leads to a second one for up to 7. In
        // other modes a single read decides, so the total may be below min and callers have to
        // check it.
        total += static_cast<std::uint32_t>(result);
    } while (mode == QZ_TSocket::Blocking && total < min);
    return total;
}

// The first common name of the certificate name that is not empty.
QZ_TString GetCommonName(X509_NAME* name) {
    QZ_TString result;
    int position = -1;
    while (result.Empty()) {
        // The search continues after the given position, so -1 starts at the first entry and an
        // empty name leads on to the next. A negative result means there is none left, and the
        // text stays empty.
        position = X509_NAME_get_index_by_NID(name, NID_commonName, position);
        if (position < 0) {
            break;
        }
        unsigned char* utf8 = nullptr;
        int const length = ASN1_STRING_to_UTF8(
            &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, position)));
        // A negative length means that nothing was allocated, so there is no buffer to free before
        // throwing.
        if (length < 0) {
            QZ_THROW_DATA(QZ_EIllegalUTF8Character, "UTF8 conversion error", length);
        }
        result = QZ_TString(reinterpret_cast<char const*>(utf8), static_cast<unsigned int>(length));
        OPENSSL_free(utf8);
    }
    return result;
}

// Seconds from 1970-01-01 00:00:00 UTC to the certificate time.
QZ_TTime ToTime(ASN1_TIME const* when) {
    ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
    int days = 0;
    int seconds = 0;
    ASN1_TIME_diff(&days, &seconds, epoch, when);
    ASN1_TIME_free(epoch);
    // The product is formed in long long because 30000 days are 2592000000 seconds, too many for a
    // 32-bit int. A difference of 2 days and 10 seconds gives 172810.
    return QZ_TTime(static_cast<std::time_t>(static_cast<long long>(days) * 86400 + seconds));
}

// Recognises IPv4 text only; Handshake treats other non-empty text as a host name.
bool IsAddressLiteral(char const* name) {
    in_addr address{};
    return inet_pton(AF_INET, name, &address) == 1;
}

// Does not return, so callers must release what they hold before the call.
[[noreturn]] void ThrowHandshake(QZ_TString const& message) {
    QZ_THROW_MSG(QZ_ESSLHandshakeException, message);
}

// A context for the general TLS method, and a connection on it that owns it.
SSL* NewConnection(SSL_CTX* context) {
    // SSL_new takes its own reference to the context, and the caller's is dropped right after. If
    // SSL_new fails, that frees the context, so callers must not touch it again in either case.
    SSL* ssl = SSL_new(context);
    SSL_CTX_free(context);  // the connection holds the context from here on
    if (ssl == nullptr) {
        ThrowHandshake(GetSSLError());
    }
    // On a blocking descriptor, a read then carries on past records without application data
    // instead of returning early with "want read".
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    return ssl;
}

SSL_CTX* NewContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr) {
        ThrowHandshake(GetSSLError());
    }
    return context;
}

}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(QZ_TSSLSocket, QZ_TSocket)

bool QZ_TSSLSocket::QZ_Initialize() {
    if (!QZ_TSocket::QZ_Initialize()) {
        return false;
    }
    // The second call loads the error strings, which give the queued errors readable texts.
    return OPENSSL_init_ssl(0, nullptr) == 1 &&
           OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr) == 1;
}

QZ_TSSLSocket::QZ_TSSLSocket() : mTls(new SSLSocket_TInfo) {}

// Takes over the record, which the destructor deletes.
QZ_TSSLSocket::QZ_TSSLSocket(void* record) : mTls(static_cast<SSLSocket_TInfo*>(record)) {}

QZ_TSSLSocket::QZ_TSSLSocket(Socket_TInfo* plain, SSLSocket_TInfo* tls)
    : QZ_TSocket(plain), mTls(tls) {}

QZ_TSSLSocket::~QZ_TSSLSocket() {
    // Must come before the delete, as it uses the record, and runs while the base class still has
    // its descriptor for the closing message.
    DropConnection(true);
    delete mTls;
}

// Ends the TLS session but leaves the descriptor open. Pass false once the descriptor has been
// closed, because SSL_shutdown would write to it. Without a handle nothing happens, so repeated
// calls do no harm.
void QZ_TSSLSocket::DropConnection(bool notifyPeer) {
    if (mTls->handle == nullptr) {
        return;
    }
    if (notifyPeer && FileDescriptor() >= 0) {
        SSL_shutdown(mTls->handle);
    }
    SSL_free(mTls->handle);
    mTls->handle = nullptr;
    // Errors queued by the shutdown would otherwise turn up in the message of a later, unrelated
    // failure.
    ERR_clear_error();
}

// The session and server name belong to the old connection, so both go before the base class takes
// the new one. A certificate set for accepting stays, and self-assignment keeps the session.
QZ_TSocket& QZ_TSSLSocket::operator=(QZ_TSocket const& other) {
    if (&other != this) {
        DropConnection(true);
        mTls->serverName = QZ_TString();
        QZ_TSocket::operator=(other);
    }
    return *this;
}

QZ_TSocket& QZ_TSSLSocket::Reset() {
    DropConnection(true);
    mTls->serverName = QZ_TString();
    return QZ_TSocket::Reset();
}

// Only records the name and makes the plain connection; Handshake later uses the name for the
// certificate check.
bool QZ_TSSLSocket::Connect(QZ_TString const& host, unsigned short port) {
    mTls->serverName = host;
    return QZ_TSocket::Connect(host, port);
}

bool QZ_TSSLSocket::Connect(unsigned int address, unsigned short port) {
    mTls->serverName = QZ_TString();
    return QZ_TSocket::Connect(address, port);
}

// The return type is a plain socket, which has no place for a TLS session, so this override always
// throws and names the call to use.
QZ_TSocket QZ_TSSLSocket::Accept() {
    errno = 0;
    QZ_THROW_MSG(QZ_ENoConnectionForAccept,
                 "QZ_ENoConnectionForAccept: a TLS connection is accepted with AcceptSSL");
}

// --- handshakes -------------------------------------------------------------------------------

void QZ_TSSLSocket::Handshake() {
    if (mTls->handle != nullptr) {
        return;
    }
    // Starts with an empty queue, so that a failure message holds only errors of this handshake.
    ERR_clear_error();
    SSL_CTX* context = NewContext();
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        SSL_CTX_free(context);
        ThrowHandshake(GetSSLError());
    }
    // With peer verification on, SSL_connect fails when the server's certificate does not lead to
    // one of the system's default authorities.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = NewConnection(context);

    // A name is sent as the server name and checked against the certificate's names; an address
    // literal (or a connection made by address) is checked against the certificate's addresses
    // and sends no server name, which must not be an address.
    bool configured = true;
    char const* name = mTls->serverName.c_str();
    if (!mTls->serverName.Empty() && !IsAddressLiteral(name)) {
        // The expected name has to be set before SSL_connect, as the check is part of the
        // handshake.
        configured = SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
    } else {
        std::string address = name;
        if (mTls->serverName.Empty()) {
            in_addr peer{};
            peer.s_addr = htonl(RemoteHost());
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer, text, sizeof text);
            address = text;
        }
        configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) == 1;
    }
    if (!configured || SSL_set_fd(ssl, FileDescriptor()) != 1) {
        SSL_free(ssl);
        ThrowHandshake(GetSSLError());
    }
    int const result = RetryInterrupted(ssl, [&] { return SSL_connect(ssl); });
    if (result < 1) {
        // The message needs the handle and the queued errors, so it is built before the handle is
        // freed.
        QZ_TString const message = FailureText(ssl, result, "SSL_connect");
        SSL_free(ssl);
        ThrowHandshake(message);
    }
    // Stored only after success, so a failed handshake leaves the socket unsecured.
    mTls->handle = ssl;
}

// Reads the server's own certificate first and the rest of the chain after it, then the matching
// private key. The stored set is replaced only when everything has loaded, so a failure keeps the
// previous one in use.
QZ_TSSLSocket& QZ_TSSLSocket::SetCertificate(QZ_TString const& chainFile,
                                             QZ_TString const& keyFile) {
    ERR_clear_error();
    // Closes the file, if there is one, and throws, so code after a call to it is not reached.
    auto fail = [](std::FILE* file) {
        if (file != nullptr) {
            std::fclose(file);
        }
        ThrowHandshake(GetSSLError());
    };
    std::FILE* chain = std::fopen(chainFile.c_str(), "r");
    if (chain == nullptr) {
        fail(chain);
    }
    X509* leaf = PEM_read_X509(chain, nullptr, nullptr, nullptr);
    if (leaf == nullptr) {
        fail(chain);
    }
    STACK_OF(X509)* rest = sk_X509_new_null();
    while (X509* next = PEM_read_X509(chain, nullptr, nullptr, nullptr)) {
        sk_X509_push(rest, next);
    }
    std::fclose(chain);
    ERR_clear_error();  // the end of the file is reported as an error
    std::FILE* keyIn = std::fopen(keyFile.c_str(), "r");
    EVP_PKEY* key = keyIn ? PEM_read_PrivateKey(keyIn, nullptr, nullptr, nullptr) : nullptr;
    if (keyIn != nullptr) {
        std::fclose(keyIn);
    }
    // The key has to belong to the first certificate in the file, not to a later one.
    if (key == nullptr || X509_check_private_key(leaf, key) != 1) {
        X509_free(leaf);
        sk_X509_pop_free(rest, X509_free);
        EVP_PKEY_free(key);
        fail(nullptr);
    }
    X509_free(mTls->certificate);
    sk_X509_pop_free(mTls->chain, X509_free);
    EVP_PKEY_free(mTls->key);
    mTls->certificate = leaf;
    mTls->chain = rest;
    mTls->key = key;
    return *this;
}

std::unique_ptr<QZ_TSSLSocket> QZ_TSSLSocket::AcceptSSL() {
    Socket_TInfo* plain = AcceptRecord();
    // The accepted connection is a socket from here on, so every failure below closes it.
    auto accepted = std::unique_ptr<QZ_TSSLSocket>(new QZ_TSSLSocket(plain, new SSLSocket_TInfo));
    ERR_clear_error();
    if (mTls->certificate == nullptr) {
        ThrowHandshake(QZ_TString("SSL_accept: no server certificate was set\n"));
    }
    SSL_CTX* context = NewContext();
    // The context takes its own references here and in add1 below, so the listening socket keeps
    // its certificate and key for further connections.
    bool const loaded = SSL_CTX_use_certificate(context, mTls->certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(context, mTls->key) == 1;
    bool chained = loaded;
    for (int i = 0; chained && i < sk_X509_num(mTls->chain); ++i) {
        chained = SSL_CTX_add1_chain_cert(context, sk_X509_value(mTls->chain, i)) == 1;
    }
    if (!chained) {
        SSL_CTX_free(context);
        ThrowHandshake(GetSSLError());
    }
    SSL* ssl = NewConnection(context);
    if (SSL_set_fd(ssl, accepted->FileDescriptor()) != 1) {
        SSL_free(ssl);
        ThrowHandshake(GetSSLError());
    }
    int const result = RetryInterrupted(ssl, [&] { return SSL_accept(ssl); });
    if (result < 1) {
        QZ_TString const message = FailureText(ssl, result, "SSL_accept");
        SSL_free(ssl);
        ThrowHandshake(message);
    }
    accepted->mTls->handle = ssl;
    // The name is known only now, because the client sends it during the handshake.
    if (char const* asked = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
        accepted->mTls->serverName = QZ_TString(asked);
    }
    return accepted;
}

// --- state ------------------------------------------------------------------------------------

bool QZ_TSSLSocket::Secured() const {
    return mTls->handle != nullptr;
}

QZ_TString QZ_TSSLSocket::ServerName() const {
    return mTls->serverName;
}

QZ_TSSLSocket::SSLCertificateInfo QZ_TSSLSocket::PeerCertificate() const {
    SSLCertificateInfo info;
    // The get1 form returns a reference of our own, which has to be freed on both the normal and
    // the throwing path.
    X509* peer = mTls->handle ? SSL_get1_peer_certificate(mTls->handle) : nullptr;
    if (peer == nullptr) {
        return info;
    }
    try {
        // The name belongs to the certificate, so it must be read before the certificate is freed.
        info.subjectName = GetCommonName(X509_get_subject_name(peer));
        info.issuerName = GetCommonName(X509_get_issuer_name(peer));
        info.validFrom = ToTime(X509_get0_notBefore(peer));
        info.validUntil = ToTime(X509_get0_notAfter(peer));
    } catch (...) {
        X509_free(peer);
        throw;
    }
    X509_free(peer);
    return info;
}

// Decrypted bytes are what a reader can take without waiting; encrypted bytes on the
// descriptor may still be a partial record or the library's own messages.
std::uint32_t QZ_TSSLSocket::Available() const {
    if (mTls->handle == nullptr) {
        return QZ_TSocket::Available();
    }
    int const pending = SSL_pending(mTls->handle);
    return pending > 0 ? static_cast<std::uint32_t>(pending) : 0;
}

bool QZ_TSSLSocket::Ready() const {
    if (mTls->handle == nullptr) {
        return QZ_TSocket::Ready();
    }
    // Bytes the library has already taken off the descriptor no longer show there, so its buffers
    // are asked first. SSL_has_pending also counts data not yet decrypted, so true does not
    // promise that Available is above 0.
    return SSL_pending(mTls->handle) > 0 || SSL_has_pending(mTls->handle) == 1 ||
           QZ_TSocket::Ready();
}

bool QZ_TSSLSocket::HasFailed() const {
    // Decrypted bytes can still be read after the connection has failed, so the failure is held
    // back until they are taken.
    if (mTls->handle != nullptr && SSL_pending(mTls->handle) > 0) {
        return false;
    }
    return QZ_TSocket::HasFailed();
}

bool QZ_TSSLSocket::Close() {
    // The closing message has to go out before the base class closes the descriptor. The handle is
    // then dropped without a second message.
    if (mTls->handle != nullptr && FileDescriptor() >= 0) {
        SSL_shutdown(mTls->handle);
    }
    bool const closed = QZ_TSocket::Close();
    DropConnection(false);
    return closed;
}

// This class keeps no output of its own: RawWrite passes its data to SSL_write at once.
bool QZ_TSSLSocket::Flush() {
    return true;
}

// --- stream operations ------------------------------------------------------------------------

unsigned int QZ_TSSLSocket::RawRead(void* buffer, unsigned int count) {
    return SSLReadSocket(mTls->handle, buffer, count, count, Mode());
}

int QZ_TSSLSocket::RawWrite(void const* buffer, unsigned int count) {
    // Returns before SSL_write, whose behaviour for zero bytes is undefined.
    if (count == 0) {
        return 0;
    }
    SSL* ssl = mTls->handle;
    if (ssl == nullptr) {
        errno = ENOTCONN;
        QZ_THROW(QZ_ECouldNotWriteToSocket);
    }
    // SSL_write takes an int, so a larger count is cut and the return value tells the caller how
    // much was taken.
    int const want = static_cast<int>(std::min<unsigned int>(count, 0x7FFFFFFF));
    int const result = RetryInterrupted(ssl, [&] { return SSL_write(ssl, buffer, want); });
    if (result <= 0) {
        QZ_THROW_MSG(QZ_ECouldNotWriteToSocket, FailureText(ssl, result, "SSL_write"));
    }
    return result;
}

unsigned char QZ_TSSLSocket::Read() {
    unsigned char byte = 0;
    if (SSLReadSocket(mTls->handle, &byte, 1, 1, Mode()) != 1) {
        QZ_THROW(QZ_ECouldNotReadFromSocket);
    }
    return byte;
}

QZ_IStream& QZ_TSSLSocket::Read(void* buffer, std::uint32_t count) {
    // Outside blocking mode the receive path may return fewer bytes than asked, which counts as a
    // failure here. A count of 0 gives 0 and passes.
    if (SSLReadSocket(mTls->handle, buffer, count, count, Mode()) != count) {
        QZ_THROW(QZ_ECouldNotReadFromSocket);
    }
    return *this;
}

// Passes when min is 0 without reading anything, even if max is larger. With min above max the
// receive path returns 0, so this throws.
std::uint32_t QZ_TSSLSocket::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    std::uint32_t const count = SSLReadSocket(mTls->handle, buffer, min, max, Mode());
    if (count < min) {
        QZ_THROW(QZ_ECouldNotReadFromSocket);
    }
    return count;
}

bool QZ_TSSLSocket::Skip(std::uint32_t count) {
    // Skipped bytes have to be decrypted like others to keep the TLS stream in step, so they are
    // read into scratch space through the receive path and not taken from the descriptor.
    return qz_detail::SkipThrough(count, [this](void* scratch, std::uint32_t n) {
        return SSLReadSocket(mTls->handle, scratch, n, n, Mode());
    });
}
