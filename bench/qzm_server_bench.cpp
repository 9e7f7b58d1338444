// Requests per second of the messaging server with 1, 8 and 64 clients, processing on its I/O
// thread and on its worker pool (thread safe), beside a raw Asio echo server on one I/O thread
// with the same framing (4-byte big-endian length, body) that answers each request with the
// reply frame the messaging server sends for it. The clients are the same raw blocking sockets
// for both, so the difference is the server's. Counter calls_per_s is the figure to compare.
//
// The messaging server takes a port from the fixed search range: the program enters a private
// network namespace first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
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
#include "qzm_tserver.h"
#include "qzm_wire.h"
#include "server_thread.h"

namespace {

using boost::asio::ip::tcp;
using corvane::testdouble::ServerThread;

constexpr int kCallsPerClientAndRound = 100;
constexpr char const* kMethod = "bench.echo";

std::string Bytes(QZ_TMemoryStream const& buffer) {
    return std::string(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());
}

QZ_TAny Payload() {
    return QZ_TAny(QZ_TString(std::string(48, 'p').c_str()));
}

std::string RequestFrame() {
    QZ_TDict request;
    request.Add("M", QZ_TAny(QZ_TString(kMethod)));
    request.Add("P1", Payload());
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZM_BeginFrame(buffer, packer);
    packer << request;
    QZM_EndFrame(buffer);
    return Bytes(buffer);
}

std::string ReplyFrame() {
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZM_BeginFrame(buffer, packer);
    QZM_PackPlainReply(packer, true, Payload());
    QZM_EndFrame(buffer);
    return Bytes(buffer);
}

std::string GreetingFrame() {
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZM_BeginFrame(buffer, packer);
    packer << kQZM_ProtocolMajor << kQZM_ProtocolMinor << QZ_TString(kQZM_LocatorService);
    QZM_EndFrame(buffer);
    return Bytes(buffer);
}

void ReadFrame(tcp::socket& socket, std::vector<char>& body) {
    unsigned char length[4];
    boost::asio::read(socket, boost::asio::buffer(length));
    body.resize((std::size_t{length[0]} << 24) | (length[1] << 16) | (length[2] << 8) | length[3]);
    boost::asio::read(socket, boost::asio::buffer(body));
}

// The raw peer: one I/O thread, each connection greeted, then read length, read body, write
// the prepared reply, again.
class EchoServer {
  public:
    EchoServer()
        : mAcceptor(mContext, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          mGreeting(GreetingFrame()),
          mReply(ReplyFrame()) {
        Accept();
        mThread = std::thread([this] { mContext.run(); });
    }
    ~EchoServer() {
        mContext.stop();
        mThread.join();
    }
    unsigned short Port() const { return mAcceptor.local_endpoint().port(); }

  private:
    struct Connection {
        explicit Connection(boost::asio::io_context& context) : socket(context) {}
        tcp::socket socket;
        unsigned char length[4] = {};
        std::vector<char> body;
    };
    using Ptr = std::shared_ptr<Connection>;

    void Accept() {
        auto connection = std::make_shared<Connection>(mContext);
        mAcceptor.async_accept(connection->socket, [this, connection](auto error) {
            if (error) {
                return;
            }
            connection->socket.set_option(tcp::no_delay(true));
            Write(connection, mGreeting);
            Accept();
        });
    }
    void Write(Ptr const& c, std::string const& frame) {
        boost::asio::async_write(c->socket, boost::asio::buffer(frame),
                                 [this, c](auto error, std::size_t) {
                                     if (!error) {
                                         ReadLength(c);
                                     }
                                 });
    }
    void ReadLength(Ptr const& c) {
        boost::asio::async_read(c->socket, boost::asio::buffer(c->length),
                                [this, c](auto error, std::size_t) {
                                    if (!error) {
                                        ReadBody(c);
                                    }
                                });
    }
    void ReadBody(Ptr const& c) {
        c->body.resize((std::size_t{c->length[0]} << 24) | (c->length[1] << 16) |
                       (c->length[2] << 8) | c->length[3]);
        boost::asio::async_read(c->socket, boost::asio::buffer(c->body),
                                [this, c](auto error, std::size_t) {
                                    if (!error) {
                                        Write(c, mReply);
                                    }
                                });
    }

    boost::asio::io_context mContext;
    tcp::acceptor mAcceptor;
    std::string const mGreeting;
    std::string const mReply;
    std::thread mThread;
};

// The messaging server under test: one handler that answers with its argument.
class EchoingServer {
  public:
    explicit EchoingServer(bool threadSafe) : mServer(0, true) {
        mServer.SetTimeOut(0);
        mServer.SetThreadSafe(threadSafe);
        mServer.RegisterHandler(
            QZ_TString(kMethod),
            [](QZ_TDict const& request, QZ_TAny& result) { result = request[QZM_TServer::sP1]; },
            false);
        mThread = std::make_unique<ServerThread>(mServer);
    }
    unsigned short Port() const { return mServer.Port(); }

