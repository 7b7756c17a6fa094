#!/usr/bin/env python3
"""The korvane binary's loopback host against a local process that keeps hundreds of cookie-only
keep-alive connections busy with the page's fixed files.

A browser sends the cookie to every port of 127.0.0.1, so another local server may be handed it.
Such a process keeps 600 connections (more than the host's slots) that each fetch
/_shell/bridge.js with the cookie, read the answer and fetch again on the same connection (one
the host closes is opened again). Meanwhile the page makes its calls with the token, each round
one on a new connection and one on the connection it keeps, and listens on its event stream
opened with its ticket. The rounds go by the flood's fetches, not by the clock: before each the
flood fetches a tenth of its connections' worth again. Every call must be answered, the kept
connection may be closed under at most a few of its calls, and the page's stream must never end.

usage: hosts_cookie_keepalive_test.py PHONE_SIM KORVANE [ROUNDS]
"""

import collections
import http.client
import json
import os
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hosts_cookie_flood_test import Desk, PageStream, check  # noqa: E402
from simlib import TestFailure, ceiling, step  # noqa: E402

KEEPERS = 600  # the flood's keep-alive connections
IN_FLIGHT = 40  # of them, at most this many have a fetch under way at once
FETCHES_PER_ROUND = 60  # the flood's fetches before each round of the page's calls
ROUNDS = 150
# The kept connection may be closed under at most this share of its calls (the host may close a
# kept connection at any time; a browser then makes its next call on a new one).
MOST_KEPT_CLOSED = 0.03


class Keeper:
    """One of the flood's connections and where its fetch stands."""

    def __init__(self):
        self.sock = None
        self.received = b""
        self.busy = False


class Flood:
    """The cookie holder's keep-alive connections, driven on one thread with a selector: each
    fetches the bridge script again as soon as its turn comes, in turn with the others."""

    def __init__(self, desk, keepers):
        self.address = ("127.0.0.1", desk.port)
        self.request = (f"GET /_shell/bridge.js HTTP/1.1\r\nHost: {desk.host}\r\nCookie: {desk.cookie}\r\n"
                        f"Accept: */*\r\n\r\n").encode()
        self.keepers = [Keeper() for _ in range(keepers)]
        self.turns = collections.deque(self.keepers)
        self.selector = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.progress = threading.Condition()
        self.fetched = 0
        self.opened = 0
        self.closed_by_host = 0
        self.refused = collections.Counter()  # statuses other than 200
        self.failure = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def wait_fetched(self, count):
        """Waits until the flood has fetched `count` times in all; false if it stopped first."""
        with self.progress:
            return self.progress.wait_for(lambda: self.fetched >= count or self.failure is not None,
                                          timeout=ceiling(120)) and self.failure is None

    def _drop(self, keeper):
        if keeper.sock is not None:
            try:
                self.selector.unregister(keeper.sock)
            except (KeyError, ValueError):
                pass
            keeper.sock.close()
        keeper.sock, keeper.received, keeper.busy = None, b"", False

    def _start_fetch(self, keeper):
        if keeper.sock is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.settimeout(ceiling(10))
            try:
                sock.connect(self.address)
            except OSError:
                sock.close()
                return
            sock.setblocking(False)
            keeper.sock = sock
            self.selector.register(sock, selectors.EVENT_READ, keeper)
            self.opened += 1
        try:
            keeper.sock.send(self.request)
        except OSError:
            self.closed_by_host += 1
            self._drop(keeper)
            return
        keeper.busy = True

    def _answered(self, keeper):
        """Whether the keeper's answer came whole; it then waits for its next turn."""
        head_end = keeper.received.find(b"\r\n\r\n")
        if head_end < 0:
            return False
        head = keeper.received[:head_end].decode("latin-1").split("\r\n")
        length = 0
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        if len(keeper.received) < head_end + 4 + length:
            return False
        status = int(head[0].split(" ")[1])
        if status != 200:
            self.refused[status] += 1
        keeper.received = keeper.received[head_end + 4 + length:]
        keeper.busy = False
        with self.progress:
            self.fetched += 1
            self.progress.notify_all()
        return True

    def _run(self):
        try:
            busy = 0
            while not self.stop.is_set():
                for _ in range(len(self.turns)):
                    if busy >= IN_FLIGHT:
                        break
                    keeper = self.turns.popleft()
                    self._start_fetch(keeper)
                    if keeper.busy:
                        busy += 1
                    else:
                        self.turns.append(keeper)
                for key, _ in self.selector.select(timeout=0.2):
                    keeper = key.data
                    try:
                        data = keeper.sock.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if not data:
                        self.closed_by_host += 1
                        if keeper.busy:
                            busy -= 1
                            self.turns.append(keeper)
                        self._drop(keeper)
                        continue
                    keeper.received += data
                    if keeper.busy and self._answered(keeper):
                        busy -= 1
                        self.turns.append(keeper)
        except Exception as error:  # noqa: BLE001 (said by the main thread)
            with self.progress:
                self.failure = repr(error)
                self.progress.notify_all()
        finally:
            for keeper in self.keepers:
                self._drop(keeper)
            self.selector.close()


