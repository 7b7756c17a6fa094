/*
 * Plays the imposter message exchange between four in-memory states, with A hosting. The host
 * commits changes and sends state messages, members answer with confirmations and commands, and
 * imposter_outbox resends whatever is still unconfirmed or pending. The group fixture routes each
 * outbox to its recipients until nothing more is sent, so every check after an action sees settled
 * copies. The tests cover what each member may see, one pending command at a time, duplicate and
 * older states, forged messages, caps, bounded final pushes and the action lists of views.
 */
#include <gtest/gtest.h>

#include "exchange_fixtures.hpp"

namespace korvane::games {
namespace {

using namespace testing_support;

// A, B, C and D in one group; A hosts. Draws 1, 5, 2: B is the imposter, the word "rabbit".
class ImposterGroup : public testing::Test {
 protected:
  // Every state gets its own scripted draws, but the roles and the word come only from the host's
  // draws.
  ImposterGames a_ = imposter_state(kA);
  ImposterGames b_ = imposter_state(kB);
  ImposterGames c_ = imposter_state(kC);
  ImposterGames d_ = imposter_state(kD);

  std::vector<ImposterGames*> all() { return {&a_, &b_, &c_, &d_}; }
  // Any id that is not A, B or C maps to D.
  ImposterGames& of(const std::string& id) { return id == kA ? a_ : id == kB ? b_ : id == kC ? c_ : d_; }

  // Hands `items` sent by `from` to their recipients and returns what those answered, by sender.
  std::vector<std::pair<std::string, GameOutputs>> deliver(const GameOutputs& items, const std::string& from) {
    std::vector<std::pair<std::string, GameOutputs>> answers;
    for (const auto& message : items_of<GameMessageOut>(items)) {
      ImposterGames& to = of(message.to);
      // Answers are labelled with the recipient's id, so settle can deliver them back with that
      // member as sender.
      answers.emplace_back(to.own_id, imposter_receive(to, open_callbacks(), from, message.group, message.body));
    }
    return answers;
  }

  // Runs up to 12 rounds. In each round every state flushes its outbox, the messages are
  // delivered, and the answers go back one hop. Replies to those answers are dropped here and rely
  // on later outboxes to resend. A round in which no outbox held a message ends the loop. Twelve
  // busy rounds fail the test.
  void settle() {
    for (int round = 0; round < 12; ++round) {
      bool quiet = true;
      for (ImposterGames* state : all()) {
        const GameOutputs out = imposter_outbox(*state, open_callbacks());
        if (!items_of<GameMessageOut>(out).empty()) quiet = false;
        for (auto& [who, answer] : deliver(out, state->own_id)) deliver(answer, who);
      }
      if (quiet) return;
    }
    FAIL() << "no quiet state";
  }

  // A refused action fails at once. An accepted one is settled, so the next check sees every copy
  // updated.
  void act(const std::string& who, std::string_view action, std::string_view value = "") {
    ASSERT_TRUE(imposter_own_command(of(who), open_callbacks(), kGameId, action, value).accepted)
        << who << " " << action;
    settle();
  }

  // Opens the lobby, settles so that the invitations arrive, has B, C and D join, then lets A
  // start. With the host's draws, B becomes the imposter.
  void start(ImposterMode mode = ImposterMode::kTyped, std::int32_t version = 2) {
    open_lobby(a_, mode, "Animals", version);
    settle();
    act(kB, "join");
    act(kC, "join");
    act(kD, "join");
    act(kA, "start");
  }

