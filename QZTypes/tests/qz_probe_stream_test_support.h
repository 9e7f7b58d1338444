// A stream over a memory stream that filter-stream tests put underneath: it counts the calls
// that reach it, can hand out at most a few bytes per ranged read, can refuse to seek, and can
// fail its writes. Include it from one source file of a test program.
#ifndef QZ_PROBE_STREAM_TEST_SUPPORT_H
#define QZ_PROBE_STREAM_TEST_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <string>

#include "qz_exceptions.h"
#include "qz_istream.h"
#include "qz_tclass.h"
#include "qz_tmemorystream.h"
#include "qz_tobject.h"

namespace qztest {

class TProbeStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(TProbeStream)

    TProbeStream() = default;
    explicit TProbeStream(QZ_TMemoryStream& memory) : mMemory(&memory) {}

    bool Close() override {
        ++closes;
        return true;
    }
    bool Flush() override {
        ++flushes;
        return true;
    }
    bool Readable() const override { return true; }
    bool Writable() const override { return true; }
    bool Seekable() const override { return seekable; }
    std::uint32_t Available() const override { return mMemory->Available(); }
    unsigned char Read() override {
        ++reads;
        return mMemory->Read();
    }
    QZ_IStream& Read(void* buffer, std::uint32_t count) override {
        ++reads;
        mMemory->Read(buffer, count);
        return *this;
    }
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override {
        ++reads;
        std::uint32_t const limit =
            maxPerRead == 0 ? max : std::max(min, std::min(max, maxPerRead));
        return mMemory->Read(buffer, min, limit);
    }
    bool Skip(std::uint32_t count) override {
        ++skips;
        return mMemory->Skip(count);
    }
    QZ_IStream& Write(unsigned char byte) override { return Write(&byte, 1); }
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override {
        if (failWrites) {
            QZ_ThrowPrepared(QZ_EStreamIOError{}.__PREPARE_FOR_THROW__(__LINE__, "probe"));
        }
        ++writes;
        mMemory->Write(buffer, count);
        return *this;
    }
    std::uint32_t Position() const override {
        return seekable ? mMemory->Position() : QZ_IStream::Position();
    }
    std::uint32_t Seek(std::uint32_t position) override {
        return seekable ? mMemory->Seek(position) : QZ_IStream::Seek(position);
    }

    // 0: ranged reads deliver what the memory stream gives.
    std::uint32_t maxPerRead = 0;
    bool seekable = true;
    bool failWrites = false;
    int reads = 0;
    int writes = 0;
    int flushes = 0;
    int closes = 0;
    int skips = 0;

  private:
    QZ_TMemoryStream* mMemory = nullptr;
};

inline std::string Contents(QZ_TMemoryStream const& memory) {
    return std::string(reinterpret_cast<char const*>(memory.Data()), memory.Size());
}

inline void Fill(QZ_TMemoryStream& memory, std::string const& bytes) {
    memory.Clear();
    memory.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    memory.Seek(0);
}

QZ_IMPLEMENT_CLASS(TProbeStream, QZ_TObject, QZ_IStream)

}  // namespace qztest

#endif
