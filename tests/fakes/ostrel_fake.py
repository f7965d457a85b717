#!/usr/bin/python3
"""Fake of the offline-space binary command server for tests, on 127.0.0.1.

Written from the protocol text, independent of the engine's code: every
request is unsealed with python3-cryptography's AES (ECB, key MD5 of the
packet's first 8 bytes, PKCS #7 padding), read by this file's own decoder,
and answered from a table of users and their tasks, sealed the same way.

    ostrel_fake.py CONFIG LOG PORT_FILE
        Listens on 127.0.0.1 on a free port, written to PORT_FILE, and answers
        POST requests until killed. Every decoded request is appended to LOG
        as one JSON line. CONFIG (JSON) is read again for every request:
          "users": {USER_ID: {"jump_key": text, "tasks": n,
                              "total_space": n, "available_space": n}}
          "page_delay_ms": {OFFSET: ms}   wait before answering that page
          "drop_offsets": [OFFSET, ...]   close the connection without an
                                          answer for that task-list page
          "hold_offsets": [OFFSET, ...]   keep the connection of that page
                                          open without a word (until the
                                          client goes, at most 120 s)
          "expired": [{"id": n, "type": n, "name": text, "origin": text,
                       "size": n}, ...]   the expired list's tasks (default:
                                          two http tasks, 900 and 901)
          "commands": {CODE: behaviour}   for every request of that command:
             {"action": "bad_length"}     a text length past the reply's end
             {"action": "garbage"}        a reply that does not unseal
             {"action": "status", "status": n}   HTTP status n, empty body
             {"action": "result", "result": n}   the reply's result code n
             {"action": "compress"}       the reply body zlib-compressed
             {"action": "same"}           a commit answered "the same task"
             {"action": "cut"}            the head announces the whole reply,
                                          half of it is sent, then the
                                          connection closes
             {"action": "redirect", "location": URL}   HTTP 302 to URL
        An unknown user or a wrong jump key gets result 28 (session expired).

        What the log holds of the commits: cmd 12 "link", "link_kind" (3 an
        ed2k link, 2 a "kelvash://" link, 0 any other, -1 none), for an ed2k
        link "ed2k" {"name", "size", "hash"}, for a "kelvash://" link
        "kelvash_url" (the address it wraps), for a content-id address
        "address" {"gcid", "cid", "size", "name", "check_ok"}; cmd 13 "form"
        ("torrent" or "link"), "info_hash", "name", "select".

    ostrel_fake.py page CONFIG USER_ID OFFSET COUNT OUT
        Writes to OUT the sealed reply the server gives a task-list page.
"""

import base64
import hashlib
import json
import re
import socket
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from fake_http import serve_with_port_file

CONFIG = LOG = None
LOG_LOCK = threading.Lock()


# ---- envelope ----

def packet_key(head8):
    return hashlib.md5(head8).digest()


