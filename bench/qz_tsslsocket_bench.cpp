// The TLS socket beside a plain OpenSSL SSL_read/SSL_write loop over loopback: bulk transfer in
// 64 KiB writes and reads, and full handshakes per second. A throw-away CA and server
// certificate are made with the openssl command for the run.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qz_bulk_bench_support.h"
#include "qz_tclass.h"
#include "qz_tsslsocket.h"
#include "qz_tstring.h"

namespace {

// Two pairs of benchmarks compare the TLS socket class with direct OpenSSL calls, for bulk
// transfer and for connection set-up. They all begin with HaveCertificates, whose first call
// initializes the class object and creates the key files, so that cost falls outside the timed
// loops. In both variants a second thread accepts while the benchmark's own thread connects, and
// it is joined before the connection is used or dropped. The bulk runs connect once and then time
// the transfer; the handshake runs make a new connection per iteration on one listener.
constexpr std::uint64_t kBulkBytes = 256ull << 20;
constexpr unsigned int kLoopback = 0x7F000001u;

// Owns a temporary folder with a CA and a server certificate signed by it. Ready() turns true when
// the whole chain of commands succeeded, and the folder lives as long as the object.
class Certificates {
  public:
    Certificates() {
        char folder[] = "/tmp/qz_tls_bench_XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            return;
        }
        mFolder = folder;
        // Shared by the CA and the server key: a P-256 key, stored unencrypted so that nothing
        // asks for a passphrase.
        std::string const key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        // The && chain stops at the first command that fails and leaves mReady false. The CA comes
        // first because the last command signs the server's request with its key.
        mReady =
            Run("openssl req -x509 " + key + " -keyout " + mFolder + "/ca.key -out " + Ca() +
                " -days 2 -subj /CN=BenchRoot -addext basicConstraints=critical,CA:TRUE") &&
            Run("printf 'subjectAltName=DNS:localhost\\n' > " + mFolder + "/ext") &&
            Run("openssl req -new " + key + " -keyout " + Key() + " -out " + mFolder +
                "/s.csr -subj /CN=localhost") &&
            Run("openssl x509 -req -in " + mFolder + "/s.csr -CA " + Ca() + " -CAkey " + mFolder +
                "/ca.key -set_serial 7 -days 2 -extfile " + mFolder + "/ext -out " + Cert());
        // OpenSSL reads these two variables when a context loads its default verify paths, so the
        // test CA is found there. They change the environment of the whole process.
        setenv("SSL_CERT_FILE", Ca().c_str(), 1);
        setenv("SSL_CERT_DIR", mFolder.c_str(), 1);
    }
    ~Certificates() {
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }
    bool Ready() const { return mReady; }
    std::string Ca() const { return mFolder + "/ca.pem"; }
    std::string Cert() const { return mFolder + "/server.pem"; }
    std::string Key() const { return mFolder + "/server.key"; }

