#!/usr/bin/env python3
"""Resident memory and /healthz latency of a built corvath under large and
concurrent scrapes, against the fake engine answering for many containers.

    bench/soak/bounds.py BUILD_DIR [--containers 1000] [--large 100] [--concurrent 10] [--nice N] [--mode fast]
                         [--cpus LIST [--busy N]]

Prints: resident memory idle, after LARGE sequential scrapes, at the peak of
CONCURRENT scrapes at once and 10 s after them, the scrapes' durations
(median, p95), and /healthz latency (median, p99, max) while the concurrent
scrapes run. With --cpus, corvath and its engine commands run on those CPUs
only (taskset); --busy N adds N busy loops on the same CPUs for both phases,
a host whose cores are taken by other work. The clients are not pinned.
Loopback only; every loop is bounded (the busy loops end after 15 minutes
at the latest, and are killed when the bench ends).
"""
import argparse
import http.client
import json
import multiprocessing
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REAL = os.path.join(HERE, "..", "..", "tests", "fixtures", "real")


def make_engine(target, count):
    """The captured real-engine answers, with the container listing, the
    statistics and one inspection per container grown to count containers."""
    shutil.copytree(REAL, target)
    for name in os.listdir(target):
        if name.startswith("inspect_"):
            os.remove(os.path.join(target, name))
    with open(os.path.join(REAL, "ps_-a_--format_json.out")) as f:
        listing = json.load(f)
    with open(os.path.join(REAL, "stats_--no-stream_--format_json.out")) as f:
        stats = json.load(f)
    template = next(c for c in listing if not c.get("Pod"))
    stat_template = stats[0]
    with open(os.path.join(REAL, "inspect_" + template["Id"] + ".out")) as f:
        inspect = f.read()
    containers, stat_rows = [], []
    for i in range(count):
        cid = "%012x" % (0xC0FFEE000000 + i) + "%052x" % i
        c = dict(template, Id=cid, Names=["web-%d" % i])
        containers.append(c)
        stat_rows.append(dict(stat_template, id=cid[:12], name="web-%d" % i))
        with open(os.path.join(target, "inspect_" + cid + ".out"), "w") as f:
            f.write(inspect.replace(template["Id"], cid))
    with open(os.path.join(target, "ps_-a_--format_json.out"), "w") as f:
        json.dump(containers, f, indent=2)
    with open(os.path.join(target, "stats_--no-stream_--format_json.out"), "w") as f:
        json.dump(stat_rows, f, indent=1)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def get(port, path, headers=None, timeout=600):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("GET", path, headers=headers or {})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


# Spins for at most 15 minutes.
BUSY_LOOP = "import time\nend = time.monotonic() + 900\nwhile time.monotonic() < end: pass\n"


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def timed_get(port, path, headers, durations):
    t = time.perf_counter()
    get(port, path, headers)
    durations.append(time.perf_counter() - t)


def probe(port, go, stop, results):
    """From go on, asks for /healthz every 10 ms on one kept-alive connection
    until stop is set, and sends the latencies back."""
    go.wait()
    latencies = []
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for _ in range(20000):
        if stop.is_set():
            break
        t = time.perf_counter()
        conn.request("GET", "/healthz")
        conn.getresponse().read()
        latencies.append(time.perf_counter() - t)
        time.sleep(0.01)
    conn.close()
    results.send(latencies)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--containers", type=int, default=1000)
    ap.add_argument("--large", type=int, default=100)
    ap.add_argument("--concurrent", type=int, default=10)
    ap.add_argument("--nice", type=int, help="engine.nice for the engine commands")
    ap.add_argument("--mode", choices=["sequential", "fast"], help="engine.mode")
    ap.add_argument("--cpus", help="CPU list (taskset -c) for corvath and its engine commands")
    ap.add_argument("--busy", type=int, default=0, help="busy loops on those CPUs")
    args = ap.parse_args()
    if args.busy and not args.cpus:
        ap.error("--busy needs --cpus")
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    busy = []

    work = tempfile.mkdtemp()
    proc = None
    try:
        engine = os.path.join(work, "engine")
        make_engine(engine, args.containers)
        port = free_port()
        config = os.path.join(work, "corvath.yaml")
        with open(config, "w") as f:
            f.write("port: %d\nlog:\n  log_path: %s/exporter.log\n  level: info\npodman_path: %s\n"
                    % (port, work, os.path.join(args.build, "tests", "fake_podman", "podman")))
            engine_keys = {"nice": args.nice, "mode": args.mode}
            if any(v is not None for v in engine_keys.values()):
                f.write("engine:\n" + "".join("  %s: %s\n" % (k, v) for k, v in engine_keys.items() if v is not None))
        env = dict(os.environ, FAKE_PODMAN_DIR=engine)
        proc = subprocess.Popen(pin + [os.path.join(args.build, "src", "corvath"), "-c", config], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                if get(port, "/healthz", timeout=1)[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        time.sleep(1)
        print("idle: %d KiB" % rss_kib(proc.pid))

        gz = {"Accept-Encoding": "gzip"}
        status, body = get(port, "/metrics", gz)
        print("one scrape: status %d, %d bytes gzip" % (status, len(body)))
        for _ in range(args.busy):
            # taskset runs the loop in its own process, so the kill below reaches it.
            busy.append(subprocess.Popen(pin + [sys.executable, "-c", BUSY_LOOP]))
        sequential = []
        for _ in range(args.large - 1):
            timed_get(port, "/metrics", gz, sequential)
        print("after %d large scrapes: %d KiB (scrape median %.2f s, p95 %.2f s)"
              % (args.large, rss_kib(proc.pid), percentile(sequential, 0.5), percentile(sequential, 0.95)))

        done = threading.Event()
        peak = [0]

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(proc.pid))
                time.sleep(0.02)

        # The prober is a process of its own: as a thread here it waited for
        # the interpreter lock behind the scrapers reading their answers.
        ctx = multiprocessing.get_context("fork")
        go, stop = ctx.Event(), ctx.Event()
        results, sender = ctx.Pipe(duplex=False)
        # Forked before any thread here starts; it waits for the scrapes.
        prober = ctx.Process(target=probe, args=(port, go, stop, sender))
        prober.start()

        watcher = threading.Thread(target=watch)
        watcher.start()
        concurrent = []
        scrapers = [threading.Thread(target=timed_get, args=(port, "/metrics", gz, concurrent))
                    for _ in range(args.concurrent)]
        t0 = time.time()
        for s in scrapers:
            s.start()
        go.set()
        for s in scrapers:
            s.join()
        done.set()
        stop.set()
        watcher.join()
        latencies = results.recv()
        prober.join()
        print("peak of %d concurrent scrapes: %d KiB (%.1f s; scrape median %.2f s, p95 %.2f s)"
              % (args.concurrent, peak[0], time.time() - t0, percentile(concurrent, 0.5),
                 percentile(concurrent, 0.95)))
        for b in busy:
            b.kill()
        time.sleep(10)
        print("10 s after them: %d KiB" % rss_kib(proc.pid))
        latencies.sort()
        if latencies:
            p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
            print("/healthz during them: %d requests, median %.2f ms, p99 %.2f ms, max %.2f ms"
                  % (len(latencies), p(0.5), p(0.99), latencies[-1] * 1000))
    finally:
        for b in busy:
            b.kill()
            b.wait()
        if proc:
            proc.terminate()
            proc.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
