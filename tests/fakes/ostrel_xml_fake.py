#!/usr/bin/python3
"""Fake of the offline space's XML play server and of the configuration host
that serves the detection rule files and web pages, on 127.0.0.1.

Written from the protocol text, independent of the engine's code: request
bodies are inflated with python's zlib and read with xml.etree; replies are
gzip-compressed with python's zlib.

    ostrel_xml_fake.py gzip IN OUT
        Writes the gzip form of file IN as OUT.
    ostrel_xml_fake.py gunzip IN
        Writes the inflated content of gzip file IN to standard output.
    ostrel_xml_fake.py check IN
        Inflates request body IN, reads it as XML and prints one JSON line:
        {"command": id, "user": {attributes}, "maintask"|"content": {attributes}}.
    ostrel_xml_fake.py bomb OUT SIZE
        Writes a gzip file OUT that inflates to SIZE bytes of an XML comment.
    ostrel_xml_fake.py serve DIR LOG [HOST [PORT]]
        Listens on HOST (127.0.0.1 when not given) at PORT (a free one when
        not given; the port is the first line of standard output) and
        answers until killed:
          POST any path: the body is inflated and read; the reply is the file
            DIR/<command id>.xml (for example DIR/getbtlist_req.xml),
            gzip-compressed, or HTTP 404 when there is none. DIR/<command
            id>.status, when present, holds an HTTP status to answer instead.
          GET /<name>: DIR/<name> as it stands (rule files, pages), or 404;
            DIR/<name>.status, when present, holds an HTTP status instead.
          DIR/<name>.delay (a POST's command id or a GET's name), when
            present, holds milliseconds to wait before answering.
          DIR/<name>.redirect, when present, holds a URL: the answer is
            HTTP 302 to it.
          DIR/<name>.cut, when present: the head announces the whole
            answer, half of it is sent and the connection closes.
        Every request is appended to LOG as one JSON line (method, path,
        headers, and for POST the request as "check" prints it).
"""

import http.server
import json
import os
import sys
import time
import xml.etree.ElementTree as ET
import zlib


def gzip_bytes(data):
    co = zlib.compressobj(9, zlib.DEFLATED, 31)
    return co.compress(data) + co.flush()


def gunzip_bytes(data):
    return zlib.decompress(data, 31)


def read_request(body):
    root = ET.fromstring(gunzip_bytes(body))
    cmd = root.find("Command")
    out = {"root": root.tag, "command": cmd.get("id") if cmd is not None else None}
    if cmd is not None:
        for name in ("user", "content"):
            el = cmd.find(name)
            if el is not None:
                out[name] = dict(el.attrib)
        el = cmd.find("bttask/maintask")
        if el is not None:
            out["maintask"] = dict(el.attrib)
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, entry):
        with open(self.server.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def delay(self, base):
        p = os.path.join(self.server.dir, base + ".delay")
        if os.path.exists(p):
            with open(p) as f:
                time.sleep(int(f.read().strip()) / 1000.0)

    def redirected(self, base):
        p = os.path.join(self.server.dir, base + ".redirect")
        if not os.path.exists(p):
            return False
        with open(p) as f:
            location = f.read().strip()
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()
        return True

    def cut(self, base, body):
        if not os.path.exists(os.path.join(self.server.dir, base + ".cut")):
            return False
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        self.close_connection = True
        self.connection.close()
        return True

    def status_override(self, base):
        p = os.path.join(self.server.dir, base + ".status")
        if os.path.exists(p):
            with open(p) as f:
                return int(f.read().strip())
        return None

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        entry = {"method": "POST", "path": self.path, "headers": dict(self.headers)}
        try:
            entry["request"] = read_request(body)
        except Exception as e:  # noqa: BLE001 - a bad body is logged, answered 400
            entry["error"] = str(e)
            self.record(entry)
            self.answer(400, b"")
            return
        self.record(entry)
        name = entry["request"]["command"] or "none"
        self.delay(name)
        if self.redirected(name):
            return
        status = self.status_override(name)
        if status is not None:
            self.answer(status, b"")
            return
        p = os.path.join(self.server.dir, name + ".xml")
        if not os.path.exists(p):
            self.answer(404, b"")
            return
        with open(p, "rb") as f:
            body = gzip_bytes(f.read())
        if not self.cut(name, body):
            self.answer(200, body, [("Content-Type", "text/xml")])

    def do_GET(self):
        self.record({"method": "GET", "path": self.path, "headers": dict(self.headers)})
        name = os.path.basename(self.path.split("?")[0])
        self.delay(name)
        if name and self.redirected(name):
            return
        status = self.status_override(name)
        if status is not None:
            self.answer(status, b"")
            return
        p = os.path.join(self.server.dir, name)
        if not name or not os.path.exists(p):
            self.answer(404, b"")
            return
        with open(p, "rb") as f:
            body = f.read()
        if not self.cut(name, body):
            self.answer(200, body)


def main():
    cmd = sys.argv[1]
    if cmd == "gzip":
        with open(sys.argv[2], "rb") as f:
            data = f.read()
        with open(sys.argv[3], "wb") as f:
            f.write(gzip_bytes(data))
    elif cmd == "gunzip":
        with open(sys.argv[2], "rb") as f:
            sys.stdout.buffer.write(gunzip_bytes(f.read()))
    elif cmd == "check":
        with open(sys.argv[2], "rb") as f:
            print(json.dumps(read_request(f.read())))
    elif cmd == "bomb":
        size = int(sys.argv[3])
        co = zlib.compressobj(9, zlib.DEFLATED, 31)
        out = [co.compress(b"<?xml version=\"1.0\"?><OstrelProtocol><!--")]
        chunk = b"x" * (1 << 20)
        left = size
        while left > 0:
            out.append(co.compress(chunk[: min(left, len(chunk))]))
            left -= len(chunk)
        out.append(co.compress(b"--></OstrelProtocol>"))
        out.append(co.flush())
        with open(sys.argv[2], "wb") as f:
            f.write(b"".join(out))
    elif cmd == "serve":
        host = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
        port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
        server = http.server.ThreadingHTTPServer((host, port), Handler)
        server.daemon_threads = True
        server.dir = sys.argv[2]
        server.log = sys.argv[3]
        print(server.server_address[1], flush=True)
        server.serve_forever()
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
