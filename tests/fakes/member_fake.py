#!/usr/bin/python3
"""Fakes of the service's member servers for tests, on 127.0.0.1.

Written from the protocol text, independent of the engine's code: every
command is read by this file's own decoder, the password digest is checked
with hashlib, and the RSA blocks are deciphered with python's pow(c, d, n)
when the test hands over the private exponent of its key.

    member_fake.py serve CONFIG LOG NAME [NAME ...]
        Listens on 127.0.0.1 with one port per NAME (a "main", "portal",
        "vip" ... server), printed as the first line of standard output in
        the order of the names, and answers over HTTP until killed. Every
        request is decoded and appended to LOG as one JSON line with the
        server's name. CONFIG (JSON) is read again for every request:
          "servers": {NAME: {"script": [behaviour, ...], "default": behaviour}}
              what a server does with its requests, one behaviour per
              request in arrival order, then the default ({"action": "reply"});
              a changed entry starts its script again
          "password": the password text the login's digest is made of
          "rsa": {"n": hex, "d": hex}          the test's key pair
          "login": {"user_id", "user_name", "account_number", "account_kind",
                    "session_id", "jump_key", "portrait_url"}   reply 1 and 49
          "lists": {"3": [[address, port], ...], "4": [...]}    reply 23
          "user_info": {"nickname", "growth", "level", "order"}  reply 3
          "ping": {"verdict": n}                                 reply 17
          "vip": "key=value&..."                  the body of GET /cache
          "portrait": "text"                      the body of any other GET
        A behaviour is {"action": ..., "delay_ms": n (before answering)}:
          "reply"    the normal answer; "result" sets the result byte of
                     replies 1, 49, 3 and 17 (nothing else follows a nonzero one)
          "close"    closes the connection without an answer
          "silence"  keeps the connection open and says nothing
          "status"   answers with HTTP status "status" and an empty body
          "http"     sends "text" as it stands and closes the connection
          "chunked"  the normal answer in chunks of "chunk" bytes
          "lying"    the normal answer with the length field raised by "by"
"""

import hashlib
import json
import socket
import struct
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

from fake_http import requests


# ---- reading commands ----

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short command")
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
        return self.take(self.u32()).decode("latin-1")


def decode_command(body, config):
    """The header and fields of a command, with the checks of the login."""
    r = Reader(body)
    entry = {"magic": r.u32(), "seq": r.u32(), "length": r.u32()}
    entry["length_ok"] = entry["length"] == len(body) - 12
    r.u32()
    r.u16()
    code = entry["code"] = r.u16()
    if code == 1:
        entry["user_name"] = r.text()
        entry["flag"] = r.u8()
        entry["zero"] = r.u32()
        entry["business_type"] = r.u8()
        entry["version"] = r.text()
        entry["enciphered"] = r.text()
        entry["peer_id"] = r.text()
        entry["digest"] = r.text()
        want = hashlib.md5(config.get("password", "").encode("utf-8")).hexdigest()
        entry["digest_ok"] = entry["digest"] == want
        rsa = config.get("rsa")
        if rsa:
            n, d = int(rsa["n"], 16), int(rsa["d"], 16)
            enc = entry["enciphered"]
            half = len(enc) // 2
            blocks = [format(pow(int(enc[:half], 16), d, n), "024X"),
                      format(pow(int(enc[half:], 16), d, n), "024X")]
            entry["rsa_blocks"] = blocks
            entry["rsa_ok"] = (len(enc) == 2 * len(rsa["n"].lstrip("0")) and
                               all(len(b) == 24 for b in blocks) and
                               blocks[0][:16] == want[:16].upper() and
                               blocks[1][:16] == want[16:].upper() and
                               all(c in "0123456789ABCDEF" for b in blocks for c in b[16:]))
    elif code == 49:
        entry["session_id"] = r.text()
        entry["zero16"] = r.u16()
        entry["business_type"] = r.u8()
        entry["version"] = r.text()
        entry["peer_id"] = r.text()
        entry["user_id"] = r.u64()
        entry["zero"] = r.u32()
    elif code == 23:
        entry["business_type"] = r.u8()
        entry["host"] = r.text()
        entry["address"] = r.text()
        entry["zero16"] = r.u16()
        entry["kind"] = r.u32()
    elif code in (3, 17, 9):
        entry["user_id"] = r.u64()
        entry["session_id"] = r.text()
        entry["business_type"] = r.u8()
        entry["version"] = r.text()
    entry["left"] = len(body) - r.pos
    return entry


# ---- replies ----

def text(s):
    b = s.encode("utf-8") if isinstance(s, str) else s
    return struct.pack("<I", len(b)) + b


