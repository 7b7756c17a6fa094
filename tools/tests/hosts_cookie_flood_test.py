#!/usr/bin/env python3
"""The korvane binary's loopback host against a local process that holds the session cookie.

A browser sends the cookie to every port of 127.0.0.1, so another local server may be handed it.
For a minute (or SECONDS) such a process keeps 600 slow readers: connections that GET the page's
largest script with the cookie through a small receive window and read 512 bytes of it every 2 s,
then GET it again on the same connection (reopening each one the host closes); and every 2 s it
opens 200 event streams with the cookie (reading them, as a browser would). Meanwhile the page
calls twice a second with the token, each call on a new connection, and listens on its own event
stream opened with the ticket a call with the token fetched. Every call must be answered, the
page's stream must never end, and at the end a set_pref must reach it as "changed". The slow
readers must have been slow connections rather than refused ones: every answer they got began as
a 200, and at the median call at least a quarter of them had begun an answer not yet read whole.

usage: hosts_cookie_flood_test.py PHONE_SIM KORVANE [SECONDS]
"""

import collections
import http.client
import json
import os
import queue
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import TestFailure, ceiling, first_line, step  # noqa: E402

SLOW_READERS = 600
SLOW_FILE = "/games.js"  # the page's largest file: far more than a small window and the host's buffer hold
SLOW_WINDOW = 4096  # the slow readers' receive buffer
READ_PIECE = 512
READ_EVERY = 2.0
STREAMS_EACH_TIME = 200
STREAMS_KEPT = 600  # the flood's own streams it keeps open at once (the oldest are let go)
STREAMS_EVERY = 2.0
CALL_EVERY = 0.5


def check(condition, text):
    if not condition:
        raise TestFailure(text)


class Desk:
    """One korvane process in loopback mode, logged in as the page is."""

    def __init__(self, korvane, env):
        began = time.monotonic()
        self.proc = subprocess.Popen([korvane, "--http", "127.0.0.1:0", "--radio", "sim"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in self.proc.stdout], daemon=True).start()
        threading.Thread(target=lambda: [sys.stderr.write("korvane: " + l) for l in self.proc.stderr],
                         daemon=True).start()
        line = first_line(self.proc, lines, began, "korvane")
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?k=([0-9a-f]{64})\n", line)
        check(match, f"unexpected address line {line!r}")
        self.port, self.token = int(match[1]), match[2]
        self.host = f"127.0.0.1:{self.port}"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=ceiling(30))
        conn.request("GET", f"/?k={self.token}", headers={"Host": self.host})
        response = conn.getresponse()
        response.read()
        conn.close()
        check(response.status == 303, f"the printed address answered {response.status}")
        self.cookie = response.getheader("Set-Cookie", "").split(";")[0]
        check(self.cookie.startswith(f"korvane_{self.port}="), f"cookie {self.cookie!r}")

    def call_headers(self):
        """The fields of a call as the bridge makes it."""
        return {"Host": self.host, "Cookie": self.cookie, "X-Korvane-Token": self.token,
                "Origin": f"http://{self.host}", "Content-Type": "application/json"}

    def post(self, path, body="{}"):
        """A POST as the bridge makes it, on a new connection: (status, body)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=ceiling(30))
        try:
            conn.request("POST", path, body=body, headers=self.call_headers())
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=ceiling(60))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class PageStream:
    """The page's event stream, opened with its ticket, read on a thread of its own."""

    def __init__(self, desk):
        status, body = desk.post("/_shell/events/ticket")
        check(status == 200, f"the ticket: {status} {body!r}")
        ticket = json.loads(body)
        self.sock = socket.create_connection(("127.0.0.1", desk.port), timeout=ceiling(30))
        self.sock.sendall((f"GET /_shell/events?t={ticket} HTTP/1.1\r\nHost: {desk.host}\r\n"
                           f"Accept: text/event-stream\r\nCookie: {desk.cookie}\r\n\r\n").encode())
        self.received = b""
        self.ended = threading.Event()
        self.lock = threading.Condition()
        self.sock.settimeout(None)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                with self.lock:
                    self.received += data
                    self.lock.notify_all()
        except OSError:
            pass
        with self.lock:
            self.ended.set()
            self.lock.notify_all()

    def wait_for(self, text, timeout):
        """Waits until `text` came on the stream; false when the stream ended or `timeout` passed first."""
        with self.lock:
            self.lock.wait_for(lambda: text in self.received or self.ended.is_set(), timeout=timeout)
            return text in self.received

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=ceiling(10))


