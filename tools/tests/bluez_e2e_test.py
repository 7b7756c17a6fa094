#!/usr/bin/env python3
"""The simulated radio's end-to-end scenario with the desktops on the BlueZ backend.

Each desktop (probe) runs without KORVANE_SIM_DIR, so it takes BlueZ; its "system bus" is a private
dbus-daemon of its own, where a mocked bluetoothd (bluez_bridge_template.py) turns the phones of
the simulated world into BlueZ devices and carries GATT calls over their link sockets. The
scenario is that of sim_e2e_test.py: phones A - B - C in a line seen at hops 1/2/3, sealed
payloads both ways, cutting and restoring the first link, and a second desktop beyond C. Phone A,
the one desktop 1 links to, advertises its tag as service data alone (no service list), as phones
do whose advertisement has no room for both; bluetoothd's discovery filter must let it through.

usage: bluez_e2e_test.py PHONE_SIM PROBE PYTHON_WITH_DBUSMOCK
"""

import copy
import json
import os
import subprocess
import sys
import time
import uuid

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from simlib import (START_CEILING, TestFailure, World, nearby_ids, run_test, seal_from_phone,  # noqa: E402
                    send_from_probe, start_desktop, start_phone_sim, step, wait_delivery, wait_nearby)
from sim_e2e_test import TOPOLOGY as LINE  # noqa: E402

TOPOLOGY = copy.deepcopy(LINE)
TOPOLOGY["phones"][0]["list_service"] = False  # A

BRIDGE = os.path.join(HERE, "bluez_bridge_template.py")
ADAPTER_ADDRESS = "00:01:02:03:04:05"  # what the bluez5 template gives hci0
ID_NAMESPACE = uuid.UUID("5c2e7a41-8d0b-4f6e-9a3c-2b7d1e0f4a96")


def bluez_key(phone_uuid):
    """The transport's link key of a phone seen through the bridge (the backend's name-based id)."""
    digits = phone_uuid.replace("-", "")[-12:].lower()
    address = ":".join(digits[i:i + 2] for i in range(0, 12, 2))
    return "c:" + str(uuid.uuid5(ID_NAMESPACE, ADAPTER_ADDRESS + "/" + address))


class Service:
    """A background process (a bus or the mock), stopped with SIGTERM."""

    def __init__(self, args, log, env=None):
        self.log = open(log, "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.log.close()


def bluez_owned(address):
    answer = subprocess.run(["dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.bluez"],
                            capture_output=True, text=True)
    return answer.returncode == 0 and "boolean true" in answer.stdout


def start_bridge(world, name, python, services):
    """A private bus and the bridging mock for the desktop `name`; the bus's address."""
    socket_path = os.path.join(world.path, name + ".bus")
    address = "unix:path=" + socket_path
    services.append(Service(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address],
                            os.path.join(world.path, name + "-bus.log")))
    # Waited for until they answer or end: nothing has measured this machine's pace yet.
    deadline = time.monotonic() + START_CEILING
    while not os.path.exists(socket_path):
        if time.monotonic() > deadline or services[-1].proc.poll() is not None:
            raise TestFailure("the private bus did not start")
        time.sleep(0.05)
    env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
    env["DBUS_SYSTEM_BUS_ADDRESS"] = address
    parameters = json.dumps({"world": world.path, "central": name})
    services.append(Service([python, "-m", "dbusmock", "--system", "-t", BRIDGE, "-p", parameters],
                            os.path.join(world.path, name + "-bluez.log"), env=env))
    while not bluez_owned(address):
        if time.monotonic() > deadline or services[-1].proc.poll() is not None:
            raise TestFailure("the mocked bluetoothd did not start")
        time.sleep(0.1)
    return address


