#!/usr/bin/python3
"""A small BitTorrent DHT of libtorrent nodes on 127.0.0.1, for tests.

Usage: dht_swarm.py COUNT INFO_HASH_HEX SAVE_DIR
Starts COUNT libtorrent sessions with the DHT on 127.0.0.1 (checks that keep
loopback nodes out are off), bootstrapped from each other. When the swarm has
settled, the last node adds the torrent of INFO_HASH (saving into SAVE_DIR),
which it announces on the DHT with its listening port, and one line
"ready <port> <port> ..." with the nodes' ports goes to standard output (the
last one is the announcing peer's).
The swarm runs until standard input closes or 120 seconds pass.
"""
import select
import sys
import time

import libtorrent as lt


def main():
    count = int(sys.argv[1])
    info_hash_hex = sys.argv[2]
    save_dir = sys.argv[3]
    sessions = []
    for _ in range(count):
        s = lt.session({
            "listen_interfaces": "127.0.0.1:0",
            "enable_dht": False,
            "enable_lsd": False,
            "enable_upnp": False,
            "enable_natpmp": False,
            "dht_bootstrap_nodes": "",
            "dht_restrict_routing_ips": False,
            "dht_restrict_search_ips": False,
            "dht_enforce_node_id": False,
            "dht_ignore_dark_internet": False,
            "dht_prefer_verified_node_ids": False,
            "alert_mask": 0,
        })
        sessions.append(s)
    ports = [s.listen_port() for s in sessions]
    for s in sessions:
        s.apply_settings({"enable_dht": True})
    time.sleep(0.5)
    for i, s in enumerate(sessions):
        for j, p in enumerate(ports):
            if i != j:
                s.add_dht_node(("127.0.0.1", p))
    time.sleep(4)  # the nodes ping and find each other
    params = lt.parse_magnet_uri("magnet:?xt=urn:btih:" + info_hash_hex)
    params.save_path = save_dir
    sessions[-1].add_torrent(params)
    time.sleep(3)  # the announce reaches the nodes nearest to the hash
    sys.stdout.write("ready " + " ".join(str(p) for p in ports) + "\n")
    sys.stdout.flush()
    end = time.time() + 120
    while time.time() < end:
        r, _, _ = select.select([sys.stdin], [], [], 1.0)
        if r and not sys.stdin.read(1):
            break
        for s in sessions:
            s.pop_alerts()


if __name__ == "__main__":
    main()
