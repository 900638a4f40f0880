#!/usr/bin/env python3
"""A stand-in for a user's engine REST service on a unix socket, for the
churn soak and the hostile-neighbour tests.

    fake_rest.py SOCKET [--uid UID] [--tag TAG] [--mode ok|silent|endless|garbage]

ok       answers from tests/fixtures/rest (captured from a real Podman 4.3
         service), every container name prefixed with "TAG-", so that whose
         engine was read shows in the exposition; the event and statistics
         streams are answered and then kept open without a word.
silent   accepts every connection, reads the request and never answers.
endless  answers every request 200 with a chunked body that never ends.
garbage  answers every request with bytes that are not HTTP, then closes.

With --uid the process takes that user's ids before it binds, so that the
socket belongs to the user. It removes the socket when it ends (SIGTERM).
"""
import argparse
import json
import os
import signal
import socket
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "rest")
BASE = "/v4.0.0/libpod/"


def load(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return json.loads(f.read())


class Answers:
    def __init__(self, tag):
        self.tag = tag
        listing = load("containers_json.json")
        for c in listing:
            c["Names"] = [tag + "-" + n for n in c["Names"]]
        self.listing = listing
        self.containers = {}
        for c in listing:
            one = load("container_%s.json" % c["Id"][:12])
            one["Name"] = c["Names"][0]
            self.containers[c["Id"]] = one
        self.fixed = {
            "images/json": load("images_json.json"),
            "pods/json": load("pods_json.json"),
            "networks/json": load("networks_json.json"),
            "volumes/json": load("volumes_json.json"),
            "info": load("info.json"),
            "containers/stats": load("containers_stats.json"),
        }
        self.pods = {}
        for name in os.listdir(FIXTURES):
            if name.startswith("pod_") and name.endswith(".json"):
                pod = load(name)
                self.pods[pod["Id"]] = pod

    def find(self, table, key):
        for k, v in table.items():
            if k.startswith(key):
                return v
        return None

    def answer(self, target):
        """(status, body) for a GET of target; body None: a stream kept open."""
        url = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(url.query)
        path = url.path[len(BASE):] if url.path.startswith(BASE) else url.path.lstrip("/")
        if path == "events" or (path == "containers/stats" and query.get("stream") == ["true"]):
            return 200, None
        if path == "containers/json":
            return 200, self.listing
        if path in self.fixed:
            return 200, self.fixed[path]
        parts = path.split("/")
        if len(parts) == 3 and parts[2] == "json":
            table = {"containers": self.containers, "pods": self.pods}.get(parts[0])
            found = self.find(table, parts[1]) if table is not None else None
            if found is not None:
                return 200, found
        return 404, {"cause": "no such object", "message": "no such object: " + path, "response": 404}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    line = data.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    return parts[1] if len(parts) >= 2 else "/"


def serve_ok(conn, answers):
    while True:
        target = read_request(conn)
        if target is None:
            return
        status, body = answers.answer(target)
        if body is None:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
            while conn.recv(65536):
                pass
            return
        raw = json.dumps(body).encode()
        reason = b"OK" if status == 200 else b"Not Found"
        conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                     % (status, reason, len(raw)) + raw)


def serve_silent(conn):
    while conn.recv(65536):
        pass


def serve_endless(conn):
    if read_request(conn) is None:
        return
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    piece = b'{"Id":"0000","Names":["endless"]},' * 1000
    chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
    conn.sendall(b"1\r\n[\r\n")
    while True:
        conn.sendall(chunk)


def serve_garbage(conn):
    if read_request(conn) is None:
        return
    conn.sendall(b"\x00\xffSSH-2.0-not-http\r\n\r\n{{{{\x7f" * 64)


def handle(conn, mode, answers):
    try:
        if mode == "ok":
            serve_ok(conn, answers)
        elif mode == "silent":
            serve_silent(conn)
        elif mode == "endless":
            serve_endless(conn)
        else:
            serve_garbage(conn)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("socket")
    ap.add_argument("--uid", type=int)
    ap.add_argument("--tag", default="fake")
    ap.add_argument("--mode", default="ok", choices=["ok", "silent", "endless", "garbage"])
    args = ap.parse_args()
    answers = Answers(args.tag) if args.mode == "ok" else None
    if args.uid is not None:
        os.setgroups([])
        os.setgid(args.uid)
        os.setuid(args.uid)
    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(64)

    def stop(*_):
        try:
            os.unlink(args.socket)
        except OSError:
            pass
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn, args.mode, answers), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
