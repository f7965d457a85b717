#!/usr/bin/python3
"""A fake eMule peer for tests, on 127.0.0.1, written from the eD2k/eMule
client protocol text and independent of the engine's code.

    emule_peer_fake.py FILE LOG MODE...
        Serves FILE (its ed2k hash and part hashes computed here with
        OpenSSL's MD4) on a port of its own (printed as the first line of
        standard output), one connection at a time, until killed. Every frame
        received is appended to LOG as one JSON line {"p": protocol, "op":
        opcode, "hex": payload}; lines {"event": ...} note what the fake did.
        MODE words:
          seeder      answers hello, file name, file id, hash set, AICH and
                      source requests, accepts the upload request and sends
                      every requested range in sending-part packets of 10,240
                      bytes (the default)
          queue       answers the upload request with a queue ranking first
                      (0xC5 0x60, rank 7), then accepts after one second
          queueclose  answers the upload request with a queue ranking (rank
                      9) and closes the connection
          misc1=N     misc options 1 of its hello (default 0x00000000)
          sources     answers a source request with two sources (layout 4)
          leech       after the file status it asks to download: start upload
                      request, then requests parts (see LEECH_RANGES) and
                      logs what arrives
          badframe    after the hello answer, sends a frame with protocol 0xD4
          bigframe=N  after the hello answer, sends a frame announcing length N
          notfound    answers the file id request with file not found
"""

import json
import socket
import struct
import subprocess
import sys
import time

PART = 9728000
LEECH_RANGES = [(0, 184320), (0, 184320), (184320, 184320 + 184321), (200000, 210000)]


def md4(data):
    out = subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-binary"],
                         input=data, stdout=subprocess.PIPE, check=True).stdout
    return out