def unseal(packet):
    if len(packet) < 28 or (len(packet) - 12) % 16 != 0:
        raise ValueError("bad sealed length")
    dec = Cipher(algorithms.AES(packet_key(packet[:8])), modes.ECB()).decryptor()
    plain = dec.update(packet[12:]) + dec.finalize()
    pad = plain[-1]
    if pad < 1 or pad > 16 or plain[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad padding")
    return packet[:12] + plain[:-pad]


def seal(plain):
    rest = plain[12:]
    pad = 16 - len(rest) % 16
    rest += bytes([pad]) * pad
    head = plain[:8] + struct.pack("<I", len(rest))
    enc = Cipher(algorithms.AES(packet_key(plain[:8])), modes.ECB()).encryptor()
    return head + enc.update(rest) + enc.finalize()


# ---- reading ----

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short request")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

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


# ---- writing ----

class Writer:
    def __init__(self):
        self.b = bytearray()

    def u8(self, v):
        self.b += struct.pack("<B", v)
        return self

    def u16(self, v):
        self.b += struct.pack("<H", v)
        return self

    def u32(self, v):
        self.b += struct.pack("<I", v & 0xFFFFFFFF)
        return self

    def u64(self, v):
        self.b += struct.pack("<Q", v)
        return self

    def text(self, s):
        if isinstance(s, str):
            s = s.encode()
        return self.u32(len(s)).raw(s)

    def raw(self, s):
        self.b += s
        return self


def task(i):
    return {
        "id": 1000 + i,
        "name": "task-%04d.mp4" % i,
        "size": i * 1000,
        "cid": hashlib.sha1(b"cid%d" % i).hexdigest().upper(),
        "gcid": hashlib.sha1(b"gcid%d" % i).hexdigest().upper(),
        "origin": "http://files.example.invalid/file%d.mp4" % i,
    }


def list_record(t):
    w = Writer()
    w.u64(t["id"]).u32(0).u32(0).u64(0).u64(0)
    w.u32(1).u64(t["size"]).u32(15)
    w.text(t["cid"]).text(t["gcid"]).text(t["name"])
    w.u32(2).u32(0).u32(10000).u32(0).u32(3 * 86400)
    w.text("http://dl.example.invalid/get?fid=%d" % t["id"]).text(t["origin"]).text("")
    w.text("cookie=%d" % t["id"]).u32(1).u32(0)
    w.text("").text("").text("")
    w.u32(0).u32(0).u32(0).u32(0).u32(0).u64(0).text("")
    return bytes(w.b)


def list_body(user, offset, count):
    total = user.get("tasks", 0)
    block = Writer()
    block.u64(0).u64(user.get("total_space", 0)).u64(0).u64(0).u64(0)
    block.u32(0).u32(0).u32(0).u32(0).text("").text("")
    block.u64(user.get("available_space", 0)).u64(total)
    for _ in range(6):
        block.u32(0)
    block.text("").u8(0).u64(0).u64(0).u8(0).u32(0).u32(0)
    w = Writer()
    w.u32(0).text("").u32(len(block.b)).raw(bytes(block.b))
    ids = list(range(offset + 1, min(total, offset + count) + 1))
    w.u32(len(ids))
    for i in ids:
        rec = list_record(task(i))
        w.u32(len(rec)).raw(rec)
    return bytes(w.b)


def login_body(user):
    w = Writer()
    w.u32(0).text("").u32(0).u64(user.get("total_space", 0)).u64(0).u64(0).u8(0).u8(0)
    w.u32(0).u32(0).text("").u64(user.get("available_space", 0)).u32(user.get("tasks", 0))
    for _ in range(5):
        w.u32(0)
    w.u64(0).text("").u8(7).u8(9).u64(0).u64(0)
    return bytes(w.b)


def commit_bt_body(user, new_id, size):
    w = Writer()
    w.u32(0).text("ok").text("").u64(user.get("available_space", 0)).u64(user.get("total_space", 0))
    w.u64(size).u64(1).u64(2).u32(3)
    for k in range(5):
        w.u64(k)
    w.u64(new_id).u32(0)
    w.u32(2)
    for status, progress in ((1, 5000), (2, 10000)):
        w.u32(12).u32(status).u32(progress).u32(0)
    return bytes(w.b)


def commit_body(user, new_id, link, name, cid, gcid, size, same):
    w = Writer()
    w.u32(0).text("").u64(user.get("available_space", 0)).u64(user.get("total_space", 0))
    w.u64(1).u64(2).u32(3)
    for k in range(5):
        w.u64(k)
    w.u32(0).u32(0).u32(0)
    w.text("the same task exists" if same else "ok")
    w.u64(new_id).text(link).text(name).text(cid).text(gcid).u64(size)
    w.u32(15).u32(1).u32(2500).text("http://dl.example.invalid/get?fid=%d" % new_id).text("")
    w.text("cookie=new").u64(0).u32(5 * 86400)
    return bytes(w.b)


def expired_body(tasks):
    w = Writer()
    w.u32(0).text("").u32(len(tasks)).u32(len(tasks))
    for t in tasks:
        rec = Writer()
        rec.u32(0).u32(0).u64(t["id"]).u64(0).u32(t.get("type", 1)).u64(t.get("size", 0)).u32(12)
        rec.text(t.get("cid", "")).text(t.get("gcid", "")).text(t["name"]).u32(0).u32(0).u32(10000).u32(0).u64(0)
        rec.text(t.get("download", "")).text(t.get("origin", "")).text("")
        rec.text("c").u32(1).text("").text("")
        w.u32(len(rec.b)).raw(bytes(rec.b))
    return bytes(w.b)


def default_expired():
    out = []
    for i in (900, 901):
        t = task(i)
        out.append({"id": t["id"], "type": 1, "name": t["name"], "size": t["size"], "cid": t["cid"],
                    "gcid": t["gcid"], "origin": t["origin"],
                    "download": "http://dl.example.invalid/get?fid=%d" % t["id"]})
    return out


# ---- what a commit names ----

def link_kind(link):
    if not link:
        return -1
    if link.startswith("ed2k://"):
        return 3
    if link.startswith("kelvash://"):
        return 2
    return 0


def read_ed2k(link):
    m = re.match(r"^ed2k://\|file\|([^|]*)\|(\d+)\|([0-9A-Fa-f]{32})\|/$", link)
    if m is None:
        return None
    return {"name": m.group(1), "size": int(m.group(2)), "hash": m.group(3).upper()}


def read_kelvash(link):
    text = link[len("kelvash://"):].rstrip("/")
    try:
        inner = base64.b64decode(text + "=" * (-len(text) % 4)).decode("latin-1")
    except ValueError:
        return None
    return inner[2:-2] if len(inner) >= 4 else None


def read_address(link):
    """A content-id address: http://HOST:8080/0/GCID/CID/SIZE/200000/0/4afb9/0/0/SIZE/CHECK/NAME."""
    m = re.match(r"^http://[^/]+:8080/0/([0-9a-f]{40})/([0-9a-f]{40})/([0-9a-f]+)/200000/0/4afb9/0/0/"
                 r"([0-9a-f]+)/([0-9a-f]{32})/(.*)$", link)
    if m is None:
        return None
    gcid, cid, size = bytes.fromhex(m.group(1)), bytes.fromhex(m.group(2)), int(m.group(3), 16)
    check = hashlib.md5(gcid + cid + struct.pack("<Q", size)).hexdigest()
    return {"gcid": m.group(1).upper(), "cid": m.group(2).upper(), "size": size, "name": m.group(6),
            "check_ok": check == m.group(5) and int(m.group(4), 16) == size}


def sealed_reply(seq, cmd, body, head_flags=0):
    return seal(struct.pack("<IIIIHH", 14, seq, 0, 0, head_flags, cmd) + body)


def batch_body(ids):
    w = Writer()
    w.u32(len(ids))
    for i in ids:
        rec = Writer()
        rec.u64(i).u32(0).text("").u32(1).u32(0).u32(4200).u32(0).u64(0)
        rec.text("renamed-%d.mkv" % i).u64(99).u32(2 * 86400).text("http://o.invalid/%d" % i).u64(0).u32(1)
        w.u32(len(rec.b)).raw(bytes(rec.b))
    w.u32(0)
    return bytes(w.b)


def log(entry):
    with LOG_LOCK, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_POST(self):
        with open(CONFIG) as f:
            config = json.load(f)
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        entry = {"path": self.path, "length": len(raw)}
        try:
            plain = unseal(raw)
            r = Reader(plain)
            version, seq, _, flag = r.u32(), r.u32(), r.u32(), r.u32()
            flags, cmd = r.u16(), r.u16()
            entry.update(version=version, seq=seq, client_flag=flag, flags=flags, cmd=cmd)
            if cmd == 9:
                user_id = r.u32()
                jump = r.text()
                entry.update(jump_key=jump.decode("latin-1"), user_id=user_id, device=r.text().decode())
                entry["size"] = r.u64()
                r.u32()
                r.u32()
                entry["file_id"] = r.u64()
                user_id = int(next(iter(config.get("users", {"0": 0}))))
            else:
                jump = r.text()
                user_id = r.u64()
                entry.update(jump_key=jump.decode("latin-1"), user_id=user_id)
            if cmd not in (7, 9):
                entry["vip"] = r.u8()
            if cmd == 7:
                entry["task_ids"] = [r.u64() for _ in range(r.u32())]
            elif cmd == 17:
                entry.update(offset=r.u32(), count=r.u32(), kind=r.u32())
            elif cmd == 20:
                r.u32()
                entry["task_id"] = r.u64()
            elif cmd == 35:
                r.u32()
                entry.update(offset=r.u32(), count=r.u32(), first=r.u32(), second=r.u32())
            elif cmd == 10:
                entry.update(kind=r.u8(), one=r.u32(), task_id=r.u64())
            elif cmd == 12:
                entry["commit_flag"] = r.u8()
                r.u32()
                block_len = r.u32()
                entry["block_ok"] = block_len == len(r.data) - r.pos
                entry["link"] = r.text().decode("latin-1")
                entry["link_kind"] = link_kind(entry["link"])
                if entry["link_kind"] == 3:
                    entry["ed2k"] = read_ed2k(entry["link"])
                elif entry["link_kind"] == 2:
                    entry["kelvash_url"] = read_kelvash(entry["link"])
                elif read_address(entry["link"]) is not None:
                    entry["address"] = read_address(entry["link"])
                entry["second"] = r.text().decode("latin-1")
                r.u32()
                entry["name"] = r.text().decode("latin-1")
                entry["cid"] = r.text().decode()
                entry["gcid"] = r.text().decode()
                entry["size"] = r.u64()
                entry["one"] = r.u32()
            elif cmd == 13:
                entry["commit_flag"] = r.u8()
                entry["info_hash"] = r.text().decode()
                entry["name"] = r.text().decode("latin-1")
                r.u32()
                torrent = r.text()  # the link form has a second u32 0 here
                entry["form"] = "torrent" if torrent else "link"
                entry["torrent_sha1"] = hashlib.sha1(torrent).hexdigest()
                n = r.u32()
                entry["select"] = [r.u32() for _ in range(n)]
        except (ValueError, struct.error) as e:
            entry["error"] = str(e)
            log(entry)
            self.answer(400, b"")
            return
        log(entry)
        behaviour = config.get("commands", {}).get(str(cmd), {})
        action = behaviour.get("action")
        users = config.get("users", {})
        user = users.get(str(user_id))
        if cmd == 35:
            offset = entry["offset"]
            if offset in config.get("drop_offsets", []):
                self.close_connection = True
                self.wfile.flush()
                self.connection.close()
                return
            if offset in config.get("hold_offsets", []):
                self.hold()
                return
            delay = config.get("page_delay_ms", {}).get(str(offset), 0)
            if delay:
                time.sleep(delay / 1000.0)
        if action == "status":
            self.answer(behaviour["status"], b"")
            return
        if action == "redirect":
            self.send_response(302)
            self.send_header("Location", behaviour["location"])
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return
        if user is None or user.get("jump_key", "").encode("latin-1") != jump:
            body = struct.pack("<I", 28)
        elif action == "result":
            body = struct.pack("<I", behaviour["result"])
        elif cmd == 16:
            body = login_body(user)
        elif cmd == 35:
            body = list_body(user, entry["offset"], entry["count"])
        elif cmd == 10:
            body = struct.pack("<IIII", 0, 0, 0, 0)
        elif cmd == 17:
            body = expired_body(config.get("expired", default_expired()))
        elif cmd == 20:
            body = Writer().u32(0).text("").u32(0).u32(0).u64(0).u64(9 * 86400 + 5).b
        elif cmd == 7:
            body = batch_body(entry["task_ids"])
        elif cmd == 9:
            body = Writer().u32(0).text("").u64(111).u64(222).u64(0).u32(0).u64(0).u64(0).u64(0).u64(0).u16(0).text("").b
        elif cmd == 12:
            body = commit_body(user, 888000 + seq, entry["link"], entry["name"], entry["cid"], entry["gcid"],
                               entry["size"], action == "same")
        elif cmd == 13:
            body = commit_bt_body(user, 777000 + seq, 123456)
        else:
            body = struct.pack("<I", 0)
        if action == "bad_length":
            body = struct.pack("<I", 0) + struct.pack("<I", 0xFFFF) + b"short"
        head_flags = 0
        if action == "compress":
            body = zlib.compress(body)
            head_flags = 0x100
        sealed = sealed_reply(seq, cmd, body, head_flags)
        if action == "garbage":
            sealed = sealed[:-3]
        if action == "cut":
            self.send_response(200)
            self.send_header("Content-Length", str(len(sealed)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(sealed[:len(sealed) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.close()
            return
        self.answer(200, sealed)

    def hold(self):
        """Says nothing until the client closes the connection (at most 120 s)."""
        self.close_connection = True
        self.connection.settimeout(1.0)
        end = time.monotonic() + 120
        while time.monotonic() < end:
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return


def write_page(config_path, user_id, offset, count, out):
    with open(config_path) as f:
        config = json.load(f)
    user = config["users"][str(user_id)]
    with open(out, "wb") as f:
        f.write(sealed_reply(0, 35, list_body(user, offset, count)))


def main():
    global CONFIG, LOG
    if sys.argv[1] == "page":
        write_page(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
        return
    CONFIG, LOG, port_file = sys.argv[1], sys.argv[2], sys.argv[3]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    serve_with_port_file(server, port_file)


if __name__ == "__main__":
    main()
