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


# How long anything may take scales with how slowly this machine starts a process right now: a
# desktop that says "ready" in 14 s on a busy machine where it takes 2 s on an idle one will relay,
# store and answer about as much slower. Every ceiling given to wait_for, until, command and stop is
# a figure for an idle machine, multiplied by patience(): the slowest start-up seen in this test
# over REFERENCE_START for that program, never below 1 nor above MAX_PATIENCE.
# Start-ups of the ASan builds on an idle machine, in seconds: about half what they took at load 20 on
# 8 cores (0.7, 0.9, 1.6 and 4.7 s). Set low, they only lengthen the ceilings.
REFERENCE_START = {"phone_sim": 0.4, "probe": 0.5, "messenger_cli": 0.8, "korvane": 2.0}
MAX_PATIENCE = 5  # keeps every ceiling well inside the entries' CTest time-outs
# A start-up is waited for until the process says "ready" or ends; only a hang meets this ceiling,
# well before CTest's own time-out.
START_CEILING = 180

_slowness = 1.0


def patience():
    """The factor every ceiling is multiplied by: how much slower than idle processes start here."""
    return _slowness


def ceiling(seconds):
    """`seconds` on an idle machine, in seconds on this one now."""
    return seconds * patience()


def note_start(seconds, program):
    """Records that `program` (a path or a name in REFERENCE_START) took `seconds` to start:
    patience() follows the slowest start-up."""
    global _slowness
    reference = REFERENCE_START.get(os.path.basename(program), min(REFERENCE_START.values()))
    _slowness = min(MAX_PATIENCE, max(_slowness, seconds / reference))


def first_line(proc, lines, began, what):
    """The first line the process `proc` (a Popen) prints, taken from `lines` (a queue its reader
    fills), for a process started at `began` that prints a line once started: waited for until it
    comes or the process ends, START_CEILING at most. Its time goes to note_start()."""
    while time.monotonic() - began < START_CEILING:
        try:
            line = lines.get(timeout=0.2)
        except queue.Empty:
            if proc.poll() is not None and lines.empty():
                raise TestFailure(f"{what} ended ({proc.returncode}) before printing its first line")
            continue
        note_start(time.monotonic() - began, proc.args[0])
        return line
    raise TestFailure(f"{what} printed nothing within {START_CEILING} s")


def _within(base, waited):
    """How a missed ceiling is reported: the time waited and the idle figure it came from."""
    if waited == base:
        return f"{waited:.0f} s"
    return f"{waited:.0f} s ({base} s idle, patience {waited / base:.1f})"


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
        self.started = time.monotonic()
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

    def wait_for(self, predicate, timeout, what, since=None, scaled=True):
        """The first event from index `since` (default: the last wait's end) matching `predicate`,
        within `timeout` seconds of an idle machine (times patience(); as given when not `scaled`).
        Ends at once when the process ends its output."""
        base = timeout
        timeout = ceiling(base) if scaled else base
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
                raise TestFailure(f"{self.name}: no {what} within {_within(base, timeout)}; last events:\n  {tail}")
            self._drain(min(remaining, 0.2))

    def wait_ready(self):
        """The process's "ready" event. Its start-up time sets patience() for the rest of the test;
        the wait ends early only when the process ends, else at START_CEILING (a hang)."""
        ready = self.wait_for(lambda e: e["event"] == "ready", START_CEILING, "ready", scaled=False)
        took = ready["_at"] - self.started
        note_start(took, self.proc.args[0])
        step(f"{self.name} ready in {took:.1f} s (patience {patience():.1f})")
        return ready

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
        """Asks the process to quit (kills it after 10 s of an idle machine); its exit status, 0 when
        all went well."""
        if self.proc.poll() is None:
            try:
                self.send({"cmd": "quit"})
            except (TestFailure, BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout=ceiling(10))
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
    return sim, sim.wait_ready()


def nearby_ids(event):
    return {e["id"]: e for e in event.get("entries", [])}


WAIT = 40  # seconds for anything that crosses the mesh, on an idle machine (times patience())


