/*
 * Turns bytes into "%XX" escapes and back, for single components, authorities and whole URL texts.
 * Every encoder ends in Encode, and callers differ by the predicate that names extra bytes to
 * copy. Whole texts are cut after "://" and then at each "/", so separators survive while the
 * pieces between them are coded one by one. Whole-text decoding also splits before it decodes, so
 * an escaped "/" can't move a segment boundary.
 */
#include <cstdint>

#include "ExtraBoostFilesystem/FileNames.h"
#include "ExtraBoostFilesystem/URIs.h"

namespace ExtraBoostFilesystem {
namespace {

// Bytes copied by every encoder: the unreserved characters of URIs.
constexpr bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Works on bytes, not characters: a two-byte UTF-8 "é" (C3 A9) becomes "%C3%A9". `keep` adds to
// the unreserved set and can't take anything out of it.
template <typename Keep>
std::string Encode(std::string_view text, Keep keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size() + text.size() / 2);
    for (char const ch : text) {
        // Through unsigned char, bytes from 0x80 up stay positive, so `c >> 4` below is an index
        // from 0 to 15 even where char is signed.
        auto const c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c) || keep(c)) {
            result.push_back(ch);
        } else {
            char const escape[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
            result.append(escape, 3);
        }
    }
    return result;
}

std::string EncodeComponent(std::string_view text) {
    return Encode(text, [](unsigned char) { return false; });
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else; the decoder relies on the
// negative value to spot a malformed escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Applies `code` to each "/"-separated segment of `text` (empty ones too) and joins them again.
template <typename Code>
std::string CodeSegments(std::string_view text, Code code) {
    std::string result;
    result.reserve(text.size());
    // Runs once more than there are slashes: "a//b" codes "a", "" and "b". Without a slash,
    // substr(0, npos) takes the whole remainder, which is the last segment.
    for (;;) {
        std::size_t const slash = text.find('/');
        result += code(text.substr(0, slash));
        if (slash == std::string_view::npos) {
            return result;
        }
        result.push_back('/');
        text.remove_prefix(slash + 1);
    }
}

// Where the text after the first "://" begins, or npos when there is none.
std::size_t AfterSchemeSeparator(std::string_view text) {
    std::size_t const found = text.find("://");
    return found == std::string_view::npos ? found : found + 3;
}

}  // namespace

std::string ComponentToPercentEncoding(const std::string& text) {
    return EncodeComponent(text);
}

std::string StringToPercentEncoding(const std::string& text) {
    return Encode(text, [](unsigned char c) { return c == ':' || c == '@'; });
}

std::string AuthorityToPercentEncoding(const std::string& text) {
    std::string_view rest = text;
    std::string result;
    // The first "@" ends the user info, and a ":" before it is escaped with the rest:
    // "joe:x@srv:445" gives "joe%3Ax@srv:445".
    if (std::size_t const at = rest.find('@'); at != std::string_view::npos) {
        result = EncodeComponent(rest.substr(0, at)) + "@";
        rest.remove_prefix(at + 1);
        if (rest.empty()) {
            return result;
        }
    }
    std::size_t const colon = rest.find(':');
    result += EncodeComponent(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
        result.push_back(':');
        result += EncodeComponent(rest.substr(colon + 1));
    }
    return result;
}

std::string StringFromPercentEncoding(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result.push_back(text[i]);
            continue;
        }
        // "%%" is tested before the hex digits, so "%%41" decodes to "%41" and not to "%A".
        if (i + 1 < text.size() && text[i + 1] == '%') {
            result.push_back('%');
            ++i;
            continue;
        }
        // A digit beyond the end counts as -1, so a text cut off after "%" or "%4" takes the
        // malformed path instead of reading past its end.
        int const high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        int const low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            // Returns the input itself, dropping what was decoded so far: "%41%zz" stays as it is
            // and doesn't become "A%zz".
            return text;
        }
        result.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return result;
}

std::string ToPercentEncoding(const std::string& text) {
    std::size_t const start = AfterSchemeSeparator(text);
    if (start == std::string::npos) {
        return CodeSegments(text, EncodeComponent);
    }
    if (start == text.size()) {
        return text;
    }
    std::string result = text.substr(0, start);
    std::size_t const slash = text.find('/', start);
    result += AuthorityToPercentEncoding(text.substr(start, slash - start));
    if (slash != std::string::npos) {
        result += CodeSegments(std::string_view(text).substr(slash), EncodeComponent);
    }
    return result;
}

std::string ToPercentEncoding(const boost::filesystem::path& path) {
    return ToPercentEncoding(ToUTF8String(path));
}

std::string FromPercentEncoding(const std::string& text) {
    auto const decode = [](std::string_view segment) {
        return StringFromPercentEncoding(std::string(segment));
    };
    std::size_t const start = AfterSchemeSeparator(text);
    if (start == std::string::npos) {
        return CodeSegments(text, decode);
    }
    if (start == text.size()) {
        return text;
    }
    return text.substr(0, start) + CodeSegments(std::string_view(text).substr(start), decode);
}

}  // namespace ExtraBoostFilesystem
