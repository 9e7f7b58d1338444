// Arbitrary text handed to the URL grammar and the percent decoder: parsing must end in the
// URL family's own exceptions (or the string class's UTF-8 refusal), never in a crash. A URL
// whose parts the printed form carries without ambiguity parses back from that form to the
// same seven parts, and decoding undoes both encoders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_turl.h"

#include "qz_fuzz_init.h"

namespace {

// The bytes as UTF-8 when they are, else one unit per byte (so every unit below 256 occurs).
QZ_TString TextOf(std::uint8_t const* data, std::size_t size) {
    std::vector<char> bytes(data, data + size);
    bytes.push_back('\0');
    try {
        return QZ_TString(bytes.data(), static_cast<unsigned int>(size));
    } catch (QZ_EException const&) {
        std::vector<unsigned short> units(data, data + size);
        return units.empty() ? QZ_TString()
                             : QZ_TString(units.data(), static_cast<unsigned int>(units.size()));
    }
}

bool HasAny(QZ_TString const& s, char const* chars) {
    for (char const* c = chars; *c != '\0'; ++c) {
        if (s.Find(*c) >= 0) {
            return true;
        }
    }
    return false;
}

// Parts that the printed form cannot carry: an "@", "/" or ":" inside the authority (":" is
// fine in a password), a "?" in the host, a password without a user.
bool Unambiguous(QZ_TURL const& url) {
    return !HasAny(url.User(), "@/:") && !HasAny(url.Password(), "@/") &&
           !HasAny(url.Host(), "@/:?") && !(url.User().Empty() && !url.Password().Empty());
}

bool SameParts(QZ_TURL const& a, QZ_TURL const& b) {
    return a.Protocol() == b.Protocol() && a.User() == b.User() && a.Password() == b.Password() &&
           a.Host() == b.Host() && a.Port() == b.Port() && a.Path() == b.Path() &&
           a.Params() == b.Params();
}

void CheckSimplified(QZ_TString const& path) {
    if (path.Empty()) {
        return;
    }
    if (path[0] == '/' || path[-1] == '/' || path.Find("//") >= 0 || path == "." || path == ".." ||
        path.Find("/./") >= 0 || path.Find("/../") >= 0 || path.Find("./") == 0 ||
        path.Find("../") == 0 || path.EndsWith(QZ_TString("/.")) ||
        path.EndsWith(QZ_TString("/.."))) {
        std::abort();
    }
}

void CheckDecoding(QZ_TString const& text) {
    QZ_TString decoded;
    try {
        decoded = QZ_TURL::HexDecode(text);
    } catch (QZ_EOutOfMemory const&) {
        std::abort();  // a short text must never exhaust memory: a finding
    } catch (QZ_EException const&) {
        return;
    }
    if (!(QZ_TURL::HexDecode(QZ_TURL::HexEncode(decoded)) == decoded) ||
        !(QZ_TURL::HexDecode(QZ_TURL::HexEncodeParams(decoded)) == decoded)) {
        std::abort();
    }
}

void CheckParse(QZ_TString const& text, bool decode) {
    QZ_TURL url;
    try {
        url = decode ? QZ_TURL(text) : QZ_TURL::FromString(text);
    } catch (QZ_EOutOfMemory const&) {
        std::abort();  // a short text must never exhaust memory: a finding
    } catch (QZ_EException const&) {
        return;
    }
    CheckSimplified(url.Path());
    // A ":" after the authority is legal only behind a port, and port 0 is not printed: params
    // (never encoded) and raw paths cannot carry one then.
    bool const colonAfterAuthority =
        url.Params().Find(':') >= 0 || (!decode && url.Path().Find(':') >= 0);
    if (!Unambiguous(url) || (url.Port() == 0 && colonAfterAuthority)) {
        return;
    }
    QZ_TString const printed = url.ToString(decode);
    QZ_TURL const back = decode ? QZ_TURL(printed) : QZ_TURL::FromString(printed);
    if (!SameParts(url, back) || !(back == url)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    QZ_TString const text = TextOf(data, size);
    CheckDecoding(text);
    CheckParse(text, true);
    CheckParse(text, false);
    return 0;
}
