#!/usr/bin/env python3
"""Files between two desktops on the simulated radio, with real processes on one machine.

Phones A - B linked; desktop 1 (a messenger_cli) hears only phone A, desktop 2 only phone B; every
link carries 20 kB/s. A file sent from desktop 1 arrives at desktop 2 whole; then, each in the
middle of a transfer: phone B cuts desktop 2's link for 20 s; desktop 2 is killed (SIGKILL) and
started again on its folder, and resumes from the chunks it had saved; desktop 1 likewise, and
sends again only what was not acknowledged. Each time: the same SHA-256 at both ends, no partial
file left, status 2 at the sender and 10 at the receiver.

A photo (12 megapixels, made with Pillow when it is installed) arrives as WebP and is served by
kormedia. Last, phone B drops a tenth of the frames it relays (phone_sim's relay_loss): lost chunks
come again after the sender's re-announcements and the file still arrives whole.

The files are 512 KiB, 4,194,304 bytes with KOR_SLOW_TESTS=1. Exits 77 (skipped) when the
desktop cannot send files yet.

Each part (whole, cut, receiver, sender, lossy) runs on two desktops of its own when it is named;
with none named, all run one after another on the same two.

usage: media_e2e_test.py PHONE_SIM MESSENGER_CLI [PART ...]
"""

import hashlib
import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (Proc, TestFailure, World, ceiling, offer_file, run_test, start_messenger, start_phone_sim,  # noqa: E402
                    step, until)
from messenger_e2e_test import nearby, peer, row  # noqa: E402

SKIPPED = 77
SIZE = 4194304 if os.environ.get("KOR_SLOW_TESTS") == "1" else 512 * 1024
# 20 kB/s less fragment and frame overhead, with room for a busy machine.
TRANSFER = 60 + SIZE // 4000

TOPOLOGY = {
    "phones": [
        {"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann"}},
        {"name": "B", "x": 4000, "y": 0, "profile": {"name": "Bo"}},
    ],
    "links": [["A", "B"]],
}


class Skip(Exception):
    pass


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def progress(desk, fid):
    media = desk.command({"cmd": "media"})["media"] or {}
    return (media.get("progress") or {}).get(fid, 0)


def media_folder(world, name):
    return os.path.join(world.path, "data-" + name, "media")


def transfer_save(world, name):
    """Which save of `name`'s transfer state is on disk now (None before the first)."""
    try:
        found = os.stat(os.path.join(media_folder(world, name), ".transfers.json"))
    except FileNotFoundError:
        return None
    return found.st_ino, found.st_mtime_ns


def start_again(world, procs, cli_bin, name, own_id):
    desk = Proc(name + "-again", [cli_bin, "--data", os.path.join(world.path, "data-" + name)],
                env={"KORVANE_SIM_DIR": world.path, "KORVANE_SIM_NAME": name}, log_dir=world.path)
    procs.append(desk)
    if desk.wait_ready()["id"] != own_id:
        raise TestFailure(f"{name} came back with another identity")
    return desk


def kill(desk, procs):
    desk.proc.send_signal(signal.SIGKILL)
    desk.proc.wait(timeout=ceiling(10))
    procs.remove(desk)
    desk.stderr.close()


