// Round trips of the messaging client over the direct transport on loopback, beside a raw Asio
// client and echo server with the same framing (4-byte big-endian length, body) answering with
// a prepared reply of the same size: the limit for the transport. Reply sizes: a small call,
// 1 MiB and 20 MiB. Counters p50_us and p99_us give the spread of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "direct_server.h"
#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qzm_init.h"
#include "qzm_tclient.h"
#include "qzm_wire.h"

namespace {

using boost::asio::ip::tcp;
using corvane::testdouble::DirectServer;
using corvane::testdouble::Reply;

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

void BM_ClientDirect(benchmark::State& state) {
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    QZ_TAny const value = ReplyOfSize(static_cast<std::size_t>(state.range(0)));
    DirectServer server({}, [&value](QZ_TDict const&, int) { return Reply::Value(value); });
    QZM_TClient client(QZ_TString("127.0.0.1"), server.Port());
    QZ_TString const method("bench.call");
    QZ_TAny const argument(7);
    Timed(state, [&] { benchmark::DoNotOptimize(client.RPC(method, argument)); });
}

// Reads each request frame and answers with the prepared reply frame.
void EchoServe(tcp::acceptor& acceptor, std::string const& reply) {
    tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    std::vector<char> body;
    boost::system::error_code error;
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

void BM_RawAsioEcho(benchmark::State& state) {
    __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    std::string const reply = ReplyFrame(ReplyOfSize(static_cast<std::size_t>(state.range(0))));
    // The same request bytes the client sends.
    QZ_TDict request;
    request.Add("M", QZ_TAny(QZ_TString("bench.call")));
    request.Add("P1", QZ_TAny(7));
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZM_BeginFrame(buffer, packer);
    packer << request;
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

constexpr std::int64_t kSmall = 16;
constexpr std::int64_t kMiB = 1 << 20;

BENCHMARK(BM_ClientDirect)->Arg(kSmall)->Arg(kMiB)->Arg(20 * kMiB)->UseRealTime();
BENCHMARK(BM_RawAsioEcho)->Arg(kSmall)->Arg(kMiB)->Arg(20 * kMiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