class SlowReader:
    """One slow reader's connection and how far its answer came."""

    def __init__(self, sock, now):
        self.sock = sock
        self.received = b""
        self.length = None  # of the answer's head and body, once its head came
        self.last_read = now


class Flood:
    """The cookie holder: slow readers and event streams, on one thread with a selector."""

    def __init__(self, desk, readers, streams_kept):
        self.readers_wanted, self.streams_kept = readers, streams_kept
        self.address = ("127.0.0.1", desk.port)
        self.slow_request = (f"GET {SLOW_FILE} HTTP/1.1\r\nHost: {desk.host}\r\nCookie: {desk.cookie}\r\n"
                             f"\r\n").encode()
        self.stream_head = (f"GET /_shell/events HTTP/1.1\r\nHost: {desk.host}\r\nCookie: {desk.cookie}\r\n"
                            f"Accept: text/event-stream\r\n\r\n").encode()
        self.selector = selectors.DefaultSelector()
        self.readers = []
        self.streams = collections.deque()
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.opened = collections.Counter()
        self.ended_by_host = collections.Counter()
        self.statuses = collections.Counter()  # of the slow readers' answers, by their status line
        self.answers_read = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _connect(self, head, window=0):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if window:
            # Set before the connection opens, so the window it offers stays small.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
        sock.settimeout(2)
        try:
            sock.connect(self.address)
            sock.sendall(head)
        except OSError:
            sock.close()
            return None
        sock.setblocking(False)
        return sock

    def _open_stream(self):
        sock = self._connect(self.stream_head)
        if sock is not None:
            self.selector.register(sock, selectors.EVENT_READ, "stream")
            self.streams.append(sock)
            self.opened["stream"] += 1

    def _drop_stream(self, sock):
        try:
            self.selector.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()

    def mid_answer(self):
        """How many slow readers are in the middle of an answer: its head came, not all of it."""
        with self.lock:
            return sum(1 for reader in self.readers if reader.length is not None and
                       len(reader.received) < reader.length)

    def _read_slowly(self, reader, now):
        """A piece of the reader's answer; false once the host closed its connection."""
        reader.last_read = now
        try:
            data = reader.sock.recv(READ_PIECE)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        if not data:
            return False
        reader.received += data
        if reader.length is None:
            head_end = reader.received.find(b"\r\n\r\n")
            if head_end < 0:
                return True
            head = reader.received[:head_end].decode("latin-1").split("\r\n")
            self.statuses[" ".join(head[0].split(" ")[:2])] += 1
            body = 0
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    body = int(value.strip())
            reader.length = head_end + 4 + body
        if len(reader.received) >= reader.length:
            # The whole answer: the same again on the same connection.
            self.answers_read += 1
            reader.received, reader.length = reader.received[reader.length:], None
            try:
                reader.sock.send(self.slow_request)
            except OSError:
                return False
        return True

    def _run(self):
        next_streams = 0.0
        while not self.stop.is_set():
            now = time.monotonic()
            # Back to the wanted slow readers, at most 100 new ones a round.
            for _ in range(min(100, self.readers_wanted - len(self.readers))):
                sock = self._connect(self.slow_request, SLOW_WINDOW)
                if sock is not None:
                    self.opened["slow"] += 1
                    with self.lock:
                        self.readers.append(SlowReader(sock, now))
            for reader in list(self.readers):
                if now - reader.last_read >= READ_EVERY and not self._read_slowly(reader, now):
                    self.ended_by_host["slow"] += 1
                    reader.sock.close()
                    with self.lock:
                        self.readers.remove(reader)
            if now >= next_streams:
                next_streams = now + STREAMS_EVERY
                for _ in range(STREAMS_EACH_TIME):
                    self._open_stream()
                while len(self.streams) > self.streams_kept:
                    self._drop_stream(self.streams.popleft())
            for key, _ in self.selector.select(timeout=0.2):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.ended_by_host["stream"] += 1
                    try:
                        self.streams.remove(key.fileobj)
                    except ValueError:
                        pass
                    self._drop_stream(key.fileobj)
        for reader in self.readers:
            reader.sock.close()
        for sock in self.streams:
            self._drop_stream(sock)
        self.selector.close()


