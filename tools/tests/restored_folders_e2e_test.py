#!/usr/bin/env python3
"""Data folders that come back from a copy, on the simulated radio.

Desktops Ada (the admin), Mo and Nia sit by phone P, which relays everything between them and is a
member of Ada's group. Ada's and Mo's folders are copied (each desktop stopped for it) while P is
in the group; Ada then removes P.

Mo's folder comes back: Mo lists P again, at the version before the removal, while Ada holds Mo's
acknowledgement of the newer one. Mo ends with Ada's latest record, and its next group text reaches
Ada and Nia, not P.

Ada's folder comes back: Ada lists P, at the version before the removal, which Mo and Nia have moved
past. Ada's record goes out again above what they hold, and its next changes (a rename, then P
removed again) above that: every desktop ends with Ada's latest record, and no version reaches P
with two contents. No group text ever reaches P: each desktop's texts are checked against a marker,
a text it sends P after them along the same road.

usage: restored_folders_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import json
import os
import shutil
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import WAIT, World, ok, run_test, start_desktop, start_messenger, start_phone_sim, step, until  # noqa: E402
from messenger_e2e_test import nearby, peer, rows  # noqa: E402
from replayed_leave_e2e_test import count, group_view  # noqa: E402

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [{"name": "P", "x": 0, "y": 0, "profile": {"name": "Pia"}, "responder": False}],
    "links": [],
}


def member_ids(desk, group):
    view = group_view(desk, group)
    return sorted(m["id"] for m in view["members"]) if view and view["active"] else []


def payloads_at(sim, source):
    """The payloads phone P opened from `source`, as JSON objects, in the order they came."""
    sim.mark()
    out = []
    for event in sim.events:
        if event.get("event") != "delivered" or event.get("source") != source or not event.get("opened"):
            continue
        try:
            out.append(json.loads(event["text"]))
        except (KeyError, ValueError):
            continue
    return out


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        id_p = {p["name"]: p["id"] for p in ready["phones"]}["P"]
        ada, id_a = start_messenger(world, procs, cli_bin, "deskA", (1, 0), "Ada")
        mo, id_m = start_messenger(world, procs, cli_bin, "deskM", (0, 1), "Mo")
        nia, id_n = start_messenger(world, procs, cli_bin, "deskN", (-1, 0), "Nia")
        desks = {"deskA": ada, "deskM": mo, "deskN": nia}
        ids = {"deskA": id_a, "deskM": id_m, "deskN": id_n}
        everyone = sorted([id_a, id_m, id_n, id_p])
        without_p = sorted([id_a, id_m, id_n])

        step("Ada, Mo and Nia meet by P, accept each other and share Ada's group with P")
        for name, desk in desks.items():
            for other in [*ids.values(), id_p]:
                if other != ids[name]:
                    until(lambda: peer(desk, other) and other in nearby(desk), f"{desk.name} seeing {other}")
            for other in ids.values():
                if other != ids[name]:
                    ok(desk, {"cmd": "accept", "id": other})
        group = ok(ada, {"cmd": "create_group", "name": "Trail", "emoji": "t", "members": [id_m, id_n, id_p]},
                   timeout=WAIT)["id"]

        def version(name):
            return count(world, name, "SELECT ver FROM groups WHERE id=?", group)

        def acked(version_number, *members):
            key = f"card:{group}:{version_number}"
            return all(count(world, "deskA", "SELECT count(*) FROM group_acks WHERE msg=? AND member=?", key, m)
                       for m in members)

        for desk in (mo, nia):
            until(lambda: member_ids(desk, group) == everyone, f"the group at {desk.name}")
        until(lambda: acked(1, id_m, id_n), "Mo's and Nia's acknowledgements of the group at Ada")

        step("Ada's and Mo's folders are copied, each desktop stopped for it")
        copies = {}
        for name in ("deskA", "deskM"):
            assert desks[name].stop() == 0, name
            folder = os.path.join(world.path, "data-" + name)
            copies[name] = os.path.join(world.path, "copy-" + name)
            shutil.copytree(folder, copies[name])
            desks[name], _ = start_desktop(world, procs, name, cli_bin, position=None)
        ada, mo = desks["deskA"], desks["deskM"]

        step("Ada removes P")
        ok(ada, {"cmd": "remove_from_group", "id": group, "member": id_p}, timeout=WAIT)
        for desk in (mo, nia):
            until(lambda: member_ids(desk, group) == without_p, f"P out at {desk.name}")
        until(lambda: acked(2, id_m, id_n), "Mo's and Nia's acknowledgements of the removal at Ada")

        def restore(name):
            assert desks[name].stop() == 0, name
            folder = os.path.join(world.path, "data-" + name)
            shutil.rmtree(folder)
            shutil.copytree(copies[name], folder)
            desks[name], _ = start_desktop(world, procs, name, cli_bin, position=None)
            return desks[name]

        def no_group_text_reaches_p(desk, own_id, marker):
            """`desk` sends P a text after its group texts; once P has it, none of the group's texts
            came before it."""
            ok(desk, {"cmd": "send", "convo": id_p, "kind": "text", "body": marker, "replyTo": None}, timeout=WAIT)
            until(lambda: any(p.get("b") == marker for p in payloads_at(sim, own_id)), f"{desk.name}'s marker at P")
            texts = [p for p in payloads_at(sim, own_id) if p.get("k") == "text" and p.get("g") == group[2:]]
            assert not texts, f"{desk.name} sent P group texts: {texts}"

        step("Mo's folder comes back: Mo takes Ada's latest record again, and texts only those it lists")
        mo = restore("deskM")
        assert version("deskM") == 1
        until(lambda: member_ids(mo, group) == without_p, "Ada's latest record at Mo")
        ok(mo, {"cmd": "send", "convo": group, "kind": "text", "body": "after Mo's copy", "replyTo": None},
           timeout=WAIT)
        for desk in (ada, nia):
            until(lambda: any(r["body"] == "after Mo's copy" for r in rows(desk, group)), f"Mo's text at {desk.name}")
        no_group_text_reaches_p(mo, id_m, "marker after Mo's copy")

        step("Ada's folder comes back: its record goes out above what Mo and Nia hold, and so do its changes")
        ada = restore("deskA")
        assert version("deskA") == 1
        until(lambda: version("deskA") > 2, "Ada going above the version Mo and Nia hold")
        for desk in (mo, nia):
            until(lambda: member_ids(desk, group) == everyone, f"Ada's record, P listed, at {desk.name}")
        ok(ada, {"cmd": "rename_group", "id": group, "name": "Camp", "emoji": "c"}, timeout=WAIT)
        ok(ada, {"cmd": "remove_from_group", "id": group, "member": id_p}, timeout=WAIT)
        latest = version("deskA")
        for name, desk in desks.items():
            until(lambda: version(name) == latest and member_ids(desk, group) == without_p
                  and peer(desk, group)["name"] == "Camp", f"Ada's latest record at {desk.name}")

        step("no version reached P with two contents, and no group text reached P")
        contents = {}
        for payload in payloads_at(sim, id_a):
            if payload.get("k") != "gu":
                continue
            record = json.loads(payload["b"])
            said = (record["n"], record["e"], record["c"], record["a"], tuple(m["i"] for m in record["m"]))
            contents.setdefault(record["v"], set()).add(said)
        assert contents, "P got no record"
        reused = {v: said for v, said in contents.items() if len(said) > 1}
        assert not reused, f"versions sent with two contents: {reused}"
        ok(ada, {"cmd": "send", "convo": group, "kind": "text", "body": "after Ada's copy", "replyTo": None},
           timeout=WAIT)
        for desk in (mo, nia):
            until(lambda: any(r["body"] == "after Ada's copy" for r in rows(desk, group)), f"Ada's text at {desk.name}")
        no_group_text_reaches_p(ada, id_a, "marker after Ada's copy")
        no_group_text_reaches_p(mo, id_m, "second marker from Mo")

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
