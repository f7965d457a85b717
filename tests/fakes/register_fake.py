#!/usr/bin/python3
"""A loopback fake of the registration service (verification picture and
account endpoints), for tests.

    register_fake.py CONFIG LOG

Listens on 127.0.0.1 on a port of its own, printed as the first line of
standard output, and answers HTTP until killed. CONFIG (JSON) is read again
for every request:
    "password": the password the client registers with; it must never
                appear in a request, and "psw" must be the lower-case hex MD5
                of the lower-case hex MD5 of it (checked with hashlib)
    "result": the registration reply's "result" (default 0)
    "body": a registration reply body to send as it stands (overrides result)
    "image_status": the picture's HTTP status (default 200)
GET /image answers a small PNG of its own colour per picture (the n-th
picture is n*40 red) and two Set-Cookie headers with attributes:
    "vcode=<n>; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly"
    "vkey=k<n>; Domain=127.0.0.1; Path=/"
POST /register answers {"result": r, "usernewno": "8800<n>"}.
Every request is appended to LOG as one JSON line:
    {"method", "path", "query", "form", "cookie", "content_type",
     "picture": n of a picture answer,
     "cookie_ok": the Cookie header is exactly "vcode=<n>; vkey=k<n>" of the
                  latest picture (registration only),
     "psw_ok": "psw" is the double digest (registration only),
     "password_seen": the password appears anywhere in the request}
"""

import hashlib
import json
import os
import struct
import sys
import threading
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import load_json, requests, serve_threads  # noqa: E402

LOCK = threading.Lock()
STATE = {"pictures": 0}


def png(width, height, rgb):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    # Stripes of the colour on white, like the bars of a code.
    raw = b""
    for y in range(height):
        row = b"\x00"
        for x in range(width):
            row += bytes(rgb) if (x // 4 + y // 4 + (x * 7) % 3) % 3 else b"\xff\xff\xff"
        raw += row
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def flat(pairs):
    return {k: v[0] for k, v in pairs.items()}


def serve(conn, config_path, log_path):
    try:
        conn.settimeout(30)
        for method, target, fields, body in requests(conn):
            config = load_json(config_path)
            path, _, query = target.partition("?")
            text = body.decode("utf-8", "replace")
            form = flat(urllib.parse.parse_qs(text, keep_blank_values=True))
            password = config.get("password", "")
            whole = method + " " + target + "\n" + "\n".join(k + ": " + v for k, v in fields.items()) + "\n" + text
            entry = {
                "method": method,
                "path": path,
                "query": flat(urllib.parse.parse_qs(query, keep_blank_values=True)),
                "form": form,
                "cookie": fields.get("cookie"),
                "content_type": fields.get("content-type"),
                "password_seen": bool(password) and (password in whole or password in urllib.parse.unquote_plus(whole)),
            }
            headers = [("Content-Type", "application/json; charset=utf-8")]
            status = 200
            if path == "/image":
                with LOCK:
                    STATE["pictures"] += 1
                    n = STATE["pictures"]
                entry["picture"] = n
                status = config.get("image_status", 200)
                data = png(40, 16, ((n * 40) % 256, 120, 200))
                headers = [("Content-Type", "image/png"),
                           ("Set-Cookie", "vcode=%d; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly" % n),
                           ("Set-Cookie", "vkey=k%d; Domain=127.0.0.1; Path=/" % n)]
            elif path == "/register":
                with LOCK:
                    n = STATE["pictures"]
                entry["cookie_ok"] = fields.get("cookie") == "vcode=%d; vkey=k%d" % (n, n)
                digest = hashlib.md5(hashlib.md5(password.encode("utf-8")).hexdigest().encode()).hexdigest()
                entry["psw_ok"] = form.get("psw") == digest
                if "body" in config:
                    data = config["body"].encode("utf-8")
                else:
                    data = json.dumps({"result": config.get("result", 0), "usernewno": "8800%d" % n}).encode()
            else:
                status, data = 404, b"{}"
            with LOCK:
                with open(log_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            head = "HTTP/1.1 %d X\r\n" % status
            for k, v in headers:
                head += "%s: %s\r\n" % (k, v)
            head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(data)
            conn.sendall(head.encode("latin-1") + data)
            break
    except OSError:
        pass
    finally:
        conn.close()


def main():
    config_path, log_path = sys.argv[1], sys.argv[2]
    open(log_path, "a").close()
    serve_threads(serve, config_path, log_path, backlog=64)


if __name__ == "__main__":
    main()
