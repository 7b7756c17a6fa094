// The games service on the mesh: chess over FakeMesh between two desktops with a manual clock,
// the chat lines and alerts it writes, the flush limited to the peer just seen, and a refused
// invitation that the inviter can remove.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "../messenger/messenger_fixture.hpp"
#include "korvane/app/games/games.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "korvane/core/games/table_games.hpp"

namespace korvane::app {
namespace {

using testing_support::Desk;
using testing_support::MessengerFixture;

class GamesDelivery : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("Ann");
    b_ = open_desk("Bob");
    exchange_cards(*a_, *b_);
    set_field(*a_, b_->id(), "accepted", 1);
    set_field(*b_, a_->id(), "accepted", 1);
    install_games_callbacks(*a_);
    install_games_callbacks(*b_);
  }

  // Ann invites Bob and delivers the step's outputs, as the games module does.
  std::string invite(Desk& from, Desk& to) {
    games::ChessInviteResult result;
    {
      auto guard = games_state(from);
      result = games::chess_invite(loaded_games(from, guard).chess, game_callbacks(from), to.id(), now_ms(from));
    }
    EXPECT_TRUE(result.game_id.has_value());
    run(deliver_game_output(from, std::move(result.outputs)));
    return result.game_id.value_or("");
  }
  const games::ChessGame* game(Desk& desk, const std::string& id) {
    auto guard = games_state(desk);
    for (const games::ChessGame& g : loaded_games(desk, guard).chess.games) {
      if (g.id == id) return &g;  // stable until the next step on this desk
    }
    return nullptr;
  }
  std::vector<std::string> lines(Desk& desk, const std::string& chat) { return system_lines(desk, chat); }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
};

TEST_F(GamesDelivery, InvitationTravelsIsAcknowledgedAndWritesOneLineEach) {
  const std::string id = invite(*a_, *b_);
  const games::ChessGame* bobs = game(*b_, id);
  ASSERT_NE(bobs, nullptr);
  EXPECT_EQ(bobs->phase, games::ChessPhase::kOffer);
  EXPECT_EQ(bobs->received, 1);
  EXPECT_TRUE(game(*a_, id)->pending.empty());  // Bob's ack came back
  EXPECT_EQ(lines(*a_, b_->id()), std::vector<std::string>{"Chess · Ann invited Bob to play"});
  EXPECT_EQ(lines(*b_, a_->id()), std::vector<std::string>{"Chess · Ann invited Bob to play"});
  const auto row = message(*b_, "game:chess:" + id + ":invite");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->mine);
  EXPECT_EQ(row->status, kStatusSeen);
  EXPECT_EQ(row->sender, b_->id());
  ASSERT_EQ(b_->notifier->notices().size(), 1u);
  EXPECT_EQ(b_->notifier->notices()[0].title, "Ann");
  EXPECT_EQ(b_->notifier->notices()[0].body, "Chess invitation · open Games to respond");
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "chess").size(), 1u);

  // The same notice again writes nothing and tells the page nothing.
  const int changes = a_->notifier->changes();
  run(deliver_game_output(
      *a_, {games::GameNotice{
               .id = "game:chess:" + id + ":invite", .chat = b_->id(), .text = "Chess · Ann invited Bob to play"}}));
  EXPECT_EQ(a_->notifier->changes(), changes);
  EXPECT_EQ(lines(*a_, b_->id()).size(), 1u);
}

// A message a peer chose to send under a "game:" id is never rewritten by a game line.
TEST_F(GamesDelivery, GameLineNeverRewritesAnotherMessage) {
  {
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "game:chess:x:invite",
                                                   .convo = b_->id(),
                                                   .sender = b_->id(),
                                                   .kind = "text",
                                                   .body = "mine",
                                                   .ts = 1,
                                                   .status = kStatusUnread}));
  }
  run(deliver_game_output(*a_, {games::GameNotice{.id = "game:chess:x:invite", .chat = b_->id(), .text = "Chess · x"},
                                games::GameNotice{.id = "other", .chat = b_->id(), .text = "Chess · y"}}));
  EXPECT_EQ(message(*a_, "game:chess:x:invite")->body, "mine");
  EXPECT_FALSE(message(*a_, "other").has_value());
}

// A peer's text under a "game:" id would take the place of a game line: it is dropped.
TEST_F(GamesDelivery, InboundTextWithAGameIdIsDropped) {
  for (const std::string id : {"game:chess:0123:invite", "plain-id-1"}) {
    Payload text = new_payload("text", "hello", "", id, now_ms(*b_));
    deliver_raw(*b_, *a_, envelope(*b_, *a_, text));
    EXPECT_EQ(message(*a_, id).has_value(), !id.starts_with("game:")) << id;
  }
}

TEST_F(GamesDelivery, PeerChecks) {
  const std::string group = "0123456789abcdef";
  const std::string stranger = "00000000000000ff";
  const auto save = [&](bool active, std::vector<std::string> members) {
    auto db = lock_db(*a_);
    EXPECT_TRUE(save_group(
        db.db(),
        GroupRow{.id = "g:" + group, .admin = a_->id(), .members = std::move(members), .ver = 1, .active = active},
        "Team", "t", 2, 1));
  };
  save(true, {a_->id(), b_->id()});
  set_field(*a_, b_->id(), "accepted", 0);
  EXPECT_TRUE(game_peer_allowed(*a_, group, b_->id()));  // a stored member needs no acceptance
  EXPECT_FALSE(game_peer_allowed(*a_, "", b_->id()));
  EXPECT_TRUE(game_peer_allowed(*a_, "", a_->id()));
  EXPECT_FALSE(game_peer_allowed(*a_, group, stranger));
  set_field(*a_, b_->id(), "accepted", 1);
  EXPECT_TRUE(peer_accepted(*a_, b_->id()));
  std::string upper = b_->id();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper != b_->id()) {
    EXPECT_FALSE(peer_accepted(*a_, upper));
  }
  set_field(*a_, b_->id(), "blocked", 1);
  EXPECT_FALSE(game_peer_allowed(*a_, group, b_->id()));
  EXPECT_FALSE(peer_accepted(*a_, b_->id()));
  save(false, {a_->id(), b_->id()});
  EXPECT_FALSE(game_peer_allowed(*a_, group, a_->id()));  // an inactive group admits nobody
  save(true, {b_->id()});
  EXPECT_FALSE(game_peer_allowed(*a_, group, a_->id()));  // nor one the user left

  EXPECT_EQ(peer_display_name(*a_, b_->id()), "Bob");
  EXPECT_EQ(peer_display_name(*a_, stranger), "Friend");
  EXPECT_EQ(peer_display_name(*a_, a_->id()), "Ann");
  lock_state(*a_)->profile.name = "  ";
  EXPECT_EQ(peer_display_name(*a_, a_->id()), "You");

  // Card features: the own id speaks everything; a stranger without a card nothing.
  EXPECT_TRUE(peer_has_feature(*a_, a_->id(), "zz"));
  EXPECT_FALSE(peer_has_feature(*a_, stranger, "gm"));
  EXPECT_TRUE(peer_has_feature(*a_, b_->id(), "gm"));
  EXPECT_FALSE(peer_has_feature(*a_, b_->id(), "zz"));
  EXPECT_FALSE(feature_supported({{"gm", "chess/2"}}, "gm"));
  EXPECT_FALSE(feature_supported({{"gm", ""}}, "gm"));
  EXPECT_TRUE(feature_supported({{"gm", "chess/1"}}, "gm"));
  EXPECT_FALSE(feature_supported({{"zz", ""}}, "zz"));
}

