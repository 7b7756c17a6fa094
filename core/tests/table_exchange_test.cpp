/*
 * Drives the table-game exchange between two or three in-memory devices, delivering by hand so
 * each test decides which messages arrive, in what order, or whether they arrive at all. `deliver`
 * feeds a receiver every message addressed to it and returns its answers; `run_outbox` flushes one
 * device's pushes and resends. The TwoPlayers and DiceTable fixtures hold a host A and its
 * members. Their `settle` loops flushes and deliveries until no outbox has anything left, and
 * fails after ten rounds. The tests pin the protocol: revisions and acknowledgements, one command
 * in flight per member, bounded final pushes, record caps, and dice kept from other members.
 */
#include <gtest/gtest.h>

#include "exchange_fixtures.hpp"
#include "korvane/core/games/table_games.hpp"

namespace korvane::games {
namespace {

using namespace testing_support;

// Hands every message of `items` addressed to the receiving state's owner to it, as sent by `from`.
GameOutputs deliver(const GameOutputs& items, const std::string& from, TableGames& to, StepLog out = {}) {
  // Messages for other devices are skipped, so the same output list can be handed to each receiver
  // in turn. Only the receiver's own answers are returned, never the input items.
  for (const auto& message : items_of<GameMessageOut>(items)) {
    if (message.to == to.own_id) out.add(table_receive(to, out.callbacks, from, message.group, message.body));
  }
  return std::move(out.items);
}

// Whatever the outbox gives this time: pushes not yet confirmed and a pending command, as the
// tests show by calling it repeatedly.
GameOutputs run_outbox(TableGames& state, StepLog out = {}) {
  out.add(table_outbox(state, out.callbacks));
  return std::move(out.items);
}

class TwoPlayers : public testing::Test {
 protected:
  TableGames a_ = state_for(kA);
  TableGames b_ = state_for(kB);

  // A opens a lobby for A and B; its outputs, notices included, are kept in invite_ for the
  // invitation test.
  void open(TableKind kind = TableKind::kFour) {
    StepLog out;
    ASSERT_TRUE(out.add(
        table_save_and_notify(a_, out.callbacks, new_table_lobby(kGameId, kind, "", kA, {kA, kB}, TableMode::kApp))));
    invite_ = std::move(out.items);
  }

  // Runs both outboxes and delivers until nothing is left to say.
  void settle() {
    // Each round flushes both outboxes. Each side's output is delivered to the other, and answers
    // are carried one hop further, so a push, its seen and any state a command triggers all land
    // in the same round.
    for (int i = 0; i < 10; ++i) {
      const GameOutputs from_a = run_outbox(a_);
      const GameOutputs from_b = run_outbox(b_);
      if (from_a.empty() && from_b.empty()) return;
      const GameOutputs b_answers = deliver(from_a, kA, b_);
      deliver(b_answers, kB, a_);
      const GameOutputs a_answers = deliver(from_b, kB, a_);
      deliver(deliver(a_answers, kA, b_), kB, a_);
    }
    FAIL() << "no quiet state";
  }

  // Returns whether the device accepted its own command; the outputs are dropped, to be picked up
  // by the next outbox run.
  bool own(TableGames& state, std::string_view action, std::string_view value = "") {
    StepLog out;
    return out.add(table_own_command(state, out.callbacks, kGameId, action, value));
  }

  const TableGame& a_game() { return a_.records.front(); }
  const TableGame& b_game() { return b_.records.front(); }

  GameOutputs invite_;
};

// The lobby push is a state message with its top-level keys in a fixed order and host bookkeeping
// left out of the view. The member stores the record, raises one alert and one notice in the
// host's chat, and answers with a seen. That seen is recorded as B's acknowledgement of revision
// 1, after which the host has nothing more to push.
TEST_F(TwoPlayers, InvitationReachesTheMemberAndIsConfirmed) {
  open();
  const auto notices = items_of<GameNotice>(invite_);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].id, "game:four:" + kGameId + ":invite");
  EXPECT_EQ(notices[0].chat, kB);
  EXPECT_EQ(notices[0].text, "Four in a Row · Ann invited players");

  const GameOutputs pushed = run_outbox(a_);
  const auto to_b = messages_to(pushed, kB);
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(to_b[0].kind, "table");
  EXPECT_EQ(to_b[0].group, "");
  const Json state = body_of(to_b[0]);
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"v", "g", "a", "r", "s", "x", "to", "last", "view"}));
  for (const char* hidden : {"rolls", "processed", "acknowledgements", "sent", "pending", "archived"}) {
    EXPECT_FALSE(state["view"].contains(hidden)) << hidden;
  }

  const GameOutputs answer = deliver(pushed, kA, b_);
  ASSERT_EQ(b_.records.size(), 1u);
  const auto alerts = items_of<GameAlert>(answer);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].peer, kA);
  EXPECT_EQ(alerts[0].text, "Four in a Row invitation · open Games to join");
  const auto member_notices = items_of<GameNotice>(answer);
  ASSERT_EQ(member_notices.size(), 1u);
  EXPECT_EQ(member_notices[0].chat, kA);
  const auto seen = messages_to(answer, kA);
  ASSERT_EQ(seen.size(), 1u);
  // The exact seen body: game id, action seen, revision 1.
  EXPECT_EQ(seen[0].body, R"({"v":1,"g":")" + kGameId + R"(","a":"seen","r":1,"s":0,"x":""})");

  deliver(answer, kB, a_);
  EXPECT_EQ(a_game().acknowledgements, (MemberMap<std::int32_t>{{kB, 1}}));
  EXPECT_TRUE(run_outbox(a_).empty()) << "confirmed: nothing more to push";
}

