#!/usr/bin/python3
"""A fake of the service's hub servers for tests, on 127.0.0.1.

Written from the protocol text, independent of the engine's code: the
envelope is deciphered with python3-cryptography's AES and hashlib's MD5, and
every command is read by this file's own decoder.

    hub_fake.py serve CONFIG LOG
        Listens on 127.0.0.1 (a port of its own, printed as the first line of
        standard output) and answers hub commands over HTTP until killed.
        Every request is decoded and appended to LOG as one JSON line. CONFIG
        (JSON) is read again for every request, so a test may change it
        between commands:
          "replies": {"shub": {...}, "phub": {...}, "tracker": {...},
                      "bt_hub": {...}, "cdn": {...}}   what each command gets
          "script": [behaviour, ...]   one per request in arrival order,
          "default": behaviour          then this one (default {"action": "reply"})
        A behaviour is {"action": "reply" | "packet" | "http" | "close" |
        "silence", ...} with, for "reply" and "packet": "seq_delta",
        "announce" (body length written in the header), "extra" (bytes sent
        after the packet), "bad_padding", "chunks" (sizes the answer is sent
        in), "chunk_delay_ms", "close_after"; "packet" sends "hex" (a plain
        packet whose sequence is set to the request's) and "http" sends "text"
        as it stands.

    hub_fake.py decrypt      hex packets on stdin, deciphered packets on stdout
    hub_fake.py encrypt      hex plain packets on stdin, enveloped on stdout
    hub_fake.py encrypt_raw  the same without padding (bodies of whole blocks)
    hub_fake.py decode       hex deciphered requests on stdin, JSON on stdout
"""

import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from fake_http import requests

HEADER_LEN = 12


# ---- envelope ----

def _aes(packet):
    key = hashlib.md5(packet[:8]).digest()
    return Cipher(algorithms.AES(key), modes.ECB())


def encrypt(plain, bad_padding=False, announce=None):
    """Envelope of a plain packet (header with any length, then the body)."""
    header, body = plain[:HEADER_LEN], plain[HEADER_LEN:]
    pad = 16 - len(body) % 16
    padded = body + bytes([0 if bad_padding else pad]) * pad
    enc = _aes(header).encryptor()
    cipher = enc.update(padded) + enc.finalize()
    length = len(cipher) if announce is None else announce
    return header[:8] + struct.pack("<I", length) + cipher


def encrypt_raw(plain):
    """Envelope without padding of a body that is whole 16-byte blocks."""
    header, body = plain[:HEADER_LEN], plain[HEADER_LEN:]
    if len(body) % 16:
        raise ValueError("body is not whole blocks")
    enc = _aes(header).encryptor()
    return header[:8] + struct.pack("<I", len(body)) + enc.update(body) + enc.finalize()


