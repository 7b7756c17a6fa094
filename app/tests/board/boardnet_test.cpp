// The board in the application over FakeMesh with a manual clock: spreading to direct neighbours,
// the digest catch-up, removals, the module's actions and their sentences, the upkeep.
#include "korvane/app/board/boardnet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "../messenger/messenger_fixture.hpp"
#include "korvane/core/base64.hpp"
#include "spdlog/sinks/ostream_sink.h"

namespace korvane::app {
namespace {

using testing_support::Desk;
using testing_support::MessengerFixture;

class BoardNet : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("Ann");
    b_ = open_desk("Bob");
    c_ = open_desk("Cy");
    d_ = open_desk("Di");
    for (Desk* desk : desks()) install_boardnet(*desk);
    // Everyone knows everyone's card; who is linked is set by `see`.
    for (Desk* from : desks()) {
      for (Desk* to : desks()) {
        if (from != to) give_card(*from, *to);
      }
    }
    settle();
  }

  std::vector<Desk*> desks() { return {a_.get(), b_.get(), c_.get(), d_.get()}; }

  // A-B-C in a line, D out of everyone's view.
  void link_line() {
    see(*a_, {b_.get()});
    see(*b_, {a_.get(), c_.get()});
    see(*c_, {b_.get()});
  }

  Result<Json> command(Desk& desk, std::string action, Json args) {
    std::optional<Result<Json>> out;
    run([&]() -> asio::awaitable<void> { out = co_await board_command(desk, std::move(action), std::move(args)); }());
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : Result<Json>(Json());
  }
  std::string publish(Desk& desk, Json args) {
    auto out = command(desk, "publish", std::move(args));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().detail);
    return out && out->is_string() ? out->get<std::string>() : std::string();
  }
  std::string refusal(Desk& desk, std::string action, Json args) {
    auto out = command(desk, std::move(action), std::move(args));
    return out ? std::string("(accepted)") : out.error().detail;
  }

  // A payload as if opened from `sender`.
  void receive(Desk& to, const Desk& sender, Payload payload) {
    run(handle_board_kind(to, PeerRow{.id = sender.id()}, payload));
  }

  Json posts(Desk& desk) { return board_snapshot(desk)["posts"]; }
  std::vector<std::string> post_ids(Desk& desk) {
    std::vector<std::string> ids;
    for (const Json& post : posts(desk)) ids.push_back(post["id"].get<std::string>());
    return ids;
  }
  // The envelopes inside the bp payloads one desk sent another.
  std::vector<Json> sent_envelopes(const Desk& from, const Desk& to) {
    std::vector<Json> out;
    for (const Json& payload : payloads_of_kind(from, to, "bp")) {
      auto wrapper = parse_json(payload["b"].get<std::string>());
      out.push_back(*parse_json((*wrapper)["p"].get<std::string>()));
    }
    return out;
  }
  std::string board_file(Desk& desk) {
    std::ifstream in(desk.folder->path() / "board.json", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::unique_ptr<Desk> a_, b_, c_, d_;
};

Json note(std::string title) { return Json{{"kind", "note"}, {"title", std::move(title)}}; }

TEST_F(BoardNet, AKeptPostPassesToDirectNeighboursButNotBackToItsSenderOrAuthor) {
  link_line();
  const std::string id = publish(*a_, note("Lunch"));
  ASSERT_EQ(id.size(), 16u);

  EXPECT_EQ(post_ids(*a_), std::vector<std::string>{id});
  EXPECT_EQ(posts(*a_)[0]["mine"], true);
  EXPECT_EQ(post_ids(*b_), std::vector<std::string>{id});
  EXPECT_EQ(posts(*b_)[0]["mine"], false);
  EXPECT_EQ(post_ids(*c_), std::vector<std::string>{id});
  EXPECT_TRUE(post_ids(*d_).empty());

  EXPECT_EQ(payloads_of_kind(*a_, *b_, "bp").size(), 1u);
  EXPECT_EQ(payloads_of_kind(*b_, *c_, "bp").size(), 1u);
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "bp").empty());  // the sender, who is also the author
  EXPECT_TRUE(payloads_of_kind(*c_, *b_, "bp").empty());  // the sender
  EXPECT_TRUE(payloads_of_kind(*a_, *d_, "bp").empty());
  EXPECT_NE(board_file(*c_).find(id), std::string::npos);
}

