#!/usr/bin/python3
"""Independent reader / writer of ".vx.cfg" state files and content ids.

  read PATH            -> JSON of the record (unit-independent: stored unit and runs)
  write PATH JSON      -> writes a state file from the JSON (same keys as read)
  cid FILE             -> hex content id
  gcid FILE            -> hex global content id (block size from the file size)
  blocksize SIZE       -> the block size the rule gives
"""
import hashlib
import json
import struct
import sys


def block_size_for(size):
    if size == 0:
        return 262144
    for bs in (262144, 524288, 1048576, 2097152):
        if bs * 512 >= size:
            return bs
    return 2097152


def read_state(path):
    data = open(path, "rb").read()
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise ValueError("short")
        out = data[pos:pos + n]
        pos += n
        return out

    def u32():
        return struct.unpack("<I", take(4))[0]

    rec = {}
    rec["version"] = u32()
    if rec["version"] not in (5, 6):
        raise ValueError("version")
    rec["unit"] = u32()
    rec["size"] = struct.unpack("<Q", take(8))[0]
    rec["vx"] = take(1)[0]
    n = u32()
    if n > 504:
        raise ValueError("name")
    rec["name"] = take(n).decode("utf-8", "surrogateescape")
    for key in ("origin", "referrer"):
        n = u32()
        if n > 1023:
            raise ValueError(key)
        rec[key] = take(n).decode("utf-8", "surrogateescape")
    rec["block_size"] = u32()
    if u32() != 20:
        raise ValueError("cid length")
    present = u32()
    rec["cid"] = take(20).hex() if present == 1 else None
    count = u32()
    rec["runs"] = [[u32(), u32()] for _ in range(count)]
    if u32() == 1:
        n = u32()
        rec["bitmap"] = take(n).hex()
    else:
        rec["bitmap"] = None
    rec["kind"] = u32() if rec["version"] == 6 else 0
    if rec["version"] == 6 and rec["kind"] != 0:
        count, used, spare, moving = u32(), u32(), u32(), u32()
        rec["block_map"] = [count, used, spare, moving, [[u32(), u32()] for _ in range(count)]]
    return rec


def write_state(path, rec):
    out = bytearray()
    if rec["version"] in (3, 4):
        out += struct.pack("<IQ", rec["version"], rec["size"])  # no unit: 65536-byte units
    else:
        out += struct.pack("<IIQ", rec["version"], rec["unit"], rec["size"])
    out += bytes([rec.get("vx", 1)])
    for key in ("name", "origin", "referrer"):
        b = rec.get(key, "").encode("utf-8", "surrogateescape")
        out += struct.pack("<I", rec.get(key + "_length", len(b))) + b
    out += struct.pack("<I", rec["block_size"])
    out += struct.pack("<I", rec.get("cid_length", 20))
    if rec.get("cid"):
        out += struct.pack("<I", 1) + bytes.fromhex(rec["cid"])
    else:
        out += struct.pack("<I", 0)
    out += struct.pack("<I", len(rec["runs"]))
    for i, n in rec["runs"]:
        out += struct.pack("<II", i, n)
    if rec.get("bitmap") is not None:
        b = bytes.fromhex(rec["bitmap"])
        out += struct.pack("<II", 1, len(b)) + b
    else:
        out += struct.pack("<I", 0)
    if rec["version"] == 6:
        out += struct.pack("<I", rec.get("kind", 0))
        if rec.get("block_map"):
            count, used, spare, moving, slots = rec["block_map"]
            out += struct.pack("<IIII", count, used, spare, moving)
            for b, v in slots:
                out += struct.pack("<II", b, v)
    if rec.get("truncate"):
        out = out[:rec["truncate"]]
    with open(path, "wb") as f:
        f.write(out)


def cid_of(path):
    data = open(path, "rb").read()
    size = len(data)
    if size <= 61440:
        return hashlib.sha1(data).hexdigest()
    h = hashlib.sha1()
    for start in (0, size // 3, size - 20480):
        h.update(data[start:start + 20480])
    return h.hexdigest()


def gcid_of(path):
    data = open(path, "rb").read()
    bs = block_size_for(len(data))
    h = hashlib.sha1()
    for start in range(0, len(data), bs):
        h.update(hashlib.sha1(data[start:start + bs]).digest())
    return h.hexdigest()


def main():
    cmd = sys.argv[1]
    if cmd == "read":
        try:
            print(json.dumps(read_state(sys.argv[2]), sort_keys=True))
        except ValueError as e:
            print(json.dumps({"error": str(e)}))
    elif cmd == "write":
        write_state(sys.argv[2], json.loads(sys.argv[3]))
    elif cmd == "cid":
        print(cid_of(sys.argv[2]))
    elif cmd == "gcid":
        print(gcid_of(sys.argv[2]))
    elif cmd == "blocksize":
        print(block_size_for(int(sys.argv[2])))


if __name__ == "__main__":
    main()
