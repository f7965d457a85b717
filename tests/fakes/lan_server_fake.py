#!/usr/bin/python3
"""File-sharing servers of the LAN scan tests: one listener per address given
(127.0.0.x), all on one port. Each answers "GET /qe_server_info" with a reply
whose Cookie line tells its version, file count and password flag; the
addresses in --no-cookie answer without a Cookie line, those in --slow do
the same after two seconds. Every request is
appended to --log as "<address> <request with CR LF as \\r\\n>". Runs until
killed.
"""
import argparse
import socket
import threading
import time

LOCK = threading.Lock()


def serve(listener, address, args, with_cookie, index, delay):
    while True:
        conn, _ = listener.accept()
        conn.settimeout(10)
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < 8192:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            with LOCK:
                with open(args.log, "a", encoding="latin-1") as f:
                    f.write(address + " " + data.decode("latin-1").replace("\r\n", "\\r\\n") + "\n")
            time.sleep(delay)
            head = "HTTP/1.1 200 OK\r\nServer: fake\r\n"
            if with_cookie:
                head += "Cookie: version=qe&2.%d.0;file_num=%d;password=%d;\r\n" % (index, 10 + index, index % 2)
            head += "Content-Length: 0\r\n\r\n"
            conn.sendall(head.encode("latin-1"))
        except OSError:
            pass
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--hosts", required=True)
    p.add_argument("--no-cookie", default="")
    p.add_argument("--slow", default="")
    p.add_argument("--log", required=True)
    args = p.parse_args()
    slow = set(a for a in args.slow.split(",") if a)
    plain = set(a for a in args.no_cookie.split(",") if a) | slow
    threads = []
    hosts = [a for a in args.hosts.split(",") if a] + sorted(plain)
    for address in hosts:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, args.port))
        listener.listen(16)
        index = int(address.split(".")[-1])
        t = threading.Thread(target=serve, args=(listener, address, args, address not in plain, index, 2.0 if address in slow else 0.0), daemon=True)
        t.start()
        threads.append(t)
    with open(args.log + ".ready", "w") as f:
        f.write("ready\n")
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
