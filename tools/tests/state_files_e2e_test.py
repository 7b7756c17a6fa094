#!/usr/bin/env python3
"""A transfer owed across a start with the media folder unreadable, with real processes on the
simulated radio.

Phones A - B linked; desktop 1 (a messenger_cli) hears only phone A, desktop 2 only phone B.
Desktop 2 is away (phone B has cut its link) when desktop 1 sends it a file, which waits. Desktop 1
is stopped and started again with its media folder unreadable (EACCES on opening it, through
messenger_cli's test door: the tests run as root, whom permissions never stop); desktop 2 comes
back meanwhile. Until the folder reads again the file is never shown delivered, and at least
10 s after the start the folder reads: the file then reaches desktop 2 whole, and only then does
the sender's bubble read delivered; the record of a file desktop 2 sent before is still in
desktop 1's transfer state (a state read as empty and saved over the file would have lost it).

usage: state_files_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import hashlib
import json
import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (Proc, TestFailure, World, ceiling, offer_file, run_test, start_messenger, start_phone_sim,  # noqa: E402
                    step, until)
from messenger_e2e_test import nearby, peer, row  # noqa: E402

SIZE = 3 * 8192 + 100
UNREADABLE_S = 10

TOPOLOGY = {
    "phones": [
        {"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann"}},
        {"name": "B", "x": 4000, "y": 0, "profile": {"name": "Bo"}},
    ],
    "links": [["A", "B"]],
}


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def send_file(desk, convo, data, name):
        answer = offer_file(world, desk, convo, data, name)
        if answer["event"] != "ok":
            raise TestFailure(f"{desk.name} could not send {name}: {answer}")
        return answer["result"]["fid"]

    def body():
        sim, _ = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        desk1, id1 = start_messenger(world, procs, cli_bin, "desk1", (0, 0), "Desk One")
        desk2, id2 = start_messenger(world, procs, cli_bin, "desk2", (4000, 1), "Desk Two")
        step("the desktops learn each other's cards and routes")
        until(lambda: peer(desk1, id2) and id2 in nearby(desk1), "desktop 2 at desktop 1", timeout=90)
        until(lambda: peer(desk2, id1) and id1 in nearby(desk2), "desktop 1 at desktop 2", timeout=90)

        step("desktop 2 sends desktop 1 a file: desktop 1's transfer state keeps its record")
        received = send_file(desk2, id1, os.urandom(SIZE), "received.bin")
        until(lambda: row(desk2, id1, received).get("status") == 2, "the file from desktop 2 delivered", timeout=90)

        step("desktop 2 goes away; desktop 1 sends it a file, which waits")
        assert sim.command({"cmd": "cut", "phone": "B", "central": "desk2"})["event"] == "ok"
        until(lambda: id2 not in nearby(desk1), "desktop 2 gone from desktop 1", timeout=90)
        data = os.urandom(SIZE)
        fid = send_file(desk1, id2, data, "queued.bin")
        assert row(desk1, id2, fid).get("status") == 0, row(desk1, id2, fid)

        step(f"desktop 1 starts again with its media folder unreadable for {UNREADABLE_S} s; desktop 2 comes back")
        data1 = os.path.join(world.path, "data-desk1")
        media1 = os.path.join(data1, "media")

        def state_names_file():
            try:
                with open(os.path.join(media1, ".transfers.json"), "rb") as f:
                    return fid.encode() in f.read()
            except FileNotFoundError:
                return False

        until(state_names_file, "the transfer state naming the file")
        desk1.proc.send_signal(signal.SIGKILL)
        desk1.proc.wait(timeout=ceiling(10))
        procs.remove(desk1)
        desk1.stderr.close()
        marker = media1 + ".unreadable"
        with open(marker, "w"):
            pass
        with open(os.path.join(media1, ".transfers.json"), "rb") as f:
            state_before = f.read()
        desk1 = Proc("desk1-again", [cli_bin, "--data", data1],
                     env={"KORVANE_SIM_DIR": world.path, "KORVANE_SIM_NAME": "desk1",
                          "KORVANE_TEST_UNREADABLE_FOLDER": media1}, log_dir=world.path)
        procs.append(desk1)
        if desk1.wait_ready()["id"] != id1:
            raise TestFailure("desktop 1 came back with another identity")
        started = time.monotonic()
        assert sim.command({"cmd": "restore", "phone": "B", "central": "desk2"})["event"] == "ok"
        until(lambda: id2 in nearby(desk1), "desktop 2 back at desktop 1", timeout=90)
        while time.monotonic() - started < UNREADABLE_S:
            status = row(desk1, id2, fid).get("status")
            if status is not None and status >= 2:
                raise TestFailure(f"the file shows delivered (status {status}) while it could not be sent")
            time.sleep(0.5)
        with open(os.path.join(media1, ".transfers.json"), "rb") as f:
            if f.read() != state_before:
                raise TestFailure("the transfer state was written over while it could not be read")

        step("the folder reads again: the file reaches desktop 2 whole, and only then shows delivered")
        os.remove(marker)
        target = os.path.join(world.path, "data-desk2", "media", fid)

        def delivered():
            status = row(desk1, id2, fid).get("status")
            if status is None or status < 2:
                return False
            if not os.path.exists(target):
                raise TestFailure("the file shows delivered before it is at desktop 2")
            return True

        until(delivered, "the file delivered", timeout=120)
        with open(target, "rb") as f:
            if hashlib.sha256(f.read()).digest() != hashlib.sha256(data).digest():
                raise TestFailure("the file differs at desktop 2")
        if row(desk2, id1, fid).get("status") != 10:
            raise TestFailure(f"desktop 2's row: {row(desk2, id1, fid)}")

        step("desktop 1's transfer state still holds what it held before the start")
        with open(os.path.join(media1, ".transfers.json"), "rb") as f:
            state = json.loads(f.read())
        if received not in state["announced"] or fid not in state["mine"]:
            raise TestFailure(f"records lost from desktop 1's transfer state: {state}")

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
