#!/usr/bin/env python3
""""Erase everything" killed part-way, with the korvane binary on loopback and the simulated radio.

Each round fills a data folder (a profile, thousands of messages, a peer, the game and board files,
hundreds of media files with their messages and a copy opened elsewhere), starts korvane on it, asks for `wipe` and
sends SIGKILL a while after the request went out: a few milliseconds in most rounds, longer in some,
at random (the seed is printed). Right after the kill the folder is either untouched with the old
identity, or carries the wipe's marker, or is erased with the old identity gone: never erased in part
without the marker. Then korvane starts on it again and comes up either as before (the kill came
before the wipe began: same id, everything kept) or with a new id and nothing of the old data:
no profile, no messages, no peers, no game, board or media files, no marker.

The delays only choose where the kill lands; no check depends on how long anything takes, and the
waits are generous limits that keep a hung program from hanging the test.

usage: wipe_crash_e2e_test.py PHONE_SIM KORVANE
"""

import http.client
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import TestFailure, World, ceiling, first_line, start_phone_sim, step  # noqa: E402

WAIT = 60  # seconds on an idle machine: ceiling(WAIT) on this one
MESSAGES = 3000
MEDIA_FILES = 400
GAME_FILES = ["games.json", "table-games.json", "imposter.json", "solo-games.json"]
MARKER = "wipe-pending"
PEER = "00000000000000b1"
TOPOLOGY = {"defaults": {"faults": {"rate": "unlimited"}},
            "phones": [{"name": "A", "x": 4000, "y": 4000, "profile": {"name": "Ann"}}], "links": []}


def check(condition, text):
    if not condition:
        raise TestFailure(text)


class Desk:
    """One korvane process in loopback mode, logged in as the page would be."""

    def __init__(self, korvane, env, log):
        began = time.monotonic()
        self.proc = subprocess.Popen([korvane, "--http", "127.0.0.1:0", "--radio", "sim"], env=env,
                                     stdout=subprocess.PIPE, stderr=log, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.proc.stdout], daemon=True).start()
        try:
            line = first_line(self.proc, self.lines, began, "korvane")
        except TestFailure:
            self.proc.kill()
            raise
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?k=([0-9a-f]{64})\n", line)
        check(match, f"unexpected address line {line!r}")
        self.port, self.token = int(match[1]), match[2]
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=ceiling(30))
        conn.request("GET", f"/?k={self.token}", headers={"Host": f"127.0.0.1:{self.port}"})
        response = conn.getresponse()
        response.read()
        conn.close()
        self.cookie = response.getheader("Set-Cookie", "").split(";")[0]
        check(self.cookie, "no session cookie")

    def restarted(self):
        """Waits for the address the program prints again once it has started anew (same port and
        token)."""
        try:
            line = self.lines.get(timeout=ceiling(WAIT))
        except queue.Empty:
            raise TestFailure("the program did not start again")
        check(line == f"http://127.0.0.1:{self.port}/?k={self.token}\n", f"after the restart: {line!r}")

    def headers(self, body):
        return {"Host": f"127.0.0.1:{self.port}", "Cookie": self.cookie, "X-Korvane-Token": self.token,
                "Origin": f"http://127.0.0.1:{self.port}", "Content-Type": "application/json",
                "Content-Length": str(len(body))}

    def call(self, cmd, args=None):
        body = json.dumps(args or {})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=ceiling(30))
        conn.request("POST", f"/_shell/invoke/{cmd}", body, self.headers(body))
        response = conn.getresponse()
        data = response.read()
        conn.close()
        check(response.status == 200, f"{cmd}: {response.status} {data!r}")
        return json.loads(data)

    def send_without_waiting(self, cmd):
        """Sends the call and returns at once; the open socket (never answered: the program
        restarts or is killed) is returned to be closed later."""
        body = "{}"
        request = f"POST /_shell/invoke/{cmd} HTTP/1.1\r\n"
        request += "".join(f"{k}: {v}\r\n" for k, v in self.headers(body).items()) + "\r\n" + body
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=ceiling(30))
        sock.sendall(request.encode())
        return sock

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=ceiling(WAIT))
        check(status == 0, f"korvane ended with status {status}")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=ceiling(WAIT))


