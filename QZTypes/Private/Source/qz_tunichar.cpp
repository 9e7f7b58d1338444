// Character tables of QZ_TUniChar and its conversions from and to multibyte text.
#include "qz_tunichar.h"

#include <cstring>
#include <cwchar>

#include "qz_memalloc.h"

namespace qz_detail {
#include "qz_unicodetables.inc"
}  // namespace qz_detail

QZ_TUniChar& QZ_TUniChar::operator=(char const* s) {
    mUnit = 0;
    if (s == nullptr || *s == '\0') {
        return *this;
    }
    // A fresh conversion state per call: the same result as mbtowc for the first character, but
    // without its hidden shared state, so units may be built in several threads at once.
    std::mbstate_t state{};
    wchar_t wide = 0;
    std::size_t const used = std::mbrtowc(&wide, s, std::strlen(s), &state);
    if (used != static_cast<std::size_t>(-1) && used != static_cast<std::size_t>(-2)) {
        mUnit = static_cast<unsigned short>(wide);
    }
    return *this;
}

unsigned QZ_TUniChar::EncodeUTF8(char* out) const noexcept {
    unsigned const u = mUnit;
    unsigned n = 0;
    auto put = [&](unsigned byte) { out[n++] = static_cast<char>(byte); };
    if (u == 0) {
        // Nothing before the terminator: the unit 0 is the empty text.
    } else if (u < 0x80) {
        put(u);
    } else if (u < 0x800) {
        put(0xC0 | (u >> 6));
        put(0x80 | (u & 0x3F));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
        unsigned const cp = 0x10000 + ((u & 0x3FF) << 10);
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80);
    } else {
        put(0xE0 | (u >> 12));
        put(0x80 | ((u >> 6) & 0x3F));
        put(0x80 | (u & 0x3F));
    }
    out[n] = '\0';
    return n;
}

QZ_TUniChar::operator char*() const {
    auto* block = static_cast<char*>(QZ_AllocTemp(5));
    EncodeUTF8(block);
    return block;
}
