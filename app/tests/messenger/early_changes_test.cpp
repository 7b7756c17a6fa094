// Changes that come before the message they act on (a reaction from another group member, an edit
// that overtook its text) are applied when the message comes; deletes from peers other than a
// message's author neither stand for it nor undo what the user removed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "korvane/app/messenger/group_record.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "korvane/core/random.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

class EarlyChanges : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    std::tie(a_, b_) = open_ada_and_bo();
    c_ = open_desk("Cy");
    exchange_cards(*a_, *c_);
    exchange_cards(*b_, *c_);
    see(*a_, {b_.get(), c_.get()});
    see(*b_, {a_.get(), c_.get()});
    see(*c_, {a_.get(), b_.get()});
  }

  // The sealed envelopes of one kind that `from` handed the mesh for `to`, oldest first.
  std::vector<std::string> envelopes(const Desk& from, const Desk& to, std::string_view kind) {
    std::vector<std::string> out;
    for (auto& [request, payload] : opened_requests(from, to)) {
      if (json_str(payload, "k") == kind) out.emplace_back(as_text(request.payload));
    }
    return out;
  }

  // A group of Ada, Bo and Cy that `admin` (Ada unless given) made.
  std::string group_of_three(Desk* admin = nullptr) {
    Desk& maker = admin ? *admin : *a_;
    std::string group;
    std::vector<std::string> members;
    for (const Desk* desk : {a_.get(), b_.get(), c_.get()}) {
      if (desk != &maker) members.push_back(desk->id());
    }
    run([&]() -> asio::awaitable<void> {
      group = (co_await create_group(maker, "Trip", std::string(), members)).value_or("");
    }());
    EXPECT_FALSE(group.empty());
    return group;
  }

  void restart(std::unique_ptr<Desk>& desk) {
    const std::string name = desk->name;
    auto folder = std::move(desk->folder);
    desk.reset();
    desk = open_desk(name, std::move(folder));
  }

  // Runs one payload from `sender` through `to`'s inbound road, as if it had come sealed.
  void arrive(Desk& to, const std::string& sender, Payload payload) {
    std::optional<PeerRow> row = peer(to, sender);
    ASSERT_TRUE(row);
    run(handle_app_message(to, std::move(*row), std::move(payload)));
  }

  bool get_group_member(Desk& desk, const std::string& group, const std::string& member) {
    auto db = lock_db(*desk);
    const std::optional<GroupRow> row = get_group(db.db(), group);
    return row && row->active && std::find(row->members.begin(), row->members.end(), member) != row->members.end();
  }

  std::int64_t count(Desk& desk, const std::string& sql) {
    auto db = lock_db(*desk);
    auto stmt = prepare(db.db(), sql);
    return stmt && step(stmt->get()).value_or(Step::kDone) == Step::kRow ? sqlite3_column_int64(stmt->get(), 0) : -1;
  }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
  std::unique_ptr<Desk> c_;
};

enum class Early { kMemberReaction, kAuthorReaction, kAuthorEdit };
struct EarlyCase {
  Early change = Early::kMemberReaction;
  bool group = true;
};
std::string early_name(const EarlyCase& c) {
  const char* change[] = {"MemberReaction", "AuthorReaction", "AuthorEdit"};
  return std::string(change[static_cast<int>(c.change)]) + (c.group ? "InGroup" : "OneToOne");
}
void PrintTo(const EarlyCase& c, std::ostream* out) { *out << early_name(c); }

class ChangeBeforeItsText : public EarlyChanges, public testing::WithParamInterface<EarlyCase> {};

