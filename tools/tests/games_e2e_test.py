#!/usr/bin/env python3
"""Games between three desktops end to end on the simulated radio, over lossy phones.

Phones A - B, each dropping 20 % of the frames it relays (relay_loss, seeded). Desktops D1 and D2
by A, D3 by B, out of each other's range. They accept each other and D1 makes a group of three.
- Chess D1 - D2 to fool's mate (f2f3 e7e5 g2g4 d8h4).
- Four in a Row D1 - D2 in the group to D1's win; D2 is killed (SIGKILL) right after one of its
  moves and restarted on its folder, and the game still finishes the same everywhere.
- Bluff Dice hosted by D1 with D2 and D3 to "done", and a typed Imposter round likewise.
After each game every device's file holds the same game (chess: moves, phase, resigned, draw
fields, each side's sent the other's received, nothing pending; table games: the fields every
member sees, and no member holding another's dice or the secret word), and each chat holds the game's invite, start
and result lines once. The run's duration is printed.

usage: games_e2e_test.py PHONE_SIM MESSENGER_CLI
"""

import json
import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (WAIT, TestFailure, World, run_test, start_desktop, start_messenger,  # noqa: E402
                    start_phone_sim, step, until)
from messenger_e2e_test import nearby, peer, rows  # noqa: E402

TOPOLOGY = {
    "defaults": {"faults": {"rate": "unlimited"}, "relay_loss": 0.2},
    "phones": [
        {"name": "A", "x": 0, "y": 0, "profile": {"name": "Ari"}, "relay_seed": 11},
        {"name": "B", "x": 2000, "y": 0, "profile": {"name": "Bea"}, "relay_seed": 12},
    ],
    "links": [["A", "B"]],
}
# Lost frames come back with the games' own re-sends (every 5 s) and the messenger's sweep.
GAME_WAIT = 4 * WAIT


def games(desk, step_name, **args):
    answer = desk.command({"cmd": "ext", "args": {"module": "games", "action": step_name, "args": args}},
                          timeout=GAME_WAIT)
    if answer["event"] != "ok":
        raise TestFailure(f"{desk.name}: games {step_name} {args} refused: {answer}")
    return answer["result"]


def view(desk):
    return games(desk, "state")


