#!/usr/bin/env python3
"""The application core end to end on the simulated radio, driven by the dispatcher alone.

Phones A and B near the desktop, C linked only to B (two hops away). Every command goes to
messenger_cli as {"cmd": NAME, "args": {...}}, as the page sends it: after set_profile the snapshot
lists the three phones with their hop counts and proximity labels; a text sent to the far phone is
opened there; the host was told "changed".

usage: appcore_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, TestFailure, World, proximity_label, run_test, start_desktop,  # noqa: E402
                    start_phone_sim, step, until)

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [
        {"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann"}},
        {"name": "B", "x": 3, "y": 0, "profile": {"name": "Bo"}},
        {"name": "C", "x": 4000, "y": 0, "profile": {"name": "Cy"}},
    ],
    "links": [["A", "B"], ["B", "C"]],
}

def call(desk, name, args=None, timeout=10):
    """One command through the dispatcher; its result, or a failure naming the error."""
    answer = desk.command({"cmd": name, "args": args if args is not None else {}}, timeout=timeout)
    if answer["event"] != "ok":
        raise TestFailure(f"{name} failed: {answer}")
    return answer["result"]


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        phones = {p["name"]: p["id"] for p in ready["phones"]}
        desk, own = start_desktop(world, procs, "desk", cli_bin)

        step("refusals come back as the shell's sentences")
        answer = desk.command({"cmd": "snap", "args": {}})
        assert answer["event"] == "error" and answer["text"] == "no command named snap", answer
        answer = desk.command({"cmd": "wave", "args": {}})
        assert answer["event"] == "error" and answer["text"] == "wave: argument `id` is missing", answer
        assert call(desk, "about") == {"version": "0.1.0", "os": "linux"}

        step("set_profile, then the snapshot lists the phones with hops and labels")
        me = {"name": "Desk", "emoji": "x", "color": 2, "status": "", "gender": "", "interests": [],
              "visible": True}
        assert call(desk, "set_profile", {"me": me}) is None
        assert call(desk, "snapshot")["me"]["name"] == "Desk"

        def listed():
            found = {p["id"]: p for p in call(desk, "snapshot")["nearby"] if p["id"] in phones.values()}
            hops = {name: found[i]["hops"] for name, i in phones.items() if i in found}
            return found if hops == {"A": 1, "B": 1, "C": 2} else None
        nearby = until(listed, "the three phones in the snapshot")
        for name, phone_id in phones.items():
            person = nearby[phone_id]
            assert person["proximity"] == proximity_label(person), (name, person)

        step("a text to the far phone is opened there")
        mark = sim.mark()
        assert call(desk, "send", {"convo": phones["C"], "kind": "text", "body": "hello C", "replyTo": None},
                    timeout=WAIT) is None
        delivered = sim.wait_for(lambda e: e["event"] == "delivered" and e.get("phone") == "C" and
                                 e.get("source") == own and e.get("opened"), WAIT, "the text opened on C",
                                 since=mark)
        assert "hello C" in delivered["text"], delivered
        chat = call(desk, "chat", {"id": phones["C"]})
        assert [m["body"] for m in chat["messages"] if m["mine"]] == ["hello C"], chat["messages"]
        assert chat["reachable"] and chat["hops"] is not None and chat["hops"] >= 2, chat

        step("the host was told about the changes")
        assert any(e["event"] == "changed" for e in desk.events), "no changed event"

        assert call(desk, "search", {"q": "hello"})["messages"][0]["body"] == "hello C"

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
