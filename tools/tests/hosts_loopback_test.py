#!/usr/bin/env python3
"""The korvane binary's loopback host end to end, on a private simulated world of its own.

korvane --http 127.0.0.1:0 --radio sim starts phone_sim with four phones (one two hops away) and
prints the address with the launch's token. Over plain HTTP: requests without the session, with a
wrong token, with a foreign Host, and a set_pref from a foreign Origin are refused and change
nothing; a body over 1 MiB is refused; the token sets the port's session cookie, which reads but
cannot call (calls carry the token in X-Korvane-Token); no answer may be framed; index.html
carries the policy and loads the bridge first; the snapshot lists the phones; set_pref yields
"changed" on the event stream, and with ten event streams open a call is still answered. SIGTERM
right after a set_pref and a send then ends it with status 0, the database folded back (no
korvane.db-wal), no phone_sim left and its world removed; a second start finds the preference and
the message kept. The drag test route answers only with --test-hooks, and there delivers a drop to
the event stream as the window would; the dialog routes answer there what the test queued, in
order, then null. A second instance on another port refuses the first one's cookie and token, and
each takes its own cookie from a jar holding both. A non-loopback --http is refused at start.

usage: hosts_loopback_test.py PHONE_SIM KORVANE
"""

import http.client
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CSP = ("default-src 'self'; img-src 'self' data: kormedia: http://kormedia.localhost; "
       "media-src 'self' kormedia: http://kormedia.localhost; style-src 'self' 'unsafe-inline'; "
       "font-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
       "frame-ancestors 'none'")
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import START_CEILING, TestFailure, ceiling, first_line  # noqa: E402

WAIT = 60  # seconds on an idle machine: ceiling(WAIT) on this one


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def step(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


class Desk:
    """One korvane process in loopback mode."""

    def __init__(self, korvane, env, extra=()):
        began = time.monotonic()
        self.proc = subprocess.Popen([korvane, "--http", "127.0.0.1:0", "--radio", "sim", *extra], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in self.proc.stdout], daemon=True).start()
        threading.Thread(target=lambda: [sys.stderr.write("korvane: " + l) for l in self.proc.stderr],
                         daemon=True).start()
        try:
            line = first_line(self.proc, lines, began, "korvane")
        except TestFailure as failure:
            raise Failure(str(failure))
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?k=([0-9a-f]{64})\n", line)
        check(match, f"unexpected address line {line!r}")
        self.port, self.token = int(match[1]), match[2]
        self.cookie = None
        self.use_token = True

    def request(self, method, path, body=None, headers=None, host=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=ceiling(30))
        all_headers = {"Host": host or f"127.0.0.1:{self.port}"}
        if self.cookie:
            all_headers["Cookie"] = self.cookie
        if self.cookie and self.use_token:
            all_headers["X-Korvane-Token"] = self.token
        all_headers.update(headers or {})
        conn.request(method, path, body=body, headers=all_headers)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response.status, dict(response.getheaders()), data

    def call(self, cmd, args=None, headers=None):
        status, _, data = self.request("POST", f"/_shell/invoke/{cmd}", json.dumps(args or {}),
                                       {"Origin": f"http://127.0.0.1:{self.port}", **(headers or {})})
        if status != 200:
            raise Failure(f"{cmd}: {status} {data!r}")
        return json.loads(data)

    def login(self):
        """The printed address, as a browser opens it: the cookie for reading, the token for calls."""
        self.cookie = None
        status, headers, _ = self.request("GET", f"/?k={self.token}")
        check(status == 303 and headers.get("Location") == f"/#k={self.token}", f"token answered {status} {headers}")
        cookie = headers.get("Set-Cookie", "")
        check(cookie.startswith(f"korvane_{self.port}=") and self.token not in cookie, f"cookie {cookie!r}")
        check("HttpOnly" in cookie and "SameSite=Strict" in cookie, f"cookie {cookie!r}")
        self.cookie = cookie.split(";")[0]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=ceiling(WAIT))


def theme(desk):
    return desk.call("snapshot")["theme"]


