#!/usr/bin/python3
"""A loopback fake of the service's configuration server (plain HTTP files),
also used as a file server for buffer fetches, for tests.

    config_fake.py CONFIG LOG

Listens on 127.0.0.1 on a port of its own, printed as the first line of
standard output, and answers HTTP until killed. CONFIG (JSON) is read again
for every request:
    "replies": {PATH: {"status": n, "body": text, "delay": seconds}}
        the answer per path (default: 404 and an empty body); "delay" holds
        the answer back that long; "body" may be absent for an empty body
Every request is appended to LOG as one JSON line:
    {"method", "path", "cookie_raw": the bytes after "Cookie:" on the
     request's header line, exactly as sent (null when there is none)}
"""

import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import load_json, serve_threads  # noqa: E402

LOCK = threading.Lock()


def read_head(conn):
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None
        buf += data
        if len(buf) > 1 << 20:
            return None
    return buf.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def serve(conn, config_path, log_path):
    try:
        conn.settimeout(30)
        head = read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        method, target = lines[0].split(" ")[:2]
        path = target.partition("?")[0]
        cookie = None
        for line in lines[1:]:
            if line.lower().startswith("cookie:"):
                cookie = line[len("cookie:"):]
        with LOCK:
            with open(log_path, "a") as f:
                f.write(json.dumps({"method": method, "path": path, "cookie_raw": cookie}) + "\n")
        reply = load_json(config_path).get("replies", {}).get(path, {"status": 404, "body": ""})
        delay = float(reply.get("delay", 0))
        if delay > 0:
            time.sleep(delay)
        data = reply.get("body", "").encode("utf-8")
        status = int(reply.get("status", 200))
        conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: text/xml; charset=utf-8\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(data)) + data)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    config_path, log_path = sys.argv[1], sys.argv[2]
    serve_threads(serve, config_path, log_path)


if __name__ == "__main__":
    main()
