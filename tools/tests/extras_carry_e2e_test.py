#!/usr/bin/env python3
"""Carrying messages for absent people end to end on the simulated radio.

Desktops are centrals only, so what they hand off goes to phones, and what they carry comes
from phones.

1. Desktop A by three carrier phones P1, P2, P3; desktop C meets A over P1, then C's link is cut.
   A sends C a text; one minute on ("skew"), A's hand-off reaches two of the three phones. A's
   links to those two are cut and C comes back by one of them, which hands the packet on: C shows
   the text once, from A. When A and C meet again, A's text reaches "delivered".
2. Phone F hands desktop B 21 packets for desktop C (who met F and is now away), then the last one
   again: B carries 20. C's link restored, B hands them on at a tick: B carries none and C shows
   the 20 texts from F, each once.

usage: extras_carry_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import json
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, TestFailure, World, run_test, seal_from_phone, start_messenger,  # noqa: E402
                    start_phone_sim, step, until)
from messenger_e2e_test import nearby, peer, rows, send  # noqa: E402

DELIVERED = 2


def carrying(desk):
    return desk.command({"cmd": "snapshot"})["snapshot"]["ext"]["extras"]["carrying"]


def command_ok(proc, command):
    answer = proc.command(command)
    if answer["event"] != "ok":
        raise TestFailure(f"{command} refused: {answer}")
    return answer


MAX_USABLE_METRIC = 8


def routes_to(sim, phone, peer_id):
    """The phone's usable routes to the peer."""
    state = sim.command({"cmd": "state", "phone": phone})
    return [r for r in state["routes"] if r["id"] == peer_id and r["metric"] <= MAX_USABLE_METRIC]


def meet(desk1, id1, desk2, id2):
    until(lambda: peer(desk1, id2) and id2 in nearby(desk1) and peer(desk2, id1) and id1 in nearby(desk2),
          f"{desk1.name} and {desk2.name} seeing each other")
    for desk, other in ((desk1, id2), (desk2, id1)):
        command_ok(desk, {"cmd": "accept", "id": other})


def handed_to_phones(world_bin):
    phone_sim_bin, cli_bin = world_bin
    world = World()
    procs = []
    cut_c = {"deskC": {"cut": True}}
    topology = {
        "defaults": {"faults": {"rate": "unlimited"}},
        "phones": [
            {"name": "P1", "x": 1, "y": 0, "carrier": True},
            {"name": "P2", "x": 0, "y": 1, "carrier": True, "link_faults": cut_c},
            {"name": "P3", "x": -1, "y": 0, "carrier": True, "link_faults": cut_c},
        ],
        "links": [],
    }

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, topology, procs)
        phones = {p["name"]: p["id"] for p in ready["phones"]}
        desk_a, id_a = start_messenger(world, procs, cli_bin, "deskA", (0, 0), "Desk A")
        desk_c, id_c = start_messenger(world, procs, cli_bin, "deskC", (0, -1), "Desk C")

        step("A and C meet over P1; then C's link is cut")
        meet(desk_a, id_a, desk_c, id_c)
        until(lambda: all(phones[p] in nearby(desk_a) for p in ("P1", "P2", "P3")), "A by all three phones")
        command_ok(sim, {"cmd": "cut", "phone": "P1", "central": "deskC"})
        until(lambda: id_c not in nearby(desk_a), "C gone from A's nearby list")
        # A carrier hands a packet on as soon as it has a route to its recipient: a phone that still
        # had its old route to C (through A) would pass the packet into it and hold it no more.
        until(lambda: not any(routes_to(sim, phone, id_c) for phone in ("P1", "P2", "P3")),
              "the phones' routes to C withdrawn")

        step("A sends C a text; a minute on, the hand-off reaches two of the three phones")
        mark = sim.mark()
        text = "carried across"
        message_id = send(desk_a, id_c, text)
        command_ok(desk_a, {"cmd": "skew", "ms": 61_000})

        def accepted():
            sim.mark()  # reads what the simulator has printed so far
            return [e for e in sim.events[mark:] if e["event"] == "carry_accepted" and e["to"] == id_c]
        until(lambda: len(accepted()) >= 2, "two carriers taking the packet")
        # A third would come from a later run only, and only while fewer than two holders are near.
        time.sleep(2.5)
        sim.mark()
        holders = sorted({e["phone"] for e in accepted()})
        assert len(accepted()) == 2 and len(holders) == 2, accepted()
        assert {e["from"] for e in accepted()} == {id_a}, accepted()
        refused = [e for e in sim.events[mark:] if e["event"] == "carry_refused"]
        assert not refused, refused

        # C comes back by a holder whose link to C was cut from the start (P2 or P3): C keeps
        # dialling those, so the restore is seen at its next attempt. The holder learns its route
        # to C from C's route announcements, which may take up to a minute.
        back = next(h for h in holders if h != "P1")
        step(f"A's links to {holders} cut; C comes back by {back}, which hands the packet on")
        for holder in holders:
            command_ok(sim, {"cmd": "cut", "phone": holder, "central": "deskA"})
        mark = sim.mark()
        command_ok(sim, {"cmd": "restore", "phone": back, "central": "deskC"})
        sim.wait_for(lambda e: e["event"] == "carry_delivered" and e["phone"] == back and e["to"] == id_c,
                     2 * WAIT, "the carrier handing the packet on", since=mark)
        got = until(lambda: [r for r in rows(desk_c, id_a) if r["body"] == text], "the carried text at C")
        assert len(got) == 1 and got[0]["sender"] == id_a and got[0]["id"] == message_id, got
        assert id_a not in nearby(desk_c), "A and C met another way"

        step("A and C meet again: A's text reaches delivered, and C still shows it once")
        command_ok(sim, {"cmd": "restore", "phone": back, "central": "deskA"})
        until(lambda: any(r["id"] == message_id and r["status"] >= DELIVERED for r in rows(desk_a, id_c)),
              "A's text delivered", timeout=2 * WAIT)
        assert len([r for r in rows(desk_c, id_a) if r["body"] == text]) == 1

    return run_test(body, procs, world)


