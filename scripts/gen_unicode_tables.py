#!/usr/bin/env python3
"""Generates QZTypes/Private/Source/qz_unicodetables.inc, the character class and case tables of
QZ_TUniChar.

Everything the tables hold is written below as data: the class ranges of the five covered pages,
the simple case mappings of those pages as (first, last, step, delta) runs plus single pairs, and
the deliberate departures from the standard mappings. No library's idea of Unicode is consulted,
so the tables stay the same whatever Python or C library runs this.

Usage: gen_unicode_tables.py [output]   (default: the checked-in .inc beside the sources)
"""

import os
import sys

UPPER, LOWER, PUNCT, SPACE, DIGIT = 0x01, 0x02, 0x04, 0x08, 0x40

PAGES = (0x00, 0x01, 0x03, 0x04, 0x24)


def r(first, last=None):
    return (first, first if last is None else last)


# Character classes: (bit, [(first, last), ...]).
CLASSES = [
    # Page 0x00
    (UPPER, [r(0x0041, 0x005A), r(0x00C0, 0x00D6), r(0x00D8, 0x00DE)]),
    (LOWER, [r(0x0061, 0x007A), r(0x00DF, 0x00F6), r(0x00F8, 0x00FF)]),
    (PUNCT, [r(0x0021, 0x002F), r(0x003A, 0x0040), r(0x005B, 0x0060), r(0x007B, 0x007E),
             r(0x00A1), r(0x00A7), r(0x00AB), r(0x00AD)]),
    (SPACE, [r(0x0000, 0x0020), r(0x00A0)]),
    (DIGIT, [r(0x0030, 0x0039)]),
    # Page 0x01
    (UPPER, [r(u) for u in range(0x0100, 0x0137, 2)]
     + [r(u) for u in range(0x0139, 0x0148, 2)]
     + [r(u) for u in range(0x014A, 0x0177, 2)]
     + [r(0x0178, 0x0179), r(0x017B), r(0x017D), r(0x0181, 0x0182), r(0x0184),
        r(0x0186, 0x0187), r(0x0189, 0x018B), r(0x018E, 0x0191), r(0x0193, 0x0194),
        r(0x0196, 0x0198), r(0x019C, 0x019D), r(0x019F, 0x01A0), r(0x01A2), r(0x01A4),
        r(0x01A6, 0x01A7), r(0x01A9), r(0x01AC), r(0x01AE, 0x01AF), r(0x01B1, 0x01B3),
        r(0x01B5), r(0x01B7, 0x01B8), r(0x01BC), r(0x01C4, 0x01C5), r(0x01C7, 0x01C8),
        r(0x01CA, 0x01CB)]
     + [r(u) for u in range(0x01CD, 0x01DC, 2)]
     + [r(u) for u in range(0x01DE, 0x01EF, 2)]),
    (LOWER, [r(u) for u in range(0x0101, 0x0136, 2)]
     + [r(0x0137, 0x0138)]
     + [r(u) for u in range(0x013A, 0x0147, 2)]
     + [r(0x0148, 0x0149)]
     + [r(u) for u in range(0x014B, 0x0178, 2)]
     + [r(0x017A), r(0x017C), r(0x017E), r(0x0180), r(0x0183), r(0x0185), r(0x0188),
        r(0x018C, 0x018D), r(0x0192), r(0x0195), r(0x0199, 0x019B), r(0x019E), r(0x01A1),
        r(0x01A3), r(0x01A5), r(0x01A8), r(0x01AB), r(0x01AD), r(0x01B0), r(0x01B4),
        r(0x01B6), r(0x01B9, 0x01BA), r(0x01BD), r(0x01C6), r(0x01C9), r(0x01CC)]
     + [r(u) for u in range(0x01CE, 0x01DB, 2)]
     + [r(0x01DC, 0x01DD)]
     + [r(u) for u in range(0x01DF, 0x01EE, 2)]
     + [r(0x01EF, 0x01F0)]),
    # Page 0x03
    (UPPER, [r(0x0386), r(0x0388, 0x038A), r(0x038C), r(0x038E, 0x038F), r(0x0391, 0x03A1),
             r(0x03A3, 0x03AB), r(0x03D2, 0x03D4)]
     + [r(u) for u in range(0x03DA, 0x03EF, 2)]),
    (LOWER, [r(0x0390), r(0x03AC, 0x03D1), r(0x03D5, 0x03D6)]
     + [r(u) for u in range(0x03DB, 0x03EE, 2)]
     + [r(0x03EF, 0x03F2)]),
    (PUNCT, [r(0x03D7)]),
    # Page 0x04
    (UPPER, [r(0x0401, 0x040C), r(0x040E, 0x042F)]
     + [r(u) for u in range(0x0460, 0x0481, 2)]
     + [r(u) for u in range(0x0490, 0x04BF, 2)]
     + [r(0x04C0, 0x04C1)]
     + [r(u) for u in range(0x04C3, 0x04CC, 2)]),
    (LOWER, [r(0x0430, 0x044F), r(0x0451, 0x045C), r(0x045E, 0x045F)]
     + [r(u) for u in range(0x0461, 0x0482, 2)]
     + [r(u) for u in range(0x0491, 0x04C0, 2)]
     + [r(u) for u in range(0x04C2, 0x04CD, 2)]),
    # Page 0x24
    (UPPER, [r(0x24B6, 0x24CF)]),
    (LOWER, [r(0x249C, 0x24B5), r(0x24D0, 0x24E9)]),
]

