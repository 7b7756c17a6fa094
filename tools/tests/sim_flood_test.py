#!/usr/bin/env python3
"""A hostile phone next to the desktop, on the simulated radio, for a minute.

Phones A - B are honest (A next to the desktop, B two hops away); M sits next to the desktop and:
- relays its own card padded to the largest card size, unasked, then asks for it (and for A's card)
  in card requests naming the same peer 64 times, a hundred requests a round;
- sends route updates naming ten thousand made-up peers a round;
- at the end, replays A's card in a hello of its own.
Meanwhile the desktop must keep serving the honest phones: messages between it and A and B keep
arriving both ways, A and B stay nearby, A keeps its link. The desktop's router sizes (the probe's
"router" events) must stay within the router's bounds. The probe's resident memory before and after
the flood is printed, not asserted.

usage: sim_flood_test.py PHONE_SIM PROBE    (KORVANE_FLOOD_SECONDS overrides the 60 s flood)
"""

import json
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (TestFailure, World, ceiling, nearby_ids, run_test, seal_from_phone,  # noqa: E402
                    send_from_probe, start_desktop, start_phone_sim, step, wait_nearby)

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [
        {"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann"}},
        {"name": "B", "x": 2000, "y": 0, "profile": {"name": "Bo"}},
        {"name": "M", "x": 0, "y": 1, "profile": {"name": "Mallory"}},
    ],
    "links": [["A", "B"]],
}

# The router's bounds (core/include/korvane/core/router.hpp).
MAX_ROUTES = 1000
MAX_ADVERTISED_PER_LINK = 1000
MAX_DIRECT_PER_LINK = 200
MAX_CARD_ASKED = 2048
MAX_HELD_CARDS = 2048

FLOOD_SECONDS = float(os.environ.get("KORVANE_FLOOD_SECONDS", "60"))
SPAM_IDS_PER_ROUND = 10000
REQUESTS_PER_ROUND = 100


def rss_kib(proc):
    with open(f"/proc/{proc.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def check_bounds(sizes):
    links = max(1, sizes["links"])
    assert sizes["routes"] <= MAX_ROUTES, sizes
    assert sizes["advertised"] <= MAX_ADVERTISED_PER_LINK * links, sizes
    assert sizes["direct"] <= MAX_DIRECT_PER_LINK * links, sizes
    assert sizes["card_asked"] <= MAX_CARD_ASKED, sizes
    assert sizes["held_cards"] <= MAX_HELD_CARDS, sizes
    assert sizes["cards_answered"] <= sizes["cards"] * links, sizes


def main():
    phone_sim_bin, probe_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        ids = {p["name"]: p["id"] for p in ready["phones"]}

        desk, desk_id = start_desktop(world, procs, "desk", probe_bin, env={"KORVANE_LOG": "debug"})
        wait_nearby(desk, [ids[n] for n in "ABM"], 30, "A, B and M nearby")

        round_trip_count = [0]

        def honest_round_trip():
            """B seals to the desktop, the desktop to A and to B; each must arrive and open."""
            round_trip_count[0] += 1
            n = round_trip_count[0]
            mark = desk.mark()
            sim_mark = sim.mark()
            seal_from_phone(sim, "B", desk_id, f"from B {n}")
            got = desk.wait_for(lambda e: e["event"] == "delivered" and e["source"] == ids["B"]
                                and e.get("text") == f"from B {n}", 30, f"B's payload {n}", since=mark)
            assert got["opened"], got
            for phone in ("A", "B"):
                send_from_probe(desk, ids[phone], f"to {phone} {n}")
                sim.wait_for(lambda e: e["event"] == "delivered" and e["phone"] == phone
                             and e.get("text") == f"to {phone} {n}", 30, f"the desktop's payload to {phone} {n}",
                             since=sim_mark)

        step("honest traffic before the flood")
        honest_round_trip()
        time.sleep(11)  # one upkeep tick: the router's sizes at rest
        rest = desk.wait_for(lambda e: e["event"] == "router", 15, "router sizes at rest", since=0)
        rss_before = rss_kib(desk)

        step(f"M floods for {FLOOD_SECONDS:.0f} s: padded card, repeated card requests, made-up routes")
        flood_mark = desk.mark()
        sim_mark = sim.mark()
        assert sim.command({"cmd": "card_requests", "phone": "M", "count": 1, "padded": True})["event"] == "ok"
        started = time.monotonic()
        next_check = started + 15
        rounds = 0
        while time.monotonic() - started < FLOOD_SECONDS:
            rounds += 1
            for peer in (ids["M"], ids["A"]):
                answer = sim.command({"cmd": "card_requests", "phone": "M", "peer": peer,
                                      "count": REQUESTS_PER_ROUND // 2}, timeout=30)
                assert answer["event"] == "ok", answer
            answer = sim.command({"cmd": "route_spam", "phone": "M", "ids": SPAM_IDS_PER_ROUND}, timeout=30)
            assert answer["event"] == "ok", answer
            if time.monotonic() >= next_check:
                honest_round_trip()
                next_check = time.monotonic() + 15
            time.sleep(0.5)
        step(f"{rounds} rounds: {rounds * SPAM_IDS_PER_ROUND} made-up ids, {rounds * REQUESTS_PER_ROUND} card requests")

        step("after the flood: honest traffic, router bounds")
        honest_round_trip()
        last = None
        for event in desk.events[flood_mark:]:
            if event["event"] == "router":
                check_bounds(event)
                last = event
        after = desk.wait_for(lambda e: e["event"] == "router", 15, "router sizes after the flood")
        check_bounds(after)
        assert after["dropped_route_entries"] > 0 and after["dropped_card_answers"] > 0, after
        rss_after = rss_kib(desk)

        step("M replays A's card in a hello: M's link is closed, A keeps its link and its traffic")
        replay_mark = desk.mark()
        deadline = time.monotonic() + ceiling(30)
        while sim.command({"cmd": "replay_card", "phone": "M", "peer": ids["A"]})["event"] != "ok":
            if time.monotonic() > deadline:
                raise TestFailure("M never learned A's card")
            time.sleep(0.5)
        desk.wait_for(lambda e: e["event"] == "log" and e["text"].startswith("closing duplicate link"), 20,
                      "M's link closed as a duplicate", since=replay_mark)
        honest_round_trip()
        near = desk.wait_for(lambda e: e["event"] == "nearby", 15, "a nearby list", since=flood_mark)
        for event in desk.events[flood_mark:]:
            if event["event"] == "nearby":
                near = event
        assert ids["A"] in nearby_ids(near) and nearby_ids(near)[ids["A"]]["hops"] == 1, near
        assert ids["B"] in nearby_ids(near), near
        # A kept its link: the desktop never logged it down.
        for event in sim.events[sim_mark:]:
            assert not (event["event"] == "link_down" and event["phone"] == "A" and event.get("remote") == "desk"), \
                event
        print(json.dumps({"rss_kib_before": rss_before, "rss_kib_after": rss_after,
                          "router_bytes_at_rest": rest["bytes"], "router_bytes_after": after["bytes"],
                          "router_after": {k: v for k, v in after.items() if k not in ("event", "_at")},
                          "peak_routes": max(e["routes"] for e in desk.events[flood_mark:] if e["event"] == "router"),
                          "last_during_flood_bytes": last["bytes"] if last else None}), flush=True)

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