  Json view(const std::string& who) { return imposter_view(only_game(of(who)), who); }
};

TEST_F(ImposterGroup, StateMessagesShowEachMemberOnlyItsOwnRoleAndWord) {
  start();
  GameOutputs out;
  for (const std::string& member : {kB, kC, kD}) {
    // The state messages are wrapped as an accepted step only to reuse collect.
    collect({.accepted = true, .outputs = imposter_state_message(a_, open_callbacks(), only_game(a_), member)}, out);
  }
  ASSERT_EQ(out.size(), 3u);
  for (const auto& message : items_of<GameMessageOut>(out)) {
    EXPECT_EQ(message.kind, "imposter");
    EXPECT_EQ(message.group, kGroup);
    const Json body = body_of(message);
    // The exact key order of both the body and the view is checked, not only the set of keys.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"v", "g", "a", "r", "s", "x", "to", "last", "view"}));
    EXPECT_EQ(keys_of(body["view"]),
              (std::vector<std::string>{"id", "group", "host", "members", "accepted", "phase", "revision", "category",
                                        "clues", "voters", "role", "word", "suspect", "winner", "revealedWord",
                                        "revealedSpy", "version", "mode", "counts"}));
    const bool spy = message.to == kB;
    EXPECT_EQ(body["view"]["role"], spy ? "imposter" : "crew");
    EXPECT_EQ(body["view"]["word"], spy ? "" : "rabbit");
    if (spy) {
      // For the imposter, the word must not appear anywhere in the text, not only in the word
      // field.
      EXPECT_EQ(message.body.find("rabbit"), std::string::npos);
    }
  }
  // The members' own copies match: the imposter stores no word, and crew store the word but never
  // the host-only secret.
  EXPECT_EQ(only_game(b_).role, ImposterRole::kImposter);
  EXPECT_EQ(only_game(b_).word, "");
  EXPECT_EQ(only_game(c_).word, "rabbit");
  EXPECT_EQ(only_game(c_).secret, "");
  EXPECT_TRUE(imposter_state_message(a_, open_callbacks(), only_game(a_), kA).empty()) << "never to itself";
  // The member check gets the member id as its second argument and refuses only C.
  const GameCallbacks all_but_c{.member_callback = [](std::string_view, std::string_view id) { return id != kC; }};
  EXPECT_TRUE(imposter_state_message(a_, all_but_c, only_game(a_), kC).empty())
      << "never to a member that fails the check";
}

TEST_F(ImposterGroup, LobbyAndFinalViews) {
  open_lobby(a_);
  const Json lobby = view_for(a_, kB);
  EXPECT_EQ(lobby["role"], "");
  EXPECT_EQ(lobby["word"], "");
  settle();
  act(kB, "join");
  act(kC, "join");
  act(kD, "join");
  act(kA, "start");
  // Clues go in the turn order C, D, A, B, which the running-match test shows starting at C.
  for (const std::string& who : {kC, kD, kA, kB}) act(who, "clue", "hint");
  act(kA, "voting");
  // Three ballots on C and one on D. C is crew, so after the fourth ballot the match ends with the
  // imposter winning, without a guess.
  act(kA, "vote", kC);
  act(kB, "vote", kC);
  act(kC, "vote", kD);
  act(kD, "vote", kC);
  ASSERT_EQ(only_game(a_).phase, ImposterPhase::kDone);
  for (const std::string& who : {kB, kC, kD}) {
    const ImposterGame& copy = only_game(of(who));
    EXPECT_EQ(copy.phase, ImposterPhase::kDone);
    EXPECT_EQ(copy.revealed_word, "rabbit");
    EXPECT_EQ(copy.revealed_spy, kB);
    EXPECT_EQ(copy.role, who == kB ? ImposterRole::kImposter : ImposterRole::kCrew);
    EXPECT_EQ(copy.word, who == kB ? "" : "rabbit");
    // Every member's last command was confirmed by a state, so nothing waits to be resent.
    EXPECT_TRUE(copy.pending.empty());
    EXPECT_EQ(copy.counts, (MemberMap<std::int32_t>{{kC, 3}, {kD, 1}}));
  }
  EXPECT_TRUE(view(kB)["won"]);
  EXPECT_FALSE(view(kC)["won"]);
  EXPECT_EQ(view(kC)["winner"], "imposter");
  // On a finished match the host is offered only remove.
  EXPECT_EQ(view(kA)["actions"], Json::array({"remove"}));
}

// A version 1 match sends views without version, mode and counts. Members read those as version 1
// and typed mode and still follow the game.
TEST_F(ImposterGroup, VersionOneStateLeavesOutVersionModeAndCounts) {
  start(ImposterMode::kTyped, 1);
  const Json member_view = view_for(a_, kC);
  EXPECT_FALSE(member_view.contains("version"));
  EXPECT_FALSE(member_view.contains("mode"));
  EXPECT_FALSE(member_view.contains("counts"));
  EXPECT_EQ(only_game(c_).version, 1);
  EXPECT_EQ(only_game(c_).mode, ImposterMode::kTyped);
  EXPECT_EQ(only_game(c_).phase, ImposterPhase::kClues);
}

TEST_F(ImposterGroup, MemberCommandWaitsUntilAStateShowsItApplied) {
  open_lobby(a_);
  settle();
  GameOutputs first;
  ASSERT_TRUE(collect(imposter_own_command(b_, open_callbacks(), kGameId, "join", ""), first));
  // B's join is still unconfirmed, so a second command is refused outright.
  EXPECT_FALSE(collect(imposter_own_command(b_, open_callbacks(), kGameId, "leave", ""), first))
      << "one command in flight";
  ASSERT_EQ(messages_to(first, kA).size(), 1u);
  // The text sent is exactly the stored pending text, which later outboxes resend.
  EXPECT_EQ(messages_to(first, kA)[0].body, only_game(b_).pending);
  EXPECT_EQ(messages_to(imposter_outbox(b_, open_callbacks()), kA).size(), 1u) << "sent again until applied";

  // The host applies the join: A and B are now accepted, and the host alerts and answers B with a
  // state.
  const GameOutputs applied = imposter_receive(a_, open_callbacks(), kB, kGroup, messages_to(first, kA)[0].body);
  EXPECT_EQ(only_game(a_).accepted.size(), 2u);
  ASSERT_EQ(items_of<GameAlert>(applied).size(), 1u);
  EXPECT_EQ(items_of<GameAlert>(applied)[0].text, "Imposter · game updated");
  const auto states = messages_to(applied, kB);
  ASSERT_FALSE(states.empty());

  // A state whose `last` is one short keeps the command; the one with last = sent clears it.
  Json short_state = body_of(states.back());
  // B has sent one command, so a state saying the host has handled none leaves the join pending. B
  // still takes that state's newer revision.
  short_state["last"] = 0;
  imposter_receive(b_, open_callbacks(), kA, kGroup, write_canonical_json(short_state));
  EXPECT_FALSE(only_game(b_).pending.empty());
  EXPECT_EQ(only_game(b_).revision, 2);
  // A state holding B's record rolled back to revision 1 with only A accepted, so the real
  // revision 2 state counts as new rather than as a repeat.
  ImposterGames fresh_b = imposter_state(kB);
  fresh_b.games = b_.games;
  fresh_b.games.front().revision = 1;
  fresh_b.games.front().accepted = {kA};
  b_ = fresh_b;
  const GameOutputs answer = imposter_receive(b_, open_callbacks(), kA, kGroup, states.back().body);
  EXPECT_TRUE(only_game(b_).pending.empty());
  // Adopting the state clears the pending command, and B answers the host with one confirmation.
  EXPECT_EQ(messages_to(answer, kA).size(), 1u);
}

TEST_F(ImposterGroup, RepeatedAndOlderStatesAreOnlyConfirmed) {
  open_lobby(a_);
  const auto lobby = messages_to(imposter_outbox(a_, open_callbacks()), kB);
  ASSERT_EQ(lobby.size(), 1u);
  // The first receipt of an invitation stores it, with one alert and one chat line.
  const GameOutputs first = imposter_receive(b_, open_callbacks(), kA, kGroup, lobby[0].body);
  EXPECT_EQ(items_of<GameAlert>(first).size(), 1u);
  EXPECT_EQ(items_of<GameAlert>(first)[0].text, "Imposter invitation · open Games to join");
  EXPECT_EQ(items_of<GameNotice>(first).size(), 1u);
  // The same state again is only confirmed, with no second line or alert.
  const GameOutputs again = imposter_receive(b_, open_callbacks(), kA, kGroup, lobby[0].body);
  EXPECT_EQ(messages_to(again, kA).size(), 1u) << "confirmed again";
  EXPECT_TRUE(items_of<GameNotice>(again).empty()) << "stored once";
  EXPECT_TRUE(items_of<GameAlert>(again).empty());

  // Same revision but different content is dropped without any answer.
  Json different = body_of(lobby[0]);
  different["view"]["accepted"] = Json::array({kA, kB});
  EXPECT_TRUE(imposter_receive(b_, open_callbacks(), kA, kGroup, write_canonical_json(different)).empty())
      << "same revision, other content: no answer";

  Json older = body_of(lobby[0]);
  only_game(b_);
  // B's copy claims revision 3, so the revision 1 state is older. It is confirmed but not adopted.
  b_.games.front().revision = 3;
  EXPECT_EQ(messages_to(imposter_receive(b_, open_callbacks(), kA, kGroup, write_canonical_json(older)), kA).size(),
            1u);
  EXPECT_EQ(only_game(b_).revision, 3);
}

TEST_F(ImposterGroup, ForgedOrMisaddressedStatesAreDropped) {
  open_lobby(a_);
  const Json state = body_of(messages_to(imposter_outbox(a_, open_callbacks()), kB)[0]);
  // Delivers the message to a fresh B. It counts as dropped only if nothing is answered and
  // nothing is stored.
  const auto dropped = [&](Json message, const std::string& sender = kA, const std::string& group = kGroup) {
    ImposterGames fresh = imposter_state(kB);
    const GameOutputs out = imposter_receive(fresh, open_callbacks(), sender, group, write_canonical_json(message));
    return out.empty() && fresh.games.empty();
  };
  // The unchanged state is taken, so each failure below comes from its one change.
  EXPECT_FALSE(dropped(state));
  Json secret = state;
  // The host-only keys secret and spy make a view unreadable even when their value is empty.
  secret["view"]["secret"] = "rabbit";
  EXPECT_TRUE(dropped(secret));
  Json spy = state;
  spy["view"]["spy"] = "";
  EXPECT_TRUE(dropped(spy));
  EXPECT_TRUE(dropped(state, kC)) << "the view's host is not the sender";
  // The same state arriving in another group.
  EXPECT_TRUE(dropped(state, kA, "fedcba9876543210"));
  Json to_other = state;
  // A state addressed to another member.
  to_other["to"] = kC;
  EXPECT_TRUE(dropped(to_other));
  Json wrong_version = state;
  // A different protocol version in v.
  wrong_version["v"] = 1;
  EXPECT_TRUE(dropped(wrong_version));
  Json revision_off = state;
  // r must equal the view's revision, which is 1 here.
  revision_off["r"] = 2;
  EXPECT_TRUE(dropped(revision_off));
  Json last_high = state;
  // last above 256 is beyond any sequence number a member can send.
  last_high["last"] = 257;
  EXPECT_TRUE(dropped(last_high));
  Json playing = state;
  // The lobby's view relabelled as the clue round.
  playing["view"]["phase"] = "clues";
  EXPECT_TRUE(dropped(playing));
  // The sender id in uppercase.
  EXPECT_TRUE(dropped(state, "A1A1A1A1A1A1A1A1"));
  ImposterGames fresh = imposter_state(kB);
  // Nothing is taken from a host that fails the member check.
  EXPECT_TRUE(imposter_receive(fresh, GameCallbacks{.member_callback = [](auto, auto id) { return id != kA; }}, kA,
                               kGroup, write_canonical_json(state))
                  .empty());
}

TEST_F(ImposterGroup, InvitationsBeyondThirtyTwoAreDroppedAndCanceledOnesArchived) {
  for (int i = 0; i < 32; ++i) {
    ImposterGame other = new_imposter_lobby(
        std::string(30, 'e') + "0123456789abcdef"[i / 16] + "0123456789abcdef" [i % 16], kGroup, kC, { kC, kB, kD });
    ASSERT_TRUE(imposter_save_and_notify(b_, GameCallbacks{}, other).accepted);
  }
  open_lobby(a_);
  const std::string lobby = messages_to(imposter_outbox(a_, open_callbacks()), kB)[0].body;
  // With 32 active matches stored, B drops the new invitation without answering or storing it.
  EXPECT_TRUE(imposter_receive(b_, open_callbacks(), kA, kGroup, lobby).empty());
  EXPECT_EQ(b_.games.size(), 32u);

  ASSERT_TRUE(imposter_own_command(a_, open_callbacks(), kGameId, "cancel", "").accepted);
  const std::string canceled = messages_to(imposter_outbox(a_, open_callbacks()), kC)[0].body;
  // C never stored the lobby. A canceled match arriving first is stored already archived, with no
  // alert or line, but it is still confirmed to the host.
  const GameOutputs answer = imposter_receive(c_, open_callbacks(), kA, kGroup, canceled);
  ASSERT_EQ(c_.games.size(), 1u);
  EXPECT_TRUE(only_game(c_).archived);
  EXPECT_TRUE(items_of<GameAlert>(answer).empty());
  EXPECT_TRUE(items_of<GameNotice>(answer).empty());
  EXPECT_EQ(messages_to(answer, kA).size(), 1u);
}

TEST_F(ImposterGroup, SeenOfAnotherRevisionIsIgnored) {
  open_lobby(a_);
  Json seen = imposter_command_message(only_game(a_), "seen", 0, "");
  // A seen for revision 2 while the host is at 1 records nothing, and the host keeps resending its
  // state to B.
  seen["r"] = 2;
  imposter_receive(a_, open_callbacks(), kB, kGroup, write_canonical_json(seen));
  EXPECT_TRUE(only_game(a_).acknowledgements.empty());
  EXPECT_EQ(messages_to(imposter_outbox(a_, open_callbacks()), kB).size(), 1u);
  seen["r"] = 1;
  // The matching seen records B's acknowledgement at 1 and stops the resends.
  imposter_receive(a_, open_callbacks(), kB, kGroup, write_canonical_json(seen));
  EXPECT_EQ(only_game(a_).acknowledgements, (MemberMap<std::int32_t>{{kB, 1}}));
  EXPECT_EQ(only_game(a_).revision, 1) << "a confirmation raises no revision";
  EXPECT_TRUE(messages_to(imposter_outbox(a_, open_callbacks()), kB).empty());
}

TEST_F(ImposterGroup, MemberCommandsNeedAShortTextValueAndTheRightHost) {
  open_lobby(a_);
  Json join = imposter_command_message(only_game(a_), "join", 1, "");
  // A join without x is ignored.
  join.erase("x");
  imposter_receive(a_, open_callbacks(), kB, kGroup, write_canonical_json(join));
  EXPECT_EQ(only_game(a_).accepted.size(), 1u) << "without x";
  // An x of 49 code units is ignored.
  join["x"] = std::string(49, 'x');
  imposter_receive(a_, open_callbacks(), kB, kGroup, write_canonical_json(join));
  EXPECT_EQ(only_game(a_).accepted.size(), 1u) << "x of 49 code units";
  // A numeric x is ignored.
  join["x"] = 5;
  imposter_receive(a_, open_callbacks(), kB, kGroup, write_canonical_json(join));
  EXPECT_EQ(only_game(a_).accepted.size(), 1u) << "x not a text";
  join["x"] = "";
  // A copy at C that is not the match's host ignores the otherwise valid join.
  ImposterGames not_host = imposter_state(kC);
  not_host.games = {only_game(a_)};
  not_host.games.front().processed.clear();
  imposter_receive(not_host, open_callbacks(), kB, kGroup, write_canonical_json(join));
  EXPECT_EQ(only_game(not_host).accepted.size(), 1u) << "not the host";
  // The same join on the real host is applied.
  imposter_receive(a_, open_callbacks(), kB, kGroup, write_canonical_json(join));
  EXPECT_EQ(only_game(a_).accepted.size(), 2u);
}

TEST_F(ImposterGroup, OwnCommandsCheckTheirValues) {
  start(ImposterMode::kSpoken);
  // Spoken matches take no typed clues.
  EXPECT_FALSE(imposter_own_command(c_, open_callbacks(), kGameId, "clue", "ears").accepted) << "no clues in spoken";
  // Even the imposter cannot guess during the clue phase.
  EXPECT_FALSE(imposter_own_command(b_, open_callbacks(), kGameId, "guess", "rabbit").accepted);
  EXPECT_FALSE(imposter_own_command(c_, open_callbacks(), kGameId, "discuss", "").accepted) << "the host's action";
  // Refused commands leave nothing pending.
  EXPECT_TRUE(only_game(c_).pending.empty());
  act(kA, "discuss");
  act(kA, "voting");
  // A ballot must name a member, and it may not be empty.
  EXPECT_FALSE(imposter_own_command(c_, open_callbacks(), kGameId, "vote", "B2B2B2B2B2B2B2B2").accepted);
  EXPECT_FALSE(imposter_own_command(c_, open_callbacks(), kGameId, "vote", "").accepted);
  ASSERT_TRUE(imposter_own_command(c_, open_callbacks(), kGameId, "vote", kB).accepted);
  // Leave is refused while the ballot is still unconfirmed, and the view shows it waiting with no
  // actions offered.
  EXPECT_FALSE(imposter_own_command(c_, open_callbacks(), kGameId, "leave", "").accepted) << "while one waits";
  EXPECT_TRUE(view(kC)["waiting"]);
  EXPECT_EQ(view(kC)["actions"], Json::array());
  // judge takes only correct or wrong.
  EXPECT_FALSE(imposter_own_command(a_, open_callbacks(), kGameId, "judge", "maybe").accepted);
}

TEST_F(ImposterGroup, HostCancelsWhenAMemberFailsTheCheck) {
  start();
  // When D fails the member check at flush time, the host cancels. It sends the canceled state to
  // the others but not to D, and writes one close line.
  const GameOutputs out = imposter_outbox(a_, GameCallbacks{.member_callback = [](auto, auto id) { return id != kD; },
                                                            .name_callback = open_callbacks().name_callback});
  EXPECT_EQ(only_game(a_).phase, ImposterPhase::kCanceled);
  EXPECT_TRUE(messages_to(out, kD).empty());
  EXPECT_EQ(messages_to(out, kB).size(), 1u);
  ASSERT_EQ(items_of<GameNotice>(out).size(), 1u);
  EXPECT_TRUE(items_of<GameNotice>(out)[0].id.ends_with(":close"));
}

TEST_F(ImposterGroup, FinalStatePushesAreBoundedForAMemberThatNeverConfirms) {
  start();
  // The host cancels; D has lost its copy and never answers.
  const GameStepResult canceled = imposter_own_command(a_, open_callbacks(), kGameId, "cancel", "");
  ASSERT_TRUE(canceled.accepted);
  // Pushes to D are counted over the cancel step and 100 further flushes, and must total exactly
  // the limit.
  int pushes = static_cast<int>(messages_to(canceled.outputs, kD).size());
  for (int i = 0; i < 100; ++i) {
    pushes += static_cast<int>(messages_to(imposter_outbox(a_, open_callbacks()), kD).size());
  }
  EXPECT_EQ(pushes, kImposterFinalStatePushes);
  // A command from D is consumed, and the new final state goes out again.
  Json leave = imposter_command_message(only_game(a_), "leave", 2, "");
  const GameOutputs out = imposter_receive(a_, open_callbacks(), kD, kGroup, write_canonical_json(leave));
  ASSERT_FALSE(messages_to(out, kD).empty());
  EXPECT_EQ(body_of(messages_to(out, kD)[0])["view"]["phase"], "canceled");
}

// D is away while the host cancels: the pushes it could not get do not use up the limit, and
// once D is seen again the count starts over.
TEST_F(ImposterGroup, FinalStatePushesCountOnlyWhileTheMemberIsReachable) {
  start();
  bool d_near = false;
  GameCallbacks host = open_callbacks();
  // D counts as unreachable until d_near is set.
  host.reachable_callback = [&](std::string_view peer) { return peer != kD || d_near; };
  ASSERT_TRUE(imposter_own_command(a_, host, kGameId, "cancel", "").accepted);
  // 120 flushes while D is unreachable use up none of the limit.
  for (int flush = 0; flush < 120; ++flush) (void)imposter_outbox(a_, host);
  d_near = true;
  int pushes = 0;
  for (int flush = 0; flush < 100; ++flush)
    pushes += static_cast<int>(messages_to(imposter_outbox(a_, host), kD).size());
  EXPECT_EQ(pushes, kImposterFinalStatePushes);
  // Marking D as seen restarts the count, so the very next flush sends the final state again.
  imposter_member_seen(a_, kD);
  const GameOutputs again = imposter_outbox(a_, host);
  ASSERT_EQ(messages_to(again, kD).size(), 1u);
  EXPECT_EQ(body_of(messages_to(again, kD)[0])["view"]["phase"], "canceled");
}

// ---- view ----------------------------------------------------------------------------------

TEST_F(ImposterGroup, ViewsOfARunningTypedMatch) {
  start();
  for (const std::string& who : {kA, kB, kC, kD}) {
    const Json v = view(who);
    EXPECT_EQ(v["role"], who == kB ? "imposter" : "crew") << who;
    EXPECT_EQ(v["word"], who == kB ? "" : "rabbit") << who;
    EXPECT_EQ(v["winner"], "");
    EXPECT_EQ(v["revealedSpy"], "");
    EXPECT_EQ(v["revealedWord"], "");
    EXPECT_FALSE(v["won"]);
    // C has the first turn, and only C's view says myTurn.
    EXPECT_EQ(v["turn"], kC);
    EXPECT_EQ(v["myTurn"], who == kC);
    EXPECT_FALSE(v.contains("secret"));
    EXPECT_FALSE(v.contains("spy"));
  }
  // Actions come in a fixed order with leave last. During clues the host, when it is not its turn,
  // has only cancel.
  EXPECT_EQ(view(kC)["actions"], Json::array({"clue", "leave"}));
  EXPECT_EQ(view(kA)["actions"], Json::array({"cancel"}));
  act(kC, "clue", "ears");
  EXPECT_EQ(view(kB)["clues"], Json::array({Json{{"player", kC}, {"clue", "ears"}}}));
  for (const std::string& who : {kD, kA, kB}) act(who, "clue", "hint");
  // After four clues there is no turn, and the host may open the voting.
  EXPECT_TRUE(view(kB)["turn"].is_null());
  EXPECT_EQ(view(kA)["actions"], Json::array({"voting", "cancel"}));
  act(kA, "voting");
  EXPECT_EQ(view(kD)["actions"], Json::array({"vote", "leave"}));
  act(kD, "vote", kB);
  EXPECT_EQ(view(kD)["actions"], Json::array({"leave"}));
  // Counts are visible while the voting is still open.
  EXPECT_EQ(view(kA)["counts"], (Json{{kB, 1}}));
  act(kA, "vote", kB);
  act(kC, "vote", kB);
  act(kB, "vote", kA);
  // A, C and D voted for B, who is the imposter, so the match moves to the guess and only B may
  // act.
  EXPECT_EQ(view(kB)["actions"], Json::array({"guess", "leave"}));
  EXPECT_EQ(view(kC)["actions"], Json::array({"leave"}));
  // A wrong guess gives the crew the win and reveals B to everybody.
  act(kB, "guess", "hare");
  EXPECT_TRUE(view(kC)["won"]);
  EXPECT_FALSE(view(kB)["won"]);
  EXPECT_EQ(view(kD)["revealedSpy"], kB);
}

TEST(ImposterView, SpokenAndLobbyActions) {
  ImposterGame game = new_imposter_lobby(kGameId, kGroup, kA, {kA, kB, kC});
  game.version = 2;
  game.mode = ImposterMode::kSpoken;
  // The host cannot start until every member has accepted.
  EXPECT_EQ(imposter_view(game, kA)["actions"], Json::array({"cancel"})) << "not everybody joined";
  EXPECT_EQ(imposter_view(game, kB)["actions"], Json::array({"join", "leave"}));
  game.accepted = {kA, kB, kC};
  EXPECT_EQ(imposter_view(game, kA)["actions"], Json::array({"start", "cancel"}));
  EXPECT_EQ(imposter_view(game, kB)["actions"], Json::array({"leave"}));
  EXPECT_TRUE(imposter_view(game, kB)["joined"]);
  game.phase = ImposterPhase::kClues;
  game.secret = "tiger";
  game.spy = kC;
  // Spoken clue rounds have no turn order. The host moves the match on with discuss.
  EXPECT_TRUE(imposter_view(game, kA)["turn"].is_null());
  EXPECT_EQ(imposter_view(game, kA)["actions"], Json::array({"discuss", "cancel"}));
  EXPECT_EQ(imposter_view(game, kC)["role"], "imposter");
  game.phase = ImposterPhase::kGuess;
  // In spoken mode the host judges the imposter's guess.
  EXPECT_EQ(imposter_view(game, kA)["actions"], Json::array({"judge", "cancel"}));
  game.phase = ImposterPhase::kCanceled;
  game.pending = "{}";
  // A finished match offers nothing while a command is still pending.
  EXPECT_EQ(imposter_view(game, kB)["actions"], Json::array()) << "a finished match with a waiting command";
  game.pending.clear();
  game.sent = 256;
  game.phase = ImposterPhase::kVote;
  // 256 sent commands exhaust the sequence numbers, so no action is offered.
  EXPECT_EQ(imposter_view(game, kB)["actions"], Json::array()) << "no sequence numbers left";
}

}  // namespace
}  // namespace korvane::games
