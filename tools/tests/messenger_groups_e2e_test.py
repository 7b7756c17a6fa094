#!/usr/bin/env python3
"""Groups end to end on the simulated radio, with real processes on one machine.

Phones A - B - C in a line; one messenger_cli beside each phone. A group made on desktop 1
reaches desktops 2 and 3; a group text from desktop 1 arrives at both; desktop 2 leaving reaches
the others as the admin's next version and a line. Each snapshot lists the other two desktops with
the hop count and label the radio gives.

usage: messenger_groups_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, World, proximity_label, run_test, start_messenger, start_phone_sim, step,  # noqa: E402
                    until)

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [
        {"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann"}},
        {"name": "B", "x": 2000, "y": 0, "profile": {"name": "Bo"}},
        {"name": "C", "x": 4000, "y": 0, "profile": {"name": "Cy"}},
    ],
    "links": [["A", "B"], ["B", "C"]],
}

def snapshot(desk):
    return desk.command({"cmd": "snapshot"})["snapshot"]


def chat(desk, convo):
    return desk.command({"cmd": "chat", "id": convo})["chat"]


def nearby_desks(desk, ids):
    """The snapshot's nearby records of the given ids, when every one of them is listed."""
    found = {p["id"]: p for p in snapshot(desk)["nearby"] if p["id"] in ids}
    return found if len(found) == len(ids) else None


def sys_lines(desk, convo):
    return [m["body"] for m in chat(desk, convo)["messages"] if m["kind"] == "sys"]


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        desk1, id1 = start_messenger(world, procs, cli_bin, "desk1", (0, 0), "Desk One")
        desk2, id2 = start_messenger(world, procs, cli_bin, "desk2", (2000, 1), "Desk Two")
        desk3, id3 = start_messenger(world, procs, cli_bin, "desk3", (4000, 1), "Desk Three")
        desks = {id1: desk1, id2: desk2, id3: desk3}

        step("each snapshot lists the other desktops with hops and labels")
        for own, desk in desks.items():
            others = {i for i in desks if i != own}
            people = until(lambda: nearby_desks(desk, others), f"the other desktops at {desk.name}")
            for person in people.values():
                assert person["hops"] >= 1, person
                assert person["proximity"] == proximity_label(person), person
            step(f"{desk.name}: " + ", ".join(f"{desks[i].name} {p['hops']} hop(s) {p['proximity']!r}"
                                              for i, p in sorted(people.items())))
        # Desktops 1 and 3 sit at the two ends of the line of phones: never direct neighbours.
        far = nearby_desks(desk1, {id3})[id3]
        assert far["hops"] >= 2 and far["proximity"] == f"{far['hops']} hops away", far

        step("a group made on desktop 1 reaches both others")
        answer = desk1.command({"cmd": "create_group", "name": "Trail", "emoji": "t", "members": [id2, id3]},
                               timeout=WAIT)
        assert answer["event"] == "ok", answer
        group = answer["id"]
        for desk in (desk2, desk3):
            view = until(lambda: chat(desk, group)["group"], f"the group at {desk.name}")
            assert view["admin"] == id1 and view["active"], view
            assert [m["id"] for m in view["members"]] == [id1, id2, id3], view
            assert sys_lines(desk, group) == ["Desk One added you"], sys_lines(desk, group)

        step("a group text arrives at each member")
        answer = desk1.command({"cmd": "send", "convo": group, "kind": "text", "body": "meet at noon",
                                "replyTo": None}, timeout=WAIT)
        assert answer["event"] == "ok", answer
        for desk in (desk2, desk3):
            until(lambda: any(m["kind"] == "text" and m["body"] == "meet at noon"
                              for m in chat(desk, group)["messages"]), f"the group text at {desk.name}")
            entry = [c for c in snapshot(desk)["chats"] if c["id"] == group][0]
            assert entry["group"] and entry["snippet"] == "Desk One: meet at noon", entry

        step("desktop 2 leaves; the others get the next version and a line")
        assert desk2.command({"cmd": "leave_group", "id": group}, timeout=WAIT)["event"] == "ok"
        assert chat(desk2, group)["group"]["active"] is False
        for desk in (desk1, desk3):
            until(lambda: [m["id"] for m in chat(desk, group)["group"]["members"]] == [id1, id3],
                  f"the new member list at {desk.name}")
            until(lambda: "Desk Two left" in sys_lines(desk, group), f"the leave line at {desk.name}")

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