def fill(data):
    """The data to be erased: rows straight into the database (the program is not running), and
    the files beside it."""
    db = sqlite3.connect(os.path.join(data, "korvane.db"))
    db.execute("INSERT INTO peers(id, name, emoji, color, status, pub, card, first_seen, last_seen) "
               "VALUES (?, 'Bo', 'b', 2, '', x'01', x'', 1, 1)", (PEER,))
    body = "secret-" + "x" * 1000
    db.executemany("INSERT INTO messages(id, convo, sender, kind, body, ts, status, mine) "
                   "VALUES (?, ?, ?, 'text', ?, ?, 10, 0)",
                   ((f"m{i}", PEER, PEER, body, i) for i in range(MESSAGES)))
    # The media files belong to messages, or the media upkeep would sweep them away.
    db.executemany("INSERT INTO messages(id, convo, sender, kind, body, ts, status, mine) "
                   "VALUES (?, ?, ?, 'file', '{}', ?, 10, 0)",
                   ((f"file{i:06d}", PEER, PEER, MESSAGES + i) for i in range(MEDIA_FILES)))
    db.commit()
    db.close()
    for name in GAME_FILES + ["board.json"]:
        with open(os.path.join(data, name), "w") as f:
            f.write("{}")
    media = os.path.join(data, "media")
    os.makedirs(os.path.join(media, ".open", "file000000"), exist_ok=True)
    for i in range(MEDIA_FILES):
        with open(os.path.join(media, f"file{i:06d}"), "wb") as f:
            f.write(b"m" * 4096)
    with open(os.path.join(media, ".open", "file000000", "copy.pdf"), "wb") as f:
        f.write(b"pdf")


def identity(data):
    try:
        with open(os.path.join(data, "identity.key")) as f:
            return f.read()
    except FileNotFoundError:
        return None


def on_disk(data):
    """What the folder holds of the filled data: counts of rows and files, and the profile."""
    path = os.path.join(data, "korvane.db")
    messages = peers = 0
    me = None
    if os.path.exists(path):
        db = sqlite3.connect(path, timeout=ceiling(30))
        messages = db.execute("SELECT COUNT(*) FROM messages").fetchone()[0]
        peers = db.execute("SELECT COUNT(*) FROM peers").fetchone()[0]
        row = db.execute("SELECT value FROM prefs WHERE key='me'").fetchone()
        me = json.loads(row[0])["name"] if row else None
        db.close()
    media = os.path.join(data, "media")
    files = [n for n in os.listdir(media) if n.startswith("file")] if os.path.isdir(media) else []
    return {"messages": messages, "peers": peers, "me": me,
            "games": sum(os.path.exists(os.path.join(data, n)) for n in GAME_FILES + ["board.json"]),
            "media": len(files), "opened": os.path.exists(os.path.join(media, ".open", "file000000", "copy.pdf"))}


KEPT = {"messages": MESSAGES + MEDIA_FILES, "peers": 1, "me": "Ada", "games": 5, "media": MEDIA_FILES, "opened": True}
ERASED = {"messages": 0, "peers": 0, "me": None, "games": 0, "media": 0, "opened": False}


