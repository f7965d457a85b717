"""HTTP pieces the fakes share: requests read off a connection, and the port
of a server handed to the test through a file."""
import os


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