def main():
    phone_sim_bin, probe_bin, python = sys.argv[1], sys.argv[2], sys.argv[3]
    world = World()
    procs = []
    services = []

    def start_probe(world, name, probe, position, label):
        """A desktop on BlueZ: an empty KORVANE_SIM_DIR leaves the simulated radio off."""
        world.central(name, x=position[0], y=position[1])
        address = start_bridge(world, name, python, services)
        return start_desktop(world, procs, name, probe, None, args=("--profile", json.dumps({"name": label})),
                             env={"DBUS_SYSTEM_BUS_ADDRESS": address, "KORVANE_SIM_DIR": ""})

    def body():
        sim, ready = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        ids = {p["name"]: p["id"] for p in ready["phones"]}
        uuids = {p["name"]: p["uuid"] for p in ready["phones"]}
        abc = [ids[p] for p in "ABC"]
        step(f"phones {ids}")

        desk1, desk1_id = start_probe(world, "desk1", probe_bin, (0, 0), "Desk One")

        step("desktop 1 sees A, B and C through BlueZ")
        first = wait_nearby(desk1, abc, 30, "nearby with A, B and C")
        near = nearby_ids(first)
        assert near[ids["A"]]["hops"] == 1 and near[ids["A"]]["rssi"] is not None, near
        assert near[ids["B"]]["hops"] == 2 and near[ids["B"]]["rssi"] is None, near
        assert near[ids["C"]]["hops"] == 3, near
        assert -50 <= near[ids["A"]]["rssi"] <= -40, near

        step("C seals an envelope for desktop 1")
        mark = desk1.mark()
        seal_from_phone(sim, "C", desk1_id, "hello from C")
        got = wait_delivery(desk1, ids["C"], 15, "delivery from C", since=mark)
        assert got["opened"] and got["text"] == "hello from C" and got["hops"] == 3, got

        step("desktop 1 sends to C: routed, opened by C's responder and sealed back")
        mark = desk1.mark()
        sent = send_from_probe(desk1, ids["C"], "ping C")
        assert sent["routed"] is True, sent
        echo = wait_delivery(desk1, ids["C"], 15, "C's reply", since=mark)
        assert echo["opened"] and echo["text"] == "ping C", echo

        step("cutting desktop 1 - A empties the nearby list")
        mark = desk1.mark()
        assert sim.command({"cmd": "cut", "phone": "A", "central": "desk1"})["event"] == "ok"
        desk1.wait_for(lambda e: e["event"] == "nearby" and not e["entries"], 15, "an empty nearby list", since=mark)
        desk1.wait_for(lambda e: e["event"] == "log" and e["text"].startswith("link down " + bluez_key(uuids["A"])),
                       5, "the link-down log line", since=mark)

        step("restoring it brings the routes back")
        mark = desk1.mark()
        assert sim.command({"cmd": "restore", "phone": "A", "central": "desk1"})["event"] == "ok"
        wait_nearby(desk1, abc, 40, "the routes again", since=mark, where=lambda near: near[ids["C"]]["hops"] == 3)

        step("desktop 2, in range of C only")
        desk2, desk2_id = start_probe(world, "desk2", probe_bin, (4000, 1), "Desk Two")
        wait_nearby(desk2, [desk1_id], 40, "desktop 1 in its list")

        step("desktop 1 -> desktop 2")
        mark = desk2.mark()
        send_from_probe(desk1, desk2_id, "from one to two")
        got = wait_delivery(desk2, desk1_id, 15, "desktop 1's payload", since=mark)
        assert got["opened"] and got["text"] == "from one to two", got

        step("desktop 2 -> desktop 1")
        mark = desk1.mark()
        send_from_probe(desk2, desk1_id, "from two to one")
        got = wait_delivery(desk1, desk2_id, 15, "desktop 2's payload", since=mark)
        assert got["opened"] and got["text"] == "from two to one", got

    try:
        return run_test(body, procs, world)
    finally:
        for service in reversed(services):
            service.stop()


if __name__ == "__main__":
    sys.exit(main())
