#!/usr/bin/env python3
"""The phone simulator's misbehaviour switches against the desktop transport, on the simulated radio.

Phones A - B, A next to the desktop. Checks what the desktop's router does with:
- an older card replayed in a hello: the card is reported, but the newer one stays (A stays visible);
- a ghost card: the newly hidden card reaches the desktop relayed and B turns invisible, still listed;
- an oversized card, malformed fragments, frames and route updates: dropped, the link stays;
- the same phone under a second peripheral id: the second link is closed as a duplicate;
- a replayed card of another peer and silence: the mesh recovers when they stop;
- relay_loss on A: what A relays between the desktop and B is dropped with its chance, A's own
  frames are not.

usage: sim_switches_test.py PHONE_SIM PROBE
"""

import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (TestFailure, World, nearby_ids, run_test, seal_from_phone, send_from_probe,  # noqa: E402
                    start_desktop, start_phone_sim, step, wait_delivery, wait_nearby)

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [
        {"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann"},
         "older_profile": {"name": "Ann (old)", "visible": False}},
        {"name": "B", "x": 2000, "y": 0, "profile": {"name": "Bo"}},
    ],
    "links": [["A", "B"]],
}


def main():
    phone_sim_bin, probe_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        ids = {p["name"]: p["id"] for p in ready["phones"]}
        versions = {p["name"]: p["card_version"] for p in ready["phones"]}
        assert versions["A"] == 2, versions  # the older card holds version 1

        desk, desk_id = start_desktop(world, procs, "desk", probe_bin, env={"KORVANE_LOG": "debug"})
        wait_nearby(desk, [ids["A"], ids["B"]], 20, "A and B nearby")

        def nudge_routes():
            """A route change elsewhere makes the desktop send a fresh nearby list."""
            mark = desk.mark()
            status = f"status {time.monotonic()}"
            assert sim.command({"cmd": "profile", "phone": "B", "profile": {"status": status}})["event"] == "ok"
            return wait_nearby(desk, [ids["A"]], 15, "a fresh nearby list", since=mark)

        step("an older card replayed: reported, not kept")
        mark = desk.mark()
        assert sim.command({"cmd": "replay_older_card", "phone": "A"})["event"] == "ok"
        old = desk.wait_for(lambda e: e["event"] == "card" and e["id"] == ids["A"], 10, "A's older card", since=mark)
        assert old["version"] == 1 and old["ghost"] is True, old
        near = nearby_ids(nudge_routes())
        assert near[ids["A"]]["visible"] is True and near[ids["A"]]["hops"] == 1, near

        step("a ghost card: relayed to the desktop, which shows B as hidden")
        mark = desk.mark()
        answer = sim.command({"cmd": "profile", "phone": "B", "profile": {"visible": False}})
        assert answer["event"] == "ok", answer
        hidden = desk.wait_for(lambda e: e["event"] == "card" and e["id"] == ids["B"] and e["ghost"], 15,
                               "B's hidden card", since=mark)
        assert hidden["version"] == answer["version"], (hidden, answer)
        wait_nearby(desk, [ids["B"]], 15, "B listed as hidden", since=mark,
                    where=lambda near: near[ids["B"]]["visible"] is False)
        mark = desk.mark()
        assert sim.command({"cmd": "profile", "phone": "B", "profile": {"visible": True}})["event"] == "ok"
        # The new card comes two hops: when the desktop asks A before A holds it, the next ask may
        # come only 10 s later (one ask per peer every 10 s), so two rounds of asking are allowed.
        wait_nearby(desk, [ids["B"]], 30, "B visible again", since=mark,
                    where=lambda near: near[ids["B"]]["visible"] is True)

        step("an oversized card and malformed bytes are dropped; the link stays")
        mark = desk.mark()
        for command in ({"cmd": "oversized_card", "phone": "A"},
                        {"cmd": "malformed", "phone": "A", "what": "fragment"},
                        {"cmd": "malformed", "phone": "A", "what": "frame"},
                        {"cmd": "malformed", "phone": "A", "what": "route_update"}):
            assert sim.command(command)["event"] == "ok", command
        seal_from_phone(sim, "B", desk_id, "still here")
        got = wait_delivery(desk, ids["B"], 15, "B's payload", since=mark)
        assert got["opened"] and got["text"] == "still here", got
        for event in desk.events[mark:]:
            assert not (event["event"] == "card" and event["id"] == ids["A"]), event
            assert not (event["event"] == "log" and event["text"].startswith("link down")), event

        step("the same phone under a second peripheral id: the new link is closed as a duplicate")
        mark = desk.mark()
        sim_mark = sim.mark()
        assert sim.command({"cmd": "twin", "phone": "A", "tag": False})["event"] == "ok"
        desk.wait_for(lambda e: e["event"] == "log" and e["text"].startswith("closing duplicate link"), 20,
                      "the duplicate link closed", since=mark)
        sim.wait_for(lambda e: e["event"] == "link_down" and e["phone"] == "A" and e["remote"] == "desk", 10,
                     "the twin's link going down", since=sim_mark)
        near = nearby_ids(nudge_routes())
        assert near[ids["A"]]["hops"] == 1, near

        step("A replays B's card, then falls silent; the mesh recovers when it speaks again")
        assert sim.command({"cmd": "replay_card", "phone": "A", "peer": ids["B"]})["event"] == "ok"
        assert sim.command({"cmd": "silent", "phone": "A", "on": True})["event"] == "ok"
        time.sleep(1)
        assert sim.command({"cmd": "silent", "phone": "A", "on": False})["event"] == "ok"
        mark = desk.mark()
        seal_from_phone(sim, "B", desk_id, "after the silence")
        desk.wait_for(lambda e: e["event"] == "delivered" and e["source"] == ids["B"] and e.get("text") ==
                      "after the silence", 40, "B's payload after the silence", since=mark)

        def relay_loss(chance, seed=None):
            command = {"cmd": "relay_loss", "phone": "A", "p": chance}
            if seed is not None:
                command["seed"] = seed
            assert sim.command(command)["event"] == "ok", command

        def b_got(text, since):
            return [e for e in sim.events[since:] if e["event"] == "delivered" and e["phone"] == "B"
                    and e.get("text") == text]

        def relays_seen(count, since):
            """Waits until A has passed on or dropped `count` of the desktop's frames to B: a frame still
            on its way to A when the switch changes would otherwise meet the new chance."""
            seen = []
            index = since
            while len(seen) < count:
                seen.append(sim.wait_for(lambda e: e["event"] == "relay" and e["phone"] == "A" and
                                         e["source"] == desk_id and e["destination"] == ids["B"], 20,
                                         f"A relaying frame {len(seen) + 1} of {count}", since=index))
                index = sim.seen
            return seen

        def marker(text):
            """A text sent with A relaying everything; once B has it, what was sent before has arrived
            or never will (one path, in order)."""
            relay_loss(0)
            send_from_probe(desk, ids["B"], text)
            sim.wait_for(lambda e: e["event"] == "delivered" and e["phone"] == "B" and e.get("text") == text, 20,
                         f"B receiving {text}")

        step("relay_loss 1 on A: the desktop's text to B is lost on the way; A's own frames still go")
        sim_mark = sim.mark()
        before = sim.command({"cmd": "state", "phone": "A"})
        relay_loss(1)
        assert send_from_probe(desk, ids["B"], "lost on the way")["routed"] is True
        assert relays_seen(1, sim_mark)[0]["dropped"] is True
        mark = desk.mark()
        seal_from_phone(sim, "A", desk_id, "A's own")
        got = wait_delivery(desk, ids["A"], 15, "A's own payload", since=mark)
        assert got["text"] == "A's own", got
        marker("after the loss")
        assert not b_got("lost on the way", sim_mark), "a frame A should have dropped reached B"
        after = sim.command({"cmd": "state", "phone": "A"})
        assert after["relay_dropped"] - before["relay_dropped"] >= 1, (before, after)

        step("relay_loss 0.5 on A: some of 30 texts reach B, not all")
        sim_mark = sim.mark()
        relay_loss(0.5, seed=3)
        for i in range(30):
            send_from_probe(desk, ids["B"], f"half {i}")
        relays_seen(30, sim_mark)
        marker("after the half")
        arrived = sum(1 for i in range(30) if b_got(f"half {i}", sim_mark))
        step(f"{arrived} of 30 arrived")
        assert 0 < arrived < 30, arrived

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
