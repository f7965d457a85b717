#!/usr/bin/python3
"""A loopback fake of the cloud-play service, for tests.

    vod_fake.py CONFIG LOG

Listens on 127.0.0.1 on a port of its own, printed as the first line of
standard output, and answers HTTP until killed. It knows these routes (a
request's path is its route or begins with the route and "/"):

    /req_add_record  /req_last_play_pos  /req_report_play_pos  /req_try_vod
    /req_get_method_vod  /req_history_play_list  /req_subBT  /req_del_list
    /subtitle/list  /req_screensnpt_url  /req_screenshot

and "/files/NAME", which answers the bytes of the local file that CONFIG's
"files": {NAME: path} gives (404 when NAME is not listed), with the content
type "image/png" (screenshots). Any other path gets 404 with an HTML body. CONFIG (JSON) is read again for
every request:
    "records": [RECORD, ...]
        the member's history: "/req_history_play_list/req_num/N/req_offset/M"
        answers the records M to M+N-1 and "record_num" their count
    "bt": {INFO_HASH: {"main_task_url_hash": value, "subfile_list": [...]}}
        what "/req_subBT/info_hash/H/req_num/N/req_offset/M" answers
    "screenshots": {GCID: address}   what "/req_screenshot?req_list=GCID" answers
    "replies": {ROUTE: REPLY or [REPLY, ...]}
        a scripted answer in place of the default one; with a list, the n-th
        request of the route gets the n-th entry, the last one repeating.
        REPLY: {"body": text or JSON value, "status": n (200),
                "delay": seconds before answering (0)}
A "/req_del_list" answered by default removes the record it names
("url_hash" or "info_hash") from the history this fake answers from then on.
Every other route answers by default {"resp": {"ret": 0}} ("/subtitle/list"
and "/req_screensnpt_url": {"ret": 0}).

Every request is appended to LOG as one JSON line when it arrives:
    {"method", "path", "route", "query" (raw text), "params" {name: value,
     decoded}, "cookie" (null when absent), "referer" (null when absent),
     "body" (text), "time" (seconds since 1970)}
"""

import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import load_json, requests, serve_threads  # noqa: E402

ROUTES = ["/req_add_record", "/req_last_play_pos", "/req_report_play_pos", "/req_try_vod",
          "/req_get_method_vod", "/req_history_play_list", "/req_subBT", "/req_del_list",
          "/subtitle/list", "/req_screensnpt_url", "/req_screenshot"]
TOP_LEVEL = {"/subtitle/list", "/req_screensnpt_url"}

LOCK = threading.Lock()
COUNTS = {}
DELETED = set()


def route_of(path):
    for route in ROUTES:
        if path == route or path.startswith(route + "/"):
            return route
    return None


def path_numbers(path):
    """The "name/value" pairs of a path such as /req_subBT/info_hash/H/req_num/30."""
    parts = [p for p in path.split("/") if p]
    return {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def record_key(record):
    src = urllib.parse.unquote(str(record.get("src_url", "")))
    if src.startswith("bt://"):
        return "bt:" + src[5:].split("/")[0].lower()
    return "url:" + str(record.get("url_hash", ""))


def default_reply(route, path, params, config):
    if route == "/req_history_play_list":
        pairs = path_numbers(path)
        offset, num = int(pairs.get("req_offset", 0)), int(pairs.get("req_num", 30))
        with LOCK:
            records = [r for r in config.get("records", []) if record_key(r) not in DELETED]
        return {"resp": {"ret": 0, "record_num": len(records),
                         "history_play_list": records[offset:offset + num]}}
    if route == "/req_subBT":
        pairs = path_numbers(path)
        info_hash = pairs.get("info_hash", "")
        offset, num = int(pairs.get("req_offset", 0)), int(pairs.get("req_num", 800))
        task = config.get("bt", {}).get(info_hash, {})
        return {"resp": {"ret": 0, "info_hash": info_hash,
                         "main_task_url_hash": task.get("main_task_url_hash", 0),
                         "subfile_list": task.get("subfile_list", [])[offset:offset + num]}}
    if route == "/req_del_list":
        with LOCK:
            if "info_hash" in params:
                DELETED.add("bt:" + params["info_hash"].lower())
            if "url_hash" in params:
                DELETED.add("url:" + params["url_hash"])
        return {"resp": {"ret": 0}}
    if route == "/req_screenshot":
        gcid = params.get("req_list", "")
        shots = config.get("screenshots", {})
        listed = [{"gcid": gcid, "smallshot_url": shots[gcid]}] if gcid in shots else []
        return {"resp": {"ret": 0, "screenshot_list": listed}}
    if route in TOP_LEVEL:
        return {"ret": 0}
    return {"resp": {"ret": 0}}


def scripted(route, config):
    script = config.get("replies", {}).get(route)
    if script is None:
        return None
    with LOCK:
        n = COUNTS.get(route, 0)
        COUNTS[route] = n + 1
    if isinstance(script, list):
        return script[min(n, len(script) - 1)] if script else None
    return script


def answer(conn, status, body, content_type="application/json"):
    conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                 % (status, content_type.encode(), len(body)) + body)


def serve(conn, config_path, log_path):
    try:
        conn.settimeout(30)
        for method, target, fields, body in requests(conn):
            path, _, query = target.partition("?")
            params = {k: v[0] for k, v in urllib.parse.parse_qs(query, keep_blank_values=True).items()}
            route = route_of(path)
            with LOCK:
                with open(log_path, "a") as f:
                    f.write(json.dumps({"method": method, "path": path, "route": route, "query": query,
                                        "params": params, "cookie": fields.get("cookie"),
                                        "referer": fields.get("referer"),
                                        "body": body.decode("utf-8", "replace"),
                                        "time": time.time()}) + "\n")
            config = load_json(config_path)
            if route is None and path.startswith("/files/"):
                local = config.get("files", {}).get(path[len("/files/"):])
                if local is None:
                    answer(conn, 404, b"<html><body><h1>404 Not Found</h1></body></html>", "text/html")
                else:
                    with open(local, "rb") as f:
                        answer(conn, 200, f.read(), "image/png")
                return
            if route is None:
                answer(conn, 404, b"<html><body><h1>404 Not Found</h1></body></html>", "text/html")
                return
            reply = scripted(route, config)
            if reply is None:
                answer(conn, 200, json.dumps(default_reply(route, path, params, config)).encode())
                return
            delay = float(reply.get("delay", 0))
            if delay > 0:
                time.sleep(delay)
            payload = reply["body"] if "body" in reply else default_reply(route, path, params, config)
            if not isinstance(payload, str):
                payload = json.dumps(payload)
            answer(conn, int(reply.get("status", 200)), payload.encode("utf-8"))
            return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    config_path, log_path = sys.argv[1], sys.argv[2]
    serve_threads(serve, config_path, log_path)


if __name__ == "__main__":
    main()
