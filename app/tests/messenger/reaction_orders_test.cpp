// One reactor's reactions and poll votes on a text of Ada's group, reaching two members (Ada and
// Bo) in every order: both end with the reactor's own state, whatever the order, a copy, one lost
// on the way to both, or one coming 6 hours late. The reactor is Cy, as a desktop (this build: it
// counts what it sends and says the state each reaction sets) or as a phone (each reaction a toggle
// dated by its clock: the same emoji again takes it back).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/payload.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

constexpr char kRedHeart[] = "\xE2\x9D\xA4";     // U+2764
constexpr std::int64_t kLateMs = 6 * 3'600'000;  // 6 hours

enum class ReactingDevice { kDesktop, kPhone };

struct ReactionOrderRow {
  const char* name;
  std::vector<std::string> clicks;  // what Cy picks, one after the other
  int lost = -1;                    // the click whose payload reaches neither member, if any
  bool late = false;                // the last payload each member takes comes 6 hours after the rest
  std::string desktop;              // Cy's reaction at both members afterwards: Cy's own, as a desktop
  std::string phone;                // the same for a phone: the toggles that came, in Cy's order
};

void PrintTo(const ReactionOrderRow& row, std::ostream* out) { *out << row.name; }

const ReactionOrderRow kReactionOrderRows[] = {
    {"on, off", {kThumbsUp, kThumbsUp}, -1, false, "", ""},
    {"on, another, that one off", {kThumbsUp, kRedHeart, kRedHeart}, -1, false, "", ""},
    {"on, another", {kThumbsUp, kRedHeart}, -1, false, kRedHeart, kRedHeart},
    {"a vote, taken back", {"v:1", "v:1"}, -1, false, "", ""},
    {"a vote, then another option", {"v:0", "v:1"}, -1, false, "v:1", "v:1"},
    {"a vote, taken back, voted again", {"v:2", "v:2", "v:2"}, -1, false, "v:2", "v:2"},
    // A lost toggle is lost alike at both members: the phone's taking back never came.
    {"on, another, that one off; the second lost", {kThumbsUp, kRedHeart, kRedHeart}, 1, false, "", kRedHeart},
    {"on, off, on; the first lost", {kThumbsUp, kThumbsUp, kThumbsUp}, 0, false, kThumbsUp, ""},
    {"on, off; one 6 hours late", {kThumbsUp, kThumbsUp}, -1, true, "", ""},
    {"a vote, taken back; one 6 hours late", {"v:0", "v:0"}, -1, true, "", ""},
};

class ReactionOrders : public AdaBoCyGroup,
                       public testing::WithParamInterface<std::tuple<ReactingDevice, ReactionOrderRow>> {
 protected:
  void SetUp() override {
    AdaBoCyGroup::SetUp();
    make_group(0, 0);
    ASSERT_EQ(members(*bo_), everyone());
    ASSERT_EQ(members(*cy_), everyone());
    // Nothing of Cy's reaches Ada or Bo by itself: each payload is handed over below.
    for (Desk* member : {ada_.get(), bo_.get()})
      mesh_->script(cy_->app->own_id, member->app->own_id, PairScript{.route = Route::kDropped});
  }

  // A new text of Ada's in the group, held by all three; its id.
  std::string adas_text() {
    run([&]() -> asio::awaitable<void> {
      (void)co_await send_message(*ada_, group_, "text", "which one?", std::nullopt);
    }());
    const std::string id = messages(*ada_, group_).back().id;
    EXPECT_TRUE(message(*bo_, id).has_value());
    EXPECT_TRUE(message(*cy_, id).has_value());
    return id;
  }

  // Cy's payloads of the clicks, sealed for `to`: as Cy's desktop sends them, or as a phone's toggles.
  std::vector<std::pair<std::string, std::string>> cys_reactions(ReactingDevice reactor, const std::string& id,
                                                                 const std::vector<std::string>& clicks) {
    std::vector<std::pair<std::string, std::string>> sealed;  // (to Ada, to Bo), one per click
    const std::size_t before = envelopes(*cy_, *ada_, "react").size();
    for (const std::string& click : clicks) {
      advance_ms(1000);
      if (reactor == ReactingDevice::kDesktop) {
        run(react(*cy_, id, click));
        continue;
      }
      const Payload toggle = add_group_tag(new_payload("react", click, id, std::nullopt, now_ms(*cy_)), group_);
      sealed.emplace_back(envelope(*cy_, *ada_, toggle), envelope(*cy_, *bo_, toggle));
    }
    if (reactor == ReactingDevice::kDesktop) {
      const std::vector<std::string> to_ada = envelopes(*cy_, *ada_, "react");
      const std::vector<std::string> to_bo = envelopes(*cy_, *bo_, "react");
      EXPECT_EQ(to_ada.size(), before + clicks.size());
      EXPECT_EQ(to_bo.size(), before + clicks.size());
      for (std::size_t n = before; n < to_ada.size() && n < to_bo.size(); ++n) sealed.emplace_back(to_ada[n], to_bo[n]);
    }
    return sealed;
  }

  std::string cys_reaction(Desk& desk, const std::string& id) {
    const std::optional<MessageRow> row = message(desk, id);
    if (!row) return "no message";
    const auto found = row->reactions.find(cy_->id());
    return found == row->reactions.end() ? "" : found->second;
  }
};