# Simple case mappings of the classed letters and some of their neighbours: (first, last, step,
# delta) runs and (unit, mapped) single pairs. Units outside the gating class are dropped, so an
# entry here for such a unit changes nothing.
TO_UPPER_RUNS = [
    (0x0061, 0x007A, 1, -32), (0x00E0, 0x00F6, 1, -32), (0x00F8, 0x00FE, 1, -32),
    (0x0101, 0x012F, 2, -1), (0x0133, 0x0137, 2, -1), (0x013A, 0x0148, 2, -1),
    (0x014B, 0x0177, 2, -1), (0x017A, 0x017E, 2, -1), (0x0183, 0x0185, 2, -1),
    (0x01A1, 0x01A5, 2, -1), (0x01B4, 0x01B6, 2, -1), (0x01CE, 0x01DC, 2, -1),
    (0x01DF, 0x01EF, 2, -1),
    (0x03AD, 0x03AF, 1, -37), (0x03B1, 0x03C1, 1, -32), (0x03C3, 0x03CB, 1, -32),
    (0x03CD, 0x03CE, 1, -63), (0x03D9, 0x03EF, 2, -1),
    (0x0430, 0x044F, 1, -32), (0x0450, 0x045F, 1, -80), (0x0461, 0x0481, 2, -1),
    (0x048B, 0x04BF, 2, -1), (0x04C2, 0x04CE, 2, -1), (0x04D1, 0x04FF, 2, -1),
    (0x24D0, 0x24E9, 1, -26),
]
TO_UPPER_PAIRS = [
    (0x00B5, 0x039C), (0x00FF, 0x0178), (0x0131, 0x0049), (0x017F, 0x0053), (0x0180, 0x0243),
    (0x0188, 0x0187), (0x018C, 0x018B), (0x0192, 0x0191), (0x0195, 0x01F6), (0x0199, 0x0198),
    (0x019A, 0x023D), (0x019B, 0xA7DC), (0x019E, 0x0220), (0x01A8, 0x01A7), (0x01AD, 0x01AC),
    (0x01B0, 0x01AF), (0x01B9, 0x01B8), (0x01BD, 0x01BC), (0x01BF, 0x01F7), (0x01C5, 0x01C4),
    (0x01C6, 0x01C4), (0x01C8, 0x01C7), (0x01C9, 0x01C7), (0x01CB, 0x01CA), (0x01CC, 0x01CA),
    (0x01DD, 0x018E), (0x01F2, 0x01F1), (0x01F3, 0x01F1),
    (0x03AC, 0x0386), (0x03C2, 0x03A3), (0x03CC, 0x038C), (0x03D0, 0x0392), (0x03D1, 0x0398),
    (0x03D5, 0x03A6), (0x03D6, 0x03A0), (0x03D7, 0x03CF), (0x03F0, 0x039A), (0x03F1, 0x03A1),
    (0x03F2, 0x03F9), (0x03F3, 0x037F), (0x03F5, 0x0395), (0x03F8, 0x03F7), (0x03FB, 0x03FA),
    (0x04CF, 0x04C0),
]
TO_LOWER_RUNS = [
    (0x0041, 0x005A, 1, 32), (0x00C0, 0x00D6, 1, 32), (0x00D8, 0x00DE, 1, 32),
    (0x0100, 0x012E, 2, 1), (0x0132, 0x0136, 2, 1), (0x0139, 0x0147, 2, 1),
    (0x014A, 0x0176, 2, 1), (0x0179, 0x017D, 2, 1), (0x0182, 0x0184, 2, 1),
    (0x01A0, 0x01A4, 2, 1), (0x01B3, 0x01B5, 2, 1), (0x01CD, 0x01DB, 2, 1),
    (0x01DE, 0x01EE, 2, 1),
    (0x0388, 0x038A, 1, 37), (0x038E, 0x038F, 1, 63), (0x0391, 0x03A1, 1, 32),
    (0x03A3, 0x03AB, 1, 32), (0x03D8, 0x03EE, 2, 1),
    (0x0400, 0x040F, 1, 80), (0x0410, 0x042F, 1, 32), (0x0460, 0x0480, 2, 1),
    (0x048A, 0x04BE, 2, 1), (0x04C1, 0x04CD, 2, 1), (0x04D0, 0x04FE, 2, 1),
    (0x24B6, 0x24CF, 1, 26),
]
TO_LOWER_PAIRS = [
    (0x0130, 0x0069), (0x0178, 0x00FF), (0x0181, 0x0253), (0x0186, 0x0254), (0x0187, 0x0188),
    (0x0189, 0x0256), (0x018A, 0x0257), (0x018B, 0x018C), (0x018E, 0x01DD), (0x018F, 0x0259),
    (0x0190, 0x025B), (0x0191, 0x0192), (0x0193, 0x0260), (0x0194, 0x0263), (0x0196, 0x0269),
    (0x0197, 0x0268), (0x0198, 0x0199), (0x019C, 0x026F), (0x019D, 0x0272), (0x019F, 0x0275),
    (0x01A6, 0x0280), (0x01A7, 0x01A8), (0x01A9, 0x0283), (0x01AC, 0x01AD), (0x01AE, 0x0288),
    (0x01AF, 0x01B0), (0x01B1, 0x028A), (0x01B2, 0x028B), (0x01B7, 0x0292), (0x01B8, 0x01B9),
    (0x01BC, 0x01BD), (0x01C4, 0x01C6), (0x01C5, 0x01C6), (0x01C7, 0x01C9), (0x01C8, 0x01C9),
    (0x01CA, 0x01CC), (0x01CB, 0x01CC), (0x01F1, 0x01F3), (0x01F2, 0x01F3), (0x01F4, 0x01F5),
    (0x01F6, 0x0195), (0x01F7, 0x01BF), (0x01F8, 0x01F9), (0x01FA, 0x01FB), (0x01FC, 0x01FD),
    (0x01FE, 0x01FF),
    (0x0386, 0x03AC), (0x038C, 0x03CC), (0x03CF, 0x03D7), (0x03F4, 0x03B8), (0x03F7, 0x03F8),
    (0x03F9, 0x03F2), (0x03FA, 0x03FB),
    (0x04C0, 0x04CF),
]

