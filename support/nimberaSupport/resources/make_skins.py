#!/usr/bin/python3
"""Draws the skin pictures of the shared controls (plain RGBA PNGs, written
with zlib only). Run from this folder to remake them."""
import struct
import zlib


def png(name, w, h, pixel):
    rows = b""
    for y in range(h):
        rows += b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(w))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(name, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def rounded(w, h, r, x, y):
    """Whether (x, y) lies inside a w x h rectangle with corners of radius r."""
    cx = min(max(x + 0.5, r), w - r)
    cy = min(max(y + 0.5, r), h - r)
    return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r


def button(top, bottom, border, w, h, r):
    def pixel(x, y):
        if not rounded(w, h, r, x, y):
            return (0, 0, 0, 0)
        if not rounded(w - 2, h - 2, r - 1, x - 1, y - 1) or x == 0 or y == 0 or x == w - 1 or y == h - 1:
            return border + (255,)
        t = y / max(1, h - 1)
        return tuple(int(a + (b - a) * t) for a, b in zip(top, bottom)) + (255,)
    return pixel


def chevron(base, w, h):
    def pixel(x, y):
        # a "<" of two strokes in the middle of the button
        mx, my = w * 0.45, h / 2
        d = abs(y + 0.5 - my)
        on = abs((x + 0.5) - (mx - 6 + d * 0.8)) < 1.6 and d < 8
        return (255, 255, 255, 255) if on and base(x, y)[3] else base(x, y)
    return pixel


png("common_gray_btn.png", 61, 47, button((246, 246, 246), (222, 222, 222), (176, 176, 176), 61, 47, 6))
png("common_gray_btn_down.png", 61, 47, button((205, 205, 205), (228, 228, 228), (150, 150, 150), 61, 47, 6))
png("common_input_bg.png", 21, 21, button((255, 255, 255), (255, 255, 255), (190, 190, 190), 21, 21, 4))
png("navi_back_btn_new.png", 44, 45,
    chevron(lambda x, y: button((86, 140, 204), (46, 98, 170), (36, 70, 120), 36, 30, 5)(x - 4, y - 7)
            if 4 <= x < 40 and 7 <= y < 37 else (0, 0, 0, 0), 44, 45))
png("navi_back_btn_down_new.png", 44, 45,
    chevron(lambda x, y: button((46, 98, 170), (30, 70, 130), (20, 50, 100), 36, 30, 5)(x - 4, y - 7)
            if 4 <= x < 40 and 7 <= y < 37 else (0, 0, 0, 0), 44, 45))
png("navi_btn.png", 52, 31, button((86, 140, 204), (46, 98, 170), (36, 70, 120), 52, 31, 5))
png("navi_btn_down.png", 52, 31, button((46, 98, 170), (30, 70, 130), (20, 50, 100), 52, 31, 5))
