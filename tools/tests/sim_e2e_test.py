#!/usr/bin/env python3
"""End to end on the simulated radio, with real processes on one machine.

Phones A - B - C in a line, only A in range of desktop 1. Desktop 1 must see A (1 hop, with an
RSSI), B (2 hops) and C (3 hops); an envelope C seals for it must arrive and open; a send to C
must be routed; cutting the desktop - A link must empty its nearby list and restoring it must
bring the routes back. Then desktop 2, in range of C only: the two desktops see each other
through the phones and exchange sealed payloads both ways.

usage: sim_e2e_test.py PHONE_SIM PROBE
"""

import json
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (World, nearby_ids, run_test, seal_from_phone, send_from_probe, start_desktop,  # noqa: E402
                    start_phone_sim, step, wait_delivery, wait_nearby)

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [
        {"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann", "emoji": "🦊"}},
        {"name": "B", "x": 2000, "y": 0, "profile": {"name": "Bo"}},
        {"name": "C", "x": 4000, "y": 0, "profile": {"name": "Cy"}},
    ],
    "links": [["A", "B"], ["B", "C"]],
}


def start_probe(world, procs, name, probe, position, label):
    return start_desktop(world, procs, name, probe, position, args=("--profile", json.dumps({"name": label})))


def main():
    phone_sim_bin, probe_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        ids = {p["name"]: p["id"] for p in ready["phones"]}
        uuids = {p["name"]: p["uuid"] for p in ready["phones"]}
        abc = [ids[p] for p in "ABC"]
        step(f"phones {ids}")

        desk1, desk1_id = start_probe(world, procs, "desk1", probe_bin, (0, 0), "Desk One")

        step("desktop 1 sees A, B and C")
        first = wait_nearby(desk1, abc, 20, "nearby with A, B and C")
        near = nearby_ids(first)
        assert near[ids["A"]]["hops"] == 1 and near[ids["A"]]["rssi"] is not None, near
        assert near[ids["B"]]["hops"] == 2 and near[ids["B"]]["rssi"] is None, near
        assert near[ids["C"]]["hops"] == 3, near
        assert -50 <= near[ids["A"]]["rssi"] <= -40, near
        step(f"nearby after {first['_at'] - desk1.events[0]['_at']:.1f} s")

        step("C seals an envelope for desktop 1")
        mark = desk1.mark()
        seal_from_phone(sim, "C", desk1_id, "hello from C")
        got = wait_delivery(desk1, ids["C"], 15, "delivery from C", since=mark)
        assert got["opened"] and got["text"] == "hello from C" and got["hops"] == 3, got

        step("desktop 1 sends to C: routed, opened by C's responder and sealed back")
        mark = desk1.mark()
        sent = send_from_probe(desk1, ids["C"], "ping C")
        assert sent["routed"] is True, sent
        sim.wait_for(lambda e: e["event"] == "delivered" and e["phone"] == "C" and e.get("text") == "ping C", 15,
                     "C receiving the ping")
        echo = wait_delivery(desk1, ids["C"], 15, "C's reply", since=mark)
        assert echo["opened"] and echo["text"] == "ping C", echo

        step("cutting desktop 1 - A empties the nearby list")
        mark = desk1.mark()
        assert sim.command({"cmd": "cut", "phone": "A", "central": "desk1"})["event"] == "ok"
        desk1.wait_for(lambda e: e["event"] == "nearby" and not e["entries"], 15, "an empty nearby list", since=mark)
        desk1.wait_for(lambda e: e["event"] == "log" and e["text"].startswith("link down c:" + uuids["A"]), 5,
                       "the link-down log line", since=mark)

        step("restoring it brings the routes back")
        mark = desk1.mark()
        assert sim.command({"cmd": "restore", "phone": "A", "central": "desk1"})["event"] == "ok"
        wait_nearby(desk1, abc, 40, "the routes again", since=mark, where=lambda near: near[ids["C"]]["hops"] == 3)

        step("desktop 2, in range of C only")
        desk2, desk2_id = start_probe(world, procs, "desk2", probe_bin, (4000, 1), "Desk Two")
        wait_nearby(desk2, [desk1_id], 40, "desktop 1 in its list")
        seen = wait_nearby(desk1, [desk2_id], 40, "desktop 2 in desktop 1's list", since=0)
        assert nearby_ids(seen)[desk2_id]["hops"] == 4, seen

        step("desktop 1 -> desktop 2")
        mark = desk2.mark()
        send_from_probe(desk1, desk2_id, "from one to two")
        got = wait_delivery(desk2, desk1_id, 15, "desktop 1's payload", since=mark)
        assert got["opened"] and got["text"] == "from one to two", got

        step("desktop 2 -> desktop 1")
        mark = desk1.mark()
        send_from_probe(desk2, desk1_id, "from two to one")
        got = wait_delivery(desk1, desk2_id, 15, "desktop 2's payload", since=mark)
        assert got["opened"] and got["text"] == "from two to one", got

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
