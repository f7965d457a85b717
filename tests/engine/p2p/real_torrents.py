# Makes payload folders and .torrent files of them with real tools
# (transmission-create, mktorrent, python3-libtorrent) and writes what
# libtorrent's torrent_info and transmission-show read from each torrent into
# oracle.json, for the torrent reader tests.
#
#   real_torrents.py <dir>
#
# Every file's bytes come from its path, so that the tests can check pieces
# against the files they were made from.
import hashlib
import json
import os
import re
import subprocess
import sys

import libtorrent as lt

TRACKER = "http://127.0.0.1:1/announce"
ZH = "\u4e2d\u6587"  # two CJK characters


def payload(path, size):
    """Deterministic bytes of a file: SHA-1 stream seeded by its name."""
    seed = os.path.basename(path).encode("utf-8")
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha1(seed + counter.to_bytes(4, "little")).digest()
        counter += 1
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes(out[:size]))


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def lt_create(src, out, piece_size, v1_only=True, trackers=(), nodes=(), url_seeds=(), private=False):
    fs = lt.file_storage()
    lt.add_files(fs, src)
    flags = lt.create_torrent.v1_only if v1_only else 0
    ct = lt.create_torrent(fs, piece_size, flags=flags)
    for tier, url in enumerate(trackers):
        ct.add_tracker(url, tier)
    for host, port in nodes:
        ct.add_node(host, port)
    for url in url_seeds:
        ct.add_url_seed(url)
    ct.set_priv(private)
    lt.set_piece_hashes(ct, os.path.dirname(src))
    with open(out, "wb") as f:
        f.write(lt.bencode(ct.generate()))


def lt_view(path):
    ti = lt.torrent_info(path)
    fs = ti.files()
    return {
        "info_hash": str(ti.info_hashes().v1),
        "name": ti.name(),
        "total_size": ti.total_size(),
        "piece_length": ti.piece_length(),
        "num_pieces": ti.num_pieces(),
        "private": ti.priv(),
        "files": [{"path": fs.file_path(i), "size": fs.file_size(i), "offset": fs.file_offset(i)}
                  for i in range(fs.num_files())],
        "trackers": [t.url for t in ti.trackers()],
    }


def tr_view(path):
    """What transmission-show reads, or None for a torrent it refuses (transmission 3
    does not read hybrid v1/v2 torrents)."""
    shown = subprocess.run(["transmission-show", path], capture_output=True)
    if shown.returncode != 0:
        return None
    text = shown.stdout.decode("utf-8")
    hash_ = re.search(r"^\s*Hash: ([0-9a-f]{40})", text, re.M).group(1)
    count = int(re.search(r"^\s*Piece Count: (\d+)", text, re.M).group(1))
    return {"info_hash": hash_, "num_pieces": count}


def main(out):
    data = os.path.join(out, "data")
    # A single file and a folder with nested folders and UTF-8 names.
    payload(os.path.join(data, "movie.mkv"), 100000)
    show = os.path.join(data, "Show")
    payload(os.path.join(show, "a", "b", "c.txt"), 20000)
    payload(os.path.join(show, "x.avi"), 5000)
    payload(os.path.join(show, ZH, ZH + ".srt"), 40000)
    payload(os.path.join(show, "z", "empty.bin"), 0)
    # Pieces that straddle files: 16 KiB pieces over 20000 + 5000 + 40000 bytes.
    straddle = os.path.join(data, "Straddle")
    payload(os.path.join(straddle, "f0.bin"), 20000)
    payload(os.path.join(straddle, "f1.bin"), 5000)
    payload(os.path.join(straddle, "f2.bin"), 40000)
    # Many files.
    many = os.path.join(data, "Many")
    for i in range(10000):
        payload(os.path.join(many, "d%02d" % (i % 100), "f%05d.txt" % i), 1 + i % 37)

    torrents = os.path.join(out, "torrents")
    os.makedirs(torrents)
    t = lambda name: os.path.join(torrents, name + ".torrent")
    run(["transmission-create", "-o", t("tr_single"), "-t", TRACKER, "-s", "16", os.path.join(data, "movie.mkv")])
    run(["transmission-create", "-o", t("tr_multi"), "-p", "-s", "32", "-t", TRACKER, "-t",
         "http://127.0.0.1:2/announce", "-w", "http://127.0.0.1:3/seed/", show])
    run(["transmission-create", "-o", t("tr_straddle"), "-s", "16", "-t", TRACKER, straddle])
    run(["mktorrent", "-l", "20", "-a", TRACKER + "," + "http://127.0.0.1:4/announce", "-a",
         "http://127.0.0.1:5/announce", "-w", "http://127.0.0.1:3/seed/", "-p", "-o", t("mk_multi"), show])
    run(["mktorrent", "-l", "24", "-a", TRACKER, "-o", t("mk_16m"), os.path.join(data, "movie.mkv")])
    run(["mktorrent", "-l", "15", "-a", TRACKER, "-o", t("mk_straddle"), straddle])
    lt_create(show, t("lt_hybrid"), 16384, v1_only=False, trackers=[TRACKER])
    lt_create(show, t("lt_nodes"), 65536, trackers=[TRACKER, "udp://127.0.0.1:6/announce"],
              nodes=[("127.0.0.1", 6881), ("router.example.invalid", 6881), ("10.1.2.3", 51413)])
    lt_create(many, t("lt_many"), 16384, trackers=[TRACKER])

    oracle = {}
    for name in sorted(os.listdir(torrents)):
        path = os.path.join(torrents, name)
        oracle[name[: -len(".torrent")]] = {"lt": lt_view(path), "tr": tr_view(path)}
    with open(os.path.join(out, "oracle.json"), "w") as f:
        json.dump(oracle, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
