#!/usr/bin/python3
"""Writes the notification sound found_complete.wav (16-bit mono PCM, two
rising tones) with the standard library only. Run from this folder."""
import math
import struct

RATE = 22050
samples = []
for freq, seconds in ((880, 0.12), (1320, 0.22)):
    n = int(RATE * seconds)
    for i in range(n):
        envelope = min(1, i / 200) * (1 - i / n) ** 2
        samples.append(int(12000 * envelope * math.sin(2 * math.pi * freq * i / RATE)))
data = b"".join(struct.pack("<h", s) for s in samples)
fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 2, 2, 16)
with open("found_complete.wav", "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE" + b"fmt " +
            struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)
