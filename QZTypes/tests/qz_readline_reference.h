// The plain character-by-character line reader, built from ReadChar and Unread only: the
// reference the line reader's tests and fuzzer hold ReadLine against, with the streams it runs
// on and what one step leaves behind.
#ifndef QZ_READLINE_REFERENCE_H
#define QZ_READLINE_REFERENCE_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_istream.h"
#include "qz_tblockstream.h"
#include "qz_tdatablock.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qz_ttextstream.h"
#include "qz_tunichar.h"

// The line as the character reader gives it.
inline QZ_TString ReferenceLine(QZ_TTextStream& text, std::uint32_t max) {
    QZ_TString result;
    try {
        for (;;) {
            QZ_TUniChar const c = text.ReadChar();
            std::uint16_t const u = c.Unit();
            if (u == 0 || u == 0x0A) {
                break;
            }
            if (u == 0x0D) {
                QZ_TUniChar const next = text.ReadChar();
                if (next.Unit() != 0x0A) {
                    text.Unread(next);
                }
                break;
            }
            result += c;
            if (result.Length() >= max) {
                break;
            }
        }
    } catch (QZ_EStreamEndReached const&) {
        if (result.Length() == 0) {
            throw;
        }
    }
    return result;
}

namespace qztest {

inline std::vector<std::uint16_t> Units(QZ_TString const& s) {
    return std::vector<std::uint16_t>(s.uc_str(), s.uc_str() + s.Length());
}

enum class Source { kMemory, kBlock, kLayered };

inline void PrintTo(Source source, std::ostream* out) {
    *out << (source == Source::kMemory ? "memory" : source == Source::kBlock ? "block" : "layered");
}

// Bytes behind a text stream, kept in one of the ways ReadLine tells apart.
class Input {
  public:
    Input(Source source, void const* bytes, std::uint32_t size) {
        switch (source) {
            case Source::kMemory:
                mMemory.Write(bytes, size);
                mMemory.Seek(0);
                mText = mMemory;
                break;
            case Source::kBlock:
                mBlock.SetData(bytes, size);
                mBlockStream = std::make_unique<QZ_TBlockStream>(mBlock);
                mText = *mBlockStream;
                break;
            case Source::kLayered:
                // A text stream is neither a memory nor a block stream: read byte by byte.
                mMemory.Write(bytes, size);
                mMemory.Seek(0);
                mInner = mMemory;
                mText = static_cast<QZ_IStream&>(mInner);
                break;
        }
    }
    Input(Source source, std::string const& bytes)
        : Input(source, bytes.data(), static_cast<std::uint32_t>(bytes.size())) {}
    QZ_TTextStream& Text() { return mText; }

  private:
    QZ_TMemoryStream mMemory;
    QZ_TDataBlock mBlock;
    std::unique_ptr<QZ_TBlockStream> mBlockStream;
    QZ_TTextStream mInner;
    QZ_TTextStream mText;
};

// What one read gave and where it left the stream.
struct Outcome {
    bool ended = false;
    std::vector<std::uint16_t> units;
    std::uint32_t position = 0;
    std::uint32_t lineNr = 0;
    std::uint32_t available = 0;

    bool operator==(Outcome const&) const = default;
};

template <class Step>
Outcome Observe(QZ_TTextStream& text, Step step) {
    Outcome o;
    try {
        o.units = step();
    } catch (QZ_EStreamEndReached const&) {
        o.ended = true;
    }
    o.position = text.Position();
    o.lineNr = text.LineNr();
    o.available = text.Available();
    return o;
}

}  // namespace qztest

#endif
