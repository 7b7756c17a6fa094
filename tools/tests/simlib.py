"""Helpers for the simulated-radio tests: a temporary world, and processes that speak JSON lines."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time


class TestFailure(Exception):
    pass


class World:
    """A world folder under /tmp (short, so socket paths fit), removed at the end."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="korsim-", dir="/tmp")
        for sub in ("adverts", "sockets", "centrals"):
            os.makedirs(os.path.join(self.path, sub), exist_ok=True)

    def central(self, name, **members):
        path = os.path.join(self.path, "centrals", name + ".json")
        temp = path + ".tmp"
        with open(temp, "w") as f:
            json.dump(members, f)
        os.rename(temp, path)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Proc:
    """A child process: JSON commands in on stdin, JSON events out on stdout."""

    def __init__(self, name, args, env=None, log_dir=None):
        self.name = name
        self.events = []
        self.lines = queue.Queue()
        self.seen = 0
        self.stderr_path = os.path.join(log_dir or tempfile.gettempdir(), name + ".stderr")
        self.stderr = open(self.stderr_path, "w")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=full_env, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line:
                continue
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "garbage", "line": line}
            event["_at"] = time.monotonic()
            self.lines.put(event)
        self.lines.put(None)

    def send(self, command):
        if self.proc.poll() is not None:
            raise TestFailure(f"{self.name} has exited ({self.proc.returncode}); see {self.stderr_path}")
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def _drain(self, timeout):
        try:
            event = self.lines.get(timeout=timeout)
        except queue.Empty:
            return False
        if event is None:
            raise TestFailure(f"{self.name} ended its output; see {self.stderr_path}")
        self.events.append(event)
        return True

    def wait_for(self, predicate, timeout, what, since=None):
        """The first event from index `since` (default: the last wait's end) matching `predicate`."""
        deadline = time.monotonic() + timeout
        index = self.seen if since is None else since
        while True:
            while index < len(self.events):
                event = self.events[index]
                index += 1
                if predicate(event):
                    self.seen = index
                    return event
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                tail = "\n  ".join(json.dumps(e) for e in self.events[-15:])
                raise TestFailure(f"{self.name}: no {what} within {timeout} s; last events:\n  {tail}")
            self._drain(min(remaining, 0.2))

    def command(self, command, timeout=10):
        """Sends a command and waits for its answer (ok/error of that cmd, or a state event)."""
        start = len(self.events)
        self.send(command)
        cmd = command.get("cmd")
        return self.wait_for(lambda e: e.get("cmd") == cmd and e["event"] in ("ok", "error") or
                             (cmd == "state" and e["event"] == "state"), timeout, f"answer to {cmd}", since=start)

    def mark(self):
        """Index of the next event: pass as `since` to look only at what follows."""
        while self._drain(0):
            pass
        return len(self.events)

    def stop(self):
        """Asks the process to quit (kills it after 10 s); its exit status, 0 when all went well."""
        if self.proc.poll() is None:
            try:
                self.send({"cmd": "quit"})
            except (TestFailure, BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.stderr.close()
        return self.proc.returncode

    def stderr_tail(self, size=3000):
        try:
            with open(self.stderr_path) as f:
                return f.read()[-size:]
        except OSError:
            return ""


def run_test(body, procs, world):
    """Runs `body()`, then stops every process; fails on an error, or on a process that did not
    end cleanly (a sanitizer report, a crash)."""
    status = 0
    try:
        body()
        print("passed", flush=True)
    except (TestFailure, AssertionError) as failure:
        print(f"FAILED: {failure}", flush=True)
        status = 1
    finally:
        for proc in reversed(procs):
            code = proc.stop()
            if code != 0 or status != 0:
                tail = proc.stderr_tail()
                if code != 0:
                    print(f"FAILED: {proc.name} exited with {code}", flush=True)
                    status = 1
                if tail:
                    print(f"--- {proc.name} stderr ---\n{tail}", flush=True)
        world.remove()
    return status


def start_phone_sim(world, phone_sim_bin, topology, procs):
    """Writes the topology into the world, starts the phone simulator and waits for its "ready"
    line, which it returns with the process."""
    path = os.path.join(world.path, "topology.json")
    with open(path, "w") as f:
        json.dump(topology, f)
    sim = Proc("phone_sim", [phone_sim_bin, "--topology", path, "--world", world.path], log_dir=world.path)
    procs.append(sim)
    return sim, sim.wait_for(lambda e: e["event"] == "ready", 20, "ready")


def nearby_ids(event):
    return {e["id"]: e for e in event.get("entries", [])}
