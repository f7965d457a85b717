#!/usr/bin/env python3
"""Draws the framework's own images: the white and grey loading animations
(animated GIFs), the go-top button and the check box images (PNGs).

Run from anywhere: python3 make_resources.py. Writes beside this script."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples, not premultiplied."""
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def lzw_uncompressed(indices, min_code_size):
    """LZW data that only ever sends literals, clearing the table often
    enough that the code width never grows."""
    clear = 1 << min_code_size
    end = clear + 1
    width = min_code_size + 1
    out = bytearray()
    acc = 0
    bits = 0

    def put(code):
        nonlocal acc, bits
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8

    run = (1 << width) - (clear + 2) - 2  # literals between clears, with a margin
    for i, index in enumerate(indices):
        if i % run == 0:
            put(clear)
        put(index)
    put(end)
    if bits:
        out.append(acc & 0xFF)
    blocks = bytearray([min_code_size])
    for i in range(0, len(out), 255):
        part = out[i:i + 255]
        blocks.append(len(part))
        blocks += part
    blocks.append(0)
    return bytes(blocks)


def gif(path, width, height, palette, frames, delay_cs):
    """palette: up to 15 RGB tuples (index 15 is transparent); frames: lists
    of palette indices, row by row."""
    size = 16
    colours = list(palette) + [(0, 0, 0)] * (size - len(palette))
    with open(path, "wb") as f:
        f.write(b"GIF89a")
        f.write(struct.pack("<HHBBB", width, height, 0xF0 | 3, 15, 0))
        f.write(bytes(c for rgb in colours for c in rgb))
        f.write(b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00")
        for frame in frames:
            # Disposal 2 (clear to the background), transparent index 15.
            f.write(struct.pack("<BBBBHBB", 0x21, 0xF9, 4, (2 << 2) | 1, delay_cs, 15, 0))
            f.write(struct.pack("<BHHHHB", 0x2C, 0, 0, width, height, 0))
            f.write(lzw_uncompressed(frame, 4))
        f.write(b";")


def coverage(px, py, shape, samples=4):
    hit = 0
    for sy in range(samples):
        for sx in range(samples):
            if shape(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples):
                hit += 1
    return hit / (samples * samples)


def capsule(ax, ay, bx, by, radius):
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        cx, cy = ax + t * dx, ay + t * dy
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius
    return inside


def spinner(path, shades, size=84, spokes=12):
    """Twelve spokes; in each frame the spoke at the frame's position is the
    brightest and the ones behind it fade through the shades."""
    c = size / 2
    r_in, r_out, thick = size * 0.22, size * 0.42, size * 0.045
    shapes = []
    for k in range(spokes):
        a = 2 * math.pi * k / spokes - math.pi / 2
        shapes.append(capsule(c + r_in * math.cos(a), c + r_in * math.sin(a),
                              c + r_out * math.cos(a), c + r_out * math.sin(a), thick))
    owner = []
    for y in range(size):
        row = []
        for x in range(size):
            spoke = -1
            for k, shape in enumerate(shapes):
                if coverage(x, y, shape) >= 0.5:
                    spoke = k
                    break
            row.append(spoke)
        owner.append(row)
    frames = []
    for f in range(spokes):
        frame = []
        for row in owner:
            for spoke in row:
                if spoke < 0:
                    frame.append(15)
                else:
                    age = (f - spoke) % spokes  # 0: the leading spoke
                    frame.append(min(age, len(shades) - 1))
        frames.append(frame)
    gif(path, size, size, shades, frames, 8)


def go_top(path, size):
    c = size / 2
    disc = lambda x, y: (x - c) ** 2 + (y - c) ** 2 <= (size * 0.47) ** 2
    s = size / 40
    arrow = [capsule(c, 12 * s, c, 29 * s, 2.2 * s), capsule(c, 11.5 * s, 12 * s, 19.5 * s, 2.2 * s),
             capsule(c, 11.5 * s, 28 * s, 19.5 * s, 2.2 * s)]
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            a = coverage(x, y, disc)
            w = coverage(x, y, lambda px, py: any(shape(px, py) for shape in arrow))
            if w > 0:
                v = int(round(40 + 215 * w))
                row.append((v, v, v, 255))
            else:
                row.append((40, 40, 40, int(round(220 * a))))
        rows.append(row)
    png(path, size, size, rows)


def check_box(path, size, checked):
    s = size / 22
    box = lambda x, y: 2 * s <= x <= 20 * s and 2 * s <= y <= 20 * s
    inner = lambda x, y: 3.5 * s <= x <= 18.5 * s and 3.5 * s <= y <= 18.5 * s
    tick = [capsule(6 * s, 11 * s, 9.5 * s, 15 * s, 1.5 * s), capsule(9.5 * s, 15 * s, 16 * s, 6.5 * s, 1.5 * s)]
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            if checked and coverage(x, y, lambda px, py: any(t(px, py) for t in tick)) > 0:
                a = coverage(x, y, lambda px, py: any(t(px, py) for t in tick))
                row.append((40, 140, 60, int(round(255 * a))))
            elif coverage(x, y, inner) > 0.5:
                row.append((255, 255, 255, 255))
            else:
                a = coverage(x, y, box)
                row.append((120, 120, 120, int(round(255 * a))))
        rows.append(row)
    png(path, size, size, rows)


def main():
    white = [(255, 255, 255), (235, 235, 235), (215, 215, 215), (195, 195, 195), (175, 175, 175),
             (160, 160, 160), (145, 145, 145), (130, 130, 130)]
    grey = [(60, 60, 60), (85, 85, 85), (110, 110, 110), (135, 135, 135), (160, 160, 160),
            (180, 180, 180), (200, 200, 200), (215, 215, 215)]
    spinner(os.path.join(HERE, "qe_loading_white.gif"), white)
    spinner(os.path.join(HERE, "qe_loading_gray.gif"), grey)
    bundle = os.path.join(HERE, "QEResources.bundle")
    os.makedirs(bundle, exist_ok=True)
    go_top(os.path.join(HERE, "qe_btn_gotop.png"), 40)
    go_top(os.path.join(HERE, "qe_btn_gotop@2x.png"), 80)
    for checked, name in ((False, "qe_check_off"), (True, "qe_check_on")):
        check_box(os.path.join(bundle, name + ".png"), 22, checked)
        check_box(os.path.join(bundle, name + "@2x.png"), 44, checked)


if __name__ == "__main__":
    main()