// Three desktops, and Ada's text lost on its way to Cy: the change reaches Cy first (from Bo,
// or Ada's own change overtaking her text), is kept through a restart, and is applied once when
// the text comes; the text still notifies once.
TEST_P(ChangeBeforeItsText, IsAppliedWhenTheTextComes) {
  const EarlyCase& c = GetParam();
  const std::string convo = c.group ? group_of_three() : c_->id();
  mesh_->script(a_->app->own_id, c_->app->own_id, PairScript{.route = Route::kDropped});
  run(send_message(*a_, convo, "text", "v1", std::nullopt));
  const std::string id = messages(*a_, convo).back().id;
  const std::string text = envelopes(*a_, *c_, "text").at(0);
  ASSERT_FALSE(message(*c_, id));

  std::string reactor = a_->id();
  std::string change;
  switch (c.change) {
    case Early::kMemberReaction:
      ASSERT_TRUE(message(*b_, id)) << "Bo holds the text";
      reactor = b_->id();
      run(react(*b_, id, kThumbsUp));
      change = envelopes(*b_, *c_, "react").at(0);
      break;
    case Early::kAuthorReaction:
      run(react(*a_, id, kThumbsUp));
      change = envelopes(*a_, *c_, "react").at(0);
      deliver_raw(*a_, *c_, change);
      break;
    case Early::kAuthorEdit:
      run(edit(*a_, id, "v2"));
      change = envelopes(*a_, *c_, "edit").at(0);
      deliver_raw(*a_, *c_, change);
      break;
  }
  ASSERT_FALSE(message(*c_, id));
  ASSERT_EQ(count(*c_, "SELECT COUNT(*) FROM early_changes"), 1);
  restart(c_);
  see(*c_, {a_.get(), b_.get()});
  const std::size_t notices = c_->notifier->notices().size();

  deliver_raw(*a_, *c_, text);
  for (int round = 0; round < 2; ++round) {  // the change arriving again changes nothing
    std::optional<MessageRow> there = message(*c_, id);
    ASSERT_TRUE(there) << round;
    if (c.change == Early::kAuthorEdit) {
      EXPECT_EQ(there->body, "v2") << round;
      EXPECT_TRUE(there->edited) << round;
    } else {
      EXPECT_EQ(there->body, "v1") << round;
      EXPECT_EQ(there->reactions, (std::map<std::string, std::string>{{reactor, kThumbsUp}})) << round;
    }
    deliver_raw(c.change == Early::kMemberReaction ? *b_ : *a_, *c_, change);
  }
  EXPECT_EQ(c_->notifier->notices().size(), notices + 1);
  EXPECT_EQ(count(*c_, "SELECT COUNT(*) FROM early_changes"), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ChangeBeforeItsText,
                         testing::Values(EarlyCase{Early::kMemberReaction, true}, EarlyCase{Early::kAuthorEdit, true},
                                         EarlyCase{Early::kAuthorReaction, false},
                                         EarlyCase{Early::kAuthorEdit, false}),
                         [](const auto& info) { return early_name(info.param); });

// A change from someone who may not make it is kept, but not applied when the message comes: an
// edit by another member, a reaction from someone blocked since.
TEST_F(EarlyChanges, AKeptChangeIsJudgedAsItWouldHaveBeen) {
  const std::string group = group_of_three();
  mesh_->script(a_->app->own_id, c_->app->own_id, PairScript{.route = Route::kDropped});
  run(send_message(*a_, group, "text", "v1", std::nullopt));
  const std::string id = messages(*a_, group).back().id;
  Payload foreign_edit = payloads_of_kind(*a_, *c_, "text").at(0);
  foreign_edit["k"] = "edit";
  foreign_edit["r"] = id;
  foreign_edit["b"] = "not yours";
  foreign_edit.erase("i");
  arrive(*c_, b_->id(), foreign_edit);
  run(react(*b_, id, kThumbsUp));
  ASSERT_EQ(count(*c_, "SELECT COUNT(*) FROM early_changes"), 2);
  set_field(*c_, b_->id(), "blocked", 1);

  deliver_raw(*a_, *c_, envelopes(*a_, *c_, "text").at(0));
  std::optional<MessageRow> there = message(*c_, id);
  ASSERT_TRUE(there);
  EXPECT_EQ(there->body, "v1");
  EXPECT_FALSE(there->edited);
  EXPECT_TRUE(there->reactions.empty());
}

// Ada's edit comes before her text. When the text comes, the store refuses the edit's change (the
// statement fails, as a damaged page or a full disk makes it fail) while the kept edit could still be
// removed: it stays kept, since it goes only with its change, and the text's repeat applies it.
TEST_F(EarlyChanges, AKeptChangeWhoseApplyFailsStaysKeptForTheTextsRepeat) {
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kDropped});
  run(send_message(*a_, b_->id(), "text", "v1", std::nullopt));
  const std::string id = messages(*a_, b_->id()).back().id;
  const std::string text = envelopes(*a_, *b_, "text").at(0);
  arrive(*b_, a_->id(), new_payload("edit", "v2", id, std::nullopt, now_ms(*a_)));
  ASSERT_EQ(count(*b_, "SELECT COUNT(*) FROM early_changes"), 1);
  auto refuse_edits = [&](const char* sql) {
    auto db = lock_db(*b_);
    ASSERT_TRUE(exec_batch(db.db(), sql));
  };
  refuse_edits(
      "CREATE TEMP TRIGGER refuse_edit BEFORE UPDATE OF body ON messages WHEN NEW.body='v2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  deliver_raw(*a_, *b_, text);
  ASSERT_TRUE(message(*b_, id));
  EXPECT_EQ(message(*b_, id)->body, "v1");
  EXPECT_EQ(count(*b_, "SELECT COUNT(*) FROM early_changes"), 1);

  refuse_edits("DROP TRIGGER refuse_edit;");
  deliver_raw(*a_, *b_, text);
  EXPECT_EQ(message(*b_, id)->body, "v2");
  EXPECT_EQ(count(*b_, "SELECT COUNT(*) FROM early_changes"), 0);
}

