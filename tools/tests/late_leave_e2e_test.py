#!/usr/bin/env python3
"""A member's leave and Ada's add-back across desktops whose clocks disagree, on the simulated radio.

Desktops Ada (the admin), Bo and Mo sit by phone R, which relays everything between them; one
topology serves every row, the clocks moved between rows ("skew").

A re-added member leaves: with Mo's clock 2 minutes behind Ada's, an hour behind, and with Ada's
an hour ahead, Ada adds Mo back and Mo leaves. Mo is out at Ada and at Bo, and Bo's next group
text is not sent to Mo: R holds what Bo sends Mo, and the first frame it sets aside is a text Bo
sends Mo after the group text.

A late copy of an old leave: R holds what Mo sends Bo, keeping the first frame aside. Mo leaves
Ada's group: the leave reaches Ada, and Bo learns it from Ada's next record. Ada adds Mo back, and
Bo takes the record that lists Mo again. Only then does R pass Mo's old leave on to Bo: Mo stays in
Bo's copy of the group, and Bo's next group text reaches Mo. So with Mo's clock 10 s and 4 minutes
ahead, with Ada's 10 minutes behind, and, with the clocks right, after Bo's data folder went to the
build before and back (its leave marks gone, as under a build that kept none); and again with Mo
leaving as a phone does (its leave naming no record version and carrying no count), the clocks
right, Mo's 10 s and 4 minutes ahead, Ada's 10 minutes behind, and, the clocks right, after Bo's
folder went to the build before (which keeps the leave marks it finds) and back with its notes of
leaves trimmed.

A member's folder through the build of two rounds before: Bo is stopped and its folder taken as
that build leaves it once it took in Ada's records (the group as Ada's latest record says, no mark of
who a record left out, the seal untouched) while Mo leaves as a phone and Ada takes Mo out and adds
it back; back on this build, R passes Mo's old leave on to Bo: Mo stays in Bo's copy of the group,
and Bo's next group text reaches Mo.

An add-back as soon as a leave is in: Mo leaves and Ada adds Mo back at once. Mo is in at every
desktop, told it was added, its leave settled, Bo's next group text reaches it; Ada says once that
Mo left, and Bo says that Mo left and joined once each, or, having taken in only Ada's latest
record, neither.

A phone's leave after an acknowledgement dated ahead: Mo acknowledges Ada's rename with its clock 4
minutes ahead, is put right and leaves as a phone does, with Ada's clock 2 minutes ahead and an
hour behind. Dated after Mo's acknowledgement of its add, the leave takes Mo out at Ada at once
(nothing is held, whatever Ada's clock), then at Bo, one line each, and Ada's next group text is
not sent to Mo (R holds what Ada sends Mo, and the first frame it sets aside is a text Ada sends Mo
after the group text).

A hand-over, then a phone's old leave at the new admin: R holds what Mo sends Bo; Mo leaves as a
phone, Ada takes it out and adds it back, then leaves the group, handing it to Bo. R then passes
Mo's old leave on to Bo, now the admin, which cannot place it after Mo's add: Mo stays in, at Bo
and at Mo, and Bo's next group text reaches Mo.

The late leave is checked against a marker: a text R seals for Bo after it, along the same link,
so once Bo has stored it the leave has been handled before it.

usage: late_leave_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import contextlib
import json
import os
import sqlite3
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, World, ok, run_test, seal_from_phone, start_desktop,  # noqa: E402
                    start_messenger, start_phone_sim, step, until)
from messenger_e2e_test import nearby, peer, rows  # noqa: E402
from replayed_leave_e2e_test import count, group_view  # noqa: E402

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [{"name": "R", "x": 0, "y": 0, "profile": {"name": "Relay"}, "responder": False}],
    "links": [],
}
MINUTE = 60_000
HOUR = 60 * MINUTE


def member_ids(desk, group):
    view = group_view(desk, group)
    return sorted(m["id"] for m in view["members"]) if view else []


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        relay = {p["name"]: p["id"] for p in ready["phones"]}["R"]
        ada, id_a = start_messenger(world, procs, cli_bin, "deskA", (1, 0), "Ada")
        bo, id_b = start_messenger(world, procs, cli_bin, "deskB", (-1, 0), "Bo")
        mo, id_m = start_messenger(world, procs, cli_bin, "deskM", (0, 1), "Mo")
        desks = {"deskA": ada, "deskB": bo, "deskM": mo}
        ids = {"deskA": id_a, "deskB": id_b, "deskM": id_m}
        everyone = sorted(ids.values())
        without_mo = sorted([id_a, id_b])
        offsets = {name: 0 for name in desks}  # how far each desktop's clock reads off the right time

        def set_clocks(**wanted):
            """Each desktop's clock `wanted` ms off the right time (the rest right)."""
            for name, desk in desks.items():
                offset = wanted.get(name, 0)
                if offset != offsets[name]:
                    ok(desk, {"cmd": "skew", "ms": offset - offsets[name]})
                    offsets[name] = offset

        def meet(desk, own):
            for other in ids.values():
                if other != own:
                    until(lambda: peer(desk, other) and other in nearby(desk), f"{desk.name} seeing {other}")

        step("Ada, Bo and Mo meet by R, accept each other and share Ada's group")
        for name, desk in desks.items():
            meet(desk, ids[name])
            for other in ids.values():
                if other != ids[name]:
                    ok(desk, {"cmd": "accept", "id": other})
        group = ok(ada, {"cmd": "create_group", "name": "Trail", "emoji": "t", "members": [id_b, id_m]},
                   timeout=WAIT)["id"]
        for desk in (bo, mo):
            until(lambda: member_ids(desk, group) == everyone, f"the group at {desk.name}")

        def settle_mos_leave():
            """Ada's next record, which leaves Mo out, reaches Mo too (Ada takes Mo out, who has left
            already) and settles Mo's leave there. (Mo's leave said again would bring the same
            answer, but the re-sends wait out clocks that were set back.)"""
            ok(ada, {"cmd": "remove_from_group", "id": group, "member": id_m}, timeout=WAIT)
            until(lambda: count(world, "deskM", "SELECT count(*) FROM group_leaves") == 0, "Mo's leave settled at Mo")

        def add_mo_back():
            ok(ada, {"cmd": "add_to_group", "id": group, "people": [id_m]}, timeout=WAIT)
            until(lambda: member_ids(bo, group) == everyone, "Mo back in the group at Bo")
            until(lambda: group_view(mo, group)["active"] and member_ids(mo, group) == everyone,
                  "Mo back in the group at Mo")

        def marker_reaches(desk, sender, text, what):
            until(lambda: any(r["body"] == text for r in rows(desk, sender)), what)

        def old_leave_reaches_bo(tag, what, listed):
            """R passes Mo's old leave on to Bo, a marker behind it: Bo lists `listed` (Mo among them),
            R stops holding, and Bo's next group text reaches Mo."""
            late = ok(sim, {"cmd": "replay_relayed", "phone": "R", "from": id_m, "to": id_b, "kept": True})
            assert late["bytes"] > 0, late
            marker = f"marker after the late leave, {what}"
            text = {"k": "text", "id": f"marker-{tag}", "ts": int(time.time() * 1000), "b": marker}
            seal_from_phone(sim, "R", id_b, json.dumps(text))
            marker_reaches(bo, relay, marker, "Bo storing the marker")
            assert member_ids(bo, group) == listed, ("Mo taken out at Bo", what, member_ids(bo, group))
            ok(sim, {"cmd": "hold_relayed", "phone": "R", "from": id_m, "to": id_b, "on": False})
            body_text = f"still with us, {what}"
            ok(bo, {"cmd": "send", "convo": group, "kind": "text", "body": body_text, "replyTo": None}, timeout=WAIT)
            marker_reaches(mo, group, body_text, "Bo's text at Mo")

        step("Ada takes Mo out and adds Mo back, so that every row's leave is a re-added member's")
        ok(ada, {"cmd": "remove_from_group", "id": group, "member": id_m}, timeout=WAIT)
        until(lambda: member_ids(bo, group) == without_mo, "Mo taken out at Bo")
        until(lambda: not group_view(mo, group)["active"], "Mo taken out at Mo")

        rows_readded = [
            ("Mo's clock 2 minutes behind Ada's", {"deskM": -2 * MINUTE}),
            ("Mo's clock an hour behind Ada's", {"deskM": -HOUR}),
            ("Ada's clock an hour ahead", {"deskA": HOUR}),
        ]
        for n, (what, clocks) in enumerate(rows_readded):
            step(f"A re-added member leaves, {what}")
            set_clocks(**clocks)
            add_mo_back()
            ok(mo, {"cmd": "leave_group", "id": group}, timeout=WAIT)
            until(lambda: member_ids(ada, group) == without_mo, f"Mo out at Ada ({what})")
            until(lambda: member_ids(bo, group) == without_mo, f"Mo out at Bo ({what})")

            # What R sets aside first from Bo to Mo is the text Bo sends Mo after its group text.
            ok(sim, {"cmd": "hold_relayed", "phone": "R", "from": id_b, "to": id_m, "on": True})
            ok(bo, {"cmd": "send", "convo": group, "kind": "text", "body": f"without Mo {n}", "replyTo": None},
               timeout=WAIT)
            after = f"after the group text {n}"
            ok(bo, {"cmd": "send", "convo": id_m, "kind": "text", "body": after, "replyTo": None}, timeout=WAIT)
            # Passed on once R has one: anything else of Bo's set aside first, and the text is lost.
            until(lambda: sim.command({"cmd": "replay_relayed", "phone": "R", "from": id_b, "to": id_m,
                                       "kept": True})["event"] == "ok", "R holding what Bo sends Mo")
            marker_reaches(mo, id_b, after, "the text Bo sent Mo after its group text, first of Bo's frames")
            ok(sim, {"cmd": "hold_relayed", "phone": "R", "from": id_b, "to": id_m, "on": False})
            settle_mos_leave()
            set_clocks()
        add_mo_back()

        # The phone's rows come first: Mo's acknowledgements dated ahead in the rows after would
        # order a phone's later leave, which names no version, after them.
        rows_late = [
            ("Mo leaving as a phone, the clocks right", {}, None, True),
            ("Mo leaving as a phone, the clocks right, Bo's folder through the build before, its notes of leaves "
             "trimmed there", {}, "notes trimmed", True),
            ("Mo leaving as a phone, Ada's clock 10 minutes behind", {"deskA": -10 * MINUTE}, None, True),
            ("Mo leaving as a phone, Mo's clock 10 s ahead", {"deskM": 10_000}, None, True),
            ("Mo leaving as a phone, Mo's clock 4 minutes ahead", {"deskM": 4 * MINUTE}, None, True),
            ("Mo's clock 10 s ahead", {"deskM": 10_000}, None, False),
            ("Mo's clock 4 minutes ahead", {"deskM": 4 * MINUTE}, None, False),
            ("Ada's clock 10 minutes behind", {"deskA": -10 * MINUTE}, None, False),
            ("the clocks right, Bo's folder through the build before, its leave marks gone", {}, "marks gone", False),
        ]
        for n, (what, clocks, round_trip, as_phone) in enumerate(rows_late):
            step(f"A late copy of Mo's old leave reaches Bo, {what}")
            set_clocks(**clocks)
            ok(sim, {"cmd": "hold_relayed", "phone": "R", "from": id_m, "to": id_b, "on": True})
            ok(mo, {"cmd": "phone_leave" if as_phone else "leave_group", "id": group}, timeout=WAIT)
            until(lambda: member_ids(ada, group) == without_mo, "Mo's leave at Ada")
            until(lambda: member_ids(bo, group) == without_mo, "Ada's record without Mo at Bo")
            settle_mos_leave()
            add_mo_back()
            if round_trip:
                bo = bring_back_from_the_build_before(world, procs, cli_bin, bo, id_b, group, round_trip)
                desks["deskB"] = bo
                meet(bo, id_b)
            old_leave_reaches_bo(f"{n}-after-the-late-leave", f"row {n}", everyone)
            assert member_ids(ada, group) == everyone, member_ids(ada, group)
            set_clocks()

        step("A late copy of Mo's old leave reaches Bo, the clocks right, Bo's folder with the build of two rounds "
             "before while Ada takes Mo out on its leave and adds it back")
        # Five minutes on for every desktop, past what Mo dated ahead in the rows before.
        on = 5 * MINUTE
        set_clocks(deskA=on, deskB=on, deskM=on)
        ok(sim, {"cmd": "hold_relayed", "phone": "R", "from": id_m, "to": id_b, "on": True})
        assert bo.stop() == 0, "Bo did not stop cleanly"
        procs.remove(bo)
        ok(mo, {"cmd": "phone_leave", "id": group}, timeout=WAIT)
        until(lambda: member_ids(ada, group) == without_mo, "Mo's leave at Ada")
        ok(ada, {"cmd": "remove_from_group", "id": group, "member": id_m}, timeout=WAIT)
        until(lambda: count(world, "deskM", "SELECT count(*) FROM group_leaves") == 0, "Mo's leave settled at Mo")
        ok(ada, {"cmd": "add_to_group", "id": group, "people": [id_m]}, timeout=WAIT)
        until(lambda: group_view(mo, group)["active"] and member_ids(mo, group) == everyone, "Mo back in at Mo")
        bo = through_the_build_two_rounds_before(world, procs, cli_bin, id_b, group)
        desks["deskB"] = bo
        offsets["deskB"] = 0
        set_clocks(deskA=on, deskB=on, deskM=on)
        meet(bo, id_b)
        old_leave_reaches_bo("two-rounds-before", "through the build of two rounds before", everyone)

        def lines(desk, text):
            return sum(1 for r in rows(desk, group) if r["body"] == text)

        step("Mo leaves and Ada adds Mo back as soon as the leave is in: the add sticks")
        left_before = {name: lines(desk, "Mo left") for name, desk in desks.items() if name != "deskM"}
        joined_before = lines(bo, "Mo joined")
        ok(mo, {"cmd": "leave_group", "id": group}, timeout=WAIT)
        until(lambda: member_ids(ada, group) == without_mo, "Mo's leave at Ada")
        ok(ada, {"cmd": "add_to_group", "id": group, "people": [id_m]}, timeout=WAIT)
        until(lambda: group_view(mo, group)["active"] and member_ids(mo, group) == everyone, "Mo back in at Mo")
        until(lambda: count(world, "deskM", "SELECT count(*) FROM group_leaves") == 0, "Mo's leave settled at Mo")
        # Bo listed Mo all along: only Ada's latest version at Bo says that its records are in.
        version = "SELECT ver FROM groups WHERE id=?"
        until(lambda: count(world, "deskB", version, group) == count(world, "deskA", version, group),
              "Ada's record of the add-back at Bo")
        assert member_ids(bo, group) == everyone, member_ids(bo, group)
        quick = "right after the add-back"
        ok(bo, {"cmd": "send", "convo": group, "kind": "text", "body": quick, "replyTo": None}, timeout=WAIT)
        marker_reaches(mo, group, quick, "Bo's text at Mo after the add-back")
        assert member_ids(ada, group) == everyone, member_ids(ada, group)
        assert lines(mo, "Ada added you") >= 1, "Mo told of the add"
        assert lines(ada, "Mo left") == left_before["deskA"] + 1, ("'Mo left' once at Ada", lines(ada, "Mo left"))
        # Bo tells what the records it took in changed: Mo out and back in, one line each, or nothing
        # when it took in only Ada's latest (Bo has just started, and Ada's records reach it as it
        # comes into sight).
        left, joined = lines(bo, "Mo left") - left_before["deskB"], lines(bo, "Mo joined") - joined_before
        assert (left, joined) in ((1, 1), (0, 0)), ("Bo's lines of Mo", left, joined)

        acked = ("SELECT count(*) FROM group_acks WHERE member=? AND msg=(SELECT 'card:'||id||':'||ver FROM groups "
                 "WHERE id=?)")
        rows_ahead = [("Ada's clock 2 minutes ahead", 2 * MINUTE), ("Ada's clock an hour behind", -HOUR)]
        for n, (what, admin_ms) in enumerate(rows_ahead):
            step(f"Mo acknowledges Ada's record with its clock 4 minutes ahead, is put right and leaves as a "
                 f"phone, {what}: out at Ada at once, then at Bo, and Ada's next group "
                 "text does not go to Mo")
            left_before = {name: lines(desk, "Mo left") for name, desk in desks.items() if name != "deskM"}
            # Ten minutes on for every desktop, past what Mo dated ahead in the rows before.
            later = (n + 1) * 10 * MINUTE
            set_clocks(deskA=later + admin_ms, deskB=later, deskM=later + 4 * MINUTE)
            ok(ada, {"cmd": "rename_group", "id": group, "name": f"Trail {n}", "emoji": "t"}, timeout=WAIT)
            until(lambda: count(world, "deskA", acked, id_m, group) == 1,
                  "Mo's acknowledgement, 4 minutes ahead, at Ada")
            set_clocks(deskA=later + admin_ms, deskB=later, deskM=later)
            ok(mo, {"cmd": "phone_leave", "id": group}, timeout=WAIT)
            until(lambda: member_ids(ada, group) == without_mo, f"Mo out at Ada ({what})")
            until(lambda: member_ids(bo, group) == without_mo, f"Mo out at Bo ({what})")
            for name, desk in desks.items():
                if name != "deskM":
                    assert lines(desk, "Mo left") == left_before[name] + 1, (name, "'Mo left' once")

            # What R sets aside first from Ada to Mo is the text Ada sends Mo after its group text.
            ok(sim, {"cmd": "hold_relayed", "phone": "R", "from": id_a, "to": id_m, "on": True})
            ok(ada, {"cmd": "send", "convo": group, "kind": "text", "body": f"without Mo, {what}", "replyTo": None},
               timeout=WAIT)
            after = f"after Ada's group text {n}"
            ok(ada, {"cmd": "send", "convo": id_m, "kind": "text", "body": after, "replyTo": None}, timeout=WAIT)
            until(lambda: sim.command({"cmd": "replay_relayed", "phone": "R", "from": id_a, "to": id_m,
                                       "kept": True})["event"] == "ok", "R holding what Ada sends Mo")
            marker_reaches(mo, id_a, after, "the text Ada sent Mo after its group text, first of Ada's frames")
            ok(sim, {"cmd": "hold_relayed", "phone": "R", "from": id_a, "to": id_m, "on": False})
            set_clocks(deskA=later + 5 * MINUTE, deskB=later + 5 * MINUTE, deskM=later + 5 * MINUTE)
            settle_mos_leave()
            add_mo_back()

        step("A hand-over, then Mo's old leave as a phone at Bo, the new admin: Mo stays in and gets Bo's next "
             "group text")
        # Every desktop past what Mo dated ahead in the rows before.
        later = 40 * MINUTE
        set_clocks(deskA=later, deskB=later, deskM=later)
        ok(sim, {"cmd": "hold_relayed", "phone": "R", "from": id_m, "to": id_b, "on": True})
        ok(mo, {"cmd": "phone_leave", "id": group}, timeout=WAIT)
        until(lambda: member_ids(ada, group) == without_mo, "Mo's leave at Ada")
        until(lambda: member_ids(bo, group) == without_mo, "Ada's record without Mo at Bo")
        settle_mos_leave()
        add_mo_back()
        ok(ada, {"cmd": "leave_group", "id": group}, timeout=WAIT)
        with_bo = sorted([id_b, id_m])
        until(lambda: group_view(bo, group)["admin"] == id_b and member_ids(bo, group) == with_bo, "Bo the admin")
        until(lambda: group_view(mo, group)["admin"] == id_b and member_ids(mo, group) == with_bo,
              "Bo the admin at Mo")
        old_leave_reaches_bo("after-the-hand-over", "after the hand-over, at Bo the admin", with_bo)
        assert member_ids(mo, group) == with_bo, member_ids(mo, group)
        set_clocks()

    return run_test(body, procs, world)


