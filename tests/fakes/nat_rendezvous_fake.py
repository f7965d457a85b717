#!/usr/bin/python3
"""A fake eMule NAT-traversal rendezvous server and a second endpoint behind
it, for tests, on 127.0.0.1; written from the packet table of the eMule
NAT-traversal protocol and independent of the engine's code.

    nat_rendezvous_fake.py LOG PEER_HASH_HEX ECHO_BYTES MODE...
        Prints the server's UDP port as the first line and serves until
        killed. Packets: 0xF1, u32 length (opcode and payload), opcode,
        payload. The server answers a register (0xE4) with 0xE4 and its own port,
        and a request for PEER_HASH (0xE9) with the endpoint's address. The
        endpoint answers a punch with its own punch (0xE1), acknowledges every
        data segment (0xEA) with 0xEB, and once it holds ECHO_BYTES in order
        sends them back as its own segments of at most 1,286 bytes, resending
        each until it is acknowledged. Each event is a JSON line in LOG.
        MODE words:
          unknown       the server answers 0xE5: the peer is not known
          noport        the register answer has no port
          silent        the server never answers a request
          lossy         the endpoint drops the first copy of every 4th data
                        segment it receives and holds back the first copy of
                        every 5th segment it sends
          badid         the endpoint's punch carries another connection id
          slowack       the endpoint acknowledges each data segment 0.3 s late
"""

import json
import select
import socket
import struct
import sys
import time

LOG, PEER_HASH, ECHO_BYTES = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
MODES = sys.argv[4:]


def log(obj):
    with open(LOG, "a") as f:
        f.write(json.dumps(obj) + "\n")


def packet(op, payload=b""):
    return struct.pack("<BIB", 0xF1, len(payload) + 1, op) + payload


def parse(data):
    if len(data) < 6 or data[0] != 0xF1:
        return None, b""
    length = struct.unpack_from("<I", data, 1)[0]
    return data[5], data[6:5 + length]


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    print(server.getsockname()[1], flush=True)
    conn_id = None
    client = None
    received = {}
    next_seq = 1
    stream = b""
    echo = []  # [seq, data, last_sent, acked, held_back]
    seen = 0
    late = []  # (when, packet, address) of held-back acknowledgements
    while True:
        ready, _, _ = select.select([server, peer], [], [], 0.02)
        now = time.time()
        for sock in ready:
            data, addr = sock.recvfrom(4096)
            op, payload = parse(data)
            if op is None:
                continue
            if sock is server:
                log({"at": "server", "op": op, "len": len(payload)})
                if op == 0xE4:
                    # The port to use from now on: its own.
                    own = struct.pack("<H", server.getsockname()[1])
                    sock.sendto(packet(0xE4, b"" if "noport" in MODES else own), addr)
                elif op == 0xE9 and len(payload) >= 36:
                    if "silent" in MODES:
                        continue
                    if "unknown" in MODES or payload[20:36] != PEER_HASH:
                        sock.sendto(packet(0xE5, b"\x00" + payload[20:36]), addr)
                        continue
                    conn_id = struct.unpack_from("<I", payload, 16)[0]
                    port = peer.getsockname()[1]
                    sock.sendto(packet(0xE9, socket.inet_aton("127.0.0.1") + struct.pack(">H", port)
                                       + PEER_HASH + struct.pack("<I", 0)), addr)
                continue
            if op == 0xE2 and len(payload) >= 20:
                log({"at": "peer", "op": op, "event": "punch"})
                client = addr
                cid = struct.unpack_from("<I", payload, 16)[0]
                if "badid" in MODES:
                    cid ^= 1
                peer.sendto(packet(0xE1, PEER_HASH + struct.pack("<I", cid)), addr)
            elif op == 0xEA and len(payload) >= 8:
                cid, seq = struct.unpack_from("<II", payload)
                if cid != conn_id:
                    continue
                seen += 1
                log({"at": "peer", "seg": seq, "len": len(payload) - 8, "t": now})
                if "lossy" in MODES and seen % 4 == 0 and seq not in received and seq >= next_seq:
                    log({"at": "peer", "event": "dropped", "seq": seq})
                    received.setdefault(-seq, 0)
                    continue
                if seq >= next_seq:
                    received[seq] = payload[8:]
                held = sum(len(v) for k, v in received.items() if k > 0)
                ack = packet(0xEB, struct.pack("<III", cid, seq, max(0, 24576 - held)))
                if "slowack" in MODES:
                    late.append((now + 0.3, ack, addr))
                else:
                    peer.sendto(ack, addr)
                while next_seq in received:
                    stream += received.pop(next_seq)
                    next_seq += 1
                if len(stream) >= ECHO_BYTES and not echo:
                    log({"at": "peer", "event": "echo", "bytes": len(stream)})
                    for i in range(0, ECHO_BYTES, 1286):
                        echo.append([len(echo) + 1, stream[i:i + 1286], 0.0, False, "lossy" in MODES and len(echo) % 5 == 4])
            elif op == 0xEB and len(payload) >= 12:
                cid, seq, _window = struct.unpack_from("<III", payload)
                for e in echo:
                    if e[0] == seq:
                        e[3] = True
        for item in [x for x in late if x[0] <= now]:
            late.remove(item)
            peer.sendto(item[1], item[2])
        # The echo goes out 16 segments at a time; anything unacknowledged
        # for 0.2 s is sent again.
        if client is not None and echo:
            out = 0
            for e in echo:
                if e[3]:
                    continue
                if out >= 16:
                    break
                out += 1
                if now - e[2] >= 0.2:
                    first = e[2] == 0.0
                    e[2] = now
                    if first and e[4]:
                        continue
                    peer.sendto(packet(0xEA, struct.pack("<II", conn_id, e[0]) + e[1]), client)
            if all(e[3] for e in echo):
                log({"at": "peer", "event": "echo_acked"})
                echo = [[0, b"", now, True, False]]


if __name__ == "__main__":
    main()