  private:
    QZM_TServer mServer;
    std::unique_ptr<ServerThread> mThread;
};

// Client threads that each make a round of calls whenever the benchmark starts one. The
// connections are made and greeted one after the other before the first round, so connection
// set-up is not measured.
class Clients {
  public:
    Clients(unsigned short port, int count)
        : mFrame(RequestFrame()),
          mExpected(ReplyFrame().size() - 4),
          mStart(count + 1),
          mDone(count + 1) {
        std::vector<char> greeting;
        for (int i = 0; i < count; ++i) {
            auto& socket = mSockets.emplace_back(std::make_unique<tcp::socket>(mContext));
            socket->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
            socket->set_option(tcp::no_delay(true));
            ReadFrame(*socket, greeting);
        }
        for (auto& socket : mSockets) {
            mThreads.emplace_back([this, &socket] { Call(*socket); });
        }
    }
    ~Clients() {
        mStop = true;
        mStart.arrive_and_wait();
        for (auto& t : mThreads) {
            t.join();
        }
    }
    void Round() {
        mStart.arrive_and_wait();
        mDone.arrive_and_wait();
    }
    bool Failed() const { return mFailed.load(); }

  private:
    void Call(tcp::socket& socket) {
        std::vector<char> body;
        for (;;) {
            mStart.arrive_and_wait();
            if (mStop) {
                return;
            }
            try {
                for (int i = 0; i < kCallsPerClientAndRound && !mFailed; ++i) {
                    boost::asio::write(socket, boost::asio::buffer(mFrame));
                    ReadFrame(socket, body);
                    if (body.size() != mExpected) {
                        mFailed = true;
                    }
                }
            } catch (std::exception const&) {
                mFailed = true;
            }
            mDone.arrive_and_wait();
        }
    }

    std::string const mFrame;
    std::size_t const mExpected;
    boost::asio::io_context mContext;
    std::vector<std::unique_ptr<tcp::socket>> mSockets;
    std::barrier<> mStart;
    std::barrier<> mDone;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFailed{false};
    std::vector<std::thread> mThreads;
};

void Measure(benchmark::State& state, unsigned short port) {
    int const clients = static_cast<int>(state.range(0));
    Clients gang(port, clients);
    for (auto _ : state) {
        gang.Round();
    }
    if (gang.Failed()) {
        state.SkipWithError("a call failed or its reply had the wrong size");
    }
    state.counters["calls_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * clients * kCallsPerClientAndRound,
        benchmark::Counter::kIsRate);
}

void BM_ServerIOThread(benchmark::State& state) {
    EchoingServer server(false);
    Measure(state, server.Port());
}

void BM_ServerPool(benchmark::State& state) {
    EchoingServer server(true);
    Measure(state, server.Port());
}

void BM_RawAsioEcho(benchmark::State& state) {
    EchoServer server;
    Measure(state, server.Port());
}

BENCHMARK(BM_ServerIOThread)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_ServerPool)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_RawAsioEcho)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the fixed ports are this process's own from here on.
    if (!corvane::testdouble::EnterPrivateNetwork()) {
        std::fprintf(stderr, "no private network namespace: the server benchmark cannot run\n");
        return 0;
    }
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
