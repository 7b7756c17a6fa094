// Commands on a full disk: each answers the sentence, leaves what the page sees exactly as the
// store holds it, and tells no peer anything.
#include "../store/full_disk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "appcore_fixture.hpp"
#include "korvane/app/appcore/views.hpp"

namespace korvane::app::testing_support {
namespace {

class FullDiskCommands : public AppCoreFixture {
 protected:
  void SetUp() override {
    AppCoreFixture::SetUp();
    FullDisk::install();
    std::tie(a_, b_) = open_ada_and_bo();
    register_desk(*a_);
    // Something for each command to act on: a text each way, a message request from Cy (known
    // only by keys), a group Ada runs with Bo.
    run(send_message(*a_, b_->id(), "text", "mine", std::nullopt));
    own_ = messages(*a_, b_->id()).back().id;
    run(send_message(*b_, a_->id(), "text", "theirs", std::nullopt));
    theirs_ = messages(*a_, b_->id()).back().id;
    {
      auto db = lock_db(*a_);
      EXPECT_TRUE(insert_peer_stub(db.db(), kCy, "Cy", "c", 3, Bytes(32, 7), Bytes(), 1));
    }
    const Call created =
        call("create_group", fmt::format(R"({{"name":"Club","emoji":"c","members":["{}"]}})", b_->id()));
    ASSERT_TRUE(created.ok()) << created.error();
    group_ = created.json().get<std::string>();
  }
  void TearDown() override {
    FullDisk::free(a_->folder->path());
    AppCoreFixture::TearDown();
  }

  // Everything the page can see of Ada: the snapshot and each conversation's view.
  Json seen() {
    Json out = Json::object();
    out["snapshot"] = call("snapshot").json();
    for (const std::string& id : {b_->id(), std::string(kCy), group_, std::string("#here")}) {
      out[id] = call("chat", fmt::format(R"({{"id":"{}"}})", id)).json();
    }
    return out;
  }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
  std::string own_{};
  std::string theirs_{};
  std::string group_{};
};

struct CommandCase {
  std::string name{};
  std::string args{};
};

TEST_F(FullDiskCommands, EachAnswersTheSentenceAndLeavesEverythingAsTheStoreIs) {
  const std::string bo = b_->id();
  // In this order, since each also runs once the disk has room again: the ones that take
  // something away come last.
  const std::vector<CommandCase> cases = {
      {"send", fmt::format(R"({{"convo":"{}","kind":"text","body":"new words","replyTo":null}})", bo)},
      {"send", R"({"convo":"#here","kind":"room","body":"hello room","replyTo":null})"},
      {"send", fmt::format(R"({{"convo":"{}","kind":"text","body":"to the club","replyTo":null}})", group_)},
      {"wave", fmt::format(R"({{"id":"{}"}})", bo)},
      {"react", fmt::format(R"({{"id":"{}","emoji":"x"}})", theirs_)},
      {"edit", fmt::format(R"({{"id":"{}","text":"changed"}})", own_)},
      {"set_timer", fmt::format(R"({{"id":"{}","secs":60}})", bo)},
      {"open_chat", fmt::format(R"({{"id":"{}"}})", bo)},
      {"set_pref", R"({"key":"theme","value":"dark"})"},
      {"set_flag", fmt::format(R"({{"id":"{}","flag":"pinned","value":true}})", bo)},
      {"set_profile", R"({"me":{"name":"Ada Lovelace","emoji":"e","color":3,"status":"","gender":"",)"
                      R"("interests":[],"visible":true}})"},
      {"accept", fmt::format(R"({{"id":"{}"}})", kCy)},
      {"rename_group", fmt::format(R"({{"id":"{}","name":"Club two","emoji":"d"}})", group_)},
      {"add_to_group", fmt::format(R"({{"id":"{}","people":["{}"]}})", group_, kCy)},
      {"remove_from_group", fmt::format(R"({{"id":"{}","member":"{}"}})", group_, kCy)},
      {"create_group", fmt::format(R"({{"name":"Other","emoji":"o","members":["{}"]}})", bo)},
      {"delete", fmt::format(R"({{"id":"{}","everyone":true}})", own_)},
      {"clear_chat", fmt::format(R"({{"id":"{}"}})", bo)},
      {"leave_group", fmt::format(R"({{"id":"{}"}})", group_)},
      {"block", fmt::format(R"({{"id":"{}","blocked":true}})", bo)},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    const Json before = seen();
    const std::size_t requests = mesh_->requests().size();
    const auto card = mesh_->last_card(a_->app->own_id);

    FullDisk::fill(a_->folder->path());
    const Call refused = call(c.name, c.args);
    FullDisk::free(a_->folder->path());
    EXPECT_EQ(refused.error(), kDiskFullText);
    EXPECT_EQ(seen(), before);
    EXPECT_EQ(mesh_->requests().size(), requests);  // no peer was told of it
    EXPECT_EQ(mesh_->last_card(a_->app->own_id)->card, card->card);

    // With room again the same command goes through: each case asked for a change.
    const Call done = call(c.name, c.args);
    EXPECT_TRUE(done.ok()) << done.error();
    EXPECT_NE(seen(), before);
  }
}

// The profile that set_profile refused is not the one the next start shows either: memory and
// the "me" row stay together.
TEST_F(FullDiskCommands, ARefusedProfileIsNeitherShownNorStored) {
  FullDisk::fill(a_->folder->path());
  const Call refused = call("set_profile", R"({"me":["Renamed","e",2,"","",[],true]})");
  FullDisk::free(a_->folder->path());
  EXPECT_EQ(refused.error(), kDiskFullText);
  EXPECT_EQ(build_snapshot(*a_)["me"]["name"], "Ada");
  auto db = lock_db(*a_);
  auto me = read_profile(get_pref(db.db(), "me").value_or(""));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->name, "Ada");
}

}  // namespace
}  // namespace korvane::app::testing_support