// Ada's edit comes before her text; Bo's text under the same id comes first. The edit, which is
// not for Bo's text, stays kept, with the time it was first kept: a week after that it is gone,
// whatever texts came under its id meanwhile.
TEST_F(EarlyChanges, AKeptChangeKeepsItsFirstTimeWhenAnotherSendersTextHasItsId) {
  mesh_->script(a_->app->own_id, c_->app->own_id, PairScript{.route = Route::kDropped});
  run(send_message(*a_, c_->id(), "text", "v1", std::nullopt));
  const std::string id = messages(*a_, c_->id()).back().id;
  mesh_->script(a_->app->own_id, c_->app->own_id, PairScript{.route = Route::kRouted});
  run(edit(*a_, id, "v2"));
  const std::string noted = "SELECT noted FROM early_changes WHERE sender='" + a_->id() + "'";
  const std::int64_t first = count(*c_, noted);
  ASSERT_EQ(first, now_ms(*c_));

  advance_ms(86'400'000);
  arrive(*c_, b_->id(), new_payload("text", "Bo's own", "", id, now_ms(*b_)));
  ASSERT_EQ(message(*c_, id)->sender, b_->id());
  EXPECT_EQ(count(*c_, noted), first);

  advance_ms(kRemovedMessageKeepMs - 86'400'000 + 1);
  run(sweep(*c_->app));
  EXPECT_EQ(count(*c_, "SELECT count(*) FROM early_changes"), 0);
}

// A stranger (a card, never accepted nor written to) sends deletes for made-up ids as fast as a
// phone can, then the sweep runs: the text the user deleted here stays deleted when a copy comes,
// and the stranger's notes stay within their cap. The stranger's delete naming Ada's message
// changes nothing of it either.
TEST_F(EarlyChanges, AStrangersFloodOfDeletesLeavesTheUsersRemovalInPlace) {
  // Above the cap per sender many times over; the store's own test floods with 200,100.
  constexpr int kFlood = 5'000;
  auto eve = open_desk("Eve");
  give_card(*eve, *b_);
  settle();
  ASSERT_TRUE(peer(*b_, eve->id()));
  ASSERT_FALSE(peer(*b_, eve->id())->accepted);

  run(send_message(*a_, b_->id(), "text", "private", std::nullopt));
  const std::string id = messages(*a_, b_->id()).back().id;
  const std::string copy = envelopes(*a_, *b_, "text").at(0);
  run(delete_message(*b_, id, false));
  ASSERT_FALSE(message(*b_, id));

  arrive(*b_, eve->id(), new_payload("del", "", id, std::nullopt, now_ms(*eve)));
  for (int i = 0; i < kFlood; ++i) {
    arrive(*b_, eve->id(), new_payload("del", "", "fake" + std::to_string(i), std::nullopt, now_ms(*eve)));
    if (i % 2000 == 0) advance_ms(1000);
  }
  EXPECT_LE(count(*b_, "SELECT COUNT(*) FROM removed_messages WHERE sender='" + eve->id() + "'"), kEarlyNotesPerSender);
  advance_ms(86'400'000);
  run(sweep(*b_->app));

  const std::size_t notices = b_->notifier->notices().size();
  deliver_raw(*a_, *b_, copy);
  EXPECT_FALSE(message(*b_, id));
  EXPECT_EQ(b_->notifier->notices().size(), notices);
}

