#!/usr/bin/env python3
"""Finding a friend between two desktops end to end on the simulated radio.

Desktops are centrals only, so two desktops in range of one phone reach each other over it, two
hops apart: a find between them is live with hops 2 and no signal reading. Desktop 1 asks, desktop
2 is told ("Wants to find you nearby") and allows; both see the find live; desktop 1 stops it and
it is gone on both. Asked and allowed again, a find ends by itself once the wall clock passes its
ten minutes ("skew"). Desktop 1 also finds phone G, one hop away and answering by hand: live with
hops 1 and a signal reading that falls as G walks away, ended by the ten minutes. Crossed paths
count the one-hop phones only; a phone away for 31 minutes counts a second visit; turning
"crossings" off empties them at the next tick; "met" counts the stored people.

usage: extras_find_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import json
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, TestFailure, World, run_test, seal_from_phone, start_messenger,  # noqa: E402
                    start_phone_sim, step, until)
from messenger_e2e_test import nearby, peer  # noqa: E402

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [{"name": "P", "x": 1000, "y": 0, "profile": {"name": "Pat"}},
               # G answers a find by hand, so it echoes nothing; desktop 2 is kept off it.
               {"name": "G", "x": 1000, "y": 3, "profile": {"name": "Gus"}, "responder": False,
                "link_faults": {"desk2": {"cut": True}}}],
    "links": [],
}


def extras(desk, action, **args):
    answer = desk.command({"cmd": "ext", "args": {"module": "extras", "action": action, "args": args}})
    if answer["event"] != "ok":
        raise TestFailure(f"{action} refused: {answer}")


def extras_part(desk):
    return desk.command({"cmd": "snapshot"})["snapshot"]["ext"]["extras"]


def finds(desk):
    return extras_part(desk)["finds"]


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        ids = {p["name"]: p["id"] for p in ready["phones"]}
        desk1, id1 = start_messenger(world, procs, cli_bin, "desk1", (1000, 1), "Desk One")
        desk2, id2 = start_messenger(world, procs, cli_bin, "desk2", (1001, 0), "Desk Two")

        step("the desktops learn each other over the phone and accept each other")
        until(lambda: peer(desk1, id2) and id2 in nearby(desk1) and peer(desk2, id1) and id1 in nearby(desk2),
              "the desktops did not see each other")
        for desk, other in ((desk1, id2), (desk2, id1)):
            answer = desk.command({"cmd": "accept", "id": other})
            assert answer["event"] == "ok", answer

        step("desktop 1 asks; desktop 2 is told and sees the request")
        start = len(desk2.events)
        extras(desk1, "find-ask", id=id2)
        desk2.wait_for(lambda e: e["event"] == "notify" and e.get("body") == "Wants to find you nearby", WAIT,
                       "the find notification", since=start)
        incoming = until(lambda: finds(desk2).get(id1), "desktop 2 never saw the request")
        assert incoming["incoming"] and not incoming["live"], incoming
        assert finds(desk1)[id2]["asked"], finds(desk1)

        step("desktop 2 allows: live on both, two hops apart, no signal reading")
        marks = (len(desk1.events), len(desk2.events))
        extras(desk2, "find-answer", id=id1, allow=True)
        for desk, other in ((desk1, id2), (desk2, id1)):
            entry = until(lambda: finds(desk).get(other, {}).get("live") and finds(desk)[other],
                          "the find did not go live")
            assert entry["hops"] == 2 and entry["rssi"] is None, entry

        step("desktop 1 stops: gone on both")
        extras(desk1, "find-stop", id=id2)
        until(lambda: id2 not in finds(desk1) and id1 not in finds(desk2), "the find did not end on both")
        for desk, mark in ((desk1, marks[0]), (desk2, marks[1])):
            desk.wait_for(lambda e: e["event"] == "proximity" and not e["on"], WAIT, f"the end told at {desk.name}",
                          since=mark)
            told = [e["on"] for e in desk.events[mark:] if e["event"] == "proximity"]
            assert told == [True, False], (desk.name, told)

        step("asked and allowed again, the find ends ten minutes on without a stop")
        extras(desk1, "find-ask", id=id2)
        until(lambda: finds(desk2).get(id1), "desktop 2 never saw the second request")
        extras(desk2, "find-answer", id=id1, allow=True)
        until(lambda: finds(desk1).get(id2, {}).get("live"), "the second find did not go live")
        skewed = desk1.command({"cmd": "skew", "ms": 600_001})
        assert skewed["event"] == "ok", skewed
        until(lambda: id2 not in finds(desk1), "the find outlived its ten minutes")

        step("desktop 1 finds phone G one hop away: a signal reading that falls as G walks away")
        gus = ids["G"]
        until(lambda: peer(desk1, gus) and gus in nearby(desk1), "G by desktop 1")
        assert desk1.command({"cmd": "accept", "id": gus})["event"] == "ok"
        extras(desk1, "find-ask", id=gus)
        # G allows by hand; its end of the period lies far ahead and is cut to ten minutes.
        allow = {"k": "findok", "id": "gus-findok", "ts": int(time.time() * 1000), "x": 4_000_000_000_000}
        seal_from_phone(sim, "G", id1, json.dumps(allow))
        near = until(lambda: finds(desk1).get(gus, {}).get("live") and finds(desk1)[gus]["rssi"] is not None
                     and finds(desk1)[gus], "the find of G live with a signal reading")
        assert near["hops"] == 1, near
        assert sim.command({"cmd": "move", "phone": "G", "x": 1000, "y": 101})["event"] == "ok"
        far = until(lambda: (lambda e: e if e.get("rssi") is not None and e["rssi"] <= near["rssi"] - 20 else None)(
            finds(desk1).get(gus, {})), "G's signal falling as it walks away")
        assert far["live"] and far["hops"] == 1, far
        skewed = desk1.command({"cmd": "skew", "ms": 600_001})
        assert skewed["event"] == "ok", skewed
        until(lambda: gus not in finds(desk1), "the find of G outlived its ten minutes")

        step("crossed paths: the one-hop phones only; 31 minutes away makes a second visit")
        phones = {e["id"] for e in desk1.command({"cmd": "nearby"})["nearby"] if e["hops"] == 1}
        assert phones == {ids["P"], gus}, phones
        crossed = until(lambda: (lambda c: c if set(c) == phones else None)(extras_part(desk1)["crossed"]),
                        "both phones among crossed paths")
        assert id2 not in crossed and crossed[gus] == 1, crossed
        assert sim.command({"cmd": "cut", "phone": "G", "central": "desk1"})["event"] == "ok"
        until(lambda: gus not in nearby(desk1), "G gone")
        assert desk1.command({"cmd": "skew", "ms": 31 * 60_000})["event"] == "ok"
        assert sim.command({"cmd": "restore", "phone": "G", "central": "desk1"})["event"] == "ok"
        until(lambda: gus in nearby(desk1), "G back")
        # The log is written once a minute of the messenger's clock.
        assert desk1.command({"cmd": "skew", "ms": 61_000})["event"] == "ok"
        crossed = until(lambda: (lambda c: c if c.get(gus) == 2 else None)(extras_part(desk1)["crossed"]),
                        "a second visit of G")
        assert set(crossed) == phones, crossed
        # Desktop 2 and the two phones: the people whose keys desktop 1 holds.
        assert extras_part(desk1)["met"] == 3, extras_part(desk1)

        step("crossings off empties crossed paths at the next tick")
        answer = desk1.command({"cmd": "set_pref", "key": "crossings", "value": "0"})
        assert answer["event"] == "ok", answer
        until(lambda: extras_part(desk1)["crossed"] == {}, "crossed paths stayed after crossings went off")

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
