#!/usr/bin/python3
"""A loopback fake of the file-box storage platform, for tests.

    caddra_fake.py CONFIG LOG

Listens on 127.0.0.1 on a port of its own, printed as the first line of
standard output, and answers HTTP until killed:

    POST /j/1/<command>?appid=ID   list, commit (addfile, rm), query, cancel
    POST /up/<n>/file/             the bytes of upload n (the addfile commit's
                                   "url" is "http://127.0.0.1:<port>/up/<n>")
    GET  /img?...                  a thumbnail (a few bytes)
    GET  /dl/<id>                  a file's bytes: CONFIG "downloads"[id], or
                                   "content of <id>"

Every command is checked: POST, "appid" equal to CONFIG's "appid" (when set),
"Content-Length" equal to the body's length, exactly one "Cookie" line equal
to "userid=<CONFIG userid>", "Host" equal to CONFIG's "host" for list and the
addfile commit, the body compact JSON (keys sorted, no blanks) holding
"client": {"type": 1}. An upload is checked for its length, one Cookie line
that is the session line of its transaction, its bytes (SHA-1) and, with
CONFIG "expect_jpeg", for a JPEG start (FF D8 FF). What failed is logged as
"problems" (empty when all was well).

CONFIG (JSON, read again for every request):
    "appid", "userid", "host", "sessionid"   what the checks expect
    "nodes": [NODE, ...]   the root folder's nodes as "child_nodes" sends
                           them; uploads are added, removals taken away
    "used": n              "self_info"."size" (default: the sizes' sum)
    "expect_jpeg": true    uploads must be JPEG bytes
    "query_states": [s, ...]  the n-th query of a transaction answers state
                           s[n] (the last repeating), progress 50 for states
                           below 4; default: 4 once the bytes arrived, else 2
    "replies": {KEY: REPLY or [REPLY, ...]}  scripted answers; KEY is "list",
                           "addfile", "rm", "query", "cancel", "upload" or
                           "download";
                           with a list the n-th request gets the n-th entry,
                           the last repeating. REPLY: {"body": text or JSON,
                           "status": HTTP status (200), "delay": seconds}

Every request is appended to LOG as one JSON line when it has been read:
    {"method", "path", "command" (the command, "addfile"/"rm" for commits,
     "upload", "img" or null), "query", "headers" [[name, value], ...],
     "body" (text; for an upload its length, "sha1" and "magic", the hex of
     its first four bytes, instead),
     "problems" [text, ...], "time"}
"""

import hashlib
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import load_json  # noqa: E402

import socket  # noqa: E402

LOCK = threading.Lock()
COUNTS = {}
STATE = {"next": 1, "uploads": {}, "added": [], "removed": set()}
PORT = [0]


def read_requests(conn):
    """Yields (method, target, [(name, value)], body) per request."""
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
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name.strip(), value.strip()])
        lengths = [v for n, v in headers if n.lower() == "content-length"]
        length = int(lengths[0]) if lengths and lengths[0].isdigit() else 0
        while len(buf) < length:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
        body, buf = buf[:length], buf[length:]
        yield method, target, headers, body


def values(headers, name):
    return [v for n, v in headers if n.lower() == name]


def scripted(key, config):
    script = config.get("replies", {}).get(key)
    if script is None:
        return None
    with LOCK:
        n = COUNTS.get(key, 0)
        COUNTS[key] = n + 1
    if isinstance(script, list):
        return script[min(n, len(script) - 1)] if script else None
    return script


def nodes(config):
    with LOCK:
        listed = [n for n in config.get("nodes", []) + STATE["added"]
                  if "/" + str(n.get("name", "")) not in STATE["removed"]]
    return listed


def session_line(config, upload):
    size = upload["size"]
    return ("sessionid=%s; userid=%s; peerid=; transactionid=%s; nodeid=%s; encrypttype=0; "
            "iscompress=0; filesize=%d; chunksize=%d; chunkseq=0;"
            % (config.get("sessionid", ""), config.get("userid", ""), upload["transaction"],
               upload["nodeid"], size, size))


def command_reply(command, obj, config):
    if command == "list":
        listed = nodes(config)
        used = config.get("used", sum(int(n.get("size", 0)) for n in listed if isinstance(n.get("size"), int)))
        return {"status": 200, "self_info": {"size": used}, "child_nodes": listed}
    if command == "addfile":
        action = obj["actions"][0]
        with LOCK:
            n = STATE["next"]
            STATE["next"] += 1
            upload = {"n": n, "path": action["path"], "size": action["size"], "transaction": "tx%d" % n,
                      "nodeid": "node%d" % n, "queries": 0, "sha1": None}
            STATE["uploads"]["tx%d" % n] = upload
        return {"status": 200, "transaction_id": upload["transaction"],
                "actions": [{"status": 0, "url": "http://127.0.0.1:%d/up/%d" % (PORT[0], n),
                             "path": action["path"], "nodeid": upload["nodeid"]}]}
    if command == "rm":
        with LOCK:
            STATE["removed"].add(obj["actions"][0]["path"])
        return {"status": 200, "actions": [{"status": 0}]}
    if command == "query":
        with LOCK:
            upload = STATE["uploads"].get(obj.get("transaction_id"))
            if upload is None:
                return {"status": 200, "nodes": [{"progress": 0, "speed": 0, "status": 5}]}
            k = upload["queries"]
            upload["queries"] += 1
            states = config.get("query_states")
            if states:
                state = states[min(k, len(states) - 1)]
            else:
                state = 4 if upload["sha1"] else 2
        node = {"progress": 100 if state == 4 else 50, "speed": 1000, "status": state}
        if state == 4:
            node["cid"] = (upload["sha1"] or "0" * 40).upper()
        return {"status": 200, "nodes": [node]}
    return {"status": 200}


