#!/usr/bin/env python3
"""A group member's text under another member's id, on the simulated radio.

Desktops Ada, Bo and Cy sit by phone P and share a group. Cy's link to P is cut; Ada writes Cy a
text and the group a text, which reach Bo but not Cy. Ada's link is cut and Cy's restored: Bo,
a member that picks its ids as it likes (messenger_cli's tool-only "text_with_id"), reaches Cy
first with its own texts under those two ids, the one-to-one text's id in the group and the group
text's id in its own chat with Cy. Then Ada's link is restored and Ada's texts reach Cy.

Ada also sends the group a file while Cy is cut off, and Bo reaches Cy first with a text under its
id too. Cy shows each text once: Bo's texts are judged as Bo's own, Ada's real ones are kept beside
them under ids of their own with their wire ids as origin, and a repeat of Bo's is a repeat; Ada's
file arrives whole under an id of its own. Ada's text to Cy reads delivered only once Cy holds it:
Cy's acks of Bo's texts went to Bo.

usage: shared_ids_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, World, ok, run_test, start_messenger, start_phone_sim, step,  # noqa: E402
                    until)
from messenger_e2e_test import nearby, peer, rows, send  # noqa: E402

DELIVERED = 2
TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [{"name": "P", "x": 0, "y": 0, "profile": {"name": "Pat"}, "responder": False}],
    "links": [],
}


def with_body(desk, convo, body):
    return [r for r in rows(desk, convo) if r["body"] == body]


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, _ = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        ada, id_a = start_messenger(world, procs, cli_bin, "deskA", (1, 0), "Ada")
        bo, id_b = start_messenger(world, procs, cli_bin, "deskB", (0, 1), "Bo")
        cy, id_c = start_messenger(world, procs, cli_bin, "deskC", (1, 1), "Cy")
        desks = {id_a: ada, id_b: bo, id_c: cy}

        step("the three meet by P and share a group")
        for own, desk in desks.items():
            others = [i for i in desks if i != own]
            until(lambda: all(peer(desk, i) for i in others) and set(others) <= nearby(desk),
                  f"{desk.name} seeing the other two")
        for desk, other in ((ada, id_c), (cy, id_a), (cy, id_b)):
            ok(desk, {"cmd": "accept", "id": other})
        group = ok(ada, {"cmd": "create_group", "name": "Trail", "emoji": "t", "members": [id_b, id_c]},
                   timeout=WAIT)["id"]
        for desk in (bo, cy):
            until(lambda: desk.command({"cmd": "chat", "id": group})["chat"]["group"], f"the group at {desk.name}")

        step("Cy is cut off; Ada's two texts reach Bo only")
        ok(sim, {"cmd": "cut", "phone": "P", "central": "deskC"})
        until(lambda: id_c not in nearby(ada) and id_c not in nearby(bo), "Cy gone from Ada's and Bo's sight")
        to_cy = send(ada, id_c, "the real one")
        to_group = send(ada, group, "the real group one")
        file_data = os.urandom(20000)
        file_path = os.path.join(world.path, "real.bin")
        with open(file_path, "wb") as f:
            f.write(file_data)
        to_group_file = ok(ada, {"cmd": "send_file", "convo": group, "path": file_path}, timeout=60)["result"]["fid"]
        until(lambda: with_body(bo, group, "the real group one"), "Ada's group text at Bo")
        until(lambda: any(r["id"] == to_group_file for r in rows(bo, group)), "Ada's group file at Bo")

        step("Ada is cut off, Cy is back: Bo reaches Cy first under Ada's ids")
        ok(sim, {"cmd": "cut", "phone": "P", "central": "deskA"})
        until(lambda: id_a not in nearby(bo), "Ada gone from Bo's sight")
        ok(sim, {"cmd": "restore", "phone": "P", "central": "deskC"})
        until(lambda: id_c in nearby(bo), "Cy back in Bo's sight")
        forged = {"Bo's under the text's id": (group, to_cy), "Bo's under the group text's id": (id_c, to_group),
                  "Bo's under the file's id": (group, to_group_file)}
        for text, (convo, wire) in forged.items():
            ok(bo, {"cmd": "text_with_id", "to": id_c, "convo": convo, "id": wire, "body": text}, timeout=WAIT)
        for text, (convo, wire) in forged.items():
            where = id_b if convo == id_c else convo
            held = until(lambda: with_body(cy, where, text), f"{text!r} at Cy")
            assert [r["id"] for r in held] == [wire] and held[0]["origin"] is None, held
        assert all(r["status"] < DELIVERED for r in rows(ada, id_c) if r["id"] == to_cy), rows(ada, id_c)

        step("Ada is back: her texts reach Cy beside Bo's, and read delivered only once held")
        ok(sim, {"cmd": "restore", "phone": "P", "central": "deskA"})
        until(lambda: any(r["id"] == to_cy and r["status"] >= DELIVERED for r in rows(ada, id_c)),
              "Ada's text to Cy delivered", timeout=2 * WAIT)
        real = with_body(cy, id_a, "the real one")
        assert len(real) == 1, ("delivered, yet not at Cy", rows(cy, id_a))
        real_group = until(lambda: with_body(cy, group, "the real group one"), "Ada's group text at Cy")
        for rows_found, wire in ((real, to_cy), (real_group, to_group)):
            assert len(rows_found) == 1 and rows_found[0]["sender"] == id_a, rows_found
            assert rows_found[0]["id"] != wire and rows_found[0]["origin"] == wire, rows_found
            assert rows_found[0]["kind"] == "text", rows_found

        step("Ada's file reaches Cy whole beside Bo's text under its id")
        real_file = until(lambda: [r for r in rows(cy, group) if r["origin"] == to_group_file], "Ada's file at Cy",
                          timeout=2 * WAIT)
        assert len(real_file) == 1 and real_file[0]["sender"] == id_a and real_file[0]["kind"] == "file", real_file
        kept = os.path.join(world.path, "data-deskC", "media", real_file[0]["id"])
        until(lambda: os.path.exists(kept), "Ada's file's bytes at Cy", timeout=2 * WAIT)
        with open(kept, "rb") as f:
            assert f.read() == file_data, "Ada's file differs at Cy"

        step("a repeat of Bo's is a repeat; each of the four was shown once")
        cy_mark = cy.mark()
        for text, (convo, wire) in forged.items():
            ok(bo, {"cmd": "text_with_id", "to": id_c, "convo": convo, "id": wire, "body": text}, timeout=WAIT)
        # Ada's next text behind the repeats shows they were handled.
        after = send(ada, id_c, "behind the repeats")
        until(lambda: any(r["id"] == after for r in rows(cy, id_a)), "Ada's text behind the repeats at Cy")
        for text, (convo, _) in forged.items():
            where = id_b if convo == id_c else convo
            assert len(with_body(cy, where, text)) == 1, rows(cy, where)
        notified = [e["body"] for e in cy.events if e["event"] == "notify"]
        for text in ("the real one", "the real group one", *forged):
            assert sum(text in b for b in notified) == 1, (text, notified)
        assert not [e for e in cy.events[cy_mark:] if e["event"] == "notify" and "Bo's" in e["body"]]

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
