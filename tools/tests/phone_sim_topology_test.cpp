#include <gtest/gtest.h>

#include "topology.hpp"

namespace korvane::tools {
namespace {

TEST(PhoneSimTopology, DefaultsPhoneAndLinkSwitchesLayerInThatOrder) {
  auto topology = parse_topology(R"({
    "defaults": {"faults": {"rate": "unlimited", "mtu": 247}, "responder": false},
    "phones": [
      {"name": "A", "x": 1.5, "y": -2, "tx_power": -50,
       "profile": {"name": "Ann", "emoji": "🦊", "color": 3, "gender": "Female", "interests": ["a", "b"]},
       "older_profile": {"visible": false},
       "faults": {"loss": 0.25, "errors": {"subscribe": "nope"}},
       "link_faults": {"desk": {"cut": true, "rate_up": 1000}}},
      {"name": "B", "uuid": "1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "responder": true}
    ],
    "links": [["A", "B"]]})");
  ASSERT_TRUE(topology) << topology.error().detail;
  ASSERT_EQ(topology->phones.size(), 2u);
  const PhoneSpec& a = topology->phones[0];
  EXPECT_EQ(a.position.x, 1.5);
  EXPECT_EQ(a.tx_power, -50);
  EXPECT_EQ(a.profile.name, "Ann");
  EXPECT_EQ(a.profile.gender, "f");
  EXPECT_EQ(a.profile.interests, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(a.older_profile);
  EXPECT_EQ(a.older_profile->name, "Ann");  // an older profile starts from the current one
  EXPECT_FALSE(a.older_profile->visible);
  EXPECT_FALSE(a.responder);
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

  const PhoneSpec& b = topology->phones[1];
  EXPECT_EQ(b.uuid, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_TRUE(b.responder);
  EXPECT_EQ(b.profile.name, "B");  // a phone without a profile is named after itself
  EXPECT_EQ(b.faults.rate_up, 0u);
  EXPECT_EQ(topology->links, (std::vector<std::pair<std::string, std::string>>{{"A", "B"}}));
}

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
  };
  for (const Row& row : rows) {
    auto topology = parse_topology(row.text);
    ASSERT_FALSE(topology) << row.text;
    EXPECT_EQ(topology.error().detail, row.reason) << row.text;
  }
}

TEST(PhoneSimTopology, MergedSwitchesKeepWhatTheyDoNotName) {
  ble::sim::LinkFaults faults{.errors = {{"connect", "busy"}}, .mtu = 23, .rate_down = 5};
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

}  // namespace
}  // namespace korvane::tools