// The tick flushes the game outboxes at its first run, then at most every 5 s; the time of the
// last flush lives in the games state, so putting that back (as a wipe does) makes it due again.
TEST_F(GamesDelivery, TickFlushesAtMostEveryFiveSeconds) {
  const ble::Instant start = clock_->now();
  std::vector<std::int64_t> flushes;
  a_->app->games.flush_game_outbox = [&](AppState& app, std::optional<std::string> peer) -> asio::awaitable<void> {
    flushes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start).count());
    co_await flush_game_outbox(app, std::move(peer));
  };
  asio::co_spawn(io_, tick_task(*a_->app), asio::detached);
  settle();
  for (int step = 0; step < 26; ++step) {
    advance_ms(500);
    settle();
  }
  EXPECT_EQ(flushes, (std::vector<std::int64_t>{0, 6000, 12000}));
  {
    auto guard = games_state(*a_);
    ASSERT_TRUE(guard.value() && guard.value()->last_tick_flush.has_value());
    guard.value().reset();
  }
  advance_ms(1000);  // the tick at 14 s finds it due again
  settle();
  EXPECT_EQ(flushes.back(), 14000);
}

// Alerts: held while the Games screen shows in the focused window (the page is still told),
// never shown with notifications off, shown otherwise.
TEST_F(GamesDelivery, AlertHoldRule) {
  struct Row {
    std::string name;
    bool screen;
    bool focused;
    std::string notifications;
    bool shown;
  };
  for (const Row& row :
       {Row{"plain", false, false, "1", true}, Row{"screen_focused", true, true, "1", false},
        Row{"screen_unfocused", true, false, "1", true}, Row{"focused_elsewhere", false, true, "1", true},
        Row{"notifications_off", false, false, "0", false}}) {
    {
      auto guard = games_state(*a_);
      loaded_games(*a_, guard).screen_open = row.screen;
    }
    lock_state(*a_)->focused = row.focused;
    set_pref(*a_, "notifications", row.notifications);
    const std::size_t shown_before = a_->notifier->notices().size();
    const int changes_before = a_->notifier->changes();
    run(deliver_game_output(*a_, {games::GameAlert{.peer = b_->id(), .text = "Chess · your opponent moved"}}));
    EXPECT_EQ(a_->notifier->notices().size() - shown_before, row.shown ? 1u : 0u) << row.name;
    EXPECT_EQ(a_->notifier->changes() - changes_before, 1) << row.name;
  }
  // About a person who is not stored: nothing shown.
  const std::size_t before = a_->notifier->notices().size();
  run(deliver_game_output(*a_, {games::GameAlert{.peer = "00000000000000ff", .text = "x"}}));
  EXPECT_EQ(a_->notifier->notices().size(), before);
}

TEST_F(GamesDelivery, FlushForOnePeerSendsOnlyToThatPeer) {
  mesh_->script(a_->app->own_id, b_->app->own_id,
                testing_support::PairScript{.route = testing_support::Route::kDropped});
  const std::string id = invite(*a_, *b_);
  ASSERT_EQ(game(*a_, id)->pending.size(), 1u);
  mesh_->script(a_->app->own_id, b_->app->own_id, testing_support::PairScript{});
  run(flush_game_outbox(*a_, std::string("00000000000000ff")));
  EXPECT_EQ(game(*a_, id)->pending.size(), 1u);
  run(flush_game_outbox(*a_, std::nullopt));  // nobody nearby: nothing sent
  EXPECT_EQ(game(*a_, id)->pending.size(), 1u);
  run(flush_game_outbox(*a_, b_->id()));
  EXPECT_TRUE(game(*a_, id)->pending.empty());
  EXPECT_NE(game(*b_, id), nullptr);
}

// Bob already plays an open game with Ann on his copy: he refuses her invitation, and Ann's copy
// closes as declined with its line, so she can remove it.
TEST_F(GamesDelivery, RefusedInvitationIsDeclinedAndRemovable) {
  {
    auto guard = games_state(*b_);
    games::ChessGame open;
    open.id = std::string(32, 'e');
    open.white = a_->id();
    open.black = b_->id();
    open.phase = games::ChessPhase::kPlay;
    open.received = 1;
    open.created = 1;
    ASSERT_TRUE(games::chess_store_game(loaded_games(*b_, guard).chess, game_callbacks(*b_), open).accepted);
  }
  const std::string id = invite(*a_, *b_);
  const games::ChessGame* anns = game(*a_, id);
  ASSERT_NE(anns, nullptr);
  EXPECT_EQ(anns->phase, games::ChessPhase::kDeclined);
  EXPECT_TRUE(anns->pending.empty());
  EXPECT_TRUE(games::chess_game_removable(*anns));
  EXPECT_EQ(lines(*a_, b_->id()), (std::vector<std::string>{"Chess · Ann invited Bob to play",
                                                            "Chess · Bob declined the invitation · game closed"}));
  EXPECT_EQ(game(*b_, id)->phase, games::ChessPhase::kArchived);
  EXPECT_TRUE(lines(*b_, a_->id()).empty());
  EXPECT_TRUE(b_->notifier->notices().empty());
}