def refusals(desk):
    step("refusals: no session, wrong token, foreign Host, foreign Origin, oversized body")
    desk.cookie = None
    check(desk.request("GET", "/")[0] == 403, "a request without the session was served")
    check(desk.request("GET", "/?k=" + "0" * 64)[0] == 403, "a wrong token was accepted")
    check(desk.request("POST", "/_shell/invoke/set_pref", '{"key":"theme","value":"dark"}')[0] == 403,
          "a call without the session ran")
    desk.login()
    before = theme(desk)
    desk.use_token = False
    status, headers, _ = desk.request("GET", "/")
    check(status == 200 and headers.get("X-Frame-Options") == "DENY", f"the page with the cookie: {status} {headers}")
    status, headers, _ = desk.request("POST", "/_shell/invoke/set_pref", '{"key":"theme","value":"dark"}',
                                      {"Origin": f"http://127.0.0.1:{desk.port}"})
    check(status == 403 and headers.get("X-Frame-Options") == "DENY", f"a call with the cookie alone got {status}")
    desk.use_token = True
    check(desk.request("GET", "/", host=f"evil.example:{desk.port}")[0] == 403, "a foreign Host was served")
    status = desk.request("POST", "/_shell/invoke/set_pref", '{"key":"theme","value":"dark"}',
                          {"Origin": "http://evil.example"})[0]
    check(status == 403, f"a foreign Origin got {status}")
    status = desk.request("POST", "/_shell/invoke/set_pref", "x" * (1024 * 1024 + 1))[0]
    check(status == 413, f"an oversized body got {status}")
    check(theme(desk) == before, "a refused call changed the preference")


def page(desk):
    step("the page: policy, bridge first, assets")
    status, headers, body = desk.request("GET", "/")
    check(status == 200 and headers.get("Content-Security-Policy") == CSP, f"index: {status} {headers}")
    text = body.decode()
    check(text.index('<script src="/_shell/bridge.js">') < text.index('<script src="app.js"'),
          "the bridge does not come first")
    status, headers, body = desk.request("GET", "/_shell/bridge.js")
    check(status == 200 and b"__KORVANE__" in body, "no bridge")
    status, headers, _ = desk.request("GET", "/assets/emoji/3.webp")
    check(status == 200 and headers.get("Content-Type") == "image/webp", f"webp: {status} {headers}")
    status, _, body = desk.request("POST", "/_shell/invoke/no_such", "{}",
                                   {"Origin": f"http://127.0.0.1:{desk.port}"})
    check(status == 404 and body, f"an unknown command answered {status}")
    status = desk.request("POST", "/_shell/drag/drop", '{"paths":["/tmp/a"]}',
                          {"Origin": f"http://127.0.0.1:{desk.port}"})[0]
    check(status == 404, f"the drag route answered {status} without --test-hooks")
    for path in ["/_shell/dialog/open", "/_shell/dialog/answer"]:
        status = desk.request("POST", path, '{"answer":"/tmp/a"}', {"Origin": f"http://127.0.0.1:{desk.port}"})[0]
        check(status == 404, f"{path} answered {status} without --test-hooks")


def wait_for_phones(desk):
    """The snapshot's nearby people by name, once the four phones are all there."""
    deadline = time.monotonic() + ceiling(WAIT)
    while True:
        nearby = {p.get("name"): p for p in desk.call("snapshot")["nearby"]}
        if {"Ada", "Ben", "Cleo", "Dev"} <= set(nearby):
            return nearby
        check(time.monotonic() < deadline, f"nearby: {sorted(nearby)}")
        time.sleep(0.5)


def next_event(seen, name):
    """The data line of the next event called `name` on the stream."""
    deadline = time.monotonic() + ceiling(WAIT)
    while True:
        kind, line = seen.get(timeout=ceiling(WAIT))
        if line == f"event: {name}":
            kind, line = seen.get(timeout=ceiling(WAIT))
            check(line.startswith("data: "), f"{name} without data: {line!r}")
            return line[len("data: "):]
        check(time.monotonic() < deadline, f"no {name} event")


def open_events(desk, settle=True):
    seen = queue.Queue()
    threading.Thread(target=events, args=(desk, seen), daemon=True).start()
    check(seen.get(timeout=ceiling(WAIT)) == ("status", 200), "the event stream was refused")
    if settle:
        time.sleep(0.5)  # the stream is open before anything is sent
    return seen


