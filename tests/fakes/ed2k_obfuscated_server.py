#!/usr/bin/python3
"""A fake eD2k server for tests: the server side of the eMule protocol
obfuscation, on 127.0.0.1.

Written from the protocol text, independent of the engine's code: the
Diffie-Hellman values with python's own pow, RC4 implemented here, MD5 from
hashlib.

    ed2k_obfuscated_server.py MODE LOG
        Listens on 127.0.0.1 (a port of its own, printed as the first line of
        standard output) and serves one connection at a time until killed.
        Per connection: reads the client's marker, key and padding; answers
        with its own key, the enciphered magic value, methods and padding
        length and the padding; reads the client's enciphered reply; then
        reads one eD2k frame (protocol byte, u32 length, opcode and payload),
        answers it with an ID change (0xE3, 0x40, u32 0x01020304) and waits
        for the client to close. Each connection appends one JSON line to LOG.
        MODE: "good", "bad_magic" (the magic value is off by one),
        "bad_method" (preferred method 1), "long_padding" (200 bytes of
        padding), "short" (closes after 50 bytes of its answer).
"""

import hashlib
import json
import os
import socket
import struct
import sys

PRIME = int(
    "F2BF52C55F587ADD5371A936E886EB3C6217A33EC34CB40DC73A41A643AFFCE721FC2863"
    "66535BDBCE259F2286DA4A91B207CBAA5255D4F61CCEAED45AD5E0747DF7781828105F34"
    "0F762387F88B289142FB42688F05150F548B5F436AF70DF3", 16)
MAGIC_SYNC = 0x835E6FC4
MAGIC_REQUESTER = 34
MAGIC_SERVER = 203


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0
        self.crypt(bytes(1024))  # the first 1,024 bytes of keystream are dropped

    def crypt(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(len(data))
        for k, b in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[k] = b ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


def key(secret, magic):
    return RC4(hashlib.md5(secret + bytes([magic])).digest())


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def serve_one(conn, mode, log):
    rec = {"mode": mode}
    try:
        marker = read_exact(conn, 1)[0]
        a_value = int.from_bytes(read_exact(conn, 96), "big")
        pad_len = read_exact(conn, 1)[0]
        read_exact(conn, pad_len)
        rec.update(marker=marker, client_padding=pad_len, client_key_ok=1 < a_value < PRIME - 1)
        b = int.from_bytes(os.urandom(16), "big")
        secret = pow(a_value, b, PRIME).to_bytes(96, "big")
        send_key = key(secret, MAGIC_SERVER)
        recv_key = key(secret, MAGIC_REQUESTER)
        padding = 200 if mode == "long_padding" else 5
        magic = MAGIC_SYNC + (1 if mode == "bad_magic" else 0)
        method = 1 if mode == "bad_method" else 0
        answer = pow(2, b, PRIME).to_bytes(96, "big")
        answer += send_key.crypt(struct.pack("<IBBB", magic, 0, method, padding) + os.urandom(padding))
        if mode == "short":
            conn.sendall(answer[:50])
            return
        conn.sendall(answer)
        reply = recv_key.crypt(read_exact(conn, 6))
        reply_magic, reply_method, reply_pad = struct.unpack("<IBB", reply)
        pad = recv_key.crypt(read_exact(conn, reply_pad))
        rec.update(reply_magic=reply_magic, reply_method=reply_method, reply_padding=reply_pad,
                   reply_padding_below_128=all(x < 128 for x in pad))
        head = recv_key.crypt(read_exact(conn, 5))
        proto, length = struct.unpack("<BI", head)
        body = recv_key.crypt(read_exact(conn, length))
        rec.update(packet=(head + body).hex())
        conn.sendall(send_key.crypt(struct.pack("<BIBI", 0xE3, 5, 0x40, 0x01020304)))
        rest = conn.recv(1)  # the client closes
        rec.update(closed=rest == b"")
    except (EOFError, ConnectionError, OSError) as e:
        rec.update(error=str(e))
    finally:
        with open(log, "a") as f:
            f.write(json.dumps(rec) + "\n")
        conn.close()


def main():
    mode, log = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        conn.settimeout(20)
        serve_one(conn, mode, log)


if __name__ == "__main__":
    main()
