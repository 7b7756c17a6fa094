#!/usr/bin/env python3
"""The korvane binary in loopback mode when its start goes wrong, on a private simulated world.

A set-up that fails at once (no HOME and no data folder set, the data folder a regular file, a data
folder it cannot write in) ends the program with a status other than 0 and "Korvane failed to
start" followed by the reason, with its phone simulator ended and its world folder removed. A
SIGTERM that comes while the program is still starting ends it normally (status 0), with nothing
of its world left behind. A second start on the data folder of a running one ends the same way with
a sentence naming the folder, while the first goes on answering; once the first is killed with
SIGKILL, a start on the folder works. A port out of range is refused with what is wrong with it.

The waits below are generous limits that only keep a hanging program from hanging the test; no
test here measures how long anything takes.

usage: hosts_startup_test.py PHONE_SIM KORVANE
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import START_CEILING  # noqa: E402

# Every process here ends by itself, or once told to: it is waited for until it ends, and only a
# hang meets this ceiling.
WAIT = START_CEILING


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


def run_to_end(korvane, env, root):
    """Starts korvane on loopback and waits for it to end: (status, standard error)."""
    proc = subprocess.Popen([korvane, "--http", "127.0.0.1:0", "--radio", "sim"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise Failure(f"still running after {WAIT} s (hung); printed {out!r} {err!r}")
    return proc.returncode, out, err


class Serving:
    """A korvane started on loopback, with the address it printed once ready."""

    def __init__(self, proc, address):
        self.proc = proc
        self.address = address


def start_serving(korvane, env):
    """Starts korvane on loopback and waits for its address line (it prints it once set up)."""
    proc = subprocess.Popen([korvane, "--http", "127.0.0.1:0", "--radio", "sim"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(WAIT)
    if not lines or "http://" not in lines[0]:
        proc.kill()
        proc.wait()
        raise Failure(f"korvane did not get ready: printed {lines!r}, status {proc.returncode}")
    return Serving(proc, lines[0].strip())


def answers(address):
    """Whether the loopback host at `address` answers an HTTP request (any status)."""
    try:
        with urllib.request.urlopen(address, timeout=WAIT) as reply:
            return reply.status > 0
    except urllib.error.HTTPError as error:
        return error.code > 0
    except OSError:
        return False


def unwritable_folder(root):
    """A folder the program cannot write in: read-only by mode, or (as root, whom modes do not
    stop) one of /proc's."""
    folder = os.path.join(root, "read-only")
    os.makedirs(folder)
    os.chmod(folder, 0o500)
    try:
        with open(os.path.join(folder, "probe"), "w"):
            pass
    except OSError:
        return folder
    os.remove(os.path.join(folder, "probe"))
    return "/proc/self/fdinfo"


def main():
    phone_sim, korvane = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="korvane-startup-")
    base = dict(os.environ, XDG_RUNTIME_DIR=root, KORVANE_PHONE_SIM=phone_sim)
    for name in ("KORVANE_SIM_DIR", "KORVANE_RADIO", "KORVANE_DATA_DIR", "XDG_DATA_HOME", "KORVANE_LOOPBACK",
                 "KORVANE_PRIVATE_WORLD"):
        base.pop(name, None)
    try:
        plain_file = os.path.join(root, "a-file")
        with open(plain_file, "w") as f:
            f.write("not a folder\n")
        no_home = dict(base)
        no_home.pop("HOME", None)
        cases = [
            ("no HOME", no_home, "no app data folder"),
            ("the data folder is a file", dict(base, KORVANE_DATA_DIR=plain_file), ""),
            ("the data folder cannot be written", dict(base, KORVANE_DATA_DIR=unwritable_folder(root)), ""),
        ]
        for what, env, reason in cases:
            step(f"set-up fails: {what}")
            status, out, err = run_to_end(korvane, env, root)
            check(status not in (0, None), f"{what}: exit status {status}")
            check("Korvane failed to start: " + reason in err, f"{what}: said {err!r}")
            check("http://" not in out, f"{what}: printed an address {out!r}")
            worlds, sims = leftovers(root)
            check(not worlds and not sims, f"{what}: left worlds {worlds} and simulators {sims}")

        step("SIGTERM while starting: status 0, nothing of the world left")
        env = dict(base, KORVANE_DATA_DIR=os.path.join(root, "data"))
        proc = subprocess.Popen([korvane, "--http", "127.0.0.1:0", "--radio", "sim"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + WAIT
        while not leftovers(root)[0] and proc.poll() is None:
            check(time.monotonic() < deadline, "no world folder appeared")
            time.sleep(0.005)
        proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise Failure("SIGTERM while starting: still running (hung)")
        check(proc.returncode == 0, f"SIGTERM while starting: exit status {proc.returncode}, said {err!r}")
        worlds, sims = leftovers(root)
        check(not worlds and not sims, f"SIGTERM while starting: left worlds {worlds} and simulators {sims}")

        step("a second start on a running one's data folder ends with a sentence naming the folder")
        data = os.path.join(root, "data-shared")
        env = dict(base, KORVANE_DATA_DIR=data)
        first = start_serving(korvane, env)
        try:
            status, out, err = run_to_end(korvane, env, root)
            check(status not in (0, None), f"second start: exit status {status}")
            check("Korvane is already running on the data folder " + data in err, f"second start: said {err!r}")
            check("http://" not in out, f"second start: printed an address {out!r}")
            check(first.proc.poll() is None, "the first ended when the second started")
            check(answers(first.address), "the first does not answer after the second start")

            step("the first killed with SIGKILL: a start on its folder works")
            first.proc.kill()
            first.proc.wait(timeout=WAIT)
            again = start_serving(korvane, env)
            again.proc.send_signal(signal.SIGTERM)
            again.proc.wait(timeout=WAIT)
            check(again.proc.returncode == 0, f"the start after the kill ended with {again.proc.returncode}")
        finally:
            if first.proc.poll() is None:
                first.proc.kill()
                first.proc.wait()

        step("a port out of range is refused with what is wrong with it")
        refused = subprocess.run([korvane, "--http", "127.0.0.1:99999"], env=base, capture_output=True, text=True,
                                 timeout=WAIT)
        check(refused.returncode != 0 and "99999 is above 65535" in refused.stderr, f"99999: {refused.stderr!r}")
        check("not on this machine" not in refused.stderr, f"99999: {refused.stderr!r}")
        print("hosts start-up: all checks passed")
        return 0
    except Failure as failure:
        print(f"FAILED: {failure}", flush=True)
        return 1
    finally:
        for pid in subprocess.run(["pgrep", "-f", os.path.join(root, "korvane-world-")], capture_output=True,
                                  text=True).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        ro = os.path.join(root, "read-only")
        if os.path.isdir(ro):
            os.chmod(ro, 0o700)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
