#!/usr/bin/python3
"""Generates engine/runtime/charset_tables.cpp: the GBK (code page 936) and Big5
mapping tables of the charset module, read from glibc's iconv (CP936, BIG5)
through ctypes.

Usage: /usr/bin/python3 tools/gen_charset_tables.py [output.cpp]
(default: engine/runtime/charset_tables.cpp beside this script's repository).

Index layouts (must match charset.cpp):
  GBK  lead 0x81-0xA0, trail 0x40-0xFE (no 0x7F)         -> 0 .. 6079
       lead 0xA1-0xA9: position in the sorted list of the mapped codes -> 6080 .. 6947
       lead 0xAA-0xAF, trail 0x40-0xA0 (no 0x7F)          -> 6948 .. 7523
       lead 0xB0-0xF7, trail 0x40-0xFE (no 0x7F)          -> 7524 .. 21203
       lead 0xF8-0xFE, trail 0x40-0xA0 (no 0x7F), <= 0xFE4F -> 21204 .. 21795
  Big5 lead 0xA1-0xF9 without 0xC8, trail 0x40-0x7E and 0xA1-0xFE (157 per lead),
       without 0xA3C0-0xA3FE, last code 0xF9DC            -> 0 .. 13718
"""
import ctypes
import ctypes.util
import os
import sys

NONE = 0xFFFF
GBK_COUNT = 21796
GBK_A1A9_COUNT = 868
BIG5_COUNT = 13719

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                       ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_char_p),
                       ctypes.POINTER(ctypes.c_size_t)]
libc.iconv_close.argtypes = [ctypes.c_void_p]
ICONV_FAIL = ctypes.c_size_t(-1).value


class Converter:
    def __init__(self, to, frm):
        self.cd = libc.iconv_open(to.encode(), frm.encode())
        if self.cd is None or self.cd == ICONV_FAIL:
            raise SystemExit("iconv_open(%s, %s) failed" % (to, frm))

    def __call__(self, data):
        """Converts data completely, or returns None."""
        libc.iconv(self.cd, None, None, None, None)
        inb = ctypes.create_string_buffer(data, len(data))
        outb = ctypes.create_string_buffer(32)
        ip = ctypes.cast(inb, ctypes.c_char_p)
        op = ctypes.cast(outb, ctypes.c_char_p)
        il = ctypes.c_size_t(len(data))
        ol = ctypes.c_size_t(32)
        r = libc.iconv(self.cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        if r == ICONV_FAIL or il.value != 0:
            return None
        # flush any shift state
        r = libc.iconv(self.cd, None, None, ctypes.byref(op), ctypes.byref(ol))
        if r == ICONV_FAIL:
            return None
        return outb.raw[:32 - ol.value]


def trails(lo, hi):
    return [t for t in range(lo, hi + 1) if t != 0x7F]


def gbk_codes(a1a9):
    """All codes of the GBK index in index order."""
    codes = []
    for lead in range(0x81, 0xA1):
        codes += [lead << 8 | t for t in trails(0x40, 0xFE)]
    codes += a1a9
    for lead in range(0xAA, 0xB0):
        codes += [lead << 8 | t for t in trails(0x40, 0xA0)]
    for lead in range(0xB0, 0xF8):
        codes += [lead << 8 | t for t in trails(0x40, 0xFE)]
    for lead in range(0xF8, 0xFF):
        codes += [lead << 8 | t for t in trails(0x40, 0xA0) if (lead << 8 | t) <= 0xFE4F]
    return codes


def big5_codes():
    codes = []
    for lead in range(0xA1, 0xFA):
        if lead == 0xC8:
            continue
        for t in list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF)):
            c = lead << 8 | t
            if 0xA3C0 <= c <= 0xA3FE or c > 0xF9DC:
                continue
            codes.append(c)
    return codes


def to_unicode(conv, code):
    out = conv(bytes([code >> 8, code & 0xFF]))
    if out is None or len(out) != 2:
        return NONE
    u = out[0] | out[1] << 8
    return u


