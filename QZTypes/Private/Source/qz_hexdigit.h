// The value of one hexadecimal digit, for the readers of hex text (strings, data blocks, URLs).
#ifndef QZ_HEXDIGIT_H
#define QZ_HEXDIGIT_H

namespace qz_detail {

// 0 to 15 for "0"-"9", "a"-"f" and "A"-"F"; -1 for anything else.
inline int HexDigitValue(unsigned int u) {
    if (u >= '0' && u <= '9') {
        return static_cast<int>(u - '0');
    }
    if (u >= 'a' && u <= 'f') {
        return static_cast<int>(u - 'a' + 10);
    }
    if (u >= 'A' && u <= 'F') {
        return static_cast<int>(u - 'A' + 10);
    }
    return -1;
}

}  // namespace qz_detail

#endif