// Each side's name for the other is the other's choice: the invitation and the decline are written
// with it, and the line keeps none of its direction controls or hidden characters. Drawn raw, the
// line would read "Chess · Kitesetunim..." turned round. A name that shows nothing without them
// and its blank-looking characters is "Someone".
TEST_F(GamesDelivery, ALineKeepsANameWithoutDirectionOrHiddenCharacters) {
  struct Row {
    const char* label;
    std::string name;
    std::string shown;
  };
  const Row rows[] = {
      {"direction and hidden characters", "Kite\xE2\x80\xAEredael\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F",
       "Kiteredaelx"},  // U+202E ... U+200F
      {"a zero-width space", "\xE2\x80\x8B", "Someone"},
      {"the Braille blank and the Hangul filler", "\xE2\xA0\x80\xE3\x85\xA4", "Someone"},
      {"the jamo and halfwidth fillers", "\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0", "Someone"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    for (auto [desk, other] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
      auto db = lock_db(*desk);
      Stmt stmt = prepare(db.db(), "UPDATE peers SET name=?1 WHERE id=?2").value();
      ASSERT_TRUE(bind_text(stmt.get(), 1, row.name));
      ASSERT_TRUE(bind_text(stmt.get(), 2, other->id()));
      ASSERT_TRUE(::korvane::app::run(stmt.get()));
    }
    EXPECT_EQ(peer_display_name(*a_, b_->id()), row.shown);
    const std::string id = invite(*a_, *b_);
    games::GameStepResult declined;
    {
      auto guard = games_state(*b_);
      declined = games::chess_local_action(loaded_games(*b_, guard).chess, game_callbacks(*b_), id, "decline", "");
    }
    ASSERT_TRUE(declined.accepted);
    run(deliver_game_output(*b_, std::move(declined.outputs)));
    const auto last_two = [&](Desk& desk, const Desk& other) {
      std::vector<std::string> all = lines(desk, other.id());
      return all.size() < 2 ? all : std::vector<std::string>(all.end() - 2, all.end());
    };
    EXPECT_EQ(last_two(*a_, *b_),
              (std::vector<std::string>{"Chess · Ann invited " + row.shown + " to play",
                                        "Chess · " + row.shown + " declined the invitation · game closed"}));
    EXPECT_EQ(last_two(*b_, *a_), (std::vector<std::string>{"Chess · " + row.shown + " invited Bob to play",
                                                            "Chess · Bob declined the invitation · game closed"}));
  }
}

}  // namespace
}  // namespace korvane::app

namespace korvane::app {
namespace {

using testing_support::MessengerFixture;

class GamesSnapshot : public MessengerFixture {};

// Which games wait for the user, one chess game per row, seen from Bob.
TEST_F(GamesSnapshot, CountsChessGamesWaitingForTheUser) {
  auto bob = open_desk("Bob");
  const std::string own = bob->id();
  const std::string other = "00000000000000a1";
  const auto chess = [&](games::ChessPhase phase, std::vector<std::string> moves, bool own_white) {
    games::ChessGame g;
    g.id = std::string(32, 'a');
    g.white = own_white ? own : other;
    g.black = own_white ? other : own;
    g.phase = phase;
    g.moves = std::move(moves);
    return g;
  };
  struct Row {
    std::string name;
    games::ChessGame game;
    int waiting;
  };
  games::ChessGame offered_by_me = chess(games::ChessPhase::kOffer, {}, true);
  games::ChessGame draw_from_other = chess(games::ChessPhase::kPlay, {"e2e4"}, false);
  draw_from_other.draw_by = other;
  games::ChessGame draw_from_me = draw_from_other;
  draw_from_me.draw_by = own;
  for (const Row& row :
       {Row{"invited", chess(games::ChessPhase::kOffer, {}, false), 1}, Row{"own_invitation", offered_by_me, 0},
        Row{"black_to_move", chess(games::ChessPhase::kPlay, {"e2e4"}, false), 1},
        Row{"white_to_move_as_black", chess(games::ChessPhase::kPlay, {}, false), 0},
        Row{"white_to_move_as_white", chess(games::ChessPhase::kPlay, {}, true), 1},
        Row{"draw_offer_from_other", draw_from_other, 1}, Row{"draw_offer_from_me", draw_from_me, 0},
        Row{"mated", chess(games::ChessPhase::kPlay, {"f2f3", "e7e5", "g2g4", "d8h4"}, true), 0},
        Row{"declined", chess(games::ChessPhase::kDeclined, {}, false), 0},
        Row{"archived", chess(games::ChessPhase::kArchived, {}, false), 0}}) {
    {
      auto guard = games_state(*bob);
      loaded_games(*bob, guard).chess.games = {row.game};
      loaded_games(*bob, guard).error.reset();
    }
    EXPECT_EQ(games_snapshot_part(*bob).dump(), fmt::format("{{\"waiting\":{},\"error\":null}}", row.waiting))
        << row.name;
  }
  {
    auto guard = games_state(*bob);
    loaded_games(*bob, guard).error = std::string(kGameSaveError);
    loaded_games(*bob, guard).chess.save_error = std::string(games::kChessSaveError);
  }
  // Only the service's own error text shows here.
  EXPECT_EQ(games_snapshot_part(*bob)["error"], std::string(kGameSaveError));
}

}  // namespace
}  // namespace korvane::app

namespace korvane::app {
namespace {

class GamesCommands : public GamesDelivery {
 protected:
  Result<Json> ext(Desk& desk, std::string action, Json args) {
    std::optional<Result<Json>> answer;
    run([&]() -> asio::awaitable<void> { answer = co_await games_ext_command(desk, action, args); });
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(fail(Errc::kIo, "no answer"));
  }
  static std::string refusal(const Result<Json>& result) { return result ? "" : result.error().detail; }

