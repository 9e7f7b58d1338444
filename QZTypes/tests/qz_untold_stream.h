// A readable stream that, like a socket or a pipe, cannot tell how much data is left: it keeps
// the interface's answer that its Available() is not exact. Include it in one file per program.
#ifndef QZ_UNTOLD_STREAM_H
#define QZ_UNTOLD_STREAM_H

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "qz_exceptions.h"
#include "qz_istream.h"
#include "qz_tclass.h"
#include "qz_tobject.h"

// Serves a fixed run of bytes held in its own vector, with one cursor that the reads and Skip move
// forward. Available() reports 0 even while bytes remain, so a caller learns where the data ends
// only from a read that throws or a skip that returns false. Either failure leaves the cursor
// where it was.
class TUntoldStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(TUntoldStream)
    TUntoldStream() = default;
    explicit TUntoldStream(std::vector<unsigned char> b) : bytes(std::move(b)) {}
    TUntoldStream(void const* data, std::size_t size)
        : bytes(static_cast<unsigned char const*>(data),
                static_cast<unsigned char const*>(data) + size) {}
    bool Close() override { return true; }
    bool Flush() override { return true; }
    bool Readable() const override { return true; }
    std::uint32_t Available() const override { return 0; }
    unsigned char Read() override {
        unsigned char b;
        Read(&b, 1);
        return b;
    }
    QZ_IStream& Read(void* buffer, std::uint32_t count) override {
        // The cursor never passes the end, so this subtraction cannot wrap, whereas adding count
        // to position could.
        if (bytes.size() - position < count) {
            throw QZ_EStreamEndReached();
        }
        // An empty vector may give a null data(), which memcpy must not get even for zero bytes.
        if (count != 0) {
            std::memcpy(buffer, bytes.data() + position, count);
        }
        position += count;
        return *this;
    }
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override {
        std::size_t const left = bytes.size() - position;
        if (left < min) {
            throw QZ_EStreamEndReached();
        }
        // With 5 bytes left, min 2 and max 8 deliver 5; min 6 would have thrown above.
        auto const n = static_cast<std::uint32_t>(left < max ? left : max);
        Read(buffer, n);
        return n;
    }
    bool Skip(std::uint32_t count) override {
        if (bytes.size() - position < count) {
            return false;
        }
        position += count;
        return true;
    }
    std::vector<unsigned char> bytes;
    std::size_t position = 0;
};

QZ_IMPLEMENT_CLASS(TUntoldStream, QZ_TObject, QZ_IStream)

#endif
