// Strings built unit by unit, for the string tests.
#ifndef QZ_TSTRING_TEST_SUPPORT_H
#define QZ_TSTRING_TEST_SUPPORT_H

#include <string>

#include "qz_tstring.h"
#include "qz_tunichar.h"

namespace qztest {

// A string holding exactly these units, NUL units included.
inline QZ_TString Make(std::u16string const& units) {
    QZ_TString s;
    for (char16_t u : units) {
        s += QZ_TUniChar(u);
    }
    return s;
}

}  // namespace qztest

#endif