  std::optional<games::TableGame> table_record(Desk& desk, const std::string& id) {
    auto guard = games_state(desk);
    for (const games::TableGame& g : loaded_games(desk, guard).table.records) {
      if (g.id == id) return g;
    }
    return std::nullopt;
  }
  // Ann's Four in a Row lobby for Bob, which Bob joined.
  std::string joined_table() {
    const Result<Json> invited =
        ext(*a_, "table-invite", Json{{"kind", "four"}, {"members", Json::array({b_->id()})}, {"mode", "app"}});
    EXPECT_TRUE(invited.has_value()) << refusal(invited);
    const std::string id = invited ? (*invited)["id"].get<std::string>() : std::string();
    EXPECT_TRUE(ext(*b_, "table", Json{{"id", id}, {"action", "join"}, {"value", ""}}).has_value());
    EXPECT_EQ(table_record(*a_, id).value_or(games::TableGame{}).accepted.size(), 2u);
    return id;
  }
  // The "silent" flag of the game `id` in the games view.
  bool silent_in_view(Desk& desk, std::string_view kind, const std::string& id) {
    const Result<Json> view = ext(desk, "state", Json::object());
    if (!view) return false;
    for (const Json& game : (*view)[std::string(kind)]) {
      if (game["id"] == id) return game["silent"] == true;
    }
    ADD_FAILURE() << "no " << kind << " game " << id << " in the view";
    return false;
  }
  void unreachable(Desk& from, Desk& to) {
    mesh_->script(from.app->own_id, to.app->own_id,
                  testing_support::PairScript{.route = testing_support::Route::kUnreachable});
  }
  void reachable(Desk& from, Desk& to) {
    mesh_->script(from.app->own_id, to.app->own_id, testing_support::PairScript{});
  }
};

// Bob is out of range while Ann cancels their game and for the next 10 minutes of flushes; seen
// again, he gets the canceled state all the same.
TEST_F(GamesCommands, FinalStateReachesAMemberBackAfterTenMinutesAway) {
  const std::string id = joined_table();
  unreachable(*a_, *b_);
  ASSERT_TRUE(ext(*a_, "table", Json{{"id", id}, {"action", "cancel"}, {"value", ""}}).has_value());
  for (int flush = 0; flush < 10 * 60 / 5; ++flush) {
    advance_ms(5000);
    run(flush_game_outbox(*a_, std::nullopt));
  }
  EXPECT_EQ(table_record(*b_, id)->phase, games::TablePhase::kLobby);
  reachable(*a_, *b_);
  see(*a_, {b_.get()});
  settle();
  EXPECT_EQ(table_record(*b_, id)->phase, games::TablePhase::kCanceled);
}

// Ann goes quiet while Bob's "leave" waits for her: Remove is refused at 23 h 59 min and takes the
// game off Bob's device at 24 h; a restart in between does not start the day again.
TEST_F(GamesCommands, SilentGameIsRemovedOnThisDeviceAfterADay) {
  const std::string remove_refused = "Waiting for the final update to reach everyone.";
  const std::string id = joined_table();
  unreachable(*b_, *a_);
  ASSERT_TRUE(ext(*b_, "table", Json{{"id", id}, {"action", "leave"}, {"value", ""}}).has_value());
  ASSERT_FALSE(table_record(*b_, id)->pending.empty());
  EXPECT_EQ(refusal(ext(*b_, "remove", Json{{"kind", "table"}, {"id", id}})), remove_refused);
  EXPECT_FALSE(silent_in_view(*b_, "table", id));

  advance_ms(12LL * 3600 * 1000);
  games_state(*b_).value().reset();  // as after a restart: loaded again from the files
  advance_ms(12LL * 3600 * 1000 - 60'000);
  EXPECT_FALSE(silent_in_view(*b_, "table", id));
  EXPECT_EQ(refusal(ext(*b_, "remove", Json{{"kind", "table"}, {"id", id}})), remove_refused);
  advance_ms(60'000);
  EXPECT_TRUE(silent_in_view(*b_, "table", id));
  ASSERT_TRUE(ext(*b_, "remove", Json{{"kind", "table"}, {"id", id}}).has_value());
  const games::TableGame removed = table_record(*b_, id).value();
  EXPECT_TRUE(removed.archived);
  EXPECT_TRUE(removed.pending.empty()) << "nothing is sent for it any more";
  EXPECT_EQ(removed.phase, games::TablePhase::kCanceled);
  EXPECT_EQ(table_record(*a_, id)->phase, games::TablePhase::kLobby) << "this device alone";
  EXPECT_EQ(load_games_state(b_->folder->path(), b_->id()).table.records, std::vector<games::TableGame>{removed});
}

// The host's side of a day of silence: an open table game is closed as it is filed away, so a
// member who comes back learns that it ended; a chess invitation nobody answered goes too. A
// message from the other side starts the day again.
TEST_F(GamesCommands, SilentGamesOnTheHostAndChess) {
  const std::string table = joined_table();
  const Result<Json> chess = ext(*a_, "chess-invite", Json{{"peer", b_->id()}});
  ASSERT_TRUE(chess.has_value());
  const std::string chess_id = (*chess)["id"].get<std::string>();
  unreachable(*a_, *b_);
  unreachable(*b_, *a_);
  advance_ms(20LL * 3600 * 1000);
  // Bob's move at 20 h: his join again, as a repeat, reaches Ann and counts as word from him.
  reachable(*b_, *a_);
  {
    Json command = games::table_command_message(table_record(*b_, table).value(), "join", 1, "");
    Payload payload = new_payload("table", write_canonical_json(command), "", std::nullopt, now_ms(*b_));
    deliver_raw(*b_, *a_, envelope(*b_, *a_, payload));
  }
  unreachable(*b_, *a_);
  advance_ms(4LL * 3600 * 1000);
  EXPECT_FALSE(silent_in_view(*a_, "table", table));
  EXPECT_TRUE(silent_in_view(*a_, "chess", chess_id));
  ASSERT_TRUE(ext(*a_, "remove", Json{{"kind", "chess"}, {"id", chess_id}}).has_value());
  EXPECT_EQ(game(*a_, chess_id)->phase, games::ChessPhase::kArchived);
  EXPECT_FALSE(ext(*a_, "remove", Json{{"kind", "table"}, {"id", table}}).has_value());

  advance_ms(20LL * 3600 * 1000);
  ASSERT_TRUE(ext(*a_, "remove", Json{{"kind", "table"}, {"id", table}}).has_value());
  const games::TableGame hosted = table_record(*a_, table).value();
  EXPECT_TRUE(hosted.archived);
  EXPECT_EQ(hosted.phase, games::TablePhase::kCanceled);
  reachable(*a_, *b_);
  reachable(*b_, *a_);
  see(*a_, {b_.get()});
  settle();
  EXPECT_EQ(table_record(*b_, table)->phase, games::TablePhase::kCanceled);
}

TEST_F(GamesCommands, SentencesAndChangeEvents) {
  struct Row {
    std::string name;
    std::string action;
    Json args;
    std::string sentence;
    bool change;
  };
  for (const Row& row : {
           Row{"unknown", "nope", Json::object(), "unknown action nope", false},
           Row{"chess_invite_action", "chess", Json{{"id", "x"}, {"action", "invite"}}, "unknown chess action invite",
               false},
           Row{"unknown_kind", "remove", Json{{"kind", "go"}, {"id", "x"}}, "unknown game kind go", false},
           Row{"no_card", "chess-invite", Json{{"peer", "00000000000000ff"}},
               "They need a Korvane version with chess first.", false},
           Row{"unknown_game", "chess", Json{{"id", std::string(32, 'f')}, {"action", "resign"}},
               "This action is not available. Wait for the latest game update, then try again.", true},
           Row{"remove_unknown", "remove", Json{{"kind", "chess"}, {"id", std::string(32, 'f')}},
               "Waiting for the final update to reach everyone.", true},
       }) {
    const int before = a_->notifier->changes();
    EXPECT_EQ(refusal(ext(*a_, row.action, row.args)), row.sentence) << row.name;
    EXPECT_EQ(a_->notifier->changes() > before, row.change) << row.name;
  }
}

TEST_F(GamesCommands, InviteResignAndRemove) {
  const Result<Json> invited = ext(*a_, "chess-invite", Json{{"peer", b_->id()}});
  ASSERT_TRUE(invited.has_value()) << refusal(invited);
  const std::string id = (*invited)["id"].get<std::string>();
  EXPECT_NE(game(*b_, id), nullptr);
  EXPECT_EQ(refusal(ext(*a_, "chess-invite", Json{{"peer", b_->id()}})),
            "Finish your current game with this person first, or remove old finished games.");
  EXPECT_EQ(refusal(ext(*a_, "remove", Json{{"kind", "chess"}, {"id", id}})),
            "Waiting for the final update to reach everyone.");  // still an open invitation
  ASSERT_TRUE(ext(*a_, "chess", Json{{"id", id}, {"action", "cancel"}}).has_value());
  EXPECT_EQ(game(*b_, id)->phase, games::ChessPhase::kCanceled);
  ASSERT_TRUE(ext(*a_, "remove", Json{{"kind", "chess"}, {"id", id}}).has_value());
  EXPECT_EQ(game(*a_, id)->phase, games::ChessPhase::kArchived);
}

// Removing a finished table game answers whether its file took the removal: a failed write
// rolls the removal back and answers the save sentence.
TEST_F(GamesCommands, TableRemovalAnswersTheFileWrite) {
  const std::string done_id(32, 'd');
  const std::string running_id(32, 'c');
  {
    auto guard = games_state(*a_);
    GamesState& state = loaded_games(*a_, guard);
    games::TableGame done = games::new_table_lobby(done_id, games::TableKind::kFour, "", a_->id(), {a_->id(), b_->id()},
                                                   games::TableMode::kApp);
    done.phase = games::TablePhase::kCanceled;
    games::TableGame running = done;
    running.id = running_id;
    running.phase = games::TablePhase::kPlay;
    state.table.records = {done, running};
    state.table.file_text = games::table_games_json(state.table.records);
    ASSERT_TRUE(commit_table_file(state));
  }
  const auto archived = [&](const std::string& id) {
    auto guard = games_state(*a_);
    for (const games::TableGame& g : loaded_games(*a_, guard).table.records) {
      if (g.id == id) return g.archived;
    }
    return false;
  };
  EXPECT_EQ(refusal(ext(*a_, "remove", Json{{"kind", "table"}, {"id", running_id}})),
            "Waiting for the final update to reach everyone.");
  std::filesystem::create_directory(a_->folder->path() / "table-games.json.tmp");
  EXPECT_EQ(refusal(ext(*a_, "remove", Json{{"kind", "table"}, {"id", done_id}})), kGameSaveError);
  EXPECT_FALSE(archived(done_id));
  std::error_code ignored;
  std::filesystem::remove(a_->folder->path() / "table-games.json.tmp", ignored);
  EXPECT_TRUE(ext(*a_, "remove", Json{{"kind", "table"}, {"id", done_id}}).has_value());
  EXPECT_TRUE(archived(done_id));
  EXPECT_FALSE(archived(running_id));
}

TEST_F(GamesCommands, SoloMatchAgainstTheComputer) {
  const std::string unavailable = "This action is not available. Wait for the latest game update, then try again.";
  const auto moves = [&] {
    auto guard = games_state(*a_);
    const auto& solo = loaded_games(*a_, guard).solo;
    return solo.empty() ? std::vector<std::int32_t>{} : solo[0].moves;
  };
  EXPECT_EQ(refusal(ext(*a_, "solo-play", Json{{"kind", "four"}, {"at", 3}})), unavailable);  // no match yet
  EXPECT_EQ(refusal(ext(*a_, "solo-start", Json{{"kind", "four"}, {"level", "Friendly"}})), unavailable);
  ASSERT_TRUE(ext(*a_, "solo-start", Json{{"kind", "four"}, {"level", "friendly"}}).has_value());
  ASSERT_TRUE(ext(*a_, "solo-play", Json{{"kind", "four"}, {"at", 3}}).has_value());
  EXPECT_EQ(refusal(ext(*a_, "solo-play", Json{{"kind", "four"}, {"at", 3}})), unavailable);  // computer's turn
  ASSERT_TRUE(ext(*a_, "solo-bot", Json{{"kind", "four"}}).has_value());
  ASSERT_EQ(moves().size(), 2u);
  // `at`: only a JSON integer counts, by its low 32 bits.
  for (const Json& at : {Json(3.0), Json("3"), Json(nullptr)}) {
    EXPECT_EQ(refusal(ext(*a_, "solo-play", Json{{"kind", "four"}, {"at", at}})), unavailable) << at.dump();
  }
  std::filesystem::create_directory(a_->folder->path() / "solo-games.json.tmp");
  EXPECT_EQ(refusal(ext(*a_, "solo-play", Json{{"kind", "four"}, {"at", 4294967299ull}})), kGameSaveError);
  EXPECT_EQ(moves().size(), 2u);  // undone with the failed write
  std::error_code ignored;
  std::filesystem::remove(a_->folder->path() / "solo-games.json.tmp", ignored);
  ASSERT_TRUE(ext(*a_, "solo-play", Json{{"kind", "four"}, {"at", 4294967299ull}}).has_value());
  EXPECT_EQ(moves().back(), 3);
  // Loaded again from the file, the match is the same.
  auto guard = games_state(*a_);
  EXPECT_EQ(load_games_state(a_->folder->path(), a_->id()).solo[0].moves, loaded_games(*a_, guard).solo[0].moves);
}

// The page sends the other players only; the own id is always the first player, listed once.
TEST_F(GamesCommands, TableInvitationChecks) {
  const std::string refused = "Could not invite. Finish this game with these players or check the connection.";
  const std::string group = "0123456789abcdef";
  for (Desk* desk : {a_.get(), b_.get()}) {
    auto db = lock_db(*desk);
    EXPECT_TRUE(save_group(
        db.db(),
        GroupRow{.id = "g:" + group, .admin = a_->id(), .members = {a_->id(), b_->id()}, .ver = 1, .active = true},
        "Team", "t", 2, 1));
  }
  const Json bob = Json::array({b_->id()});
  struct Refusal {
    std::string name;
    Json args;
    std::string sentence;
    bool change;
  };
  for (const Refusal& row : {
           Refusal{"stranger", Json{{"kind", "four"}, {"members", Json::array({"00000000000000ff"})}, {"mode", "app"}},
                   "Everyone needs a Korvane version with table games.", false},
           Refusal{"dice_without_group", Json{{"kind", "dice"}, {"members", bob}, {"mode", "app"}}, refused, true},
           Refusal{"dice_of_two", Json{{"kind", "dice"}, {"group", group}, {"members", bob}, {"mode", "app"}}, refused,
                   true},
           Refusal{"bob_twice", Json{{"kind", "four"}, {"members", Json::array({b_->id(), b_->id()})}, {"mode", "app"}},
                   refused, true},
           Refusal{"unknown_kind", Json{{"kind", "chess"}, {"members", bob}, {"mode", "app"}}, refused, true},
           Refusal{"unknown_group", Json{{"kind", "four"}, {"group", "g:fedcba9876543210"}, {"members", bob}}, refused,
                   true},
       }) {
    const int before = a_->notifier->changes();
    EXPECT_EQ(refusal(ext(*a_, "table-invite", row.args)), row.sentence) << row.name;
    EXPECT_EQ(a_->notifier->changes() > before, row.change) << row.name;
  }

  const auto record = [&](Desk& desk, const std::string& id) -> std::optional<games::TableGame> {
    auto guard = games_state(desk);
    for (const games::TableGame& g : loaded_games(desk, guard).table.records) {
      if (g.id == id) return g;
    }
    return std::nullopt;
  };
  struct Invitation {
    std::string name;
    Json args;
    std::string group;
  };
  for (const Invitation& row : {
           // Only Bluff Dice is played out loud: a spoken Four in a Row is invited as an app game.
           Invitation{"spoken_four", Json{{"kind", "four"}, {"members", bob}, {"mode", "spoken"}}, ""},
           Invitation{"own_id_among_members",
                      Json{{"kind", "reversi"}, {"members", Json::array({b_->id(), a_->id()})}, {"mode", "app"}}, ""},
           Invitation{"group_with_prefix",
                      Json{{"kind", "gomoku"}, {"group", "g:" + group}, {"members", bob}, {"mode", "app"}}, group},
       }) {
    const Result<Json> invited = ext(*a_, "table-invite", row.args);
    ASSERT_TRUE(invited.has_value()) << row.name << ": " << refusal(invited);
    const std::string id = (*invited)["id"].get<std::string>();
    const auto hosted = record(*a_, id);
    ASSERT_TRUE(hosted.has_value()) << row.name;
    EXPECT_EQ(hosted->members, (std::vector<std::string>{a_->id(), b_->id()})) << row.name;
    EXPECT_EQ(hosted->mode, games::TableMode::kApp) << row.name;
    EXPECT_EQ(hosted->group, row.group) << row.name;
    EXPECT_TRUE(record(*b_, id).has_value()) << row.name;  // the lobby reached Bob
  }
  // The same two people, the same kind, while the first lobby is open: refused.
  EXPECT_EQ(refusal(ext(*a_, "table-invite", Json{{"kind", "four"}, {"members", bob}, {"mode", "app"}})), refused);
  EXPECT_EQ(load_games_state(a_->folder->path(), a_->id()).table.records.size(), 3u);
}

// A move or table value no game can take is refused like any other failed step: the page is
// still told, and the answer is the step's sentence.
TEST_F(GamesCommands, OverlongMoveAndValueAreRefusedAsFailedSteps) {
  const std::string unavailable = "This action is not available. Wait for the latest game update, then try again.";
  const Result<Json> chess = ext(*a_, "chess-invite", Json{{"peer", b_->id()}});
  ASSERT_TRUE(chess.has_value());
  ASSERT_TRUE(ext(*b_, "chess", Json{{"id", (*chess)["id"]}, {"action", "accept"}}).has_value());
  const Result<Json> table = ext(*a_, "table-invite", Json{{"kind", "four"}, {"members", Json::array({b_->id()})}});
  ASSERT_TRUE(table.has_value());
  const std::string long_move = "e2e4" + std::string(13, ' ');  // 17 characters
  // 17 UTF-16 units: 8 characters beyond U+FFFF (two units each) and one more.
  std::string long_value;
  for (int i = 0; i < 8; ++i) long_value += "\xF0\x9F\x8E\xB2";
  long_value += "3";
  struct Row {
    std::string name;
    Desk* desk;
    std::string action;
    Json args;
  };
  for (const Row& row : {
           Row{"move", a_.get(), "chess", Json{{"id", (*chess)["id"]}, {"action", "move"}, {"move", long_move}}},
           Row{"value", b_.get(), "table", Json{{"id", (*table)["id"]}, {"action", "join"}, {"value", long_value}}},
       }) {
    const int before = row.desk->notifier->changes();
    EXPECT_EQ(refusal(ext(*row.desk, row.action, row.args)), unavailable) << row.name;
    EXPECT_GT(row.desk->notifier->changes(), before) << row.name;
  }
  // The same actions with a value that fits are played.
  EXPECT_TRUE(ext(*a_, "chess", Json{{"id", (*chess)["id"]}, {"action", "move"}, {"move", "e2e4"}}).has_value());
  EXPECT_TRUE(ext(*b_, "table", Json{{"id", (*table)["id"]}, {"action", "join"}, {"value", ""}}).has_value());
}

TEST_F(GamesCommands, StateViewShowsPeopleGamesAndSoloBoards) {
  ASSERT_TRUE(ext(*a_, "chess-invite", Json{{"peer", b_->id()}}).has_value());
  ASSERT_TRUE(ext(*a_, "solo-start", Json{{"kind", "four"}, {"level", "thoughtful"}}).has_value());
  Result<Json> view = ext(*a_, "state", Json::object());
  ASSERT_TRUE(view.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : view->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"me", "people", "groups", "unread", "chess", "table", "imposter", "solo",
                                            "packs", "error"}));
  EXPECT_EQ((*view)["me"], a_->id());
  EXPECT_EQ((*view)["people"][0].dump(),
            fmt::format(R"({{"id":"{}","name":"You","emoji":"e","color":1,"me":true}})", a_->id()));
  ASSERT_EQ((*view)["people"].size(), 2u);
  const Json& bob = (*view)["people"][1];
  EXPECT_EQ(bob["id"], b_->id());
  EXPECT_EQ(bob["name"], "Bob");
  EXPECT_EQ(bob["reachable"], false);
  for (const char* key : {"gm", "gt", "gx", "gi"}) EXPECT_EQ(bob[key], true) << key;
  EXPECT_EQ((*view)["chess"].size(), 1u);
  std::string zeros = "0";
  for (int i = 1; i < 42; ++i) zeros += ",0";
  EXPECT_EQ((*view)["solo"][0].dump(),
            R"({"kind":"four","level":"thoughtful","moves":0,"board":{"kind":"four","width":7,"height":6,"cells":[)" +
                zeros + R"(],"turn":1,"winner":-1,"legal":[0,1,2,3,4,5,6],"scores":[0,0],"lastMove":null}})");
  EXPECT_EQ((*view)["packs"].dump(), R"(["Animals","Food","Places","Objects"])");
  EXPECT_EQ((*view)["error"], nullptr);
  // A game against a blocked person leaves the view.
  set_field(*a_, b_->id(), "blocked", 1);
  view = ext(*a_, "state", Json::object());
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE((*view)["chess"].empty());
}

// The view of a chess game is kept between reads, so each change must show at the next read, in
// the view and in the snapshot's count alike. Each read, the first after a change and the next
// from what was kept, equals the view made afresh from the stored game.
TEST_F(GamesCommands, ChessViewFollowsEachChange) {
  const Result<Json> invited = ext(*a_, "chess-invite", Json{{"peer", b_->id()}});
  ASSERT_TRUE(invited.has_value());
  const std::string id = (*invited)["id"];
  const auto fresh_view = [&](Desk& desk) {
    auto guard = games_state(desk);
    for (const games::ChessGame& game : loaded_games(desk, guard).chess.games) {
      if (game.id != id || game.phase == games::ChessPhase::kArchived) continue;
      Json view = games::chess_view(game, desk.id());
      view["silent"] = false;  // the service's own key: nobody is silent in this test
      return view;
    }
    return Json();
  };
  const auto chess_view = [&](Desk& desk) {
    Json shown;
    for (int read = 0; read < 2; ++read) {
      const Result<Json> view = ext(desk, "state", Json::object());
      shown = view && (*view)["chess"].size() == 1 ? (*view)["chess"][0] : Json();
      EXPECT_EQ(shown.dump(), fresh_view(desk).dump()) << "read " << read;
    }
    return shown;
  };
  const auto waiting = [](Desk& desk) { return games_snapshot_part(desk)["waiting"].get<std::int64_t>(); };
  EXPECT_EQ(chess_view(*b_)["phase"], "offer");
  EXPECT_EQ(waiting(*b_), 1);
  ASSERT_TRUE(ext(*b_, "chess", Json{{"id", id}, {"action", "accept"}}).has_value());
  EXPECT_EQ(chess_view(*b_)["phase"], "play");
  EXPECT_EQ(waiting(*b_), 0);  // white moves first
  EXPECT_EQ(waiting(*a_), 1);
  for (const auto& [desk, move] : {std::pair{a_.get(), "f2f3"}, std::pair{b_.get(), "e7e5"},
                                   std::pair{a_.get(), "g2g4"}, std::pair{b_.get(), "d8h4"}}) {
    EXPECT_EQ(chess_view(*desk)["myTurn"], true) << move;
    ASSERT_TRUE(ext(*desk, "chess", Json{{"id", id}, {"action", "move"}, {"move", move}}).has_value()) << move;
    EXPECT_EQ(chess_view(*desk)["lastMove"], move);
  }
  EXPECT_EQ(chess_view(*a_)["result"], "Black wins by checkmate");
  EXPECT_EQ(waiting(*a_), 0);
  ASSERT_TRUE(ext(*a_, "remove", Json{{"kind", "chess"}, {"id", id}}).has_value());
  EXPECT_TRUE(chess_view(*a_).is_null());
}

// The view's unread counts come from the chat list kept between reads: a message stored or read
// since the last read shows at the next one.
TEST_F(GamesCommands, UnreadCountsFollowTheStore) {
  const auto unread = [&]() -> Json {
    const Result<Json> view = ext(*a_, "state", Json::object());
    return view ? (*view)["unread"] : Json();
  };
  EXPECT_EQ(unread(), Json::object());
  for (int n = 1; n <= 2; ++n) {
    {
      auto db = lock_db(*a_);
      ASSERT_TRUE(insert_message(db.db(), MessageRow{.id = fmt::format("in{}", n),
                                                     .convo = b_->id(),
                                                     .sender = b_->id(),
                                                     .kind = "text",
                                                     .body = "hi",
                                                     .ts = now_ms(*a_) + n,
                                                     .status = kStatusUnread}));
    }
    EXPECT_EQ(unread(), (Json{{b_->id(), n}})) << n;
    EXPECT_EQ(unread(), (Json{{b_->id(), n}})) << n << ", read again";
  }
  {
    auto db = lock_db(*a_);
    EXPECT_TRUE(mark_inbound_read(db.db(), b_->id()));
  }
  EXPECT_EQ(unread(), (Json{{b_->id(), 0}}));
}

// Showing the Games screen before anything loaded the games must not hide them.
TEST_F(GamesCommands, ScreenFlagBeforeLoadingKeepsTheGames) {
  {
    auto guard = games_state(*b_);
    games::ChessGame g;
    g.id = std::string(32, 'e');
    g.white = a_->id();
    g.black = b_->id();
    g.received = 1;
    ASSERT_TRUE(games::chess_store_game(loaded_games(*b_, guard).chess, game_callbacks(*b_), g).accepted);
    guard.value().reset();  // as after a restart
  }
  ASSERT_TRUE(ext(*b_, "screen", Json{{"on", true}}).has_value());
  {
    auto guard = games_state(*b_);
    EXPECT_EQ(loaded_games(*b_, guard).chess.games.size(), 1u);
    EXPECT_TRUE(guard.value()->screen_open);
  }
  ASSERT_TRUE(ext(*b_, "screen", Json{{"on", "true"}}).has_value());  // only JSON true counts
  auto guard = games_state(*b_);
  EXPECT_FALSE(guard.value()->screen_open);
}

}  // namespace
}  // namespace korvane::app

