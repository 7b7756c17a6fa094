#!/usr/bin/env python3
"""The korvane window under xvfb-run, on a private simulated world of its own.

korvane --radio sim --snapshot PNG opens the window on the embedded page, runs set-up from the
loop, saves the view's snapshot once the page has loaded and closes. It must end with status 0,
write a 1120 x 760 PNG, fold the database back (no korvane.db-wal) and leave no phone_sim and no
world folder behind. The PNG is kept for people to look at.

The same program built around a fixture page (KORVANE_FIXTURE) then shows, through the title the
page writes: an inline and a task command answer, an unknown one fails with a text, "changed"
arrives, a remote image raises a policy violation, and a file:// navigation is refused.

Then files dragged onto the fixture's window from another X client (hosts_drag_driver.py): the page
hears drag-enter, drag-over and drag-drop with the paths for a drop, drag-leave for a drag taken
away, and the view stays on the page. The driver then closes the window (WM_DELETE_WINDOW): status
0, no korvane.db-wal, and the page's set_pref is in the database.

Then the window ended by SIGTERM while open: status 0, the database folded back, no phone_sim.

Last, the fixture's page asks for "Erase everything" (its profile is named so): the window starts
again in the same process, and the WebKit processes of the window before are collected (no
zombie children stay), then SIGTERM ends it with status 0.

And a second start on the data folder of a running korvane (hosts_refusal_driver.py, with an
accessibility bus): it maps no window but a dialog, whose text is "Korvane is already running on
the data folder <path>" and which it shows while still running; closed, the program ends with
status 1, the sentence on standard error too, and the first goes on.

usage: hosts_window_test.py PHONE_SIM KORVANE OUT_PNG KORVANE_FIXTURE
"""

import contextlib
import json
import os
import queue
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time