# Where this library parts from the standard mappings: a unit either maps elsewhere or stays.
KEEP = None
TO_UPPER_OVERRIDES = {
    0x0131: 0x0130,
    0x0180: KEEP, 0x0195: KEEP, 0x019A: KEEP, 0x019B: KEEP, 0x019E: KEEP,
    0x03F0: KEEP, 0x03F1: KEEP, 0x03F2: KEEP,
}
TO_LOWER_OVERRIDES = {
    0x0130: 0x0131,
    0x03D2: 0x03C5, 0x03D3: 0x03CD, 0x03D4: 0x03CB,
    0x01A6: KEEP, 0x04C0: KEEP,
}

# How many units each direction changes; a mismatch means the data above was mistyped.
EXPECTED_CHANGED_BY_UPPER = 324
EXPECTED_CHANGED_BY_LOWER = 343


def build_classes():
    ctype = [0] * 0x10000
    for bit, ranges in CLASSES:
        for first, last in ranges:
            for u in range(first, last + 1):
                if (u >> 8) not in PAGES:
                    sys.exit(f"class range {first:04X}-{last:04X} leaves the covered pages")
                ctype[u] |= bit
    return ctype


def build_mapping(runs, pairs, overrides, gate, ctype):
    mapping = {}
    for first, last, step, delta in runs:
        for u in range(first, last + 1, step):
            mapping[u] = u + delta
    for u, m in pairs:
        if u in mapping:
            sys.exit(f"U+{u:04X} is mapped twice")
        mapping[u] = m
    for u, m in overrides.items():
        if m is KEEP:
            mapping.pop(u, None)
        else:
            mapping[u] = m
    # Only the units of the gating class map at all.
    return {u: m for u, m in mapping.items() if ctype[u] & gate and m != u}


