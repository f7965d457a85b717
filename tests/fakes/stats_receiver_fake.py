"""Loopback receiver that stands for the statistics, video-statistics and
feedback servers: it answers every GET with 200 "ok" and appends each
request line, exactly as it arrived, to the log file given as the first
argument (one line each, flushed). Query values are never form-decoded;
for a feedback request ("/accordServer?c=<Base64>") it adds a line
"FEEDBACK <decoded form>" with the Base64 text decoded by Python's base64.
Prints the port it listens on (127.0.0.1) as its first line of output."""
import base64
import socket
import sys
import threading

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from fake_http import requests  # noqa: E402

LOCK = threading.Lock()


def log(path, line):
    with LOCK, open(path, "a", encoding="latin-1") as f:
        f.write(line + "\n")
        f.flush()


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
            body = b"ok"
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n" + body)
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
