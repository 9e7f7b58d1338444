// Packed and text forms of single objects, for the tests of the classes that have them.
#ifndef QZ_ROUNDTRIP_TEST_SUPPORT_H
#define QZ_ROUNDTRIP_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tmemorystream.h"

namespace qztest {

// The packed form of one object, class code first.
inline std::vector<unsigned char> Pack(QZ_IPackable const& object) {
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    data << object;
    return std::vector<unsigned char>(memory.Data(), memory.Data() + memory.Size());
}

// The packed body of one object alone, without the class code in front.
inline std::vector<unsigned char> PackBody(QZ_IPackable const& object) {
    QZ_TMemoryStream memory;
    {
        QZ_TDataStream data(memory);
        object.QZ_Pack(data);
        data.Flush();
    }
    return std::vector<unsigned char>(memory.Data(), memory.Data() + memory.Size());
}

// Reads packed bytes into target, as a peer's bytes would be read.
inline void Unpack(std::vector<unsigned char> bytes, QZ_IPackable& target) {
    QZ_TMemoryStream memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                            static_cast<std::uint32_t>(bytes.size()));
    QZ_TDataStream data(memory);
    data >> target;
}

// The text form of one object, as the human-readable stream writes it.
inline std::string WriteText(QZ_IHumanReadable const& object) {
    QZ_TMemoryStream memory;
    {
        QZ_THumanReadableStream text(memory);
        text << object;
        text.Flush();
    }
    return std::string(reinterpret_cast<char const*>(memory.Data()), memory.Size());
}

// Reads a text form into object.
inline void ReadText(std::string const& text, QZ_IHumanReadable& object) {
    std::vector<char> buffer(text.begin(), text.end());
    QZ_TMemoryStream memory(buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                            static_cast<std::uint32_t>(buffer.size()));
    QZ_THumanReadableStream stream(memory);
    stream >> object;
}

// A fixed pseudo-random sequence, so damaged inputs are the same on every run.
class Lcg {
  public:
    explicit Lcg(std::uint32_t seed) : mSeed(seed) {}
    std::uint32_t operator()() {
        mSeed = mSeed * 1103515245u + 12345u;
        return mSeed >> 8;
    }

  private:
    std::uint32_t mSeed;
};

// Overwrites one to three bytes at places the sequence picks.
inline void Scramble(std::vector<unsigned char>& bytes, Lcg& next) {
    for (int flips = 1 + next() % 3; flips > 0; --flips) {
        bytes[next() % bytes.size()] = static_cast<unsigned char>(next());
    }
}

}  // namespace qztest

#endif
