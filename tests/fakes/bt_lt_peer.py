#!/usr/bin/env python3
"""A libtorrent peer on 127.0.0.1 for the BT pipe tests.

Usage: bt_lt_peer.py seed|leech TORRENT SAVE_DIR [notracker] [peer=HOST:PORT]
With "notracker" the torrent's trackers are dropped: the peer only meets
peers that connect to it, and the one "peer=" names, which it connects to.
Prints "PORT INFO_HASH_HEX" once it is ready (a seed: after checking its
files), then runs until killed or 120 s have passed. A leecher prints, on
each line after that, "payload N failed M" (bytes of payload it received and
hash failures) and "done" once it has everything.
"""
import sys
import time

import libtorrent as lt


def main():
    mode, torrent, save = sys.argv[1], sys.argv[2], sys.argv[3]
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
    })
    info = lt.torrent_info(torrent)
    quiet = len(sys.argv) > 4 and sys.argv[4] == "notracker"
    peer = next((a[5:] for a in sys.argv[4:] if a.startswith("peer=")), None)
    params = {"ti": info, "save_path": save}
    if quiet:
        params["flags"] = lt.torrent_flags.paused
    h = ses.add_torrent(params)
    if quiet:
        h.replace_trackers([])
        h.resume()
    # Ready to take peers: a seed once its files are checked, a leecher once
    # it downloads.
    ready = (lambda s: s.is_seeding) if mode == "seed" else (
        lambda s: s.state == lt.torrent_status.states.downloading)
    deadline = time.time() + 30
    while not ready(h.status()) and time.time() < deadline:
        time.sleep(0.1)
    time.sleep(1)  # incoming connections are refused for a moment after that
    print(ses.listen_port(), str(info.info_hash()), flush=True)
    deadline = time.time() + 120
    ticks = 0
    while time.time() < deadline:
        if peer is not None and ticks % 25 == 0 and not h.status().is_seeding:
            host, port = peer.rsplit(":", 1)
            h.connect_peer((host, int(port)))
        ticks += 1
        time.sleep(0.2)
        if mode == "leech":
            s = h.status()
            print("payload", s.total_payload_download, "failed", s.total_failed_bytes, flush=True)
            if s.is_seeding:
                print("done", flush=True)


if __name__ == "__main__":
    main()