def through_the_build_two_rounds_before(world, procs, cli_bin, id_b, group):
    """Bo's folder, Bo stopped, as the build of two rounds before leaves it once it took in Ada's
    records meanwhile (the one that took Mo out and the one that added Mo back): the group as Ada's
    latest record says, without a mark of who a record left out (that build kept none) and without
    touching the seal (it did not know it); then Bo started on this build again."""
    folder = os.path.join(world.path, "data-deskB", "korvane.db")
    admins = os.path.join(world.path, "data-deskA", "korvane.db")
    with contextlib.closing(sqlite3.connect("file:" + admins + "?mode=ro", uri=True, timeout=10)) as db:
        ver, members = db.execute("SELECT ver, members FROM groups WHERE id=?", (group,)).fetchone()
    with contextlib.closing(sqlite3.connect(folder, timeout=10)) as db:
        db.execute("UPDATE groups SET ver=?, members=? WHERE id=?", (ver, members, group))
        db.commit()
    again, own = start_desktop(world, procs, "deskB", cli_bin, None)
    assert own == id_b, (own, id_b)
    until(lambda: member_ids(again, group), "Bo's group after the round trip")
    return again


def bring_back_from_the_build_before(world, procs, cli_bin, bo, id_b, group, what):
    """Bo's folder goes to the build before and back: Bo stopped, the folder closed as the build
    before closes it (its seal reads the notes of applied payloads alone), and Bo started again.
    The build before keeps the leave marks it finds, and trims notes as this build does: with
    `what` "notes trimmed" the notes of leaves are gone, so only the marks, which the opening after
    must keep, hold the late leave back; with "marks gone" the marks go all the same, as under a
    build that kept none (a leave that names its record version needs none)."""
    assert bo.stop() == 0, "Bo did not stop cleanly"
    procs.remove(bo)
    database = os.path.join(world.path, "data-deskB", "korvane.db")
    with contextlib.closing(sqlite3.connect(database, timeout=10)) as db:
        if what == "marks gone":
            db.execute("DELETE FROM newest_applied WHERE kind='gl'")
        else:
            db.execute("DELETE FROM applied_payloads WHERE kind='gl'")
        db.execute("DELETE FROM notes_at_close")
        db.execute("INSERT INTO notes_at_close(notes) SELECT (SELECT count(*) FROM applied_payloads) || ' ' || "
                   "(SELECT coalesce(max(rowid), 0) FROM applied_payloads) || ' ' || "
                   "(SELECT coalesce(max(applied), 0) FROM applied_payloads)")
        db.commit()
    again, own = start_desktop(world, procs, "deskB", cli_bin, None)
    assert own == id_b, (own, id_b)
    until(lambda: member_ids(again, group), "Bo's group after the round trip")
    return again


if __name__ == "__main__":
    sys.exit(main())