  private:
    static bool Run(std::string const& command) {
        // A status of 0 means that the shell ran the command and it succeeded.
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string mFolder;
    bool mReady = false;
};

Certificates& Certs() {
    // Initialized ahead of the certificates and of any socket, because the benchmarks reach the
    // class through this function first.
    static bool const initialised = QZ_TSSLSocket::QZ_ClassObject()->Initialize();
    (void)initialised;
    static Certificates certificates;
    return certificates;
}

// --- ours -------------------------------------------------------------------------------------

struct OurListener {
    QZ_TSSLSocket socket;
    OurListener() {
        // Certificate and key are set before listening, so they are in place for the first
        // connection.
        socket.SetCertificate(QZ_TString(Certs().Cert().c_str()),
                              QZ_TString(Certs().Key().c_str()));
        socket.Bind(0, true, kLoopback).Listen(64);
    }
};

// False (and the benchmark marked skipped) when the certificates could not be made.
bool HaveCertificates(benchmark::State& state) {
    // The return value matters as well as the mark: SkipWithError does not leave the benchmark
    // function, so the callers return on false.
    if (!Certs().Ready()) {
        state.SkipWithError("no certificates");
        return false;
    }
    return true;
}

void BM_TlsBulkSocket(benchmark::State& state) {
    if (!HaveCertificates(state)) {
        return;
    }
    OurListener listener;
    std::unique_ptr<QZ_TSSLSocket> server;
    // Accepting runs on its own thread so that this one can connect and shake hands at the same
    // time. The join below must precede the use of server: it guarantees that the pointer has been
    // written and is visible here.
    std::thread accept([&] { server = listener.socket.AcceptSSL(); });
    QZ_TSSLSocket client;
    client.Connect(QZ_TString("localhost"), listener.socket.Port());
    client.Handshake();
    accept.join();
    qzbench::RunBulk(
        state, kBulkBytes,
        [&](unsigned char const* bytes, std::uint32_t n) {
            client.Write(bytes, n);
            return true;
        },
        [&](unsigned char* buffer, std::uint32_t max) { return server->Read(buffer, 1, max); });
}

void BM_TlsHandshakeSocket(benchmark::State& state) {
    if (!HaveCertificates(state)) {
        return;
    }
    OurListener listener;
    for (auto _ : state) {
        // The accepted socket is not kept, so it is destroyed on the accepting thread. Starting
        // and joining that thread is timed, as it is in PlainPair.
        std::thread accept([&] { listener.socket.AcceptSSL(); });
        QZ_TSSLSocket client;
        client.Connect(QZ_TString("localhost"), listener.socket.Port());
        client.Handshake();
        accept.join();
    }
}

// --- plain OpenSSL ----------------------------------------------------------------------------

int TcpListener(unsigned short& port) {
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 64);
    socklen_t length = sizeof address;
    // The zeroed address asked for port 0, so the system picked one; it is read back here and
    // converted from network byte order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

int TcpConnect(unsigned short port) {
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    address.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

struct PlainContexts {
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    PlainContexts() {
        SSL_CTX_use_certificate_chain_file(server, Certs().Cert().c_str());
        SSL_CTX_use_PrivateKey_file(server, Certs().Key().c_str(), SSL_FILETYPE_PEM);
        // The client trusts the test CA and verifies the server, so the plain handshake includes
        // the work of checking a certificate.
        SSL_CTX_load_verify_locations(client, Certs().Ca().c_str(), nullptr);
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    }
    ~PlainContexts() {
        SSL_CTX_free(server);
        SSL_CTX_free(client);
    }
};

// One TLS connection with both ends in this process. The constructor returns after both handshake
// calls have ended, and the destructor closes both ends.
struct PlainPair {
    SSL* server = nullptr;
    SSL* client = nullptr;
    int serverFd = -1;
    int clientFd = -1;

    PlainPair(PlainContexts& contexts, int listener, unsigned short port) {
        // SSL_accept and SSL_connect wait for each other's messages, so on blocking sockets they
        // need two threads.
        std::thread accept([&] {
            serverFd = accept4(listener, nullptr, nullptr, 0);
            server = SSL_new(contexts.server);
            SSL_set_fd(server, serverFd);
            SSL_accept(server);
        });
        clientFd = TcpConnect(port);
        client = SSL_new(contexts.client);
        SSL_set_tlsext_host_name(client, "localhost");
        // Sets the name that the certificate is checked against; the line above just sends the
        // name to the server.
        SSL_set1_host(client, "localhost");
        // SSL_set_fd does not hand over ownership, which is why the destructor closes the
        // descriptors itself after SSL_free.
        SSL_set_fd(client, clientFd);
        SSL_connect(client);
        accept.join();
    }
    ~PlainPair() {
        // Sends the close notice while the descriptor is still open, and does not wait for the
        // answer.
        SSL_shutdown(client);
        SSL_free(client);
        SSL_free(server);
        close(clientFd);
        close(serverFd);
    }
};

void BM_TlsBulkPlain(benchmark::State& state) {
    if (!HaveCertificates(state)) {
        return;
    }
    PlainContexts contexts;
    unsigned short port = 0;
    int const listener = TcpListener(port);
    {
        PlainPair pair(contexts, listener, port);
        qzbench::RunBulk(
            state, kBulkBytes,
            [&](unsigned char const* bytes, std::uint32_t n) {
                // Without partial-write mode, a positive result on a blocking socket means that
                // all n bytes were written.
                return SSL_write(pair.client, bytes, static_cast<int>(n)) > 0;
            },
            [&](unsigned char* buffer, std::uint32_t max) -> std::uint64_t {
                // Returns data from at most one TLS record, 16 KiB, so a 64 KiB write takes
                // several reads. Errors and the end of the stream become 0.
                int const n = SSL_read(pair.server, buffer, static_cast<int>(max));
                return n > 0 ? static_cast<std::uint64_t>(n) : 0;
            });
    }
    close(listener);
}

void BM_TlsHandshakePlain(benchmark::State& state) {
    if (!HaveCertificates(state)) {
        return;
    }
    PlainContexts contexts;
    unsigned short port = 0;
    int const listener = TcpListener(port);
    for (auto _ : state) {
        // Construction and destruction are both timed: thread, TCP connect, handshake, shutdown
        // and close.
        PlainPair pair(contexts, listener, port);
    }
    close(listener);
}

}  // namespace

BENCHMARK(BM_TlsBulkSocket)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsBulkPlain)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// No fixed count here, so the library chooses the iterations. Wall time is needed because half of
// the handshake runs on the other thread.
BENCHMARK(BM_TlsHandshakeSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TlsHandshakePlain)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
