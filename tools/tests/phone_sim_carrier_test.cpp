// The carrier phone's acceptance gates and bounds.
#include <gtest/gtest.h>

#include "carrier.hpp"
#include "korvane/core/base64.hpp"
#include "korvane/core/json.hpp"

namespace korvane::tools {
namespace {

// kOwn stands for the carrier phone itself, kSender for the neighbour handing packets over, and
// kAbsent for a destination that is not connected. All are 16 lowercase hex digits, as the
// destination gate requires.
constexpr std::string_view kOwn = "00000000000000aa";
constexpr std::string_view kSender = "00000000000000bb";
constexpr std::string_view kAbsent = "00000000000000cc";
// A fixed clock in milliseconds; kDay is 24 × 3600 × 1000 = 86,400,000 ms.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// Builds a carry body: "d" destination, "x" expiry (left out when nullopt) and "p" the packet in
// Base64, written as canonical JSON.
std::string body(std::string_view destination, std::string_view packet, std::optional<std::int64_t> expires = kNow) {
  Json object = Json::object();
  object["d"] = destination;
  if (expires) object["x"] = *expires;
  object["p"] = encode_base64(as_bytes(packet));
  return write_canonical_json(object);
}

// Each row fails exactly one gate. The first row is a valid body refused only because the
// neighbour is not one hop away; "eA" is refused for lacking the padding that "eA==" has, and 2049
// bytes is one over the bound.
TEST(CarrierStore, EachGateRefusesWithItsReason) {
  struct Row {
    std::string body;
    bool one_hop;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {body(kAbsent, "x"), false, "not a one-hop neighbour"},
      {"[1]", true, "body is not a JSON object"},
      {"not json", true, "body is not a JSON object"},
      {R"({"x":1,"p":"eA=="})", true, "destination is not 16 lowercase hex digits"},
      {body("00000000000000CC", "x"), true, "destination is not 16 lowercase hex digits"},
      {body("00000000000000c", "x"), true, "destination is not 16 lowercase hex digits"},
      {body(kSender, "x"), true, "destination is the sender"},
      {R"({"d":"00000000000000cc","x":1})", true, "packet is not standard Base64 of at most 2048 bytes"},
      {R"({"d":"00000000000000cc","p":"eA"})", true, "packet is not standard Base64 of at most 2048 bytes"},
      {body(kAbsent, std::string(2049, 'z')), true, "packet is not standard Base64 of at most 2048 bytes"},
  };
  CarrierStore store;
  for (const Row& row : rows) {
    const CarryDecision decision = store.accept(row.body, kSender, row.one_hop, kOwn, kNow);
    EXPECT_EQ(decision.kind, CarryDecision::Kind::kRefused) << row.body;
    EXPECT_EQ(decision.reason, row.reason) << row.body;
  }
  // Refused bodies leave nothing in the store.
  EXPECT_TRUE(store.packets().empty());
  // 2048 bytes is still a packet; one for this phone is handed back, not held.
  EXPECT_EQ(store.accept(body(kAbsent, std::string(2048, 'z')), kSender, true, kOwn, kNow).kind,
            CarryDecision::Kind::kHeld);
  // A packet addressed to the carrier itself comes back decoded and is not stored, so the count
  // stays at the single 2048-byte packet.
  const CarryDecision mine = store.accept(body(kOwn, "for me"), kSender, true, kOwn, kNow);
  EXPECT_EQ(mine.kind, CarryDecision::Kind::kForMe);
  EXPECT_EQ(to_string(mine.packet.packet), "for me");
  EXPECT_EQ(store.packets().size(), 1u);
}

// An expiry three days ahead is clamped to kNow + kDay, and a past or missing one to kNow; each
// packet gets a 24-character id. expire(kNow) removes nothing, so a packet expiring exactly now
// survives; expire(kNow + 1) removes the two at kNow and leaves the one-day packet.
TEST(CarrierStore, ExpiryIsClampedToADayAndOldPacketsGo) {
  CarrierStore store;
  EXPECT_EQ(store.accept(body(kAbsent, "a", kNow + 3 * kDay), kSender, true, kOwn, kNow).packet.expires, kNow + kDay);
  EXPECT_EQ(store.accept(body(kAbsent, "b", kNow - 5), kSender, true, kOwn, kNow).packet.expires, kNow);
  const CarryDecision missing = store.accept(body(kAbsent, "c", std::nullopt), kSender, true, kOwn, kNow);
  EXPECT_EQ(missing.packet.expires, kNow);
  EXPECT_EQ(missing.packet.id.size(), 24u);
  EXPECT_TRUE(store.expire(kNow).empty());
  EXPECT_EQ(store.expire(kNow + 1).size(), 2u);
  ASSERT_EQ(store.packets().size(), 1u);
  EXPECT_EQ(store.packets().begin()->second.expires, kNow + kDay);
}

// Twenty packets from one neighbour fill its share and the 21st is refused. The same body offered
// by another neighbour is refused as a duplicate rather than held twice.
TEST(CarrierStore, TwentyPerNeighbourTwoHundredInAllAndNoPacketTwice) {
  CarrierStore store;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(store.accept(body(kAbsent, "p" + std::to_string(i)), kSender, true, kOwn, kNow).kind,
              CarryDecision::Kind::kHeld);
  }
  EXPECT_EQ(store.accept(body(kAbsent, "p20"), kSender, true, kOwn, kNow).reason,
            "20 packets of this neighbour are held");
  // The same packet from another neighbour is carried already.
  EXPECT_EQ(store.accept(body(kAbsent, "p3"), "00000000000000dd", true, kOwn, kNow).reason, "already carried");
  // Nine more neighbours of twenty each bring the total to 20 + 180 = 200, and a new neighbour's
  // first packet then hits the overall bound. Each origin is "0000000000000" followed by 100..108,
  // 16 digits in all.
  for (int n = 0; n < 9; ++n) {
    const std::string origin = "0000000000000" + std::to_string(100 + n);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(store.accept(body(kAbsent, origin + std::to_string(i)), origin, true, kOwn, kNow).kind,
                CarryDecision::Kind::kHeld);
    }
  }
  EXPECT_EQ(store.packets().size(), 200u);
  EXPECT_EQ(store.accept(body(kAbsent, "one more"), "00000000000000ee", true, kOwn, kNow).reason,
            "200 packets are held");
}

}  // namespace
}  // namespace korvane::tools
