#!/usr/bin/env python3
"""A member's old leave reaching another member late, after the admin added the leaver back.

Desktops Ada (the admin), Bo and Mo sit by phone R, which relays everything between them. R holds
what Mo sends Bo, keeping the first frame aside. Mo leaves Ada's group: the leave reaches Ada, and
Bo learns it from Ada's next record. Ada adds Mo back, and Bo takes the record that lists Mo again.
Only then does R pass Mo's old leave on to Bo: Mo stays in Bo's copy of the group, and Bo's next
group text reaches Mo.

The late leave is checked against a marker: a text R seals for Bo after it, along the same link,
so once Bo has stored it the leave has been handled before it.

usage: late_leave_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import json
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import WAIT, World, ok, run_test, seal_from_phone, start_messenger, start_phone_sim, step, until  # noqa: E402
from messenger_e2e_test import nearby, peer, rows  # noqa: E402
from replayed_leave_e2e_test import count, group_view  # noqa: E402

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [{"name": "R", "x": 0, "y": 0, "profile": {"name": "Relay"}, "responder": False}],
    "links": [],
}


def member_ids(desk, group):
    view = group_view(desk, group)
    return sorted(m["id"] for m in view["members"]) if view else []


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        relay = {p["name"]: p["id"] for p in ready["phones"]}["R"]
        ada, id_a = start_messenger(world, procs, cli_bin, "deskA", (1, 0), "Ada")
        bo, id_b = start_messenger(world, procs, cli_bin, "deskB", (-1, 0), "Bo")
        mo, id_m = start_messenger(world, procs, cli_bin, "deskM", (0, 1), "Mo")
        everyone = sorted([id_a, id_b, id_m])

        step("Ada, Bo and Mo meet by R, accept each other and share Ada's group")
        desks = ((ada, id_a), (bo, id_b), (mo, id_m))
        for desk, own in desks:
            for _, other in desks:
                if other == own:
                    continue
                until(lambda: peer(desk, other) and other in nearby(desk), f"{desk.name} seeing {other}")
                ok(desk, {"cmd": "accept", "id": other})
        group = ok(ada, {"cmd": "create_group", "name": "Trail", "emoji": "t", "members": [id_b, id_m]},
                   timeout=WAIT)["id"]
        for desk in (bo, mo):
            until(lambda: member_ids(desk, group) == everyone, f"the group at {desk.name}")

        step("R holds what Mo sends Bo; Mo leaves, and Bo learns it from Ada's record")
        ok(sim, {"cmd": "hold_relayed", "phone": "R", "from": id_m, "to": id_b, "on": True})
        ok(mo, {"cmd": "leave_group", "id": group}, timeout=WAIT)
        until(lambda: member_ids(ada, group) == sorted([id_a, id_b]), "Mo's leave at Ada")
        until(lambda: member_ids(bo, group) == sorted([id_a, id_b]), "Ada's record without Mo at Bo")
        ok(mo, {"cmd": "sweep"}, timeout=WAIT)  # says the leave again; Ada answers with her record
        until(lambda: count(world, "deskM", "SELECT count(*) FROM group_leaves") == 0, "Mo's leave settled at Mo")

        step("Ada adds Mo back; Bo takes the record that lists Mo again")
        ok(ada, {"cmd": "add_to_group", "id": group, "people": [id_m]}, timeout=WAIT)
        until(lambda: member_ids(bo, group) == everyone, "Mo back in the group at Bo")
        until(lambda: group_view(mo, group)["active"] and member_ids(mo, group) == everyone,
              "Mo back in the group at Mo")

        step("R passes Mo's old leave on to Bo: Mo stays in Bo's group")
        late = ok(sim, {"cmd": "replay_relayed", "phone": "R", "from": id_m, "to": id_b, "kept": True})
        assert late["bytes"] > 0, late
        marker = {"k": "text", "id": "marker-after-the-late-leave", "ts": int(time.time() * 1000), "b": "marker"}
        seal_from_phone(sim, "R", id_b, json.dumps(marker))
        until(lambda: any(r["body"] == "marker" for r in rows(bo, relay)), "Bo storing the marker")
        assert member_ids(bo, group) == everyone, ("Mo taken out at Bo", member_ids(bo, group))
        ok(sim, {"cmd": "hold_relayed", "phone": "R", "from": id_m, "to": id_b, "on": False})

        step("Bo's next group text reaches Mo")
        ok(bo, {"cmd": "send", "convo": group, "kind": "text", "body": "still with us", "replyTo": None},
           timeout=WAIT)
        until(lambda: any(r["body"] == "still with us" for r in rows(mo, group)), "Bo's text at Mo")
        assert member_ids(ada, group) == everyone, member_ids(ada, group)

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
