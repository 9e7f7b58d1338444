/*
 * Runs TLS sockets over loopback with certificates made for the tests. In most tests a helper
 * serves one connection on its own thread, while the test thread connects, performs the handshake
 * and checks names, certificate data and bytes. Application data needs a completed handshake on
 * both ends, and what the server thread records may be read only after that thread has finished.
 * The certificates are shared by the whole program, and their root is trusted anew before each
 * test. Further tests cover refused certificates, closing and reuse, and the openssl command as
 * the other end.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "qz_class_setup_test_support.h"
#include "qz_exceptions.h"
#include "qz_socket_test_support.h"
#include "qz_tls_test_support.h"
#include "qz_tsslsocket.h"
#include "qz_tstring.h"
#include "qz_ttextstream.h"

namespace {

using qztest::JoinedThread;
using qztest::SleepMs;
using qztest::TestPki;

::testing::Environment* const kClasses = ::testing::AddGlobalTestEnvironment(
    new qztest::ClassesEnvironment<QZ_TAny, QZ_TString, QZ_TList, QZ_TTime, QZ_TSSLSocket>);

std::string Utf8(QZ_TString const& s) {
    return std::string(s.c_str());
}

void Send(QZ_TSocket& socket, std::string const& text) {
    socket.Write(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Relies on the default mode, in which Read fills the whole count even when the bytes arrive in
// several records. If the connection ends first, Read throws and no partial text is returned.
std::string Receive(QZ_TSocket& socket, std::uint32_t count) {
    std::string text(count, '\0');
    socket.Read(text.data(), count);
    return text;
}

// The certificates are made once per program: the openssl command takes a moment per key.
TestPki& Pki() {
    static TestPki pki;
    return pki;
}

class Tls : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so a test can count on existing
        // certificates and a trusted root.
        if (!Pki().Ready()) {
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        }
        Pki().TrustTestRoot();
    }
};

// A TLS listener on loopback serving one connection with the named certificate on a thread of
// its own. The session gets the accepted socket; a failed server handshake is recorded.
class OneShotServer {
  public:
    using Session = std::function<void(QZ_TSSLSocket&)>;

    // The order matters: certificate, then bind and listen, and the thread last. When the
    // constructor returns, Port is valid and a client can connect even if AcceptSSL has not run
    // yet, because the kernel queues the connection. Port 0 lets the system choose a free one.
    explicit OneShotServer(std::string const& stem, Session session = {}) {
        mListener.SetCertificate(QZ_TString(Pki().Cert(stem).c_str()),
                                 QZ_TString(Pki().Key(stem).c_str()));
        mListener.Bind(0, true, qztest::kLoopback).Listen(4);
        // The session is copied into the thread, since the parameter ends with the constructor.
        // The object itself is captured by pointer and must stay in place while the thread runs.
        mThread = std::make_unique<JoinedThread>([this, session] {
            try {
                // Accepts the connection and performs the server's handshake in one call. The
                // accepted socket lives until the end of the try block, so the client sees the
                // connection close as soon as the session returns.
                auto accepted = mListener.AcceptSSL();
                mServerName = Utf8(accepted->ServerName());
                if (session) {
                    session(*accepted);
                }
            } catch (QZ_EException const& e) {
                // An exception leaving the thread would terminate the program. Exceptions thrown
                // by the session land here as well as failed handshakes.
                mFailure = Utf8(e.QZ_Message());
            }
        });
    }
    ~OneShotServer() { Finish(); }

    unsigned short Port() const { return mListener.Port(); }
    // A second call, such as the destructor's after a test's own, finds the pointer empty and does
    // nothing.
    void Finish() { mThread.reset(); }
    // After Finish.
    std::string const& ServerName() const { return mServerName; }
    // Written by the server thread without a lock, so this too may be read only after Finish.
    std::string const& Failure() const { return mFailure; }

  private:
    QZ_TSSLSocket mListener;
    std::string mServerName;
    std::string mFailure;
    // Declared last, so the listener and both strings exist before the thread can touch them.
    std::unique_ptr<JoinedThread> mThread;
};

// The client end: connected by name (or address when host is empty) and with a read time-out,
// so a broken server cannot hang a test.
void ConnectClient(QZ_TSSLSocket& client, char const* host, unsigned short port) {
    // The two overloads differ in what the handshake later checks: the first passes a numeric
    // address, the second a text that may be a name or an address. A failed assertion leaves only
    // this function.
    if (host[0] == '\0') {
        ASSERT_TRUE(client.Connect(qztest::kLoopback, port));
    } else {
        ASSERT_TRUE(client.Connect(QZ_TString(host), port));
    }
    client.SetReadTimeOut(5000);
}

long long CertificateTime(std::string const& path, bool until) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // The certificate's times are in UTC, so timegm converts them; mktime would shift them by the
    // local time zone. The time pointers belong to the certificate, which is why it is freed only
    // after the conversion.
    std::tm when{};
    ASN1_TIME_to_tm(until ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert), &when);
    X509_free(cert);
    return static_cast<long long>(timegm(&when));
}

// A leaf signed by the test root whose subject holds two common names, the first empty; the
// openssl command refuses to write an empty one, so it is built here.
bool MakeTwoNameLeaf(std::string const& stem) {
    // Returns an untyped pointer because the flag decides between key and certificate; the caller
    // must cast to the matching type. A missing or unreadable file gives null.
    auto load = [](std::string const& path, bool key) -> void* {
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) {
            return nullptr;
        }
        void* item = key ? static_cast<void*>(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr))
                         : static_cast<void*>(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
        return item;
    };
    auto* caKey = static_cast<EVP_PKEY*>(load(Pki().Key("ca"), true));
    auto* caCert = static_cast<X509*>(load(Pki().Cert("ca"), false));
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // If one piece is missing, the building and writing are skipped and control goes straight to
    // the frees at the end, which accept null.
    bool ok = caKey != nullptr && caCert != nullptr && key != nullptr && cert != nullptr;
    if (ok) {
        X509_set_version(cert, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
        // Valid from now for 86400 seconds, one day.
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        // The issuer name must equal the root's subject name, or the client could not link the
        // leaf to the root it trusts.
        X509_set_issuer_name(cert, X509_get_subject_name(caCert));
        X509_NAME* subject = X509_get_subject_name(cert);
        // The entry is created separately with an explicit length of 0, then appended. In the
        // second call, a length of -1 means that the text is measured up to its terminator.
        X509_NAME_ENTRY* empty =
            X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_UTF8STRING,
                                          reinterpret_cast<unsigned char const*>(""), 0);
        // Position -1 appends and keeps the empty name first. The final count of 2 proves that the
        // empty entry was really stored and not dropped.
        ok = empty != nullptr && X509_NAME_add_entry(subject, empty, -1, 0) == 1 &&
             X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                        reinterpret_cast<unsigned char const*>("second"), -1, -1,
                                        0) == 1 &&
             X509_NAME_entry_count(subject) == 2;
        // The subject holds its own copy of the entry, so this one is still ours to free; the same
        // goes for the extension below.
        X509_NAME_ENTRY_free(empty);
        X509V3_CTX context;
        X509V3_set_ctx(&context, caCert, cert, nullptr, nullptr, 0);
        // The client connects to localhost and the handshake checks that name. Neither common name
        // matches it, so the alternative name has to.
        X509_EXTENSION* names =
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost");
        // The signature covers the extension and all the fields above, so signing comes last.
        // Starting with ok keeps an earlier failure from being overwritten.
        ok = ok && names != nullptr && X509_add_ext(cert, names, -1) == 1 &&
             X509_sign(cert, caKey, EVP_sha256()) > 0;
        X509_EXTENSION_free(names);
    }
    if (ok) {
        std::FILE* certOut = std::fopen(Pki().Cert(stem).c_str(), "w");
        std::FILE* keyOut = std::fopen(Pki().Key(stem).c_str(), "w");
        ok = certOut != nullptr && keyOut != nullptr && PEM_write_X509(certOut, cert) == 1 &&
             PEM_write_PrivateKey(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        // Each file is closed on its own, because one may have opened when the other did not.
        if (certOut != nullptr) {
            std::fclose(certOut);
        }
        if (keyOut != nullptr) {
            std::fclose(keyOut);
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(caCert);
    EVP_PKEY_free(caKey);
    return ok;
}

TEST_F(Tls, FirstCommonNameThatIsNotEmpty) {
    // The leaf must be on disk before the server is constructed, which loads certificate and key
    // by this stem.
    ASSERT_TRUE(MakeTwoNameLeaf("twonames"));
    OneShotServer server("twonames", [](QZ_TSSLSocket& peer) { Send(peer, "k"); });
    QZ_TSSLSocket client;
    ConnectClient(client, "localhost", server.Port());
    client.Handshake();
    EXPECT_EQ(Utf8(client.PeerCertificate().subjectName), "second");
    EXPECT_EQ(client.Read(), 'k');
}

TEST_F(Tls, RequestAndResponseOverAVerifiedConnection) {
    // The server answers with the line it received, so the reply proves that data crossed in both
    // directions. ReadLine drops the line end: "GET /x" comes back as "got GET /x" plus a new one.
    OneShotServer server("server", [](QZ_TSSLSocket& peer) {
        QZ_TTextStream lines(peer);
        std::string const request = Utf8(lines.ReadLine());
        Send(peer, "got " + request + "\n");
    });
    QZ_TSSLSocket client;
    ConnectClient(client, "localhost", server.Port());
    client.Handshake();
    EXPECT_TRUE(client.Secured());
    client.Handshake();  // a second handshake does nothing
    EXPECT_TRUE(client.Secured());
    client.SetBuffered(true);
    Send(client, "GET /x\n");  // no Flush: TLS writes are never held back
    std::string reply;
    // Reads one byte at a time and stops at the newline, so it never asks for more than the server
    // sends.
    for (char c = 0; c != '\n';) {
        c = static_cast<char>(client.Read());
        reply += c;
    }
    EXPECT_EQ(reply, "got GET /x\n");
    EXPECT_TRUE(client.Flush());
    // Waits for the server thread, after which its recorded failure and server name can be read.
    server.Finish();
    EXPECT_EQ(server.Failure(), "");
    EXPECT_EQ(server.ServerName(), "localhost") << "the client sent the name";
    EXPECT_EQ(Utf8(client.ServerName()), "localhost");

    QZ_TSSLSocket::SSLCertificateInfo const info = client.PeerCertificate();
    EXPECT_EQ(Utf8(info.subjectName), "localhost");
    EXPECT_EQ(Utf8(info.issuerName), TestPki::kRootName);
    EXPECT_EQ(static_cast<long long>(info.validFrom.Seconds()),
              CertificateTime(Pki().Cert("server"), false));
    EXPECT_EQ(static_cast<long long>(info.validUntil.Seconds()),
              CertificateTime(Pki().Cert("server"), true));

    qztest::LoopbackListener plainListener;
    QZ_TSocket plain;
    ASSERT_TRUE(plain.Connect(qztest::kLoopback, plainListener.Port()));
    // The cast assigns through the plain socket type, replacing the descriptor underneath the TLS
    // object. Session and server name belonged to the old connection and must not outlive it, or
    // the new descriptor would pass for secured.
    static_cast<QZ_TSocket&>(client) = plain;
    EXPECT_FALSE(client.Secured()) << "the TLS connection went with its descriptor";
    EXPECT_EQ(Utf8(client.ServerName()), "");
}

// One refused handshake: the stem picks the server's certificate, the host is what the client
// connects to, and the verdict is a part of the expected error text.
struct RefusalCase {
    char const* name;
    char const* stem;
    char const* host;  // "" connects by address
    char const* verdict;
};

// GoogleTest finds this overload through the parameter's type; without it a failing case would be
// printed as raw bytes.
void PrintTo(RefusalCase const& c, std::ostream* out) {
    *out << c.name;
}

// Inherits the SetUp of Tls, so the root is trusted in each case and the refusal must come from
// the certificate or its names.
class TlsRefusal : public Tls, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TlsRefusal, HandshakeFailsWithTheVerificationError) {
    RefusalCase const& p = GetParam();
    OneShotServer server(p.stem);
    QZ_TSSLSocket client;
    ConnectClient(client, p.host, server.Port());
    try {
        client.Handshake();
        ADD_FAILURE() << "handshake accepted " << p.stem;
    } catch (QZ_ESSLHandshakeException const& e) {
        std::string const message = Utf8(e.QZ_Message());
        // Two checks, the general failure and the specific verdict, so that a handshake refused
        // for some other reason does not pass.
        EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
        EXPECT_NE(message.find(p.verdict), std::string::npos) << message;
    }
    // A refused peer leaves no trace: the socket is not secured and offers no certificate data.
    EXPECT_FALSE(client.Secured());
    EXPECT_TRUE(client.PeerCertificate().subjectName.Empty());
}

// The same certificate without addresses is tried with the address as text and as a number,
// because the two take different Connect overloads. Both must be matched against the addresses in
// the certificate, not its host names.
INSTANTIATE_TEST_SUITE_P(
    Tls, TlsRefusal,
    ::testing::Values(
        RefusalCase{"UntrustedRoot", "untrusted", "localhost", "unable to get local issuer"},
        RefusalCase{"WrongHost", "elsewhere", "localhost", "hostname mismatch"},
        RefusalCase{"Expired", "expired", "localhost", "certificate has expired"},
        RefusalCase{"AddressNotNamed", "dnsonly", "127.0.0.1", "IP address mismatch"},
        RefusalCase{"ConnectByAddressNotNamed", "dnsonly", "", "IP address mismatch"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Tls, AddressLiteralIsCheckedAgainstTheCertificateAddresses) {
    for (char const* host : {"127.0.0.1", ""}) {
        OneShotServer server("server", [](QZ_TSSLSocket& peer) { Send(peer, "ok"); });
        QZ_TSSLSocket client;
        ConnectClient(client, host, server.Port());
        EXPECT_NO_THROW(client.Handshake()) << host;
        EXPECT_EQ(Receive(client, 2), "ok");
        server.Finish();
        EXPECT_EQ(server.ServerName(), "") << "an address is never sent as server name";
    }
}

TEST_F(Tls, RecordsAreJoinedByTheReadMode) {
    // Each round sends two records, of 3 and 5 bytes, with a pause between them so that they
    // arrive apart. The first round is read in the default mode, the second in SingleReceive.
    OneShotServer server("server", [](QZ_TSSLSocket& peer) {
        for (int round = 0; round < 2; ++round) {
            Send(peer, "abc");
            SleepMs(100);
            Send(peer, "defgh");
        }
        // Holds the connection open until the client's final "!", since returning from the session
        // would close it.
        peer.Read();  // until the client is done
    });
    QZ_TSSLSocket client;
    ConnectClient(client, "localhost", server.Port());
    client.Handshake();
    char buffer[8] = {};
    // A maximum of zero returns at once and consumes nothing, so the next read still starts at
    // "a".
    EXPECT_EQ(client.Read(buffer, 0, 8), 0u);
    client.Read(buffer, 8);
    EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
    client.SetMode(QZ_TSocket::SingleReceive);
    // At least 1 and at most 8 bytes are asked for. The read is content with the first record and
    // returns 3, where the default mode would have waited for all 8.
    EXPECT_EQ(client.Read(buffer, 1, 8), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(client.RawRead(buffer, 8), 5u);
    Send(client, "!");
}

TEST_F(Tls, AvailableCountsDecryptedBytes) {
    OneShotServer server("server", [](QZ_TSSLSocket& peer) {
        Send(peer, "0123456789");
        peer.Read();
    });
    QZ_TSSLSocket client;
    ConnectClient(client, "localhost", server.Port());
    client.Handshake();
    EXPECT_EQ(client.Read(), '0');
    // Reading one byte decrypts the whole record of 10, so 9 remain in the TLS layer. Ready has to
    // look there too, because those bytes have left the kernel's buffer and select would not
    // report them.
    EXPECT_EQ(client.Available(), 9u) << "the rest of the record is decrypted and waiting";
    EXPECT_TRUE(client.Ready());
    EXPECT_FALSE(client.HasFailed());
    // Skipping 4 of the 9 passes over "1234" and leaves "56789".
    EXPECT_TRUE(client.Skip(4));
    EXPECT_EQ(Receive(client, 5), "56789");
    EXPECT_EQ(client.Available(), 0u);
    Send(client, "!");
}

TEST_F(Tls, ServerCloseEndsReads) {
    OneShotServer server("server", [](QZ_TSSLSocket& peer) { Send(peer, "z"); });
    QZ_TSSLSocket client;
    ConnectClient(client, "localhost", server.Port());
    client.Handshake();
    // The byte sent before the close is still delivered. Only the read after it, once Finish has
    // seen the server's socket go, finds the end and throws.
    EXPECT_EQ(client.Read(), 'z');
    server.Finish();
    EXPECT_THROW(client.Read(), QZ_ECouldNotReadFromSocket);
}

TEST_F(Tls, CloseAndResetEndTheTlsConnection) {
    // Runs on the server thread: the client's Close must end this read with an exception, not
    // leave it blocked.
    OneShotServer first("server", [](QZ_TSSLSocket& peer) {
        EXPECT_THROW(peer.Read(), QZ_ECouldNotReadFromSocket) << "close notification";
    });
    QZ_TSSLSocket client;
    ConnectClient(client, "localhost", first.Port());
    client.Handshake();
    EXPECT_TRUE(client.Close());
    EXPECT_FALSE(client.Secured());
    EXPECT_TRUE(client.PeerCertificate().subjectName.Empty());
    // Closing again is no error and reports success.
    EXPECT_TRUE(client.Close());
    first.Finish();

    // Reset returns the object to its initial settings, so the same socket can go through a
    // complete second connection.
    client.Reset();
    EXPECT_FALSE(client.Buffered());
    EXPECT_EQ(client.Mode(), QZ_TSocket::Blocking);
    EXPECT_EQ(Utf8(client.ServerName()), "");
    OneShotServer second("server", [](QZ_TSSLSocket& peer) { Send(peer, "again"); });
    ConnectClient(client, "localhost", second.Port());
    client.Handshake();
    EXPECT_EQ(Receive(client, 5), "again");
}

TEST_F(Tls, NoPlainBytesWithoutATlsConnection) {
    QZ_TSSLSocket never;
    // Without a peer the certificate data can still be asked for; the names are empty and nothing
    // is thrown.
    QZ_TSSLSocket::SSLCertificateInfo const none = never.PeerCertificate();
    QZ_TTime const now;
    EXPECT_TRUE(none.subjectName.Empty());
    EXPECT_TRUE(none.issuerName.Empty());
    EXPECT_TRUE(none.validFrom ^ now);
    EXPECT_TRUE(none.validUntil ^ now);
    EXPECT_THROW(never.Handshake(), QZ_ESSLHandshakeException) << "never connected";
    EXPECT_FALSE(never.Secured());

    qztest::LoopbackListener listener;
    QZ_TSSLSocket client;
    ASSERT_TRUE(client.Connect(qztest::kLoopback, listener.Port()));
    // The other end is accepted as a plain socket so the test can see what really crossed the
    // wire. The client is connected but has made no handshake, so its write must throw before a
    // single byte is sent.
    QZ_TSocket plainPeer = listener.Socket().Accept();
    EXPECT_THROW(Send(client, "secret"), QZ_ECouldNotWriteToSocket);
    EXPECT_THROW(client.Read(), QZ_ECouldNotReadFromSocket);
    EXPECT_EQ(plainPeer.Available(), 0u);
}

TEST_F(Tls, ServerSideErrors) {
    QZ_TSSLSocket listener;
    // Binding and listening work before a certificate is set. After the failed attempts below the
    // same listener still takes a valid pair, so a refused certificate does not spoil it.
    listener.Bind(0, true, qztest::kLoopback).Listen(1);
    EXPECT_THROW(listener.Accept(), QZ_ENoConnectionForAccept) << "would drop the TLS";
    EXPECT_THROW(listener.SetCertificate(QZ_TString(Pki().Cert("server").c_str()),
                                         QZ_TString(Pki().Key("elsewhere").c_str())),
                 QZ_ESSLHandshakeException)
        << "key of another certificate";
    EXPECT_THROW(listener.SetCertificate(QZ_TString("/nonexistent.pem"),
                                         QZ_TString(Pki().Key("server").c_str())),
                 QZ_ESSLHandshakeException);
    // Accepting needs a listening socket; without one the error is the same as for an ordinary
    // accept.
    QZ_TSSLSocket unbound;
    EXPECT_THROW(unbound.AcceptSSL(), QZ_ENoConnectionForAccept);

    // A client that speaks no TLS fails the server handshake and is closed.
    listener.SetCertificate(QZ_TString(Pki().Cert("server").c_str()),
                            QZ_TString(Pki().Key("server").c_str()));
    QZ_TSocket plain;
    ASSERT_TRUE(plain.Connect(qztest::kLoopback, listener.Port()));
    // Plain text is not a TLS record, so the server's handshake fails on these first bytes.
    Send(plain, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_THROW(listener.AcceptSSL(), QZ_ESSLHandshakeException);
    plain.SetReadTimeOut(5000);
    char buffer[256];
    bool ended = false;
    try {
        // The server may send a TLS alert before it closes. The loop reads past such bytes, up to
        // 100 times, until a read throws.
        for (int i = 0; i < 100; ++i) {
            plain.Read(buffer, 1, sizeof buffer);
        }
    } catch (QZ_ECouldNotReadFromSocket const&) {
        ended = true;
    }
    EXPECT_TRUE(ended);
}

TEST_F(Tls, BlockingReadSurvivesSignals) {
    // Installed before the storm starts and kept until after it has ended.
    qztest::InterruptingSignal handler;
    OneShotServer server("server", [](QZ_TSSLSocket& peer) {
        SleepMs(200);
        Send(peer, "late");
    });
    QZ_TSSLSocket client;
    ConnectClient(client, "localhost", server.Port());
    client.Handshake();
    std::string got;
    {
        // The handshake is already done, so the signals strike the read alone, which is blocked
        // because the server holds its bytes back for 200 ms. The read must resume after each
        // interruption and still return all four bytes.
        qztest::SignalStorm storm(pthread_self(), 3);
        EXPECT_NO_THROW(got = Receive(client, 4));
    }
    EXPECT_EQ(got, "late");
}

// --- the openssl command on the other end -----------------------------------------------------

unsigned short FreePort() {
    // The system picks an unused port for the probe, whose listener is gone on return, so that the
    // command can bind the same number.
    qztest::LoopbackListener probe;
    return probe.Port();
}

TEST_F(Tls, TalksToTheOpensslServer) {
    unsigned short const port = FreePort();
    std::string const log = Pki().Folder() + "/s_server.log";
    // With -www the command answers a request with a status page over HTTP, and -naccept 1 makes
    // it exit after one connection.
    qztest::ChildProcess server(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
         Pki().Cert("server"), "-key", Pki().Key("server"), "-www", "-naccept", "1"},
        "/dev/null", log);
    ASSERT_TRUE(server.Started());
    QZ_TSSLSocket client;
    bool connected = false;
    // The child needs time to start listening, so connecting is tried up to 500 times, 10 ms
    // apart, about 5 seconds. A failed attempt is followed by Reset to give the next one a fresh
    // socket. The first success must be used, as the server accepts only one connection.
    for (int i = 0; i < 500 && !connected; ++i) {
        connected = client.Connect(QZ_TString("localhost"), port);
        if (!connected) {
            client.Reset();
            SleepMs(10);
        }
    }
    ASSERT_TRUE(connected) << qztest::ReadFile(log);
    client.SetReadTimeOut(5000);
    client.Handshake();
    Send(client, "GET / HTTP/1.0\r\n\r\n");
    QZ_TTextStream lines(client);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(Utf8(lines.ReadLine()).rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_EQ(Utf8(client.PeerCertificate().subjectName), "localhost");
}

TEST_F(Tls, ServesTheOpensslClient) {
    QZ_TSSLSocket listener;
    listener.SetCertificate(QZ_TString(Pki().Cert("server").c_str()),
                            QZ_TString(Pki().Key("server").c_str()));
    // Listening starts before the command does, so unlike the test above no retries are needed.
    listener.Bind(0, true, qztest::kLoopback).Listen(1);
    std::string const input = Pki().Folder() + "/s_client.in";
    std::string const output = Pki().Folder() + "/s_client.out";
    {
        // The stream sits in its own block so that the text is flushed and the file closed before
        // the child opens it as its input.
        std::ofstream in(input);
        in << "hello\n";
    }
    // The command verifies our end: -CAfile gives it the test root, and -verify_return_error makes
    // it abort on a bad certificate instead of merely reporting it. With -quiet it also stays
    // connected after its input ends, so it can still receive the reply.
    qztest::ChildProcess client(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.Port()),
         "-servername", "localhost", "-verify_hostname", "localhost", "-verify_return_error",
         "-CAfile", Pki().Cert("ca"), "-quiet"},
        input, output);
    ASSERT_TRUE(client.Started());
    std::unique_ptr<QZ_TSSLSocket> peer = listener.AcceptSSL();
    peer->SetReadTimeOut(5000);
    EXPECT_EQ(Utf8(peer->ServerName()), "localhost");
    // Six bytes: the five letters and the newline.
    EXPECT_EQ(Receive(*peer, 6), "hello\n");
    Send(*peer, "world\n");
    // The command runs until the connection ends, so without this close the wait below would use
    // up its 10 seconds and fail.
    peer->Close();
    EXPECT_TRUE(client.WaitForExit(std::chrono::milliseconds(10000))) << qztest::ReadFile(output);
    EXPECT_NE(qztest::ReadFile(output).find("world"), std::string::npos)
        << qztest::ReadFile(output);
}

}  // namespace