// Ada takes Cy's payloads in each order and Bo in the reverse one, then a copy of each again.
TEST_P(ReactionOrders, BothMembersEndWithTheReactorsState) {
  const auto& [reactor, row] = GetParam();
  const std::string& want = reactor == ReactingDevice::kDesktop ? row.desktop : row.phone;
  std::vector<std::size_t> order;
  for (std::size_t n = 0; n < row.clicks.size(); ++n)
    if (static_cast<int>(n) != row.lost) order.push_back(n);
  do {
    const std::string id = adas_text();
    const auto sealed = cys_reactions(reactor, id, row.clicks);
    ASSERT_EQ(sealed.size(), row.clicks.size());
    if (reactor == ReactingDevice::kDesktop) {
      EXPECT_EQ(cys_reaction(*cy_, id), row.desktop) << "Cy's own";
    }
    std::string taken;
    for (std::size_t n = 0; n < order.size(); ++n) {
      if (row.late && n + 1 == order.size()) advance_ms(kLateMs);
      deliver_raw(*cy_, *ada_, sealed[order[n]].first);
      deliver_raw(*cy_, *bo_, sealed[order[order.size() - 1 - n]].second);
      taken += std::to_string(order[n]);
    }
    EXPECT_EQ(cys_reaction(*ada_, id), want) << "Ada took " << taken;
    EXPECT_EQ(cys_reaction(*bo_, id), want) << "Bo took the reverse of " << taken;
    // A copy of any of them changes nothing.
    for (std::size_t n : order) {
      deliver_raw(*cy_, *ada_, sealed[n].first);
      deliver_raw(*cy_, *bo_, sealed[n].second);
    }
    EXPECT_EQ(cys_reaction(*ada_, id), want) << "copies at Ada, who took " << taken;
    EXPECT_EQ(cys_reaction(*bo_, id), want) << "copies at Bo, who took the reverse of " << taken;
  } while (std::next_permutation(order.begin(), order.end()));
}

INSTANTIATE_TEST_SUITE_P(Rows, ReactionOrders,
                         testing::Combine(testing::Values(ReactingDevice::kDesktop, ReactingDevice::kPhone),
                                          testing::ValuesIn(kReactionOrderRows)),
                         [](const testing::TestParamInfo<std::tuple<ReactingDevice, ReactionOrderRow>>& info) {
                           std::string name =
                               std::get<0>(info.param) == ReactingDevice::kDesktop ? "Desktop_" : "Phone_";
                           for (const char c : std::string(std::get<1>(info.param).name))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace korvane::app::testing_support
