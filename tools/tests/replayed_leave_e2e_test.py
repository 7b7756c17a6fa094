#!/usr/bin/env python3
"""A member's old leave, relayed again after the member's own traffic, on the simulated radio.

Desktops Ada (the admin, her budget of notes lowered to 3 a sender) and Mo sit by phone R, which
relays everything between them. Mo leaves Ada's group; R sets the very packet of that leave aside.
Mo's leave settles, Ada adds Mo back, and Mo reacts to Ada's group text more often than Ada keeps
notes of one sender, so Ada holds no note of the leave any more. R then sends the leave's packet to
Ada again: Mo stays in the group, at Ada and at Mo, and no second "left" line appears.

The replay is checked against a marker: a text R seals for Ada after the replay, along the same
link, so once Ada has stored it the replayed frame has been handled before it.

usage: replayed_leave_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import contextlib
import json
import os
import sqlite3
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, World, ok, run_test, seal_from_phone, start_desktop,  # noqa: E402
                    start_messenger, start_phone_sim, step, until)
from messenger_e2e_test import nearby, peer, rows  # noqa: E402

NOTE_BUDGET = 3
TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [{"name": "R", "x": 0, "y": 0, "profile": {"name": "Relay"}, "responder": False}],
    "links": [],
}


def count(world, desk_name, sql, *args):
    """One number from a desktop's database, read beside the running desktop."""
    database = os.path.join(world.path, "data-" + desk_name, "korvane.db")
    with contextlib.closing(sqlite3.connect("file:" + database + "?mode=ro", uri=True, timeout=10)) as db:
        return db.execute(sql, args).fetchone()[0]


def group_view(desk, group):
    return desk.command({"cmd": "chat", "id": group})["chat"]["group"]


def member_ids(desk, group):
    view = group_view(desk, group)
    return [m["id"] for m in view["members"]] if view else []


def left_lines(desk, group):
    return [r["body"] for r in rows(desk, group) if r["kind"] == "sys" and r["body"] == "Mo left"]


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        relay = {p["name"]: p["id"] for p in ready["phones"]}["R"]
        ada, id_a = start_desktop(world, procs, "deskA", cli_bin, (1, 0), args=("--note-budget", str(NOTE_BUDGET)))
        me = {"name": "Ada", "emoji": "x", "color": 2, "status": "", "gender": "", "interests": [], "visible": True}
        ok(ada, {"cmd": "set_profile", "me": me})
        mo, id_m = start_messenger(world, procs, cli_bin, "deskM", (0, 1), "Mo")

        step("Ada and Mo meet by R, accept each other and share Ada's group")
        for desk, other in ((ada, id_m), (mo, id_a)):
            until(lambda: peer(desk, other) and other in nearby(desk), f"{desk.name} seeing the other")
            ok(desk, {"cmd": "accept", "id": other})
        group = ok(ada, {"cmd": "create_group", "name": "Trail", "emoji": "t", "members": [id_m]}, timeout=WAIT)["id"]
        until(lambda: id_m in member_ids(mo, group), "the group at Mo")
        ok(ada, {"cmd": "send", "convo": group, "kind": "text", "body": "meet at noon", "replyTo": None}, timeout=WAIT)
        text = until(lambda: [r["id"] for r in rows(mo, group) if r["body"] == "meet at noon"], "Ada's text at Mo")[0]

        step("Mo leaves; R sets the leave's packet aside")
        ok(mo, {"cmd": "leave_group", "id": group}, timeout=WAIT)
        until(lambda: member_ids(ada, group) == [id_a] and left_lines(ada, group), "Mo's leave at Ada")
        kept = ok(sim, {"cmd": "keep_relayed", "phone": "R", "from": id_m, "to": id_a})
        assert kept["bytes"] > 0, kept

        step("Mo's leave settles, and Ada adds Mo back")
        ok(mo, {"cmd": "sweep"}, timeout=WAIT)  # says the leave again; Ada answers with her record
        until(lambda: count(world, "deskM", "SELECT count(*) FROM group_leaves") == 0, "Mo's leave settled at Mo")
        ok(ada, {"cmd": "add_to_group", "id": group, "people": [id_m]}, timeout=WAIT)
        until(lambda: group_view(mo, group)["active"] and id_m in member_ids(mo, group), "Mo back in the group at Mo")
        assert member_ids(ada, group) == [id_a, id_m], member_ids(ada, group)

        step(f"Mo reacts {NOTE_BUDGET + 1} times: Ada keeps no note of the leave")
        # Each a different emoji, so that the last one shown at Ada is the last one sent.
        emojis = ["\N{THUMBS UP SIGN}", "\N{HEAVY BLACK HEART}", "\N{FACE WITH TEARS OF JOY}",
                  "\N{FACE WITH OPEN MOUTH}", "\N{PARTY POPPER}", "\N{FIRE}"][:NOTE_BUDGET + 1]
        assert len(emojis) == NOTE_BUDGET + 1
        for emoji in emojis:
            ok(mo, {"cmd": "react", "id": text, "emoji": emoji}, timeout=WAIT)
        last = emojis[-1]
        until(lambda: [r for r in rows(ada, group) if r["id"] == text and r["reactions"].get(id_m) == last],
              "Mo's last reaction at Ada")
        until(lambda: count(world, "deskA", "SELECT count(*) FROM applied_payloads WHERE sender=?", id_m)
              <= NOTE_BUDGET, "Mo's notes within the budget at Ada")
        assert count(world, "deskA", "SELECT count(*) FROM applied_payloads WHERE sender=? AND kind='gl'", id_m) == 0

        step("R relays the old leave's packet again: Mo stays in the group")
        lines = left_lines(ada, group)
        replayed = ok(sim, {"cmd": "replay_relayed", "phone": "R", "from": id_m, "to": id_a, "kept": True})
        assert replayed["bytes"] == kept["bytes"], (replayed, kept)
        marker = {"k": "text", "id": "marker-after-the-replay", "ts": int(time.time() * 1000), "b": "marker"}
        seal_from_phone(sim, "R", id_a, json.dumps(marker))
        until(lambda: any(r["body"] == "marker" for r in rows(ada, relay)), "Ada storing the marker")
        assert member_ids(ada, group) == [id_a, id_m], ("Mo put out again", member_ids(ada, group))
        assert left_lines(ada, group) == lines, left_lines(ada, group)
        ok(mo, {"cmd": "sweep"}, timeout=WAIT)
        assert group_view(mo, group)["active"] and id_m in member_ids(mo, group), group_view(mo, group)

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
