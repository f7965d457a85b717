#!/usr/bin/python3
"""A small BitTorrent DHT of libtorrent nodes on 127.0.0.1 whose last node
seeds a torrent, for the magnet tests that find peers through the DHT only.

Usage: bt_dht_seed.py COUNT TORRENT SAVE_DIR
Starts COUNT libtorrent sessions with the DHT on 127.0.0.1 (the checks that
keep loopback nodes out are off), bootstrapped from each other, without
trackers, LSD, UPnP or uTP. The last one seeds TORRENT from SAVE_DIR and
announces it on the DHT with its listening port. Once the swarm has settled
one line "ready <port> <port> ..." with the nodes' ports goes to standard
output (the last one is the seed's). Then, every second, a line "peers N"
tells how many peers the seed knows. Runs until killed or 120 seconds pass.
"""
import sys
import time

import libtorrent as lt


def main():
    count = int(sys.argv[1])
    torrent = sys.argv[2]
    save_dir = sys.argv[3]
    sessions = []
    for _ in range(count):
        sessions.append(lt.session({
            "listen_interfaces": "127.0.0.1:0",
            "enable_dht": False,
            "enable_lsd": False,
            "enable_upnp": False,
            "enable_natpmp": False,
            "enable_outgoing_utp": False,
            "enable_incoming_utp": False,
            "allow_multiple_connections_per_ip": True,
            "dht_bootstrap_nodes": "",
            "dht_restrict_routing_ips": False,
            "dht_restrict_search_ips": False,
            "dht_enforce_node_id": False,
            "dht_ignore_dark_internet": False,
            "dht_prefer_verified_node_ids": False,
            "alert_mask": 0,
        }))
    ports = [s.listen_port() for s in sessions]
    for s in sessions:
        s.apply_settings({"enable_dht": True})
    time.sleep(0.5)
    for i, s in enumerate(sessions):
        for j, p in enumerate(ports):
            if i != j:
                s.add_dht_node(("127.0.0.1", p))
    time.sleep(4)  # the nodes ping and find each other
    info = lt.torrent_info(torrent)
    h = sessions[-1].add_torrent({"ti": info, "save_path": save_dir})
    h.replace_trackers([])
    deadline = time.time() + 30
    while not h.status().is_seeding and time.time() < deadline:
        time.sleep(0.1)
    h.force_dht_announce()
    time.sleep(3)  # the announce reaches the nodes nearest to the hash
    sys.stdout.write("ready " + " ".join(str(p) for p in ports) + "\n")
    sys.stdout.flush()
    end = time.time() + 120
    while time.time() < end:
        time.sleep(1)
        for s in sessions:
            s.pop_alerts()
        sys.stdout.write("peers %d\n" % h.status().num_peers)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
