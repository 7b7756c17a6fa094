#!/usr/bin/env python3
"""What the user removed stays removed, whichever road a copy comes back by, on the simulated radio.

Phone P (the sender) is linked to phone R, by which desktop C is; desktop B is by P, and carrier
phone K is linked to P. P's texts to C go P - R - C. Each row of the table is one removal at C
and one road a copy of the removed text comes back by:

  removals: deleted here; the chat cleared; a timed text expired (C's clock moved past its
            timer); the "Deleted message" row that P's deletion for everyone left, removed
  roads:    the sender sending the same text again (as when it meets the recipient again);
            relaying phone R replaying the frame it relayed; desktop B carrying the same sealed
            packet again (P hands it to B a second time); a second carrier, K, handing the packet
            that B carried first

For each row: the text arrives first (a row at C, a notification, C's ack at P); after the
removal the copy comes back, and C acknowledges it again (its ack reaches P, so the copy really
arrived); then C has no row of it, its chat view does not show it, and no notification came for
it (a later text from P is notified, and nothing before it). R replays only the last frame it
relayed from P to C, which after P's deletion for everyone is the deletion: that row cannot be
driven on the relay's road.

usage: removed_roads_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import json
import os
import secrets
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, TestFailure, World, ok, run_test, seal_from_phone, start_messenger,  # noqa: E402
                    start_phone_sim, step, until)
from messenger_e2e_test import nearby, peer, rows  # noqa: E402

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [
        {"name": "P", "x": 0, "y": 0, "profile": {"name": "Pat"}, "responder": False},
        {"name": "R", "x": 2000, "y": 0, "profile": {"name": "Rey"}, "responder": False},
        {"name": "K", "x": -2000, "y": 0, "profile": {"name": "Kim"}, "responder": False, "carrier": True},
    ],
    "links": [["P", "R"], ["P", "K"]],
}

TIMER_S = 30  # a timed text's timer; C's clock is moved past it

REMOVALS = ("deleted here", "chat cleared", "expired", "deleted row removed")
ROADS = ("sender again", "relay replay", "desktop carrier again", "second carrier")
# R keeps only the last frame it relayed from P to C: after the deletion for everyone, that frame.
NOT_DRIVABLE = {("relay replay", "deleted row removed")}


def text_payload(message_id, body, timer=0):
    payload = {"k": "text", "id": message_id, "ts": int(time.time() * 1000), "b": body}
    if timer:
        payload["x"] = timer
    return json.dumps(payload)


def acks(sim, since, source, message_id):
    """C's acks of `message_id` that reached P since the index `since` of the simulator's events."""
    sim.mark()
    found = 0
    for event in sim.events[since:]:
        if event["event"] != "delivered" or event.get("source") != source or not event.get("opened"):
            continue
        try:
            payload = json.loads(event.get("text", ""))
        except ValueError:
            continue
        if isinstance(payload, dict) and payload.get("k") == "ack" and payload.get("r") == message_id:
            found += 1
    return found


def run(phone_sim_bin, cli_bin):
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        phones = {p["name"]: p["id"] for p in ready["phones"]}
        pat, kim = phones["P"], phones["K"]
        desk_b, id_b = start_messenger(world, procs, cli_bin, "deskB", (0, 1), "Desk B")
        desk_c, id_c = start_messenger(world, procs, cli_bin, "deskC", (2000, 1), "Desk C")

        step("P, B and C see each other; P holds C's card")
        until(lambda: peer(desk_c, pat) and pat in nearby(desk_b) and id_c in nearby(desk_b), "B and C by P")
        counter = [0]

        def barrier():
            """A fresh text from P, notified at C: C's events before its notification hold everything
            a copy sent before it could have notified."""
            counter[0] += 1
            text = f"later text {counter[0]}"
            seal_from_phone(sim, "P", id_c, text_payload(secrets.token_hex(10), text))
            return desk_c.wait_for(lambda e: e["event"] == "notify" and e["body"] == text, WAIT,
                                   f"the notification of {text!r}")

        barrier()  # C has P's card too, and notifications reach the test

        def first_copy(road, body_text, timer):
            """Sends the text by the road's first way; its message id and the way to send it again."""
            if road in ("sender again", "relay replay"):
                message_id = secrets.token_hex(10)
                plain = text_payload(message_id, body_text, timer)
                seal_from_phone(sim, "P", id_c, plain)
                if road == "sender again":
                    return message_id, lambda: seal_from_phone(sim, "P", id_c, plain)
                return message_id, lambda: ok(sim, {"cmd": "replay_relayed", "phone": "R", "from": pat, "to": id_c})
            command = {"cmd": "carry", "phone": "P", "to": id_c, "via": id_b, "text": body_text}
            if timer:
                command["timer"] = timer
            message_id = ok(sim, command)["message"]
            again = {"cmd": "carry", "phone": "P", "repeat": True}
            if road == "second carrier":
                again["via"] = kim
            return message_id, lambda: ok(sim, again)

        def shown(message_id):
            """Where C still has the message: its row, its chat view."""
            where = []
            if any(r["id"] == message_id for r in rows(desk_c, pat)):
                where.append("row")
            answer = desk_c.command({"cmd": "chat", "id": pat})
            view = (answer["chat"] or {}).get("messages", []) if answer["event"] == "ok" else []
            if any(m["id"] == message_id for m in view):
                where.append("chat view")
            return where

        def remove(removal, message_id):
            if removal == "deleted here":
                ok(desk_c, {"cmd": "delete", "id": message_id, "everyone": False})
            elif removal == "chat cleared":
                ok(desk_c, {"cmd": "clear_chat", "id": pat})
            elif removal == "expired":
                ok(desk_c, {"cmd": "skew", "ms": (TIMER_S + 1) * 1000})
            else:
                deletion = {"k": "del", "id": secrets.token_hex(10), "ts": int(time.time() * 1000), "r": message_id}
                seal_from_phone(sim, "P", id_c, json.dumps(deletion))
                until(lambda: any(r["id"] == message_id and r["kind"] == "deleted" for r in rows(desk_c, pat)),
                      "the \"Deleted message\" row at C")
                ok(desk_c, {"cmd": "delete", "id": message_id, "everyone": False})
            until(lambda: not shown(message_id), f"the text gone at C ({removal})")

        def run_row(road, removal):
            case = f"{removal} x {road}"
            step(case)
            text = f"removed text: {case}"
            sim_mark, c_mark = sim.mark(), desk_c.mark()
            message_id, again = first_copy(road, text, TIMER_S if removal == "expired" else 0)
            until(lambda: shown(message_id) == ["row", "chat view"], f"{case}: the first copy at C, in its chat")
            desk_c.wait_for(lambda e: e["event"] == "notify" and e["body"] == text, WAIT,
                            f"{case}: the first copy's notification", since=c_mark)
            until(lambda: acks(sim, sim_mark, id_c, message_id) >= 1, f"{case}: C's ack of the first copy")

            remove(removal, message_id)

            sim_mark, c_mark = sim.mark(), desk_c.mark()
            again()
            until(lambda: acks(sim, sim_mark, id_c, message_id) >= 1, f"{case}: C's ack of the copy again",
                  timeout=2 * WAIT)
            barrier()
            notified = [e for e in desk_c.events[c_mark:] if e["event"] == "notify"]
            assert len(notified) == 1 and notified[0]["body"].startswith("later text"), (case, notified)
            assert not shown(message_id), (case, shown(message_id))

        # Every row runs, so that a failure names each case that fails.
        failed = []
        cases = [(road, removal) for road in ROADS for removal in REMOVALS if (road, removal) not in NOT_DRIVABLE]
        for road, removal in cases:
            try:
                run_row(road, removal)
            except (TestFailure, AssertionError) as failure:
                step(f"FAILED: {removal} x {road}: {failure}")
                failed.append(f"{removal} x {road}")
        if failed:
            raise TestFailure(f"{len(failed)} of {len(cases)} rows failed: {failed}")
        step(f"{len(cases)} rows: each copy arrived again, and nothing came back")

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(run(sys.argv[1], sys.argv[2]))