def main():
    phone_sim, korvane = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    # The flood's sockets stay within the descriptors this process may open, with room for the
    # page's own.
    room = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 128
    readers = min(SLOW_READERS, room // 2)
    streams_kept = min(STREAMS_KEPT, room - readers)
    root = tempfile.mkdtemp(prefix="korvane-cookie-flood-")
    env = dict(os.environ, KORVANE_DATA_DIR=os.path.join(root, "data"), XDG_RUNTIME_DIR=root,
               KORVANE_PHONE_SIM=phone_sim)
    env.pop("KORVANE_SIM_DIR", None)
    env.pop("KORVANE_RADIO", None)
    desk = stream = flood = None
    try:
        desk = Desk(korvane, env)
        stream = PageStream(desk)
        flood = Flood(desk, readers, streams_kept)
        step(f"{seconds:.0f} s of {readers} slow readers of {SLOW_FILE} and {STREAMS_EACH_TIME} streams every "
             f"{STREAMS_EVERY:.0f} s, all with the cookie; the page calls every {CALL_EVERY} s")
        flood.thread.start()
        answered, failed, times, mid_answer = 0, [], [], []
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            began = time.monotonic()
            try:
                status, body = desk.post("/_shell/invoke/about")
                if status == 200:
                    answered += 1
                else:
                    failed.append(f"{status} {body[:80]!r}")
            except (OSError, http.client.HTTPException) as error:
                failed.append(repr(error))
            times.append(time.monotonic() - began)
            mid_answer.append(flood.mid_answer())
            check(not stream.ended.is_set(), "the page's event stream ended")
            time.sleep(max(0.0, CALL_EVERY - (time.monotonic() - began)))
        flood.stop.set()
        flood.thread.join(timeout=ceiling(30))
        times.sort()
        mid_answer.sort()
        step(f"calls answered {answered} of {answered + len(failed)}; median {times[len(times) // 2] * 1000:.0f} ms, "
             f"p99 {times[int(len(times) * 0.99)] * 1000:.0f} ms; flood opened {dict(flood.opened)}, "
             f"ended by the host {dict(flood.ended_by_host)}; slow answers {dict(flood.statuses)}, "
             f"{flood.answers_read} read whole, in the middle of one at the median call "
             f"{mid_answer[len(mid_answer) // 2]} of {readers}")
        check(not failed, f"calls not answered: {failed[:5]}")
        check(answered > 0, "no call was made")
        # What the flood is for: slow connections admitted by the cookie, not refused at once.
        check(set(flood.statuses) == {"HTTP/1.1 200"}, f"slow readers were answered {dict(flood.statuses)}")
        check(mid_answer[len(mid_answer) // 2] >= readers // 4,
              f"at the median call only {mid_answer[len(mid_answer) // 2]} of {readers} readers were slow")
        check(not stream.ended.is_set(), "the page's event stream ended")
        status, _ = desk.post("/_shell/invoke/set_pref", json.dumps({"key": "theme", "value": "dark"}))
        check(status == 200, f"set_pref: {status}")
        check(stream.wait_for(b"event: changed", ceiling(30)), "the page's stream did not hear the change")
        step("the page's calls were answered and its stream stayed up")
    except TestFailure as failure:
        print(f"FAIL: {failure}", flush=True)
        return 1
    finally:
        if flood is not None and flood.thread.is_alive():
            flood.stop.set()
            flood.thread.join(timeout=ceiling(30))
        if stream is not None:
            stream.close()
        if desk is not None:
            desk.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
