#!/usr/bin/env python3
"""Link slots against silent phones, on the simulated radio.

Five silent phones (they accept the connection and answer signal reads, but never say hello) sit
next to the desktop and take its five link slots while a real phone, R, still refuses the desktop.
Once R lets the desktop in, the silent links go stale for want of a hello, R gets a link, and a
message from R arrives. Before, signal readings kept the silent links alive for ever and R was
never dialled.

usage: sim_slots_test.py PHONE_SIM PROBE
"""

import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (World, run_test, seal_from_phone, start_desktop, start_phone_sim, step,  # noqa: E402
                    wait_delivery, wait_nearby)

SILENT = ["S1", "S2", "S3", "S4", "S5"]
TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [{"name": name, "x": 1 + i, "y": 0, "silent": True, "profile": {"name": name}}
               for i, name in enumerate(SILENT)] + [{"name": "R", "x": 3, "y": 1, "profile": {"name": "Real"}}],
    "links": [],
}


def main():
    phone_sim_bin, probe_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        ids = {p["name"]: p["id"] for p in ready["phones"]}
        uuids = {p["name"]: p["uuid"] for p in ready["phones"]}
        assert sim.command({"cmd": "cut", "phone": "R", "central": "desk"})["event"] == "ok"

        step("the silent phones take every slot while R refuses the desktop")
        desk, desk_id = start_desktop(world, procs, "desk", probe_bin, env={"KORVANE_LOG": "debug"})
        silent_keys = {"c:" + uuids[name].lower() for name in SILENT}
        up = set()
        while up != silent_keys:
            event = desk.wait_for(lambda e: e["event"] == "log" and e["text"].startswith("link up "), 30,
                                  f"links up to every silent phone (so far {len(up)})")
            up.add(event["text"].split()[2])

        step("R lets the desktop in; it gets a link once the silent ones go stale")
        mark = desk.mark()
        assert sim.command({"cmd": "restore", "phone": "R", "central": "desk"})["event"] == "ok"
        desk.wait_for(lambda e: e["event"] == "log" and e["text"].endswith(" timed out")
                      and e["text"].split()[1] in silent_keys, 40, "a silent link timing out", since=mark)
        wait_nearby(desk, [ids["R"]], 40, "R as a neighbour", since=mark,
                    where=lambda near: near[ids["R"]]["hops"] == 1)
        for event in desk.events[mark:]:
            assert not (event["event"] == "card" and event["id"] in {ids[n] for n in SILENT}), event

        step("a message from R arrives")
        mark = desk.mark()
        seal_from_phone(sim, "R", desk_id, "past the silent ones")
        got = wait_delivery(desk, ids["R"], 20, "R's payload", since=mark)
        assert got["opened"] and got["text"] == "past the silent ones", got

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
