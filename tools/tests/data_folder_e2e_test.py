#!/usr/bin/env python3
"""A desktop's data folder shared with other processes, with real processes on the simulated radio.

readers: desktop D (a messenger_cli) receives texts from phone A while this script opens D's
  database read-only over and over (Python's sqlite3, SQLite's own file system, as a backup tool or
  a look with the sqlite3 shell would): 20 opens a second until at least OPENS opens and every text
  are through. D stays up, answers, and holds every text exactly once.
second: a second desktop started on D's data folder ends by itself with a status other than 0 and
  a sentence naming the folder, while D goes on answering; once D is killed with SIGKILL (its lock
  file left behind), a start on the folder works.

The waits are ceilings that only keep a hang from hanging the test; the script runs on counts.

usage: data_folder_e2e_test.py PHONE_SIM MESSENGER_CLI [readers|second]
"""

import fcntl
import json
import os
import signal
import sqlite3
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, Proc, TestFailure, World, ceiling, run_test, seal_from_phone, start_phone_sim,  # noqa: E402
                    step, until)

TEXTS = 60
OPENS = 1200  # a minute of opens at 20 a second

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}, "responder": False},
    "phones": [{"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann"}}],
    "links": [],
}


def start_desktop_at(world, procs, cli_bin, name, data):
    """A messenger_cli desktop named `name` with a profile, on the data folder `data`: the process
    and its id."""
    world.central(name, x=0, y=0)
    proc = Proc(name, [cli_bin, "--data", data], env={"KORVANE_SIM_DIR": world.path, "KORVANE_SIM_NAME": name},
                log_dir=world.path)
    procs.append(proc)
    own_id = proc.wait_ready()["id"]
    me = {"name": "Desk", "emoji": "x", "color": 2, "status": "", "gender": "", "interests": [], "visible": True}
    answer = proc.command({"cmd": "set_profile", "me": me})
    if answer["event"] != "ok":
        raise TestFailure(f"{name} refused its profile: {answer}")
    return proc, own_id


def stored(desk, convo):
    """How often each message id is among the conversation's rows."""
    counts = {}
    for row in desk.command({"cmd": "messages", "convo": convo}, timeout=WAIT)["messages"]:
        counts[row["id"]] = counts.get(row["id"], 0) + 1
    return counts