def zombie_children(pid):
    """The pids of `pid`'s children that ended and were not collected."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and fields[1] == str(pid) and fields[0] == "Z":
            found.append(int(entry))
    return found


def wipe_in_the_window(fixture, env, data, failures):
    """The fixture page wipes once; the restarted window must leave no zombie behind."""
    with contextlib.closing(sqlite3.connect(os.path.join(data, "korvane.db"))) as db:
        me = {"name": "Wipe me", "emoji": "x", "color": 1, "status": "", "gender": "", "interests": [],
              "visible": True}
        db.execute("INSERT INTO prefs(key, value) VALUES('me', ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                   (json.dumps(me),))
        db.commit()
    xvfb = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", fixture, "--radio", "sim",
                             "--test-hooks"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    titles = queue.Queue()
    threading.Thread(target=lambda: [titles.put(l.rstrip("\n")) for l in xvfb.stdout if l.startswith("title: ")],
                     daemon=True).start()
    pid = None
    try:
        # Each load of the page shows its own title first: the page of the window before the wipe,
        # then that of the window after it, which (on a profile with no name now) runs the usual
        # checks and reports the snapshot.
        deadline = time.monotonic() + 120
        loads = 0
        restarted = False
        while time.monotonic() < deadline and not restarted:
            try:
                line = titles.get(timeout=1)
            except queue.Empty:
                continue
            if line == "title: fixture":
                loads += 1
                continue
            try:
                found = json.loads(line[len("title: "):])
            except ValueError:
                continue
            restarted = loads >= 2 and found.get("snapshot") == "string"
        # The process keeps its pid over the restart; its name is now that of /proc/self/exe.
        found = subprocess.run(["pgrep", "-P", str(xvfb.pid), "-f", fixture], capture_output=True,
                               text=True).stdout.split()
        pid = int(found[0]) if found else None
        if not restarted or pid is None:
            failures.append(f"wipe in the window: {loads} page load(s), came back {restarted}, pid {pid}")
            return
        # What the window before had started ends with the exec; none of it may stay a zombie.
        deadline = time.monotonic() + 60
        while zombie_children(pid) and time.monotonic() < deadline:
            time.sleep(0.2)
        if zombie_children(pid):
            failures.append(f"wipe in the window: zombie children {zombie_children(pid)}")
        os.kill(pid, 15)
        if xvfb.wait(timeout=120) != 0:
            failures.append(f"wipe in the window: exit status {xvfb.returncode}")
        with contextlib.closing(sqlite3.connect(os.path.join(data, "korvane.db"))) as db:
            if db.execute("SELECT value FROM prefs WHERE key = 'me'").fetchone():
                failures.append("wipe in the window: the profile was kept")
    finally:
        if xvfb.poll() is None:
            if pid:
                os.kill(pid, 9)
            xvfb.kill()
            xvfb.wait()


def second_start_in_the_window(korvane, env, root, failures):
    """A start on the folder of a running korvane shows only the dialog that says why."""
    data = os.path.join(root, "data-shared")
    env = dict(env, KORVANE_DATA_DIR=data)
    sentence = "Korvane is already running on the data folder " + data
    # The first serves a browser: it holds the folder once it has printed its address.
    first = subprocess.Popen([korvane, "--http", "127.0.0.1:0", "--radio", "sim"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    try:
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(first.stdout.readline()), daemon=True).start()
        try:
            address = lines.get(timeout=240)
        except queue.Empty:
            address = ""
        if not address.startswith("http://"):
            failures.append(f"second start: the first did not start ({address!r}, status {first.poll()})")
            return
        driver = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts_refusal_driver.py")
        run = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "dbus-run-session", "--",
                              "/usr/bin/python3", driver, korvane, sentence], env=env, capture_output=True, text=True,
                             timeout=600)
        lines = run.stdout.strip().splitlines()
        try:
            seen = json.loads(lines[-1]) if lines else {}
        except ValueError:
            seen = {}
        print(f"second start: {dict(seen, stderr=None)}")
        if not seen:
            failures.append(f"second start: the driver said nothing ({run.stderr[-2000:]!r})")
            return
        if seen.get("windows") != ["dialog"]:
            failures.append(f"second start: windows mapped {seen.get('windows')!r}, expected only the dialog")
        if not seen.get("shown") or not seen.get("running_when_closed"):
            failures.append(f"second start: no dialog saying {sentence!r} while it ran")
        if seen.get("status") != 1:
            failures.append(f"second start: exit status {seen.get('status')!r}")
        if sentence not in (seen.get("stderr") or ""):
            failures.append(f"second start: said {seen.get('stderr')!r} on standard error")
        if first.poll() is not None:
            failures.append(f"second start: the first ended ({first.returncode})")
    finally:
        if first.poll() is None:
            first.terminate()
        try:
            first.wait(timeout=120)
        except subprocess.TimeoutExpired:
            first.kill()
            first.wait()


def main():
    phone_sim, korvane, out_png, fixture = sys.argv[1:5]
    if not shutil.which("xvfb-run"):
        print("xvfb-run is missing")
        return 77
    os.makedirs(os.path.dirname(os.path.abspath(out_png)), exist_ok=True)
    if os.path.exists(out_png):
        os.remove(out_png)
    root = tempfile.mkdtemp(prefix="korvane-window-")
    env = dict(os.environ, KORVANE_DATA_DIR=os.path.join(root, "data"), XDG_RUNTIME_DIR=root,
               KORVANE_PHONE_SIM=phone_sim, WEBKIT_DISABLE_COMPOSITING_MODE="1")
    for name in ("KORVANE_SIM_DIR", "KORVANE_RADIO", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    # WebKit's own processes are not ours to check for leaks.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    try:
        run = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", korvane, "--radio", "sim",
                              "--snapshot", out_png], env=env, capture_output=True, text=True, timeout=240)
        sys.stderr.write(run.stderr)
        failures = []
        if run.returncode != 0:
            failures.append(f"exit status {run.returncode}")
        if not os.path.exists(out_png):
            failures.append("no snapshot")
        else:
            with open(out_png, "rb") as f:
                header = f.read(24)
            width, height = struct.unpack(">II", header[16:24])
            if header[:8] != b"\x89PNG\r\n\x1a\n" or (width, height) != (1120, 760):
                failures.append(f"snapshot is not a 1120 x 760 PNG: {width} x {height}")
        data = os.path.join(root, "data")
        if not os.path.exists(os.path.join(data, "korvane.db")):
            failures.append("no database")
        if os.path.exists(os.path.join(data, "korvane.db-wal")):
            failures.append("korvane.db-wal left behind")
        left = subprocess.run(["pgrep", "-f", root], capture_output=True, text=True).stdout.split()
        if left:
            failures.append(f"processes left in the world: {left}")
        if any(d.startswith("korvane-world-") for d in os.listdir(root)):
            failures.append("the private world is left behind")
        fixture_png = os.path.join(root, "fixture.png")
        run = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", fixture, "--radio", "sim",
                              "--snapshot", fixture_png], env=env, capture_output=True, text=True, timeout=240)
        sys.stderr.write(run.stderr)
        titles = [l[len("title: "):] for l in run.stdout.splitlines() if l.startswith("title: ")]
        try:
            found = json.loads(titles[-1]) if titles else {}
        except ValueError:
            found = {}
        print(f"fixture page: {found}")
        expected = {
            "snapshot": "string",
            "about": {"version": "0.1.0", "os": "linux"},
            "inline": {"ok": None},
            "changed": True,
            "csp": "img-src",
            "stayed": "korvane:",
        }
        for key, value in expected.items():
            if found.get(key) != value:
                failures.append(f"fixture {key}: {found.get(key)!r}, expected {value!r}")
        if not isinstance(found.get("unknown"), str) or not found.get("unknown"):
            failures.append(f"an unknown command answered {found.get('unknown')!r}")
        if not isinstance(found.get("task"), dict) or not ({"ok", "error"} & set(found["task"])):
            failures.append(f"the task command answered {found.get('task')!r}")
        if run.returncode != 0:
            failures.append(f"fixture exit status {run.returncode}")
        # Files dragged from another X client onto the fixture's window, for real (XDND under the
        # X server's test pointer): dropped once, dragged away once.
        dropped = ["/tmp/korvane drop/photo one.JPG", "/tmp/korvane drop/caf\u00e9 #2.pdf"]
        run = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "/usr/bin/python3",
                              os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts_drag_driver.py"),
                              fixture] + dropped, env=env, capture_output=True, text=True, timeout=240)
        sys.stderr.write(run.stderr)
        lines = run.stdout.strip().splitlines()
        try:
            drag = json.loads(lines[-1]) if lines else {}
        except ValueError:
            drag = {}
        print(f"drag and drop: {drag}")
        seen = drag.get("found", {})
        if not drag.get("ready"):
            failures.append("drag: the fixture page did not get ready")
        if seen.get("drag") != ["drag-enter", "drag-over", "drag-drop", "drag-enter", "drag-over", "drag-leave"]:
            failures.append(f"drag: events {seen.get('drag')!r}")
        if seen.get("enterPaths") != dropped or seen.get("dropPaths") != dropped:
            failures.append(f"drag: paths {seen.get('enterPaths')!r} then {seen.get('dropPaths')!r}")
        if seen.get("dropAt") is not True:
            failures.append("drag: the drop carried no position")
        if seen.get("stayed") != "korvane:":
            failures.append("drag: the view left the page")
        # Closing the window ends the program as SIGTERM does: status 0, and what the page changed
        # (set_pref, send) is in the database, folded back.
        if drag.get("ended") != "closed" or drag.get("status") != 0:
            failures.append(f"drag: closing the window: {drag.get('ended')!r}, exit status {drag.get('status')!r}")
        if os.path.exists(os.path.join(data, "korvane.db-wal")):
            failures.append("korvane.db-wal left behind after closing the window")
        with contextlib.closing(sqlite3.connect(os.path.join(data, "korvane.db"))) as db:
            theme = db.execute("SELECT value FROM prefs WHERE key = 'theme'").fetchone()
        if not theme or "dark" not in theme[0]:
            failures.append(f"after closing the window: theme {theme!r}")
        xvfb = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", korvane, "--radio", "sim"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and pid is None:
            # korvane runs under xvfb-run's shell; it is up once its world has phones.
            found = subprocess.run(["pgrep", "-P", str(xvfb.pid), "-x", "korvane"], capture_output=True,
                                   text=True).stdout.split()
            if found and any(d.startswith("korvane-world-") for d in os.listdir(root)):
                pid = int(found[0])
            time.sleep(0.3)
        if pid is None:
            failures.append("the window did not start")
            xvfb.kill()
        else:
            time.sleep(3)  # the page is loaded and set-up has run
            os.kill(pid, 15)
            if xvfb.wait(timeout=120) != 0:
                failures.append(f"SIGTERM on the window: exit status {xvfb.returncode}")
            if os.path.exists(os.path.join(data, "korvane.db-wal")):
                failures.append("korvane.db-wal left behind after SIGTERM")
            if any(d.startswith("korvane-world-") for d in os.listdir(root)):
                failures.append("the private world is left behind after SIGTERM")
        wipe_in_the_window(fixture, env, data, failures)
        second_start_in_the_window(korvane, env, root, failures)
        for failure in failures:
            print(f"FAILED: {failure}")
        if not failures:
            print("hosts window: all checks passed")
        return 1 if failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