def page_deltas(mapping, page, lo, hi):
    deltas = [0] * 256
    for u, m in mapping.items():
        if u >> 8 == page:
            d = m - u
            if not lo <= d <= hi:
                sys.exit(f"delta {d} of U+{u:04X} does not fit its table")
            deltas[u & 0xFF] = d
    return deltas


def window_deltas(mapping, base, size, expected_lo, expected_hi):
    deltas = [0] * size
    for u, m in mapping.items():
        if u >> 8 == base >> 8:
            if not expected_lo <= u <= expected_hi:
                sys.exit(f"U+{u:04X} maps but lies outside the page-0x24 window")
            deltas[u - base] = m - u
    return deltas


def emit_array(out, ctype_name, name, values, per_line):
    out.append(f"{ctype_name} const {name}[{len(values)}] = {{")
    for i in range(0, len(values), per_line):
        chunk = values[i:i + per_line]
        out.append("    " + " ".join(f"{v}," for v in chunk))
    out.append("};")
    out.append("")


def emit_hex_array(out, name, values):
    out.append(f"std::uint8_t const {name}[256] = {{")
    for i in range(0, 256, 16):
        chunk = values[i:i + 16]
        out.append(f"    /* {i:02X} */ " + " ".join(f"0x{v:02X}," for v in chunk))
    out.append("};")
    out.append("")


def generate():
    ctype = build_classes()
    upper = build_mapping(TO_UPPER_RUNS, TO_UPPER_PAIRS, TO_UPPER_OVERRIDES, LOWER, ctype)
    lower = build_mapping(TO_LOWER_RUNS, TO_LOWER_PAIRS, TO_LOWER_OVERRIDES, UPPER, ctype)
    if len(upper) != EXPECTED_CHANGED_BY_UPPER or len(lower) != EXPECTED_CHANGED_BY_LOWER:
        sys.exit(f"upper-casing changes {len(upper)} units and lower-casing {len(lower)}; "
                 f"expected {EXPECTED_CHANGED_BY_UPPER} and {EXPECTED_CHANGED_BY_LOWER}")

    out = [
        "// Generated by scripts/gen_unicode_tables.py; do not edit, change the script and rerun it.",
        "//",
        "// Class bytes: 0x01 upper, 0x02 lower, 0x04 punctuation, 0x08 space, 0x40 digit.",
        "// Case tables hold signed deltas added to the unit; they are read only for units of the",
        "// gating class (lower for upper-casing, upper for lower-casing) and hold 0 elsewhere.",
        f"// Upper-casing changes {len(upper)} units, lower-casing {len(lower)}.",
        "// Included by qz_tunichar.cpp inside namespace qz_detail.",
        "",
    ]
    for page in PAGES:
        emit_hex_array(out, f"mUnicodeCTypePage{page:02X}",
                       ctype[page << 8:(page << 8) + 256])
    for page in (0x00, 0x01, 0x03, 0x04):
        emit_array(out, "std::int8_t", f"mUnicodeToUpperPage{page:02X}",
                   page_deltas(upper, page, -128, 127), 16)
    emit_array(out, "std::int8_t", "mUnicodeToUpperPage24",
               window_deltas(upper, 0x24D0, 32, 0x24D0, 0x24E9), 16)
    for page in (0x00, 0x03, 0x04):
        emit_array(out, "std::int8_t", f"mUnicodeToLowerPage{page:02X}",
                   page_deltas(lower, page, -128, 127), 16)
    emit_array(out, "std::int16_t", "mUnicodeToLowerPage01",
               page_deltas(lower, 0x01, -32768, 32767), 16)
    emit_array(out, "std::int8_t", "mUnicodeToLowerPage24",
               window_deltas(lower, 0x24B0, 32, 0x24B6, 0x24CF), 16)

    out.append("// Class table of every page, by high byte; pages without classes share the zero page.")
    out.append("std::uint8_t const mUnicodeCTypeNone[256] = {};")
    out.append("")
    out.append("std::uint8_t const* const mUnicodeCTypePages[256] = {")
    names = [f"mUnicodeCTypePage{p:02X}" if p in PAGES else "mUnicodeCTypeNone"
             for p in range(256)]
    for i in range(0, 256, 4):
        out.append("    " + " ".join(f"{n}," for n in names[i:i + 4]))
    out.append("};")
    return "\n".join(out) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "QZTypes", "Private", "Source", "qz_unicodetables.inc")
    target = sys.argv[1] if len(sys.argv) > 1 else default
    text = generate()
    with open(target, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