TEST_F(BoardNet, ForwardingSkipsTheSenderAndTheAuthorWhenTheyDiffer) {
  see(*a_, {b_.get()});
  see(*d_, {a_.get(), b_.get(), c_.get()});
  const std::string id = publish(*a_, note("Relayed"));
  // D hears A's post from B: it passes it on to C only.
  receive(*d_, *b_, payloads_of_kind(*a_, *b_, "bp").at(0));
  EXPECT_EQ(post_ids(*d_), std::vector<std::string>{id});
  EXPECT_EQ(payloads_of_kind(*d_, *c_, "bp").size(), 1u);
  EXPECT_TRUE(payloads_of_kind(*d_, *a_, "bp").empty());
  EXPECT_TRUE(payloads_of_kind(*d_, *b_, "bp").empty());
  // The page's snapshot carries the same part.
  EXPECT_EQ(build_snapshot(*d_)["ext"]["boardnet"], board_snapshot(*d_));
}

TEST_F(BoardNet, ALateNeighbourCatchesUpByDigestAndTwoHopPeersGetNone) {
  const std::string id = publish(*a_, note("Lost cat"));
  see(*a_, {c_.get()}, 2);
  EXPECT_TRUE(payloads_of_kind(*a_, *c_, "bd").empty());

  see(*a_, {d_.get()});
  auto digests = payloads_of_kind(*a_, *d_, "bd");
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0]["ids"], Json::array({id}));
  auto queries = payloads_of_kind(*d_, *a_, "bq");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["ids"], Json::array({id}));
  EXPECT_EQ(payloads_of_kind(*a_, *d_, "bp").size(), 1u);
  EXPECT_EQ(post_ids(*d_), std::vector<std::string>{id});

  // A second digest asks for nothing that is held already.
  receive(*d_, *a_, digests[0]);
  EXPECT_EQ(payloads_of_kind(*d_, *a_, "bq").size(), 1u);
}

TEST_F(BoardNet, ARemovalTravelsOnceAndTheRemovedOrExpiredPostIsRefusedWhenOfferedAgain) {
  link_line();
  const std::string id = publish(*a_, note("Bike for sale"));
  const Json post_payload = payloads_of_kind(*a_, *b_, "bp").at(0);
  const int changes_before = b_->notifier->changes();

  ASSERT_TRUE(command(*a_, "delete", Json{{"id", id}}).has_value());
  auto removals = payloads_of_kind(*a_, *b_, "bx");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0]["r"], id);
  EXPECT_TRUE(post_ids(*a_).empty());
  EXPECT_TRUE(post_ids(*b_).empty());
  EXPECT_TRUE(post_ids(*c_).empty());
  EXPECT_GT(b_->notifier->changes(), changes_before);
  ASSERT_EQ(payloads_of_kind(*b_, *c_, "bx").size(), 1u);
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "bx").empty());

  // The same removal again ends its travel at B.
  receive(*b_, *a_, removals[0]);
  EXPECT_EQ(payloads_of_kind(*b_, *c_, "bx").size(), 1u);

  // Offered again, the removed post is refused (Deleted) and goes nowhere.
  receive(*b_, *a_, post_payload);
  EXPECT_TRUE(post_ids(*b_).empty());
  EXPECT_EQ(payloads_of_kind(*b_, *c_, "bp").size(), 1u);

  // D never held it: the post expired meanwhile is refused too.
  advance_ms(core::kPostLifetimeMs);
  receive(*d_, *a_, post_payload);
  EXPECT_TRUE(post_ids(*d_).empty());
  EXPECT_EQ(board_file(*d_), R"({"records":[],"deleted":[]})");
}

TEST_F(BoardNet, QueriesAreAnsweredFromWhatIsStoredAndTheAskerJudgesIt) {
  link_line();
  const std::string id = publish(*a_, note("Soon gone"));
  ASSERT_TRUE(command(*a_, "delete", Json{{"id", id}}).has_value());
  // D holds the post still; its digest makes B (which removed it) ask for it again, since removed
  // ids are not consulted, and the answer is refused as removed.
  receive(*d_, *b_, payloads_of_kind(*a_, *b_, "bp").at(0));
  see(*d_, {b_.get()});
  EXPECT_EQ(payloads_of_kind(*b_, *d_, "bq").size(), 1u);
  EXPECT_EQ(payloads_of_kind(*d_, *b_, "bp").size(), 1u);
  EXPECT_TRUE(post_ids(*b_).empty());

  // A stored but expired record is still sent when asked; the asker refuses it.
  advance_ms(core::kPostLifetimeMs);
  receive(*d_, *c_, Payload{{"k", "bq"}, {"ids", Json::array({id, "nonsense", 7})}});
  ASSERT_EQ(payloads_of_kind(*d_, *c_, "bp").size(), 1u);
  EXPECT_TRUE(post_ids(*c_).empty());
  EXPECT_EQ(board_file(*c_).rfind(R"({"records":[],)", 0), 0u);
}