def drags(desk):
    step("the drag test route: a drop reaches the event stream; bad drags are refused")
    seen = open_events(desk)
    origin = {"Origin": f"http://127.0.0.1:{desk.port}"}
    drop = {"paths": ["/tmp/korvane drop/photo one.JPG", "/tmp/caf\u00e9.pdf"], "position": {"x": 300, "y": 200}}
    status = desk.request("POST", "/_shell/drag/drop", json.dumps(drop), origin)[0]
    check(status == 204, f"the drop answered {status}")
    check(json.loads(next_event(seen, "drag-drop")) == drop, "the drop's payload changed on the way")
    status = desk.request("POST", "/_shell/drag/leave", "", origin)[0]
    check(status == 204 and next_event(seen, "drag-leave") == "null", f"the leave answered {status}")
    for path, body, expected in [("/_shell/drag/drop", '{"paths":["relative"]}', 400),
                                 ("/_shell/drag/fly", "{}", 404)]:
        status, _, text = desk.request("POST", path, body, origin)
        check(status == expected and text, f"{path} {body} answered {status} {text!r}")
    status = desk.request("POST", "/_shell/drag/drop", json.dumps(drop), {"Origin": "http://evil.example"})[0]
    check(status == 403, f"a drop from a foreign Origin got {status}")


def dialogs(desk):
    step("the dialog test routes: queued answers come back in order, then null; bad answers refused")
    origin = {"Origin": f"http://127.0.0.1:{desk.port}"}
    answers = ["/tmp/korvane pick/photo.png", ["/tmp/a.pdf", "/tmp/b"], None]
    for answer in answers:
        status, _, text = desk.request("POST", "/_shell/dialog/answer", json.dumps({"answer": answer}), origin)
        check(status == 204, f"queueing {answer!r} answered {status} {text!r}")
    for kind, answer in zip(["open", "save", "open", "save"], answers + [None]):
        status, _, body = desk.request("POST", f"/_shell/dialog/{kind}", '{"title":"Send a photo"}', origin)
        check(status == 200 and json.loads(body) == answer, f"the {kind} dialog answered {status} {body!r}")
    status, _, text = desk.request("POST", "/_shell/dialog/answer", '{"answer":"relative"}', origin)
    check(status == 400 and text, f"a relative answer got {status} {text!r}")
    status = desk.request("POST", "/_shell/dialog/answer", '{"answer":null}', {"Origin": "http://evil.example"})[0]
    check(status == 403, f"an answer from a foreign Origin got {status}")
    status, _, body = desk.request("POST", "/_shell/dialog/open", "{}", origin)
    check(json.loads(body) is None, f"refused answers were queued: {body!r}")


def many_streams(desk):
    step("ten event streams open: a call is still answered, and the streams still deliver")
    streams = [open_events(desk, settle=False) for _ in range(10)]
    check(desk.call("set_pref", {"key": "theme", "value": "light"}) is None, "set_pref with ten streams open")
    for seen in streams:
        next_event(seen, "changed")


def two_instances(desk, other):
    step("a second instance refuses the first one's cookie and token; each keeps its own session")
    other.login()
    for headers in [{"Cookie": desk.cookie}, {"X-Korvane-Token": desk.token, "Cookie": desk.cookie}]:
        saved, other.cookie = other.cookie, None
        status = other.request("GET", "/", headers=headers)[0]
        other.cookie = saved
        check(status == 403, f"the second instance took the first one's {sorted(headers)}: {status}")
    # One browser's cookie jar holds both cookies; each instance takes only its own.
    jar = f"{desk.cookie}; {other.cookie}"
    for one in (desk, other):
        saved, one.cookie = one.cookie, None
        status = one.request("GET", "/app.js", headers={"Cookie": jar})[0]
        one.cookie = saved
        check(status == 200, f"port {one.port} refused a jar holding both cookies: {status}")
        check(one.call("snapshot")["id"], "a call after both sessions began")


def events(desk, seen):
    conn = http.client.HTTPConnection("127.0.0.1", desk.port, timeout=ceiling(WAIT))
    conn.request("GET", "/_shell/events", headers={"Host": f"127.0.0.1:{desk.port}", "Cookie": desk.cookie})
    response = conn.getresponse()
    seen.put(("status", response.status))
    while True:
        line = response.fp.readline()
        if not line:
            return
        seen.put(("line", line.decode().rstrip("\n")))


