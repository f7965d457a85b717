# Writes small .torrent files for the torrent reader tests, with the SHA-1 of
# each torrent's "info" value beside it (<name>.sha1). Standard library only.
import hashlib
import os
import sys


def benc(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode("utf-8")
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(benc(x) for x in v) + b"e"
    if isinstance(v, dict):
        items = sorted((k.encode("utf-8") if isinstance(k, str) else k, x) for k, x in v.items())
        return b"d" + b"".join(benc(k) + benc(x) for k, x in items) + b"e"
    raise TypeError(type(v))


def write(out, name, top):
    data = benc(top)
    with open(os.path.join(out, name + ".torrent"), "wb") as f:
        f.write(data)
    if isinstance(top, dict) and isinstance(top.get("info"), dict):
        with open(os.path.join(out, name + ".sha1"), "w") as f:
            f.write(hashlib.sha1(benc(top["info"])).hexdigest())
    return data


def main(out):
    pieces = hashlib.sha1(b"a").digest() + hashlib.sha1(b"b").digest()
    write(out, "single", {"announce": "http://127.0.0.1:1/announce",
                          "info": {"length": 20000, "name": "movie.mkv",
                                   "piece length": 16384, "pieces": pieces}})
    multi = write(out, "multi", {"announce": "http://127.0.0.1:1/announce", "encoding": "UTF-8",
                                 "info": {"name": "T", "piece length": 16384, "pieces": pieces,
                                          "files": [{"length": 100, "path": ["a", "b", "c.txt"]},
                                                    {"length": 5, "path": ["x.avi"]},
                                                    {"length": 0, "path": ["empty.bin"]}]}})
    zh = "\u4e2d\u6587"  # two CJK characters
    write(out, "utf8names", {"encoding": "GBK",
                             "info": {"name": zh.encode("gbk"), "name.utf-8": zh,
                                      "piece length": 16384,
                                      "files": [{"length": 7, "path": [zh.encode("gbk"), b"f.txt"],
                                                 "path.utf-8": [zh, "f.txt"]}]}})
    write(out, "gbkonly", {"encoding": "GBK",
                           "info": {"name": zh.encode("gbk"), "piece length": 16384, "length": 3}})
    write(out, "big5cp", {"codepage": 950,
                          "info": {"name": zh.encode("big5"), "piece length": 16384, "length": 3}})
    write(out, "traversal", {"info": {"name": "..", "piece length": 16384,
                                      "files": [{"length": 1, "path": ["..", "..", "etc", "passwd"]},
                                                {"length": 1, "path": ["a/../../b", "."]}]}})
    write(out, "empty_title", {"info": {"name": "", "piece length": 16384,
                                        "files": [{"length": 1, "path": ["", "a.txt"]},
                                                  {"length": 2, "path": ["d", ""]}]}})
    write(out, "empty_single", {"info": {"name": "", "piece length": 16384, "length": 4}})
    write(out, "long_title", {"info": {"name": "t" * 600, "piece length": 16384, "length": 1}})
    # Malformed torrents.
    with open(os.path.join(out, "truncated.torrent"), "wb") as f:
        f.write(multi[: len(multi) // 2])
    with open(os.path.join(out, "empty.torrent"), "wb") as f:
        pass
    write(out, "info_is_list", {"info": [1, 2, 3]})
    write(out, "top_is_list", [{"info": {"name": "x", "piece length": 1, "length": 1}}])
    write(out, "no_info", {"announce": "x"})
    write(out, "no_piece_length", {"info": {"name": "x", "length": 1}})
    write(out, "no_name", {"info": {"piece length": 1, "length": 1}})
    write(out, "length_is_string", {"info": {"name": "x", "piece length": 1,
                                             "files": [{"length": "12", "path": ["a"]}]}})
    write(out, "path_element_int", {"info": {"name": "x", "piece length": 1,
                                             "files": [{"length": 1, "path": ["a", 5]}]}})
    write(out, "files_entry_not_dict", {"info": {"name": "x", "piece length": 1, "files": [7]}})
    write(out, "empty_path", {"info": {"name": "x", "piece length": 1, "files": [{"length": 1, "path": []}]}})
    with open(os.path.join(out, "length_beyond_64_bits.torrent"), "wb") as f:
        f.write(b"d4:infod6:lengthi99999999999999999999999e4:name1:x12:piece lengthi1eee")
    write(out, "total_overflow", {"info": {"name": "x", "piece length": 1,
                                           "files": [{"length": 2 ** 63, "path": ["a"]},
                                                     {"length": 2 ** 63, "path": ["b"]}]}})
    with open(os.path.join(out, "huge_string_length.torrent"), "wb") as f:
        f.write(b"d4:infod4:name99999999999:xee")
    with open(os.path.join(out, "string_past_end.torrent"), "wb") as f:
        f.write(b"d4:infod4:name4000:xyzee")
    with open(os.path.join(out, "deep_nesting.torrent"), "wb") as f:
        f.write(b"d4:infod5:extra" + b"l" * 100000 + b"e" * 100000 + b"4:name1:x12:piece lengthi1e6:lengthi1eee")
    with open(os.path.join(out, "deep_unterminated.torrent"), "wb") as f:
        f.write(b"d" * 200000)
    with open(os.path.join(out, "garbage.torrent"), "wb") as f:
        f.write(bytes(range(256)) * 4)
    with open(os.path.join(out, "non_string_key.torrent"), "wb") as f:
        f.write(b"di1e1:xe")
    # Trackers: "announce" split at ';' and the "announce-list" tiers.
    a, b, c = "http://127.0.0.1:1/a", "http://127.0.0.1:2/b", "udp://127.0.0.1:3/c"
    one = {"name": "x", "piece length": 16384, "length": 1}
    write(out, "announce_split", {"announce": a + ";" + b + ";", "info": one})
    write(out, "announce_tail", {"announce": a + ";" + b, "info": one})
    write(out, "announce_list", {"announce": a, "announce-list": [[a, c], "not a tier", [a[:10], b, b]],
                                 "info": one})
    write(out, "announce_semi_first", {"announce": ";" + a, "info": one})
    # Declared encodings.
    write(out, "enc_lower_utf8", {"encoding": "utf-8", "info": one})
    write(out, "enc_other", {"encoding": "Shift_JIS", "info": one})
    write(out, "cp950", {"codepage": 950, "info": one})
    write(out, "cp65001", {"codepage": 65001, "info": one})
    # "name.utf-8" that is not UTF-8: the GBK "name" is used.
    write(out, "bad_name_utf8", {"encoding": "GBK", "info": {"name": zh.encode("gbk"), "name.utf-8": b"\xff\xfe",
                                                              "piece length": 16384, "length": 3}})
    # No encoding declared: UTF-8 texts are read as UTF-8, others as GBK.
    write(out, "utf8_undeclared", {"info": {"name": zh, "piece length": 16384,
                                            "files": [{"length": 7, "path": [zh, zh + ".txt"]},
                                                      {"length": 1, "path": [zh.encode("gbk"), "g.txt"]}]}})
    # Pieces.
    three = hashlib.sha1(b"p").digest() * 3
    write(out, "remainder", {"info": {"name": "r", "piece length": 16384, "length": 40000, "pieces": three}})
    write(out, "no_pieces", {"info": {"name": "r", "piece length": 16384, "length": 40000}})
    write(out, "pieces_short", {"info": {"name": "r", "piece length": 16384, "length": 40000,
                                         "pieces": three[:20]}})
    write(out, "length_and_files", {"info": {"name": "r", "piece length": 16384, "length": 40000, "pieces": three,
                                             "files": [{"length": 1, "path": ["a"]}]}})
    write(out, "nodes_mixed", {"nodes": [["127.0.0.1", 6881], ["dht.example.invalid", 1], ["10.0.0.1", 2], 7,
                                         ["10.0.0.2"]], "info": one})
    write(out, "six_files", {"info": {"name": "S", "piece length": 16384,
                                      "pieces": hashlib.sha1(b"s").digest() * 2,
                                      "files": [{"length": 1000 * (i + 1), "path": ["f%d" % i]}
                                                for i in range(6)]}})
    # Names with a backslash, control characters and characters file names may
    # not hold, one GBK character whose second byte is a backslash (0x81 0x5C),
    # and a BEP 47 pad file.
    write(out, "odd_names", {"encoding": "GBK",
                             "info": {"name": b"a\\b\x01" + b"\x81\x5c" + b"c|d", "piece length": 16384,
                                      "files": [{"length": 3, "path": ["x:y.txt"]},
                                                {"length": 16381, "path": [".pad", "16381"], "attr": "p"},
                                                {"length": 5, "path": ["t\tab", "q?.bin"]}]}})
    long_dir = "d" * 300
    write(out, "dir_too_long", {"info": {"name": "x", "piece length": 1,
                                         "files": [{"length": 1, "path": [long_dir, long_dir, "f"]}]}})


if __name__ == "__main__":
    main(sys.argv[1])
