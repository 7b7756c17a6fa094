#!/usr/bin/env python3
"""The sweep's retry end to end on the simulated radio, with real processes on one machine.

Phones A - B - C in a line; desktop 1 (a messenger_cli) in range of A, desktop 2 in range of C.
While phone C's link to desktop 2 drops every payload, desktop 1 sends a text: it leaves on a
route (status 1) but no acknowledgement comes back. Once the link carries payloads again, desktop 2
never leaves desktop 1's nearby list, so no peer-seen catch-up runs: the 30-second sweep retries
the text 60 s after its last attempt, and it is delivered (status 2).

usage: messenger_upkeep_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (TestFailure, World, ceiling, run_test, start_messenger, start_phone_sim, step,  # noqa: E402
                    until)
from messenger_e2e_test import TOPOLOGY, nearby, peer, row, send  # noqa: E402


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []

    def body():
        sim, _ = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        desk1, id1 = start_messenger(world, procs, cli_bin, "desk1", (0, 0), "Desk One")
        desk2, id2 = start_messenger(world, procs, cli_bin, "desk2", (4000, 1), "Desk Two")

        step("the desktops learn each other's cards and routes")
        until(lambda: peer(desk1, id2) and id2 in nearby(desk1) and peer(desk2, id1) and id1 in nearby(desk2),
              "sight of each other")

        step("phone C's link to desktop 2 drops every payload; a text goes out without an ack")
        lossy = sim.command({"cmd": "link_faults", "phone": "C", "central": "desk2", "faults": {"loss": 1}})
        assert lossy["event"] == "ok", lossy
        text = send(desk1, id2, "are you getting this?")
        until(lambda: row(desk1, id2, text).get("status") == 1, "hand-over of the text to a route")
        time.sleep(2)
        assert row(desk1, id2, text).get("status") == 1, row(desk1, id2, text)
        assert not row(desk2, id1, text), "the text crossed a link that drops everything"

        step("the link heals; the sweep's retry delivers the text while desktop 2 stays near")
        healed = sim.command({"cmd": "link_faults", "phone": "C", "central": "desk2", "faults": {"loss": 0}})
        assert healed["event"] == "ok", healed
        deadline = time.monotonic() + ceiling(150)
        while row(desk1, id2, text).get("status") != 2:
            if id2 not in nearby(desk1):
                raise TestFailure("desktop 2 left desktop 1's nearby list")
            if time.monotonic() > deadline:
                raise TestFailure(f"the sweep did not deliver the text: {row(desk1, id2, text)}")
            time.sleep(0.5)
        assert row(desk2, id1, text).get("body") == "are you getting this?"

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
