// Payloads that change a chat without a message of their own (reactions, edits, timers, leaves),
// arriving again: a relay replaying a frame it passed on, before and after the receiver restarts,
// an older edit, reaction or timer that took the long way round, and a reaction that comes after
// its message was deleted for everyone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

// A reaction: U+2764.
constexpr char kHeart[] = "\xE2\x9D\xA4";

class Replay : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    std::tie(a_, b_) = open_ada_and_bo();
  }

  std::string send_text(Desk& from, const Desk& to, std::string text) {
    run(send_message(*from, to.id(), "text", std::move(text), std::nullopt));
    return messages(from, to.id()).back().id;
  }

  // What a payload of these kinds could change on a desk: every message's kind, body, reactions
  // and edit mark, every row's timer, every group.
  std::string chat_state(Desk& desk) {
    std::string out;
    auto db = lock_db(*desk);
    for (const char* sql : {"SELECT id || '|' || kind || '|' || body || '|' || reactions || '|' || edited "
                            "FROM messages ORDER BY id",
                            "SELECT id || '|' || timer FROM peers ORDER BY id",
                            "SELECT id || '|' || admin || '|' || members || '|' || ver || '|' || active "
                            "FROM groups ORDER BY id"}) {
      auto stmt = prepare(db.db(), sql);
      if (!stmt) return "unreadable";
      while (step(stmt->get()).value_or(Step::kDone) == Step::kRow) {
        out += column_text(stmt->get(), sqlite3_column_name(stmt->get(), 0), 0).value_or("?");
        out += '\n';
      }
    }
    return out;
  }

  // The desk stopped and started again on its folder.
  void restart(std::unique_ptr<Desk>& desk) {
    const std::string name = desk->name;
    auto folder = std::move(desk->folder);
    desk.reset();
    desk = open_desk(name, std::move(folder));
  }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
};

enum class Row { kReaction, kReactionTakenBack, kOlderReaction, kReactionOnDeleted, kOlderEdit, kOlderTimer, kLeave };
struct ReplayCase {
  std::string name{};
  Row row = Row::kReaction;
};

// So that a failing case reads as its name rather than as bytes.
void PrintTo(const ReplayCase& c, std::ostream* out) { *out << c.name; }

class ReplayChangesNothing : public Replay, public testing::WithParamInterface<ReplayCase> {
 protected:
  // What a relay kept: an envelope from `from` to `receiver`, which it hands over again.
  struct Kept {
    std::string envelope{};
    std::unique_ptr<Desk>* from = nullptr;
    std::unique_ptr<Desk>* receiver = nullptr;
  };

