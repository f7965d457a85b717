#!/usr/bin/python3
"""A fake eD2k server for tests, on 127.0.0.1, written from the published
eD2k client-server protocol and independent of the engine's code.

    ed2k_server_fake.py LOG MODE...
        Listens on a TCP port of its own and on UDP at that port + 4; prints
        the TCP port as the first line of standard output and serves until
        killed. Every packet received is appended to LOG as one JSON line
        {"via": "tcp"|"udp", "p": protocol, "op": opcode, "hex": payload};
        lines {"event": ...} note connections and what the fake did.
        MODE words:
          source=IP:PORT  the source given for every file asked for (over
                          TCP 0x42 and over UDP 0x9B); may repeat
          id=N            the client id of the ID change (default 0x0100007F)
          short_id        the ID change carries the id alone (4 bytes)
          refuse          closes every connection at once
          badproto        answers the login with a packet of protocol 0x99
          bigpacket       answers the login with a header announcing 2**31 bytes
          udp_only        never answers the login (sources only over UDP)
          close_after_login=S
                          closes the connection S seconds (a float, 0 at
                          once) after the login answer
"""

import json
import socket
import struct
import sys
import threading
import time

LOG = sys.argv[1]
MODES = sys.argv[2:]
SOURCES = []
CLIENT_ID = 0x0100007F
CLOSE_AFTER_LOGIN = None
for m in MODES:
    if m.startswith("source="):
        ip, port = m[7:].split(":")
        SOURCES.append((socket.inet_aton(ip), int(port)))
    elif m.startswith("id="):
        CLIENT_ID = int(m[3:], 0)
    elif m.startswith("close_after_login="):
        CLOSE_AFTER_LOGIN = float(m[18:])

lock = threading.Lock()


def log(obj):
    with lock:
        with open(LOG, "a") as f:
            f.write(json.dumps(obj) + "\n")


def packet(op, payload):
    return struct.pack("<BIB", 0xE3, len(payload) + 1, op) + payload


def sources_payload(file_hash):
    out = file_hash + struct.pack("<B", len(SOURCES))
    for ip, port in SOURCES:
        out += ip + struct.pack("<H", port)
    return out


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve_tcp(conn):
    log({"event": "connected"})
    try:
        if "refuse" in MODES:
            return
        while True:
            proto, length = struct.unpack("<BI", recv_exact(conn, 5))
            body = recv_exact(conn, length)
            op = body[0]
            log({"via": "tcp", "p": proto, "op": op, "hex": body[1:].hex()})
            if op == 0x01:
                if "udp_only" in MODES:
                    continue
                if "badproto" in MODES:
                    conn.sendall(struct.pack("<BIB", 0x99, 1, 0x40))
                    continue
                if "bigpacket" in MODES:
                    conn.sendall(struct.pack("<BI", 0xE3, 2 ** 31))
                    continue
                conn.sendall(packet(0x34, struct.pack("<II", 10, 20)))
                if "short_id" in MODES:
                    conn.sendall(packet(0x40, struct.pack("<I", CLIENT_ID)))
                else:
                    conn.sendall(packet(0x40, struct.pack("<II", CLIENT_ID, 0x19)))
                log({"event": "logged_in"})
                if CLOSE_AFTER_LOGIN is not None:
                    time.sleep(CLOSE_AFTER_LOGIN)
                    return
            elif op in (0x19, 0x23):
                conn.sendall(packet(0x42, sources_payload(body[1:17])))
                log({"event": "sources_sent"})
    except (EOFError, OSError):
        pass
    finally:
        log({"event": "closed"})
        conn.close()


def serve_udp(sock):
    while True:
        data, addr = sock.recvfrom(2048)
        if len(data) < 2:
            continue
        log({"via": "udp", "p": data[0], "op": data[1], "hex": data[2:].hex()})
        if data[0] == 0xE3 and data[1] in (0x9A, 0x94) and len(data) >= 18:
            sock.sendto(bytes([0xE3, 0x9B]) + sources_payload(data[2:18]), addr)


def main():
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    while True:
        tcp.bind(("127.0.0.1", 0))
        port = tcp.getsockname()[1]
        try:
            udp.bind(("127.0.0.1", port + 4))
            break
        except OSError:
            tcp.close()
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.listen(8)
    threading.Thread(target=serve_udp, args=(udp,), daemon=True).start()
    print(port, flush=True)
    while True:
        conn, _ = tcp.accept()
        threading.Thread(target=serve_tcp, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
