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


def arrow(w, h):
    """A grey arrow pointing down: a shaft and a head."""
    def pixel(x, y):
        cx = w / 2
        if y < h * 0.6:
            on = abs(x + 0.5 - cx) < 2.5 and y > 2
        else:
            d = (h - 2) - (y + 0.5)
            on = d >= 0 and abs(x + 0.5 - cx) < d * 0.75
        return (110, 110, 110, 255) if on else (0, 0, 0, 0)
    return pixel


def tabbar(selected, w=320, h=49):
    """The whole tab bar with the selected third lit; a small glyph per tab."""
    def pixel(x, y):
        tab = min(2, x * 3 // w)
        t = y / (h - 1)
        if tab == selected:
            base = (int(70 - 30 * t), int(130 - 40 * t), int(210 - 50 * t))
        else:
            base = (int(60 - 25 * t), int(60 - 25 * t), int(64 - 25 * t))
        cx = (tab + 0.5) * w / 3
        dx, dy = x + 0.5 - cx, y + 0.5 - 20
        glyph = [dx * dx / 1.4 + dy * dy <= 120 and dy < 5,  # a cloud
                 abs(dx) < 3 and -10 < dy < 6 or (dy >= 2 and abs(dx) < 11 - (dy - 2) * 1.6 and dy < 9),  # a download
                 9 <= (dx * dx + dy * dy) ** 0.5 <= 13 or dx * dx + dy * dy <= 16][tab]  # a gear
        if y == 0:
            return (20, 20, 20, 255)
        return (240, 240, 240, 255) if glyph else base + (255,)
    return pixel


def navi_bg(w=320, h=44):
    def pixel(x, y):
        t = y / (h - 1)
        return (int(250 - 18 * t), int(250 - 18 * t), int(252 - 16 * t), 255)
    return pixel


def guide(cx, cy, r, w=320, h=480):
    """A dimmed sheet with a lit ring where the gesture is."""
    def pixel(x, y):
        d = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
        if abs(d - r) < 3:
            return (255, 255, 255, 235)
        if d < r:
            return (0, 0, 0, 40)
        return (0, 0, 0, 170)
    return pixel


png("egoGrayArrow.png", 25, 45, arrow(25, 45))
for i, name in enumerate(("tabbar_cloud.png", "tabbar_local.png", "tabbar_setting.png")):
    png(name, 320, 49, tabbar(i))
png("navi_bg.png", 320, 44, navi_bg())
for name, spot in (("guide_space_switch", (160, 22, 40)), ("guide_ostrel", (260, 120, 50)),
                   ("guide_vod", (160, 200, 60)), ("guide_caddra", (60, 120, 50)),
                   ("guide_found", (280, 440, 40)), ("guide_player", (160, 240, 80)),
                   ("guide_right_swipe", (80, 240, 60))):
    png(name + ".png", 320, 480, guide(*spot))


def checkmark(w, h):
    def pixel(x, y):
        px, py = x + 0.5, y + 0.5
        short = abs((py - h * 0.55) - (px - w * 0.2)) < 1.6 and w * 0.15 < px < w * 0.42
        long_ = abs((py - h * 0.78) + (px - w * 0.4) * 1.3) < 1.8 and w * 0.38 < px < w * 0.88
        return (38, 115, 217, 255) if short or long_ else (0, 0, 0, 0)
    return pixel


png("pulldown_checkmark.png", 20, 20, checkmark(20, 20))


def detail_button(pressed):
    """The full-name label's detail button: a grey circle with three dots."""
    def pixel(x, y):
        d = ((x + 0.5 - 22) ** 2 + (y + 0.5 - 22) ** 2) ** 0.5
        if d > 9:
            return (0, 0, 0, 0)
        for cx in (18, 22, 26):
            if ((x + 0.5 - cx) ** 2 + (y + 0.5 - 22) ** 2) ** 0.5 < 1.3:
                return (255, 255, 255, 255)
        return (80, 80, 80, 255) if pressed else (150, 150, 150, 255)
    return pixel


def pop_back(w, h, pointer_up):
    """The full-name bubble: a light rounded body with a pointer near the
    right end, at the top (hanging below the button) or at the bottom."""
    body_top, body_bottom = (10, h) if pointer_up else (0, h - 10)

    def pixel(x, y):
        px, py = x + 0.5, y + 0.5
        tip_x = w - 30
        if pointer_up and py < body_top:
            inside = abs(px - tip_x) < (py / body_top) * 9
        elif not pointer_up and py >= body_bottom:
            inside = abs(px - tip_x) < ((h - py) / (h - body_bottom)) * 9
        else:
            inside = rounded(w, body_bottom - body_top, 8, x, y - body_top)
        return (252, 250, 235, 250) if inside else (0, 0, 0, 0)
    return pixel


png("common_title_detailbtn.png", 44, 44, detail_button(False))
png("common_title_detailbtn_down.png", 44, 44, detail_button(True))
png("common_pop_back.png", 90, 60, pop_back(90, 60, True))
png("comon_pop_back_down.png", 90, 60, pop_back(90, 60, False))


# The offline list: file-type icons (a page with a folded corner and a band in
# the type's colour), the row's expand arrows, the "找资源" bar button and the
# pressed row.
def file_icon(colour, w=44, h=44):
    def pixel(x, y):
        left, right, top, bottom, fold = 7, w - 7, 2, h - 2, 10
        if x < left or x >= right or y < top or y >= bottom:
            return (0, 0, 0, 0)
        # the folded corner, top right
        if x - (right - fold) > y - top:
            return (0, 0, 0, 0)
        if x - (right - fold) == y - top or x - (right - fold) == y - top - 1:
            return (170, 170, 170, 255)
        edge = x == left or x == right - 1 or y == top or y == bottom - 1
        if edge:
            return (170, 170, 170, 255)
        if h * 0.55 <= y < h * 0.55 + 11:
            return colour + (255,)
        if h * 0.25 <= y < h * 0.5 and (y % 5) == 0 and left + 5 <= x < right - 12:
            return (200, 200, 200, 255)
        return (255, 255, 255, 255)
    return pixel


for kind, colour in [("txt", (120, 120, 120)), ("pic", (76, 175, 80)), ("music", (156, 39, 176)),
                     ("mov", (240, 98, 40)), ("pdf", (211, 47, 47)), ("doc", (33, 110, 200)),
                     ("xls", (30, 130, 70)), ("ppt", (230, 120, 30)), ("zip", (150, 110, 60)),
                     ("app", (0, 150, 136)), ("bt", (40, 150, 210)), ("unknow", (160, 160, 160))]:
    png("fileicon_%s.png" % kind, 44, 44, file_icon(colour))


def stretch_arrow(up, pressed, w=40, h=40):
    """A chevron in a circle, pointing down (or up)."""
    def pixel(x, y):
        cx, cy = w / 2, h / 2
        px, py = x + 0.5 - cx, y + 0.5 - cy
        if px * px + py * py > 15 * 15:
            return (0, 0, 0, 0)
        if up:
            py = -py
        on = abs(py - (4 - abs(px) * 0.8)) < 1.6 and abs(px) < 7
        ring = (200, 200, 200) if pressed else (235, 235, 235)
        if on:
            return (90, 90, 90, 255) if pressed else (130, 130, 130, 255)
        return ring + (255,)
    return pixel


png("common_stretch_arrow_downward.png", 40, 40, stretch_arrow(False, False))
png("common_stretch_arrow_downward_down.png", 40, 40, stretch_arrow(False, True))
png("common_stretch_arrow_upward.png", 40, 40, stretch_arrow(True, False))
png("common_stretch_arrow_upward_down.png", 40, 40, stretch_arrow(True, True))
png("detect_close_btn.png", 52, 31, button((96, 180, 90), (56, 140, 60), (40, 100, 45), 52, 31, 5))
png("detect_close_btn_down.png", 52, 31, button((56, 140, 60), (40, 110, 45), (30, 80, 35), 52, 31, 5))
png("common_cell_seletected_bg_69.png", 320, 70, lambda x, y: (214, 226, 240, 255))