// A member's command waits as pending: it is resent unchanged on every flush until a state shows
// it taken. Meanwhile a second command is refused and the member's own copy keeps only the host as
// accepted.
TEST_F(TwoPlayers, MemberCommandTravelsUntilApplied) {
  open();
  settle();
  ASSERT_TRUE(own(b_, "join"));
  EXPECT_FALSE(own(b_, "leave")) << "one command in flight at a time";
  EXPECT_EQ(b_game().sent, 1);
  EXPECT_EQ(b_game().accepted.size(), 1u) << "a member's own copy waits for the host";
  const GameOutputs first = run_outbox(b_);
  const GameOutputs again = run_outbox(b_);
  ASSERT_EQ(messages_to(first, kA).size(), 1u);
  EXPECT_EQ(messages_to(again, kA)[0].body, messages_to(first, kA)[0].body) << "resent unchanged";
  EXPECT_EQ(messages_to(first, kA)[0].body, b_game().pending);

  // Applied once; the duplicate only brings a fresh state.
  const GameOutputs applied = deliver(first, kB, a_);
  // The host applies the join once and moves to revision 2. The duplicate raises nothing and only
  // brings states whose last is 1.
  EXPECT_EQ(a_game().accepted.size(), 2u);
  EXPECT_EQ(a_game().revision, 2);
  EXPECT_EQ(items_of<GameAlert>(applied).size(), 1u);
  const GameOutputs repeat = deliver(again, kB, a_);
  EXPECT_EQ(a_game().revision, 2);
  ASSERT_FALSE(messages_to(repeat, kB).empty());
  for (const auto& state : messages_to(repeat, kB)) EXPECT_EQ(body_of(state)["last"], 1);

  // A state that does not yet show the command keeps it queued.
  Json stale = body_of(messages_to(applied, kB)[0]);
  // This state is at the new revision but its last is 0, so it does not show command 1 taken. The
  // member stores revision 2, still confirms, and keeps the join pending.
  stale["last"] = 0;
  StepLog out;
  out.add(table_receive(b_, out.callbacks, kA, "", write_canonical_json(stale)));
  EXPECT_FALSE(b_game().pending.empty());
  EXPECT_EQ(b_game().revision, 2);
  EXPECT_EQ(messages_to(out.items, kA).size(), 1u) << "confirmed";
  // The same revision again, now with last = sent: the command was taken, so it is let go.
  const GameOutputs confirm = deliver(applied, kA, b_);
  EXPECT_TRUE(b_game().pending.empty());
  EXPECT_EQ(b_game().revision, 2);
  EXPECT_EQ(messages_to(confirm, kA).size(), 1u);
  EXPECT_TRUE(own(a_, "start"));
  settle();
  EXPECT_TRUE(b_game().pending.empty());
  EXPECT_EQ(b_game().phase, TablePhase::kPlay);
  // After start, the member's copy equals the host's except that processed and acknowledgements
  // are cleared and sent stays 1, from the member's one command.
  EXPECT_EQ(b_game(), [&] {
    TableGame copy = a_game();
    copy.processed.clear();
    copy.acknowledgements.clear();
    copy.sent = 1;
    return copy;
  }());
}

