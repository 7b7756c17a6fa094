#!/usr/bin/env python3
"""How close a file transfer comes to the link rate, end to end on the simulated radio.

Phones A - B linked, desktop 1 (a messenger_cli) hearing only A, desktop 2 only B, every link at
its default 20,000 bytes per second. Desktop 1 sends a file of 4 MiB (and a 12-megapixel photo
when Pillow is installed) to desktop 2; the time from the send to its delivery (status 2 at the
sender) gives the rate, printed beside the link rate as a share. Then phone B drops a tenth of the
frames it relays (`--relay-loss`, 0 skips it) and the file is sent again: a lost chunk waits for
the next re-announcement, 8 s on.

Build the tools in release for figures that mean anything.

usage: media_link_rate.py PHONE_SIM MESSENGER_CLI [--size BYTES] [--relay-loss P]
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from simlib import TestFailure, World, run_test, start_messenger, start_phone_sim, until  # noqa: E402

LINK_RATE = 20000


def status(desk, convo, fid):
    for row in desk.command({"cmd": "messages", "convo": convo}, timeout=30)["messages"]:
        if row["id"] == fid:
            return row["status"]
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("phone_sim")
    parser.add_argument("messenger_cli")
    parser.add_argument("--size", type=int, default=4194304)
    parser.add_argument("--relay-loss", type=float, default=0.1)
    options = parser.parse_args()
    world = World()
    procs = []
    topology = {"phones": [{"name": "A", "x": 1, "y": 0}, {"name": "B", "x": 4000, "y": 0}], "links": [["A", "B"]]}

    def measure(desk1, id2, action, path, size, what):
        started = time.monotonic()
        answer = desk1.command({"cmd": action, "convo": id2, "path": path}, timeout=120)
        if answer["event"] != "ok":
            raise TestFailure(f"{what}: {answer}")
        fid = answer["result"]["fid"]
        until(lambda: status(desk1, id2, fid) == 2, f"{what} delivered", timeout=120 + 6 * size // LINK_RATE)
        seconds = time.monotonic() - started
        rate = size / seconds
        print(f"{what}: {size} bytes in {seconds:.1f} s = {rate:.0f} B/s, {100 * rate / LINK_RATE:.0f} % of the "
              f"link rate", flush=True)

    def body():
        start_phone_sim(world, options.phone_sim, topology, procs)
        desk1, id1 = start_messenger(world, procs, options.messenger_cli, "desk1", (0, 0), "Desk One")
        desk2, id2 = start_messenger(world, procs, options.messenger_cli, "desk2", (4000, 1), "Desk Two")
        until(lambda: desk1.command({"cmd": "peer", "id": id2})["peer"] and
              id2 in {e["id"] for e in desk1.command({"cmd": "nearby"})["nearby"]}, "desktop 2 at desktop 1", 90)
        until(lambda: desk2.command({"cmd": "peer", "id": id1})["peer"], "desktop 1 at desktop 2", 90)
        path = os.path.join(world.path, "file.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(options.size))
        measure(desk1, id2, "send_file", path, options.size, "file")
        if options.relay_loss > 0:
            sim = procs[0]
            answer = sim.command({"cmd": "relay_loss", "phone": "B", "p": options.relay_loss, "seed": 7})
            if answer["event"] != "ok":
                raise TestFailure(f"relay_loss: {answer}")
            with open(path, "wb") as f:
                f.write(os.urandom(options.size))
            measure(desk1, id2, "send_file", path, options.size, f"file, phone B dropping {options.relay_loss:g} of relays")
            answer = sim.command({"cmd": "relay_loss", "phone": "B", "p": 0})
        try:
            from PIL import Image  # noqa: PLC0415
        except ImportError:
            print("photo: Pillow is not installed", flush=True)
            return
        photo = os.path.join(world.path, "photo.jpg")
        Image.effect_noise((4000, 3000), 64).convert("RGB").save(photo, quality=90)
        before = time.monotonic()
        answer = desk1.command({"cmd": "send_photo", "convo": id2, "path": photo}, timeout=120)
        if answer["event"] != "ok":
            raise TestFailure(f"photo: {answer}")
        fid = answer["result"]["fid"]
        kept = os.path.getsize(os.path.join(world.path, "data-desk1", "media", fid))
        until(lambda: status(desk1, id2, fid) == 2, "photo delivered", timeout=60 + 3 * kept // LINK_RATE)
        seconds = time.monotonic() - before
        print(f"photo: {kept} bytes of WebP in {seconds:.1f} s (import included) = {kept / seconds:.0f} B/s, "
              f"{100 * kept / seconds / LINK_RATE:.0f} % of the link rate", flush=True)

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