namespace korvane::app {
namespace {

// The table and imposter entries of the games view, as the page reads them, with the random ids
// written as <A>, <B>, <C>, <G> and <GROUP>.
class GamesViewGolden : public GamesCommands {
 protected:
  void SetUp() override {
    GamesCommands::SetUp();
    c_ = open_desk("Cid");
    for (Desk* other : {a_.get(), b_.get()}) {
      exchange_cards(*c_, *other);
      set_field(*c_, other->id(), "accepted", 1);
      set_field(*other, c_->id(), "accepted", 1);
    }
    install_games_callbacks(*c_);
    for (Desk* desk : {a_.get(), b_.get(), c_.get()}) {
      auto db = lock_db(*desk);
      EXPECT_TRUE(save_group(db.db(),
                             GroupRow{.id = "g:" + kGroup,
                                      .admin = a_->id(),
                                      .members = {a_->id(), b_->id(), c_->id()},
                                      .ver = 1,
                                      .active = true},
                             "Team", "t", 2, 1));
    }
  }
  std::string view_of(Desk& desk, const std::string& list, const std::string& game) {
    const Result<Json> view = ext(desk, "state", Json::object());
    EXPECT_TRUE(view.has_value());
    if (!view) return "";
    std::string text;
    for (const Json& entry : (*view)[list]) {
      if (entry["id"] == game) text = entry.dump();
    }
    for (const auto& [id, name] : {std::pair{a_->id(), "<A>"}, std::pair{b_->id(), "<B>"}, std::pair{c_->id(), "<C>"},
                                   std::pair{game, "<G>"}, std::pair{kGroup, "<GROUP>"}}) {
      for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id, at))
        text.replace(at, id.size(), name);
    }
    return text;
  }
  inline static const std::string kGroup = "0123456789abcdef";
  std::unique_ptr<Desk> c_;
};