// A member answers a state according to its revision. The current state is confirmed with a seen,
// and an older revision is confirmed but not stored. Other content at the same revision gets no
// answer. A newer revision whose view carries a host-only field is ignored, as is any state from a
// device that is not the host.
TEST_F(TwoPlayers, StateAnswersByRevision) {
  open();
  settle();
  ASSERT_TRUE(own(b_, "join"));
  settle();
  ASSERT_EQ(b_game().revision, 2);
  StepLog out;
  out.add(table_state_push(a_, out.callbacks, a_game(), kB));
  const Json current = body_of(messages_to(out.items, kB)[0]);
  const auto answer = [&](const Json& state) {
    StepLog reply;
    reply.add(table_receive(b_, reply.callbacks, kA, "", write_canonical_json(state)));
    return messages_to(reply.items, kA).size();
  };
  EXPECT_EQ(answer(current), 1u) << "identical: confirmed";
  Json older = current;
  older["r"] = 1;
  older["view"]["revision"] = 1;
  older["view"]["accepted"] = Json::array({kA});
  EXPECT_EQ(answer(older), 1u) << "older: confirmed, not stored";
  EXPECT_EQ(b_game().accepted.size(), 2u);
  Json different = current;
  different["view"]["accepted"] = Json::array({kA});
  EXPECT_EQ(answer(different), 0u) << "same revision, other content: no answer";
  for (const char* hidden : {"rolls", "pending", "processed", "sent"}) {
    Json leaky = current;
    leaky["r"] = 3;
    leaky["view"]["revision"] = 3;
    // pending is a string in the record, so it is tried as an empty string; the other fields as an
    // empty object.
    leaky["view"][hidden] = hidden == std::string("pending") ? Json("") : Json::object();
    EXPECT_EQ(answer(leaky), 0u) << hidden;
    EXPECT_EQ(b_game().revision, 2);
  }
  Json wrong_sender = current;
  wrong_sender["r"] = 3;
  wrong_sender["view"]["revision"] = 3;
  StepLog reply;
  reply.add(table_receive(b_, reply.callbacks, kC, "", write_canonical_json(wrong_sender)));
  EXPECT_TRUE(reply.items.empty()) << "only the host speaks for the game";
}

// The host cancels, moving to revision 2, before B's seen of the lobby arrives. That seen is for
// revision 1, so it is not recorded and the host keeps pushing to B.
TEST_F(TwoPlayers, SeenOfAnOlderRevisionKeepsThePushGoing) {
  open();
  const GameOutputs lobby = run_outbox(a_);
  ASSERT_TRUE(own(a_, "cancel"));
  const GameOutputs stale_seen = deliver(lobby, kA, b_);  // B confirms revision 1
  deliver(stale_seen, kB, a_);
  EXPECT_TRUE(a_game().acknowledgements.empty());
  EXPECT_EQ(messages_to(run_outbox(a_), kB).size(), 1u);
}

// A member takes an unknown game only as a lobby or a canceled game. A play state at revision 3 is
// dropped without an answer. The canceled state is stored archived, with no alert or notice, and
// confirmed.
TEST_F(TwoPlayers, UnknownGamesAreTakenOnlyAsLobbyOrCanceled) {
  TableGame play = new_table_lobby(kGameId, TableKind::kFour, "", kA, {kA, kB}, TableMode::kApp);
  play.accepted = {kA, kB};
  play.phase = TablePhase::kPlay;
  play.turn = kA;
  play.revision = 3;
  StepLog out;
  out.add(table_state_push(a_, out.callbacks, play, kB));
  EXPECT_TRUE(deliver(out.items, kA, b_).empty());
  EXPECT_TRUE(b_.records.empty());

  TableGame canceled = cancel_table_game(play);
  StepLog out2;
  out2.add(table_state_push(a_, out2.callbacks, canceled, kB));
  const GameOutputs answer = deliver(out2.items, kA, b_);
  ASSERT_EQ(b_.records.size(), 1u);
  EXPECT_TRUE(b_game().archived);
  EXPECT_TRUE(items_of<GameAlert>(answer).empty());
  EXPECT_TRUE(items_of<GameNotice>(answer).empty());
  EXPECT_EQ(messages_to(answer, kA).size(), 1u);
}

// Thirty-two open lobbies from C fill B's records. A lobby from A then arrives and is dropped
// without an answer, and a direct save of one more fails, leaving kTableSaveError on the state.
TEST_F(TwoPlayers, NoNewLobbyBeyondThirtyTwoOpenGames) {
  StepLog out;
  for (int i = 0; i < 32; ++i) {
    std::string id = kGameId;
    // The first two hex digits are i % 16 and i / 16, which gives 32 distinct ids for i below 32.
    id[0] = "0123456789abcdef"[i % 16];
    id[1] = "0123456789abcdef"[i / 16];
    ASSERT_TRUE(out.add(table_save_and_notify(
        b_, out.callbacks, new_table_lobby(id, TableKind::kFour, "", kC, {kC, kB}, TableMode::kApp))));
  }
  TableGame lobby = new_table_lobby(kGameId, TableKind::kFour, "", kA, {kA, kB}, TableMode::kApp);
  out.add(table_state_push(a_, out.callbacks, lobby, kB));
  EXPECT_TRUE(deliver(out.items, kA, b_).empty());
  EXPECT_EQ(b_.records.size(), 32u);
  TableGame extra = new_table_lobby(std::string(32, 'e'), TableKind::kFour, "", kC, {kC, kB}, TableMode::kApp);
  EXPECT_FALSE(out.add(table_save_and_notify(b_, out.callbacks, extra)));
  EXPECT_EQ(b_.save_error, std::string(kTableSaveError));
}