  Kept arrange(Row row) {
    switch (row) {
      case Row::kReaction: {
        // B's reaction to A's text: applied again, it would toggle the reaction off.
        const std::string id = send_text(*a_, *b_, "hi");
        run(react(*b_, id, kThumbsUp));
        EXPECT_EQ(message(*a_, id)->reactions.at(b_->id()), kThumbsUp);
        return {envelopes(*b_, *a_, "react").at(0), &b_, &a_};
      }
      case Row::kReactionTakenBack: {
        // A's reaction taken back: applied again, it would put the reaction back.
        const std::string id = send_text(*b_, *a_, "hi");
        run(react(*a_, id, kThumbsUp));
        run(react(*a_, id, kThumbsUp));
        EXPECT_TRUE(message(*b_, id)->reactions.empty());
        return {envelopes(*a_, *b_, "react").at(1), &a_, &b_};
      }
      case Row::kOlderReaction: {
        // B's thumbs-up, lost on the way, then B's heart: the thumbs-up coming last would replace
        // the newer heart.
        const std::string id = send_text(*a_, *b_, "hi");
        mesh_->script(b_->app->own_id, a_->app->own_id, PairScript{.route = Route::kDropped});
        run(react(*b_, id, kThumbsUp));
        mesh_->script(b_->app->own_id, a_->app->own_id, PairScript{.route = Route::kRouted});
        advance_ms(1);
        run(react(*b_, id, kHeart));
        EXPECT_EQ(message(*a_, id)->reactions.at(b_->id()), kHeart);
        return {envelopes(*b_, *a_, "react").at(0), &b_, &a_};
      }
      case Row::kReactionOnDeleted: {
        // A's reaction to its own text, lost on the way, then the text deleted for everyone: the
        // deleted row would take the reaction and the page would draw it.
        const std::string id = send_text(*a_, *b_, "hi");
        mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kDropped});
        run(react(*a_, id, kThumbsUp));
        mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kRouted});
        advance_ms(1);
        run(delete_message(*a_, id, true));
        EXPECT_EQ(message(*b_, id)->kind, "deleted");
        return {envelopes(*a_, *b_, "react").at(0), &a_, &b_};
      }
      case Row::kOlderEdit: {
        // A's first edit, after its second: applied again, the text would read "v2" again.
        const std::string id = send_text(*a_, *b_, "v1");
        run(edit(*a_, id, "v2"));
        advance_ms(1);
        run(edit(*a_, id, "v3"));
        EXPECT_EQ(message(*b_, id)->body, "v3");
        return {envelopes(*a_, *b_, "edit").at(0), &a_, &b_};
      }
      case Row::kOlderTimer: {
        // A's hour-long timer, after A turned it off: applied again, the timer would be on again.
        run(set_timer(*a_, b_->id(), 3600));
        advance_ms(1);
        run(set_timer(*a_, b_->id(), 0));
        EXPECT_EQ(peer(*b_, a_->id())->timer, 0);
        return {envelopes(*a_, *b_, "timer").at(0), &a_, &b_};
      }
      case Row::kLeave: {
        // B's leave, after the admin added B back: applied again, it would take B out again.
        std::string group;
        const std::string name = "Trip";
        const std::vector<std::string> members = {b_->id()};
        run([&]() -> asio::awaitable<void> {
          group = (co_await create_group(*a_, name, std::string(), members)).value_or("");
        }());
        advance_ms(1);
        const std::string bye = envelope(*b_, *a_, new_payload("gl", group.substr(2), "", std::nullopt, now_ms(*b_)));
        deliver_raw(*b_, *a_, bye);
        EXPECT_EQ(group_members(*a_, group), std::vector<std::string>{a_->id()});
        run([&]() -> asio::awaitable<void> { (void)co_await add_to_group(*a_, group, members); }());
        EXPECT_EQ(group_members(*a_, group), (std::vector<std::string>{a_->id(), b_->id()}));
        return {bye, &b_, &a_};
      }
    }
    return {};
  }

  std::vector<std::string> group_members(Desk& desk, std::string_view id) {
    auto db = lock_db(*desk);
    auto group = get_group(db.db(), id);
    return group ? group->members : std::vector<std::string>();
  }
  std::size_t requests_from(const Desk& desk) {
    std::size_t count = 0;
    for (const MeshRequest& request : mesh_->requests()) count += request.from == desk.app->own_id ? 1 : 0;
    return count;
  }
};

TEST_P(ReplayChangesNothing, BeforeAndAfterARestart) {
  const Kept kept = arrange(GetParam().row);
  ASSERT_FALSE(kept.envelope.empty());
  std::unique_ptr<Desk>& receiver = *kept.receiver;
  const std::string before = chat_state(*receiver);
  // A leave taken again would also send the group's next record.
  const std::size_t said = requests_from(*receiver);

  deliver_raw(**kept.from, *receiver, kept.envelope);
  EXPECT_EQ(chat_state(*receiver), before);
  EXPECT_EQ(requests_from(*receiver), said);

  restart(receiver);
  see(*receiver, {kept.from->get()});
  const std::size_t said_after_restart = requests_from(*receiver);
  deliver_raw(**kept.from, *receiver, kept.envelope);
  EXPECT_EQ(chat_state(*receiver), before);
  EXPECT_EQ(requests_from(*receiver), said_after_restart);
}

// Not a replay: two edits (and two timers) of which the older one arrives last, say through a
// relay that held it while the newer one went straight.
TEST_F(Replay, AnOlderEditOrTimerArrivingLastChangesNothing) {
  const std::string id = send_text(*a_, *b_, "v1");
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kDropped});
  run(edit(*a_, id, "v2"));
  run(set_timer(*a_, b_->id(), 300));
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kRouted});
  advance_ms(1);
  run(edit(*a_, id, "v3"));
  run(set_timer(*a_, b_->id(), 3600));
  ASSERT_EQ(message(*b_, id)->body, "v3");
  ASSERT_EQ(peer(*b_, a_->id())->timer, 3600);

  deliver_raw(*a_, *b_, envelopes(*a_, *b_, "edit").at(0));
  deliver_raw(*a_, *b_, envelopes(*a_, *b_, "timer").at(0));
  EXPECT_EQ(message(*b_, id)->body, "v3");
  EXPECT_EQ(peer(*b_, a_->id())->timer, 3600);
  EXPECT_EQ(messages(*b_, a_->id()).back().body, "Ada set messages to disappear after 1 hour");
}

// A later edit arriving after an earlier one is applied as always.
TEST_F(Replay, EditsInOrderAllApply) {
  const std::string id = send_text(*a_, *b_, "v1");
  for (const char* text : {"v2", "v3", "v4"}) {
    advance_ms(1);
    run(edit(*a_, id, text));
    EXPECT_EQ(message(*b_, id)->body, text);
  }
}

