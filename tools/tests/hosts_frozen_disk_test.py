#!/usr/bin/env python3
"""The program on loopback over a database disk that stops taking writes, as one frozen with
fsfreeze does (korvane_fixture, whose database goes through a file system that holds every write
while the file named by KORVANE_TEST_FROZEN_DISK exists; see tests/shell/frozen_database_disk.cpp).

With a page call's write waiting on the frozen disk, `about` is answered, and SIGTERM ends the
program, status 0, its simulator and world folder gone, while the disk is still frozen. With no
write in flight (the database's log holding a change for its close to fold back in), SIGTERM ends it
the same way. The disk is thawed only once the program has ended.

The waits below are generous limits that only keep a hanging program from hanging the test; no
test here measures how long anything takes.

usage: hosts_frozen_disk_test.py PHONE_SIM KORVANE_FIXTURE
"""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import START_CEILING  # noqa: E402

WAIT = START_CEILING
WAITS_LINE = "korvane-test: a database write waits for the disk"


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def step(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def leftovers(root):
    """World folders and phone simulators left under `root`."""
    worlds = [d for d in os.listdir(root) if d.startswith("korvane-world-")]
    sims = subprocess.run(["pgrep", "-f", os.path.join(root, "korvane-world-")], capture_output=True,
                          text=True).stdout.split()
    return worlds, sims


class Desk:
    """A korvane_fixture on loopback, ready, its standard error read line by line."""

    def __init__(self, korvane, env):
        self.proc = subprocess.Popen([korvane, "--http", "127.0.0.1:0", "--radio", "sim"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read_errors, daemon=True).start()
        first = []
        reader = threading.Thread(target=lambda: first.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(WAIT)
        if not first or "http://" not in first[0]:
            self.proc.kill()
            self.proc.wait()
            raise Failure(f"korvane did not get ready: printed {first!r}, said {self.lines!r}")
        address = urllib.parse.urlparse(first[0].strip())
        self.port = address.port
        self.token = urllib.parse.parse_qs(address.query)["k"][0]

    def _read_errors(self):
        for line in self.proc.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for_line(self, text):
        with self.changed:
            return self.changed.wait_for(lambda: any(text in line for line in self.lines), WAIT)

    def call(self, cmd, args=None):
        """(status, body) of a page call, as the bridge makes it."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            connection.request("POST", f"/_shell/invoke/{cmd}", json.dumps(args or {}),
                               {"X-Korvane-Token": self.token, "Origin": f"http://127.0.0.1:{self.port}",
                                "Content-Type": "application/json"})
            reply = connection.getresponse()
            return reply.status, reply.read().decode()
        except OSError as error:
            raise Failure(f"{cmd}: no answer ({error})")
        finally:
            connection.close()

    def call_in_background(self, cmd, args=None):
        """Sends a call on a thread of its own, whose answer nothing waits for."""
        def send():
            try:
                self.call(cmd, args)
            except Failure:
                pass  # the program ended under it

        threading.Thread(target=send, daemon=True).start()

    def stop(self):
        """SIGTERM, then its status once it has ended."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"still running {WAIT} s after SIGTERM with the disk frozen (the stop waits for it)")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def main():
    phone_sim, korvane = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="korvane-frozen-")
    frozen = os.path.join(root, "frozen")
    base = dict(os.environ, XDG_RUNTIME_DIR=root, KORVANE_PHONE_SIM=phone_sim, KORVANE_TEST_FROZEN_DISK=frozen)
    for name in ("KORVANE_SIM_DIR", "KORVANE_RADIO", "XDG_DATA_HOME", "KORVANE_LOOPBACK", "KORVANE_PRIVATE_WORLD"):
        base.pop(name, None)
    desks = []
    try:
        rows = [("a page call's write waits on the frozen disk", True),
                ("no write in flight, a change in the log for the close", False)]
        for index, (what, write_in_flight) in enumerate(rows):
            step(what)
            desk = Desk(korvane, dict(base, KORVANE_DATA_DIR=os.path.join(root, f"data-{index}")))
            desks.append(desk)
            status, _ = desk.call("set_pref", {"key": "theme", "value": "dark"})
            check(status == 200, f"{what}: set_pref before the freeze got {status}")
            with open(frozen, "w"):
                pass
            if write_in_flight:
                desk.call_in_background("set_pref", {"key": "theme", "value": "light"})
                check(desk.wait_for_line(WAITS_LINE), f"{what}: no write waited; said {desk.lines!r}")
                status, body = desk.call("about")
                check(status == 200 and '"version"' in body, f"{what}: about got {status} {body!r}")
            status = desk.stop()
            check(os.path.exists(frozen), f"{what}: the disk was thawed before the end")
            check(status == 0, f"{what}: exit status {status}, said {desk.lines!r}")
            worlds, sims = leftovers(root)
            check(not worlds and not sims, f"{what}: left worlds {worlds} and simulators {sims}")
            os.remove(frozen)
        print("hosts frozen disk: all checks passed")
        return 0
    except Failure as failure:
        print(f"FAILED: {failure}", flush=True)
        return 1
    finally:
        if os.path.exists(frozen):
            os.remove(frozen)
        for desk in desks:
            desk.kill()
        for pid in leftovers(root)[1]:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