TEST_F(GamesViewGolden, FourInARowAfterTwoMoves) {
  const Result<Json> invited =
      ext(*a_, "table-invite", Json{{"kind", "four"}, {"members", Json::array({b_->id()})}, {"mode", "app"}});
  ASSERT_TRUE(invited.has_value()) << refusal(invited);
  const std::string id = (*invited)["id"];
  ASSERT_TRUE(ext(*b_, "table", Json{{"id", id}, {"action", "join"}, {"value", ""}}).has_value());
  ASSERT_TRUE(ext(*a_, "table", Json{{"id", id}, {"action", "start"}, {"value", ""}}).has_value());
  ASSERT_TRUE(ext(*a_, "table", Json{{"id", id}, {"action", "move"}, {"value", "3"}}).has_value());
  ASSERT_TRUE(ext(*b_, "table", Json{{"id", id}, {"action", "move"}, {"value", "4"}}).has_value());
  // Ann hosts and is to move; Bob's copy, pushed by Ann, shows his seat and no legal moves.
  const std::string common =
      R"({"id":"<G>","kind":"four","title":"Four in a Row","rules":"Drop a counter into a column. Connect four )"
      R"(across, down or diagonally to win. Blue moves first.","mode":"app","group":"","phase":"play","revision":5,)"
      R"("host":"<A>",)";
  const std::string board =
      R"("width":7,"height":6,"cells":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,)"
      R"(2,0,0],)";
  EXPECT_EQ(view_of(*a_, "table", id),
            common +
                R"("isHost":true,"members":["<A>","<B>"],"accepted":["<A>","<B>"],"turn":"<A>","myTurn":true,)"
                R"("winner":"","iWon":false,"pending":false,"archived":false,"canJoin":false,"canStart":false,)"
                R"("canLeave":true,"canCancel":true,"canRemove":false,)" +
                board +
                R"("player":1,"color":"blue","legal":[0,1,2,3,4,5,6],"scores":{"<A>":1,"<B>":1},"moves":2,)"
                R"("lastMove":4,"silent":false})");
  EXPECT_EQ(view_of(*b_, "table", id),
            common +
                R"("isHost":false,"members":["<A>","<B>"],"accepted":["<A>","<B>"],"turn":"<A>","myTurn":false,)"
                R"("winner":"","iWon":false,"pending":false,"archived":false,"canJoin":false,"canStart":false,)"
                R"("canLeave":true,"canCancel":false,"canRemove":false,)" +
                board +
                R"("player":2,"color":"cream","legal":[],"scores":{"<A>":1,"<B>":1},"moves":2,"lastMove":4,)"
                R"("silent":false})");
}

