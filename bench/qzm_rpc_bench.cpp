// Round trips of the messaging client on loopback, over the direct transport and over the
// tunnel, each beside a raw Asio client and echo server with the same framing answering with a
// prepared reply of the same size: the limit for the transport. Direct: a 4-byte big-endian
// length and the body, over TCP. Tunnel: the same HTTP request and response bytes, over TLS.
// The client also runs against those raw echo servers (the EchoPeer rows), which shows its own
// cost apart from the scripted servers of the test double, and against the real messaging
// server (BM_ClientServer), the whole call of the product. With gRPC installed, a gRPC unary
// call with the same payloads over plain TCP stands beside them. Reply sizes: a small call, 1 MiB
// and 20 MiB. Counters p50_us and p99_us give the spread of single calls. The process runs in a
// private network namespace, as the tunnel's port is fixed (443).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef QZ_HAVE_GRPC
#include <grpcpp/grpcpp.h>

#include "qzm_rpc_bench.grpc.pb.h"
#endif

#include "cvt_httpsserver.h"
#include "cvt_testpki.h"
#include "direct_server.h"
#include "peer_support.h"
#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qzm_init.h"
#include "qzm_tclient.h"
#include "qzm_tserver.h"
#include "qzm_wire.h"
#include "server_thread.h"
#include "tunnel_route.h"

