/*
 * Checks how the phone simulator reads its JSON topology and how it decides which frames to relay
 * and drop. parse_topology layers the defaults, then each phone's own switches, then its per-link
 * switches, and refuses bad input with one exact reason. merge_faults is checked on its own: it
 * changes only the switches it names, and a refused merge leaves the target untouched.
 * is_relayed_frame and RelayLoss are checked separately, the latter for repeatable drops under a
 * seed.
 */
#include <gtest/gtest.h>

#include "korvane/core/wire.hpp"
#include "relay.hpp"
#include "topology.hpp"

namespace korvane::tools {
namespace {

// A has no rate or mtu of its own, so it takes "unlimited" and 247 from the defaults. Its own loss
// of 0.25 then overrides. The "desk" link starts from those merged phone switches, which is why it
// shows loss 0.25 and rate_down 0 while naming neither.
TEST(PhoneSimTopology, DefaultsPhoneAndLinkSwitchesLayerInThatOrder) {
  auto topology = parse_topology(R"({
    "defaults": {"faults": {"rate": "unlimited", "mtu": 247}, "responder": false, "relay_loss": 0.2},
    "phones": [
      {"name": "A", "x": 1.5, "y": -2, "tx_power": -50,
       "profile": {"name": "Ann", "emoji": "🦊", "color": 3, "gender": "Female", "interests": ["a", "b"]},
       "older_profile": {"visible": false},
       "faults": {"loss": 0.25, "errors": {"subscribe": "nope"}},
       "link_faults": {"desk": {"cut": true, "rate_up": 1000}}, "relay_seed": 7, "list_service": false},
      {"name": "B", "uuid": "1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "responder": true, "relay_loss": 0}
    ],
    "links": [["A", "B"]]})");
  ASSERT_TRUE(topology) << topology.error().detail;
  ASSERT_EQ(topology->phones.size(), 2u);
  const PhoneSpec& a = topology->phones[0];
  EXPECT_EQ(a.position.x, 1.5);
  EXPECT_EQ(a.tx_power, -50);
  EXPECT_EQ(a.profile.name, "Ann");
  // The gender text "Female" is stored as "f".
  EXPECT_EQ(a.profile.gender, "f");
  EXPECT_EQ(a.profile.interests, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(a.older_profile);
  EXPECT_EQ(a.older_profile->name, "Ann");  // an older profile starts from the current one
  EXPECT_FALSE(a.older_profile->visible);
  EXPECT_FALSE(a.responder);
  // A rate of "unlimited" is stored as 0.
  EXPECT_EQ(a.faults.rate_down, 0u);
  EXPECT_EQ(a.faults.mtu, 247);
  EXPECT_EQ(a.faults.loss, 0.25);
  EXPECT_EQ(a.faults.errors.at("subscribe"), "nope");
  const ble::sim::LinkFaults& desk = a.link_faults.at("desk");
  EXPECT_TRUE(desk.cut);
  EXPECT_EQ(desk.rate_up, 1000u);
  EXPECT_EQ(desk.rate_down, 0u);
  EXPECT_EQ(desk.loss, 0.25);
  EXPECT_EQ(a.features, default_card_features());
  // A names no relay_loss, so the default of 0.2 applies; B's own 0 overrides the same default.
  EXPECT_EQ(a.relay_loss, 0.2);
  EXPECT_EQ(a.relay_seed, 7u);
  EXPECT_FALSE(a.list_service);

  const PhoneSpec& b = topology->phones[1];
  // The uuid is given in upper case and is expected back in lower case.
  EXPECT_EQ(b.uuid, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_TRUE(b.responder);
  EXPECT_EQ(b.profile.name, "B");  // a phone without a profile is named after itself
  EXPECT_EQ(b.faults.rate_up, 0u);
  EXPECT_EQ(b.relay_loss, 0);
  // B names no relay_seed, so the field tests false, while A's is 7.
  EXPECT_FALSE(b.relay_seed);
  EXPECT_TRUE(b.list_service);
  EXPECT_EQ(topology->links, (std::vector<std::pair<std::string, std::string>>{{"A", "B"}}));
}

// Each row is input that must be refused, paired with the exact detail text of the error.
TEST(PhoneSimTopology, RefusesWithAReason) {
  struct Row {
    const char* text;
    const char* reason;
  };
  const Row rows[] = {
      {R"({})", "the topology needs a phones list"},
      {R"({"phones":[{"x":1}]})", "a phone needs a name"},
      {R"({"phones":[{"name":"A"},{"name":"A"}]})", "two phones named A"},
      {R"({"phones":[{"name":"A"}],"links":[["A","Z"]]})", "link between unknown phones A and Z"},
      {R"({"phones":[{"name":"A"}],"links":[["A","A"]]})", "a phone cannot link to itself: A"},
      {R"({"phones":[{"name":"A","uuid":"x"}]})", "phone A: uuid is not a UUID"},
      {R"({"phones":[{"name":"A","identity":"00"}]})", "phone A: bad identity"},
      {R"({"phones":[{"name":"A","faults":{"warp":1}}]})", "no such switch: warp"},
      {R"({"phones":[{"name":"A","faults":{"loss":1.5}}]})", "loss must lie between 0 and 1"},
      {R"({"phones":[{"name":"A","faults":{"hide_characteristic":"sometimes"}}]})",
       "hide_characteristic must be a whole number up to 1000000"},
      {R"({"phones":[{"name":"A","faults":{"errors":{"teleport":"x"}}}]})", "no such operation: teleport"},
      {R"({"phones":[{"name":"A","faults":{"mtu":70000}}]})", "mtu must be a whole number up to 65535"},
      {R"({"phones":[{"name":"A","profile":{"age":3}}]})", "no such profile member: age"},
      {R"({"phones":[{"name":"A","relay_loss":-0.1}]})", "relay_loss must lie between 0 and 1"},
      {R"({"defaults":{"relay_loss":"half"},"phones":[{"name":"A"}]})", "relay_loss must be a number"},
      {R"({"phones":[{"name":"A","relay_seed":-1}]})", "relay_seed must be a whole number up to 18446744073709551615"},
  };
  // ASSERT_FALSE ends the test at the first row that parses, so a later row is not checked against
  // a missing error.
  for (const Row& row : rows) {
    auto topology = parse_topology(row.text);
    ASSERT_FALSE(topology) << row.text;
    EXPECT_EQ(topology.error().detail, row.reason) << row.text;
  }
}

// The target starts with errors, mtu 23 and rate_down 5; the merged JSON names neither of the last
// two, so both must survive.
TEST(PhoneSimTopology, MergedSwitchesKeepWhatTheyDoNotName) {
  ble::sim::LinkFaults faults{.errors = {{"connect", "busy"}}, .mtu = 23, .rate_down = 5};
  // "always" maps to kHideAlways and "unlimited" maps to 0, as it does in a topology.
  ASSERT_TRUE(merge_faults(faults, *parse_json(R"({"hide_characteristic":"always","rate_up":"unlimited"})")));
  EXPECT_EQ(faults.hide_characteristic, ble::sim::kHideAlways);
  EXPECT_EQ(faults.rate_up, 0u);
  EXPECT_EQ(faults.rate_down, 5u);
  EXPECT_EQ(faults.mtu, 23);
  EXPECT_EQ(faults.errors.at("connect"), "busy");
  // A refused merge changes nothing.
  EXPECT_FALSE(merge_faults(faults, *parse_json(R"({"mtu":185,"cut":"yes"})")));
  EXPECT_EQ(faults.mtu, 23);
  EXPECT_FALSE(faults.cut);
}

TEST(PhoneSimRelay, OnlyRoutedOrFloodedFramesOfOthersAreRelayedFrames) {
  constexpr std::uint64_t kOwn = 0x1111, kOther = 0x2222;
  struct Row {
    core::FrameKind kind;
    std::uint64_t source;
    bool relayed;
  };
  const Row rows[] = {
      {core::FrameKind::kRouted, kOther, true},       {core::FrameKind::kFlooded, kOther, true},
      {core::FrameKind::kRouted, kOwn, false},        {core::FrameKind::kFlooded, kOwn, false},
      {core::FrameKind::kHello, kOther, false},       {core::FrameKind::kRouteUpdate, kOther, false},
      {core::FrameKind::kCardRequest, kOther, false}, {core::FrameKind::kRelayedCard, kOther, false},
  };
  for (const Row& row : rows) {
    // Only the kind and the source vary between rows; every other header field and the three-byte
    // payload stay fixed.
    const Bytes frame = core::encode_frame(row.kind, 5, 1, 0x3333, row.source, 9, Bytes{1, 2, 3});
    EXPECT_EQ(is_relayed_frame(frame, kOwn), row.relayed) << static_cast<int>(row.kind) << " from " << row.source;
  }
  // Ten bytes, each 5.
  EXPECT_FALSE(is_relayed_frame(Bytes(10, 5), kOwn));  // shorter than a header
}

TEST(PhoneSimRelay, LossDrawsRepeatForASeedAndKeepTheirChance) {
  // Makes 10,000 draws and checks that the loss object's own counters agree with them: every draw
  // counts as relayed, and the drops match the recorded trues.
  auto pattern = [](double chance, std::uint64_t seed) {
    RelayLoss loss;
    loss.set(chance, seed);
    std::vector<bool> drops;
    for (int i = 0; i < 10'000; ++i) drops.push_back(loss.drop());
    EXPECT_EQ(loss.relayed(), 10'000u);
    EXPECT_EQ(loss.dropped(), static_cast<std::uint64_t>(std::count(drops.begin(), drops.end(), true)));
    return drops;
  };
  const auto never = pattern(0, 1);
  EXPECT_EQ(std::count(never.begin(), never.end(), true), 0);
  const auto always = pattern(1, 1);
  EXPECT_EQ(std::count(always.begin(), always.end(), true), 10'000);
  const auto fifth = pattern(0.2, 42);
  EXPECT_EQ(pattern(0.2, 42), fifth);
  // One more on the seed changes the sequence, so the seed really drives the draws.
  EXPECT_NE(pattern(0.2, 43), fifth);
  const auto dropped = std::count(fifth.begin(), fifth.end(), true);
  EXPECT_GT(dropped, 1'800);  // 2,000 expected; the bounds are over 5 standard deviations wide
  EXPECT_LT(dropped, 2'200);
  // The seed derived from a phone's name differs between A and B.
  EXPECT_NE(default_relay_seed("A"), default_relay_seed("B"));
}

}  // namespace
}  // namespace korvane::tools
