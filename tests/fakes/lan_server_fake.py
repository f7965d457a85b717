#!/usr/bin/python3
"""File-sharing servers of the LAN scan tests: one listener per address given
(127.0.0.x), all on one port. Each answers "GET /qe_server_info" with a reply
whose Cookie line tells its version, file count and password flag; the
addresses in --no-cookie answer without a Cookie line, those in --slow do
the same after two seconds. Every request is
appended to --log as "<address> <request with CR LF as \\r\\n>". Runs until
killed.

With --share CONFIG it is instead a set of Wi-Fi share hosts (see
share_main): an SSDP responder and one HTTP server per host on 127.0.0.x.
"""
import argparse
import base64
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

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


SHARE_USER = "ipadvizzel"


def log_line(path, record):
    with LOCK:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


class ShareHandler(http.server.BaseHTTPRequestHandler):
    """One share host: "/qe_server_info" with its description in a
    Set-Cookie header, "/filelist/?node=..." with the folder's XML (Basic
    authentication as ipadvizzel when the host has a password), and the files
    under its root with Range."""

    protocol_version = "HTTP/1.1"
    host_config = None
    log_path = None

    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        cfg = self.host_config
        url = urllib.parse.urlsplit(self.path)
        log_line(self.log_path, {"host": cfg["address"], "path": self.path,
                                 "headers": {k.lower(): v for k, v in self.headers.items()}})
        delay = cfg.get("delays", {}).get(url.path, 0)
        if delay:
            time.sleep(delay)
        if url.path == "/qe_server_info":
            headers = []
            if cfg.get("description"):
                headers.append(("Set-Cookie", cfg["description"]))
            self.send_body(200, b"", headers)
            return
        if url.path == "/filelist/":
            if cfg.get("password") is not None:
                want = "Basic " + base64.b64encode((SHARE_USER + ":" + cfg["password"]).encode()).decode()
                if self.headers.get("Authorization") != want:
                    self.send_body(401, b"denied", [("WWW-Authenticate", 'Basic realm="share"')])
                    return
            node = urllib.parse.parse_qs(url.query).get("node", [""])[0]
            folder = cfg.get("folders", {}).get(node)
            if folder is None:
                self.send_body(404, b"no such folder")
            elif isinstance(folder, int):
                self.send_body(folder, b"")
            else:
                self.send_body(200, folder.encode("utf-8"), [("Content-Type", "text/xml; charset=utf-8")])
            return
        path = os.path.join(cfg["root"], urllib.parse.unquote(url.path).lstrip("/"))
        if ".." in url.path or not os.path.isfile(path):
            self.send_body(404, b"")
            return
        with open(path, "rb") as f:
            data = f.read()
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and not cfg.get("ignore_range"):
            first, _, last = rng[6:].partition("-")
            first = int(first)
            last = min(int(last) if last else len(data) - 1, len(data) - 1)
            self.send_body(206, data[first:last + 1],
                           [("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))])
            return
        self.send_body(200, data)


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def ssdp_answer(cfg, port_of):
    mode = cfg.get("ssdp", "normal")
    location = "%s:%d" % (cfg["address"], port_of[cfg["address"]])
    if mode.startswith("foreign:"):
        other = mode.split(":", 1)[1]
        location = "%s:%d" % (other, port_of[other])
    st = "ST: " if mode == "blank" else "ST:"
    text = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\n%surn:schemas-upnp-org:service:mobileshare\r\n" % st
    if mode != "nolocation":
        text += "LOCATION:%s\r\n" % location
    text += "\r\n"
    return text.encode("latin-1")


def share_main(args):
    """CONFIG (JSON): {"hosts": [{"address": "127.0.0.2", "description":
    "version=...;", "password": null or text, "root": folder of its files,
    "folders": {node: XML text or an HTTP status}, "delays": {path: seconds},
    "ssdp": "normal" | "blank" | "nolocation" | "none" | "foreign:<address>",
    "ignore_range": false, "repeat": answers per discovery (1)}], "port": 0 or
    one port for every host}.
    Prints one JSON line: {"ssdp_port": N, "ports": {address: port}}. Every
    HTTP request is logged to --log as a JSON line (host, path, headers), every
    discovery datagram as {"ssdp": hex}."""
    with open(args.share, encoding="utf-8") as f:
        config = json.load(f)
    port_of = {}
    for host in config["hosts"]:
        handler = type("Handler", (ShareHandler,), {"host_config": host, "log_path": args.log})
        server = ThreadingServer((host["address"], config.get("port", 0)), handler)
        port_of[host["address"]] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp.bind(("127.0.0.1", 0))
    print(json.dumps({"ssdp_port": ssdp.getsockname()[1], "ports": port_of}), flush=True)
    while True:
        data, sender = ssdp.recvfrom(4096)
        log_line(args.log, {"ssdp": data.hex()})
        for host in config["hosts"]:
            if host.get("ssdp", "normal") == "none":
                continue
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            out.bind((host["address"], 0))
            for _ in range(host.get("repeat", 1)):
                out.sendto(ssdp_answer(host, port_of), sender)
            out.close()


def main():
    if "--share" in sys.argv:
        p = argparse.ArgumentParser()
        p.add_argument("--share", required=True)
        p.add_argument("--log", required=True)
        share_main(p.parse_args())
        return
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
