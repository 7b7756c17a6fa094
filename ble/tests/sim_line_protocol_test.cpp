/*
 * Tests the sim line protocol in both directions. Every central and peripheral message is encoded
 * to one newline-terminated JSON line, decoded back to the same variant alternative, and
 * re-encoded to identical text. A few exact wire texts pin field names and order. Malformed lines,
 * including non-strict Base64, must fail to decode, while unknown ops and foreign versions still
 * decode so the receiver can answer them. LineBuffer is checked for splitting bytes fed in
 * arbitrary pieces into ordered lines and for refusing a line longer than kMaxLineBytes.
 */
#include <gtest/gtest.h>

#include "korvane/ble/sim/line_protocol.hpp"

namespace korvane::ble::sim {
namespace {

// The decoders take a line without its terminator, so this checks that encode_line ended it with
// '\n' and removes it.
std::string strip(std::string line) {
  EXPECT_TRUE(!line.empty() && line.back() == '\n');
  line.pop_back();
  return line;
}

TEST(SimLineProtocol, CentralMessagesRoundTrip) {
  // The cases include byte values 0 and 255 at the ends of the range, and a zero-length write
  // whose empty data must survive the round trip.
  const CentralMessage messages[] = {
      ConnectRequest{.version = 1, .central = "desk", .x = 1.5, .y = -2},
      DiscoverRequest{},
      OpenNotificationsRequest{},
      SubscribeRequest{.characteristic = "6f1b1002-9c3a-4d4e-b1b1-6b6f7276616e"},
      WriteRequest{.characteristic = "c", .data = Bytes{0, 1, 2, 255}},
      WriteRequest{.characteristic = "c", .data = {}},
      RssiRequest{},
      DisconnectRequest{},
  };
  for (const auto& message : messages) {
    const std::string line = encode_line(message);
    auto back = decode_central_line(strip(line));
    ASSERT_TRUE(back) << line;
    // Round-trip equality is judged by alternative index plus byte-identical re-encoding.
    EXPECT_EQ(back->index(), message.index());
    EXPECT_EQ(encode_line(*back), line);
  }
}

TEST(SimLineProtocol, ExactWireTexts) {
  // The write data field holds the six bytes as padded standard Base64, the form the malformed
  // rows below require.
  EXPECT_EQ(encode_line(WriteRequest{.characteristic = "c", .data = Bytes{2, 0, 0, 0, 0, 1}}),
            "{\"op\":\"write\",\"char\":\"c\",\"data\":\"AgAAAAAB\"}\n");
  EXPECT_EQ(encode_line(ConnectedAnswer{.mtu = 185}), "{\"op\":\"connected\",\"mtu\":185}\n");
  EXPECT_EQ(encode_line(FailMessage{.of = "write", .text = "t"}),
            "{\"op\":\"fail\",\"of\":\"write\",\"text\":\"t\"}\n");
  EXPECT_EQ(encode_line(ServicesAnswer{
                .services = {SimService{.uuid = "s", .characteristics = {{.uuid = "c", .props = {"notify"}}}}}}),
            "{\"op\":\"services\",\"services\":[{\"uuid\":\"s\",\"characteristics\":[{\"uuid\":\"c\","
            "\"props\":[\"notify\"]}]}]}\n");
}

TEST(SimLineProtocol, PeripheralMessagesRoundTrip) {
  // The cases cover mtu 0, a negative RSSI, a 512-byte notification, and an answer with an empty
  // services list.
  const PeripheralMessage messages[] = {
      ConnectedAnswer{.mtu = 0},
      ConnectedAnswer{.mtu = 600},
      ServicesAnswer{
          .services = {SimService{.uuid = "s",
                                  .characteristics = {{.uuid = "c", .props = {"notify", "write-without-response"}}}}}},
      ServicesAnswer{},
      OkAnswer{},
      ErrorAnswer{.text = "nope"},
      RssiAnswer{.value = -101},
      NotifyMessage{.characteristic = "c", .data = Bytes(512, 7)},
      EndNotificationsMessage{},
      FailMessage{.of = "write", .text = "busy"},
  };
  for (const auto& message : messages) {
    const std::string line = encode_line(message);
    auto back = decode_peripheral_line(strip(line));
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->index(), message.index());
    EXPECT_EQ(encode_line(*back), line);
  }
}

TEST(SimLineProtocol, MalformedLinesAreFailures) {
  // Each row must be rejected. They cover a line that is not a JSON object, op missing or not a
  // string, each required connect field missing, a missing write payload, and Base64 that is not
  // strict: an embedded newline, no padding, nonzero unused bits, or the URL-safe alphabet.
  const char* central_rows[] = {
      "",
      "not json",
      "[]",
      R"({"op":5})",
      R"({"nop":"discover"})",
      R"({"op":"connect","v":1,"x":0,"y":0})",          // no central
      R"({"op":"connect","v":1,"central":"a","x":0})",  // no y
      R"({"op":"connect","central":"a","x":0,"y":0})",  // no v
      R"({"op":"subscribe"})",
      R"({"op":"write","char":"c"})",
      R"({"op":"write","char":"c","data":"AgAAAAAB\n"})",
      R"({"op":"write","char":"c","data":"AQ"})",    // unpadded
      R"({"op":"write","char":"c","data":"AR=="})",  // unused bits set
      R"({"op":"write","char":"c","data":"Ag-A"})",  // URL-safe alphabet
  };
  for (const char* row : central_rows) EXPECT_FALSE(decode_central_line(row)) << row;

  // mtu must be an integer from 0 to 65535, so 65536, -1 and 23.5 are refused. Error, rssi and
  // fail need their fields, and each service needs characteristics that each carry props.
  const char* peripheral_rows[] = {
      R"({"op":"connected"})",
      R"({"op":"connected","mtu":65536})",
      R"({"op":"connected","mtu":-1})",
      R"({"op":"connected","mtu":23.5})",
      R"({"op":"error"})",
      R"({"op":"rssi"})",
      R"({"op":"rssi","value":"x"})",
      R"({"op":"notify","char":"c","data":"*"})",
      R"({"op":"fail","of":"write"})",
      R"({"op":"services","services":[{"uuid":"s"}]})",
      R"({"op":"services","services":[{"uuid":"s","characteristics":[{"uuid":"c"}]}]})",
  };
  for (const char* row : peripheral_rows) EXPECT_FALSE(decode_peripheral_line(row)) << row;
}

TEST(SimLineProtocol, UnknownOpsAndVersionsAreNotMalformed) {
  // An unknown op decodes as UnknownRequest and keeps its op text, so the peripheral can still
  // answer the line rather than treat it as malformed.
  auto unknown = decode_central_line(R"({"op":"teleport"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<UnknownRequest>(*unknown).op, "teleport");

  // Version 2, version 1.0 and version -1 all decode, but none yields kProtocolVersion, so version
  // checks happen after decoding.
  for (const char* row :
       {R"({"op":"connect","v":2,"central":"a","x":0,"y":0})", R"({"op":"connect","v":1.0,"central":"a","x":0,"y":0})",
        R"({"op":"connect","v":-1,"central":"a","x":0,"y":0})"}) {
    auto connect = decode_central_line(row);
    ASSERT_TRUE(connect) << row;
    EXPECT_NE(std::get<ConnectRequest>(*connect).version, kProtocolVersion) << row;
  }

  // An unknown peripheral message decodes, and is_answer reports false for it.
  auto future = decode_peripheral_line(R"({"op":"advert-changed","x":1})");
  ASSERT_TRUE(future);
  EXPECT_TRUE(std::holds_alternative<UnknownMessage>(*future));
  EXPECT_FALSE(is_answer(*future));
}

TEST(SimLineBuffer, SplitsAcrossFeedsAndKeepsOrder) {
  LineBuffer buffer;
  // The feed ends mid-line. The first take gets the complete line; the second gets an empty
  // optional, meaning no full line yet, not a failure.
  feed_bytes(buffer, "{\"op\":\"ok\"}\n{\"op\"");
  auto first = take_line(buffer);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "{\"op\":\"ok\"}");
  auto none = take_line(buffer);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Completing the line and adding a second newline yields the finished line and then one empty
  // line.
  feed_bytes(buffer, ":\"rssi\",\"value\":-50}\n\n");
  auto second = take_line(buffer);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "{\"op\":\"rssi\",\"value\":-50}");
  auto empty = take_line(buffer);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");

  // Many lines through one buffer: the consumed front is reclaimed without losing anything.
  for (int i = 0; i < 2000; ++i) {
    feed_bytes(buffer, "line" + std::to_string(i) + "\n");
    auto line = take_line(buffer);
    ASSERT_TRUE(line && *line);
    ASSERT_EQ(**line, "line" + std::to_string(i));
  }
}

TEST(SimLineBuffer, OverlongLineIsRefused) {
  LineBuffer buffer;
  // Exactly kMaxLineBytes bytes with no newline are still only pending.
  feed_bytes(buffer, std::string(kMaxLineBytes, 'a'));
  auto pending = take_line(buffer);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  // One more byte without a newline exceeds the limit, and take_line fails with kTooLarge before
  // any newline arrives.
  feed_bytes(buffer, "a");
  auto over = take_line(buffer);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Errc::kTooLarge);
}

}  // namespace
}  // namespace korvane::ble::sim