def reverse(conv, index_of):
    """Sorted (unicode, code) pairs of every BMP code point that iconv maps
    to a two-byte code having an index."""
    pairs = []
    for u in range(0x80, 0x10000):
        if 0xD800 <= u <= 0xDFFF:
            continue
        out = conv(bytes([u & 0xFF, u >> 8]))
        if out is None or len(out) != 2:
            continue
        code = out[0] << 8 | out[1]
        if code in index_of:
            pairs.append((u, code))
    return pairs


def emit_array(f, ctype, name, values, per_line=12):
    f.write("extern const %s %s[%d] = {\n" % (ctype, name, len(values)))
    for i in range(0, len(values), per_line):
        f.write("    " + ", ".join("0x%04X" % v for v in values[i:i + per_line]) + ",\n")
    f.write("};\n\n")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "engine", "runtime", "charset_tables.cpp")

    gbk_in = Converter("UCS-2LE", "CP936")
    gbk_out = Converter("CP936", "UCS-2LE")
    big5_in = Converter("UCS-2LE", "BIG5")
    big5_out = Converter("BIG5", "UCS-2LE")

    a1a9 = [lead << 8 | t for lead in range(0xA1, 0xAA) for t in trails(0x40, 0xFE)
            if to_unicode(gbk_in, lead << 8 | t) != NONE]
    if len(a1a9) != GBK_A1A9_COUNT:
        raise SystemExit("CP936 maps %d codes with lead bytes 0xA1-0xA9, expected %d" % (len(a1a9), GBK_A1A9_COUNT))
    gcodes = gbk_codes(a1a9)
    bcodes = big5_codes()
    assert len(gcodes) == GBK_COUNT, len(gcodes)
    assert len(bcodes) == BIG5_COUNT, len(bcodes)

    gbk_uni = [to_unicode(gbk_in, c) for c in gcodes]
    big5_uni = [to_unicode(big5_in, c) for c in bcodes]
    gbk_rev = reverse(gbk_out, set(gcodes))
    big5_rev = reverse(big5_out, set(bcodes))

    with open(out_path, "w") as f:
        f.write("// Generated by tools/gen_charset_tables.py from glibc iconv (CP936, BIG5).\n")
        f.write("// Do not edit by hand: run /usr/bin/python3 tools/gen_charset_tables.py.\n")
        f.write("#include \"engine/runtime/charset_tables.h\"\n\n")
        f.write("// clang-format off\n")
        f.write("namespace charset_tables {\n\n")
        f.write("// GBK codes with lead bytes 0xA1-0xA9 that have an index, sorted.\n")
        emit_array(f, "uint16_t", "gbk_a1a9_codes", a1a9)
        f.write("// GBK index -> Unicode (0xFFFF: none).\n")
        emit_array(f, "uint16_t", "gbk_to_unicode", gbk_uni)
        f.write("// Big5 index -> Unicode (0xFFFF: none).\n")
        emit_array(f, "uint16_t", "big5_to_unicode", big5_uni)
        f.write("// Unicode -> GBK: code points sorted, codes beside them.\n")
        f.write("extern const uint32_t gbk_reverse_count = %d;\n" % len(gbk_rev))
        emit_array(f, "uint16_t", "gbk_reverse_unicode", [u for u, _ in gbk_rev])
        emit_array(f, "uint16_t", "gbk_reverse_code", [c for _, c in gbk_rev])
        f.write("// Unicode -> Big5: code points sorted, codes beside them.\n")
        f.write("extern const uint32_t big5_reverse_count = %d;\n" % len(big5_rev))
        emit_array(f, "uint16_t", "big5_reverse_unicode", [u for u, _ in big5_rev])
        emit_array(f, "uint16_t", "big5_reverse_code", [c for _, c in big5_rev])
        f.write("}  // namespace charset_tables\n")
        f.write("// clang-format on\n")
    print("wrote %s: GBK %d (%d mapped, %d reverse), Big5 %d (%d mapped, %d reverse)" % (
        out_path, len(gbk_uni), sum(u != NONE for u in gbk_uni), len(gbk_rev),
        len(big5_uni), sum(u != NONE for u in big5_uni), len(big5_rev)))


if __name__ == "__main__":
    main()