namespace {

using boost::asio::ip::tcp;
using corvane::testdouble::DirectServer;
using corvane::testdouble::Reply;
using corvane::testdouble::ServerThread;
using corvane::testdouble::TunnelReply;
using corvane::testdouble::TunnelRequest;
using corvane::testdouble::TunnelRoute;
namespace ssl = boost::asio::ssl;

bool gPrivateNetwork = false;
std::unique_ptr<CorvaneTest::TestPki> gPki;

// UTF-16 in the packed form: characters = bytes / 2.
QZ_TAny ReplyOfSize(std::size_t bytes) {
    if (bytes < 64) {
        return QZ_TAny(1);
    }
    return QZ_TAny(QZ_TString(std::string(bytes / 2, 'r').c_str()));
}

std::string ReplyFrame(QZ_TAny const& value) {
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZM_BeginFrame(buffer, packer);
    QZM_PackPlainReply(packer, true, value);
    QZM_EndFrame(buffer);
    return std::string(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) {
        return;
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <class Call>
void Timed(benchmark::State& state, Call&& call) {
    std::vector<double> us;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        call();
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    Percentiles(state, us);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Times the benchmark's call, a small argument to "bench.call", made by the client.
void TimeCalls(benchmark::State& state, QZM_TClient& client) {
    QZ_TString const method("bench.call");
    QZ_TAny const argument(7);
    Timed(state, [&] { benchmark::DoNotOptimize(client.RPC(method, argument)); });
}

// Times the benchmark's call made by a client that tunnels to the local tunnel port.
void TimeTunnelCalls(benchmark::State& state) {
    QZM_TClient::SetDefaultTunneling(true);
    QZM_TClient client(QZ_TString("localhost"), QZM_TClient::kTunnelPort);
    QZM_TClient::SetDefaultTunneling(false);
    TimeCalls(state, client);
}

void BM_ClientDirect(benchmark::State& state) {
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    QZ_TAny const value = ReplyOfSize(static_cast<std::size_t>(state.range(0)));
    DirectServer server({}, [&value](QZ_TDict const&, int) { return Reply::Value(value); });
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    TimeCalls(state, client);
}

// The client against the real messaging server (QZM_TServer, its event loop on a thread of its
// own, the call answered on the I/O thread by a handler with the prepared value): the rows of a
// whole call, where BM_ClientDirect times the scripted server of the test double (which polls,
// keeps every request and copies its reply) and BM_ClientDirectEchoPeer the client alone. The
// server takes a port from the fixed search range, so the row needs the private network.
void BM_ClientServer(benchmark::State& state) {
    if (!gPrivateNetwork) {
        state.SkipWithError("no private network namespace for the server's port range");
        return;
    }
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    QZ_TAny const value = ReplyOfSize(static_cast<std::size_t>(state.range(0)));
    QZM_TServer server(0, true);
    server.SetTimeOut(0);
    server.RegisterHandler(
        QZ_TString("bench.call"), [&value](QZ_TDict const&, QZ_TAny& result) { result = value; },
        false);
    ServerThread const loop(server);
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    TimeCalls(state, client);
}

// Sends the greeting frame, if any, then reads each request frame and answers with the prepared
// reply frame.
void EchoServe(tcp::acceptor& acceptor, std::string const& reply,
               std::string const& greeting = {}) {
    tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    std::vector<char> body;
    boost::system::error_code error;
    boost::asio::write(socket, boost::asio::buffer(greeting), error);
    for (;;) {
        unsigned char length[4];
        boost::asio::read(socket, boost::asio::buffer(length), error);
        if (error) {
            return;
        }
        body.resize((std::size_t{length[0]} << 24) | (length[1] << 16) | (length[2] << 8) |
                    length[3]);
        boost::asio::read(socket, boost::asio::buffer(body), error);
        boost::asio::write(socket, boost::asio::buffer(reply), error);
        if (error) {
            return;
        }
    }
}

// The request the clients send: method "bench.call", one argument 7.
QZ_TDict BenchRequest() {
    QZ_TDict request;
    request.Add("M", QZ_TAny(QZ_TString("bench.call")));
    request.Add("P1", QZ_TAny(7));
    return request;
}

void BM_RawAsioEcho(benchmark::State& state) {
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    std::string const reply = ReplyFrame(ReplyOfSize(static_cast<std::size_t>(state.range(0))));
    // The same request bytes the client sends.
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZM_BeginFrame(buffer, packer);
    packer << BenchRequest();
    QZM_EndFrame(buffer);
    std::string const frame(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());

    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::thread server([&] { EchoServe(acceptor, reply); });
    {
        tcp::socket socket(io);
        socket.connect(acceptor.local_endpoint());
        socket.set_option(tcp::no_delay(true));
        std::vector<char> in;
        Timed(state, [&] {
            boost::asio::write(socket, boost::asio::buffer(frame));
            unsigned char length[4];
            boost::asio::read(socket, boost::asio::buffer(length));
            in.resize((std::size_t{length[0]} << 24) | (length[1] << 16) | (length[2] << 8) |
                      length[3]);
            boost::asio::read(socket, boost::asio::buffer(in));
            benchmark::DoNotOptimize(in.data());
        });
    }
    server.join();
}

bool TunnelReady(benchmark::State& state) {
    if (!gPrivateNetwork || !gPki) {
        state.SkipWithError(!gPrivateNetwork ? "no private network namespace for port 443"
                                             : "the test certificates could not be made");
        return false;
    }
    return true;
}

void BM_ClientTunnel(benchmark::State& state) {
    if (!TunnelReady(state)) {
        return;
    }
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    QZ_TAny const value = ReplyOfSize(static_cast<std::size_t>(state.range(0)));
    CorvaneTest::HttpsServer server(*gPki, CorvaneTest::TestPki::Leaf::Good, "127.0.0.1",
                                    QZM_TClient::kTunnelPort);
    TunnelRoute const route(server, [&value](TunnelRequest const&, int) {
        return TunnelReply{200, TunnelReply::Length::kNormal, Reply::Value(value)};
    });
    TimeTunnelCalls(state);
}

using TlsStream = ssl::stream<tcp::socket>;

// The length of an HTTP message whose head ends at headEnd (after the empty line) in text.
std::size_t ContentLength(std::string const& text, std::size_t headEnd) {
    auto const at = text.find("Content-Length: ");
    if (at == std::string::npos || at > headEnd) {
        throw std::runtime_error("echo: a message without Content-Length");
    }
    return std::stoul(text.substr(at + 16));
}

// Reads one HTTP message (head and Content-Length body) into text.
void ReadMessage(TlsStream& stream, std::string& text) {
    text.clear();
    std::size_t const headEnd =
        boost::asio::read_until(stream, boost::asio::dynamic_buffer(text), "\r\n\r\n");
    std::size_t const whole = headEnd + ContentLength(text, headEnd);
    if (text.size() < whole) {
        std::size_t const held = text.size();
        text.resize(whole);
        boost::asio::read(stream, boost::asio::buffer(text.data() + held, whole - held));
    }
}

void TlsEchoServe(tcp::acceptor& acceptor, ssl::context& tls, std::string const& response) {
    TlsStream stream(acceptor.get_executor(), tls);
    acceptor.accept(stream.next_layer());
    stream.next_layer().set_option(tcp::no_delay(true));
    stream.handshake(ssl::stream_base::server);
    std::string request;
    try {
        for (;;) {
            ReadMessage(stream, request);
            boost::asio::write(stream, boost::asio::buffer(response));
        }
    } catch (boost::system::system_error const&) {
        // The client is done.
    }
}

// The bytes of one tunnelled call: the request as the client sends it, the route's response.
struct TunnelBytes {
    std::string request;
    std::string response;
};

TunnelBytes TunnelCall(std::size_t replySize) {
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    packer << BenchRequest();
    QZM_TunnelHead head;
    head.host = QZ_TString("localhost");
    head.timeOut = QZM_TClient::kDefaultTimeOut;
    return {QZM_BuildTunnelHead(head, buffer.Size()) +
                std::string(reinterpret_cast<char const*>(buffer.Data()), buffer.Size()),
            corvane::testdouble::TunnelResponse(TunnelReply{200, TunnelReply::Length::kNormal,
                                                            Reply::Value(ReplyOfSize(replySize))})};
}

ssl::context ServerTls() {
    auto const& files = gPki->LeafFiles(CorvaneTest::TestPki::Leaf::Good);
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain_file(files.certificate.string());
    tls.use_private_key_file(files.key.string(), ssl::context::pem);
    return tls;
}

void BM_RawAsioTlsEcho(benchmark::State& state) {
    if (!gPki) {
        state.SkipWithError("the test certificates could not be made");
        return;
    }
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    TunnelBytes const bytes = TunnelCall(static_cast<std::size_t>(state.range(0)));
    ssl::context serverTls = ServerTls();
    ssl::context clientTls(ssl::context::tls_client);
    clientTls.load_verify_file(gPki->CaFile().string());
    clientTls.set_verify_mode(ssl::verify_peer);

    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::thread server([&] { TlsEchoServe(acceptor, serverTls, bytes.response); });
    {
        TlsStream stream(io, clientTls);
        stream.set_verify_callback(ssl::host_name_verification("localhost"));
        stream.next_layer().connect(acceptor.local_endpoint());
        stream.next_layer().set_option(tcp::no_delay(true));
        stream.handshake(ssl::stream_base::client);
        std::string in;
        Timed(state, [&] {
            boost::asio::write(stream, boost::asio::buffer(bytes.request));
            ReadMessage(stream, in);
            benchmark::DoNotOptimize(in.data());
        });
        boost::system::error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
    server.join();
}

// The tunnelled client against the raw TLS echo server on the tunnel's port: the client's own
// cost, without the HTTPS test double's parsing, unpacking, packing and recording.
void BM_ClientTunnelEchoPeer(benchmark::State& state) {
    if (!TunnelReady(state)) {
        return;
    }
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    TunnelBytes const bytes = TunnelCall(static_cast<std::size_t>(state.range(0)));
    ssl::context serverTls = ServerTls();
    boost::asio::io_context io;
    tcp::acceptor acceptor(
        io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), QZM_TClient::kTunnelPort));
    std::thread server([&] { TlsEchoServe(acceptor, serverTls, bytes.response); });
    TimeTunnelCalls(state);
    server.join();
}

#ifdef QZ_HAVE_GRPC
// Answers every call with the prepared payload.
class EchoService final : public qzmbench::Echo::Service {
  public:
    explicit EchoService(std::string reply) : mReply(std::move(reply)) {}
    grpc::Status Call(grpc::ServerContext*, qzmbench::Payload const*,
                      qzmbench::Payload* reply) override {
        reply->set_data(mReply);
        return grpc::Status::OK;
    }

  private:
    std::string mReply;
};

void BM_GrpcUnary(benchmark::State& state) {
    // The request carries as many bytes as the messaging client's.
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    packer << BenchRequest();
    qzmbench::Payload request;
    request.set_data(std::string(buffer.Size(), 'q'));
    EchoService service(std::string(static_cast<std::size_t>(state.range(0)), 'r'));

    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> const server = builder.BuildAndStart();
    if (!server || port == 0) {
        state.SkipWithError("the gRPC server did not start");
        return;
    }
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(-1);
    auto const channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                   grpc::InsecureChannelCredentials(), arguments);
    auto const stub = qzmbench::Echo::NewStub(channel);
    Timed(state, [&] {
        grpc::ClientContext context;
        qzmbench::Payload reply;
        grpc::Status const status = stub->Call(&context, request, &reply);
        if (!status.ok()) {
            state.SkipWithError(status.error_message().c_str());
        }
        benchmark::DoNotOptimize(reply.data().data());
    });
    server->Shutdown();
}
#endif

// The messaging client against the raw echo server (which greets first): the client's own
// cost, without the scripted server's unpacking, packing and recording.
void BM_ClientDirectEchoPeer(benchmark::State& state) {
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    std::string const reply = ReplyFrame(ReplyOfSize(static_cast<std::size_t>(state.range(0))));
    QZ_TMemoryStream greeting;
    QZ_TMemoryStream scratch;
    QZ_TDataStream packer(scratch);
    QZM_WriteGreeting(greeting, scratch, packer, QZ_TString(), kQZM_ProtocolMajor, 0);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::thread server([&] {
        EchoServe(acceptor, reply,
                  std::string(reinterpret_cast<char const*>(greeting.Data()), greeting.Size()));
    });
    {
        QZM_TClient client(QZ_TString("127.0.0.1"), acceptor.local_endpoint().port());
        TimeCalls(state, client);
    }
    server.join();
}

constexpr std::int64_t kSmall = 16;
constexpr std::int64_t kMiB = 1 << 20;

BENCHMARK(BM_ClientServer)->Arg(kSmall)->Arg(kMiB)->Arg(20 * kMiB)->UseRealTime();
BENCHMARK(BM_ClientDirect)->Arg(kSmall)->Arg(kMiB)->Arg(20 * kMiB)->UseRealTime();
BENCHMARK(BM_ClientDirectEchoPeer)->Arg(kSmall)->Arg(kMiB)->Arg(20 * kMiB)->UseRealTime();
BENCHMARK(BM_RawAsioEcho)->Arg(kSmall)->Arg(kMiB)->Arg(20 * kMiB)->UseRealTime();
BENCHMARK(BM_ClientTunnel)->Arg(kSmall)->Arg(kMiB)->Arg(20 * kMiB)->UseRealTime();
BENCHMARK(BM_ClientTunnelEchoPeer)->Arg(kSmall)->Arg(kMiB)->Arg(20 * kMiB)->UseRealTime();
BENCHMARK(BM_RawAsioTlsEcho)->Arg(kSmall)->Arg(kMiB)->Arg(20 * kMiB)->UseRealTime();
#ifdef QZ_HAVE_GRPC
BENCHMARK(BM_GrpcUnary)->Arg(kSmall)->Arg(kMiB)->Arg(20 * kMiB)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the namespace is the process's own from here on.
    gPrivateNetwork = corvane::testdouble::EnterPrivateNetwork();
    try {
        gPki = std::make_unique<CorvaneTest::TestPki>();
        gPki->TrustInThisProcess();
    } catch (std::runtime_error const&) {
        // The tunnel rows report it.
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gPki.reset();
    return 0;
}