def index_holder(database):
    """The process holding a lock on the byte of the WAL index by which SQLite tells a newcomer that
    the index is live (offset 128 of the "-shm" file), or None."""
    fd = os.open(database + "-shm", os.O_RDONLY)
    try:
        probe = struct.pack("@hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 128, 1, 0)
        kind, _, _, _, pid = struct.unpack("@hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, probe))
    finally:
        os.close(fd)
    return None if kind == fcntl.F_UNLCK else pid


def outside_counts(database, ids):
    """How often each of `ids` is among the messages, as a new reader of the database sees them."""
    db = sqlite3.connect("file:" + database + "?mode=ro", uri=True, timeout=10)
    try:
        rows = db.execute("SELECT id FROM messages").fetchall()
    finally:
        db.close()
    counts = {}
    for (message_id,) in rows:
        if message_id in ids:
            counts[message_id] = counts.get(message_id, 0) + 1
    return counts


class Reader(threading.Thread):
    """Opens the database read-only, reads a count and closes it, 20 times a second until told to
    stop; keeps the first error."""

    def __init__(self, database):
        super().__init__(daemon=True)
        self.uri = "file:" + database + "?mode=ro"
        self.opens = 0
        self.error = None
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                db = sqlite3.connect(self.uri, uri=True, timeout=10)
                try:
                    db.execute("SELECT count(*) FROM messages").fetchone()
                finally:
                    db.close()
                self.opens += 1
            except sqlite3.Error as error:
                if "locked" not in str(error) and "busy" not in str(error):
                    self.error = self.error or f"open {self.opens + 1}: {error}"
            self.stopping.wait(0.05)


def readers(phone_sim_bin, cli_bin, world, procs):
    sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
    phone = ready["phones"][0]["id"]
    data = os.path.join(world.path, "data-D")
    desk, desk_id = start_desktop_at(world, procs, cli_bin, "D", data)
    until(lambda: desk.command({"cmd": "peer", "id": phone})["peer"], "the phone's card at D")

    database = os.path.join(data, "korvane.db")
    if index_holder(database) != desk.proc.pid:
        raise TestFailure(f"D's index does not look live to others: held by {index_holder(database)}")
    step(f"a reader opens D's database 20 times a second while A sends {TEXTS} texts among the opens")
    reader = Reader(database)
    reader.start()
    try:
        now = int(time.time() * 1000)
        ids = []
        for i in range(TEXTS):
            # Spread over the opens: one text for every OPENS / TEXTS of them.
            until(lambda: reader.opens >= i * OPENS // TEXTS or reader.error or desk.proc.poll() is not None,
                  f"{i * OPENS // TEXTS} opens", timeout=OPENS / 20 * 3)
            payload = {"k": "text", "id": f"{now + i:020x}", "ts": now + i, "b": f"text {i}"}
            ids.append(payload["id"])
            seal_from_phone(sim, "A", desk_id, json.dumps(payload))
            if desk.proc.poll() is not None:
                raise TestFailure(f"D ended ({desk.proc.returncode}) after {reader.opens} opens")
        until(lambda: all(i in stored(desk, phone) for i in ids), "every text stored at D")
        step(f"every text stored after {reader.opens} opens; opening on to {OPENS}")
        until(lambda: reader.opens >= OPENS or desk.proc.poll() is not None, f"{OPENS} opens",
              timeout=OPENS / 20 * 3)
    finally:
        reader.stopping.set()
        reader.join()
    if desk.proc.poll() is not None:
        raise TestFailure(f"D ended ({desk.proc.returncode}) after {reader.opens} opens")
    if reader.error:
        raise TestFailure(f"the reader failed: {reader.error}")
    rows = stored(desk, phone)
    if any(rows.get(i) != 1 for i in ids):
        raise TestFailure(f"not every text stored exactly once: { {i: rows.get(i) for i in ids if rows.get(i) != 1} }")
    outside = outside_counts(database, set(ids))
    if any(outside.get(i) != 1 for i in ids):
        raise TestFailure(f"a new reader does not see every text once: { {i: outside.get(i) for i in ids} }")
    if index_holder(database) != desk.proc.pid:
        raise TestFailure(f"D's index no longer looks live to others: held by {index_holder(database)}")
    step(f"D answers after {reader.opens} opens, every text stored once, as a new reader sees too")


def second(phone_sim_bin, cli_bin, world, procs):
    start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
    data = os.path.join(world.path, "data-D")
    desk, desk_id = start_desktop_at(world, procs, cli_bin, "D", data)

    step("a second start on D's data folder ends by itself")
    world.central("E", x=0, y=1)
    env = dict(os.environ, KORVANE_SIM_DIR=world.path, KORVANE_SIM_NAME="E")
    try:
        done = subprocess.run([cli_bin, "--data", data], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=ceiling(30))
    except subprocess.TimeoutExpired:
        raise TestFailure("the second start on the same data folder did not end")
    if done.returncode == 0:
        raise TestFailure(f"the second start ended with status 0: {done.stdout} {done.stderr}")
    if "already running" not in done.stderr or data not in done.stderr:
        raise TestFailure(f"the second start did not say why, naming the folder: {done.stderr!r}")
    if '"ready"' in done.stdout:
        raise TestFailure(f"the second start got ready: {done.stdout}")
    step(f"it said: {done.stderr.strip()}")
    answer = desk.command({"cmd": "nearby"})
    if answer["event"] != "ok":
        raise TestFailure(f"D does not answer after the second start: {answer}")

    step("D killed with SIGKILL: a start on the folder works")
    desk.proc.send_signal(signal.SIGKILL)
    desk.proc.wait(timeout=ceiling(30))
    procs.remove(desk)
    desk.stderr.close()
    if not os.path.exists(os.path.join(data, "korvane.lock")):
        raise TestFailure("no lock file left behind to try the start against")
    again, again_id = start_desktop_at(world, procs, cli_bin, "D2", data)
    if again_id != desk_id:
        raise TestFailure(f"the start after the kill has another identity: {again_id} for {desk_id}")
    if again.command({"cmd": "nearby"})["event"] != "ok":
        raise TestFailure("the start after the kill does not answer")


def main():
    phone_sim_bin, cli_bin, part = sys.argv[1], sys.argv[2], sys.argv[3]
    world = World()
    procs = []
    body = {"readers": readers, "second": second}[part]
    return run_test(lambda: body(phone_sim_bin, cli_bin, world, procs), procs, world)


if __name__ == "__main__":
    sys.exit(main())