// Plays a reversi game to a draw and collects every output of both devices: the mover's own and
// everything delivered back and forth. Each side must get exactly one result notice, though the
// final state may be pushed and confirmed more than once.
TEST_F(TwoPlayers, FinishedGameGivesOneResultNoticeEach) {
  open(TableKind::kReversi);
  settle();
  ASSERT_TRUE(own(b_, "join"));
  settle();
  ASSERT_TRUE(own(a_, "start"));
  settle();
  GameOutputs a_notices;
  GameOutputs b_notices;
  const std::vector<int> draw{44, 45, 46, 20, 21, 29, 12, 54, 26, 11, 10, 18, 37, 47, 53, 30, 38, 43, 50, 62,
                              25, 3,  31, 9,  52, 39, 63, 42, 4,  60, 55, 2,  22, 51, 41, 49, 13, 5,  58, 34,
                              57, 24, 8,  16, 59, 61, 6,  14, 1,  0,  33, 19, 17, 32, 23, 40, 48, 56, 15, 7};
  for (int move : draw) {
    // The host's copy decides whose turn it is. The four rounds below bring the member's copy up
    // to date before the next move.
    TableGames& mover = a_game().turn == kA ? a_ : b_;
    StepLog out;
    ASSERT_TRUE(out.add(table_own_command(mover, out.callbacks, kGameId, "move", std::to_string(move)))) << move;
    for (auto& item : out.items) (mover.own_id == kA ? a_notices : b_notices).push_back(item);
    // Deliver by hand to collect the member's notices as well.
    for (int i = 0; i < 4; ++i) {
      const GameOutputs from_a = run_outbox(a_);
      const GameOutputs from_b = run_outbox(b_);
      GameOutputs at_b = deliver(from_a, kA, b_);
      GameOutputs at_a = deliver(from_b, kB, a_);
      for (auto& item : deliver(at_b, kB, a_)) a_notices.push_back(item);
      for (auto& item : deliver(at_a, kA, b_)) b_notices.push_back(item);
      for (auto& item : at_a) a_notices.push_back(item);
      for (auto& item : at_b) b_notices.push_back(item);
    }
  }
  EXPECT_EQ(a_game().phase, TablePhase::kDone);
  EXPECT_EQ(a_game().winner, "draw");
  EXPECT_EQ(b_game().winner, "draw");
  for (const GameOutputs* notices : {&a_notices, &b_notices}) {
    std::vector<GameNotice> results;
    for (const auto& n : items_of<GameNotice>(*notices)) {
      if (n.id.ends_with(":result")) results.push_back(n);
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, "Reversi · It's a draw · game ended");
  }
}

// The start notice lists the players in seat order. A host cancel after that gives one closed
// notice.
TEST_F(TwoPlayers, StartNoticeNamesThePlayersInSeatOrder) {
  open();
  settle();
  ASSERT_TRUE(own(b_, "join"));
  settle();
  StepLog out;
  ASSERT_TRUE(out.add(table_own_command(a_, out.callbacks, kGameId, "start", "")));
  const auto notices = items_of<GameNotice>(out.items);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].id, "game:four:" + kGameId + ":start");
  EXPECT_EQ(notices[0].text, "Four in a Row · Game started · Ann vs Ben");
  StepLog cancel;
  ASSERT_TRUE(cancel.add(table_own_command(a_, cancel.callbacks, kGameId, "cancel", "")));
  const auto closed = items_of<GameNotice>(cancel.items);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].text, "Four in a Row · Game closed · a player left or the host canceled");
}

// member_callback fails B, so the host's next outbox run cancels the game (revision 1 to 2)
// instead of pushing to B, with one notice for the close.
TEST_F(TwoPlayers, HostCancelsWhenAMemberFailsTheCheck) {
  open();
  settle();
  StepLog out;
  out.callbacks.member_callback = [](std::string_view, std::string_view id) { return id != kB; };
  out.add(table_outbox(a_, out.callbacks));
  EXPECT_EQ(a_game().phase, TablePhase::kCanceled);
  EXPECT_EQ(a_game().revision, 2);
  EXPECT_TRUE(messages_to(out.items, kB).empty()) << "nothing goes to a member that fails the check";
  EXPECT_EQ(items_of<GameNotice>(out.items).size(), 1u);
}

// Wins the game for A, then wipes B's copy so that B answers nothing. The host's pushes to B over
// 100 more flushes, plus the one from the winning move, must add up to exactly
// kTableFinalStatePushes.
TEST_F(TwoPlayers, FinalStatePushesAreBoundedForAMemberThatNeverConfirms) {
  open();
  settle();
  ASSERT_TRUE(own(b_, "join"));
  settle();
  ASSERT_TRUE(own(a_, "start"));
  settle();
  for (const char* column : {"0", "1", "0", "1", "0", "1"}) {
    ASSERT_TRUE(own(a_game().turn == kA ? a_ : b_, "move", column));
    settle();
  }
  ASSERT_TRUE(own(a_, "move", "0"));
  ASSERT_EQ(a_game().phase, TablePhase::kDone);
  b_ = state_for(kB);  // B lost its copy: an unknown finished game is never confirmed
  int pushes = 1;      // the winning move's own outbox run pushed once already
  for (int i = 0; i < 100; ++i) {
    const GameOutputs out = run_outbox(a_);
    pushes += static_cast<int>(messages_to(out, kB).size());
    EXPECT_TRUE(deliver(out, kA, b_).empty());
  }
  EXPECT_EQ(pushes, kTableFinalStatePushes);
  // A command from that member still brings the final state.
  const std::int32_t revision = a_game().revision;
  // A leave from B on a game that is done is refused, yet the host still answers B with the final
  // state.
  Json command = table_command_message(a_game(), "leave", 4, "");
  StepLog out;
  out.add(table_receive(a_, out.callbacks, kB, "", write_canonical_json(command)));
  ASSERT_EQ(messages_to(out.items, kB).size(), 1u);
  EXPECT_EQ(body_of(messages_to(out.items, kB)[0])["view"]["phase"], "done");
  EXPECT_EQ(a_game().revision, revision) << "a refused command raises no revision";
}

