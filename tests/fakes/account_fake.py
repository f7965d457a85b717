#!/usr/bin/python3
"""A loopback fake of the account service's JSON API, for tests.

    account_fake.py CONFIG LOG

Listens on 127.0.0.1 on a port of its own, printed as the first line of
standard output, and answers HTTP until killed. CONFIG (JSON) is read again
for every request:
    "replies": {PATH: {"status": n, "body": text}}   the answer per path
                                                     (default: 200 and "{}")
    "session": the member's session id the storage query's cookie must carry
    "secrets": [text, ...]  texts (passwords) that must never appear in a
                            request line, a header or the query
Every request is appended to LOG as one JSON line:
    {"method", "path", "query": {key: value}, "form": {key: value} (a
     form-encoded body), "cookie": the Cookie header or null,
     "cookie_ok": the cookie is "sessionid=<session>;" (storage query only),
     "secret_in_line": a secret appears in the request line or a header}
"""

import json
import os
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import load_json, requests, serve_threads  # noqa: E402

LOCK = threading.Lock()


def flat(pairs):
    return {k: v[0] for k, v in pairs.items()}


def serve(conn, config_path, log_path):
    try:
        conn.settimeout(30)
        for method, target, fields, body in requests(conn):
            config = load_json(config_path)
            path, _, query = target.partition("?")
            cookie = fields.get("cookie")
            head = method + " " + target + "\n" + "\n".join(k + ": " + v for k, v in fields.items())
            decoded_head = urllib.parse.unquote(head)
            secrets = [s for s in config.get("secrets", []) if s]
            entry = {
                "method": method,
                "path": path,
                "query": flat(urllib.parse.parse_qs(query, keep_blank_values=True)),
                "form": flat(urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)),
                "cookie": cookie,
                "cookie_ok": cookie == "sessionid=" + urllib.parse.quote(config.get("session", ""), safe="") + ";",
                "secret_in_line": any(s in head or s in decoded_head for s in secrets),
            }
            with LOCK:
                with open(log_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            reply = config.get("replies", {}).get(path, {})
            data = reply.get("body", "{}").encode("utf-8")
            status = reply.get("status", 200)
            conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json; charset=utf-8\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(data)))
            conn.sendall(data)
            break
    except OSError:
        pass
    finally:
        conn.close()


def main():
    config_path, log_path = sys.argv[1], sys.argv[2]
    open(log_path, "a").close()
    serve_threads(serve, config_path, log_path, backlog=64)


if __name__ == "__main__":
    main()