PARTS = ("whole", "cut", "receiver", "sender", "lossy")


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    parts = sys.argv[3:] or list(PARTS)
    for part in parts:
        if part not in PARTS:
            print(f"no part {part!r}: the parts are {', '.join(PARTS)}", flush=True)
            return 2
    world = World()
    procs = []
    skipped = []

    def send_file(desk, convo, data, name):
        answer = offer_file(world, desk, convo, data, name)
        if answer["event"] != "ok":
            if answer.get("text") == "This feature isn't available yet.":
                raise Skip(answer["text"])
            raise TestFailure(f"{desk.name} could not send {name}: {answer}")
        return answer["result"]["fid"]

    def arrived(sender, receiver, sender_id, receiver_id, fid, data, timeout=TRANSFER):
        target = os.path.join(media_folder(world, "desk2"), fid)
        until(lambda: row(sender, receiver_id, fid).get("status") == 2, f"{fid} delivered", timeout=timeout)
        with open(target, "rb") as f:
            assert sha256(f.read()) == sha256(data), f"{fid} differs at the receiver"
        assert not os.path.exists(target + ".part"), f"{fid}.part left behind"
        assert row(receiver, sender_id, fid).get("status") == 10, row(receiver, sender_id, fid)

    def whole(desks, ids):
        desk1, desk2 = desks
        id1, id2 = ids
        step(f"a file of {SIZE} bytes arrives whole")
        data = os.urandom(SIZE)
        fid = send_file(desk1, id2, data, "first.bin")
        arrived(desk1, desk2, id1, id2, fid, data)

        step("a photo arrives and is served by kormedia")
        try:
            from PIL import Image  # noqa: PLC0415
        except ImportError:
            Image = None
            print("  (Pillow is not installed: no photo)", flush=True)
        if Image is not None:
            photo = os.path.join(world.path, "photo.jpg")
            Image.effect_noise((4000, 3000), 64).convert("RGB").save(photo, quality=90)
            answer = desk1.command({"cmd": "send_photo", "convo": id2, "path": photo}, timeout=120)
            assert answer["event"] == "ok", answer
            pid = answer["result"]["fid"]
            until(lambda: row(desk1, id2, pid).get("status") == 2, "the photo delivered", timeout=TRANSFER)
            served = desk2.command({"cmd": "kormedia", "id": pid})
            with open(os.path.join(media_folder(world, "desk1"), pid), "rb") as f:
                kept = f.read()
            assert served["status"] == 200 and served["sha256"] == sha256(kept), served
            assert ["Content-Type", "image/webp"] in served["headers"], served

    def cut(desks, ids):
        desk1, desk2 = desks
        id1, id2 = ids
        step("phone B cuts desktop 2's link for 20 s in the middle of a transfer")
        data = os.urandom(SIZE)
        fid = send_file(desk1, id2, data, "cut.bin")
        until(lambda: progress(desk2, fid) >= 0.2, "a fifth of the file", timeout=TRANSFER)
        sim = procs[0]
        assert sim.command({"cmd": "cut", "phone": "B", "central": "desk2"})["event"] == "ok"
        time.sleep(20)
        assert sim.command({"cmd": "restore", "phone": "B", "central": "desk2"})["event"] == "ok"
        arrived(desk1, desk2, id1, id2, fid, data, timeout=TRANSFER + 60)

    def receiver(desks, ids):
        desk1, desk2 = desks
        id1, id2 = ids
        step("desktop 2 is killed in the middle of a transfer and resumes from its saved chunks")
        data = os.urandom(SIZE)
        fid = send_file(desk1, id2, data, "receiver.bin")
        until(lambda: progress(desk2, fid) >= 0.3, "a third of the file", timeout=TRANSFER)
        saved = transfer_save(world, "desk2")
        until(lambda: transfer_save(world, "desk2") != saved, "a save of the transfer state after a third")
        kill(desk2, procs)
        desk2 = start_again(world, procs, cli_bin, "desk2", id2)
        desks[1] = desk2
        resumed = progress(desk2, fid)
        assert resumed >= 0.3, f"desktop 2 starts again from {resumed}, not from its saved chunks"
        arrived(desk1, desk2, id1, id2, fid, data, timeout=TRANSFER + 60)

    def sender(desks, ids):
        desk1, desk2 = desks
        id1, id2 = ids
        step("desktop 1 is killed in the middle of a transfer and sends the rest after its restart")
        data = os.urandom(SIZE)
        fid = send_file(desk1, id2, data, "sender.bin")
        until(lambda: progress(desk2, fid) >= 0.3, "a third of the file", timeout=TRANSFER)
        time.sleep(2.5)
        kill(desk1, procs)
        desk1 = start_again(world, procs, cli_bin, "desk1", id1)
        desks[0] = desk1
        arrived(desk1, desk2, id1, id2, fid, data, timeout=TRANSFER + 60)

    def lossy(desks, ids):
        desk1, desk2 = desks
        id1, id2 = ids
        step("phone B drops a tenth of the frames it relays: lost chunks come again after re-announcements")
        sim = procs[0]
        answer = sim.command({"cmd": "relay_loss", "phone": "B", "p": 0.1, "seed": 7})
        assert answer["event"] == "ok", answer
        data = os.urandom(SIZE)
        fid = send_file(desk1, id2, data, "lossy.bin")
        arrived(desk1, desk2, id1, id2, fid, data, timeout=2 * TRANSFER + 120)
        state = sim.command({"cmd": "state", "phone": "B"})
        print(f"  phone B relayed {state.get('relayed')} frames and dropped {state.get('relay_dropped')}", flush=True)

    steps = {"whole": whole, "cut": cut, "receiver": receiver, "sender": sender, "lossy": lossy}

    def body():
        nonlocal skipped
        start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        desk1, id1 = start_messenger(world, procs, cli_bin, "desk1", (0, 0), "Desk One")
        desk2, id2 = start_messenger(world, procs, cli_bin, "desk2", (4000, 1), "Desk Two")

        step("the desktops learn each other's cards and routes")
        until(lambda: peer(desk1, id2) and id2 in nearby(desk1), "desktop 2 at desktop 1", timeout=90)
        until(lambda: peer(desk2, id1) and id1 in nearby(desk2), "desktop 1 at desktop 2", timeout=90)

        # Each part goes on with the desktops the part before left running.
        desks = [desk1, desk2]
        for part in parts:
            try:
                steps[part](desks, (id1, id2))
            except Skip as reason:
                skipped = [str(reason)]
                return

    status = run_test(body, procs, world)
    if status == 0 and skipped:
        print(f"skipped: {skipped[0]}", flush=True)
        return SKIPPED
    return status


if __name__ == "__main__":
    sys.exit(main())
