#!/usr/bin/python3
"""Churn soak: a busy host's container turnover, engine restarts and users
coming and going, under a watching corvath, on private real engines.

    bench/soak/churn.py BUILD_DIR [--cycles 2000] [--every 200] [--quiet-every 1000]
                        [--workers 3] [--restart-every 15] [--discover-every 20]
                        [--truncate-every 45] [--clients 3] [--max-seconds S] [--out DIR] [--check]
                        [--statistics kernel] [--lifecycle-counters]

Needs root (a rootful engine; tests/real/podman-env.sh sets it up under a
temp dir of its own, with its events written to a file). One corvath watches
two engines at once (`engines:` the tool and the engine's REST service on a
private socket, `engine.watch`, `engine.stats_interval: 2s`) and discovers
users' engines (`discover_engines`) under a discovery root of its own: in a
private mount namespace, /run/user is a directory of the soak's, where
sockets owned by the system users daemon, bin and sys appear and go, each
served by tests/real/fake_rest.py.

In parallel until CYCLES container cycles are done:
  - WORKERS loops of container cycles on reused names: create/start/stop/rm;
    one in five in a pod; one in five OOM-killed (-m 32m, /dev/shm filled);
    one in five exits 3;
  - image tag/untag, volume and network create/remove;
  - the REST service restarted every RESTART_EVERY s, killed hard and stopped
    cleanly in turn; while it is down a container is created with the tool,
    and the watched REST engine must show it once the service is back;
  - the event log truncated under the stream every TRUNCATE_EVERY s (0: never);
  - a user's socket appearing or going every DISCOVER_EVERY s;
  - CLIENTS scrape loops with X-Prometheus-Scrape-Timeout-Seconds: 10.

Every EVERY cycles: corvath's RSS, descriptors, threads, children, scrapes
and scrape failures. Every QUIET_EVERY cycles and at the end, the churn
pauses and the watched exposition of both engines must equal a fresh reading
by a second corvath in sequential mode (no watch) against the same engines,
statistics and durations aside.

--statistics and --lifecycle-counters write containers.statistics and
containers.lifecycle_counters into the watched corvath's configuration (off
by default). With the lifecycle counters, every quiet point also checks them
against the container events the soak's own commands made, per name.

Writes OUT/churn.csv, OUT/churn.png (matplotlib, if installed) and
OUT/churn.md (the table and the checks), and prints the table. With --check,
exits 1 when a goal is missed: a scrape failed while its engine was up, a
quiet point differed, a container made while the service was down was not
shown after it came back, RSS at the end above 10 % (or 4 MiB) over its
level after the first tenth, descriptors or threads above their level before
the churn (beyond the REST client's few kept-alive connections).
"""
import argparse
import collections
import csv
import http.client
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
ENV = os.path.join(ROOT, "tests", "real", "podman-env.sh")
FAKE = os.path.join(ROOT, "tests", "real", "fake_rest.py")
IMAGE = "localhost/corvath-busybox:latest"
ENGINES = ("tool", "rest")
USERS = {1: "daemon", 2: "bin", 3: "sys"}
MOVING = ("podman_container_mem_", "podman_container_cpu_", "podman_container_pids", "podman_container_block_",
          "podman_container_net_", "podman_scrape_collector_duration_seconds",
          # the kernel's statistics, and the counters only the watched one keeps
          "podman_container_memory_", "podman_container_oom_events_total", "podman_container_pressure_",
          "podman_container_network_",
          "podman_container_lifecycle_events_total")
