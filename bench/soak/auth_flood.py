#!/usr/bin/env python3
"""Good-scrape latency of a built corvath with basic auth, with and without a
flood of wrong passwords, against the fake engine answering with the captured
real-engine outputs.

    bench/soak/auth_flood.py BUILD_DIR [--cost 10] [--clients 40] [--scrapes 60] [--flood-seconds 20]

The password hash is made by htpasswd (apache2-utils) at the given bcrypt
cost. Prints good-scrape p50/p95/max without the flood, then with CLIENTS
clients (in processes of their own, at nice 19) sending wrong passwords as fast as they
are answered, and what the flood got: answers per second by status. Loopback
only; every loop is bounded.
"""
import argparse
import base64
import http.client
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REAL = os.path.join(HERE, "..", "..", "tests", "fixtures", "real")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def auth(password):
    return {"Authorization": "Basic " + base64.b64encode(("prometheus:" + password).encode()).decode()}


def get(port, path, headers, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    r.read()
    conn.close()
    return r.status


def scrape_latencies(port, password, count):
    out = []
    for _ in range(count):
        t = time.perf_counter()
        status = get(port, "/metrics", auth(password))
        out.append(time.perf_counter() - t)
        assert status == 200, status
        time.sleep(0.05)
    return out


def flooder(port, threads, stop, results):
    """threads clients sending wrong passwords until stop; sends back the
    count of answers per status. At the lowest priority: from another host
    the attackers' own work would cost this one nothing."""
    os.nice(19)
    counts = {}
    lock = threading.Lock()

    def one():
        for _ in range(1000000):
            if stop.is_set():
                return
            try:
                status = get(port, "/metrics", auth("wrong"), timeout=30)
            except OSError:
                status = 0
            with lock:
                counts[status] = counts.get(status, 0) + 1

    ts = [threading.Thread(target=one) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    results.send(counts)


def summary(latencies):
    s = sorted(latencies)
    p = lambda q: s[min(len(s) - 1, int(q * len(s)))] * 1000
    return "p50 %.1f ms, p95 %.1f ms, max %.1f ms (%d scrapes)" % (p(0.5), p(0.95), s[-1] * 1000, len(s))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--cost", type=int, default=10)
    ap.add_argument("--clients", type=int, default=40)
    ap.add_argument("--scrapes", type=int, default=60)
    ap.add_argument("--flood-seconds", type=float, default=20)
    args = ap.parse_args()

    password = "good-%d" % os.getpid()
    line = subprocess.run(["htpasswd", "-nbBC", str(args.cost), "prometheus", password], check=True,
                          capture_output=True, text=True).stdout
    hashed = line.strip().split(":", 1)[1]

    work = tempfile.mkdtemp()
    proc = None
    try:
        engine = os.path.join(work, "engine")
        shutil.copytree(REAL, engine)
        port = free_port()
        with open(os.path.join(work, "web.yml"), "w") as f:
            f.write("basic_auth_users:\n  prometheus: '%s'\n" % hashed)
        config = os.path.join(work, "corvath.yaml")
        with open(config, "w") as f:
            f.write("address: 127.0.0.1\nport: %d\nlog:\n  log_path: %s/exporter.log\n  level: info\n"
                    "podman_path: %s\nweb_config_file: %s/web.yml\n"
                    % (port, work, os.path.join(args.build, "tests", "fake_podman", "podman"), work))
        env = dict(os.environ, FAKE_PODMAN_DIR=engine)
        proc = subprocess.Popen([os.path.join(args.build, "src", "corvath"), "-c", config], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                get(port, "/healthz", {}, timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        assert get(port, "/metrics", auth(password)) == 200  # the good check is remembered from here on

        print("bcrypt cost %d, %d flooding clients" % (args.cost, args.clients))
        print("without the flood: " + summary(scrape_latencies(port, password, args.scrapes)))

        ctx = multiprocessing.get_context("fork")
        stop = ctx.Event()
        procs, pipes = [], []
        per = [args.clients // 4 + (1 if i < args.clients % 4 else 0) for i in range(4)]
        for n in per:
            recv, send = ctx.Pipe(duplex=False)
            p = ctx.Process(target=flooder, args=(port, n, stop, send))
            p.start()
            procs.append(p)
            pipes.append(recv)
        t0 = time.time()
        time.sleep(1)  # the queue of checks fills
        flooded = []
        while len(flooded) < args.scrapes or time.time() - t0 < args.flood_seconds:
            flooded += scrape_latencies(port, password, 1)
            if time.time() - t0 > 10 * args.flood_seconds:
                break
        stop.set()
        counts = {}
        for recv in pipes:
            for status, n in recv.recv().items():
                counts[status] = counts.get(status, 0) + n
        for p in procs:
            p.join()
        seconds = time.time() - t0
        print("with the flood:    " + summary(flooded))
        print("flood answers per second: " +
              ", ".join("%s: %.0f" % (s, n / seconds) for s, n in sorted(counts.items())))
        with open(os.path.join(work, "exporter.log")) as f:
            warnings = sum("Failed basic authentication" in l for l in f)
        print("warning lines for %d refused attempts: %d" % (counts.get(401, 0), warnings))
    finally:
        if proc:
            proc.terminate()
            proc.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