// The member's join is lost and the host cancels meanwhile. The member takes the canceled state
// (its join still queued) and sends the join again; the host consumes it without a new revision,
// and its state at that same revision shows the join taken: the member lets it go, and both
// sides fall quiet instead of trading a command and a state on every flush.
TEST_F(TwoPlayers, CommandResentAfterTheHostCanceledIsClearedByTheStateThatTookIt) {
  open();
  settle();
  ASSERT_TRUE(own(b_, "join"));
  (void)run_outbox(b_);  // lost on the way
  ASSERT_TRUE(own(a_, "cancel"));
  ASSERT_EQ(a_game().revision, 2);
  // The cancel reaches B and B's seen comes back, so B now holds the canceled record with its join
  // still pending.
  deliver(deliver(run_outbox(a_), kA, b_), kB, a_);
  ASSERT_EQ(b_game().phase, TablePhase::kCanceled);
  ASSERT_FALSE(b_game().pending.empty()) << "the canceled state does not show the join taken";

  // B's flush resends the join. The host refuses it but answers with its state at revision 2,
  // whose last now reads 1.
  const GameOutputs resent = run_outbox(b_);
  ASSERT_EQ(messages_to(resent, kA).size(), 1u);
  const GameOutputs answer = deliver(resent, kB, a_);
  EXPECT_EQ(a_game().revision, 2) << "a refused command raises no revision";
  ASSERT_EQ(messages_to(answer, kB).size(), 1u);
  EXPECT_EQ(body_of(messages_to(answer, kB)[0])["last"], 1);
  deliver(deliver(answer, kA, b_), kB, a_);
  EXPECT_TRUE(b_game().pending.empty());
  EXPECT_EQ(b_game().sent, 1);
  EXPECT_TRUE(run_outbox(b_).empty());
  EXPECT_TRUE(run_outbox(a_).empty());
  // The record is the host's at that revision but for the member's own bookkeeping.
  TableGame expected = a_game();
  expected.processed.clear();
  expected.acknowledgements.clear();
  expected.sent = 1;
  EXPECT_EQ(b_game(), expected);
}

// At the same revision only a state that equals the member's copy and shows its command taken
// clears the command: one with an older `last`, or other content, leaves it queued.
TEST_F(TwoPlayers, SameRevisionClearsACommandOnlyWhenItShowsItTaken) {
  // Same setup as above: the join is lost and the cancel delivered, so the host's state still
  // shows last 0.
  open();
  settle();
  ASSERT_TRUE(own(b_, "join"));
  (void)run_outbox(b_);
  ASSERT_TRUE(own(a_, "cancel"));
  deliver(deliver(run_outbox(a_), kA, b_), kB, a_);
  StepLog out;
  out.add(table_state_push(a_, out.callbacks, a_game(), kB));
  const Json current = body_of(messages_to(out.items, kB)[0]);
  ASSERT_EQ(current["last"], 0);
  const auto answer = [&](const Json& state) {
    StepLog reply;
    reply.add(table_receive(b_, reply.callbacks, kA, "", write_canonical_json(state)));
    return messages_to(reply.items, kA).size();
  };
  EXPECT_EQ(answer(current), 1u);
  EXPECT_FALSE(b_game().pending.empty()) << "last 0: the join is still unprocessed";
  // last is 1, but the accepted list differs from B's copy, so there is no answer and the join
  // stays pending.
  Json other = current;
  other["last"] = 1;
  other["view"]["accepted"] = Json::array({kA, kB});
  EXPECT_EQ(answer(other), 0u);
  EXPECT_FALSE(b_game().pending.empty()) << "same revision, other content";
  Json taken = current;
  taken["last"] = 1;
  EXPECT_EQ(answer(taken), 1u);
  EXPECT_TRUE(b_game().pending.empty());
}

