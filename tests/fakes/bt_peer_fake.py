#!/usr/bin/env python3
"""A misbehaving BitTorrent peer on 127.0.0.1 for the BT pipe tests.

Usage: bt_peer_fake.py MODE INFO_HASH_HEX PIECES
Prints the port it listens on, takes one connection, answers the handshake
and then, by MODE:
  garbage  - a frame whose length is far over any cap
  noise    - random bytes in place of a handshake
  stall    - a bitfield, then silence
  liar     - a bitfield of the wrong length
  have     - a have for a piece past the torrent's end
  badhash  - a handshake with another info hash
Quits when the pipe closes, or after 60 s.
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
        conn.sendall(b"\x13BitTorrent protocol" + bytes(8) + h + b"-XX0001-" + os.urandom(12))
        field = bytes([0xFF] * ((pieces + 7) // 8))
        if mode == "garbage":
            conn.sendall(b"\x7f\xff\xff\xff\x05" + os.urandom(64))
        elif mode == "stall":
            conn.sendall(struct.pack(">IB", 1 + len(field), 5) + field)
        elif mode == "liar":
            conn.sendall(struct.pack(">IB", 2 + len(field), 5) + field + b"\x00")
        elif mode == "have":
            conn.sendall(struct.pack(">IBI", 5, 4, pieces + 3))
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            if not conn.recv(65536):
                break
        except OSError:
            break


if __name__ == "__main__":
    main()
