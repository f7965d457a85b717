"""Loopback receiver that stands for the statistics, video-statistics and
feedback servers: it answers every GET with 200 "ok" and appends each
request line, exactly as it arrived, to the log file given as the first
argument (one line each, flushed). Query values are never form-decoded;
for a feedback request ("/accordServer?c=<Base64>") it adds a line
"FEEDBACK <decoded form>" with the Base64 text decoded by Python's base64.
It also stands for the CDN speed-test service: "/cdn/req_query_cdn_info"
and "/cdn/req_cdn_test_hosts" answer the text of the files "cdn_info" and
"test_hosts" in the folder given as the second argument (read at each
request, so a test can change them), "/file?delay=<ms>&size=<bytes>"
answers that many bytes after the delay, "/fail" answers 404.
Prints the port it listens on (127.0.0.1) as its first line of output."""
import base64
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from fake_http import requests  # noqa: E402

LOCK = threading.Lock()


def log(path, line):
    with LOCK, open(path, "a", encoding="latin-1") as f:
        f.write(line + "\n")
        f.flush()


def answer(target):
    path, _, query = target.partition("?")
    folder = sys.argv[2] if len(sys.argv) > 2 else None
    files = {"/cdn/req_query_cdn_info": "cdn_info", "/cdn/req_cdn_test_hosts": "test_hosts"}
    if path in files and folder:
        try:
            with open(folder + "/" + files[path], "rb") as f:
                return 200, f.read()
        except OSError:
            return 404, b""
    if path == "/file":
        q = urllib.parse.parse_qs(query)
        time.sleep(int(q.get("delay", ["0"])[0]) / 1000.0)
        return 200, b"v" * int(q.get("size", ["16"])[0])
    if path == "/fail":
        return 404, b"no"
    return 200, b"ok"


def serve(conn, path):
    try:
        conn.settimeout(30)
        for method, target, _fields, _body in requests(conn):
            log(path, "%s %s" % (method, target))
            if target.startswith("/accordServer?c="):
                text = target[len("/accordServer?c="):].split("&", 1)[0]
                try:
                    decoded = base64.b64decode(text, validate=True).decode("utf-8")
                    log(path, "FEEDBACK " + decoded.encode("utf-8").decode("latin-1"))
                except Exception:  # noqa: BLE001
                    log(path, "FEEDBACK-BAD " + text)
            status, body = answer(target)
            conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body)))
            conn.sendall(body)
            break
    except OSError:
        pass
    finally:
        conn.close()


def main():
    path = sys.argv[1]
    open(path, "a").close()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, path), daemon=True).start()


if __name__ == "__main__":
    main()
