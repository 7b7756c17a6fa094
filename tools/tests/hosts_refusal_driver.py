#!/usr/bin/python3
"""A start of the korvane window that is refused, watched inside an X display with an accessibility
bus (run under xvfb-run and dbus-run-session).

Starts KORVANE --radio sim and watches, until it ends: every top-level window mapped on the display
(MapNotify on the root window, each with its _NET_WM_WINDOW_TYPE) and the program's accessibility
tree (AT-SPI). Once the program shows an alert whose text is SENTENCE, it presses the alert's Close
button. Prints one JSON line: the types of the windows mapped ("dialog", "normal", ...), whether
the alert with the sentence was shown, whether the program was still running when it was closed,
and the program's exit status and standard error.

Needs Debian's python3-gi with the AT-SPI typelib (gir1.2-atspi-2.0) and libX11 (the system
python, not a virtualenv). The waits are bounds against a hang, never a measure.

usage: hosts_refusal_driver.py KORVANE SENTENCE
"""

import ctypes
import json
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
XA_ATOM = 4
# Every wait here only keeps a hung program from hanging the test.
BOUND_SECONDS = 180


class Display:
    """The X display's top-level windows as they are mapped."""

    def __init__(self):
        x11 = ctypes.CDLL("libX11.so.6")
        self.x11 = x11
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XGetAtomName.restype = ctypes.c_void_p
        x11.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        # A window gone before its type is read raises an X error: ignored, its type is unknown.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self.ignore_errors = handler_type(lambda display, event: 0)
        x11.XSetErrorHandler.argtypes = [handler_type]
        x11.XSetErrorHandler(self.ignore_errors)
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        x11.XSelectInput(self.display, x11.XDefaultRootWindow(self.display), SUBSTRUCTURE_NOTIFY_MASK)
        x11.XSync(self.display, 0)
        self.type_atom = x11.XInternAtom(self.display, b"_NET_WM_WINDOW_TYPE", 0)

    def window_type(self, window):
        """The window's type without its _NET_WM_WINDOW_TYPE_ prefix, lower case; None if unknown."""
        x11 = self.x11
        actual, format_, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        status = x11.XGetWindowProperty(self.display, window, self.type_atom, 0, 1, 0, XA_ATOM, ctypes.byref(actual),
                                        ctypes.byref(format_), ctypes.byref(count), ctypes.byref(after),
                                        ctypes.byref(data))
        if status != 0 or not data.value:
            return None
        try:
            if count.value < 1 or format_.value != 32:
                return None
            atom = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]
        finally:
            x11.XFree(data)
        name = x11.XGetAtomName(self.display, atom)
        if not name:
            return None
        text = ctypes.string_at(name).decode()
        x11.XFree(name)
        return text.removeprefix("_NET_WM_WINDOW_TYPE_").lower()

    def mapped_windows(self):
        """The types of the top-level windows mapped since the last call (override-redirect ones,
        such as tooltips, left out)."""
        found = []
        event = (ctypes.c_long * 24)()
        while self.x11.XPending(self.display):
            self.x11.XNextEvent(self.display, event)
            raw = bytes(event)
            kind = int.from_bytes(raw[0:4], "little")
            window = int.from_bytes(raw[40:48], "little")
            override_redirect = int.from_bytes(raw[48:52], "little")
            if kind == MAP_NOTIFY and not override_redirect:
                found.append(self.window_type(window) or "unknown")
        return found


def accessible_tree(node, depth=0):
    """Every accessible under `node` as (role name, name, accessible)."""
    out = []
    try:
        out.append((node.get_role_name(), node.get_name() or "", node))
        if depth < 30:
            for i in range(node.get_child_count()):
                out.extend(accessible_tree(node.get_child_at_index(i), depth + 1))
    except GLib.Error:
        pass
    return out


def program_alerts(pid):
    """The alerts the program `pid` shows, each as (its labels, its Close button or None)."""
    alerts = []
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except GLib.Error:
            continue
        for role, _name, node in accessible_tree(app):
            if role != "alert":
                continue
            inside = accessible_tree(node)
            labels = [name for r, name, _ in inside if r == "label" and name]
            close = next((n for r, name, n in inside if r == "push button" and name == "Close"), None)
            alerts.append((labels, close))
    return alerts


def main():
    korvane, sentence = sys.argv[1:3]
    display = Display()
    err_file = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen([korvane, "--radio", "sim"], stdout=subprocess.DEVNULL, stderr=err_file, text=True)
    report = {"windows": [], "shown": False, "running_when_closed": False, "status": None, "stderr": ""}
    try:
        deadline = time.monotonic() + BOUND_SECONDS
        closed = False
        while time.monotonic() < deadline and proc.poll() is None and not closed:
            report["windows"] += display.mapped_windows()
            for labels, close in program_alerts(proc.pid):
                if sentence in labels and close is not None:
                    report["shown"] = True
                    report["running_when_closed"] = proc.poll() is None
                    close.get_action_iface().do_action(0)
                    closed = True
                    break
            time.sleep(0.05)
        try:
            proc.wait(timeout=BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        report["windows"] += display.mapped_windows()
        report["status"] = proc.returncode
        err_file.seek(0)
        report["stderr"] = err_file.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    print(json.dumps(report), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