// A file from before deleted messages refused reactions may hold a deleted row with one: the page
// is shown none.
TEST_F(Replay, ADeletedMessageShowsNoReaction) {
  const std::string id = send_text(*a_, *b_, "hi");
  {
    auto db = lock_db(*b_);
    auto stmt = prepare(db.db(), "UPDATE messages SET kind='deleted', body='', reactions=?2 WHERE id=?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(bind_text(stmt->get(), 1, id));
    ASSERT_TRUE(bind_text(stmt->get(), 2, "{\"" + a_->id() + "\":\"x\"}"));
    ASSERT_TRUE(korvane::app::run(stmt->get()));
  }
  ASSERT_EQ(message(*b_, id)->reactions.size(), 1U);
  const Json view = chat_view(*b_, a_->id());
  ASSERT_EQ(view["messages"].size(), 1U);
  EXPECT_EQ(view["messages"][0]["kind"], "deleted");
  EXPECT_EQ(view["messages"][0]["reactions"], Json::object());
}

TEST_F(Replay, TheSweepForgetsAppliedPayloadsAfterTheirKeepTime) {
  const std::string id = send_text(*a_, *b_, "hi");
  run(react(*b_, id, kThumbsUp));
  auto notes = [&] {
    auto db = lock_db(*a_);
    auto stmt = prepare(db.db(), "SELECT COUNT(*) FROM applied_payloads");
    return stmt && step(stmt->get()).value_or(Step::kDone) == Step::kRow ? sqlite3_column_int64(stmt->get(), 0) : -1;
  };
  EXPECT_EQ(notes(), 1);
  advance_ms(kAppliedPayloadKeepMs);
  run(sweep(*a_->app));
  EXPECT_EQ(notes(), 1);
  advance_ms(1);
  run(sweep(*a_->app));
  EXPECT_EQ(notes(), 0);
}

// The builds before this one, which a data folder may have gone to and come back from: neither
// keeps newest_applied; the one before the edit order keeps no edit or reaction times either.
enum class OlderBuild { kBeforeThisVersion, kBeforeTheEditOrder };
struct RoundTrip {
  std::string name{};
  OlderBuild build = OlderBuild::kBeforeThisVersion;
};
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.name; }

class RoundTripThroughAnOlderBuild : public Replay, public testing::WithParamInterface<RoundTrip> {
 protected:
  // The desk closed as the app closes it (its notes sealed); its folder.
  std::unique_ptr<TempDir> close(std::unique_ptr<Desk>& desk) {
    {
      auto db = lock_db(*desk);
      EXPECT_TRUE(seal_database(db.db()));
    }
    auto folder = std::move(desk->folder);
    desk.reset();
    return folder;
  }

  // What the older build writes as it applies `payload` from `sender`: the change and its note,
  // in SQL, as that build does.
  void apply_as_older_build(sqlite3* db, OlderBuild build, const std::string& sender, const Json& payload,
                            const std::string& message_id, const std::string& text) {
    const std::string kind = json_str(payload, "k");
    const std::string key = applied_payload_key(payload);
    const std::int64_t sent = read_payload_time(payload);
    const bool ordered = build == OlderBuild::kBeforeThisVersion;
    std::string sql;
    std::string target = message_id;
    if (kind == "timer") {
      target = sender;
      sql = fmt::format("UPDATE peers SET timer={} WHERE id='{}';", read_timer_seconds(payload), sender);
    } else if (kind == "edit") {
      sql = ordered ? fmt::format(
                          "UPDATE messages SET body='{}', edited=1, edit_sent={} WHERE id='{}' AND kind IN "
                          "('text','room') AND edit_sent<={};",
                          text, sent, message_id, sent)
                    : fmt::format("UPDATE messages SET body='{}', edited=1 WHERE id='{}' AND kind IN ('text','room');",
                                  text, message_id);
    } else {
      sql = fmt::format("UPDATE messages SET reactions='{{\"{}\":\"{}\"}}' WHERE id='{}';", sender, text, message_id);
      if (ordered) {
        sql += fmt::format("UPDATE messages SET reaction_sent='{{\"{}\":[{},\"{}\"]}}' WHERE id='{}';", sender, sent,
                           key, message_id);
      }
    }
    sql += fmt::format(
        "INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) VALUES('{}','{}','{}','{}',{},{});", sender,
        key, kind, target, sent, now_ms(*a_));
    ASSERT_TRUE(exec_batch(db, sql.c_str())) << sql;
  }
};

