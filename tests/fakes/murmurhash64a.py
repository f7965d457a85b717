"""MurmurHash64A, written from the algorithm's description, as an oracle for
the application's URL hash.

Usage: murmurhash64a.py SEED HEX...
Prints, one line per HEX argument (the input bytes in hexadecimal; "-" for
no bytes), the 64-bit hash as a signed decimal integer."""
import sys

M = 0xC6A4A7935BD1E995
R = 47
MASK = (1 << 64) - 1


def murmurhash64a(data: bytes, seed: int) -> int:
    h = (seed ^ (len(data) * M)) & MASK
    whole = len(data) - len(data) % 8
    for off in range(0, whole, 8):
        k = int.from_bytes(data[off:off + 8], "little")
        k = (k * M) & MASK
        k ^= k >> R
        k = (k * M) & MASK
        h ^= k
        h = (h * M) & MASK
    rest = data[whole:]
    if rest:
        h ^= int.from_bytes(rest, "little")
        h = (h * M) & MASK
    h ^= h >> R
    h = (h * M) & MASK
    h ^= h >> R
    return h


def main():
    seed = int(sys.argv[1], 0)
    for arg in sys.argv[2:]:
        data = b"" if arg == "-" else bytes.fromhex(arg)
        h = murmurhash64a(data, seed)
        if h >= 1 << 63:
            h -= 1 << 64
        print(h)


if __name__ == "__main__":
    main()