def main():
    phone_sim, korvane = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="korvane-hosts-")
    env = dict(os.environ, KORVANE_DATA_DIR=os.path.join(root, "data"), XDG_RUNTIME_DIR=root,
               KORVANE_PHONE_SIM=phone_sim)
    env.pop("KORVANE_SIM_DIR", None)
    env.pop("KORVANE_RADIO", None)
    desk = None
    try:
        step("a non-loopback --http is refused")
        refused = subprocess.run([korvane, "--http", "0.0.0.0:0"], env=env, capture_output=True, text=True,
                                 timeout=START_CEILING)
        check(refused.returncode != 0 and "0.0.0.0:0" in refused.stderr, f"0.0.0.0 accepted: {refused}")

        desk = Desk(korvane, env)
        worlds = [d for d in os.listdir(root) if d.startswith("korvane-world-")]
        check(len(worlds) == 1, f"worlds: {worlds}")
        refusals(desk)
        page(desk)

        step("set_profile, then the snapshot lists the four phones, one two hops away")
        me = {"name": "Desk", "emoji": "x", "color": 2, "status": "", "gender": "", "interests": [],
              "visible": True}
        check(desk.call("set_profile", {"me": me}) is None, "set_profile")
        nearby = wait_for_phones(desk)
        check(nearby["Dev"]["hops"] >= 2, f"Dev is {nearby['Dev']['hops']} hop(s) away")

        many_streams(desk)
        step("set_pref yields changed on the event stream")
        seen = open_events(desk)
        check(desk.call("set_pref", {"key": "theme", "value": "dark"}) is None, "set_pref")
        next_event(seen, "changed")
        sim_pids = subprocess.run(["pgrep", "-f", os.path.join(root, worlds[0])], capture_output=True,
                                  text=True).stdout.split()
        check(sim_pids, "no phone_sim in the private world")

        step("wipe restarts the same process on the same port and token with a new identity")
        old_id = desk.call("snapshot")["id"]
        try:
            desk.request("POST", "/_shell/invoke/wipe", "{}", {"Origin": f"http://127.0.0.1:{desk.port}"})
        except (ConnectionError, http.client.HTTPException, OSError):
            pass  # wipe does not answer: the process starts again
        deadline = time.monotonic() + ceiling(WAIT)
        while True:
            try:
                desk.login()
                new_id = desk.call("snapshot")["id"]
                break
            except (ConnectionError, http.client.HTTPException, OSError, Failure):
                check(time.monotonic() < deadline, "the restarted process did not come back")
                time.sleep(0.3)
        check(desk.proc.poll() is None, "the process ended instead of restarting")
        check(new_id != old_id, "wipe kept the identity")
        check(theme(desk) != "dark", "wipe kept the preference")
        check(desk.call("set_pref", {"key": "theme", "value": "dark"}) is None, "set_pref after wipe")
        check(subprocess.run(["pgrep", "-f", os.path.join(root, worlds[0])], capture_output=True,
                             text=True).stdout.split() == sim_pids, "the private world changed over the restart")

        step("SIGTERM right after a send: status 0, no write-ahead log, no phone_sim, no world")
        check(desk.call("set_profile", {"me": me}) is None, "set_profile after wipe")
        ada = wait_for_phones(desk)["Ada"]["id"]
        desk.call("send", {"convo": ada, "kind": "text", "body": "kept over a shutdown"})
        check(desk.stop() == 0, f"exit status {desk.proc.returncode}")
        data = os.path.join(root, "data")
        check(os.path.exists(os.path.join(data, "korvane.db")), "no database")
        check(not os.path.exists(os.path.join(data, "korvane.db-wal")), "korvane.db-wal left behind")
        for pid in sim_pids:
            check(not os.path.exists(f"/proc/{pid}") or "zombie" in open(f"/proc/{pid}/status").read().lower(),
                  f"phone_sim {pid} still runs")
        check(not os.path.exists(os.path.join(root, worlds[0])), "the private world is left behind")

        step("a second start keeps the preference and the message")
        desk = Desk(korvane, env, ["--test-hooks"])
        desk.login()
        check(theme(desk) == "dark", "the preference was lost")
        check("kept over a shutdown" in json.dumps(desk.call("chat", {"id": ada})), "the message was lost")
        drags(desk)
        dialogs(desk)
        other_env = dict(env, KORVANE_DATA_DIR=os.path.join(root, "data-other"))
        other = Desk(korvane, other_env)
        try:
            two_instances(desk, other)
        finally:
            check(other.stop() == 0, "the second instance's exit status")
        check(desk.stop() == 0, "second exit status")
        desk = None
        print("hosts loopback: all checks passed")
        return 0
    except Failure as failure:
        print(f"FAILED: {failure}", flush=True)
        return 1
    finally:
        if desk and desk.proc.poll() is None:
            desk.proc.kill()
            desk.proc.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
