#!/usr/bin/env python3
"""cmake --install into a scratch prefix, then checks what landed there.

Every file is in place (the program, its window module and the simulator in libexec, the desktop entry, the icons at
their sizes), the desktop entry passes desktop-file-validate (when installed) and names the
installed program and icon, and the installed korvane, with no adapter and no simulator given,
starts its private world with the installed simulator and ends cleanly on SIGTERM.

usage: packaging_install_test.py CMAKE BUILD_DIR
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", header[16:24])


def main():
    cmake, build = sys.argv[1:3]
    root = tempfile.mkdtemp(prefix="korvane-install-")
    failures = []
    try:
        prefix = os.path.join(root, "usr")
        run = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True,
                             timeout=240)
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            print("FAILED: cmake --install")
            return 1
        program = os.path.join(prefix, "bin", "korvane")
        for path in [program, os.path.join(prefix, "libexec", "korvane", "phone_sim")]:
            if not os.access(path, os.X_OK):
                failures.append(f"{path} is not an installed program")
        if not os.path.exists(os.path.join(prefix, "libexec", "korvane", "korvane-window.so")):
            failures.append("no window module in libexec/korvane")
        desktop = os.path.join(prefix, "share", "applications", "com.w3v.korvane.desktop")
        icons = os.path.join(prefix, "share", "icons", "hicolor")
        for size in (32, 128, 256):
            path = os.path.join(icons, f"{size}x{size}", "apps", "com.w3v.korvane.png")
            if not os.path.exists(path) or png_size(path) != (size, size):
                failures.append(f"no {size} x {size} icon at {path}")
        if not os.path.exists(os.path.join(icons, "scalable", "apps", "com.w3v.korvane.svg")):
            failures.append("no scalable icon")
        if not os.path.exists(desktop):
            failures.append("no desktop entry")
        else:
            entry = dict(line.split("=", 1) for line in open(desktop).read().splitlines() if "=" in line)
            expected = {"Name": "Korvane", "Exec": "korvane", "Icon": "com.w3v.korvane", "Type": "Application",
                        "Comment": "Korvane for laptops: chat with people around you over Bluetooth"}
            for key, value in expected.items():
                if entry.get(key) != value:
                    failures.append(f"desktop entry {key}={entry.get(key)!r}, expected {value!r}")
            if shutil.which("desktop-file-validate"):
                check = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
                if check.returncode != 0 or check.stdout.strip():
                    failures.append(f"desktop-file-validate: {check.stdout.strip()}")

        # The installed program finds the installed simulator by itself.
        env = dict(os.environ, KORVANE_DATA_DIR=os.path.join(root, "data"), XDG_RUNTIME_DIR=root)
        for name in ("KORVANE_SIM_DIR", "KORVANE_RADIO", "KORVANE_PHONE_SIM"):
            env.pop(name, None)
        proc = subprocess.Popen([program, "--http", "127.0.0.1:0", "--radio", "sim"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
            if not line.startswith("http://127.0.0.1:"):
                failures.append(f"the installed korvane did not start: {line!r} {proc.stderr.read()[-2000:]}")
            proc.send_signal(signal.SIGTERM)
            if proc.wait(timeout=60) != 0:
                failures.append(f"the installed korvane ended with {proc.returncode}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if any(d.startswith("korvane-world-") for d in os.listdir(root)):
            failures.append("the private world is left behind")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print(f"FAILED: {failure}")
    if not failures:
        print("packaging: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