class KeptConnection:
    """The page's kept connection: its calls, and how often the host had closed it under one."""

    def __init__(self, desk):
        self.desk = desk
        self.conn = None
        self.calls = 0
        self.closed_under = 0

    def _open(self):
        self.conn = http.client.HTTPConnection("127.0.0.1", self.desk.port, timeout=ceiling(30))

    def call(self, path):
        """A call on the kept connection: (status, body). When the host had closed the connection
        the call goes again on a new one, as the page's next call would."""
        self.calls += 1
        if self.conn is None:
            self._open()
        try:
            return self._call(path)
        except (ConnectionError, http.client.RemoteDisconnected, http.client.BadStatusLine):
            self.closed_under += 1
            self.conn.close()
            self._open()
            return self._call(path)

    def _call(self, path):
        self.conn.request("POST", path, body="{}", headers=self.desk.call_headers())
        response = self.conn.getresponse()
        return response.status, response.read()

    def close(self):
        if self.conn is not None:
            self.conn.close()


def main():
    phone_sim, korvane = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else ROUNDS
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    # The flood's sockets stay within the descriptors this process may open, with room for the
    # page's own.
    keepers = min(KEEPERS, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 128)
    root = tempfile.mkdtemp(prefix="korvane-keep-")
    env = dict(os.environ, KORVANE_DATA_DIR=os.path.join(root, "data"), XDG_RUNTIME_DIR=root,
               KORVANE_PHONE_SIM=phone_sim)
    env.pop("KORVANE_SIM_DIR", None)
    env.pop("KORVANE_RADIO", None)
    desk = stream = flood = kept = None
    try:
        desk = Desk(korvane, env)
        stream = PageStream(desk)
        kept = KeptConnection(desk)
        status, body = kept.call("/_shell/invoke/about")
        check(status == 200, f"the first call on the kept connection: {status} {body[:80]!r}")
        kept.calls = kept.closed_under = 0
        flood = Flood(desk, keepers)
        step(f"{keepers} cookie-only keep-alive connections fetch the bridge script; {rounds} rounds of the "
             f"page's calls, one on a new connection and one on its kept one, each after {FETCHES_PER_ROUND} "
             f"of the flood's fetches")
        flood.thread.start()
        failed = []
        for round_number in range(rounds):
            check(flood.wait_fetched((round_number + 1) * FETCHES_PER_ROUND),
                  f"the flood stopped fetching: {flood.failure or 'no answer'}")
            for where, make_call in (("new", lambda: desk.post("/_shell/invoke/about")),
                                     ("kept", lambda: kept.call("/_shell/invoke/about"))):
                try:
                    status, body = make_call()
                    if status != 200:
                        failed.append(f"{where}: {status} {body[:80]!r}")
                except (OSError, http.client.HTTPException) as error:
                    failed.append(f"{where}: {error!r}")
            check(not stream.ended.is_set(), "the page's event stream ended")
        flood.stop.set()
        flood.thread.join(timeout=ceiling(30))
        step(f"calls not answered {len(failed)} of {2 * rounds}; the kept connection closed under "
             f"{kept.closed_under} of {kept.calls} calls; the flood fetched {flood.fetched} times on "
             f"{flood.opened} connections, {flood.closed_by_host} closed by the host, refused "
             f"{dict(flood.refused)}")
        check(not failed, f"calls not answered: {failed[:5]}")
        check(kept.closed_under <= MOST_KEPT_CLOSED * kept.calls,
              f"the kept connection was closed under {kept.closed_under} of {kept.calls} calls")
        check(not stream.ended.is_set(), "the page's event stream ended")
        status, _ = desk.post("/_shell/invoke/set_pref", json.dumps({"key": "theme", "value": "dark"}))
        check(status == 200, f"set_pref: {status}")
        check(stream.wait_for(b"event: changed", ceiling(30)), "the page's stream did not hear the change")
        step("every call was answered, the kept connection stayed and the page's stream stayed up")
    except TestFailure as failure:
        print(f"FAIL: {failure}", flush=True)
        return 1
    finally:
        if flood is not None and flood.thread.is_alive():
            flood.stop.set()
            flood.thread.join(timeout=ceiling(30))
        if kept is not None:
            kept.close()
        if stream is not None:
            stream.close()
        if desk is not None:
            desk.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
