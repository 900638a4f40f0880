#!/usr/bin/env python3
"""Hostile neighbours through the binary: corvath discovering users' engines
(discover_engines) where one user's socket accepts and never answers,
streams without end, answers garbage, or is swapped for a link to another
user's socket between two discovery rounds. That engine must fail alone
within the scrape's deadline, the other user's engine must be read as
always and not wait for it, and no user's engine may be read under another
user's name.

    tests/real/hostile_test.py BUILD_DIR

Needs root: the users' services run as the system users daemon (uid 1) and
bin (uid 2), and corvath runs in a mount namespace of its own where
/run/user is a directory of the test's (and /run/podman an empty one).
Exits 77 (skipped) otherwise.
"""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_rest.py")
BUILD = None
HOSTILE, GOOD = 1, 2  # daemon, bin
NAMES = {HOSTILE: "daemon", GOOD: "bin"}
TIMEOUT = 4  # the scrape time-out every scrape announces
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def samples(text):
    out = []
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if m:
            out.append((m.group(1), dict(LABEL.findall(m.group(2) or "")), float(m.group(3))))
    return out


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Neighbours:
    """The users' run directories, their services and a corvath finding them."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="corvath-hostile.")
        os.chmod(self.base, 0o755)
        self.users = os.path.join(self.base, "run-user")
        self.empty = os.path.join(self.base, "empty")
        os.makedirs(self.empty)
        self.services = {}
        self.corvath = None

    def podman_dir(self, uid):
        return os.path.join(self.users, str(uid), "podman")

    def serve(self, uid, mode="ok"):
        d = self.podman_dir(uid)
        os.makedirs(d, exist_ok=True)
        for p in (os.path.dirname(d), d):
            os.chown(p, uid, uid)
        sock = os.path.join(d, "podman.sock")
        p = subprocess.Popen([sys.executable, FAKE, sock, "--uid", str(uid), "--tag", NAMES[uid], "--mode", mode],
                             stdout=subprocess.PIPE)
        assert p.stdout.readline().strip() == b"ready"
        self.services[uid] = p

    def stop(self, uid):
        p = self.services.pop(uid)
        p.terminate()
        p.wait()

    def start_corvath(self):
        self.port = free_port()
        config = os.path.join(self.base, "corvath.yaml")
        with open(config, "w") as f:
            f.write("address: 127.0.0.1\nport: %d\nlog:\n  level: debug\n  log_path: %s/corvath.log\n"
                    "podman_path: /bin/false\nengine:\n  mode: fast\ndiscover_engines: true\n" % (self.port, self.base))
        self.stderr_path = os.path.join(self.base, "stderr")
        self.stderr = open(self.stderr_path, "w")
        script = ('mount --bind "$1" /run/user && { [ ! -d /run/podman ] || mount --bind "$2" /run/podman; } && '
                  'shift 2 && exec "$@"')
        self.corvath = subprocess.Popen(["unshare", "-m", "sh", "-c", script, "sh", self.users, self.empty,
                                         os.path.join(BUILD, "src", "corvath"), "-c", config],
                                        stdout=subprocess.DEVNULL, stderr=self.stderr)
        for _ in range(100):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                conn.request("GET", "/healthz")
                if conn.getresponse().status == 200:
                    return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("corvath did not come up: " + self.log())

    def scrape(self):
        """(status, samples, seconds) of one scrape announcing TIMEOUT; the
        client gives up two seconds after it."""
        began = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT + 2)
        conn.request("GET", "/metrics", headers={"X-Prometheus-Scrape-Timeout-Seconds": str(TIMEOUT)})
        r = conn.getresponse()
        body = r.read().decode()
        conn.close()
        return r.status, samples(body), time.monotonic() - began

    def log(self):
        with open(self.stderr_path) as f:
            return f.read()

    def close(self):
        if self.corvath:
            self.corvath.send_signal(signal.SIGTERM)
            try:
                self.corvath.wait(15)
            except subprocess.TimeoutExpired:
                self.corvath.kill()
                self.corvath.wait()
            self.stderr.close()
        for uid in list(self.services):
            self.stop(uid)
        shutil.rmtree(self.base, ignore_errors=True)


def by_engine(found, family):
    out = {}
    for name, labels, value in found:
        if name == family:
            out.setdefault(labels.get("engine"), []).append((labels, value))
    return out


class HostileNeighbours(unittest.TestCase):
    def setUp(self):
        self.n = Neighbours()

    def tearDown(self):
        self.n.close()

    def names(self, found, engine):
        return sorted(l["name"] for l, _ in by_engine(found, "podman_container_info").get(engine, []))

    def success(self, found):
        return {e: v[0][1] for e, v in by_engine(found, "podman_scrape_collector_success").items()}

    def expect_good_alone(self, found, hostile_name="daemon"):
        self.assertEqual(self.success(found), {hostile_name: 0.0, "bin": 1.0})
        self.assertEqual(self.names(found, "bin"), ["bin-ab637071b650-infra", "bin-failed", "bin-fresh", "bin-podded",
                                                    "bin-sleeper", "bin-web"])
        self.assertEqual(self.names(found, hostile_name), [])

    def test_a_misbehaving_service_fails_alone_within_the_deadline(self):
        cases = [
            # mode, what the hostile engine's error says (an expression)
            ("silent", r"engine work ended at the scrape time-out of 4s"),
            # Its own cap or its engine's share of answers in flight, whichever comes first.
            ("endless", r"larger than (the|their) limit of 64MiB"),
            ("garbage", r"reading the answer of the engine's REST service"),
        ]
        for mode, error in cases:
            with self.subTest(mode=mode):
                self.n.close()
                n = self.n = Neighbours()
                try:
                    n.serve(GOOD)
                    n.serve(HOSTILE, mode)
                    n.start_corvath()
                    status, found, seconds = n.scrape()
                    self.assertEqual(status, 200)
                    self.expect_good_alone(found)
                    durations = {e: v[0][1] for e, v in
                                 by_engine(found, "podman_scrape_collector_duration_seconds").items()}
                    if mode == "silent":
                        # The good engine's reading did not wait for the hostile one's deadline.
                        self.assertLess(durations["bin"], durations["daemon"] / 2, durations)
                    self.assertRegex(n.log(), r'engine=daemon error="[^"]*' + error)
                    print("%s: answered in %.2f s; daemon %.2f s, bin %.3f s; %s" % (
                        mode, seconds, durations["daemon"], durations["bin"],
                        re.findall(r'engine=daemon error="([^"]*)"', n.log())[-1]), file=sys.stderr)
                finally:
                    n.close()

    def test_a_socket_swapped_for_a_link_to_another_users_is_not_read_under_its_name(self):
        n = self.n
        n.serve(GOOD)
        n.serve(HOSTILE)
        n.start_corvath()
        status, found, _ = n.scrape()
        self.assertEqual(status, 200)
        self.assertEqual(self.success(found), {"daemon": 1.0, "bin": 1.0})
        self.assertTrue(all(x.startswith("daemon-") for x in self.names(found, "daemon")))
        self.assertEqual(len(self.names(found, "daemon")), 6)

        # Between two discovery rounds: first the socket, then the whole
        # directory, swapped for a link to bin's.
        n.stop(HOSTILE)
        hostile_socket = os.path.join(n.podman_dir(HOSTILE), "podman.sock")
        os.symlink("/run/user/%d/podman/podman.sock" % GOOD, hostile_socket)
        status, found, _ = n.scrape()
        self.assertEqual(status, 200)
        self.expect_good_alone(found)
        self.assertIn("served by uid %d, not by uid %d" % (GOOD, HOSTILE), n.log())

        os.unlink(hostile_socket)
        os.rmdir(n.podman_dir(HOSTILE))
        os.symlink("/run/user/%d/podman" % GOOD, n.podman_dir(HOSTILE))
        status, found, _ = n.scrape()
        self.assertEqual(status, 200)
        self.expect_good_alone(found)

        # The next round (every minute) refuses the link and drops the engine.
        for _ in range(80):
            if "engine gone" in n.log():
                break
            time.sleep(1)
        self.assertIn('engine socket refused" error="/run/user/1/podman: not a directory; links are not followed"', n.log())
        status, found, _ = n.scrape()
        self.assertEqual(status, 200)
        self.assertEqual(self.success(found), {"bin": 1.0})
        self.assertEqual(self.names(found, "daemon"), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    BUILD = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0:
        print("hostile_test.py: needs root; skipped", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
