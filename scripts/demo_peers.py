#!/usr/bin/python3
"""Small helpers of the demo (scripts/demo.sh), all on 127.0.0.1.

    demo_peers.py ports N             N distinct free TCP ports, one a line
    demo_peers.py free PORT...        status 0 when every PORT is free for TCP
                                      and UDP on 127.0.0.1, else 1
    demo_peers.py infohash TORRENT    the torrent's info hash (hex)
    demo_peers.py announced URL HASH...
                                      waits (at most 30 s) until the tracker
                                      at URL (its announce URL) knows a seed
                                      of every HASH; status 1 if it does not
    demo_peers.py seed TORRENT DIR    a libtorrent seed of TORRENT with its
                                      files in DIR; prints its port once it
                                      seeds and runs until killed or its
                                      parent ends
"""
import os
import socket
import sys
import time
import urllib.parse
import urllib.request

import libtorrent as lt


def ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    for s in socks:
        print(s.getsockname()[1])
        s.close()


def free(numbers):
    for n in numbers:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            s = socket.socket(socket.AF_INET, kind)
            if kind == socket.SOCK_STREAM:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", int(n)))
            except OSError:
                return 1
            finally:
                s.close()
    return 0


def infohash(torrent):
    print(str(lt.torrent_info(torrent).info_hash()))


def seeds_of(scrape_url, hex_hash):
    query = "info_hash=" + urllib.parse.quote(bytes.fromhex(hex_hash), safe="")
    with urllib.request.urlopen(scrape_url + "?" + query, timeout=5) as answer:
        body = lt.bdecode(answer.read()) or {}
    for entry in (body.get(b"files") or {}).values():
        return entry.get(b"complete", 0)
    return 0


def announced(url, hashes):
    scrape = url.rsplit("/announce", 1)[0] + "/scrape"
    deadline = time.time() + 30
    waiting = list(hashes)
    while waiting and time.time() < deadline:
        try:
            waiting = [h for h in waiting if seeds_of(scrape, h) < 1]
        except OSError:
            pass
        if waiting:
            time.sleep(0.2)
    return 0 if not waiting else 1


def seed(torrent, save):
    parent = os.getppid()
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "outgoing_interfaces": "127.0.0.1",
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
    })
    h = ses.add_torrent({"ti": lt.torrent_info(torrent), "save_path": save})
    deadline = time.time() + 60
    while not h.status().is_seeding and time.time() < deadline:
        time.sleep(0.1)
    if not h.status().is_seeding:
        print("the seed's files do not match the torrent", file=sys.stderr)
        return 1
    time.sleep(1)  # incoming connections are refused for a moment after that
    print(ses.listen_port(), flush=True)
    while os.getppid() == parent:
        time.sleep(0.5)
    return 0


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "ports":
        ports(int(args[0]))
    elif cmd == "free":
        return free(args)
    elif cmd == "infohash":
        infohash(args[0])
    elif cmd == "announced":
        return announced(args[0], args[1:])
    elif cmd == "seed":
        return seed(args[0], args[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