def main():
    phone_sim, korvane = sys.argv[1], sys.argv[2]
    seed = int(os.environ.get("KORVANE_TEST_SEED", time.time_ns() % 1_000_000))
    print(f"seed {seed} (KORVANE_TEST_SEED repeats it)", flush=True)
    rng = random.Random(seed)
    world = World()
    procs = []
    desks = []
    status = 0
    log = open(os.path.join(world.path, "korvane.stderr"), "w")
    try:
        start_phone_sim(world, phone_sim, TOPOLOGY, procs)
        world.central("desk", x=0, y=0)
        env = dict(os.environ, KORVANE_SIM_DIR=world.path, KORVANE_SIM_NAME="desk", XDG_RUNTIME_DIR=world.path)
        for name in ("KORVANE_RADIO", "KORVANE_LOOPBACK", "KORVANE_PRIVATE_WORLD"):
            env.pop(name, None)

        def start(data):
            desk = Desk(korvane, dict(env, KORVANE_DATA_DIR=data), log)
            desks.append(desk)
            return desk

        step("a data folder with a profile, copied for each round and filled")
        template = os.path.join(world.path, "template")
        desk = start(template)
        desk.call("set_profile", {"me": {"name": "Ada", "emoji": "x", "color": 2, "status": "", "gender": "",
                                         "interests": [], "visible": True}})
        desk.stop()

        def filled(name):
            data = os.path.join(world.path, name)
            shutil.copytree(template, data)
            fill(data)
            check(on_disk(data) == KEPT, f"filled: {on_disk(data)}")
            return data

        step("a wipe left to finish: the program starts again on its own with a new id and nothing old")
        data = filled("data-whole")
        old = identity(data)
        desk = start(data)
        old_id = desk.call("snapshot")["id"]
        sock = desk.send_without_waiting("wipe")
        # How long the marker stands tells the rounds below over which span to spread their kills.
        began = time.monotonic()
        seen = None
        while time.monotonic() - began < ceiling(WAIT) and identity(data) == old:
            if seen is None and os.path.isfile(os.path.join(data, MARKER)):
                seen = time.monotonic()
            time.sleep(0.0005)
        span = max(time.monotonic() - began, 0.02)
        desk.restarted()
        sock.close()
        snapshot = desk.call("snapshot")
        desk.stop()
        check(snapshot["id"] != old_id and snapshot["me"]["name"] == "", f"after the restart: {snapshot['me']}")
        check(on_disk(data) == ERASED and identity(data) != old, f"after the restart: {on_disk(data)}")
        check(not os.path.exists(os.path.join(data, MARKER)), "the marker is still there")
        print(f"the wipe's identity step came {span * 1000:.0f} ms after the request "
              f"(marker {'seen' if seen else 'not seen'})", flush=True)

        # Mostly a few milliseconds after the request, as the fault was first seen; the rest spread
        # over the whole wipe.
        delays = [rng.uniform(0.002, 0.010) for _ in range(3)] + [rng.uniform(0.0, span * 1.2) for _ in range(5)]
        outcomes = []
        for round_number, delay in enumerate(delays):
            step(f"round {round_number}: kill {delay * 1000:.1f} ms after the wipe is asked for")
            data = filled(f"data-{round_number}")
            old = identity(data)
            desk = start(data)
            old_id = desk.call("snapshot")["id"]
            sock = desk.send_without_waiting("wipe")
            time.sleep(delay)
            desk.kill()
            sock.close()

            # Right after the kill: never erased in part without the marker, never the old identity
            # once anything is gone.
            after_kill = on_disk(data)
            marked = os.path.isfile(os.path.join(data, MARKER))
            if not marked:
                check((after_kill == KEPT and identity(data) == old) or
                      (after_kill == ERASED and identity(data) != old),
                      f"no marker, old identity {identity(data) == old}, left {after_kill}")

            desk = start(data)
            snapshot = desk.call("snapshot")
            desk.stop()
            now = on_disk(data)
            check(not os.path.exists(os.path.join(data, MARKER)), "the marker is still there")
            if snapshot["id"] == old_id:
                check(not marked and now == KEPT and identity(data) == old,
                      f"the old id {old_id} after an erase began: marker {marked}, left {now}")
                outcomes.append("before the wipe")
            else:
                check(now == ERASED, f"a new id with old data left: {now}")
                check(identity(data) != old, "identity.key still holds the old identity")
                check(snapshot["me"]["name"] == "" and not snapshot.get("chats"), f"snapshot {snapshot['me']}")
                outcomes.append("in the wipe, finished at the next start" if marked else "after the wipe")
            step(f"  killed {outcomes[-1]}")
        print("where the kills landed: " + ", ".join(f"{outcomes.count(o)} {o}" for o in sorted(set(outcomes))),
              flush=True)
        print("passed", flush=True)
    except (TestFailure, AssertionError, OSError, subprocess.TimeoutExpired) as failure:
        print(f"FAILED: {failure}", flush=True)
        status = 1
    finally:
        for desk in desks:
            if desk.proc.poll() is None:
                desk.proc.kill()
                desk.proc.wait(timeout=ceiling(WAIT))
        for proc in reversed(procs):
            proc.stop()
        log.close()
        if status:
            with open(os.path.join(world.path, "korvane.stderr")) as f:
                print("--- korvane stderr ---\n" + f.read()[-4000:], flush=True)
        world.remove()
    return status


if __name__ == "__main__":
    sys.exit(main())
