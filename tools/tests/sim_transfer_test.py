#!/usr/bin/env python3
"""Throughput of routed payloads over one simulated hop at the default link rate.

The desktop sends payloads of 30000 bytes to phone A, its only neighbour, over a link paced to the
default 20000 bytes per second; the time from the first send to the last delivery at A gives the
achieved payload rate as a share of the link rate. The goal is at least 90 %.

By default the test checks that every payload arrives, routed, and prints the rate: a rate measured
on a loaded machine says more about the machine than about the transport, so it fails nobody's run.
KORVANE_SIM_TRANSFER_MIN makes it a measurement with a floor (0.85 is a fair one: the frame and
fragment headers alone cost about 4 %). KORVANE_SIM_TRANSFER_BYTES sets the amount (default 131072;
1048576 for the 1 MB measurement, which takes about a minute).

usage: sim_transfer_test.py PHONE_SIM PROBE
"""

import base64
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import TestFailure, World, run_test, start_desktop, start_phone_sim, wait_nearby  # noqa: E402

LINK_RATE = 20000  # bytes per second: the simulated peripheral's default pace
PAYLOAD = 30000

TOPOLOGY = {
    "phones": [{"name": "A", "x": 1, "y": 0, "profile": {"name": "Ann"}, "responder": False}],
}


def main():
    phone_sim_bin, probe_bin = sys.argv[1], sys.argv[2]
    total = int(os.environ.get("KORVANE_SIM_TRANSFER_BYTES", "131072"))
    least = float(os.environ.get("KORVANE_SIM_TRANSFER_MIN", "0"))
    count = max(1, -(-total // PAYLOAD))
    world = World()
    procs = []

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        a_id = ready["phones"][0]["id"]
        desk, _ = start_desktop(world, procs, "desk", probe_bin)
        wait_nearby(desk, [a_id], 20, "A nearby")
        # Let the hellos and first tables go by, so the link carries only the transfer.
        time.sleep(1.5)

        payload = base64.b64encode(os.urandom(PAYLOAD)).decode()
        mark = sim.mark()
        start = time.monotonic()
        for _ in range(count):
            desk.send({"cmd": "send", "to": a_id, "payload": payload, "flood": False})
        received = 0
        last = start
        index = mark
        while received < count * PAYLOAD:
            event = sim.wait_for(lambda e: e["event"] == "delivered" and e["phone"] == "A" and e["source"] != "",
                                 max(30, 3 * count * PAYLOAD / LINK_RATE), "all payloads", since=index)
            index = sim.seen
            if event["bytes"] == PAYLOAD:
                received += event["bytes"]
                last = event["_at"]
        desk.mark()
        routed = [e for e in desk.events if e["event"] == "sent"]
        assert len(routed) == count and all(e["routed"] for e in routed), routed
        elapsed = last - start
        rate = received / elapsed
        share = rate / LINK_RATE
        print(f"transferred {received} bytes in {elapsed:.2f} s: {rate:.0f} B/s, "
              f"{100 * share:.1f} % of the {LINK_RATE} B/s link rate", flush=True)
        if share < least:
            raise TestFailure(f"throughput {100 * share:.1f} % is below {100 * least:.0f} %")

    return run_test(body, procs, world)


if __name__ == "__main__":
    sys.exit(main())
