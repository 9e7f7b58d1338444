#pragma once
// Ready-made route handlers of the test double: text answers, file bodies streamed in any
// framing, bodies cut short, a stall, and sinks that record what a client uploaded.

#include "cvt_httpsserver.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace CorvaneTest {

enum class Framing {
    ContentLength,
    Chunked,
    CloseDelimited,  // no length: the body ends with the TLS close
};

// The bytes of every body the double serves: byte i is i mod 251, so any slice can be checked.
char PatternByte(std::uint64_t offset);
std::string Pattern(std::uint64_t offset, std::size_t length);

struct BodyPlan {
    std::uint64_t size = 0;
    Framing framing = Framing::ContentLength;
    unsigned status = 200;
    bool close = false;                       // "Connection: close" after the answer
    std::size_t pieceSize = 65536;            // bytes per write (per chunk when chunked)
    std::chrono::milliseconds pieceDelay{0};  // pause before each piece: a slow body
};

Handler Text(unsigned status, std::string body, bool close = false);
Handler Body(BodyPlan plan);
// Announces `announced` bytes (Content-Length, or chunks without the last one), sends `sent`,
// then drops the connection; with tlsClose the TLS close comes first, as from a server that
// gave up cleanly.
Handler CutShort(std::uint64_t announced, std::uint64_t sent, Framing framing,
                 bool tlsClose = false);
// Reads the request and never answers (until the server stops).
Handler Stall();

struct Sink {
    struct Arrival {
        std::string contentLength;  // as sent, empty when missing
        std::uint64_t size = 0;     // body bytes received
        std::string start;          // the first bytes of the body (up to the sink's keep)
        bool pattern = true;        // whether the whole body matched Pattern(0, size)
    };
    std::vector<Arrival> Arrivals() const {
        std::lock_guard lock(mutex);
        return arrivals;
    }

    mutable std::mutex mutex;
    std::vector<Arrival> arrivals;
};
// Records each body into the sink and answers 200 with the body's length as text.
Handler Record(std::shared_ptr<Sink> sink, std::size_t keep = 4096);

}  // namespace CorvaneTest