// The author's delete counts whoever else sent a delete for the same id first: the carried text
// then comes as deleted and does not notify.
TEST_F(EarlyChanges, TheAuthorsDeleteWinsOverAnotherPersons) {
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kDropped});
  run(send_message(*a_, b_->id(), "text", "carried", std::nullopt));
  const std::string id = messages(*a_, b_->id()).back().id;
  const std::string text = envelopes(*a_, *b_, "text").at(0);
  run(delete_message(*a_, id, true));
  const std::string del = envelopes(*a_, *b_, "del").at(0);

  arrive(*b_, c_->id(), new_payload("del", "", id, std::nullopt, now_ms(*c_)));
  deliver_raw(*a_, *b_, del);
  const std::size_t notices = b_->notifier->notices().size();
  deliver_raw(*a_, *b_, text);
  std::optional<MessageRow> stored = message(*b_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, "deleted");
  EXPECT_EQ(stored->body, "");
  EXPECT_EQ(b_->notifier->notices().size(), notices);
}

// A removal stands for its sender's message: another person's text that bears the same id is
// stored, shown, notified and acknowledged on its own, and another person's delete of it counts
// for nothing.
TEST_F(EarlyChanges, AnotherSendersTextWithARemovedIdIsStoredAndShown) {
  run(send_message(*a_, b_->id(), "text", "from Ada", std::nullopt));
  const std::string id = messages(*a_, b_->id()).back().id;
  Payload same_id = payloads_of_kind(*a_, *b_, "text").at(0);
  run(delete_message(*b_, id, false));
  ASSERT_FALSE(message(*b_, id));

  same_id["b"] = "from Cy";
  const std::size_t notices = b_->notifier->notices().size();
  const std::size_t acks = payloads_of_kind(*b_, *c_, "ack").size();
  deliver_raw(*c_, *b_, envelope(*c_, *b_, same_id));
  std::optional<MessageRow> stored = message(*b_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sender, c_->id());
  EXPECT_EQ(stored->convo, c_->id());
  EXPECT_EQ(stored->body, "from Cy");
  EXPECT_EQ(stored->kind, "text");
  EXPECT_EQ(b_->notifier->notices().size(), notices + 1);
  EXPECT_EQ(payloads_of_kind(*b_, *c_, "ack").size(), acks + 1);
}

// What makes Ada a contact of Cy's: Cy accepted her, or she is a member of a group Cy made, or Bo
// (whom Cy accepted) added Cy to.
enum class Contact { kAccepted, kInAGroupCyMade, kInAGroupAnAcceptedPersonMade };
enum class Theirs {
  kNone,
  kGroups,                // the strangers first put Cy into groups of their own
  kLongGroupsCyWritesIn,  // groups whose records list 46 people, and Cy writes a line in each
};
struct FloodCase {
  Contact contact = Contact::kAccepted;
  Theirs theirs = Theirs::kNone;
};
std::string flood_name(const FloodCase& c) {
  const char* names[] = {"Accepted", "InAGroupCyMade", "InAGroupAnAcceptedPersonMade"};
  const char* theirs[] = {"", "AmongStrangersGroups", "AmongLongStrangersGroupsCyWritesIn"};
  return std::string(names[static_cast<int>(c.contact)]) + theirs[static_cast<int>(c.theirs)];
}
void PrintTo(const FloodCase& c, std::ostream* out) { *out << flood_name(c); }

class StrangersFlood : public EarlyChanges, public testing::WithParamInterface<FloodCase> {
 protected:
  // The strangers' notes in `table`, and the most any one of them has.
  std::pair<std::int64_t, std::int64_t> strangers_notes(const std::string& table, const std::string& where) {
    const std::string others = " WHERE sender IN (SELECT id FROM peers WHERE name='Stranger')" + where;
    return {count(*c_, "SELECT count(*) FROM " + table + others),
            count(*c_, "SELECT coalesce(max(n), 0) FROM (SELECT count(*) AS n FROM " + table + others +
                           " GROUP BY sender)")};
  }

  // A group record from `admin`, one of `strangers`, listing Cy and them all.
  Payload strangers_group(const std::vector<core::Identity>& strangers, std::size_t admin, int group) {
    GroupRecord record{.group = fmt::format("5e{:014x}", group),
                       .name = "Ours",
                       .admin = core::peer_id_text(strangers[admin].peer_id),
                       .version = 1,
                       .members = {GroupMember{.id = c_->id()}}};
    for (const core::Identity& stranger : strangers) {
      record.members.push_back(
          GroupMember{.id = core::peer_id_text(stranger.peer_id),
                      .x25519 = Bytes(stranger.x25519_public.begin(), stranger.x25519_public.end()),
                      .spki = stranger.spki,
                      .name = "Stranger",
                      .emoji = "s"});
    }
    return new_payload("gu", group_record_to_json(record), "", std::nullopt, now_ms(*c_));
  }
};

