#!/usr/bin/env python3
"""A full disk under a desktop, end to end on the simulated radio with real processes.

Desktop D (a messenger_cli) keeps its data folder on a 20 MB ext4 file system of its own, loop-
mounted from an image in the world folder. With D and phone A in range of each other, the file
system is filled to the last block and A seals 8 texts to D. Whatever D acknowledges must be
stored: an ack for a text D does not hold is the fault this script is about. The filler is then
removed and A seals the same 8 payloads again, as its retry would: each is then stored once and
acknowledged, and a third round changes nothing but bring more acks.

Mounting needs root and a loop device, so this is a manual script, not a CTest entry (CI counts a
skip as a failure): it exits 77 when it cannot mount.

usage (as root): full_disk_e2e.py PHONE_SIM MESSENGER_CLI
"""

import errno
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import WAIT, Proc, TestFailure, World, run_test, seal_from_phone, start_phone_sim, step, until  # noqa: E402

SKIP = 77
IMAGE_MB = 20
TEXTS = 8

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}, "responder": False},
    "phones": [{"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann"}}],
    "links": [],
}


def mount_small_disk(world):
    """A fresh ext4 file system of IMAGE_MB mounted under the world; its mount point, or None."""
    image = os.path.join(world.path, "disk.img")
    mount_point = os.path.join(world.path, "disk")
    os.makedirs(mount_point)
    with open(image, "wb") as f:
        f.truncate(IMAGE_MB * 1024 * 1024)
    for args in (["mkfs.ext4", "-q", "-F", image], ["mount", "-o", "loop", image, mount_point]):
        try:
            done = subprocess.run(args, capture_output=True, text=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as error:
            print(f"skipped: {' '.join(args)}: {error}", flush=True)
            return None
        if done.returncode != 0:
            print(f"skipped: {' '.join(args)}: {done.stderr.strip()}", flush=True)
            return None
    return mount_point


def unmount(mount_point):
    for _ in range(20):
        if subprocess.run(["umount", mount_point], capture_output=True).returncode == 0:
            return
        time.sleep(0.5)  # a process may still hold a file there for a moment
    subprocess.run(["umount", "-l", mount_point], capture_output=True)


def fill(folder):
    """Writes a filler file until the file system refuses another byte; its path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for size in (1024 * 1024, 64 * 1024, 4096, 512, 1):
            block = b"\0" * size
            while True:
                try:
                    f.write(block)
                except OSError as error:
                    if error.errno != errno.ENOSPC:
                        raise
                    break
    return path


def start_desktop_at(world, procs, cli_bin, name, data):
    """A messenger_cli desktop whose data folder is `data`; the process and its id."""
    world.central(name, x=0, y=0)
    env = {"KORVANE_SIM_DIR": world.path, "KORVANE_SIM_NAME": name}
    proc = Proc(name, [cli_bin, "--data", data], env=env, log_dir=world.path)
    procs.append(proc)
    ready = proc.wait_ready()
    me = {"name": "Desk", "emoji": "x", "color": 2, "status": "", "gender": "", "interests": [], "visible": True}
    answer = proc.command({"cmd": "set_profile", "me": me})
    if answer["event"] != "ok":
        raise TestFailure(f"{name} refused its profile: {answer}")
    return proc, ready["id"]


def stored(desk, convo):
    """The ids of the conversation's rows, with how often each is there."""
    counts = {}
    for r in desk.command({"cmd": "messages", "convo": convo}, timeout=WAIT)["messages"]:
        counts[r["id"]] = counts.get(r["id"], 0) + 1
    return counts


def acks(sim, since):
    """How often the desktop acknowledged each message id to a phone, from event `since` on."""
    sim.mark()
    counts = {}
    for event in sim.events[since:]:
        if event.get("event") != "delivered" or not event.get("opened"):
            continue
        try:
            payload = json.loads(event.get("text", ""))
        except ValueError:
            continue
        if payload.get("k") == "ack":
            counts[payload.get("r")] = counts.get(payload.get("r"), 0) + 1
    return counts


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    mount_point = mount_small_disk(world)
    if mount_point is None:
        world.remove()
        return SKIP
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        phone = ready["phones"][0]["id"]
        desk, desk_id = start_desktop_at(world, procs, cli_bin, "D", os.path.join(mount_point, "data-D"))
        until(lambda: desk.command({"cmd": "peer", "id": phone})["peer"], "the phone's card at D")

        now = int(time.time() * 1000)
        payloads = [{"k": "text", "id": f"{i:020x}", "ts": now + i, "b": f"text {i}"} for i in range(TEXTS)]
        ids = [p["id"] for p in payloads]

        step("the disk fills up; A seals 8 texts to D")
        filler = fill(mount_point)
        start = sim.mark()
        for payload in payloads:
            seal_from_phone(sim, "A", desk_id, json.dumps(payload))
        time.sleep(5)  # what D would acknowledge has come by now; nothing may come unstored
        rows = stored(desk, phone)
        acked = acks(sim, start)
        step(f"while full: {len(rows)} stored, {len(acked)} acknowledged")
        unstored = [i for i in acked if i not in rows]
        if unstored:
            raise TestFailure(f"D acknowledged texts it does not hold: {unstored}")

        step("room again: A sends the same 8 again, as its retry would")
        os.remove(filler)
        start = sim.mark()
        for payload in payloads:
            seal_from_phone(sim, "A", desk_id, json.dumps(payload))
        until(lambda: all(i in acks(sim, start) for i in ids), "an ack for every text")
        rows = stored(desk, phone)
        if any(rows.get(i) != 1 for i in ids):
            raise TestFailure(f"not every text stored exactly once: {rows}")

        step("once more: acknowledged again, stored once")
        start = sim.mark()
        for payload in payloads:
            seal_from_phone(sim, "A", desk_id, json.dumps(payload))
        until(lambda: all(i in acks(sim, start) for i in ids), "an ack for every repeat")
        rows = stored(desk, phone)
        if any(rows.get(i) != 1 for i in ids):
            raise TestFailure(f"a repeat was stored twice: {rows}")

    return run_with_unmount(body, procs, world, mount_point)


def run_with_unmount(body, procs, world, mount_point):
    """run_test, with the file system unmounted after the processes end and before the world goes."""
    remove = world.remove

    def unmount_then_remove():
        unmount(mount_point)
        remove()

    world.remove = unmount_then_remove
    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