TEST_F(BoardNet, ARefusedRecordIsLoggedWithItsReasonAndGoesNowhere) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto logger = logger_for(kBoardLogTarget);
  const auto level = logger->level();
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::debug);
  see(*b_, {a_.get(), c_.get()});
  receive(*b_, *a_, new_payload("bp", R"({"p":"{}","g":""})", "", std::nullopt, 0));
  receive(*b_, *a_, Payload{{"k", "bp"}, {"b", 5}});
  logger->set_level(level);
  std::erase(logger->sinks(), sink);
  EXPECT_THAT(lines.str(), testing::HasSubstr("board record from " + a_->id() + " refused: BadId"));
  EXPECT_THAT(lines.str(), testing::HasSubstr("board record from " + a_->id() + " refused: NotJson"));
  EXPECT_TRUE(payloads_of_kind(*b_, *c_, "bp").empty());
  EXPECT_EQ(board_file(*b_), R"({"records":[],"deleted":[]})");
}

TEST_F(BoardNet, ARemovalWithABadSignatureChangesNothingButWritesTheFile) {
  link_line();
  const std::string id = publish(*a_, note("Keys found"));
  std::filesystem::remove(b_->folder->path() / "board.json");
  Payload forged = new_payload("bx", core::sign_removal(b_->app->identity, id), id, std::nullopt, 0);
  receive(*b_, *a_, forged);
  EXPECT_EQ(post_ids(*b_), std::vector<std::string>{id});
  EXPECT_NE(board_file(*b_).find(id), std::string::npos);
  EXPECT_TRUE(payloads_of_kind(*b_, *c_, "bx").empty());
}

TEST_F(BoardNet, PublishSentences) {
  const std::string big_zero = encode_base64(Bytes(6001, 0));
  struct Case {
    const char* what;
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"broken picture first", Json{{"kind", "note"}, {"image", "not base64!"}}, "That photo couldn't be read."},
      {"unpadded picture", Json{{"kind", "note"}, {"title", "x"}, {"image", "QQ"}}, "That photo couldn't be read."},
      {"picture too large", Json{{"kind", "note"}, {"title", "x"}, {"image", big_zero}},
       "That photo couldn't be shrunk small enough."},
      {"only spaces", Json{{"kind", "note"}, {"title", "   "}, {"text", ""}}, "Write something first."},
      {"title of the wrong type", Json{{"kind", "note"}, {"title", 5}}, "Write something first."},
      {"vote of one usable option", Json{{"kind", "vote"}, {"title", "?"}, {"options", {"A", " A ", "", 3}}},
       "A vote needs at least two options."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(*a_, "publish", c.args), c.expected) << c.what;
  EXPECT_EQ(board_file(*a_), R"({"records":[],"deleted":[]})");  // written on refusals too
  EXPECT_EQ(a_->notifier->changes(), 1);                         // only the profile save before

  publish(*a_, Json{{"kind", "vote"}, {"title", "Pick"}, {"options", {"A", " A ", "", "a", "B"}}});
  EXPECT_EQ(posts(*a_)[0]["options"], Json::array({"A", "a", "B"}));
  EXPECT_EQ(refusal(*a_, "publish", note("again")), "One post every 10 minutes. Try again in a little while.");
  advance_ms(core::kPostSpacingMs);
  publish(*a_, Json{{"kind", "vote"}, {"title", "Six"}, {"options", {"1", "2", "3", "4", "5", "6"}}});
  EXPECT_EQ(posts(*a_)[0]["options"], Json::array({"1", "2", "3", "4"}));
  EXPECT_EQ(refusal(*a_, "dance", Json::object()), "unknown action dance");
}

