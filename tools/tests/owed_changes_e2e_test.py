#!/usr/bin/env python3
"""Deletes and edits for everyone reach the recipient over roads that lose them, on the simulated radio.

Desktops S (the sender) and R (the recipient) are both by phone P, and meet there first: S's texts
"to delete" and "to edit" reach R. Then, on each road, S deletes the one and edits the other for
everyone and sends a text T at the same moment; all three are lost on the way or cannot leave:

  link drops       P drops every frame it relays (relay_loss 1) until the three have been dropped
  walks away       R's link to P is cut the moment before S makes the changes; restored after
  block, unblock   R has S blocked while the three arrive (a text from P behind them shows they
                   were handled), then unblocks S
  carrier only     R is away; a minute on (skew) S hands the three to carrier phone P; S's link is
                   cut and R comes back to P, which hands them on: S and R never meet again
  long absence     R is away while S makes them; both clocks move 3 days on (skew), S's sweep runs,
                   then R comes back

On each road T arrives first (so the road was passable at all), then R shows the delete and the
edit, each row once, with no notification but T's. The roads run side by side, each in a world of
its own.

usage: owed_changes_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import os
import sys
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, World, ok, run_test, seal_from_phone, start_messenger,  # noqa: E402
                    start_phone_sim, step, until)
from messenger_e2e_test import nearby, peer, rows, send  # noqa: E402
from extras_carry_e2e_test import routes_to  # noqa: E402

ROADS = ("link drops", "walks away", "block, unblock", "carrier only", "long absence")
DELIVERED = 2
DAYS_AWAY_MS = 3 * 86_400_000
# A chance above 0 makes the phone report each frame it relays, and drops none in practice.
WATCH_ONLY = 1e-12


def relayed(sim, since, source, destination, dropped):
    """P's relay events of frames from `source` to `destination` since the index `since`."""
    sim.mark()
    return [e for e in sim.events[since:] if e["event"] == "relay" and e["source"] == source
            and e["destination"] == destination and e["dropped"] == dropped]


def sim_events(sim, since, name, **members):
    sim.mark()
    return [e for e in sim.events[since:] if e["event"] == name and all(e.get(k) == v for k, v in members.items())]


