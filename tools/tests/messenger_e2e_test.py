#!/usr/bin/env python3
"""The messenger end to end on the simulated radio, with real processes on one machine.

Phones A - B - C in a line; desktop 1 (a messenger_cli) in range of A, desktop 2 in range of C.
A text arrives as a message request and is delivered; accepting it makes it read; a reply, a
reaction, an edit, a deletion and the timer line arrive. With desktop 2 stopped and gone from the
nearby list, a message stays pending; after desktop 2 restarts on the same folder it arrives once
and is delivered. Phone A replaying an older card leaves its stored name. In a group made by
desktop 1, desktop 2 leaves while cut off from it and restarts before desktop 1 hears of it;
desktop 1 then renames the group, and desktop 2 stays out: it is never made a member again and
desktop 1's list ends without it.

usage: messenger_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import WAIT, Proc, TestFailure, World, run_test, start_messenger, start_phone_sim, step, until  # noqa: E402

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [
        {"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann"}, "older_profile": {"name": "Ann Old"}},
        {"name": "B", "x": 2000, "y": 0, "profile": {"name": "Bo"}},
        {"name": "C", "x": 4000, "y": 0, "profile": {"name": "Cy"}},
    ],
    "links": [["A", "B"], ["B", "C"]],
}

def rows(desk, convo):
    return desk.command({"cmd": "messages", "convo": convo})["messages"]


def row(desk, convo, message_id):
    for r in rows(desk, convo):
        if r["id"] == message_id:
            return r
    return {}


def peer(desk, peer_id):
    return desk.command({"cmd": "peer", "id": peer_id})["peer"]


def nearby(desk):
    return {e["id"] for e in desk.command({"cmd": "nearby"})["nearby"]}


def send(desk, convo, body, reply_to=None):
    """Sends a text and returns the id of the own row it stored."""
    before = {r["id"] for r in rows(desk, convo)}
    answer = desk.command({"cmd": "send", "convo": convo, "kind": "text", "body": body, "replyTo": reply_to},
                          timeout=WAIT)
    if answer["event"] != "ok":
        raise TestFailure(f"{desk.name} could not send: {answer}")
    new = [r for r in rows(desk, convo) if r["id"] not in before and r["mine"]]
    if len(new) != 1:
        raise TestFailure(f"{desk.name} stored {len(new)} rows for one send")
    return new[0]["id"]


def chat(desk, convo):
    return desk.command({"cmd": "chat", "id": convo})["chat"]


def members(desk, group):
    view = chat(desk, group)["group"] or {}
    return [m["id"] for m in view.get("members", [])]


def sys_lines(desk, convo):
    return [m["body"] for m in chat(desk, convo)["messages"] if m["kind"] == "sys"]


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        ids = {p["name"]: p["id"] for p in ready["phones"]}
        desk1, id1 = start_messenger(world, procs, cli_bin, "desk1", (0, 0), "Desk One")
        desk2, id2 = start_messenger(world, procs, cli_bin, "desk2", (4000, 1), "Desk Two")

        step("the desktops learn each other's cards and routes")
        until(lambda: peer(desk1, id2) and id2 in nearby(desk1), "desktop 2 at desktop 1")
        until(lambda: peer(desk2, id1) and id1 in nearby(desk2), "desktop 1 at desktop 2")

        step("a text arrives as a message request and is delivered")
        mark = desk2.mark()
        first = send(desk1, id2, "hello desk two")
        notice = desk2.wait_for(lambda e: e["event"] == "notify", WAIT, "the request's notification", since=mark)
        assert notice["title"] == "Desk One (message request)" and notice["body"] == "hello desk two", notice
        until(lambda: row(desk1, id2, first).get("status") == 2, "the delivery ack")
        assert row(desk2, id1, first).get("status") == 10

        step("accepting it reads it")
        assert desk2.command({"cmd": "accept", "id": id1}, timeout=WAIT)["event"] == "ok"
        until(lambda: row(desk1, id2, first).get("status") == 3, "the read receipt")

        step("reply, reaction, edit, deletion and the timer line")
        reply = send(desk2, id1, "hello back", reply_to=first)
        got = until(lambda: row(desk1, id2, reply), "the reply")
        assert got["reply_to"] == first and got["quote"] == "hello desk two" and got["quote_author"] == id1, got
        desk1.command({"cmd": "react", "id": reply, "emoji": "+1"}, timeout=WAIT)
        until(lambda: row(desk2, id1, reply).get("reactions", {}).get(id1) == "+1", "the reaction")
        desk1.command({"cmd": "edit", "id": first, "text": "hello, desk two"}, timeout=WAIT)
        until(lambda: row(desk2, id1, first).get("body") == "hello, desk two" and row(desk2, id1, first)["edited"],
              "the edit")
        desk1.command({"cmd": "delete", "id": first, "everyone": True}, timeout=WAIT)
        until(lambda: row(desk2, id1, first).get("kind") == "deleted", "the deletion")
        desk1.command({"cmd": "set_timer", "id": id2, "secs": 3600}, timeout=WAIT)
        until(lambda: any(r["kind"] == "sys" and r["body"] == "Desk One set messages to disappear after 1 hour"
                          for r in rows(desk2, id1)), "the timer line")
        assert peer(desk2, id1)["timer"] == 3600

        step("desktop 2 stops; a message for it stays pending")
        folder2 = os.path.join(world.path, "data-desk2")
        if desk2.stop() != 0:
            raise TestFailure("desktop 2 did not stop cleanly")
        procs.remove(desk2)
        until(lambda: id2 not in nearby(desk1), "desktop 2 leaving desktop 1's nearby list", timeout=90)
        waiting = send(desk1, id2, "are you there?")
        time.sleep(1)
        assert row(desk1, id2, waiting).get("status") == 0, row(desk1, id2, waiting)

        step("desktop 2 restarts on the same folder; the message arrives once")
        desk2 = Proc("desk2b", [cli_bin, "--data", folder2],
                     env={"KORVANE_SIM_DIR": world.path, "KORVANE_SIM_NAME": "desk2"}, log_dir=world.path)
        procs.append(desk2)
        assert desk2.wait_ready()["id"] == id2
        until(lambda: row(desk1, id2, waiting).get("status") == 2, "the pending message delivered", timeout=90)
        assert [r["id"] for r in rows(desk2, id1)].count(waiting) == 1

        step("phone A replaying its older card leaves the stored name")
        until(lambda: (peer(desk1, ids["A"]) or {}).get("name") == "Ann", "phone A's card")
        replayed = sim.command({"cmd": "replay_older_card", "phone": "A"})
        assert replayed["event"] == "ok", replayed
        time.sleep(2)
        assert peer(desk1, ids["A"])["name"] == "Ann", peer(desk1, ids["A"])

        step("a group made on desktop 1 reaches desktop 2")
        answer = desk1.command({"cmd": "create_group", "name": "Pair", "emoji": "p", "members": [id2]}, timeout=WAIT)
        assert answer["event"] == "ok", answer
        group = answer["id"]
        until(lambda: (chat(desk2, group)["group"] or {}).get("active") is True, "the group at desktop 2")

        step("cut off from desktop 1, desktop 2 leaves and restarts")
        assert sim.command({"cmd": "cut", "phone": "C", "central": "desk2"})["event"] == "ok"
        until(lambda: id1 not in nearby(desk2), "desktop 1 leaving desktop 2's nearby list", timeout=90)
        assert desk2.command({"cmd": "leave_group", "id": group}, timeout=WAIT)["event"] == "ok"
        assert chat(desk2, group)["group"]["active"] is False
        if desk2.stop() != 0:
            raise TestFailure("desktop 2 did not stop cleanly")
        procs.remove(desk2)
        desk2 = Proc("desk2c", [cli_bin, "--data", folder2],
                     env={"KORVANE_SIM_DIR": world.path, "KORVANE_SIM_NAME": "desk2"}, log_dir=world.path)
        procs.append(desk2)
        assert desk2.wait_ready()["id"] == id2

        step("desktop 1, never told, renames the group; desktop 2 stays out")
        assert members(desk1, group) == [id1, id2], members(desk1, group)
        answer = desk1.command({"cmd": "rename_group", "id": group, "name": "Pair again", "emoji": ""}, timeout=WAIT)
        assert answer["event"] == "ok", answer
        assert sim.command({"cmd": "restore", "phone": "C", "central": "desk2"})["event"] == "ok"
        until(lambda: members(desk1, group) == [id1], "desktop 2 gone from desktop 1's group", timeout=90)
        until(lambda: id2 not in members(desk2, group), "desktop 2's own copy without it", timeout=90)
        time.sleep(3)  # a late record could still arrive: it must not make desktop 2 a member
        view = chat(desk2, group)["group"]
        assert view["active"] is False and id2 not in [m["id"] for m in view["members"]], view
        lines = sys_lines(desk2, group)
        assert lines[lines.index("You left the group") + 1:] == [], lines

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
