#!/usr/bin/env python3
"""Figures of running corvath instances against one engine.

  running_figures.py scrapes NAME PORT PID N   wall time, CPU (own, with its reaped engine
                                              commands, the host's) per scrape; resident memory
  running_figures.py idle NAME PID SECONDS     CPU of the exporter and its children, unscraped
"""
import os
import sys
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def cpu(pid, reaped=False):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12]) + ((int(f[13]) + int(f[14])) if reaped else 0)) / TICK


def host_cpu():
    v = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    return (sum(v) - v[3] - v[4]) / TICK


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) / 1024
    return 0


def children(pid):
    out = [pid]
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            ppid = int(open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if ppid == pid:
            out += children(int(p))
    return out


def scrapes(name, port, pid, n):
    url = f"http://127.0.0.1:{port}/metrics"
    urllib.request.urlopen(url).read()
    walls, own, reaped, host = [], cpu(pid), cpu(pid, True), host_cpu()
    for _ in range(n):
        t = time.monotonic()
        urllib.request.urlopen(url).read()
        walls.append(time.monotonic() - t)
    walls.sort()
    print(f"{name}: wall median {walls[n // 2] * 1000:.0f} ms, max {walls[-1] * 1000:.0f} ms; "
          f"exporter CPU {(cpu(pid) - own) / n * 1000:.0f} ms/scrape, "
          f"with its commands {(cpu(pid, True) - reaped) / n * 1000:.0f} ms; "
          f"host CPU {(host_cpu() - host) / n:.2f} s/scrape; RSS {rss_mb(pid):.0f} MB")


def idle(name, pid, seconds):
    pids = children(pid)
    before = sum(cpu(p) for p in pids)
    time.sleep(seconds)
    after = sum(cpu(p) for p in pids if os.path.exists(f"/proc/{p}"))
    print(f"{name}: {(after - before) / seconds * 100:.2f} % of a core over {seconds:.0f} s ({len(pids)} processes)")


if __name__ == "__main__":
    if sys.argv[1] == "scrapes":
        scrapes(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    else:
        idle(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