// Mend: a picture within 6000 bytes whose Base64 escapes past what one sealed message can carry
// would be kept but never leave; it is refused before it is stored.
TEST_F(BoardNet, APostThatCouldNotBeSealedIsRefusedBeforeItIsStored) {
  see(*a_, {b_.get()});
  EXPECT_EQ(
      refusal(*a_, "publish", Json{{"kind", "note"}, {"title", "x"}, {"image", encode_base64(Bytes(6000, 0xff))}}),
      "That photo couldn't be shrunk small enough.");
  EXPECT_TRUE(post_ids(*a_).empty());

  const std::string picture = encode_base64(Bytes(6000, 0));
  const std::string id = publish(*a_, Json{{"kind", "note"}, {"title", "x"}, {"image", picture}});
  ASSERT_EQ(payloads_of_kind(*a_, *b_, "bp").size(), 1u);
  EXPECT_EQ(post_ids(*b_), std::vector<std::string>{id});
  EXPECT_EQ(posts(*b_)[0]["image"], true);
  EXPECT_EQ(*command(*b_, "image", Json{{"id", id}}), Json(picture));
  EXPECT_EQ(refusal(*b_, "image", Json{{"id", "0123456789abcdef"}}), "gone");
}

// Mend: publish answers the record it kept, even when the clock stepped back since an earlier
// own post (which is then newer and listed first).
TEST_F(BoardNet, PublishAnswersTheIdOfTheRecordItKept) {
  const std::string first = publish(*a_, note("first"));
  clock_->set_utc_ms(clock_->utc_ms() - 2 * core::kPostSpacingMs);
  const std::string second = publish(*a_, note("second"));
  EXPECT_NE(second, first);
  EXPECT_EQ(post_ids(*a_), (std::vector<std::string>{first, second}));
}

TEST_F(BoardNet, RespondTogglesClampsAndIsCounted) {
  link_line();
  const std::string id = publish(*a_, Json{{"kind", "invite"}, {"title", "Picnic"}, {"when", "noon"}});
  struct Step {
    Json choice;
    int sent;
  };
  const std::vector<Step> steps = {{1, 1}, {1, -1}, {7, 3}, {"1", -1}, {-5, -1}, {Json(), -1}};
  std::size_t seen = 0;
  for (const Step& step : steps) {
    advance_ms(1);
    Json args{{"id", id}};
    if (!step.choice.is_null()) args["choice"] = step.choice;
    ASSERT_TRUE(command(*b_, "respond", args).has_value());
    auto replies = sent_envelopes(*b_, *a_);
    ASSERT_EQ(replies.size(), ++seen) << step.choice;
    EXPECT_EQ(replies.back()["ch"], step.sent) << step.choice;
    EXPECT_EQ(replies.back()["re"], id);
  }
  advance_ms(1);
  ASSERT_TRUE(command(*b_, "respond", Json{{"id", id}, {"choice", 2}}).has_value());
  EXPECT_EQ(posts(*a_)[0]["counts"], Json({{"2", 1}}));
  EXPECT_EQ(posts(*b_)[0]["my_choice"], 2);
  EXPECT_EQ(posts(*a_)[0]["my_choice"], nullptr);
  // C got the reply from B (its direct neighbour), A did not send it back.
  EXPECT_EQ(posts(*c_)[0]["counts"], Json({{"2", 1}}));

  // A reply id or an unknown id: nothing sent, null answered.
  const std::size_t before = payloads_of_kind(*b_, *a_, "bp").size();
  EXPECT_EQ(*command(*b_, "respond", Json{{"id", "0123456789abcdef"}, {"choice", 0}}), nullptr);
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "bp").size(), before);
}

TEST_F(BoardNet, DeletingSomeoneElsesPostHidesItHereOnly) {
  link_line();
  const std::string id = publish(*a_, note("Yard sale"));
  ASSERT_TRUE(command(*b_, "delete", Json{{"id", id}}).has_value());
  EXPECT_TRUE(post_ids(*b_).empty());
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "bx").empty());
  EXPECT_TRUE(payloads_of_kind(*b_, *c_, "bx").empty());
  EXPECT_EQ(board_file(*b_), R"({"records":[],"deleted":[]})");
  // It comes back when a neighbour's digest offers it.
  see(*b_, {});
  see(*b_, {a_.get()});
  see(*a_, {});
  see(*a_, {b_.get()});
  EXPECT_EQ(post_ids(*b_), std::vector<std::string>{id});
}

