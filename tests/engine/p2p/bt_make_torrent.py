#!/usr/bin/python3
"""Writes a multi-file .torrent of files that lie in a folder, in the order
given, with BEP 47 pad files where asked, for the BitTorrent task tests.

Usage: bt_make_torrent.py OUT NAME_HEX SRC PIECE_LENGTH TRACKER ENTRY...
NAME_HEX: the torrent's "name" as hex (any bytes); SRC: the folder holding
the files. ENTRY: "path" (a file of SRC, '/' between folders), or "pad:N"
(a pad file of N zero bytes: attribute "p", path ".pad/N"; a copy of zeros
is written at SRC/.pad/N for seeds that read pad files from disk).
Prints the info hash in hex. Standard library only.
"""
import hashlib
import os
import sys


def benc(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode("utf-8")
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(benc(x) for x in v) + b"e"
    if isinstance(v, dict):
        items = sorted((k.encode("utf-8") if isinstance(k, str) else k, x) for k, x in v.items())
        return b"d" + b"".join(benc(k) + benc(x) for k, x in items) + b"e"
    raise TypeError(type(v))


def main():
    out, name, src, piece_length, tracker = sys.argv[1:6]
    piece_length = int(piece_length)
    files, stream = [], b""
    for entry in sys.argv[6:]:
        if entry.startswith("pad:"):
            size = int(entry[4:])
            data = bytes(size)
            os.makedirs(os.path.join(src, ".pad"), exist_ok=True)
            with open(os.path.join(src, ".pad", str(size)), "wb") as f:
                f.write(data)
            files.append({"length": size, "path": [".pad", str(size)], "attr": "p"})
        else:
            with open(os.path.join(src, entry), "rb") as f:
                data = f.read()
            files.append({"length": len(data), "path": entry.split("/")})
        stream += data
    pieces = b"".join(hashlib.sha1(stream[i:i + piece_length]).digest()
                      for i in range(0, len(stream), piece_length))
    info = {"name": bytes.fromhex(name), "piece length": piece_length, "pieces": pieces, "files": files}
    with open(out, "wb") as f:
        f.write(benc({"announce": tracker, "info": info}))
    print(hashlib.sha1(benc(info)).hexdigest(), flush=True)


if __name__ == "__main__":
    main()