def run_road(road, phone_sim_bin, cli_bin):
    world = World()
    procs = []
    topology = {
        "defaults": {"faults": {"rate": "unlimited"}},
        "phones": [{"name": "P", "x": 0, "y": 0, "profile": {"name": "Pat"}, "responder": False,
                    "carrier": road == "carrier only"}],
        "links": [],
    }

    def say(text):
        step(f"{road}: {text}")

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, topology, procs)
        phone_p = ready["phones"][0]["id"]
        desk_s, id_s = start_messenger(world, procs, cli_bin, "deskS", (1, 0), "Desk S")
        desk_r, id_r = start_messenger(world, procs, cli_bin, "deskR", (0, 1), "Desk R")

        say("S and R meet by P; S's two texts reach R")
        until(lambda: peer(desk_s, id_r) and id_r in nearby(desk_s) and peer(desk_r, id_s) and id_s in nearby(desk_r),
              f"{road}: S and R seeing each other")
        for desk, other in ((desk_s, id_r), (desk_r, id_s)):
            ok(desk, {"cmd": "accept", "id": other})
        to_delete = send(desk_s, id_r, "to delete")
        to_edit = send(desk_s, id_r, "to edit")
        for message_id in (to_delete, to_edit):
            until(lambda: any(r["id"] == message_id and r["status"] >= DELIVERED for r in rows(desk_s, id_r)),
                  f"{road}: S's text delivered")

        def away():
            """R's link to P cut, and R gone from S's sight and from P's routes."""
            ok(sim, {"cmd": "cut", "phone": "P", "central": "deskR"})
            until(lambda: id_r not in nearby(desk_s), f"{road}: R gone from S's nearby list")
            until(lambda: not routes_to(sim, "P", id_r), f"{road}: P's route to R withdrawn")

        if road == "link drops":
            ok(sim, {"cmd": "relay_loss", "phone": "P", "p": 1})
        elif road == "walks away":
            ok(sim, {"cmd": "cut", "phone": "P", "central": "deskR"})
        elif road == "block, unblock":
            ok(desk_r, {"cmd": "block", "id": id_s, "blocked": True})
            ok(sim, {"cmd": "relay_loss", "phone": "P", "p": WATCH_ONLY})
        else:
            away()

        say("S deletes and edits for everyone and sends T at the same moment")
        sim_mark, r_mark = sim.mark(), desk_r.mark()
        ok(desk_s, {"cmd": "delete", "id": to_delete, "everyone": True}, timeout=WAIT)
        ok(desk_s, {"cmd": "edit", "id": to_edit, "text": "edited"}, timeout=WAIT)
        text = send(desk_s, id_r, "made with the changes")

        if road == "link drops":
            until(lambda: len(relayed(sim, sim_mark, id_s, id_r, True)) >= 3, f"{road}: P dropping the three")
            assert not any(r["id"] == text for r in rows(desk_r, id_s)), "T crossed a phone that drops everything"
            ok(sim, {"cmd": "relay_loss", "phone": "P", "p": 0})
        elif road == "walks away":
            ok(sim, {"cmd": "restore", "phone": "P", "central": "deskR"})
        elif road == "block, unblock":
            until(lambda: len(relayed(sim, sim_mark, id_s, id_r, False)) >= 3, f"{road}: P relaying the three")
            # R handles what one link brings in order: P's own text behind the three shows they were
            # handled (and dropped) before the unblock.
            seal_from_phone(sim, "P", id_r, '{"k":"text","id":"f00dbeef","ts":1,"b":"behind them"}')
            desk_r.wait_for(lambda e: e["event"] == "notify" and e["body"] == "behind them", WAIT,
                            f"{road}: P's text behind the three", since=r_mark)
            assert not any(r["id"] == text for r in rows(desk_r, id_s)), "a blocked sender's text was stored"
            ok(desk_r, {"cmd": "block", "id": id_s, "blocked": False})
            ok(sim, {"cmd": "relay_loss", "phone": "P", "p": 0})
        elif road == "carrier only":
            ok(desk_s, {"cmd": "skew", "ms": 61_000})
            until(lambda: len(sim_events(sim, sim_mark, "carry_accepted", to=id_r, **{"from": id_s})) >= 3,
                  f"{road}: P taking T, the delete and the edit", timeout=2 * WAIT)
            ok(sim, {"cmd": "cut", "phone": "P", "central": "deskS"})
            until(lambda: not routes_to(sim, "P", id_s), f"{road}: P's route to S withdrawn")
            ok(sim, {"cmd": "restore", "phone": "P", "central": "deskR"})
        else:
            for desk in (desk_s, desk_r):
                ok(desk, {"cmd": "skew", "ms": DAYS_AWAY_MS})
            # The sweep has seen the days pass: what it keeps is kept for R's return.
            ok(desk_s, {"cmd": "sweep"}, timeout=WAIT)
            ok(sim, {"cmd": "restore", "phone": "P", "central": "deskR"})

        say("T arrives, then the delete and the edit")
        until(lambda: any(r["id"] == text for r in rows(desk_r, id_s)), f"{road}: T at R", timeout=4 * WAIT)

        def applied():
            got = {r["id"]: r for r in rows(desk_r, id_s)}
            return (got.get(to_delete, {}).get("kind") == "deleted" and got.get(to_edit, {}).get("body") == "edited"
                    and got.get(to_edit, {}).get("edited"))
        until(applied, f"{road}: the delete and the edit at R", timeout=4 * WAIT)
        if road == "carrier only":
            assert id_s not in nearby(desk_r), "S and R met another way"

        ids = [r["id"] for r in rows(desk_r, id_s)]
        for message_id in (to_delete, to_edit, text):
            assert ids.count(message_id) == 1, (road, message_id, ids)
        notified = [e["body"] for e in desk_r.events[r_mark:] if e["event"] == "notify"]
        assert notified.count("made with the changes") == 1, (road, notified)
        assert not [b for b in notified if b not in ("made with the changes", "behind them")], (road, notified)
        say("passed")

    return run_test(body, procs, world)


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    results = {}

    def one(road):
        results[road] = run_road(road, phone_sim_bin, cli_bin)

    threads = [threading.Thread(target=one, args=(road,)) for road in ROADS]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    failed = [road for road in ROADS if results.get(road) != 0]
    if failed:
        print(f"FAILED: {len(failed)} of {len(ROADS)} roads: {failed}", flush=True)
        return 1
    print(f"{len(ROADS)} roads: T, the delete and the edit arrived, each once", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