def packet(seq, code, fields, lie=0):
    return struct.pack("<IIIIHH", 100, seq, len(fields) + 8 + lie, 0, 0, code) + fields


def reply_fields(code, config, behaviour):
    result = behaviour.get("result", 0)
    if code in (1, 49):
        if result:
            return bytes([result])
        lg = config.get("login", {})
        return (bytes([0]) + struct.pack("<Q", lg.get("user_id", 0)) + text(lg.get("user_name", "")) +
                struct.pack("<QB", lg.get("account_number", 0), lg.get("account_kind", 0)) +
                text(lg.get("session_id", "")) + text(lg.get("jump_key", "")) + text(lg.get("portrait_url", "")))
    if code == 23:
        entries = config.get("lists", {}).get(str(behaviour.get("kind", 3)), [])
        out = struct.pack("<I", len(entries))
        for address, port in entries:
            out += text(address) + struct.pack("<H", port)
        return out
    if code == 3:
        if result:
            return bytes([result])
        ui = config.get("user_info", {})
        return (bytes([0]) + text(ui.get("nickname", "")) +
                struct.pack("<IBIB", ui.get("growth", 0), ui.get("level", 0), ui.get("order", 0), 0) +
                text("a") + text("b") + text("c") + struct.pack("<BBII", 0, 0, 0, 0) + text("d"))
    if code == 17:
        if result:
            return bytes([result])
        return (bytes([0]) + struct.pack("<QB", 1, 0) + text("x") +
                bytes([config.get("ping", {}).get("verdict", 0)]))
    return bytes([0])


def http_ok(body, chunk=0):
    if chunk:
        out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        for i in range(0, len(body), chunk):
            part = body[i:i + chunk]
            out += b"%x\r\n" % len(part) + part + b"\r\n"
        return out + b"0\r\n\r\n"
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


# ---- server ----

class Servers:
    def __init__(self, config_path, log_path):
        self.config_path, self.log_path = config_path, log_path
        self.lock = threading.Lock()
        self.counts = {}
        self.seen = {}

    def config(self):
        with open(self.config_path) as f:
            return json.load(f)

    def log(self, entry):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def behaviour(self, name, config):
        server = config.get("servers", {}).get(name, {})
        with self.lock:
            key = json.dumps(server, sort_keys=True)
            if self.seen.get(name) != key:
                self.seen[name] = key
                self.counts[name] = 0
            index = self.counts.get(name, 0)
            self.counts[name] = index + 1
        script = server.get("script", [])
        if index < len(script):
            return script[index]
        return server.get("default", {"action": "reply"})

    def answer(self, entry, config, b):
        if entry["method"] == "POST":
            code = entry.get("code", 0)
            if code == 23:
                b = dict(b, kind=entry.get("kind", 3))
            lie = b.get("by", 0) if b.get("action") == "lying" else 0
            return packet(entry.get("seq", 0), code + 1, reply_fields(code, config, b), lie)
        if entry["path"] == "/cache":
            return config.get("vip", "").encode("utf-8")
        return config.get("portrait", "").encode("latin-1")

    def serve(self, name, conn):
        for method, target, fields, body in requests(conn):
            config = self.config()
            url = urlsplit(target)
            entry = {"server": name, "method": method, "path": url.path, "host": fields.get("host", ""),
                     "query": {k: v[0] for k, v in parse_qs(url.query).items()}}
            if method == "POST":
                try:
                    entry.update(decode_command(body, config))
                except ValueError as e:
                    entry["error"] = str(e)
            self.log(entry)
            b = self.behaviour(name, config)
            time.sleep(b.get("delay_ms", 0) / 1000.0)
            action = b.get("action", "reply")
            if action == "close":
                return
            if action == "silence":
                while conn.recv(65536):
                    pass
                return
            if action == "status":
                out = b"HTTP/1.1 %d Oops\r\nContent-Length: 0\r\n\r\n" % b.get("status", 500)
            elif action == "http":
                conn.sendall(b["text"].encode("latin-1"))
                return
            else:
                out = http_ok(self.answer(entry, config, b), b.get("chunk", 0) if action == "chunked" else 0)
            conn.sendall(out)

    def handle(self, name, conn):
        try:
            self.serve(name, conn)
        except OSError:
            pass
        finally:
            conn.close()


def listen(servers, name, listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=servers.handle, args=(name, conn), daemon=True).start()


def serve(config_path, log_path, names):
    servers = Servers(config_path, log_path)
    listeners = []
    for name in names:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        listeners.append(listener)
    print(" ".join(str(l.getsockname()[1]) for l in listeners), flush=True)
    threads = [threading.Thread(target=listen, args=(servers, n, l), daemon=True) for n, l in zip(names, listeners)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3], sys.argv[4:])
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main()
