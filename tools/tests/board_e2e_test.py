#!/usr/bin/env python3
"""The nearby board end to end on the simulated radio: two desktops by one phone.

Desktops D1 and D2 are each in range of phone A only (desktops never link to each other, so they
are two hops apart and every post passes through A's board). D1 publishes a vote with a picture;
D2 lists it with the same picture; D2 votes and D1's counts show the vote. D2's clock ("skew")
set one second before the post's end still lists it, at its end no more; the next board upkeep
drops it from D2's board.json. After D2's link is cut and restored, A's digest offers the post
again; D2 asks for it and refuses it as expired.

usage: board_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import base64
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import WAIT, TestFailure, World, run_test, start_messenger, start_phone_sim, step, until  # noqa: E402
from messenger_e2e_test import nearby  # noqa: E402

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [{"name": "A", "x": 0, "y": 0, "profile": {"name": "Abe"}}],
    "links": [],
}
PICTURE = base64.b64encode(bytes((i * 7 + 3) % 256 for i in range(3000))).decode()
BOARD_DEBUG = {"KORVANE_LOG": "info,korvane_desktop::boardnet=debug"}


def board(desk, action, **args):
    answer = desk.command({"cmd": "ext", "args": {"module": "boardnet", "action": action, "args": args}},
                          timeout=WAIT)
    if answer["event"] != "ok":
        raise TestFailure(f"{desk.name}: boardnet {action} refused: {answer}")
    return answer["result"]


def posts(desk):
    return {p["id"]: p for p in desk.command({"cmd": "snapshot"})["snapshot"]["ext"]["boardnet"]["posts"]}


def stored_ids(world, name):
    try:
        with open(os.path.join(world.path, "data-" + name, "board.json")) as f:
            return {r["id"] for r in json.load(f)["records"]}
    except (OSError, ValueError, KeyError):
        return set()


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        phone = ready["phones"][0]["id"]
        d1, id1 = start_messenger(world, procs, cli_bin, "desk1", (1, 0), "Desk One")
        d2, id2 = start_messenger(world, procs, cli_bin, "desk2", (0, 1), "Desk Two", env=BOARD_DEBUG)
        until(lambda: id2 in nearby(d1) and id1 in nearby(d2) and phone in nearby(d1) and phone in nearby(d2),
              "both desktops by phone A")

        step("D1 publishes a vote with a picture; D2 lists it, picture equal")
        post_id = board(d1, "publish", kind="vote", title="Lunch?", text="Pick one", options=["Pizza", "Soup"],
                        image=PICTURE)
        seen = until(lambda: posts(d2).get(post_id), "the vote at D2")
        assert seen["kind"] == "vote" and seen["options"] == ["Pizza", "Soup"] and seen["image"] is True, seen
        assert seen["author"] == id1 and not seen["mine"], seen
        assert board(d2, "image", id=post_id) == PICTURE

        step("D2 votes; D1's counts show it")
        assert board(d2, "respond", id=post_id, choice=1) is None
        counted = until(lambda: posts(d1)[post_id]["counts"], "D2's vote counted at D1")
        assert counted == {"1": 1}, counted
        assert posts(d2)[post_id]["my_choice"] == 1

        step("D2's clock a second before the post's end: listed; at its end: gone, then dropped from board.json")
        # The 2-second upkeep may drop it from the file at any moment after the end: the file is
        # looked at before the end (it holds the post), then until the post has left it.
        until(lambda: post_id in stored_ids(world, "desk2"), "the live post in D2's board.json")
        ends = seen["exp"]
        before = time.monotonic()
        now = d2.command({"cmd": "skew", "ms": 0})["now"]
        d2.command({"cmd": "skew", "ms": ends - 1000 - now})
        listed = post_id in posts(d2)
        # A machine that stalls for a second between these lines reads the list after the end.
        assert listed or time.monotonic() - before > 0.9, "the post left the list before its end"
        d2.command({"cmd": "skew", "ms": 1000})
        assert post_id not in posts(d2), "the post is listed at its end"
        until(lambda: post_id not in stored_ids(world, "desk2"), "the upkeep dropping the post from board.json",
              timeout=2 * WAIT)

        step("D2's link cut and restored: A's digest offers the post again, D2 refuses it as expired")
        mark = sim.mark()
        assert sim.command({"cmd": "cut", "phone": "A", "central": "desk2"})["event"] == "ok"
        sim.wait_for(lambda e: e["event"] == "link_down" and e["remote"] == "desk2", WAIT, "D2's link down",
                     since=mark)
        assert sim.command({"cmd": "restore", "phone": "A", "central": "desk2"})["event"] == "ok"
        refusal = f"board record from {phone} refused: Expired"
        until(lambda: refusal in d2.stderr_tail(1_000_000), "D2 refusing the offered post as expired")
        assert post_id not in posts(d2) and post_id not in stored_ids(world, "desk2")
        assert post_id in posts(d1), "D1 lost its own live post"

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