TEST_F(GamesViewGolden, ImposterLobby) {
  const Result<Json> invited = ext(*a_, "imposter-invite",
                                   Json{{"group", "g:" + kGroup},
                                        {"members", Json::array({b_->id(), c_->id()})},
                                        {"category", "Animals"},
                                        {"mode", "typed"}});
  ASSERT_TRUE(invited.has_value()) << refusal(invited);
  const std::string id = (*invited)["id"];
  ASSERT_TRUE(ext(*b_, "imposter", Json{{"id", id}, {"action", "join"}, {"value", ""}}).has_value());
  // Ann hosts, Bob has joined, Cid has not: each sees the lobby with the actions open to them.
  const auto lobby = [](bool host, bool joined, std::string_view actions) {
    return fmt::format(
        R"({{"id":"<G>","group":"<GROUP>","phase":"lobby","mode":"typed","version":2,"category":"Animals",)"
        R"("revision":2,"host":"<A>","isHost":{},"members":["<A>","<B>","<C>"],"accepted":["<A>","<B>"],)"
        R"("joined":{},"role":"","word":"","turn":null,"myTurn":false,"clues":[],"voters":[],"voted":false,)"
        R"("counts":{{}},"suspect":"","winner":"","won":false,"revealedSpy":"","revealedWord":"","waiting":false,)"
        R"("actions":{},"silent":false}})",
        host, joined, actions);
  };
  EXPECT_EQ(view_of(*a_, "imposter", id), lobby(true, true, R"(["cancel"])"));
  EXPECT_EQ(view_of(*b_, "imposter", id), lobby(false, true, R"(["leave"])"));
  EXPECT_EQ(view_of(*c_, "imposter", id), lobby(false, false, R"(["join","leave"])"));
}

}  // namespace
}  // namespace korvane::app
