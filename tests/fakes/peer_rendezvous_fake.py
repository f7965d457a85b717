#!/usr/bin/python3
"""A fake net server and super node of the service's peer network, written
from the rendezvous protocol's text, on 127.0.0.1 (UDP).

The net server answers logins (254, naming the super node) and super-node
queries (255). The super node answers keep-alives (253) and relays punch and
reverse requests: the punch answer (252) goes back to the requester, and the
notices (4, 131, 135) go to the device registered with it by its last
keep-alive. In the tests the requester and the target are the same engine.

Modes: normal; redirect (252 names 127.0.0.2 instead of the peer's address);
offline (252 says the target is offline); no_sn (255 says no super node);
mute_sn (keep-alives are never answered).

Prints "READY <net server port> <super node port>", then one line per datagram
received: "RX net|sn <command> <port> <length>". Ends when stdin closes or after
--lifetime seconds.
"""
import argparse
import select
import socket
import struct
import sys
import time

VERSION = 59
SN_ID = b"SUPERNODE0000001"
LOOP = socket.inet_aton("127.0.0.1")


def peer_id(pid):
    return struct.pack("<I", 16) + pid


def read_id(data, at):
    if len(data) < at + 20 or struct.unpack_from("<I", data, at)[0] != 16:
        raise ValueError("bad peer id")
    return data[at + 4:at + 20]


def head(cmd):
    return struct.pack("<IB", VERSION, cmd)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="normal")
    ap.add_argument("--lifetime", type=float, default=120.0)
    ap.add_argument("--notice-port", type=int, default=0,
                    help="punch notices name this port twice (and 0) as the requester's")
    args = ap.parse_args()

    net = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    net.bind(("127.0.0.1", 0))
    sn = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sn.bind(("127.0.0.1", 0))
    sn_port = sn.getsockname()[1]
    print("READY %d %d" % (net.getsockname()[1], sn_port), flush=True)

    registered = None  # the device that keeps us alive
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        ready, _, _ = select.select([net, sn, sys.stdin], [], [], 0.2)
        if sys.stdin in ready and not sys.stdin.readline():
            return
        for s in (net, sn):
            if s not in ready:
                continue
            data, addr = s.recvfrom(2048)
            if len(data) < 5:
                continue
            cmd = data[4]
            print("RX %s %d %d %d" % ("net" if s is net else "sn", cmd, addr[1], len(data)), flush=True)
            try:
                if s is net:
                    handle_net(net, data, cmd, addr, sn_port, args.mode)
                else:
                    registered = handle_sn(sn, data, cmd, addr, registered, args.mode, args.notice_port)
            except (ValueError, struct.error) as e:
                print("BAD %d %s" % (cmd, e), flush=True)


def handle_net(net, data, cmd, addr, sn_port, mode):
    if cmd == 1:  # login
        read_id(data, 5)
        reply = head(254) + struct.pack("<BHI", 1, 0, 1) + peer_id(SN_ID) + LOOP + struct.pack("<H", sn_port)
        net.sendto(reply, addr)
    elif cmd == 0:  # query the super node of a peer
        sought = read_id(data, 5)
        found = 0 if mode == "no_sn" else 1
        reply = (head(255) + struct.pack("<BI", found, 0) + peer_id(SN_ID) + LOOP + struct.pack("<H", sn_port) +
                 peer_id(sought) + struct.pack("<I", 0))
        net.sendto(reply, addr)


def handle_sn(sn, data, cmd, addr, registered, mode, notice_port):
    if cmd == 2:  # keep-alive
        read_id(data, 5)
        if mode != "mute_sn":
            sn.sendto(head(253) + peer_id(SN_ID), addr)
        return addr
    if cmd == 3:  # punch request
        requester = read_id(data, 5)
        target = read_id(data, 25)
        conn_id = struct.unpack_from("<H", data, 45)[0]
        if mode == "offline":
            sn.sendto(head(252) + peer_id(requester) + peer_id(target) + b"\x00", addr)
            return registered
        target_ip = socket.inet_aton("127.0.0.2") if mode == "redirect" else socket.inet_aton(addr[0])
        tport = registered[1] if registered else addr[1]
        resp = (head(252) + peer_id(requester) + peer_id(target) + b"\x01" + target_ip +
                struct.pack("<HHIHH", tport, conn_id, 0, tport, 0))
        sn.sendto(resp, addr)
        if registered:
            p1, p2 = (notice_port, notice_port) if notice_port else (addr[1], addr[1])
            notice = (head(4) + peer_id(requester) + socket.inet_aton(addr[0]) +
                      struct.pack("<HHIHH", p1, conn_id, 0, p2, 0))
            sn.sendto(notice, registered)
    elif cmd == 130:  # reverse TCP request
        token, = struct.unpack_from("<I", data, 5)
        ip = data[9:13]
        port, = struct.unpack_from("<H", data, 13)
        read_id(data, 15)
        if registered:
            sn.sendto(head(131) + struct.pack("<I", token) + ip + struct.pack("<H", port), registered)
    elif cmd == 134:  # reverse reliable-UDP request
        token, = struct.unpack_from("<I", data, 5)
        ip = data[9:13]
        port, = struct.unpack_from("<H", data, 13)
        read_id(data, 15)
        requester = read_id(data, 35)
        if registered:
            sn.sendto(head(135) + struct.pack("<I", token) + ip + struct.pack("<H", port) + peer_id(requester),
                      registered)
    return registered


if __name__ == "__main__":
    main()
