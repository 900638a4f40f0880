#!/usr/bin/env python3
"""What one HTTP scrape costs a running corvath, against the fake engine that
bench_scrape writes (N containers, fast mode).

    bench/scrape/http_scrape.py BUILD [BUILD...] [--containers 1000] [--scrapes 30] [--rounds 3]
                                [--gap 0.5] [--exporter-metrics off|on|both] [--gzip] [--env K=V ...]

Each round starts every variant (build x exporter_metrics x environment;
--env "" is the plain environment) once, one after the
other, scrapes it twice to warm up, then SCRAPES times in text format, GAP
seconds apart (the heap trim after a scrape falls inside its window). From
/proc of the service: own CPU (utime + stime, all threads, ended ones too),
the engine commands' CPU (cutime + cstime) and minor page faults, per scrape
as the mean over the scrapes (the kernel counts CPU in 10 ms ticks).
Loopback only; every loop is bounded.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
from bounds import free_port, get, rss_kib  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def proc_figures(pid):
    """(own CPU s, children CPU s, minor faults) from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is field 3 (state) of proc(5)
    minflt = int(fields[10 - 3])
    utime, stime, cutime, cstime = (int(fields[k - 3]) for k in (14, 15, 16, 17))
    return (utime + stime) / TICK, (cutime + cstime) / TICK, minflt


def fake_engine(build, containers):
    out = subprocess.run([os.path.join(build, "bench", "scrape", "bench_scrape"), "--fake", str(containers),
                          "--scrapes", "0", "--keep-fake", "true"], check=True, capture_output=True, text=True).stdout
    return re.search(r"fake engine: (\S+)", out).group(1)


def measure(build, engine, work, exporter_metrics, extra_env, args):
    port = free_port()
    config = os.path.join(work, "corvath-%d.yaml" % port)
    with open(config, "w") as f:
        f.write("port: %d\nlog:\n  log_path: %s/exporter-%d.log\n  level: info\npodman_path: %s\n"
                "engine:\n  mode: fast\n" % (port, work, port, os.path.join(build, "tests", "fake_podman", "podman")))
        if exporter_metrics:
            f.write("exporter_metrics: true\n")
    env = dict(os.environ, FAKE_PODMAN_DIR=engine)
    env.update(kv.split("=", 1) for kv in extra_env.split() if kv)
    proc = subprocess.Popen([os.path.join(build, "src", "corvath"), "-c", config], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                if get(port, "/healthz", {}, timeout=1)[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        headers = {"Accept-Encoding": "gzip"} if args.gzip else {}
        size = 0
        for _ in range(2):
            status, body = get(port, "/metrics", headers)
            if status != 200:
                raise SystemExit("scrape answered %d" % status)
            size = len(body)
        time.sleep(args.gap)
        own0, children0, faults0 = proc_figures(proc.pid)
        start = time.perf_counter()
        wall = 0.0
        for _ in range(args.scrapes):
            t = time.perf_counter()
            get(port, "/metrics", headers)
            wall += time.perf_counter() - t
            time.sleep(args.gap)
        own1, children1, faults1 = proc_figures(proc.pid)
        n = args.scrapes
        return {"own": (own1 - own0) / n, "engine": (children1 - children0) / n, "faults": (faults1 - faults0) / n,
                "wall": wall / n, "bytes": size, "rss": rss_kib(proc.pid)}
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--containers", type=int, default=1000)
    ap.add_argument("--scrapes", type=int, default=30)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--gap", type=float, default=0.5)
    ap.add_argument("--exporter-metrics", choices=["off", "on", "both"], default="off")
    ap.add_argument("--gzip", action="store_true")
    ap.add_argument("--env", action="append", default=None,
                    help="space-separated K=V for the service; repeat for more variants")
    args = ap.parse_args()

    work = tempfile.mkdtemp()
    engine = fake_engine(args.builds[0], args.containers)
    flags = {"off": [False], "on": [True], "both": [False, True]}[args.exporter_metrics]
    try:
        variants = [(b, e, em) for b in args.builds for e in args.env or [""] for em in flags]
        for r in range(args.rounds):
            for build, extra_env, em in variants:
                f = measure(build, engine, work, em, extra_env, args)
                print("round %d %s%s exporter_metrics=%s: own CPU %.1f ms, engine CPU %.1f ms, wall %.1f ms, "
                      "page faults %.0f per scrape; %d bytes, resident %d KiB after"
                      % (r + 1, build, " " + extra_env if extra_env else "", "on" if em else "off", f["own"] * 1e3,
                         f["engine"] * 1e3, f["wall"] * 1e3, f["faults"], f["bytes"], f["rss"]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(engine, ignore_errors=True)


if __name__ == "__main__":
    main()