def decrypt(packet):
    """Plain packet (padding removed); raises ValueError when it is not one."""
    if len(packet) < HEADER_LEN + 16 or (len(packet) - HEADER_LEN) % 16:
        raise ValueError("not an envelope")
    dec = _aes(packet).decryptor()
    body = dec.update(packet[HEADER_LEN:]) + dec.finalize()
    pad = body[-1]
    if not 1 <= pad <= 16 or body[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad padding")
    return packet[:HEADER_LEN] + body[:-pad]


# ---- reading ----

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short read at %d" % self.pos)
        part = self.data[self.pos:self.pos + n]
        self.pos += n
        return part

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def text(self):
        return self.take(self.u32())

    def ip(self):
        return socket.inet_ntoa(self.take(4))

    def end(self):
        if self.pos != len(self.data):
            raise ValueError("%d bytes left" % (len(self.data) - self.pos))


def _expect(name, got, want):
    if got != want:
        raise ValueError("%s is %r, not %r" % (name, got, want))


def decode_request(plain):
    """The fields of a deciphered hub command (raises ValueError when malformed)."""
    r = Reader(plain)
    version, seq, body_len = r.u32(), r.u32(), r.u32()
    out = {"version": version, "seq": seq, "length_field": body_len}
    if version == 54:
        _expect("word", r.u32(), 0)
        _expect("half", r.u16(), 0)
        cmd = r.u16()
        out["cmd"] = cmd
        if cmd == 2001:
            flags = r.u8()
            first = r.text()
            cid = r.text()
            out.update(kind="shub", flags=flags, cid=cid.hex(), file_size=r.u64())
            if flags & 4:
                _expect("gcid length", len(first), 20)
                out["gcid"] = first.hex()
            else:
                out["url"] = first.decode("latin-1")
            _expect("cid length", len(cid), 20 if flags & 1 else 0)
            out["second_url"] = r.text().decode("latin-1")
            out["wanted"] = r.u32()
            out["bonus"] = r.u8()
            out["peer_id"] = r.text().decode("latin-1")
            out["ip"] = r.ip()
            out["lan_flag"] = r.u8()
            out["query_count"] = r.u32()
            _expect("zero byte", r.u8(), 0)
            out["referrer"] = r.text().decode("latin-1")
            out["partner"] = r.text().hex()
            out["product_flag"] = r.u32()
        elif cmd == 4001:
            out.update(kind="bt_hub", peer_id=r.text().decode("latin-1"), info_hash=r.text().hex())
            out["value"] = r.u32()
            out["file_index"] = r.u32()
            out["flag"] = r.u8()
        else:
            raise ValueError("unknown command %d" % cmd)
    elif version == 65:
        cmd = r.u8()
        out["cmd"] = cmd
        if cmd == 59:
            out.update(kind="phub", peer_id=r.text().decode("latin-1"), cid=r.text().hex())
            out["file_size"] = r.u64()
            out["gcid"] = r.text().hex()
            out["lan_flag"] = r.u32()
            out["ip"] = r.ip()
            _expect("word", r.u32(), 0)
            out["wanted"] = r.u8()
            out["value"] = r.u8()
            _expect("word", r.u32(), 0)
            _expect("word", r.u32(), 0)
            _expect("protocol", r.u32(), 105)
            _expect("bytes", r.take(4), b"\0\0\0\0")
            _expect("half", r.u16(), 0)
            _expect("one", r.u8(), 1)
            out["partner"] = r.text().hex()
            out["product_flag"] = r.u32()
        elif cmd == 22:
            out.update(kind="tracker", context=r.u32())
            _expect("one", r.u8(), 1)
            out["gcid"] = r.text().hex()
            out["file_size"] = r.u64()
            out["peer_id"] = r.text().decode("latin-1")
            out["ip"] = r.ip()
            out["tcp_port"] = r.u16()
            out["value"] = r.u8()
            _expect("word", r.u32(), 0)
            _expect("byte", r.u8(), 0)
            _expect("long", r.u64(), 0)
            out["lan_flag"] = r.u32()
            _expect("word", r.u32(), 0)
            out["address"] = r.ip()
            out["port"] = r.u16()
            _expect("protocol", r.u32(), 105)
            out["udp_port"] = r.u16()
            _expect("one", r.u8(), 1)
            out["partner"] = r.text().hex()
            out["product_flag"] = r.u32()
        else:
            raise ValueError("unknown command %d" % cmd)
    else:
        raise ValueError("unknown version %d" % version)
    r.end()
    return out


# ---- replies ----

def _text(b):
    return struct.pack("<I", len(b)) + b


def _header(version, seq, body):
    return struct.pack("<III", version, seq, len(body)) + body


def _block_hashes(spec):
    """Hex block hashes, or the SHA-1 of each block of a file."""
    if "block_hashes_of" in spec:
        size = spec.get("value_a", 262144)
        out = b""
        with open(spec["block_hashes_of"], "rb") as f:
            while True:
                block = f.read(size)
                if not block:
                    break
                out += hashlib.sha1(block).digest()
        return out
    return bytes.fromhex(spec.get("block_hashes", ""))


def shub_reply(seq, spec):
    result = spec.get("result", 1)
    body = struct.pack("<IHHB", 0, 0, 2002, result)
    if result == 0:
        body += struct.pack("<I", 1) + struct.pack("<I", 0)
        return _header(54, seq, body)
    body += struct.pack("<Q", spec.get("file_size", 0))
    body += _text(bytes.fromhex(spec.get("cid", "")))
    body += struct.pack("<Q", 0)
    resources = spec.get("resources", [])
    body += struct.pack("<I", len(resources))
    for res in resources:
        rec = _text(res["url"].encode("latin-1")) + _text(res.get("referrer", "").encode("latin-1"))
        rec += struct.pack("<IBIBBBIBIBB", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, res.get("kind", 0))
        body += _text(rec)
    body += struct.pack("<B", 0)
    body += _text(bytes.fromhex(spec.get("gcid", "")))
    body += struct.pack("<II", spec.get("value_a", 262144), spec.get("value_b", 0))
    body += struct.pack("<B", 0)
    body += _text(_block_hashes(spec))
    body += b"\0\0\0\0"
    body += struct.pack("<IIIII", 0, spec.get("value_c", 0), 0, 0, 0)
    body += struct.pack("<BI", 0, 0)
    body += struct.pack("<BBBBB", 0, spec.get("value_d", 0), 0, 0, 0)
    body += _text(spec.get("ext", "").encode("latin-1"))
    body += struct.pack("<IBB", 0, 0, 0)
    return _header(54, seq, body)


def _peer_fields(p):
    return (_text(p["peer_id"].encode("latin-1")), socket.inet_aton(p.get("ip", "127.0.0.1")))


def phub_reply(seq, spec):
    result = spec.get("result", 0)
    body = struct.pack("<BB", 60, result)
    if result == 0:
        body += _text(bytes.fromhex(spec.get("cid", "")))
        body += struct.pack("<Q", spec.get("file_size", 0))
        body += _text(bytes.fromhex(spec.get("gcid", "00" * 20)))
        body += struct.pack("<B", 0)
        peers = spec.get("peers", [])
        body += struct.pack("<I", len(peers))
        for p in peers:
            pid, ip = _peer_fields(p)
            rec = pid + struct.pack("<I", 0) + ip + struct.pack("<HHBBI", p.get("tcp_port", 0), p.get("udp_port", 0),
                                                               p.get("peer_byte", 0), 0, p.get("capability", 0))
            body += _text(rec)
        body += struct.pack("<IH", 0, 0)
    return _header(65, seq, body)


def tracker_reply(seq, spec):
    peers = spec.get("peers", [])
    body = struct.pack("<BBI", 236, spec.get("result", 0), len(peers))
    for p in peers:
        pid, ip = _peer_fields(p)
        body += pid + ip + struct.pack("<HHBBI", p.get("tcp_port", 0), p.get("udp_port", 0), p.get("peer_byte", 0), 0,
                                       p.get("capability", 0))
    body += struct.pack("<IIH", 0, spec.get("value_e", 0), 0)
    return _header(65, seq, body)


def bt_hub_reply(seq, spec):
    result = spec.get("result", 1)
    body = struct.pack("<IHHB", 0, 0, 4002, result)
    if result:
        f = spec.get("value_f", 1)
        body += struct.pack("<I", f)
        if f:
            hashes = bytes.fromhex(spec.get("block_hashes", ""))
            body += struct.pack("<Q", spec.get("file_size", 0))
            body += _text(bytes.fromhex(spec.get("cid", "00" * 20)))
            body += _text(bytes.fromhex(spec.get("gcid", "")))
            body += struct.pack("<IIII", spec.get("value_g", 0), spec.get("value_h", 0), spec.get("value_i", 0),
                                len(hashes))
            body += hashes
    return _header(54, seq, body)


def cdn_reply(spec):
    text = "<html><script>var r = ["
    text += ",".join('{ip:"%s",port:%d}' % (ip, port) for ip, port in spec.get("entries", []))
    text += "];</script>"
    text += "".join('{ip:"%s",port:%d}' % (ip, port) for ip, port in spec.get("after_script", []))
    text += "</html>"
    body = text.encode()
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


REPLIES = {"shub": shub_reply, "phub": phub_reply, "tracker": tracker_reply, "bt_hub": bt_hub_reply}


# ---- server ----

class Hub:
    def __init__(self, config_path, log_path):
        self.config_path, self.log_path = config_path, log_path
        self.lock = threading.Lock()
        self.count = 0

    def config(self):
        with open(self.config_path) as f:
            return json.load(f)

    def log(self, entry):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def behaviour(self, config):
        with self.lock:
            index = self.count
            self.count += 1
        script = config.get("script", [])
        if index < len(script):
            return script[index]
        return config.get("default", {"action": "reply"})

    def serve(self, conn):
        for method, target, fields, body in requests(conn):
            config = self.config()
            entry = {"method": method, "target": target, "host": fields.get("host", ""),
                     "x_online_host": fields.get("x-online-host", ""),
                     "content_length": int(fields.get("content-length", "0"))}
            plain = None
            if method == "POST":
                try:
                    plain = decrypt(body)
                    entry["seq"] = struct.unpack("<I", plain[4:8])[0]
                    entry.update(decode_request(plain))
                    entry["enciphered_length"] = len(body) - HEADER_LEN
                except ValueError as e:
                    entry["error"] = str(e)
            elif target.startswith("/getCdnresource_common?"):
                entry["kind"] = "cdn"
                entry["gcid"] = target.split("gcid=", 1)[1]
            self.log(entry)
            b = self.behaviour(config)
            action = b.get("action", "reply")
            if action == "close":
                return
            if action == "silence":
                while conn.recv(65536):
                    pass
                return
            if action == "http":
                out = b["text"].encode("latin-1")
            elif entry.get("kind") == "cdn":
                out = cdn_reply(config.get("replies", {}).get("cdn", {}))
            else:
                seq = (entry.get("seq", 0) + b.get("seq_delta", 0)) & 0xFFFFFFFF
                if action == "packet":
                    packet = bytearray(bytes.fromhex(b["hex"]))
                    packet[4:8] = struct.pack("<I", seq)
                    packet = bytes(packet)
                else:
                    kind = entry.get("kind", "")
                    if kind not in REPLIES:
                        return
                    packet = REPLIES[kind](seq, config.get("replies", {}).get(kind, {}))
                packet = encrypt(packet, b.get("bad_padding", False), b.get("announce"))
                packet += b"\0" * b.get("extra", 0)
                out = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                       % len(packet)) + packet
            chunks = b.get("chunks", [])
            pos = 0
            for size in chunks:
                conn.sendall(out[pos:pos + size])
                pos += size
                time.sleep(b.get("chunk_delay_ms", 30) / 1000.0)
            conn.sendall(out[pos:])
            if b.get("close_after", False):
                return

    def handle(self, conn):
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()


def serve(config_path, log_path):
    hub = Hub(config_path, log_path)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=hub.handle, args=(conn,), daemon=True).start()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) != 2 or sys.argv[1] not in ("decrypt", "encrypt", "encrypt_raw", "decode"):
        sys.exit(__doc__)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        data = bytes.fromhex(line)
        try:
            if sys.argv[1] == "decrypt":
                print(decrypt(data).hex())
            elif sys.argv[1] == "encrypt":
                print(encrypt(data).hex())
            elif sys.argv[1] == "encrypt_raw":
                print(encrypt_raw(data).hex())
            else:
                print(json.dumps(decode_request(data)))
        except ValueError as e:
            print("error: %s" % e)
        sys.stdout.flush()


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    main()