// A finished game's final state counts against its push limit only while the member can be
// reached: a member away for 10 minutes of flushes still gets it when it comes back.
TEST_F(TwoPlayers, FinalStateReachesAMemberBackAfterTenMinutesAway) {
  open();
  settle();
  ASSERT_TRUE(own(b_, "join"));
  settle();
  bool b_near = false;
  StepLog host;
  // reachable_callback makes B unreachable until b_near is set. Flushes while B is away do not
  // count toward the final-state push limit.
  host.callbacks.reachable_callback = [&](std::string_view peer) { return peer != kB || b_near; };
  ASSERT_TRUE(host.add(table_own_command(a_, host.callbacks, kGameId, "cancel", "")));
  // Worked: 10 * 60 / 5 = 120 flushes, one per five seconds.
  for (int flush = 0; flush < 10 * 60 / 5; ++flush) (void)table_outbox(a_, host.callbacks);  // dropped: B is away
  b_near = true;
  const GameOutputs back = table_outbox(a_, host.callbacks);
  ASSERT_EQ(messages_to(back, kB).size(), 1u);
  deliver(deliver(back, kA, b_), kB, a_);
  EXPECT_EQ(b_game().phase, TablePhase::kCanceled);
  EXPECT_TRUE(table_outbox(a_, host.callbacks).empty()) << "confirmed";
}

// The limit starts again when the member is seen again: pushes that went out while it was in the
// list of peers nearby but never arrived do not keep the end from it.
TEST_F(TwoPlayers, FinalStatePushesCountAfreshWhenTheMemberIsSeenAgain) {
  open();
  settle();
  ASSERT_TRUE(own(b_, "join"));
  settle();
  // B never confirms the cancel, so the pushes run out at the limit. table_member_seen restarts
  // the count and one more push goes out.
  ASSERT_TRUE(own(a_, "cancel"));
  int pushes = 0;
  for (int i = 0; i < 100; ++i) pushes += static_cast<int>(messages_to(run_outbox(a_), kB).size());
  ASSERT_LE(pushes, kTableFinalStatePushes);
  ASSERT_TRUE(messages_to(run_outbox(a_), kB).empty());
  table_member_seen(a_, kB);
  EXPECT_EQ(messages_to(run_outbox(a_), kB).size(), 1u);
}

// A member that filed a match away on its own (closed and archived on its copy) keeps it so while
// the host plays on; the host's states are confirmed, so it stops sending them, and only the
// host's own end of the match is taken.
TEST_F(TwoPlayers, AMatchFiledAwayOnTheMemberWaitsForTheHostsEnd) {
  open();
  settle();
  ASSERT_TRUE(own(b_, "join"));
  settle();
  // B cancels and archives its own copy. After the host starts, B's copy must stay exactly as
  // filed while B still confirms, so the host stops pushing. Only the host's cancel is taken; it
  // brings the host's revision, and archived is kept.
  TableGame filed = cancel_table_game(b_game());
  filed.archived = true;
  StepLog out;
  ASSERT_TRUE(out.add(table_save_and_notify(b_, out.callbacks, filed)));
  ASSERT_TRUE(own(a_, "start"));
  const GameOutputs started = run_outbox(a_);
  deliver(deliver(started, kA, b_), kB, a_);
  EXPECT_EQ(b_game(), filed);
  EXPECT_TRUE(run_outbox(a_).empty()) << "confirmed";
  ASSERT_TRUE(own(a_, "cancel"));
  deliver(deliver(run_outbox(a_), kA, b_), kB, a_);
  EXPECT_EQ(b_game().revision, a_game().revision);
  EXPECT_EQ(b_game().phase, TablePhase::kCanceled);
  EXPECT_TRUE(b_game().archived);
}

// Seventy archived records with distinct ids. Only the latest 64 stay: from i = 6, whose id begins
// "60". No notices are made, a new active lobby goes to the front, and file_text matches
// table_games_json of the records.
TEST(TableSaveAndNotify, ArchivedRecordsKeepTheLastSixtyFour) {
  TableGames state = state_for(kA);
  StepLog out;
  for (int i = 0; i < 70; ++i) {
    std::string id = kGameId;
    id[0] = "0123456789abcdef"[i % 16];
    id[1] = "0123456789abcdef"[i / 16];
    TableGame game = cancel_table_game(new_table_lobby(id, TableKind::kFour, "", kA, {kA, kB}, TableMode::kApp));
    game.archived = true;
    ASSERT_TRUE(out.add(table_save_and_notify(state, out.callbacks, game)));
  }
  EXPECT_EQ(state.records.size(), 64u);
  EXPECT_EQ(state.records.front().id.substr(0, 2), "60") << "the six oldest went";
  EXPECT_TRUE(items_of<GameNotice>(out.items).empty()) << "archived records make no lines";
  ASSERT_TRUE(out.add(table_save_and_notify(
      state, out.callbacks, new_table_lobby(kGameId, TableKind::kFour, "", kA, {kA, kB}, TableMode::kApp))));
  EXPECT_EQ(state.records.front().id, kGameId) << "active records come first";
  EXPECT_EQ(state.file_text, table_games_json(state.records));
}