# The REST client keeps a few connections alive; more of them after busy
# scrapes than before is no leak.
FD_SLACK = 6
COMPARE_FOR = 40.0
SHARED_GRACE = 2.0
THREAD_SLACK = 2


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, file=sys.stderr, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def http_get(port, path="/metrics", headers=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


def parse(text):
    """(name, labels dict, value text) of every sample line."""
    out = []
    for line in text.splitlines():
        if not line or line[0] == "#":
            continue
        name, _, rest = line.partition("{")
        labels = {}
        if rest:
            body, _, value = rest.rpartition("} ")
            i = 0
            while i < len(body):
                eq = body.index("=", i)
                key = body[i:eq]
                j = eq + 2
                val = []
                while body[j] != '"':
                    if body[j] == "\\":
                        j += 1
                    val.append(body[j])
                    j += 1
                labels[key] = "".join(val)
                i = j + 2 if j + 1 < len(body) and body[j + 1] == "," else j + 1
        else:
            name, _, value = line.partition(" ")
        out.append((name, labels, value))
    return out


def steady(text, engines=ENGINES):
    keys = set()
    for name, labels, value in parse(text):
        if labels.get("engine") not in engines or name.startswith(MOVING):
            continue
        keys.add(name + "{" + ",".join("%s=%s" % kv for kv in sorted(labels.items())) + "} " + value)
    return keys


def successes(text):
    return {l.get("engine"): v for n, l, v in parse(text) if n == "podman_scrape_collector_success"}


def names_of(text, engine):
    return {l.get("name") for n, l, v in parse(text) if n == "podman_container_info" and l.get("engine") == engine}


# The lifecycle events an operation of the soak makes, by name; oom is left
# out (this engine reports an OOM kill as died with 137, not always as oom).
COUNTED = ("create", "start", "died", "restart", "remove")


def lifecycle_of(text, engine):
    """{name: {event: count}} of podman_container_lifecycle_events_total."""
    out = collections.defaultdict(dict)
    for n, l, v in parse(text):
        if n == "podman_container_lifecycle_events_total" and l.get("engine") == engine:
            out[l["name"]][l["event"]] = int(float(v))
    return out


def lifecycle_diff(made, counted, doubtful):
    """(fewer, more, lines): the counters against what the soak made, over
    the names it made and is sure of."""
    fewer = more = 0
    lines = []
    for name in sorted(made):
        if name in doubtful:
            continue
        for event in COUNTED:
            want, got = made[name].get(event, 0), counted.get(name, {}).get(event, 0)
            if want != got:
                fewer += max(0, want - got)
                more += max(0, got - want)
                if len(lines) < 20:
                    lines.append("%s %s: made %d, counted %d" % (name, event, want, got))
    return fewer, more, lines


class Engine:
    """The private rootful engine, its REST service and the tool's wrapper."""

    def __init__(self, base):
        self.dir = tempfile.mkdtemp(prefix="corvath-real.", dir="/tmp")
        with open(os.path.join(self.dir, "owner.pid"), "w") as f:
            f.write(str(os.getpid()))
        for step in ("setup", "image"):
            subprocess.run([ENV, step, self.dir], check=True, stdout=subprocess.DEVNULL)
        self.events = os.path.join(self.dir, "events.log")
        conf = os.path.join(self.dir, "containers.conf")
        with open(conf) as f:
            text = f.read()
        text = text.replace('events_logger = "none"',
                            'events_logger = "file"\nevents_logfile_path = "%s"' % self.events)
        with open(conf, "w") as f:
            f.write(text)
        self.wrapper = os.path.join(self.dir, "podman-wrapper")
        # What corvath runs: the wrapper, noting every command that fails
        # with its error output, for the report.
        self.failed = os.path.join(self.dir, "failed-commands.log")
        self.noting = os.path.join(self.dir, "podman-noting")
        with open(self.noting, "w") as f:
            f.write('#!/bin/sh\nerr=$(mktemp)\n"%s" "$@" 2>"$err"\nrc=$?\n'
                    'if [ $rc -ne 0 ]; then { echo "rc=$rc: $*"; head -c 2000 "$err"; echo; } >> "%s"; fi\n'
                    'rm -f "$err"\nexit $rc\n' % (self.wrapper, self.failed))
        os.chmod(self.noting, 0o755)
        self.socket = os.path.join(base, "api.sock")
        self.service = None
        self.lock = threading.Lock()

    def podman(self, *args, ok=True, timeout=180):
        r = subprocess.run([self.wrapper, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=timeout)
        if ok and r.returncode != 0:
            raise RuntimeError("podman %s: %s" % (" ".join(args), r.stderr.strip()[-400:]))
        return r

    def answers(self):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(self.socket)
            s.sendall(b"GET /v4.0.0/libpod/_ping HTTP/1.0\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.")
        except OSError:
            return False
        finally:
            s.close()

    def start_service(self):
        try:
            os.unlink(self.socket)
        except FileNotFoundError:
            pass
        self.service = subprocess.Popen([self.wrapper, "system", "service", "--time=0", "unix://" + self.socket],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(600):
            if self.answers():
                return
            time.sleep(0.1)
        raise RuntimeError("the REST service did not come up")

    def stop_service(self, hard):
        if not self.service:
            return
        self.service.send_signal(signal.SIGKILL if hard else signal.SIGTERM)
        try:
            self.service.wait(30)
        except subprocess.TimeoutExpired:
            self.service.kill()
            self.service.wait()
        self.service = None

    def teardown(self):
        self.stop_service(hard=False)
        subprocess.run([ENV, "teardown", self.dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Corvath:
    def __init__(self, build, base, name, config, userdir=None):
        self.port = free_port()
        self.dir = os.path.join(base, name)
        os.makedirs(self.dir)
        path = os.path.join(self.dir, "corvath.yaml")
        with open(path, "w") as f:
            f.write("address: 127.0.0.1\nport: %d\nlog:\n  level: info\n  log_path: %s/corvath.log\n%s"
                    % (self.port, self.dir, config))
        binary = os.path.join(build, "src", "corvath")
        argv = [binary, "-c", path]
        if userdir:
            # Discovery looks under /run/user: here, the soak's own directory.
            argv = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /run/user && shift && exec "$@"', "sh",
                    userdir] + argv
        self.err = open(os.path.join(self.dir, "stderr"), "w")
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.err)
        for _ in range(200):
            try:
                if http_get(self.port, "/healthz", timeout=2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("corvath %s did not come up: see %s" % (name, self.dir))

    def scrape(self, timeout=30):
        return http_get(self.port, headers={"X-Prometheus-Scrape-Timeout-Seconds": "10"}, timeout=timeout)

    def figures(self):
        pid = self.proc.pid
        status = {}
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                status[k] = v.strip()
        children = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                children += 1
        return {"rss_kib": int(status["VmRSS"].split()[0]), "fds": len(os.listdir("/proc/%d/fd" % pid)),
                "threads": int(status["Threads"]), "children": children}

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Soak:
    def __init__(self, args):
        self.args = args
        self.base = tempfile.mkdtemp(prefix="corvath-churn.")
        # The users' fake services reach their sockets through it.
        os.chmod(self.base, 0o755)
        self.engine = Engine(self.base)
        self.userdir = os.path.join(self.base, "run-user")
        os.makedirs(self.userdir)
        self.cycles = 0
        self.mu = threading.Lock()
        self.go = threading.Event()
        self.go.set()
        self.done = threading.Event()
        self.idle = threading.Semaphore(0)
        self.pausers = 0
        self.service_up = False
        self.service_gen = 0
        self.up_since = 0.0
        self.restarts = 0
        self.truncations = 0
        self.appearances = 0
        self.fakes = {}
        self.scrapes = 0
        self.failures = []
        self.gaps = []  # (name, seconds until shown or None)
        self.quiet = []  # (cycles, equal, detail)
        self.rows = []
        self.errors = []
        # Lifecycle events the soak's own commands made, per name; a name
        # whose command failed half-way is doubtful from then on.
        self.made = collections.defaultdict(collections.Counter)
        self.doubtful = set()
        self.lifecycle = []  # (cycles, {engine: (fewer, more, lines)})
        self.truncated_at = []  # cycles at each truncation
        self.gaps_kept = set()
        self.timed_out = False
        self.watched = self.fresh = None

    # ------------------------------------------------------------ set-up

    def start(self):
        e = self.engine
        e.start_service()
        self.service_up = True
        # What stays for the whole run beside the churn.
        e.podman("run", "-d", "--name", "steady", IMAGE, "sleep", "1000000")
        e.podman("create", "--name", "steady-created", IMAGE, "true")
        e.podman("pod", "create", "--name", "steady-pod")
        e.podman("run", "-d", "--pod", "steady-pod", "--name", "steady-podded", IMAGE, "sleep", "1000000")
        engines = ("engines:\n  - {name: tool, tool: %s}\n  - {name: rest, socket: \"unix://%s\"}\n"
                   % (e.noting, e.socket))
        extra = ""
        if self.args.statistics or self.args.lifecycle_counters:
            extra = "containers:\n"
            if self.args.statistics:
                extra += "  statistics: %s\n" % self.args.statistics
            if self.args.lifecycle_counters:
                extra += "  lifecycle_counters: true\n"
        # The kernel's statistics take the place of the engine's stream.
        stream = "" if self.args.statistics == "kernel" else "  stats_interval: 2s\n"
        self.watched = Corvath(self.args.build, self.base, "watched",
                               "podman_path: %s\nengine:\n  mode: fast\n  watch: true\n%s%s"
                               "discover_engines: true\n%s" % (e.noting, stream, engines, extra), userdir=self.userdir)
        self.fresh = Corvath(self.args.build, self.base, "fresh",
                             "podman_path: %s\nengine:\n  mode: sequential\n%s" % (e.noting, engines))

    # ------------------------------------------------------------ pausing

    def pause_point(self):
        """Called by every churn loop between two steps: waits while paused."""
        if not self.go.is_set():
            self.idle.release()
            self.go.wait()

    def quiet_point(self):
        self.go.clear()
        for _ in range(self.pausers):
            self.idle.acquire()
        if not self.service_up:
            raise RuntimeError("service down at a quiet point")
        time.sleep(3)
        equal, detail = self.compare()
        with self.mu:
            self.quiet.append((self.cycles, equal, detail))
        log("quiet point at %d cycles: %s" % (self.cycles, "equal " + detail if equal else "DIFFERENT\n" + detail))
        self.check_lifecycle()
        self.go.set()
        return equal

    def made_op(self, name, *events):
        with self.mu:
            for e in events:
                self.made[name][e] += 1

    def check_lifecycle(self):
        """At a quiet point: the watched lifecycle counters against the
        operations made (a few tries: the events may still be on their way)."""
        if not self.args.lifecycle_counters:
            return
        for attempt in range(4):
            try:
                status, text = self.watched.scrape()
            except OSError:
                status, text = 0, ""
            with self.mu:
                made = {n: dict(c) for n, c in self.made.items()}
                doubtful = set(self.doubtful)
            got = {e: lifecycle_diff(made, lifecycle_of(text, e), doubtful) for e in ENGINES}
            if status == 200 and not any(got["tool"][:2]):
                break
            time.sleep(2)
        with self.mu:
            self.lifecycle.append((self.cycles, got))
        for e in ENGINES:
            fewer, more, lines = got[e]
            log("lifecycle counters of %s at %d cycles: %d events fewer, %d more than made%s"
                % (e, self.cycles, fewer, more, "".join("\n  " + l for l in lines[:5])))

    def compare(self):
        detail = ""
        # What lost events left wrong lasts until the watched corvath's next
        # check of the container IDs (every 30 s).
        began = time.monotonic()
        while time.monotonic() < began + COMPARE_FOR:
            try:
                w_status, w = self.watched.scrape()
                f_status, f = self.fresh.scrape(timeout=120)
            except OSError as err:
                detail = "scrape failed: %s" % err
                time.sleep(2)
                continue
            a, b = steady(w), steady(f)
            if w_status == 200 and f_status == 200 and a == b:
                return True, "after %.0f s" % (time.monotonic() - began)
            only_w = sorted(a - b)[:20]
            only_f = sorted(b - a)[:20]
            detail = "status %d/%d\nonly watched:\n  %s\nonly fresh:\n  %s" % (
                w_status, f_status, "\n  ".join(only_w), "\n  ".join(only_f))
            time.sleep(2)
        return False, detail

    # ------------------------------------------------------------ churn loops

    def loop(self, body):
        def run():
            k = 0
            while not self.done.is_set():
                self.pause_point()
                if self.done.is_set():
                    break
                try:
                    body(k)
                except Exception as err:  # a failed engine command is noted, not fatal
                    with self.mu:
                        self.errors.append("%s: %s" % (body.__name__, err))
                k += 1
            self.idle.release()

        t = threading.Thread(target=run, daemon=True)
        self.pausers += 1
        return t

    def container_cycle(self, worker):
        e = self.engine

        def ran(name, r, want):
            # An attached run that exits as meant was created, started and died.
            if r.returncode != want:
                raise RuntimeError("podman run %s: exit %d, not %d: %s" % (name, r.returncode, want,
                                                                           r.stderr.strip()[-400:]))
            self.made_op(name, "create", "start", "died")

        def steps(name, kind):
            if kind == 1:
                pod = "churnpod-%d" % worker
                e.podman("pod", "create", "--name", pod)
                e.podman("run", "-d", "--pod", pod, "--name", name, IMAGE, "sleep", "600")
                self.made_op(name, "create", "start")
                e.podman("stop", "-t", "0", name)
                self.made_op(name, "died")
                e.podman("pod", "rm", "-f", pod)
                self.made_op(name, "remove")
            elif kind == 2:
                ran(name, e.podman("run", "--name", name, "-m", "32m", "--memory-swap", "32m", "--shm-size", "256m",
                                   IMAGE, "sh", "-c", "busybox dd if=/dev/zero of=/dev/shm/fill bs=1M count=200",
                                   ok=False), 137)
                e.podman("rm", "-f", name)
                self.made_op(name, "remove")
            elif kind == 3:
                ran(name, e.podman("run", "--name", name, IMAGE, "sh", "-c", "exit 3", ok=False), 3)
                e.podman("rm", "-f", name)
                self.made_op(name, "remove")
            else:
                e.podman("create", "--name", name, IMAGE, "sleep", "600")
                self.made_op(name, "create")
                e.podman("start", name)
                self.made_op(name, "start")
                e.podman("stop", "-t", "0", name)
                self.made_op(name, "died")
                e.podman("rm", name)
                self.made_op(name, "remove")

        def cycle(k):
            name = "churn-%d-%d" % (worker, k % 4)
            try:
                steps(name, (k + worker) % 5)
            except Exception:
                # What the engine did of it is unknown now.
                with self.mu:
                    self.doubtful.add(name)
                e.podman("rm", "-f", name, ok=False)
                raise
            with self.mu:
                self.cycles += 1

        cycle.__name__ = "containers-%d" % worker
        return cycle

    def objects(self, k):
        e = self.engine
        tag = "localhost/churn-tag:%d" % (k % 3)
        e.podman("tag", IMAGE, tag)
        e.podman("volume", "create", "churn-vol-%d" % (k % 3))
        e.podman("network", "create", "churn-net-%d" % (k % 3))
        time.sleep(0.5)
        e.podman("untag", IMAGE, tag)
        e.podman("volume", "rm", "churn-vol-%d" % (k % 3))
        e.podman("network", "rm", "churn-net-%d" % (k % 3))
        time.sleep(0.5)

    def restart(self, k):
        e = self.engine
        self.sleep(self.args.restart_every)
        if self.done.is_set() or not self.go.is_set():
            return
        hard = k % 2 == 0
        gap = "gap-%d" % (k % 2)
        self.remove_gap(gap)
        with self.mu:
            self.service_up = False
            self.service_gen += 1
        e.stop_service(hard)
        e.podman("create", "--name", gap, IMAGE, "true")
        self.made_op(gap, "create")
        self.gaps_kept.add(gap)
        time.sleep(1)
        e.start_service()
        with self.mu:
            self.service_up = True
            self.service_gen += 1
            self.restarts += 1
            self.up_since = time.monotonic()
        began = time.monotonic()
        shown = None
        while time.monotonic() - began < 60:
            try:
                status, text = self.watched.scrape()
                if status == 200 and gap in names_of(text, "rest"):
                    shown = time.monotonic() - began
                    break
            except OSError:
                pass
            time.sleep(0.5)
        with self.mu:
            self.gaps.append((gap, shown, "killed" if hard else "stopped"))
        if shown is None:
            log("a container made while the service was down was not shown: %s" % gap)

    def remove_gap(self, gap):
        if gap in self.gaps_kept:
            if self.engine.podman("rm", "-f", gap, ok=False).returncode == 0:
                self.made_op(gap, "remove")
            else:
                with self.mu:
                    self.doubtful.add(gap)
            self.gaps_kept.discard(gap)

    def truncate(self, k):
        self.sleep(self.args.truncate_every)
        if self.done.is_set() or not self.go.is_set():
            return
        if os.path.exists(self.engine.events):
            os.truncate(self.engine.events, 0)
            with self.mu:
                self.truncations += 1
                self.truncated_at.append(self.cycles)

    def discover(self, k):
        self.sleep(self.args.discover_every)
        if self.done.is_set() or not self.go.is_set():
            return
        uid = list(USERS)[k % len(USERS)]
        if uid in self.fakes:
            self.drop_fake(uid)
        else:
            d = os.path.join(self.userdir, str(uid), "podman")
            os.makedirs(d, exist_ok=True)
            for p in (os.path.dirname(d), d):
                os.chown(p, uid, uid)
            self.fakes[uid] = subprocess.Popen([sys.executable, FAKE, os.path.join(d, "podman.sock"), "--uid",
                                                str(uid), "--tag", USERS[uid]], stdout=subprocess.DEVNULL)
            with self.mu:
                self.appearances += 1

    def drop_fake(self, uid):
        p = self.fakes.pop(uid)
        p.terminate()
        p.wait()

    def sleep(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.done.is_set():
            time.sleep(0.2)

    def client(self, n):
        def run():
            while not self.done.is_set():
                with self.mu:
                    gen, up, since = self.service_gen, self.service_up, self.up_since
                began = time.monotonic()
                # Concurrent scrapes share one reading: one that began while
                # the service was down may still be in flight just after.
                up = up and began - since >= SHARED_GRACE
                try:
                    status, text = self.watched.scrape()
                except OSError as err:
                    status, text = 0, str(err)
                with self.mu:
                    self.scrapes += 1
                    rest_up = up and self.service_up and gen == self.service_gen
                    if status != 200:
                        self.failures.append((self.cycles, "client %d: status %d %s" % (n, status, text[:200])))
                    else:
                        ok = successes(text)
                        if ok.get("tool") != "1":
                            self.failures.append((self.cycles, "client %d: tool engine failed" % n))
                        if rest_up and ok.get("rest") != "1":
                            self.failures.append((self.cycles, "client %d: rest engine failed while up (%.1f s)"
                                                  % (n, time.monotonic() - began)))
                time.sleep(random.uniform(0.2, 1.0))

        return threading.Thread(target=run, daemon=True)

    # ------------------------------------------------------------ figures

    def kept(self):
        """The containers the watched exposition shows per engine, and those
        the engine lists just after (under churn the two are a moment apart)."""
        try:
            status, text = self.watched.scrape()
        except OSError:
            status, text = 0, ""
        listed = self.engine.podman("ps", "-aq", ok=False)
        ok = status == 200 and listed.returncode == 0
        return {"kept_tool": len(names_of(text, "tool")) if ok else -1,
                "kept_rest": len(names_of(text, "rest")) if ok else -1,
                "listed": len(listed.stdout.split()) if ok else -1}

    def sample(self, label):
        f = self.watched.figures()
        f.update(self.kept())
        with self.mu:
            f.update(cycles=self.cycles, seconds=round(time.monotonic() - self.began, 1), scrapes=self.scrapes,
                     failures=len(self.failures), restarts=self.restarts, appearances=self.appearances,
                     point=label)
        self.rows.append(f)
        log("%(point)s cycles=%(cycles)d rss=%(rss_kib)d KiB fds=%(fds)d threads=%(threads)d "
            "children=%(children)d scrapes=%(scrapes)d failures=%(failures)d restarts=%(restarts)d "
            "kept tool/rest=%(kept_tool)d/%(kept_rest)d listed=%(listed)d" % f)
        return f

    def run(self):
        a = self.args
        self.start()
        self.began = time.monotonic()
        # Warm: every engine read, the streams up, a few concurrent scrapes.
        for _ in range(3):
            threads = [threading.Thread(target=self.watched.scrape) for _ in range(a.clients)]
            [t.start() for t in threads]
            [t.join() for t in threads]
        time.sleep(3)
        before = self.sample("before")
        equal0, detail0 = self.compare()
        self.quiet.append((0, equal0, detail0))
        log("quiet point before the churn: %s" % ("equal " + detail0 if equal0 else "DIFFERENT\n" + detail0))

        loops = [self.loop(self.container_cycle(w)) for w in range(a.workers)]
        loops += [self.loop(self.objects), self.loop(self.restart), self.loop(self.discover)]
        if a.truncate_every > 0:
            loops.append(self.loop(self.truncate))
        clients = [self.client(n) for n in range(a.clients)]
        for t in loops + clients:
            t.start()
        next_sample, next_quiet = a.every, a.quiet_every
        tenth = None
        while True:
            time.sleep(0.5)
            with self.mu:
                c = self.cycles
            if c >= next_sample:
                row = self.sample("churn")
                next_sample += a.every
                if tenth is None and c >= a.cycles / 10:
                    tenth = row
            if c >= next_quiet and c < a.cycles:
                self.quiet_point()
                next_quiet += a.quiet_every
            if c >= a.cycles:
                break
            if a.max_seconds and time.monotonic() - self.began >= a.max_seconds:
                self.timed_out = True
                log("the time limit of %.0f s is reached at %d cycles of %d" % (a.max_seconds, c, a.cycles))
                break
        self.done.set()
        self.go.set()
        for t in loops:
            t.join(300)
        for uid in list(self.fakes):
            self.drop_fake(uid)
        if not self.service_up:
            self.engine.start_service()
            self.service_up = True
        for t in clients:
            t.join(60)
        # The discovery round (every minute) drops the users' engines.
        time.sleep(65)
        for gap in ("gap-0", "gap-1"):
            self.remove_gap(gap)
        time.sleep(3)
        equal, detail = self.compare()
        self.quiet.append((self.cycles, equal, detail))
        log("quiet point at the end: %s" % ("equal " + detail if equal else "DIFFERENT\n" + detail))
        self.check_lifecycle()
        after = self.sample("after")
        return before, tenth or after, after

    def report(self, before, tenth, after):
        a = self.args
        out = a.out or self.base
        os.makedirs(out, exist_ok=True)
        fields = ["point", "cycles", "seconds", "rss_kib", "fds", "threads", "children", "kept_tool", "kept_rest",
                  "listed", "scrapes", "failures", "restarts", "appearances"]
        with open(os.path.join(out, "churn.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=fields)
            w.writeheader()
            for r in self.rows:
                w.writerow({k: r[k] for k in fields})
        lines = ["| " + " | ".join(fields) + " |", "|" + "---|" * len(fields)]
        for r in self.rows:
            lines.append("| " + " | ".join(str(r[k]) for k in fields) + " |")
        rss_goal = max(tenth["rss_kib"] * 1.1, tenth["rss_kib"] + 4096)
        gaps_missed = [g for g in self.gaps if g[1] is None]
        shown = [g[1] for g in self.gaps if g[1] is not None]
        checks = [
            ("no scrape failed while its engine was up (the REST service up for %.0f s before the scrape began)"
             % SHARED_GRACE, not self.failures, "%d failures" % len(self.failures)),
            ("every quiet point equal to a fresh sequential reading within %.0f s" % COMPARE_FOR,
             all(q[1] for q in self.quiet),
             "%d of %d equal, %s" % (sum(q[1] for q in self.quiet), len(self.quiet),
                                     ", ".join(q[2] for q in self.quiet if q[1]))),
            ("a container made while the service was down is shown once it is back", not gaps_missed,
             "%d of %d shown, slowest %.1f s" % (len(shown), len(self.gaps), max(shown, default=0))),
            ("RSS at the end within 10 %% (or 4 MiB) of its level after %d cycles" % tenth["cycles"],
             after["rss_kib"] <= rss_goal, "%d KiB, limit %d KiB" % (after["rss_kib"], rss_goal)),
            ("descriptors back to the level before", after["fds"] <= before["fds"] + FD_SLACK,
             "%d before, %d after" % (before["fds"], after["fds"])),
            ("threads back to the level before", after["threads"] <= before["threads"] + THREAD_SLACK,
             "%d before, %d after" % (before["threads"], after["threads"])),
        ]
        if a.lifecycle_counters:
            # Events lost are not invented: the counts fall short only where
            # the log was truncated under the stream (the REST engine's
            # stream takes up again from its last event after a restart).
            def lost_ok(c, fewer):
                return fewer == 0 or any(t <= c for t in self.truncated_at)

            why = "fewer only after a truncation of the event log"
            for e in ENGINES:
                points = [(c, got[e]) for c, got in self.lifecycle]
                ok = bool(points) and all(g[1] == 0 and lost_ok(c, g[0]) for c, g in points)
                what = "; ".join("%d cycles: %d fewer, %d more" % (c, g[0], g[1]) for c, g in points[-3:])
                checks.append(("lifecycle counters of the %s engine equal the operations made (%s)" % (e, why), ok,
                               "%s; %d names left out as doubtful" % (what or "not read", len(self.doubtful))))
        if self.timed_out:
            lines += ["", "The churn ended at the time limit of %.0f s, after %d of the %d cycles asked for."
                      % (a.max_seconds, self.cycles, a.cycles)]
        lines += ["", "%d cycles in %.0f s; %d scrapes; %d REST service restarts; %d event-log truncations; "
                  "%d user socket appearances; %d engine commands failed"
                  % (self.cycles, after["seconds"], self.scrapes, self.restarts, self.truncations, self.appearances,
                     len(self.errors)), ""]
        for name, ok, what in checks:
            lines.append("- %s: %s (%s)" % (name, "ok" if ok else "MISSED", what))
        for c, what in self.failures[:20]:
            lines.append("  - failure at %d cycles: %s" % (c, what))
        for c, ok, detail in self.quiet:
            if not ok:
                lines.append("  - quiet point at %d cycles differed:\n%s" % (c, detail))
        for c, got in self.lifecycle:
            for e in ENGINES:
                for l in got[e][2][:5]:
                    lines.append("  - lifecycle counters of %s at %d cycles: %s" % (e, c, l))
        for err in self.errors[:10]:
            lines.append("  - engine command: %s" % err)
        if os.path.exists(self.engine.failed):
            with open(self.engine.failed) as f:
                failed = f.read().splitlines()
            lines.append("- corvath's engine commands that failed (first 20 lines of %d):" % len(failed))
            lines += ["      " + l for l in failed[:20]]
        text = "\n".join(lines) + "\n"
        with open(os.path.join(out, "churn.md"), "w") as f:
            f.write(text)
        print(text)
        self.plot(out)
        return all(ok for _, ok, _ in checks)

    def plot(self, out):
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            log("matplotlib is missing (python3-matplotlib): no plot")
            return
        xs = [r["cycles"] for r in self.rows]
        fig, axes = plt.subplots(3, 2, figsize=(10, 8.5), sharex=True)
        panels = [(["rss_kib"], "RSS (KiB)"), (["fds"], "descriptors"), (["threads"], "threads"),
                  (["children"], "children"), (["kept_tool", "kept_rest", "listed"], "containers kept and listed"),
                  (["failures"], "failed scrapes")]
        for ax, (keys, title) in zip(axes.flat, panels):
            for key in keys:
                ax.plot(xs, [r[key] for r in self.rows], marker=".", label=key if len(keys) > 1 else None)
            if len(keys) > 1:
                ax.legend(fontsize="small")
            ax.set_title(title)
            ax.set_ylim(bottom=0)
            ax.grid(True, alpha=0.3)
        for ax in axes[-1]:
            ax.set_xlabel("container cycles")
        fig.suptitle("corvath watching two engines under churn")
        fig.tight_layout()
        fig.savefig(os.path.join(out, "churn.png"), dpi=90)

    def cleanup(self):
        self.done.set()
        self.go.set()
        for uid in list(self.fakes):
            self.drop_fake(uid)
        for c in (self.watched, self.fresh):
            if c:
                c.stop()
        self.engine.teardown()


def main():
    ap = argparse.ArgumentParser(description="churn soak of a watching corvath on private real engines")
    ap.add_argument("build")
    ap.add_argument("--cycles", type=int, default=2000)
    ap.add_argument("--every", type=int, default=200)
    ap.add_argument("--quiet-every", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--clients", type=int, default=3)
    ap.add_argument("--restart-every", type=float, default=15)
    ap.add_argument("--discover-every", type=float, default=20)
    ap.add_argument("--truncate-every", type=float, default=45)
    # A run that must end by a given time ends its churn there, short of
    # its cycles (and says so).
    ap.add_argument("--max-seconds", type=float, default=0)
    ap.add_argument("--out")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--statistics", choices=["engine", "kernel"])
    ap.add_argument("--lifecycle-counters", action="store_true")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if os.geteuid() != 0:
        print("churn.py: the soak runs a rootful engine: run as root", file=sys.stderr)
        return 77
    soak = Soak(args)
    try:
        ok = soak.report(*soak.run())
    finally:
        soak.cleanup()
    return 0 if ok or not args.check else 1


if __name__ == "__main__":
    sys.exit(main())
