#!/usr/bin/env python3
"""A misbehaving BitTorrent peer on 127.0.0.1 for the BT pipe tests.

Usage: bt_peer_fake.py MODE INFO_HASH_HEX PIECES [PIECE_LENGTH STREAM_FILE]
Prints the port it listens on, takes one connection, answers the handshake
and then, by MODE:
  garbage  - a frame whose length is far over any cap
  noise    - random bytes in place of a handshake
  stall    - a bitfield, then silence
  liar     - a bitfield of the wrong length
  have     - a have for a piece past the torrent's end
  badhash  - a handshake with another info hash
  serve    - a bitfield of every piece and an unchoke, then answers each
             request from STREAM_FILE (the torrent's bytes)
  bigmeta  - the extension protocol, offering metadata of 20 MiB
  reject   - the extension protocol, then a metadata reject
  serveall - the same with HAVE_ALL in place of the bitfield
  servefast - HAVE_ALL, then ALLOWED_FAST and SUGGEST for piece 0, then serves
  servereject - HAVE_ALL, rejects the first request (REJECT_REQUEST), then
             serves every request
  servenone - HAVE_NONE and an unchoke; after 1.5 s prints "haves", sends a
             have for every piece and serves
  request  - interested, a request for piece 0, then one past the end
Every message received after the handshake is printed as a line ("2" for
interested, "6 piece begin length" for a request, ...). Quits when the pipe
closes, or after 60 s.
"""
import os
import socket
import struct
import sys
import time


def main():
    mode, info_hash, pieces = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    srv.settimeout(60)
    conn, _ = srv.accept()
    conn.settimeout(60)
    if mode == "noise":
        conn.sendall(os.urandom(200))
    else:
        conn.recv(68)
        h = info_hash if mode != "badhash" else bytes(20)
        reserved = bytes(5) + (b"\x10" if mode in ("bigmeta", "reject") else b"\x00") + bytes(2)
        conn.sendall(b"\x13BitTorrent protocol" + reserved + h + b"-XX0001-" + os.urandom(12))
        field = bytes([0xFF] * ((pieces + 7) // 8))
        if mode == "garbage":
            conn.sendall(b"\x7f\xff\xff\xff\x05" + os.urandom(64))
        elif mode == "stall":
            conn.sendall(struct.pack(">IB", 1 + len(field), 5) + field)
        elif mode == "liar":
            conn.sendall(struct.pack(">IB", 2 + len(field), 5) + field + b"\x00")
        elif mode == "have":
            conn.sendall(struct.pack(">IBI", 5, 4, pieces + 3))
        elif mode == "serve":
            conn.sendall(struct.pack(">IB", 1 + len(field), 5) + field + struct.pack(">IB", 1, 1))
        elif mode in ("bigmeta", "reject"):
            size = 20 * 1024 * 1024 if mode == "bigmeta" else 100
            ext = b"d1:md11:ut_metadatai2ee13:metadata_sizei%dee" % size
            conn.sendall(struct.pack(">IBB", 2 + len(ext), 20, 0) + ext)
            if mode == "reject":
                msg = b"d8:msg_typei2e5:piecei0ee"
                conn.sendall(struct.pack(">IBB", 2 + len(msg), 20, 3) + msg)
        elif mode in ("serveall", "servereject"):  # HAVE_ALL of the Fast extension in place of a bitfield
            conn.sendall(struct.pack(">IB", 1, 14) + struct.pack(">IB", 1, 1))
        elif mode == "servefast":
            conn.sendall(struct.pack(">IB", 1, 14) + struct.pack(">IBI", 5, 17, 0) + struct.pack(">IBI", 5, 13, 0))
            conn.sendall(struct.pack(">IB", 1, 1))
        elif mode == "servenone":
            conn.sendall(struct.pack(">IB", 1, 15) + struct.pack(">IB", 1, 1))
        elif mode == "request":
            conn.sendall(struct.pack(">IB", 1, 2) + struct.pack(">IBIII", 13, 6, 0, 0, 16384))
            conn.sendall(struct.pack(">IBIII", 13, 6, pieces + 1, 0, 16384))
    stream = b""
    if mode.startswith("serve"):
        with open(sys.argv[5], "rb") as f:
            stream = f.read()
        piece_length = int(sys.argv[4])
    buf = b""
    haves_at = time.time() + 1.5 if mode == "servenone" else None
    rejected = False
    conn.settimeout(0.1)
    deadline = time.time() + 60
    while time.time() < deadline:
        if haves_at is not None and time.time() >= haves_at:
            haves_at = None
            print("haves", flush=True)
            conn.sendall(b"".join(struct.pack(">IBI", 5, 4, i) for i in range(pieces)))
        try:
            data = conn.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not data:
            break
        buf += data
        if mode == "noise":
            continue
        if len(buf) >= 68 and buf[:1] == b"\x13":
            buf = buf[68:]
        while len(buf) >= 4:
            (n,) = struct.unpack(">I", buf[:4])
            if len(buf) < 4 + n:
                break
            body, buf = buf[4:4 + n], buf[4 + n:]
            if n == 0:
                continue
            fields = [str(body[0])]
            if body[0] in (6, 8) and n == 13:
                fields += [str(v) for v in struct.unpack(">III", body[1:13])]
            print(" ".join(fields), flush=True)
            if body[0] == 6 and mode == "servereject" and not rejected:
                rejected = True
                conn.sendall(struct.pack(">IB", 13, 16) + body[1:13])
            elif body[0] == 6 and mode.startswith("serve"):
                index, begin, length = struct.unpack(">III", body[1:13])
                at = index * piece_length + begin
                conn.sendall(struct.pack(">IBII", 9 + length, 7, index, begin) + stream[at:at + length])


if __name__ == "__main__":
    main()