// Saving the same record a second time gives no output at all. The first save's notice goes to the
// group chat, "g:" followed by the group id.
TEST(TableSaveAndNotify, EqualRecordMakesNoNotice) {
  TableGames state = state_for(kA);
  StepLog out;
  const TableGame lobby = new_table_lobby(kGameId, TableKind::kDice, kGroup, kA, {kA, kB, kC}, TableMode::kApp);
  ASSERT_TRUE(out.add(table_save_and_notify(state, out.callbacks, lobby)));
  ASSERT_EQ(items_of<GameNotice>(out.items).size(), 1u);
  EXPECT_EQ(items_of<GameNotice>(out.items)[0].chat, "g:" + kGroup);
  out.items.clear();
  ASSERT_TRUE(out.add(table_save_and_notify(state, out.callbacks, lobby)));
  EXPECT_TRUE(out.items.empty());
}

// ---- Bluff Dice views through the exchange -----------------------------------------------------

class DiceTable : public testing::Test {
 protected:
  TableGames a_ = state_for(kA);
  TableGames b_ = state_for(kB);
  TableGames c_ = state_for(kC);

  // Any id other than kA or kB maps to C.
  TableGames& of(const std::string& id) { return id == kA ? a_ : id == kB ? b_ : c_; }

  // Each device flushes to the other two, and each receiver's answers go straight back to the
  // sender. A round is quiet when no device had anything to flush.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      bool quiet = true;
      for (TableGames* state : {&a_, &b_, &c_}) {
        GameOutputs out = run_outbox(*state);
        quiet = quiet && out.empty();
        for (TableGames* to : {&a_, &b_, &c_}) {
          if (to == state) continue;
          const GameOutputs answers = deliver(out, state->own_id, *to);
          deliver(answers, to->own_id, *state);
        }
      }
      if (quiet) return;
    }
    FAIL() << "no quiet state";
  }

  void act(const std::string& who, std::string_view action, std::string_view value = "") {
    StepLog out;
    ASSERT_TRUE(out.add(table_own_command(of(who), out.callbacks, kGameId, action, value))) << who << " " << action;
    settle();
  }

  // Every dice test starts in play: A opens a three-member lobby, B and C join, A starts, and each
  // step is settled.
  void SetUp() override {
    StepLog out;
    ASSERT_TRUE(out.add(table_save_and_notify(
        a_, out.callbacks, new_table_lobby(kGameId, TableKind::kDice, kGroup, kA, {kA, kB, kC}, TableMode::kApp))));
    settle();
    act(kB, "join");
    act(kC, "join");
    act(kA, "start");
  }

  Json view(const std::string& who) { return table_view(of(who).records.front(), who); }
};

// rolls holds the host's dice per member in seat order, so index 1 is B and index 2 is C. A member
// holds only its own dice, in mine, and an empty rolls.
TEST_F(DiceTable, EachMemberSeesOnlyItsOwnDice) {
  const TableGame& host = a_.records.front();
  EXPECT_EQ(b_.records.front().mine, host.rolls[1].second);
  EXPECT_EQ(c_.records.front().mine, host.rolls[2].second);
  EXPECT_NE(b_.records.front().mine, c_.records.front().mine);
  EXPECT_TRUE(b_.records.front().rolls.empty());
  StepLog out;
  out.add(table_state_push(a_, out.callbacks, host, kB));
  const std::string body = items_of<GameMessageOut>(out.items)[0].body;
  EXPECT_EQ(body.find("\"rolls\""), std::string::npos);
  EXPECT_EQ((*parse_json(body))["view"]["mine"], Json(host.rolls[1].second));
}

// A, first to bid, may start from quantity 1 of face 1. After 3:6 the next minimum is 4:1: a
// higher quantity with the face back at 1. With 15 dice in play, 15:6 leaves nothing higher, so C
// may only challenge.
TEST_F(DiceTable, MinimumBidAndChallengeInTheView) {
  EXPECT_EQ(view(kA)["minBid"], (Json{{"quantity", 1}, {"face", 1}}));
  EXPECT_TRUE(view(kB)["minBid"].is_null());
  act(kA, "bid", "3:6");
  EXPECT_EQ(view(kB)["minBid"], (Json{{"quantity", 4}, {"face", 1}}));
  EXPECT_TRUE(view(kB)["canChallenge"]);
  EXPECT_TRUE(view(kA)["minBid"].is_null());
  EXPECT_TRUE(view(kC)["minBid"].is_null());
  EXPECT_EQ(view(kC)["bid"], (Json{{"quantity", 3}, {"face", 6}, {"bidder", kA}}));
  act(kB, "bid", "15:6");
  EXPECT_TRUE(view(kC)["minBid"].is_null());
  EXPECT_FALSE(view(kC)["canBid"]);
  EXPECT_TRUE(view(kC)["canChallenge"]);
  EXPECT_EQ(view(kC)["totalDice"], 15);

  // While the command waits for the host, nothing more is offered.
  StepLog out;
  // The challenge is accepted locally and stays pending until settled; meanwhile the view offers
  // nothing more.
  ASSERT_TRUE(out.add(table_own_command(c_, out.callbacks, kGameId, "challenge", "")));
  EXPECT_TRUE(view(kC)["pending"]);
  EXPECT_FALSE(view(kC)["canChallenge"]);
  settle();

  // All three see the same reveal with C as challenger and no dice of their own. Only the host may
  // roll the next round.
  for (const std::string& who : {kA, kB, kC}) {
    const Json v = view(who);
    EXPECT_EQ(v["phase"], "reveal");
    EXPECT_EQ(v["revealed"], view(kA)["revealed"]);
    EXPECT_EQ(v["actual"], view(kA)["actual"]);
    EXPECT_EQ(v["loser"], view(kA)["loser"]);
    EXPECT_EQ(v["challenger"], kC);
    EXPECT_EQ(v["dice"], Json::array());
    EXPECT_EQ(v["canRoll"], who == kA);
  }
  act(kA, "roll");
  EXPECT_EQ(view(kB)["round"], 2);
  // B holds exactly as many dice as sizes records for it, B being second in seat order.
  EXPECT_EQ(b_.records.front().mine.size(), static_cast<std::size_t>(b_.records.front().sizes[1].second));
}