def step(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def until(check, what, timeout=WAIT):
    """Calls `check` until it gives something true, within `timeout` seconds of an idle machine
    (times patience()); returns that."""
    waited = ceiling(timeout)
    deadline = time.monotonic() + waited
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure(f"no {what} within {_within(timeout, waited)}")
        time.sleep(0.3)


def ok(proc, command, timeout=10):
    """Sends `command` to a process that speaks JSON lines; its answer, which must be "ok"."""
    answer = proc.command(command, timeout=timeout)
    if answer["event"] != "ok":
        raise TestFailure(f"{proc.name}: {command} refused: {answer}")
    return answer


def start_desktop(world, procs, name, binary, position=(0, 0), args=(), env=None):
    """Places the central `name` in the world (unless `position` is None: placed already) and starts a
    desktop (the probe or messenger_cli) on the simulated radio with its own data folder; waits for its
    "ready" line. The process and its id. `env` adds to (or overrides) the radio's variables."""
    if position is not None:
        world.central(name, x=position[0], y=position[1])
    full_env = {"KORVANE_SIM_DIR": world.path, "KORVANE_SIM_NAME": name}
    full_env.update(env or {})
    proc = Proc(name, [binary, "--data", os.path.join(world.path, "data-" + name), *args], env=full_env,
                log_dir=world.path)
    procs.append(proc)
    ready = proc.wait_ready()
    return proc, ready["id"]


def start_messenger(world, procs, cli_bin, name, position, label, env=None):
    """A messenger_cli desktop with a profile named `label`; the process and its id."""
    proc, own_id = start_desktop(world, procs, name, cli_bin, position, env=env)
    me = {"name": label, "emoji": "x", "color": 2, "status": "", "gender": "", "interests": [], "visible": True}
    answer = proc.command({"cmd": "set_profile", "me": me})
    if answer["event"] != "ok":
        raise TestFailure(f"{name} refused its profile: {answer}")
    return proc, own_id


def wait_nearby(proc, peers, timeout, what, since=None, where=lambda near: True):
    """The first "nearby" event listing every id of `peers` and passing `where` (given the list by id)."""
    return proc.wait_for(lambda e: e["event"] == "nearby" and all(p in nearby_ids(e) for p in peers)
                         and where(nearby_ids(e)), timeout, what, since=since)


def wait_delivery(proc, source, timeout, what, since=None):
    """The first "delivered" event from the peer `source`."""
    return proc.wait_for(lambda e: e["event"] == "delivered" and e["source"] == source, timeout, what, since=since)


def offer_file(world, desk, convo, data, name):
    """Writes `data` to `name` in the world and has the desktop send it to `convo`; its answer."""
    path = os.path.join(world.path, name)
    with open(path, "wb") as f:
        f.write(data)
    return desk.command({"cmd": "send_file", "convo": convo, "path": path}, timeout=60)


def seal_from_phone(sim, phone, to, text, timeout=30):
    """Asks a phone to seal for `to`, retrying while its card has not reached the phone yet."""
    deadline = time.monotonic() + ceiling(timeout)
    while True:
        answer = sim.command({"cmd": "seal", "phone": phone, "to": to, "text": text})
        if answer["event"] == "ok":
            return answer
        if time.monotonic() > deadline:
            raise TestFailure(f"{phone} could not seal for {to}: {answer}")
        time.sleep(0.3)


def send_from_probe(probe, to, text, timeout=30):
    """Seals and sends from a desktop, retrying while the peer's card has not arrived yet."""
    deadline = time.monotonic() + ceiling(timeout)
    while True:
        mark = probe.mark()
        probe.send({"cmd": "send", "to": to, "text": text, "flood": True})
        event = probe.wait_for(lambda e: e["event"] in ("sent", "error"), 10, "send answer", since=mark)
        if event["event"] == "sent":
            return event
        if time.monotonic() > deadline:
            raise TestFailure(f"{probe.name} could not send to {to}: {event}")
        time.sleep(0.3)


def proximity_label(person):
    """The label a nearby person should carry: hops beyond one, else the signal's band."""
    if person["hops"] >= 2:
        return f"{person['hops']} hops away"
    rssi = person["rssi"]
    if rssi is None:
        return "Nearby"
    if rssi >= -55:
        return "Right here"
    if rssi >= -67:
        return "Very close"
    if rssi >= -78:
        return "Nearby"
    return "A bit further"
