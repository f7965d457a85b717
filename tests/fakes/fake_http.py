"""HTTP pieces the fakes share: requests read off a connection, the port of
a server handed to the test through a file or its output, and the fakes'
configuration read afresh for each request."""
import json
import os
import socket
import threading


def requests(conn):
    """Yields (method, target, fields, body) for each request that arrives on
    conn, fields by lower-case name, until the peer closes its side."""
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0"))
        while len(buf) < length:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
        body, buf = buf[:length], buf[length:]
        yield method, target, fields, body


def serve_with_port_file(server, port_file):
    """Writes the server's port to port_file (whole when it appears), then
    serves until killed."""
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


def load_json(path):
    """The JSON document at path, read afresh (a test may rewrite it while the
    fake runs); {} when it is missing or not JSON."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def serve_threads(handle, *args, backlog=16):
    """Listens on 127.0.0.1 at a port the system picks, prints the port, then
    runs handle(conn, *args) on a thread of its own for each connection until
    killed."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(backlog)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,) + args, daemon=True).start()
