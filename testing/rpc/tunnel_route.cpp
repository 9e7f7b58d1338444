/*
 * Answers tunnel POSTs on a shared HTTPS server as a test's script dictates. The constructor
 * registers a handler that runs State::Serve for each call. Serve splits the head, unpacks the
 * body, records both and asks the script for an answer, which it delays and then writes as raw
 * bytes, cut short or flooded with extra headers if asked. A body that cannot be unpacked gets a
 * 400 and never reaches the script. Handlers and Requests() share one State, whose mutex guards
 * the recorded requests and the call count.
 */
#include "tunnel_route.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "qz_eexception.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qzm_wire.h"

namespace corvane::testdouble {

namespace {

// Serve cuts the service name out by the length of this prefix, so the route has to be registered
// with the same string.
constexpr char const* kPrefix = "/cv/rpc/";

// The piece after the last line end is kept too: "A\r\nB" gives "A" and "B", and a head ending in
// a line end gives an empty last entry.
std::vector<std::string> Lines(std::string const& head) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = head.find("\r\n", start);
        lines.push_back(head.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 2;
    }
}

QZ_TDict Unpacked(std::string const& body) {
    QZ_TMemoryStream buffer;
    buffer.SetSize(static_cast<std::uint32_t>(body.size()));
    if (!body.empty()) {
        std::memcpy(buffer.Data(), body.data(), body.size());
    }
    buffer.Seek(0);
    QZ_TDataStream packer(buffer);
    QZ_TDict request;
    packer >> request;
    return request;
}

// Kinds other than kCompressed and kFailure are packed as a plain success, which gives a kDrop
// answer a complete body to cut.
std::string PackedReply(Reply const& reply) {
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    if (reply.kind == Reply::Kind::kCompressed) {
        QZM_PackCompressedReply(packer, reply.value);
    } else {
        QZM_PackPlainReply(packer, reply.kind != Reply::Kind::kFailure, reply.value);
    }
    return std::string(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());
}

// Waits out a slow reply, or until the server stops.
void Delay(CorvaneTest::Exchange& exchange, int ms) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !exchange.Stopping()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The response with the flood of header lines after its status line. False when the client
// left during the flood: the connection is cut then.
bool WriteFlooded(CorvaneTest::Exchange& exchange, TunnelReply const& answer) {
    std::string const response = TunnelResponse(answer);
    std::size_t const headers = response.find("\r\n") + 2;
    std::string lines;
    // One block of these lines is 7350 bytes and only whole blocks are sent, so a headerFlood of
    // 10000 writes two blocks, 14700 bytes.
    for (int i = 0; i < 64; ++i) {
        lines += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
    }
    try {
        exchange.Write(std::string_view(response).substr(0, headers));
        for (std::size_t sent = 0; sent < answer.headerFlood && !exchange.Stopping();
             sent += lines.size()) {
            exchange.Write(lines);
        }
        exchange.Write(std::string_view(response).substr(headers));
        return true;
    } catch (std::exception const&) {
        exchange.Cut();
        return false;
    }
}

}  // namespace

// The status changes only the first line, so a 204 still carries a body and its length.
std::string TunnelResponse(TunnelReply const& answer) {
    std::string const body = PackedReply(answer.reply);
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
    if (answer.length == TunnelReply::Length::kNormal) {
        response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    } else if (answer.length == TunnelReply::Length::kLowerCase) {
        response += "content-length:" + std::to_string(body.size()) + "\r\n";
    }
    return response + "\r\n" + body;
}

struct TunnelRoute::State {
    Script script;
    mutable std::mutex mutex;
    int calls = 0;
    std::vector<TunnelRequest> requests;

    void Serve(CorvaneTest::Exchange& exchange) {
        TunnelRequest seen;
        std::string const target(exchange.Request().target());
        // For "/cv/rpc/AAServer?x=1" the '?' is at 16 and the prefix is 8 long, which leaves the 8
        // characters "AAServer". Without a '?', npos minus 8 is still far past the end, so substr
        // takes the rest.
        seen.service = target.substr(std::strlen(kPrefix), target.find('?') - std::strlen(kPrefix));
        seen.head = Lines(exchange.Head());
        try {
            seen.request = Unpacked(exchange.ReadBody());
        } catch (QZ_EException const&) {
            exchange.Respond(400, "unreadable request", true);
            return;
        }
        int index = 0;
        {
            // Recording and counting under one lock keeps a call's index equal to its position in
            // requests, even when connections are served in parallel.
            std::lock_guard const lock(mutex);
            requests.push_back(seen);
            index = calls++;
        }
        // Called without the lock, so a slow script holds up neither Requests() nor other calls,
        // but scripts may overlap.
        TunnelReply const answer = script(seen, index);
        Delay(exchange, answer.reply.delayMs);
        if (exchange.Stopping()) {
            exchange.Cut();
            return;
        }
        // Written raw, so the length header reaches the client in exactly the script's form.
        switch (answer.reply.kind) {
            case Reply::Kind::kRaw:
                exchange.Write(answer.reply.raw);
                return;
            case Reply::Kind::kDrop:
                exchange.Write(TunnelResponse(answer).substr(0, answer.reply.dropAfterBytes));
                exchange.Cut();
                return;
            default:
                if (answer.headerFlood > 0 && !WriteFlooded(exchange, answer)) {
                    return;
                }
                // A flooded response has already gone out in full above.
                if (answer.headerFlood == 0) {
                    exchange.Write(TunnelResponse(answer));
                }
                if (answer.length == TunnelReply::Length::kNone) {
                    exchange.CloseTls();
                }
        }
    }
};

TunnelRoute::TunnelRoute(CorvaneTest::HttpsServer& server, Script script)
    : mState(std::make_shared<State>()) {
    // Set before the route is registered, because a request may arrive as soon as it is. The
    // handler holds its own reference to the State, so it outlives this object.
    mState->script = std::move(script);
    server.RoutePrefix(
        CorvaneTest::http::verb::post, kPrefix,
        [state = mState](CorvaneTest::Exchange& exchange) { state->Serve(exchange); });
}

std::vector<TunnelRequest> TunnelRoute::Requests() const {
    std::lock_guard const lock(mState->mutex);
    return mState->requests;
}

}  // namespace corvane::testdouble
