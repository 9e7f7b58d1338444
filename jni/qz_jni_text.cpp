/*
 * Converts text by way of single code points: one direction joins surrogate pairs and writes UTF-8
 * bytes, the other decodes bytes and splits large code points into pairs again. Malformed input
 * never stops a conversion, as a replacement character takes its place. The functions that take a
 * JNIEnv only move UTF-16 units in or out of the VM around these conversions.
 */
#include "qz_jni_text.h"

#include <vector>

namespace qz_jni {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Expects a code point that is no surrogate and at most 0x10FFFF, which the caller ensures. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // The 20 bits left after the subtraction are split in halves: U+1F600 leaves 0xF600, which
        // gives D83D and DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

// The code point that starts at bytes[pos], advancing pos past it. An ill-formed sequence
// (bad lead byte, missing continuation, overlong form, surrogate, beyond U+10FFFF) yields
// U+FFFD and consumes its maximal valid prefix, at least one byte.
char32_t DecodeOne(std::string_view bytes, std::size_t& pos) {
    auto const lead = static_cast<unsigned char>(bytes[pos++]);
    if (lead < 0x80) {
        return lead;
    }
    int length = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 1, c = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 2, c = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 3, c = lead & 0x07, min = 0x10000;
    } else {
        return kReplacement;
    }
    for (int i = 0; i < length; ++i) {
        // A byte that does not continue the sequence is left unread, so E2 82 41 gives one U+FFFD
        // and the next call still returns the "A".
        if (pos >= bytes.size() || (static_cast<unsigned char>(bytes[pos]) & 0xC0) != 0x80) {
            return kReplacement;
        }
        c = (c << 6) | (static_cast<unsigned char>(bytes[pos++]) & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 gives 0, below min, ED A0 80 gives the
    // surrogate D800, and F4 90 80 80 gives 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return kReplacement;
    }
    return c;
}

}  // namespace

std::string Utf8FromUtf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t const unit = units[i];
        if (IsHighSurrogate(unit) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
            char32_t const high = unit - 0xD800;
            // The increment consumes the low half, so the loop does not meet it again as a lone
            // surrogate.
            char32_t const low = units[++i] - 0xDC00;
            AppendUtf8(out, 0x10000 + (high << 10) + low);
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string Utf16FromUtf8(std::string_view bytes) {
    std::u16string out;
    // Enough for the whole result: a sequence of one to three bytes gives one unit, and four bytes
    // give at most two.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        AppendUtf16(out, DecodeOne(bytes, pos));
    }
    return out;
}

std::optional<std::string> Utf8Of(JNIEnv* env, jstring text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    jsize const length = env->GetStringLength(text);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    static_assert(sizeof(jchar) == sizeof(char16_t));
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(units.data()));
    if (units.find(u'\0') != std::u16string::npos) {
        return std::nullopt;
    }
    return Utf8FromUtf16(units);
}

jstring NewJavaString(JNIEnv* env, std::string_view utf8) {
    std::u16string const units = Utf16FromUtf8(utf8);
    // The length is passed explicitly, so a U+0000 inside the text does not end the string.
    return env->NewString(reinterpret_cast<jchar const*>(units.data()),
                          static_cast<jsize>(units.size()));
}

}  // namespace qz_jni