def check_command(command, method, query, headers, body, config):
    problems = []
    if method != "POST":
        problems.append("method " + method)
    params = urllib.parse.parse_qs(query, keep_blank_values=True)
    if "appid" in config and params.get("appid") != [config["appid"]]:
        problems.append("appid %r" % params.get("appid"))
    lengths = values(headers, "content-length")
    if lengths != [str(len(body))]:
        problems.append("content-length %r for %d bytes" % (lengths, len(body)))
    cookies = values(headers, "cookie")
    if cookies != ["userid=%s" % config.get("userid", "")]:
        problems.append("cookie %r" % cookies)
    hosts = values(headers, "host")
    if command in ("list", "addfile") and hosts != [config.get("host", "")]:
        problems.append("host %r" % hosts)
    try:
        obj = json.loads(body.decode("utf-8"))
    except ValueError:
        problems.append("body not JSON")
        return problems, None
    compact = json.dumps(obj, separators=(",", ":"), ensure_ascii=False, sort_keys=True)
    if compact != body.decode("utf-8"):
        problems.append("body not compact")
    if obj.get("client") != {"type": 1}:
        problems.append("client %r" % obj.get("client"))
    return problems, obj


def answer(conn, status, body, content_type="application/json"):
    conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                 % (status, content_type.encode(), len(body)) + body)


def log(log_path, entry):
    entry["time"] = time.time()
    with LOCK:
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def serve(conn, config_path, log_path):
    try:
        conn.settimeout(60)
        for method, target, headers, body in read_requests(conn):
            path, _, query = target.partition("?")
            config = load_json(config_path)
            entry = {"method": method, "path": path, "query": query, "headers": headers, "problems": []}
            if path.startswith("/j/1/"):
                command = path[len("/j/1/"):]
                problems, obj = check_command(command, method, query, headers, body, config)
                if command == "commit" and obj is not None:
                    actions = obj.get("actions") or [{}]
                    command = actions[0].get("type", "commit")
                    if command == "addfile" and values(headers, "host") != [config.get("host", "")]:
                        problems.append("host %r" % values(headers, "host"))
                entry.update({"command": command, "body": body.decode("utf-8", "replace"), "problems": problems})
                log(log_path, entry)
                reply = scripted(command, config)
                if reply is not None:
                    delay = float(reply.get("delay", 0))
                    if delay > 0:
                        time.sleep(delay)
                if reply is not None and "body" in reply:
                    payload = reply["body"]
                    if command == "addfile" and obj is not None:
                        command_reply(command, obj, config)  # the upload is still known
                else:
                    payload = command_reply(command, obj or {}, config) if obj is not None else {"status": 400}
                if not isinstance(payload, str):
                    payload = json.dumps(payload)
                status = int(reply.get("status", 200)) if reply is not None else 200
                answer(conn, status, payload.encode("utf-8"))
                return
            if path.startswith("/up/") and path.endswith("/file/"):
                n = path[len("/up/"):-len("/file/")]
                problems = []
                with LOCK:
                    upload = next((u for u in STATE["uploads"].values() if str(u["n"]) == n), None)
                lengths = values(headers, "content-length")
                if lengths != [str(len(body))]:
                    problems.append("content-length %r for %d bytes" % (lengths, len(body)))
                cookies = values(headers, "cookie")
                if upload is None:
                    problems.append("unknown upload " + n)
                elif cookies != [session_line(config, upload)]:
                    problems.append("cookie %r" % cookies)
                if config.get("expect_jpeg") and not body.startswith(b"\xff\xd8\xff"):
                    problems.append("not JPEG: %s" % body[:4].hex())
                digest = hashlib.sha1(body).hexdigest()
                if upload is not None and not problems:
                    with LOCK:
                        upload["sha1"] = digest
                        name = upload["path"].rsplit("/", 1)[-1]
                        STATE["added"].append({"type": 1, "name": name, "size": len(body),
                                               "url": "http://127.0.0.1:%d/dl/%s" % (PORT[0], upload["nodeid"]),
                                               "nodeid": upload["nodeid"], "last_modified": int(time.time()),
                                               "status": 0, "cid": digest.upper(), "gcid": digest.upper()})
                entry.update({"command": "upload", "length": len(body), "sha1": digest, "magic": body[:4].hex(),
                              "problems": problems})
                log(log_path, entry)
                reply = scripted("upload", config)
                if reply is not None and float(reply.get("delay", 0)) > 0:
                    time.sleep(float(reply["delay"]))
                answer(conn, 200, b"{}")
                return
            if path.startswith("/dl/"):
                entry.update({"command": "download"})
                log(log_path, entry)
                reply = scripted("download", config)
                if reply is not None and float(reply.get("delay", 0)) > 0:
                    time.sleep(float(reply["delay"]))
                if reply is not None and int(reply.get("status", 200)) != 200:
                    answer(conn, int(reply["status"]), b"no", "text/plain")
                    return
                content = config.get("downloads", {}).get(path[len("/dl/"):], "content of " + path[len("/dl/"):])
                answer(conn, 200, content.encode("utf-8"), "application/octet-stream")
                return
            if path == "/img":
                entry.update({"command": "img"})
                log(log_path, entry)
                answer(conn, 200, b"\x89PNG\r\n\x1a\n", "image/png")
                return
            entry.update({"command": None})
            log(log_path, entry)
            answer(conn, 404, b"<html><body>404</body></html>", "text/html")
            return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    config_path, log_path = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    PORT[0] = server.getsockname()[1]
    print(PORT[0], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, config_path, log_path), daemon=True).start()


if __name__ == "__main__":
    main()
