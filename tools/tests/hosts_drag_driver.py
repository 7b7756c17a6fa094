#!/usr/bin/python3
"""Drags files onto the korvane window for real, inside an X display (run under xvfb-run).

Starts KORVANE_FIXTURE --radio sim --test-hooks (the window prints the page's title, where the
fixture page writes what it saw), waits for the page to be ready, then twice drags from a small
GTK window offering a text/uri-list to the korvane window with the X server's test pointer: the
first drag is dropped on the window, the second leaves it again and is let go elsewhere. Then it
closes the window as a window manager would (WM_DELETE_WINDOW) and prints one JSON line: the
page's last findings, how korvane ended ("closed", or "SIGTERM" when closing did not end it)
and its exit status.

Needs Debian's python3-gi with GTK 3 and libXtst (the system python, not a virtualenv).

usage: hosts_drag_driver.py KORVANE_FIXTURE PATH...
"""

import ctypes
import json
import os
import signal
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402


class Pointer:
    """The X server's test pointer (XTEST)."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1 if down else 0, 0)
        self.x11.XFlush(self.display)

    def close_window(self, title):
        """Asks the top-level windows called `title` to close (WM_DELETE_WINDOW); False when there
        is none. (GTK's unmapped client-leader window carries the application's name too; it
        ignores the request.)"""
        x11 = self.x11
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        root_return, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        x11.XQueryTree(self.display, x11.XDefaultRootWindow(self.display), ctypes.byref(root_return),
                       ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
        found = False
        for i in range(count.value):
            name = ctypes.c_char_p()
            if x11.XFetchName(self.display, children[i], ctypes.byref(name)) and name.value == title.encode():
                # XClientMessageEvent inside the 192-byte XEvent: type, serial, send_event,
                # display, window, message_type, format, then data.l[5].
                class ClientMessage(ctypes.Structure):
                    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                                ("l", ctypes.c_long * 5), ("pad", ctypes.c_char * 96)]
                event = ClientMessage()
                event.type = 33  # ClientMessage
                event.window = children[i]
                event.message_type = x11.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
                event.format = 32
                event.l[0] = x11.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
                x11.XSendEvent(self.display, children[i], 0, 0, ctypes.byref(event))
                x11.XFlush(self.display)
                found = True
        return found


def drag_steps(source, target, drop):
    """Pointer moves of one drag: press on the source, travel to the target and wander there, then
    let go on the target (drop) or travel back to the source first (leave)."""
    steps = [("move", source), ("down", None)]
    sx, sy = source
    tx, ty = target
    for i in range(1, 13):
        steps.append(("move", (sx + (tx - sx) * i // 12, sy + (ty - sy) * i // 12)))
    for i in range(10):
        steps.append(("move", (tx + 3 * i, ty + 2 * i)))
    if not drop:
        for i in range(1, 13):
            steps.append(("move", (tx + (sx - tx) * i // 12, ty + (sy - ty) * i // 12)))
    steps.append(("up", None))
    return steps


def run_drags(uris):
    pointer = Pointer()
    window = Gtk.Window()
    window.set_decorated(False)
    window.set_default_size(40, 40)
    window.move(0, 0)
    box = Gtk.EventBox()
    window.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()
    box.connect("drag-data-get", lambda _w, _c, selection, _i, _t: selection.set_uris(uris))
    window.show_all()

    # The korvane window is centred on a 1280 x 900 screen: (80, 70) to (1200, 830).
    steps = [("wait", None)] * 10
    steps += drag_steps((20, 20), (640, 450), drop=True) + [("wait", None)] * 20
    steps += drag_steps((20, 20), (640, 450), drop=False) + [("wait", None)] * 20

    def step():
        if not steps:
            Gtk.main_quit()
            return False
        kind, at = steps.pop(0)
        if kind == "move":
            pointer.move(*at)
        elif kind in ("down", "up"):
            pointer.button(kind == "down")
        return True

    GLib.timeout_add(60, step)
    Gtk.main()


def main():
    fixture, paths = sys.argv[1], sys.argv[2:]
    process = subprocess.Popen([fixture, "--radio", "sim", "--test-hooks"], stdout=subprocess.PIPE, text=True)
    latest = {}
    lock = threading.Lock()

    def read_titles():
        for line in process.stdout:
            if line.startswith("title: "):
                try:
                    found = json.loads(line[len("title: "):])
                except ValueError:
                    continue
                with lock:
                    latest.clear()
                    latest.update(found)

    reader = threading.Thread(target=read_titles, daemon=True)
    reader.start()

    def wait_for(check, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and process.poll() is None:
            with lock:
                if check(latest):
                    return True
            time.sleep(0.1)
        return False

    ready = wait_for(lambda found: "stayed" in found, 90)
    ended = "SIGTERM"
    if ready:
        run_drags([GLib.filename_to_uri(path, None) for path in paths])
        # Ends as soon as the page has heard the last drag; a busy machine may take a while.
        wait_for(lambda found: found.get("drag", [])[-1:] == ["drag-leave"], 60)
        if Pointer().close_window("Korvane"):
            try:
                process.wait(timeout=60)
                ended = "closed"
            except subprocess.TimeoutExpired:
                pass
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        status = process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        status = "hung after SIGTERM"
    reader.join(timeout=5)
    with lock:
        print(json.dumps({"ready": ready, "found": latest, "ended": ended, "status": status}))
    return 0


if __name__ == "__main__":
    os.environ.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    sys.exit(main())
