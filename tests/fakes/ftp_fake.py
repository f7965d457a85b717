#!/usr/bin/python3
"""A small FTP server on 127.0.0.1 for the FTP pipe tests: one file, passive
mode only, and misbehaviours chosen by --mode:

  norest      FEAT and REST answer 502 (no resumed transfers)
  nosize      MDTM and SIZE answer 502: the size comes with the 150 reply
  garbage     after USER every reply is a line that is no FTP reply
  close_early RETR sends the first half of the file, then closes the data
              connection and answers 426
  stall       RETR sends the first half of the file, then sends nothing more
  other_pasv  227 names 10.255.255.1 (the data port listens on 127.0.0.1 only)

It listens on --host (127.0.0.1, or ::1 for IPv6; EPSV is not known and
PASV answers with 127,0,0,1 whatever the host). Every command received is
appended to --log, one per line. Every wait is bounded; the server runs
until it is killed.
"""
import argparse
import os
import socket
import socketserver
import threading
import time

ARGS = None
LOG_LOCK = threading.Lock()


def log(line):
    with LOG_LOCK:
        with open(ARGS.log, "a", encoding="latin-1") as f:
            f.write(line + "\n")


class Handler(socketserver.StreamRequestHandler):
    timeout = 60

    def reply(self, text):
        self.wfile.write(text.encode("latin-1") + b"\r\n")
        self.wfile.flush()

    def handle(self):
        modes = ARGS.mode.split("+")
        mode = modes[0]
        nosize = "nosize" in modes
        if mode == "nosize":
            mode = ""
        data = open(ARGS.file, "rb").read()
        name = os.path.basename(ARGS.file)
        rest = 0
        listener = None
        self.reply("220 fake ftp ready")
        while True:
            try:
                raw = self.rfile.readline(4096)
            except OSError:
                return
            if not raw:
                return
            line = raw.decode("latin-1").rstrip("\r\n")
            log(line)
            verb, _, arg = line.partition(" ")
            verb = verb.upper()
            if mode == "garbage" and verb != "USER":
                self.wfile.write((b"this is no reply at all " * 40 + b"\r\n") * 8)
                self.wfile.flush()
                continue
            if verb == "USER":
                self.reply("331 password please")
            elif verb == "PASS":
                self.reply("230 logged in")
            elif verb == "FEAT":
                if mode == "norest":
                    self.reply("502 no features")
                elif nosize:
                    self.wfile.write(b"211-Features:\r\n REST STREAM\r\n211 End\r\n")
                    self.wfile.flush()
                else:
                    self.wfile.write(b"211-Features:\r\n SIZE\r\n REST STREAM\r\n211 End\r\n")
                    self.wfile.flush()
            elif verb == "CWD":
                self.reply("250 ok")
            elif verb == "TYPE":
                self.reply("200 binary")
            elif verb in ("MDTM", "SIZE") and nosize:
                self.reply("502 not here")
            elif verb == "MDTM":
                self.reply("213 20240101000000")
            elif verb == "SIZE":
                if arg == name:
                    self.reply("213 %d" % len(data))
                else:
                    self.reply("550 no such file")
            elif verb == "PASV":
                if listener is not None:
                    listener.close()
                family = socket.AF_INET6 if ":" in ARGS.host else socket.AF_INET
                listener = socket.socket(family, socket.SOCK_STREAM)
                listener.bind((ARGS.host, 0))
                listener.listen(1)
                listener.settimeout(10)
                port = listener.getsockname()[1]
                host = "10,255,255,1" if mode == "other_pasv" else "127,0,0,1"
                self.reply("227 Entering Passive Mode (%s,%d,%d)." % (host, port // 256, port % 256))
            elif verb == "REST":
                if mode == "norest":
                    self.reply("502 REST not implemented")
                else:
                    rest = int(arg)
                    self.reply("350 restarting at %d" % rest)
            elif verb == "RETR":
                if arg != name or listener is None:
                    self.reply("550 no such file")
                    continue
                try:
                    conn, _ = listener.accept()
                except OSError:
                    self.reply("425 no data connection")
                    continue
                listener.close()
                listener = None
                self.reply("150 Opening BINARY mode data connection for %s (%d bytes)." % (name, len(data)))
                body = data[rest:]
                rest = 0
                if mode in ("close_early", "stall"):
                    body = body[: len(data) // 2]
                try:
                    conn.sendall(body)
                    if mode == "stall":
                        conn.settimeout(60)
                        conn.recv(1)  # until the client gives up (or a minute)
                except OSError:
                    pass
                conn.close()
                if mode == "close_early":
                    self.reply("426 connection closed; transfer aborted")
                else:
                    self.reply("226 transfer complete")
            elif verb == "ABOR":
                self.reply("226 abort successful")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("502 not implemented")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


class Server6(Server):
    address_family = socket.AF_INET6


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--mode", default="norest")
    p.add_argument("--host", default="127.0.0.1")
    ARGS = p.parse_args()
    server_class = Server6 if ":" in ARGS.host else Server
    with server_class((ARGS.host, ARGS.port), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
