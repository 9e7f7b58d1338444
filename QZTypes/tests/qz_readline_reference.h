// The plain character-by-character line reader, built from ReadChar and Unread only: the
// reference the line reader's tests and fuzzer hold ReadLine against.
#ifndef QZ_READLINE_REFERENCE_H
#define QZ_READLINE_REFERENCE_H

#include <cstdint>

#include "qz_exceptions.h"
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

#endif
