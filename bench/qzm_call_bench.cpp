// One remote call of the messaging client to a messaging server in the same process, beside a
// synchronous Boost.Asio client and server that exchange exactly the same bytes in the same
// framing (a 4-byte big-endian length, then the body) over loopback TCP. The peer neither packs
// nor unpacks: it is the floor of the transport, and the messaging pair pays everything above it
// (packing, unpacking, dispatch, the server's I/O loop).
//
// Rows (reply sizes in the argument):
//   - a 20-key request dictionary sent as the call's argument and echoed back by the server;
//   - a small call answered by 1 MiB of text (UTF-16 on the wire: 512 Ki characters).
//
// Run pinned to one core for figures that compare (taskset -c N) and say so: several rows move
// between pinned and unpinned runs. Interleave repetitions:
//   --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
// The messaging server takes its port from the fixed search range, so the program enters a
// private network namespace first.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer_support.h"
#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qzm_init.h"
#include "qzm_tclient.h"
#include "qzm_tserver.h"
#include "qzm_wire.h"
#include "server_thread.h"

namespace {

using boost::asio::ip::tcp;
using corvane::testdouble::ServerThread;

constexpr char const* kEcho = "bench.echo";
constexpr char const* kText = "bench.text";
constexpr std::int64_t kDictionaryRow = 20;
constexpr std::int64_t kMiB = 1 << 20;

// A typical request of the sync agent: twenty text keys, texts and scalars mixed.
QZ_TDict TwentyKeys() {
    QZ_TDict d;
    d.Add("method", QZ_TAny(QZ_TString("Sync.ListResources")));
    d.Add("session", QZ_TAny(QZ_TString("3f2a9c1e-5b7d-4e21-9a0c-6d8e4f1b2a37")));
    d.Add("sequence", QZ_TAny(4711));
    d.Add("path", QZ_TAny(QZ_TString("/projects/alpha/drawings/site-plan")));
    d.Add("recursive", QZ_TAny(true));
    d.Add("depth", QZ_TAny(3));
    d.Add("since", QZ_TAny(1766318400LL));
    d.Add("limit", QZ_TAny(500));
    d.Add("offset", QZ_TAny(0));
    d.Add("includeHidden", QZ_TAny(false));
    d.Add("sortKey", QZ_TAny(QZ_TString("modified")));
    d.Add("ascending", QZ_TAny(true));
    d.Add("client", QZ_TAny(QZ_TString("CorvaneSyncer/2.4.1")));
    d.Add("platform", QZ_TAny(QZ_TString("linux-x86_64")));
    d.Add("locale", QZ_TAny(QZ_TString("de_CH.UTF-8")));
    d.Add("timeout", QZ_TAny(30.5));
    d.Add("priority", QZ_TAny(2));
    d.Add("checksum", QZ_TAny(QZ_TString("sha256:8c1f0a7e")));
    d.Add("compress", QZ_TAny(true));
    d.Add("quota", QZ_TAny(0.875));
    return d;
}

QZ_TAny Text(std::size_t bytes) {
    return QZ_TAny(QZ_TString(std::string(bytes / 2, 't').c_str()));
}

// What a row sends and what it is answered with.
struct Call {
    QZ_TString method;
    QZ_TAny argument;
    QZ_TAny answer;
};

Call CallOf(std::int64_t row) {
    if (row == kDictionaryRow) {
        QZ_TAny const dictionary(TwentyKeys());
        return {QZ_TString(kEcho), dictionary, dictionary};
    }
    return {QZ_TString(kText), QZ_TAny(7), Text(static_cast<std::size_t>(row))};
}

std::string Bytes(QZ_TMemoryStream const& buffer) {
    return std::string(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());
}

// The frames the client sends and the server answers with, byte for byte.
struct Frames {
    std::string greeting;
    std::string request;
    std::string reply;
};

Frames FramesOf(Call const& call) {
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    Frames frames;
    QZM_BeginFrame(buffer, packer);
    packer << kQZM_ProtocolMajor << kQZM_ProtocolMinor << QZ_TString(kQZM_LocatorService);
    QZM_EndFrame(buffer);
    frames.greeting = Bytes(buffer);
    QZ_TDict request;
    request.Add("M", QZ_TAny(call.method));
    request.Add("P1", call.argument);
    QZM_BeginFrame(buffer, packer);
    packer << request;
    QZM_EndFrame(buffer);
    frames.request = Bytes(buffer);
    QZM_BeginFrame(buffer, packer);
    QZM_PackPlainReply(packer, true, call.answer);
    QZM_EndFrame(buffer);
    frames.reply = Bytes(buffer);
    return frames;
}

void ReadFrame(tcp::socket& socket, std::vector<char>& body, boost::system::error_code& error) {
    unsigned char length[4];
    boost::asio::read(socket, boost::asio::buffer(length), error);
    if (error) {
        return;
    }
    body.resize((std::size_t{length[0]} << 24) | (length[1] << 16) | (length[2] << 8) | length[3]);
    boost::asio::read(socket, boost::asio::buffer(body), error);
}

// The peer server: greets, then reads each request frame and answers with the prepared reply.
void PeerServe(tcp::acceptor& acceptor, Frames const& frames) {
    tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    boost::system::error_code error;
    boost::asio::write(socket, boost::asio::buffer(frames.greeting), error);
    std::vector<char> body;
    while (!error) {
        ReadFrame(socket, body, error);
        if (!error) {
            boost::asio::write(socket, boost::asio::buffer(frames.reply), error);
        }
    }
}

void BM_PeerCall(benchmark::State& state) {
    Frames const frames = FramesOf(CallOf(state.range(0)));
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::thread server([&] { PeerServe(acceptor, frames); });
    {
        tcp::socket socket(io);
        socket.connect(acceptor.local_endpoint());
        socket.set_option(tcp::no_delay(true));
        std::vector<char> in;
        boost::system::error_code error;
        ReadFrame(socket, in, error);
        for (auto _ : state) {
            boost::asio::write(socket, boost::asio::buffer(frames.request));
            ReadFrame(socket, in, error);
            if (error || in.size() + 4 != frames.reply.size()) {
                state.SkipWithError("the peer's reply has the wrong size");
                break;
            }
            benchmark::DoNotOptimize(in.data());
        }
    }
    server.join();
}

// The messaging server under test: "bench.echo" answers with its argument, "bench.text" with
// the prepared text.
class Server {
  public:
    explicit Server(QZ_TAny answer) : mServer(0, true), mAnswer(std::move(answer)) {
        mServer.SetTimeOut(0);
        mServer.RegisterHandler(
            QZ_TString(kEcho),
            [](QZ_TDict const& request, QZ_TAny& result) { result = request[QZM_TServer::sP1]; },
            false);
        mServer.RegisterHandler(
            QZ_TString(kText), [this](QZ_TDict const&, QZ_TAny& result) { result = mAnswer; },
            false);
        mThread = std::make_unique<ServerThread>(mServer);
    }
    unsigned short Port() const { return mServer.Port(); }

  private:
    QZM_TServer mServer;
    QZ_TAny const mAnswer;
    std::unique_ptr<ServerThread> mThread;
};

void BM_QZMCall(benchmark::State& state) {
    Call const call = CallOf(state.range(0));
    Server server(call.answer);
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    for (auto _ : state) {
        QZ_TAny const result = client.RPC(call.method, call.argument);
        benchmark::DoNotOptimize(&result);
    }
}

BENCHMARK(BM_QZMCall)->ArgName("reply")->Arg(kDictionaryRow)->Arg(kMiB)->UseRealTime();
BENCHMARK(BM_PeerCall)->ArgName("reply")->Arg(kDictionaryRow)->Arg(kMiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the fixed ports are this process's own from here on.
    if (!corvane::testdouble::EnterPrivateNetwork()) {
        std::fprintf(stderr, "no private network namespace: the call benchmark cannot run\n");
        return 0;
    }
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
