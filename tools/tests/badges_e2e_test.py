#!/usr/bin/env python3
"""Official badges end to end on the simulated radio: three desktops, each by its own phone.

Phones PA - PB - PC in a line; desktop A by PA, B by PB, C by PC, all trusting the test issuer's
root (badge-root.txt), C's link cut at first. A imports a credential issued to its code. With PA
holding A's traffic back 3 s, B learns A's badge name from A's card before the proof comes back,
so for a while B shows the name without the seal; then the seal. PA replaying A's proof changes
nothing. C imports a root list revoking A's serial; once C's link is back, C rejects A's
credential, and the lists C sends make B drop A's seal and A lose its badge (A's card goes out
without its credential). A replayed proof then brings nothing back.

Replays and losses are checked against a marker: a text phone PA seals for B after the replay,
along the same path, so once B has stored it the replayed frame has been handled before it.

usage: badges_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import json
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, TestFailure, World, run_test, seal_from_phone, start_messenger,  # noqa: E402
                    start_phone_sim, step, until)
import badge_issuer as issuer  # noqa: E402
from messenger_e2e_test import nearby, peer, rows  # noqa: E402

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}},
    "phones": [
        {"name": "PA", "x": 0, "y": 0, "profile": {"name": "Pam"}},
        {"name": "PB", "x": 2000, "y": 0, "profile": {"name": "Pia"}},
        {"name": "PC", "x": 4000, "y": 0, "profile": {"name": "Pol"}},
    ],
    "links": [["PA", "PB"], ["PB", "PC"]],
}
DAY = 86_400
SERIAL = "E2E-A-1"
BADGE_NAME = "Ada Official"


def issue_credential(account):
    """A fresh chain for `account` (the code's "k"): the root appoints the issuer, the issuer signs
    the credential, both valid around the real time the desktops read."""
    now = int(time.time())
    appointment = issuer.token(issuer.CRED, issuer.appointment_fields(
        issuer.ROOT.kid, issuer.ISSUER, "A0-e2e", now - DAY, now + 365 * DAY, name="City Hall"), issuer.ROOT)
    fields = [("typ", "official"), ("iss", issuer.ISSUER.kid), ("sub", account), ("iat", str(now - 3600)),
              ("exp", str(now + 30 * DAY)), ("serial", SERIAL), ("name", BADGE_NAME), ("gender", "Female"),
              ("role", "Ranger")]
    return appointment + "~" + issuer.token(issuer.CRED, fields, issuer.ISSUER)


def revocation_list(serial):
    return issuer.token(issuer.CRL, issuer.list_fields(issuer.ROOT.kid, 5, serial), issuer.ROOT)


def badges(desk, action, **args):
    answer = desk.command({"cmd": "ext", "args": {"module": "badges", "action": action, "args": args}}, timeout=WAIT)
    if answer["event"] != "ok":
        raise TestFailure(f"{desk.name}: badges {action} refused: {answer}")
    return answer["result"]


def badge_part(desk):
    return desk.command({"cmd": "snapshot"})["snapshot"]["ext"]["badges"]


def officials(desk):
    return badge_part(desk)["officials"]


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        phones = {p["name"]: p["id"] for p in ready["phones"]}
        assert sim.command({"cmd": "cut", "phone": "PC", "central": "deskC"})["event"] == "ok"
        for name in ("deskA", "deskB", "deskC"):
            data = os.path.join(world.path, "data-" + name)
            os.makedirs(data, mode=0o700)
            with open(os.path.join(data, "badge-root.txt"), "w") as f:
                f.write(issuer.b64(issuer.ROOT.spki) + "\n")
        desk_a, id_a = start_messenger(world, procs, cli_bin, "deskA", (1, 0), "Desk A")
        desk_b, id_b = start_messenger(world, procs, cli_bin, "deskB", (2001, 0), "Desk B")
        desk_c, id_c = start_messenger(world, procs, cli_bin, "deskC", (4001, 0), "Desk C")

        step("A and B see each other through PA and PB")
        until(lambda: peer(desk_a, id_b) and id_b in nearby(desk_a) and peer(desk_b, id_a) and id_a in nearby(desk_b),
              "A and B seeing each other")

        step("A imports a credential issued to its code, with PA holding A's traffic back 3 s")
        code = badges(desk_a, "code")["code"]
        assert code.startswith("korvane-id:"), code
        account = json.loads(code[len("korvane-id:"):])["k"]
        ok = sim.command({"cmd": "link_faults", "phone": "PA", "central": "deskA", "faults": {"delay_ms": 3000}})
        assert ok["event"] == "ok", ok
        imported = badges(desk_a, "import", text=issue_credential(account))
        assert imported == {"ok": True, "msg": f"You're now ranger as {BADGE_NAME}"}, imported
        assert badge_part(desk_a)["mine"]["name"] == BADGE_NAME

        step("B shows A's badge name before the proof, without the seal")
        # A changed card reaches a desktop two phones away with the phones' next route table
        # (every 15 to 60 s).
        until(lambda: peer(desk_b, id_a)["name"] == BADGE_NAME, "A's badge name at B", timeout=120)
        assert id_a not in officials(desk_b), "the seal came before the proof could have"
        sealed = until(lambda: officials(desk_b).get(id_a), "A's seal at B once the proof arrived")
        assert sealed["name"] == BADGE_NAME and sealed["role"] == "Ranger", sealed
        assert sealed["issuer"] == "City Hall" and sealed["gender"] == "f", sealed
        ok = sim.command({"cmd": "link_faults", "phone": "PA", "central": "deskA", "faults": {"delay_ms": 0}})
        assert ok["event"] == "ok", ok

        marks = iter(range(1, 100))

        def replay_then_marker():
            """PA replays the last envelope it relayed from A to B, then seals a text for B behind it."""
            replayed = sim.command({"cmd": "replay_relayed", "phone": "PA", "from": id_a, "to": id_b})
            assert replayed["event"] == "ok" and replayed["bytes"] > 0, replayed
            marker = f"marker {next(marks)}"
            payload = {"k": "text", "id": marker.replace(" ", "-"), "ts": int(time.time() * 1000), "b": marker}
            seal_from_phone(sim, "PA", id_b, json.dumps(payload))
            until(lambda: any(r["body"] == marker for r in rows(desk_b, phones["PA"])), f"B storing {marker}")

        step("PA replays A's proof: nothing changes")
        before = badge_part(desk_b)
        replay_then_marker()
        assert badge_part(desk_b) == before, (before, badge_part(desk_b))

        step("C imports a root list revoking A's serial")
        installed = badges(desk_c, "import", text=revocation_list(SERIAL))
        assert installed == {"ok": True, "msg": "Revocation list installed. It will spread to everyone you meet."}, \
            installed

        step("C's link back: C rejects A's credential; its lists take A's seal at B and A's own badge")
        mark = sim.mark()
        assert sim.command({"cmd": "restore", "phone": "PC", "central": "deskC"})["event"] == "ok"
        until(lambda: f"rejected credential from {id_a}" in desk_c.stderr_tail(200_000),
              "C's rejection of A's credential")
        until(lambda: id_a not in officials(desk_b), "B dropping A's seal")
        until(lambda: badge_part(desk_a)["mine"] is None, "A losing its badge")
        sim.wait_for(lambda e: e["event"] == "card" and e["phone"] == "PA" and e["id"] == id_a
                     and not e["credential"], WAIT, "A's card without its credential", since=mark)
        assert id_a not in officials(desk_c), officials(desk_c)
        for desk in (desk_a, desk_b, desk_c):
            assert badge_part(desk)["lists"] == badge_part(desk_c)["lists"] != [], desk.name

        step("a replayed proof brings nothing back")
        replay_then_marker()
        assert id_a not in officials(desk_b), officials(desk_b)

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