def game_file(world, name, file_name):
    try:
        with open(os.path.join(world.path, "data-" + name, file_name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return []


def find(items, game_id):
    return next((g for g in items if g["id"] == game_id), None)


def game_lines(desk, convo, kind, game_id):
    """The ids of the game's chat lines in `convo`, in order."""
    prefix = f"game:{kind}:{game_id}:"
    return [r["id"][len(prefix):] for r in rows(desk, convo) if r["id"].startswith(prefix)]


def main():
    phone_sim_bin, cli_bin = sys.argv[1], sys.argv[2]
    world = World()
    procs = []
    started = time.monotonic()

    def body():
        sim, _ = start_phone_sim(world, phone_sim_bin, TOPOLOGY, procs)
        desks = {}
        for name, position, label in (("desk1", (1, 0), "Desk One"), ("desk2", (0, 1), "Desk Two"),
                                      ("desk3", (2001, 0), "Desk Three")):
            desks[name] = start_messenger(world, procs, cli_bin, name, position, label)
        (d1, id1), (d2, id2), (d3, id3) = desks["desk1"], desks["desk2"], desks["desk3"]
        ids = {"desk1": id1, "desk2": id2, "desk3": id3}

        step("the desktops accept each other; D1 makes a group of three")
        for name, (desk, own) in desks.items():
            others = [i for i in ids.values() if i != own]
            until(lambda: all(peer(desk, o) and o in nearby(desk) for o in others), f"{name} seeing the others",
                  timeout=GAME_WAIT)
            for other in others:
                assert desk.command({"cmd": "accept", "id": other})["event"] == "ok"
        answer = d1.command({"cmd": "create_group", "name": "Games", "emoji": "g", "members": [id2, id3]},
                            timeout=GAME_WAIT)
        assert answer["event"] == "ok", answer
        group = answer["id"]
        for desk in (d2, d3):
            until(lambda: any(g["id"] == group for g in view(desk)["groups"]), f"the group at {desk.name}",
                  timeout=GAME_WAIT)

        def wait_view(desk, kind, game_id, check, what):
            return until(lambda: (lambda g: g if g and check(g) else None)(find(view(desk)[kind], game_id)),
                         f"{what} at {desk.name}", timeout=GAME_WAIT)

        step("chess D1 - D2 to fool's mate")
        game = games(d1, "chess-invite", peer=id2)["id"]
        wait_view(d2, "chess", game, lambda g: "accept" in g["actions"], "the invitation")
        games(d2, "chess", id=game, action="accept")
        for desk, move in ((d1, "f2f3"), (d2, "e7e5"), (d1, "g2g4"), (d2, "d8h4")):
            wait_view(desk, "chess", game, lambda g: g["myTurn"] and move in g["legal"], f"the turn for {move}")
            games(desk, "chess", id=game, action="move", move=move)

        def chess_settled():
            one = find(game_file(world, "desk1", "games.json"), game)
            two = find(game_file(world, "desk2", "games.json"), game)
            if not one or not two or one["pending"] or two["pending"]:
                return None
            same = ("moves", "phase", "resigned", "drawBy", "drawPly", "agreedDraw", "claimedDraw", "white", "black")
            if any(one[k] != two[k] for k in same):
                return None
            if one["sent"] != two["received"] or two["sent"] != one["received"]:
                return None
            return one
        final = until(chess_settled, "the chess files agreeing", timeout=GAME_WAIT)
        assert final["moves"] == ["f2f3", "e7e5", "g2g4", "d8h4"], final
        assert final["phase"] == "play", final  # a finished game stays in play; its result comes from the moves
        for desk in (d1, d2):
            assert find(view(desk)["chess"], game)["result"], (desk.name, find(view(desk)["chess"], game))
        for desk, other in ((d1, id2), (d2, id1)):
            lines = until(lambda: (lambda got: got if "result" in got else None)(
                game_lines(desk, other, "chess", game)), f"the chess result line at {desk.name}", timeout=GAME_WAIT)
            assert sorted(lines) == ["invite", "result", "start"], (desk.name, lines)

        step("four in a row D1 - D2 in the group; D2 killed after a move and restarted")
        # The players with the own id first and the group's bare id: the form every reading takes.
        table = games(d1, "table-invite", kind="four", group=group[2:], members=[id1, id2], mode="app")["id"]
        wait_view(d2, "table", table, lambda g: True, "the four-in-a-row lobby")
        games(d2, "table", id=table, action="join", value="")
        wait_view(d1, "table", table, lambda g: len(g.get("accepted", [])) == 2, "D2 joined")
        games(d1, "table", id=table, action="start", value="")
        # D1 fills column 0, D2 column 1: D1's fourth move wins.
        plan = [(d1, "desk1", 0), (d2, "desk2", 1), (d1, "desk1", 0), (d2, "desk2", 1), (d1, "desk1", 0),
                (d2, "desk2", 1), (d1, "desk1", 0)]
        moves_made = 0
        for index, (desk, name, column) in enumerate(plan):
            desk = desks[name][0]
            own = ids[name]
            wait_view(desk, "table", table,
                      lambda g: g["myTurn"] and not g["pending"] and sum(1 for c in g["cells"] if c) == moves_made,
                      f"the turn for move {index + 1}")
            games(desk, "table", id=table, action="move", value=str(column))
            moves_made += 1
            if index == 1:
                step("D2 killed right after its move, restarted on its folder")
                d2.proc.send_signal(signal.SIGKILL)
                d2.proc.wait(timeout=10)
                procs.remove(d2)  # its end is this test's doing
                d2.stderr.close()
                restarted, again = start_desktop(world, procs, "desk2", cli_bin, position=None)
                assert again == id2
                desks["desk2"] = (restarted, id2)
                d2 = restarted

        def table_settled(members, game_id):
            files = [find(game_file(world, m, "table-games.json"), game_id) for m in members]
            if not all(files) or any(f["phase"] != "done" for f in files):
                return None
            shared = ("kind", "group", "host", "members", "mode", "accepted", "phase", "moves", "sizes", "round",
                      "turn", "quantity", "face", "bidder", "challenger", "loser", "actual", "winner", "revealed")
            if any(f[k] != files[0][k] for f in files for k in shared):
                return None
            return files
        files = until(lambda: table_settled(["desk1", "desk2"], table), "the four-in-a-row files agreeing",
                      timeout=GAME_WAIT)
        assert files[0]["winner"] == id1 and files[0]["moves"] == [0, 1, 0, 1, 0, 1, 0], files[0]
        for desk in (d1, d2):
            lines = until(lambda: (lambda got: got if "result" in got else None)(
                game_lines(desk, group, "four", table)), f"the four-in-a-row result line at {desk.name}",
                timeout=GAME_WAIT)
            assert sorted(lines) == ["invite", "result", "start"], (desk.name, lines)

        step("bluff dice hosted by D1 with D2 and D3 to the end")
        dice = games(d1, "table-invite", kind="dice", group=group[2:], members=[id1, id2, id3], mode="app")["id"]
        for desk in (d2, d3):
            wait_view(desk, "table", dice, lambda g: True, "the dice lobby")
            games(desk, "table", id=dice, action="join", value="")
        wait_view(d1, "table", dice, lambda g: len(g.get("accepted", [])) == 3, "everyone joined")
        games(d1, "table", id=dice, action="start", value="")
        by_id = {id1: d1, id2: d2, id3: d3}
        for _ in range(300):
            host = until(lambda: (lambda g: g if g and (g["phase"] in ("done", "reveal") or g["turn"]) else None)(
                find(view(d1)["table"], dice)), "a dice turn", timeout=GAME_WAIT)
            if host["phase"] == "done":
                break
            if host["phase"] == "reveal":
                games(d1, "table", id=dice, action="roll", value="")
            else:
                actor = by_id[host["turn"]]
                mine = wait_view(actor, "table", dice,
                                 lambda g: g["phase"] == "play" and g["myTurn"] and not g["pending"]
                                 and g["revision"] >= host["revision"], "the dice turn")
                # Challenge whenever a bid stands, else bid the least: every round is two commands.
                if mine["canChallenge"]:
                    games(actor, "table", id=dice, action="challenge", value="")
                else:
                    bid = mine["minBid"]
                    games(actor, "table", id=dice, action="bid", value=f"{bid['quantity']}:{bid['face']}")
            wait_view(d1, "table", dice, lambda g: g["revision"] > host["revision"], "the dice step applied")
        else:
            raise TestFailure("bluff dice did not end within 300 steps")
        files = until(lambda: table_settled(["desk1", "desk2", "desk3"], dice), "the dice files agreeing",
                      timeout=GAME_WAIT)
        for name, record in zip(("desk1", "desk2", "desk3"), files):
            if name != "desk1":
                assert not record["rolls"], (name, record["rolls"])  # only the host holds everyone's dice
        for desk in (d1, d2, d3):
            lines = until(lambda: (lambda got: got if "result" in got else None)(
                game_lines(desk, group, "dice", dice)), f"the dice result line at {desk.name}", timeout=GAME_WAIT)
            assert sorted(lines) == ["invite", "result", "start"], (desk.name, lines)


        step("a typed imposter round hosted by D1 with D2 and D3 to the end")
        round_id = games(d1, "imposter-invite", group=group[2:], members=[id1, id2, id3], category="Animals",
                         mode="typed")["id"]
        for desk in (d2, d3):
            wait_view(desk, "imposter", round_id, lambda g: not g["joined"], "the imposter lobby")
            games(desk, "imposter", id=round_id, action="join", value="")
        wait_view(d1, "imposter", round_id, lambda g: len(g["accepted"]) == 3, "everyone in the lobby")
        games(d1, "imposter", id=round_id, action="start", value="")
        clues = iter(["blue", "quick", "round", "small"])
        for _ in range(3):
            host = wait_view(d1, "imposter", round_id, lambda g: g["turn"] or g["phase"] != "clues", "a clue turn")
            if host["phase"] != "clues":
                break
            actor = by_id[host["turn"]]
            wait_view(actor, "imposter", round_id, lambda g: g["myTurn"] and not g["waiting"], "the clue turn")
            games(actor, "imposter", id=round_id, action="clue", value=next(clues))
            wait_view(d1, "imposter", round_id, lambda g: g["revision"] > host["revision"], "the clue applied")
        wait_view(d1, "imposter", round_id, lambda g: g["phase"] == "discussion", "the discussion")
        games(d1, "imposter", id=round_id, action="voting", value="")
        # D2 is the one suspect: two votes against one.
        for desk, suspect in ((d1, id2), (d2, id1), (d3, id2)):
            wait_view(desk, "imposter", round_id, lambda g: g["phase"] == "vote" and not g["waiting"], "the vote")
            games(desk, "imposter", id=round_id, action="vote", value=suspect)
        host = wait_view(d1, "imposter", round_id, lambda g: g["phase"] in ("guess", "done"), "the count")
        if host["phase"] == "guess":
            spy = next(desk for desk in (d1, d2, d3)
                       if find(view(desk)["imposter"], round_id)["role"] == "imposter")
            wait_view(spy, "imposter", round_id, lambda g: not g["waiting"], "the guess")
            games(spy, "imposter", id=round_id, action="guess", value="no idea")

        def imposter_settled():
            files = [find(game_file(world, m, "imposter.json"), round_id) for m in ("desk1", "desk2", "desk3")]
            if not all(files) or any(f["phase"] != "done" for f in files):
                return None
            shared = ("group", "host", "members", "accepted", "phase", "category", "clues", "voters", "suspect",
                      "winner", "revealedWord", "revealedSpy", "mode", "counts")
            if any(f[k] != files[0][k] for f in files for k in shared):
                return None
            return files
        files = until(imposter_settled, "the imposter files agreeing", timeout=GAME_WAIT)
        assert files[0]["secret"] and files[0]["revealedWord"] == files[0]["secret"], files[0]
        for record in files[1:]:
            assert not record["secret"] and not record["spy"], record  # only the host ever held them
        for desk in (d1, d2, d3):
            lines = until(lambda: (lambda got: got if "result" in got else None)(
                game_lines(desk, group, "imposter", round_id)), f"the imposter result line at {desk.name}",
                timeout=GAME_WAIT)
            assert sorted(lines) == ["invite", "result", "start"], (desk.name, lines)

        for phone in ("A", "B"):
            relayed = sim.command({"cmd": "state", "phone": phone})
            step(f"phone {phone}: {relayed['relay_dropped']} of {relayed['relayed']} relayed frames dropped")
        assert sim.command({"cmd": "state", "phone": "A"})["relay_dropped"] > 0

    status = run_test(body, procs, world)
    print(f"games end to end: {time.monotonic() - started:.0f} s", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