def ed2k_hashes(data):
    if len(data) < PART:
        h = md4(data)
        return h, [h]
    parts = [md4(data[i * PART:(i + 1) * PART]) for i in range(len(data) // PART + 1)]
    return md4(b"".join(parts)), parts


def frame(proto, op, payload=b""):
    return struct.pack("<BIB", proto, len(payload) + 1, op) + payload


def tag_u32(name, value):
    return struct.pack("<BH", 3, 1) + bytes([name]) + struct.pack("<I", value)


def tag_str(name, text):
    b = text.encode()
    return struct.pack("<BH", 2, 1) + bytes([name]) + struct.pack("<H", len(b)) + b


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return data


class Peer:
    def __init__(self, path, log, modes):
        self.data = open(path, "rb").read()
        self.hash, self.parts = ed2k_hashes(self.data)
        self.log_path = log
        self.modes = modes
        self.misc1 = 0
        for m in modes:
            if m.startswith("misc1="):
                self.misc1 = int(m[6:], 0)

    def log(self, rec):
        with open(self.log_path, "a") as f:
            f.write(json.dumps(rec) + "\n")

    def read_frame(self, conn):
        proto, length = struct.unpack("<BI", read_exact(conn, 5))
        body = read_exact(conn, length)
        self.log({"p": proto, "op": body[0], "hex": body[1:].hex()})
        return proto, body[0], body[1:]

    def hello_answer(self):
        user_hash = bytes(range(16))
        user_hash = user_hash[:5] + bytes([14]) + user_hash[6:14] + bytes([111]) + user_hash[15:]
        tags = [tag_str(0x01, "fake"), tag_u32(0x11, 60), tag_u32(0xF9, 4672), tag_u32(0xFA, self.misc1)]
        payload = user_hash + struct.pack("<IH", 0x0100007F, 4662)
        payload += struct.pack("<I", len(tags)) + b"".join(tags) + struct.pack("<IH", 0, 0)
        return frame(0xE3, 0x4C, payload)

    def send_parts(self, conn, start, end):
        while start < end:
            stop = min(end, start + 10240)
            if stop <= 0xFFFFFFFF:
                head = self.hash + struct.pack("<II", start, stop)
                conn.sendall(frame(0xE3, 0x46, head + self.data[start:stop]))
            else:
                head = self.hash + struct.pack("<QQ", start, stop)
                conn.sendall(frame(0xC5, 0xA2, head + self.data[start:stop]))
            start = stop

    def leech(self, conn):
        conn.sendall(frame(0xE3, 0x54, self.hash))
        while True:
            proto, op, payload = self.read_frame(conn)
            if proto == 0xE3 and op == 0x55:
                break
        for start, end in LEECH_RANGES:
            conn.sendall(frame(0xE3, 0x47, self.hash + struct.pack("<6I", start, 0, 0, end, 0, 0)))
        got = {}
        deadline = time.time() + 20
        conn.settimeout(3)
        try:
            while time.time() < deadline:
                proto, op, payload = self.read_frame(conn)
                if proto == 0xE3 and op == 0x46:
                    start, stop = struct.unpack("<II", payload[16:24])
                    block = payload[24:]
                    ok = payload[:16] == self.hash and block == self.data[start:stop] and len(block) == stop - start
                    got["%d-%d" % (start, stop)] = ok
                    self.log({"event": "block", "start": start, "end": stop, "ok": ok})
        except (socket.timeout, EOFError):
            pass
        self.log({"event": "leech_done", "blocks": len(got), "all_ok": all(got.values())})

    def serve(self, conn):
        accepted = False
        while True:
            proto, op, payload = self.read_frame(conn)
            if proto == 0xE3 and op == 0x01:
                conn.sendall(self.hello_answer())
                if "badframe" in self.modes:
                    conn.sendall(struct.pack("<BIB", 0xD4, 1, 0x01))
                for m in self.modes:
                    if m.startswith("bigframe="):
                        conn.sendall(struct.pack("<BIB", 0xE3, int(m[9:]), 0x99))
            elif proto == 0xE3 and op == 0x58:
                name = b"fake.bin"
                conn.sendall(frame(0xE3, 0x59, self.hash + struct.pack("<H", len(name)) + name))
            elif proto == 0xE3 and op == 0x4F:
                if "notfound" in self.modes:
                    conn.sendall(frame(0xE3, 0x48, self.hash))
                    continue
                conn.sendall(frame(0xE3, 0x50, self.hash + struct.pack("<H", 0)))
                if "leech" in self.modes:
                    self.leech(conn)
                    return
            elif proto == 0xE3 and op == 0x51:
                hashes = b"".join(self.parts) if len(self.data) >= PART else b""
                conn.sendall(frame(0xE3, 0x52, self.hash + struct.pack("<H", len(hashes) // 16) + hashes))
            elif proto == 0xC5 and op == 0x9E:
                conn.sendall(frame(0xC5, 0x9D, self.hash + bytes(range(100, 120))))
            elif proto == 0xC5 and op == 0x81 and "sources" in self.modes:
                entry = struct.pack("<IHIH", 0x0A000001, 4662, 0, 0) + bytes(range(16)) + b"\x00"
                entry += struct.pack("<IHIH", 0x00001234, 4663, 0x0100007F, 4661) + bytes(16) + b"\x00"
                conn.sendall(frame(0xC5, 0x82, self.hash + struct.pack("<H", 2) + entry))
            elif proto == 0xE3 and op == 0x54:
                if "queueclose" in self.modes:
                    conn.sendall(frame(0xC5, 0x60, struct.pack("<H", 9) + bytes(10)))
                    time.sleep(0.2)
                    return
                if "queue" in self.modes and not accepted:
                    conn.sendall(frame(0xC5, 0x60, struct.pack("<H", 7) + bytes(10)))
                    time.sleep(1)
                accepted = True
                conn.sendall(frame(0xE3, 0x55))
            elif (proto == 0xE3 and op == 0x47) or (proto == 0xC5 and op == 0xA3):
                wide = op == 0xA3
                fmt = "<3Q3Q" if wide else "<3I3I"
                values = struct.unpack(fmt, payload[16:16 + struct.calcsize(fmt)])
                for start, end in zip(values[:3], values[3:]):
                    if start < end:
                        self.send_parts(conn, start, end)


def main():
    path, log, modes = sys.argv[1], sys.argv[2], sys.argv[3:]
    peer = Peer(path, log, modes or ["seeder"])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        conn.settimeout(30)
        try:
            peer.serve(conn)
        except (EOFError, ConnectionError, OSError):
            pass
        finally:
            peer.log({"event": "disconnected"})
            conn.close()


if __name__ == "__main__":
    main()
