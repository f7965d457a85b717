#!/usr/bin/python3
"""A loopback fake of the cloud-play service's screenshot query, for tests.

    screenshot_fake.py CONFIG LOG

Listens on 127.0.0.1 on a port of its own, printed as the first line of
standard output, and answers HTTP until killed. A request is
"GET /req_screenshot?req_list=GCID". CONFIG (JSON) is read again for every
request:
    "replies": {GCID: {"body": text, "status": n, "delay": seconds}}
        (default: 200 and {"resp": {"ret": 0, "screenshot_list": []}})
Every request is appended to LOG as one JSON line when it arrives:
    {"path", "gcid", "running": requests being answered at that moment,
     this one included}
"""

import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import load_json, serve_threads  # noqa: E402

LOCK = threading.Lock()
RUNNING = [0]


def serve(conn, config_path, log_path):
    counted = False
    try:
        conn.settimeout(30)
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data or len(buf) > 1 << 20:
                return
            buf += data
        target = buf.split(b"\r\n", 1)[0].decode("latin-1").split(" ")[1]
        path, _, query = target.partition("?")
        gcid = urllib.parse.parse_qs(query).get("req_list", [""])[0]
        with LOCK:
            RUNNING[0] += 1
            counted = True
            with open(log_path, "a") as f:
                f.write(json.dumps({"path": path, "gcid": gcid, "running": RUNNING[0]}) + "\n")
        reply = load_json(config_path).get("replies", {}).get(gcid, {})
        delay = float(reply.get("delay", 0))
        if delay > 0:
            time.sleep(delay)
        body = reply.get("body", json.dumps({"resp": {"ret": 0, "screenshot_list": []}})).encode("utf-8")
        status = int(reply.get("status", 200))
        with LOCK:
            RUNNING[0] -= 1
            counted = False
        conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % (status, len(body)) + body)
    except OSError:
        pass
    finally:
        if counted:
            with LOCK:
                RUNNING[0] -= 1
        conn.close()


def main():
    config_path, log_path = sys.argv[1], sys.argv[2]
    serve_threads(serve, config_path, log_path)


if __name__ == "__main__":
    main()
