#!/usr/bin/env python3
"""HTTP servers that nginx cannot play, for the HTTP pipe tests, on 127.0.0.1.

Usage: http_odd_server.py <root dir> <port file>
The chosen port is written to <port file>. The first path segment picks the
behaviour; the rest names a file under <root dir>:
  /chunked/<f>   HTTP/1.1 200, Transfer-Encoding: chunked (chunks of varied
                 sizes), no Content-Length, kept alive
  /close/<f>     HTTP/1.0 200 without Content-Length; the body ends with the
                 connection
  /slowchunked/<f>  as /chunked/, in chunks of 32 KiB 20 ms apart (a few
                 seconds for a few MiB), any Range ignored
  /extchunked/<f>  as /chunked/ with upper-case sizes that carry chunk
                 extensions (";name=value"), and a trailer field
  /early/<f>     200 (206 for a range) with the whole Content-Length, half the
                 body, then close
  /stall/<f>     the same, then silence
  /garbage       2000 bytes that hold no reply head, then silence
  /longhead      a reply head of about 3000 bytes
  /badstatus     a status line without a status
  /badchunk      a chunked reply whose size line is not hexadecimal
  /bigchunk      a chunked reply whose chunk size does not fit 32 bits
  /mismatch      a 206 whose Content-Length disagrees with its Content-Range
  /short/<f>     200 with Content-Length 1 MiB, the first 1000 bytes of the
                 file, then close; each request's time goes to
                 <root dir>/short.log
  /bigclen/<f>   200 whose Content-Length overflows 64 bits, the whole file,
                 then close
  /echo          (POST) answers the SHA-1 of the request body in hex
  /wapfirst/<f>  the first request of each connection gets a carrier gateway
                 page (Content-Type "text/vnd.wap.wml"), the next ones the
                 file (206 for a range), kept alive
  /wap403        403 with a carrier gateway page
A request line in absolute form ("GET http://host:port/path", as through a
carrier proxy) is taken by its path.
Ranges are ignored everywhere else.
"""
import hashlib
import os
import socket
import socketserver
import sys
import time

from fake_http import serve_with_port_file


def read_head(rfile):
    lines = []
    while True:
        line = rfile.readline(65537)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.served = 0
        while True:
            head = read_head(self.rfile)
            if not head:
                return
            method, target = head[0].split(" ")[0:2]
            if target.startswith("http://"):
                target = "/" + target[len("http://"):].partition("/")[2]
            headers = {}
            for line in head[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            if not self.answer(method, target, headers):
                return

    def body_of(self, target):
        parts = target.split("/", 2)
        name = parts[2] if len(parts) > 2 else ""
        path = os.path.join(self.server.root, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def chunked(self, data, slow=False, ext=False):
        self.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        pos = 0
        sizes = [32768] if slow else [1, 7, 100, 4096, 16384, 70000, 3, 20000]
        i = 0
        while pos < len(data):
            n = min(sizes[i % len(sizes)], len(data) - pos)
            i += 1
            line = b"%X ; part=%d;q=\"a b\"\r\n" % (n, i) if ext else b"%x\r\n" % n
            self.send(line + data[pos:pos + n] + b"\r\n")
            pos += n
            if slow:
                time.sleep(0.02)
        self.send(b"0;last\r\nX-Checksum: none\r\n\r\n" if ext else b"0\r\n\r\n")

    def ranged(self, data, headers):
        wanted = headers.get("range", "")
        if not wanted.startswith("bytes="):
            return b"HTTP/1.1 200 OK\r\n", data
        a, _, b = wanted[6:].partition("-")
        first, last = int(a), min(int(b) if b else len(data) - 1, len(data) - 1)
        head = b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n" % (first, last, len(data))
        return head, data[first:last + 1]

    def answer(self, method, target, headers):
        mode = target.split("/")[1]
        self.served += 1
        gateway = b"<wml><card>Welcome to your carrier</card></wml>"
        if mode == "wapfirst":
            if self.served == 1:
                self.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(gateway) + gateway)
                return True
            head, part = self.ranged(self.body_of(target), headers)
            self.send(head + b"Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(part)
                      + part)
            return True
        if mode == "wap403":
            self.send(b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/vnd.wap.wml\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(gateway) + gateway)
            return True
        if mode in ("chunked", "slowchunked", "extchunked"):
            self.chunked(self.body_of(target), mode == "slowchunked", mode == "extchunked")
            return True
        if mode == "close":
            data = self.body_of(target)
            self.send(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + data)
            return False
        if mode in ("early", "stall"):
            data = self.body_of(target)
            first, last = 0, len(data) - 1
            wanted = headers.get("range", "")
            if wanted.startswith("bytes="):
                a, _, b = wanted[6:].partition("-")
                first, last = int(a), (int(b) if b else len(data) - 1)
                head = b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n" % (first, last, len(data))
            else:
                head = b"HTTP/1.1 200 OK\r\n"
            part = data[first:last + 1]
            self.send(head + b"Content-Length: %d\r\n\r\n" % len(part) + part[: len(part) // 2])
            if mode == "stall":
                time.sleep(60)
            return False
        if mode == "short":
            with open(os.path.join(self.server.root, "short.log"), "a") as log:
                log.write("%.3f\n" % time.monotonic())
            self.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      b"Content-Length: 1048576\r\nConnection: close\r\n\r\n" + self.body_of(target)[:1000])
            return False
        if mode == "bigclen":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      b"Content-Length: 99999999999999999999999\r\nConnection: close\r\n\r\n"
                      + self.body_of(target))
            return False
        if mode == "garbage":
            self.send(bytes((i * 37 + 11) % 251 for i in range(2000)).replace(b"HTTP/", b"XXXX/"))
            time.sleep(30)
            return False
        if mode == "longhead":
            extra = b"".join(b"X-Filler-%02d: %s\r\n" % (i, b"y" * 60) for i in range(40))
            self.send(b"HTTP/1.1 200 OK\r\n" + extra + b"Content-Length: 5\r\n\r\nhello")
            return True
        if mode == "badstatus":
            self.send(b"HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
            return False
        if mode in ("badchunk", "bigchunk"):
            line = b"zz\r\n" if mode == "badchunk" else b"1ffffffff\r\n"
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + line + b"abc\r\n0\r\n\r\n")
            return True
        if mode == "mismatch":
            self.send(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n"
                      b"Content-Length: 50\r\n\r\n" + b"a" * 50)
            return True
        if mode == "echo":
            length = int(headers.get("content-length", "0"))
            body = self.rfile.read(length)
            digest = hashlib.sha1(body).hexdigest().encode()
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(digest) + digest)
            return True
        self.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    root, port_file = sys.argv[1], sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    server.root = root
    serve_with_port_file(server, port_file)


if __name__ == "__main__":
    main()