// Bo's folder goes from this build to an older one and back. Meanwhile Ada set a 5-minute timer
// and turned it off, edited her text to "v2" and then "v3", and reacted with a thumbs-up and then
// a heart; the older build got the second of each (the first took the long way round). Back on
// this build, once Ada's later traffic has trimmed her notes, the first of each arrives: none of
// them applies.
TEST_P(RoundTripThroughAnOlderBuild, KeepsTheNewestTimerEditAndReaction) {
  const std::string ada = a_->id();
  const std::string id = send_text(*a_, *b_, "v1");
  run(set_timer(*a_, b_->id(), 3600));
  ASSERT_EQ(peer(*b_, ada)->timer, 3600);

  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kDropped});
  const std::string bo = b_->id();
  for (const std::function<void()>& step :
       std::vector<std::function<void()>>{[&] { run(set_timer(*a_, bo, 300)); }, [&] { run(edit(*a_, id, "v2")); },
                                          [&] { run(react(*a_, id, kThumbsUp)); }, [&] { run(set_timer(*a_, bo, 0)); },
                                          [&] { run(edit(*a_, id, "v3")); }, [&] { run(react(*a_, id, kHeart)); }}) {
    advance_ms(1);
    step();
  }
  const std::vector<Json> timers = payloads_of_kind(*a_, *b_, "timer");
  const std::vector<Json> edits = payloads_of_kind(*a_, *b_, "edit");
  const std::vector<Json> reactions = payloads_of_kind(*a_, *b_, "react");
  ASSERT_EQ(timers.size(), 3U);
  ASSERT_EQ(edits.size(), 2U);
  ASSERT_EQ(reactions.size(), 2U);
  const std::string late_timer = envelopes(*a_, *b_, "timer").at(1);
  const std::string late_edit = envelopes(*a_, *b_, "edit").at(0);
  const std::string late_reaction = envelopes(*a_, *b_, "react").at(0);

  std::unique_ptr<TempDir> folder = close(b_);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((folder->path() / kDatabaseFileName).c_str(), &raw), SQLITE_OK);
    Db older(raw);
    apply_as_older_build(older.get(), GetParam().build, ada, timers.at(1), id, "");
    apply_as_older_build(older.get(), GetParam().build, ada, timers.at(2), id, "");
    apply_as_older_build(older.get(), GetParam().build, ada, edits.at(1), id, "v3");
    apply_as_older_build(older.get(), GetParam().build, ada, reactions.at(1), id, kHeart);
  }
  b_ = open_desk("Bo", std::move(folder));
  b_->app->note_budgets.applied.per_sender = 1;
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kRouted});
  see(*a_, {b_.get()});
  see(*b_, {a_.get()});
  const std::string later = send_text(*a_, *b_, "later");
  advance_ms(1);
  run(edit(*a_, later, "later, edited"));
  ASSERT_EQ(message(*b_, later)->body, "later, edited");
  ASSERT_EQ(peer(*b_, ada)->timer, 0);
  ASSERT_EQ(message(*b_, id)->body, "v3");
  {
    auto db = lock_db(*b_);
    auto stmt = prepare(db.db(), "SELECT count(*) FROM applied_payloads WHERE kind IN ('timer','react') OR id=?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(bind_text(stmt->get(), 1, applied_payload_key(edits.at(1))));
    ASSERT_EQ(step(stmt->get()).value_or(Step::kDone), Step::kRow);
    ASSERT_EQ(sqlite3_column_int64(stmt->get(), 0), 0) << "the notes of the older build's changes are trimmed";
  }

  deliver_raw(*a_, *b_, late_timer);
  deliver_raw(*a_, *b_, late_edit);
  deliver_raw(*a_, *b_, late_reaction);
  EXPECT_EQ(peer(*b_, ada)->timer, 0);
  EXPECT_EQ(message(*b_, id)->body, "v3");
  EXPECT_EQ(message(*b_, id)->reactions, (std::map<std::string, std::string>{{ada, kHeart}}));
}

INSTANTIATE_TEST_SUITE_P(Table, RoundTripThroughAnOlderBuild,
                         testing::Values(RoundTrip{"TheBuildBeforeThisVersion", OlderBuild::kBeforeThisVersion},
                                         RoundTrip{"TheBuildBeforeTheEditOrder", OlderBuild::kBeforeTheEditOrder}),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Table, ReplayChangesNothing,
                         testing::Values(ReplayCase{"Reaction", Row::kReaction},
                                         ReplayCase{"ReactionTakenBack", Row::kReactionTakenBack},
                                         ReplayCase{"OlderReaction", Row::kOlderReaction},
                                         ReplayCase{"ReactionOnDeleted", Row::kReactionOnDeleted},
                                         ReplayCase{"OlderEdit", Row::kOlderEdit},
                                         ReplayCase{"OlderTimer", Row::kOlderTimer}, ReplayCase{"Leave", Row::kLeave}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::app::testing_support