TEST_F(BoardNet, MessageMakesTheAuthorAnAcceptedContact) {
  const std::string id = publish(*a_, note("Need a hand"));
  EXPECT_EQ(refusal(*a_, "message", Json{{"id", id}}), "Can't message this author");
  EXPECT_EQ(refusal(*b_, "message", Json{{"id", id}}), "Can't message this author");  // not held

  // B knows A from its card: only the accepted flag changes.
  see(*a_, {b_.get()});
  ASSERT_EQ(post_ids(*b_), std::vector<std::string>{id});
  const PeerRow before = *peer(*b_, a_->id());
  EXPECT_EQ(*command(*b_, "message", Json{{"id", id}}), Json(a_->id()));
  PeerRow after = *peer(*b_, a_->id());
  EXPECT_TRUE(after.accepted);
  after.accepted = before.accepted;
  EXPECT_EQ(after.name, before.name);
  EXPECT_EQ(after.card, before.card);

  // A fresh device learns A from the post alone: a stub row and a contact for the transport.
  auto fresh = open_desk("Eve");
  install_boardnet(*fresh);
  receive(*fresh, *b_, payloads_of_kind(*a_, *b_, "bp").at(0));
  mesh_->take_commands(fresh->app->own_id);
  EXPECT_EQ(*command(*fresh, "message", Json{{"id", id}}), Json(a_->id()));
  auto stub = peer(*fresh, a_->id());
  ASSERT_TRUE(stub.has_value());
  EXPECT_EQ(stub->name, "Ann");
  EXPECT_TRUE(stub->accepted);
  EXPECT_EQ(stub->pub, Bytes(a_->app->identity.x25519_public.begin(), a_->app->identity.x25519_public.end()));
  std::vector<std::uint64_t> contacts;
  for (auto& sent : mesh_->take_commands(fresh->app->own_id)) {
    if (auto* c = std::get_if<ble::Contacts>(&sent)) contacts.insert(contacts.end(), c->ids.begin(), c->ids.end());
  }
  EXPECT_EQ(contacts, std::vector<std::uint64_t>{a_->app->own_id});
}

TEST_F(BoardNet, BlockedAuthorsAreLeftOutOfTheSnapshot) {
  see(*a_, {b_.get()});
  const std::string id = publish(*a_, note("Hello"));
  ASSERT_EQ(post_ids(*b_), std::vector<std::string>{id});
  set_field(*b_, a_->id(), "blocked", 1);
  EXPECT_TRUE(post_ids(*b_).empty());
}

TEST_F(BoardNet, UpkeepRunsAtMostOnceAMinuteAndWritesOnlyWhatItDropped) {
  publish(*a_, note("short-lived"));
  const std::int64_t start = now_ms(*a_);
  board_upkeep(*a_, start);  // the first upkeep runs, drops nothing
  const int changes = a_->notifier->changes();
  std::filesystem::remove(a_->folder->path() / "board.json");
  board_upkeep(*a_, start + core::kPostLifetimeMs + 1);
  EXPECT_EQ(a_->notifier->changes(), changes + 1);
  EXPECT_EQ(board_file(*a_), R"({"records":[],"deleted":[]})");

  // Within 59,999 ms nothing runs; an upkeep that drops nothing writes nothing.
  const std::int64_t ran = start + core::kPostLifetimeMs + 1;
  std::filesystem::remove(a_->folder->path() / "board.json");
  board_upkeep(*a_, ran + kBoardUpkeepSpacingMs);
  board_upkeep(*a_, ran + kBoardUpkeepSpacingMs + 1);
  EXPECT_FALSE(std::filesystem::exists(a_->folder->path() / "board.json"));
  EXPECT_EQ(a_->notifier->changes(), changes + 1);
}

TEST_F(BoardNet, WipeLeavesAnEmptyBoardAndNoFile) {
  publish(*a_, note("gone soon"));
  wipe_board(*a_);
  EXPECT_TRUE(post_ids(*a_).empty());
  EXPECT_FALSE(std::filesystem::exists(a_->folder->path() / "board.json"));
}

TEST_F(BoardNet, AnUnreadableFileReadsAsAnEmptyBoard) {
  {
    std::ofstream out(d_->folder->path() / "board.json");
    out << R"({"records":[],"records":[],"deleted":[]})";
  }
  EXPECT_TRUE(post_ids(*d_).empty());
}

}  // namespace
}  // namespace korvane::app