// Cy, with the budgets for notes lowered to a few per sender and a few dozen in all, holds notes
// of Ada's (an accepted person, or a member of a group Cy made, or was added to by Bo, whom Cy
// accepted): the payloads of hers applied,
// a reaction and an edit that came before their text, a delete that came before its text. Then
// many strangers, each a key pair and nothing more, leave as many notes as they can (after putting
// Cy into groups of their own, which makes none of them a contact, nor does Cy writing in them;
// such a group keeps 32 of the 46 people its record lists), and the sweep runs: Ada's
// notes are all there, the strangers' keep to their budgets, a replayed older edit and a replayed
// reaction change nothing, and Ada's texts come as her changes left them. Once every note of an
// applied payload has aged out, the replays still change nothing.
TEST_P(StrangersFlood, NeverDisplacesAContactsNotes) {
  constexpr NoteBudget kBudget{.per_sender = 3, .strangers = 8, .in_all = 16};
  const int strangers_count = GetParam().theirs == Theirs::kLongGroupsCyWritesIn ? 45 : 12;
  constexpr int kNotesEach = 5;  // of each kind, above the cap per sender
  c_->app->note_budgets = NoteBudgets{.applied = kBudget, .early_deletes = kBudget, .early_changes = kBudget};
  std::string convo = c_->id();
  switch (GetParam().contact) {
    case Contact::kAccepted:
      set_field(*c_, a_->id(), "accepted", 1);
      break;
    case Contact::kInAGroupCyMade:
      convo = group_of_three(c_.get());
      break;
    case Contact::kInAGroupAnAcceptedPersonMade:
      set_field(*c_, b_->id(), "accepted", 1);
      convo = group_of_three(b_.get());
      break;
  }
  ASSERT_FALSE(convo.empty());
  if (GetParam().contact != Contact::kAccepted) set_field(*c_, a_->id(), "accepted", 0);
  auto send_text = [&](std::string text) {
    run(send_message(*a_, convo, "text", std::move(text), std::nullopt));
    return messages(*a_, convo).back().id;
  };

  // Applied here: a text, two edits and a reaction.
  const std::string applied = send_text("v1");
  run(edit(*a_, applied, "v2"));
  advance_ms(1);
  run(edit(*a_, applied, "v3"));
  run(react(*a_, applied, kThumbsUp));
  ASSERT_EQ(message(*c_, applied)->body, "v3");
  const std::string older_edit = envelopes(*a_, *c_, "edit").at(0);
  const std::string reaction = envelopes(*a_, *c_, "react").at(0);
  // Lost on the way to Cy: a text whose reaction and edit come first, and one whose delete does.
  mesh_->script(a_->app->own_id, c_->app->own_id, PairScript{.route = Route::kDropped});
  const std::string changed = send_text("w1");
  run(react(*a_, changed, kThumbsUp));
  run(edit(*a_, changed, "w2"));
  const std::string deleted = send_text("x1");
  run(delete_message(*a_, deleted, true));
  const std::vector<std::string> texts = envelopes(*a_, *c_, "text");
  deliver_raw(*a_, *c_, envelopes(*a_, *c_, "react").at(1));
  deliver_raw(*a_, *c_, envelopes(*a_, *c_, "edit").at(2));
  deliver_raw(*a_, *c_, envelopes(*a_, *c_, "del").at(0));
  auto adas_notes = [&] {
    std::vector<std::int64_t> out;
    for (const char* table : {"applied_payloads", "early_changes", "removed_messages"})
      out.push_back(count(*c_, fmt::format("SELECT count(*) FROM {} WHERE sender='{}'", table, a_->id())));
    return out;
  };
  const std::vector<std::int64_t> adas = adas_notes();
  ASSERT_EQ(adas, (std::vector<std::int64_t>{kBudget.per_sender, 2, 1}));

  std::vector<core::Identity> strangers;
  for (int s = 0; s < strangers_count; ++s) {
    strangers.push_back(core::identity_from_secrets(os_random_bytes(32), os_random_bytes(32)).value());
    const core::Identity& stranger = strangers.back();
    auto db = lock_db(*c_);
    ASSERT_TRUE(insert_peer_stub(db.db(), core::peer_id_text(stranger.peer_id), "Stranger", "s", 1,
                                 Bytes(stranger.x25519_public.begin(), stranger.x25519_public.end()), stranger.spki,
                                 now_ms(*c_)));
  }
  if (GetParam().theirs != Theirs::kNone) {
    for (int group = 0; group < 3; ++group) {
      const std::string admin = core::peer_id_text(strangers[group].peer_id);
      const std::string id = fmt::format("g:5e{:014x}", group);
      arrive(*c_, admin, strangers_group(strangers, group, group));
      ASSERT_TRUE(get_group_member(*c_, id, admin)) << group;
      ASSERT_TRUE(get_group_member(*c_, id, c_->id())) << group;
      if (GetParam().theirs != Theirs::kLongGroupsCyWritesIn) continue;
      EXPECT_EQ(count(*c_, "SELECT length(members) - length(replace(members, ',', '')) + 1 FROM groups WHERE id='" +
                               id + "'"),
                static_cast<std::int64_t>(kGroupMemberLimit))
          << group;
      run(send_message(*c_, id, "text", "hello all", std::nullopt));
    }
  }
  for (const core::Identity& stranger : strangers) {
    advance_ms(1000);
    const std::string id = core::peer_id_text(stranger.peer_id);
    const std::string own = "own-" + id;
    arrive(*c_, id, new_payload("text", "hi", "", own, now_ms(*c_)));
    ASSERT_TRUE(message(*c_, own));
    for (int n = 0; n < kNotesEach; ++n) {
      advance_ms(1);
      arrive(*c_, id, new_payload("react", std::to_string(n), own, std::nullopt, now_ms(*c_)));
      arrive(*c_, id, new_payload("react", "x", id + "-none-" + std::to_string(n), std::nullopt, now_ms(*c_)));
      arrive(*c_, id, new_payload("del", "", id + "-none-" + std::to_string(n), std::nullopt, now_ms(*c_)));
    }
  }
  run(sweep(*c_->app));

  EXPECT_EQ(adas_notes(), adas);
  for (const auto& [table, where] : std::vector<std::pair<std::string, std::string>>{
           {"applied_payloads", ""}, {"early_changes", ""}, {"removed_messages", " AND deleted_by_sender=1"}}) {
    const auto [all, most] = strangers_notes(table, where);
    EXPECT_EQ(all, kBudget.strangers) << table;
    EXPECT_LE(most, kBudget.per_sender) << table;
  }

  const std::size_t notices = c_->notifier->notices().size();
  auto replays_change_nothing = [&](const char* when) {
    deliver_raw(*a_, *c_, older_edit);
    deliver_raw(*a_, *c_, reaction);
    const std::optional<MessageRow> there = message(*c_, applied);
    ASSERT_TRUE(there) << when;
    EXPECT_EQ(there->body, "v3") << when;
    EXPECT_EQ(there->reactions, (std::map<std::string, std::string>{{a_->id(), kThumbsUp}})) << when;
  };
  replays_change_nothing("after the flood");
  deliver_raw(*a_, *c_, texts.at(texts.size() - 2));
  deliver_raw(*a_, *c_, texts.back());
  const std::optional<MessageRow> changed_there = message(*c_, changed);
  ASSERT_TRUE(changed_there);
  EXPECT_EQ(changed_there->body, "w2");
  EXPECT_EQ(changed_there->reactions, (std::map<std::string, std::string>{{a_->id(), kThumbsUp}}));
  const std::optional<MessageRow> deleted_there = message(*c_, deleted);
  ASSERT_TRUE(deleted_there);
  EXPECT_EQ(deleted_there->kind, "deleted");
  EXPECT_EQ(c_->notifier->notices().size(), notices + 1) << "only the changed text notifies";

  advance_ms(kAppliedPayloadKeepMs + 1);
  run(sweep(*c_->app));
  ASSERT_EQ(count(*c_, "SELECT count(*) FROM applied_payloads"), 0);
  replays_change_nothing("once every note aged out");
}

INSTANTIATE_TEST_SUITE_P(Table, StrangersFlood,
                         testing::Values(FloodCase{Contact::kAccepted, Theirs::kNone},
                                         FloodCase{Contact::kInAGroupCyMade, Theirs::kNone},
                                         FloodCase{Contact::kAccepted, Theirs::kGroups},
                                         FloodCase{Contact::kInAGroupCyMade, Theirs::kGroups},
                                         FloodCase{Contact::kInAGroupAnAcceptedPersonMade, Theirs::kGroups},
                                         FloodCase{Contact::kAccepted, Theirs::kLongGroupsCyWritesIn},
                                         FloodCase{Contact::kInAGroupCyMade, Theirs::kLongGroupsCyWritesIn}),
                         [](const auto& info) { return flood_name(info.param); });

}  // namespace
}  // namespace korvane::app::testing_support
