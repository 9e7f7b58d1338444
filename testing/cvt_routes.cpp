/*
 * Builds the handlers that a test registers as routes: each factory returns a lambda that keeps
 * copies of any arguments and does its work on the Exchange of one request. Streamed bodies are
 * slices of one shared pattern table, written piece by piece through streamPattern, and Record
 * compares uploads with the same table, so both directions follow one definition of the bytes. A
 * stopping server ends a stream between two pieces. Connection threads share the constant table
 * and the Sink, whose mutex guards its list.
 */
#include "cvt_routes.h"

#include <thread>

namespace CorvaneTest {
namespace {

// Values 0 to 250 fit in one byte. As 65536 mod 251 is 25, neighbouring pieces of 65536 bytes
// differ, so a lost or swapped piece shows up in a comparison.
constexpr unsigned kPeriod = 251;

// Pattern bytes for any offset: a piece is a slice of this table starting at offset mod 251.
std::string const& patternTable() {
    static std::string const table = [] {
        std::string t(1 << 20, '\0');
        for (std::size_t i = 0; i < t.size(); ++i) {
            t[i] = static_cast<char>(i % kPeriod);
        }
        return t;
    }();
    return table;
}

// Each header line passed in must end with its own CRLF; the last CRLF here is the empty line that
// ends the head.
std::string head(unsigned status, std::string const& headers) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + headers + "\r\n";
}

std::string hex(std::uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(n));
    return text;
}

// The result can be shorter than length: from start 250 the table has 1048576 - 250 = 1048326
// bytes left. Loops over it therefore advance by the size they got. Offset 600 gives start 98.
std::string_view slice(std::uint64_t offset, std::size_t length) {
    auto const& table = patternTable();
    std::size_t const start = offset % kPeriod;
    return std::string_view(table).substr(start, std::min(length, table.size() - start));
}

// Streams `length` pattern bytes from offset 0 in pieces; false when the server stops.
template <class Write>
bool streamPattern(Exchange& ex, std::uint64_t length, BodyPlan const& plan, Write write) {
    std::uint64_t done = 0;
    while (done < length) {
        if (plan.pieceDelay.count() > 0) {
            std::this_thread::sleep_for(plan.pieceDelay);
        }
        // Checked after the pause, so a stop during the sleep is seen before another piece goes
        // out.
        if (ex.Stopping()) {
            return false;
        }
        // pieceSize must be above zero, since done grows only by what is written. A length of
        // 150000 with the default size gives pieces of 65536, 65536 and 18928 bytes.
        auto const piece = slice(
            done, static_cast<std::size_t>(std::min<std::uint64_t>(plan.pieceSize, length - done)));
        write(piece);
        done += piece.size();
    }
    return true;
}

}  // namespace

char PatternByte(std::uint64_t offset) {
    return static_cast<char>(offset % kPeriod);
}

std::string Pattern(std::uint64_t offset, std::size_t length) {
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        out += slice(offset + out.size(), length - out.size());
    }
    return out;
}

Handler Text(unsigned status, std::string body, bool close) {
    return [=](Exchange& ex) { ex.Respond(status, body, close); };
}

Handler Body(BodyPlan plan) {
    return [plan](Exchange& ex) {
        std::string headers;
        switch (plan.framing) {
            case Framing::ContentLength:
                headers = "Content-Length: " + std::to_string(plan.size) + "\r\n";
                break;
            case Framing::Chunked:
                headers = "Transfer-Encoding: chunked\r\n";
                break;
            case Framing::CloseDelimited:
                headers = "Connection: close\r\n";
                break;
        }
        if (plan.close && plan.framing != Framing::CloseDelimited) {
            headers += "Connection: close\r\n";
        }
        ex.Write(head(plan.status, headers));
        bool const whole = plan.framing == Framing::Chunked
                               ? streamPattern(ex, plan.size, plan,
                                               [&](std::string_view piece) {
                                                   ex.Write(hex(piece.size()) + "\r\n" +
                                                            std::string(piece) + "\r\n");
                                               })
                               : streamPattern(ex, plan.size, plan,
                                               [&](std::string_view piece) { ex.Write(piece); });
        // The body is incomplete here, so neither the last chunk nor a TLS close may follow:
        // either could make it look finished.
        if (!whole) {
            ex.Cut();
            return;
        }
        if (plan.framing == Framing::Chunked) {
            ex.Write("0\r\n\r\n");
        }
        if (plan.close || plan.framing == Framing::CloseDelimited) {
            ex.CloseTls();
        }
    };
}

// Any framing but Chunked takes the Content-Length branch. With announced 1000 and sent 400 the
// client still expects 600 bytes when the connection goes. For chunks, announced is not used.
Handler CutShort(std::uint64_t announced, std::uint64_t sent, Framing framing, bool tlsClose) {
    return [=](Exchange& ex) {
        BodyPlan plan;
        plan.size = sent;
        if (framing == Framing::Chunked) {
            ex.Write(head(200, "Transfer-Encoding: chunked\r\n"));
            streamPattern(ex, sent, plan, [&](std::string_view piece) {
                ex.Write(hex(piece.size()) + "\r\n" + std::string(piece) + "\r\n");
            });
        } else {
            ex.Write(head(200, "Content-Length: " + std::to_string(announced) + "\r\n"));
            streamPattern(ex, sent, plan, [&](std::string_view piece) { ex.Write(piece); });
        }
        if (tlsClose) {
            ex.CloseTls();
        } else {
            ex.Cut();
        }
    };
}

Handler Stall() {
    return [](Exchange& ex) { ex.StallUntilStopped(); };
}

Handler Record(std::shared_ptr<Sink> sink, std::size_t keep) {
    return [sink, keep](Exchange& ex) {
        Sink::Arrival arrival;
        if (auto const it = ex.Request().find(http::field::content_length);
            it != ex.Request().end()) {
            arrival.contentLength = std::string(it->value());
        }
        arrival.size = ex.ReadBody([&](char const* p, std::size_t n) {
            // arrival.size is still the offset of this piece, so it may grow only after the
            // comparison. One mismatch keeps pattern false for the rest of the body.
            arrival.pattern = arrival.pattern && std::string_view(p, n) == slice(arrival.size, n);
            // With keep 4096 and 4000 bytes stored, a piece of 500 adds 96.
            if (arrival.start.size() < keep) {
                arrival.start.append(p, std::min(n, keep - arrival.start.size()));
            }
            arrival.size += n;
        });
        {
            // Stored before the answer goes out, so a client that has its 200 finds the arrival in
            // the sink.
            std::lock_guard lock(sink->mutex);
            sink->arrivals.push_back(arrival);
        }
        ex.Respond(200, std::to_string(arrival.size));
    };
}

}  // namespace CorvaneTest