def carried_by_desktop(world_bin):
    phone_sim_bin, cli_bin = world_bin
    world = World()
    procs = []
    topology = {
        "defaults": {"faults": {"rate": "unlimited"}},
        "phones": [{"name": "F", "x": 0, "y": 0, "profile": {"name": "Fay"}, "responder": False}],
        "links": [],
    }

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, topology, procs)
        phone_f = ready["phones"][0]["id"]
        desk_b, id_b = start_messenger(world, procs, cli_bin, "deskB", (1, 0), "Desk B")
        desk_c, id_c = start_messenger(world, procs, cli_bin, "deskC", (0, 1), "Desk C")

        step("C meets F, then goes away")
        # B waits to see C through F before the cut: F's news of C that is still on its way to B when
        # the link goes would otherwise show C at B for a moment after the cut, and B would hand the
        # packets into a route that is no longer there.
        until(lambda: peer(desk_c, phone_f) and phone_f in nearby(desk_b) and id_c in nearby(desk_b),
              "C and B by F, and B seeing C through F")
        seal_from_phone(sim, "F", id_c, "hello")  # F holds C's card
        command_ok(sim, {"cmd": "cut", "phone": "F", "central": "deskC"})
        until(lambda: id_c not in nearby(desk_b), "C gone from B's nearby list")

        step("F hands B 21 packets for C, then the last one again: B carries 20")
        texts = [f"carried {i}" for i in range(21)]
        for text in texts:
            command_ok(sim, {"cmd": "carry", "phone": "F", "to": id_c, "via": id_b, "text": text})
        command_ok(sim, {"cmd": "carry", "phone": "F", "repeat": True})
        # A text from F after them, along the same link: once B has it, B has handled the 22.
        marker = {"k": "text", "id": "marker-1", "ts": int(time.time() * 1000), "b": "marker"}
        seal_from_phone(sim, "F", id_b, json.dumps(marker))
        until(lambda: any(r["id"] == "marker-1" for r in rows(desk_b, phone_f)), "B storing F's marker")
        assert carrying(desk_b) == 20, carrying(desk_b)

        step("C's link restored: B hands them on; C shows 20 texts from F, each once")
        command_ok(sim, {"cmd": "restore", "phone": "F", "central": "deskC"})
        until(lambda: carrying(desk_b) == 0, "B handing on what it carried")
        shown = until(lambda: (lambda got: got if len(got) >= 20 else None)(
            [r for r in rows(desk_c, phone_f) if r["body"].startswith("carried ")]), "20 texts at C")
        bodies = sorted(r["body"] for r in shown)
        assert len(bodies) == 20 == len(set(bodies)), bodies
        assert set(bodies) <= set(texts), bodies
        assert all(r["sender"] == phone_f for r in shown), shown

    return run_test(body, procs, world)


def main():
    binaries = (sys.argv[1], sys.argv[2])
    first = handed_to_phones(binaries)
    return first or carried_by_desktop(binaries)


if __name__ == "__main__":
    sys.exit(main())