// ---- board views ---------------------------------------------------------------------------

TEST(TableView, LobbyPermissions) {
  // Only the host may cancel, and it may start only once the member has accepted. A member may
  // join before accepting, and leave after.
  TableGame lobby = new_table_lobby(kGameId, TableKind::kFour, "", kA, {kA, kB}, TableMode::kApp);
  EXPECT_FALSE(table_view(lobby, kA)["canStart"]);
  EXPECT_TRUE(table_view(lobby, kB)["canJoin"]);
  lobby.accepted.push_back(kB);
  EXPECT_TRUE(table_view(lobby, kA)["canStart"]);
  EXPECT_FALSE(table_view(lobby, kB)["canJoin"]);
  EXPECT_FALSE(table_view(lobby, kB)["canStart"]);
  EXPECT_TRUE(table_view(lobby, kB)["canLeave"]);
  EXPECT_FALSE(table_view(lobby, kB)["canCancel"]);
  EXPECT_TRUE(table_view(lobby, kA)["canCancel"]);
}

// Four in a row is 7 wide and 6 high. Legal columns are listed only for the side to move; player 1
// is blue and player 2 cream.
TEST(TableView, BoardKeys) {
  TableGame four = new_table_lobby(kGameId, TableKind::kFour, "", kA, {kA, kB}, TableMode::kApp);
  four.accepted = {kA, kB};
  four.phase = TablePhase::kPlay;
  four.moves = {3, 4};
  four.turn = kA;
  const Json view = table_view(four, kA);
  EXPECT_EQ(view["width"], 7);
  EXPECT_EQ(view["height"], 6);
  EXPECT_EQ(view["lastMove"], 4);
  EXPECT_EQ(view["moves"], 2);
  EXPECT_EQ(view["player"], 1);
  EXPECT_EQ(view["color"], "blue");
  EXPECT_EQ(view["legal"], Json::array({0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(view["title"], "Four in a Row");
  EXPECT_EQ(table_view(four, kB)["color"], "cream");
  EXPECT_EQ(table_view(four, kB)["legal"], Json::array());
  four.moves.clear();
  EXPECT_TRUE(table_view(four, kA)["lastMove"].is_null());

  // A finished game may be removed only once no command of the viewer's own is pending.
  four.pending = "{}";
  four.phase = TablePhase::kDone;
  four.winner = kA;
  four.moves = {0, 1, 0, 1, 0, 1, 0};
  four.turn.clear();
  EXPECT_FALSE(table_view(four, kA)["canRemove"]) << "a command still waits";
  EXPECT_TRUE(table_view(four, kA)["iWon"]);
  four.pending.clear();
  EXPECT_TRUE(table_view(four, kA)["canRemove"]);

  // Reversi starts at 2 discs each; in dots a closed box scores for whoever closed it, on a board
  // 4 wide.
  TableGame reversi = new_table_lobby(kGameId, TableKind::kReversi, "", kA, {kA, kB}, TableMode::kApp);
  EXPECT_EQ(table_view(reversi, kA)["scores"], (Json{{kA, 2}, {kB, 2}}));
  TableGame dots = new_table_lobby(kGameId, TableKind::kDots, "", kA, {kA, kB}, TableMode::kApp);
  dots.moves = {0, 4, 20, 21};  // B closes box 0 with its second line
  EXPECT_EQ(table_view(dots, kA)["scores"], (Json{{kA, 0}, {kB, 1}}));
  EXPECT_EQ(table_view(dots, kA)["width"], 4);
  // An id that is not among the members gets player 0 and no colour.
  EXPECT_EQ(table_view(dots, "ffffffffffffffff")["player"], 0);
  EXPECT_EQ(table_view(dots, "ffffffffffffffff")["color"], "");
}

}  // namespace
}  // namespace korvane::games
