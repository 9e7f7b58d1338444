// What the source files of the URL class share: the "/" string, the throw-site path and
// direct access to the units of a string.
#ifndef QZ_TURLSHARED_H
#define QZ_TURLSHARED_H

#include <cstdint>

#include "qz_tstring.h"

namespace qz_url {

// Every throw of the URL code records this source path, whichever file the throw is in.
inline constexpr char const* kThisFile = "QZTypes/Private/Source/qz_turl";

// The "/" that joins path segments; its caches are filled at library initialisation, so
// threads only ever read it.
extern QZ_TString const SLASH;

inline unsigned short const* Units(QZ_TString const& s) {
    return reinterpret_cast<unsigned short const*>(static_cast<QZ_TUniChar const*>(s));
}

// The units [from, to) of s as a new string.
inline QZ_TString Slice(QZ_TString const& s, std::uint32_t from, std::uint32_t to) {
    return to > from ? QZ_TString(Units(s) + from, to - from) : QZ_TString();
}

// Position of the first unit c at or after from, or -1.
inline int FindUnit(QZ_TString const& s, unsigned short c, std::uint32_t from = 0) {
    unsigned short const* u = Units(s);
    std::uint32_t const n = s.Length();
    for (std::uint32_t i = from; i < n; ++i) {
        if (u[i] == c) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

inline int FindLastUnit(QZ_TString const& s, unsigned short c) {
    unsigned short const* u = Units(s);
    for (std::uint32_t i = s.Length(); i > 0; --i) {
        if (u[i - 1] == c) {
            return static_cast<int>(i - 1);
        }
    }
    return -1;
}

inline bool HasUnit(QZ_TString const& s, unsigned short c) {
    return FindUnit(s, c) >= 0;
}

}  // namespace qz_url

#endif
