// Edges of the send command and the inbound kinds, the file-chunk path and the module callbacks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

class Edges : public MessengerFixture {
 protected:
  // Each test gets the two desks from open_ada_and_bo, with a_ as Ada and b_ as Bo.
  void SetUp() override {
    MessengerFixture::SetUp();
    std::tie(a_, b_) = open_ada_and_bo();
  }

  // stored counts the rows the desk holds in one conversation.
  std::size_t stored(Desk& desk, std::string_view convo) { return messages(desk, convo).size(); }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
};

// ---- The send command ----

TEST_F(Edges, SendStoresNothingForBlankBodiesNonStickersOrUnknownPeers) {
  // Whitespace only, a sticker without the kor: prefix, and one with a capital after the prefix
  // are all refused. The next test accepts the lowercase kor:cat.
  run(send_message(*a_, b_->id(), "text", " \n\t ", std::nullopt));
  run(send_message(*a_, b_->id(), "sticker", "cat\tE", std::nullopt));
  run(send_message(*a_, b_->id(), "sticker", "kor:Cat\tE", std::nullopt));
  EXPECT_EQ(stored(*a_, b_->id()), 0u);
  // An id with no stored peer stores nothing either.
  run(send_message(*a_, "00000000000000ff", "text", "hello?", std::nullopt));
  EXPECT_EQ(stored(*a_, "00000000000000ff"), 0u);
  EXPECT_TRUE(payloads(*a_, *b_).empty());
}

TEST_F(Edges, StickersTakeTheOwnTintOnlyWhenAskedAndUntinted) {
  // Colour 2 is Ada's tint. Without the stickerTint preference it is not applied.
  EXPECT_TRUE(save_profile(*a_, Profile{.name = "Ada", .emoji = "e", .color = 2}));
  run(send_message(*a_, b_->id(), "sticker", "kor:cat\tE", std::nullopt));
  EXPECT_EQ(messages(*a_, b_->id()).back().body, "kor:cat\tE");
  set_pref(*a_, "stickerTint", "1");
  run(send_message(*a_, b_->id(), "sticker", "kor:cat\tE", std::nullopt));
  const MessageRow tinted = messages(*a_, b_->id()).back();
  EXPECT_EQ(tinted.kind, "sticker");
  // With the preference set, the tint is inserted after the name and before the tab. Both sides
  // store the tinted body.
  EXPECT_EQ(tinted.body, "kor:cat@14b8a6\tE");
  EXPECT_EQ(message(*b_, tinted.id)->body, "kor:cat@14b8a6\tE");
  EXPECT_EQ(message(*b_, tinted.id)->kind, "sticker");
  // A sticker that already carries a tint keeps it.
  run(send_message(*a_, b_->id(), "sticker", "kor:cat@ff7a59\tE", std::nullopt));
  EXPECT_EQ(messages(*a_, b_->id()).back().body, "kor:cat@ff7a59\tE");
  // A sticker without a tab part is left as it is.
  run(send_message(*a_, b_->id(), "sticker", "kor:dog", std::nullopt));
  EXPECT_EQ(messages(*a_, b_->id()).back().body, "kor:dog");
  // Bo's notice for a sticker shows a fixed text instead of the sticker body.
  EXPECT_EQ(b_->notifier->notices().back().body, "Sent a sticker \xF0\x9F\x99\x82");
}

TEST_F(Edges, WritingToARequestAcceptsIt) {
  run(send_message(*a_, b_->id(), "text", "hello", std::nullopt));
  // Ada's first message leaves her as an unaccepted request at Bo. Bo's reply turns accepted on.
  EXPECT_FALSE(peer(*b_, a_->id())->accepted);
  run(send_message(*b_, a_->id(), "text", "hi back", std::nullopt));
  EXPECT_TRUE(peer(*b_, a_->id())->accepted);
}

// ---- Inbound kinds ----

TEST_F(Edges, ATimerOfZeroFromAPeerTurnsItOff) {
  run(set_timer(*b_, a_->id(), 60));
  EXPECT_EQ(peer(*a_, b_->id())->timer, 60);
  run(set_timer(*b_, a_->id(), 0));
  EXPECT_EQ(peer(*a_, b_->id())->timer, 0);
  // Turning the timer off adds a system line in the sender's name, stored already seen.
  EXPECT_EQ(messages(*a_, b_->id()).back().body, "Bo turned off disappearing messages");
  EXPECT_EQ(messages(*a_, b_->id()).back().status, kStatusSeen);
  // Unknown conversations are left alone.
  run(set_timer(*b_, "00000000000000ff", 60));
  EXPECT_EQ(stored(*b_, "00000000000000ff"), 0u);
}

TEST_F(Edges, RoomPostsCanBeEditedByTheirAuthorAndReactedToByAnyone) {
  run(send_message(*a_, "#here", "room", "room post", std::nullopt));
  const std::string id = messages(*a_, "#here").back().id;
  run(edit(*a_, id, "room post, edited"));
  EXPECT_EQ(message(*b_, id)->body, "room post, edited");
  run(react(*b_, id, "ok"));
  // Reactions are keyed by the reacting peer's id.
  EXPECT_EQ(message(*a_, id)->reactions.at(b_->id()), "ok");
}

TEST_F(Edges, AnAckForAGroupMessageFromANonMemberChangesNothing) {
  const std::string group = "g:00000000000000e2";
  {
    auto db = lock_db(*a_);
    // The group's members are Ada and an unknown id, so Bo is not a member.
    EXPECT_TRUE(save_group(
        db.db(), GroupRow{.id = group, .admin = a_->id(), .members = {a_->id(), "00000000000000ff"}, .ver = 1}, "Team",
        "t", 0, 0));
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "gm1",
                                                   .convo = group,
                                                   .sender = a_->id(),
                                                   .kind = "text",
                                                   .body = "x",
                                                   .ts = 1,
                                                   .status = kStatusSent,
                                                   .mine = true}));
  }
  // Bo acks gm1 directly. Because Bo is outside the group, the row stays sent and no member ack is
  // recorded.
  run(send_to_peer(*b_, a_->id(), new_payload("ack", "", "gm1", std::nullopt, 0), true));
  EXPECT_EQ(message(*a_, "gm1")->status, kStatusSent);
  auto db = lock_db(*a_);
  EXPECT_TRUE(group_ack_members(db.db(), "gm1").empty());
}

TEST_F(Edges, AnAckOnlyRaisesOwnMessagesOfTheSendersChat) {
  {
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "other",
                                                   .convo = "00000000000000ff",
                                                   .sender = a_->id(),
                                                   .kind = "text",
                                                   .body = "x",
                                                   .ts = 1,
                                                   .status = kStatusSent,
                                                   .mine = true}));
  }
  // The acked row belongs to another chat, so Bo's ack cannot raise it.
  run(send_to_peer(*b_, a_->id(), new_payload("ack", "", "other", std::nullopt, 0), true));
  EXPECT_EQ(message(*a_, "other")->status, kStatusSent);
}

TEST_F(Edges, ModuleKindsReachTheirModuleAfterTheGroupGate) {
  std::vector<std::string> seen;
  // handle_kind replaces the games module's handler and records each kind with its sender's name.
  a_->app->games.handle_kind = [&seen](AppState&, const PeerRow& sender,
                                       const Payload& payload) -> asio::awaitable<void> {
    seen.push_back(json_str(payload, "k") + " from " + sender.name);
    co_return;
  };
  run(send_to_peer(*b_, a_->id(), new_payload("chess", "{}", "", std::nullopt, 0), true));
  Payload tagged = new_payload("table", "00000000000000e3", "", std::nullopt, 0);
  // The g field tags the payload to a group Ada does not store, so the group gate drops it before
  // any module sees it.
  tagged["g"] = "00000000000000e3";
  run(send_to_peer(*b_, a_->id(), tagged, true));
  // An unknown kind, and a numeric k below, reach no module.
  run(send_to_peer(*b_, a_->id(), new_payload("bogus", "", "", std::nullopt, 0), true));
  Payload not_a_kind = new_payload("text", "x", "", std::nullopt, 0);
  not_a_kind["k"] = 5;
  run(send_to_peer(*b_, a_->id(), not_a_kind, true));
  // Only chess gets through, and no module kind is stored as a chat message.
  EXPECT_EQ(seen, std::vector<std::string>{"chess from Bo"});
  EXPECT_EQ(stored(*a_, b_->id()), 0u);
}

TEST_F(Edges, AStatusReplacesTheRadioTextEveryTime) {
  const int changes = a_->notifier->changes();
  // The same status text is pushed twice, and both count as changes.
  mesh_->push(a_->app->own_id, ble::Status{.text = "Paused"});
  mesh_->push(a_->app->own_id, ble::Status{.text = "Paused"});
  settle();
  EXPECT_EQ(lock_state(*a_)->radio_text, "Paused");
  EXPECT_EQ(a_->notifier->changes(), changes + 2);
}

struct LabelCase {
  std::string name;
  NearbyEntry entry;
  std::string want;
};
class ProximityLabel : public testing::TestWithParam<LabelCase> {};
// More than one hop gives the hop text whatever the signal. With one hop the cuts are at -55, -67
// and -78.
TEST_P(ProximityLabel, FollowsHopsThenSignal) { EXPECT_EQ(proximity_label(GetParam().entry), GetParam().want); }
// Worked through: -55 gives Right here; -56 and -67 give Very close; -68 and -78 give Nearby; -79
// gives A bit further; no rssi gives Nearby.
INSTANTIATE_TEST_SUITE_P(Table, ProximityLabel,
                         testing::Values(LabelCase{"TwoHops", {.rssi = -40, .hops = 2}, "2 hops away"},
                                         LabelCase{"NoSignal", {.hops = 1}, "Nearby"},
                                         LabelCase{"Minus55", {.rssi = -55, .hops = 1}, "Right here"},
                                         LabelCase{"Minus56", {.rssi = -56, .hops = 1}, "Very close"},
                                         LabelCase{"Minus67", {.rssi = -67, .hops = 1}, "Very close"},
                                         LabelCase{"Minus68", {.rssi = -68, .hops = 1}, "Nearby"},
                                         LabelCase{"Minus78", {.rssi = -78, .hops = 1}, "Nearby"},
                                         LabelCase{"Minus79", {.rssi = -79, .hops = 1}, "A bit further"}),
                         [](const auto& info) { return info.param.name; });

// ---- Cards and the badge step ----

TEST_F(Edges, TheBadgeStepsPayloadsGoToTheCardsPeer) {
  int calls = 0;
  // on_card runs when Bo takes Ada's card. The payloads it returns are sent to that card's peer.
  b_->app->badges.on_card = [&calls](AppState&, const std::string&, const core::PeerCard&) {
    ++calls;
    return std::vector<Payload>{new_payload("prove", "challenge", "", std::nullopt, 0)};
  };
  give_card(*a_, *b_);
  settle();
  EXPECT_EQ(calls, 1);
  auto proves = payloads_of_kind(*b_, *a_, "prove");
  ASSERT_EQ(proves.size(), 1u);
  EXPECT_EQ(proves[0]["b"], "challenge");
  // A blocked peer's card is not examined at all.
  set_field(*b_, a_->id(), "blocked", 1);
  give_card(*a_, *b_);
  settle();
  EXPECT_EQ(calls, 1);
}

// ---- File chunks ----

struct ChunkCase {
  std::string name;
  std::optional<MessageRow> message;
  bool unwanted;
};
class ChunkUnwanted : public testing::TestWithParam<ChunkCase> {};
TEST_P(ChunkUnwanted, DropsChunksForAnythingButAnAnnouncedLiveFile) {
  // Each case asks about a sender of 00000000000000bb at the time 1000.
  EXPECT_EQ(chunk_unwanted(GetParam().message, "00000000000000bb", 1000), GetParam().unwanted);
}
// file_row builds an incoming file from 00000000000000bb with no expiry, and any of those four
// fields can be changed.
MessageRow file_row(std::string kind = "file", bool mine = false, std::string sender = "00000000000000bb",
                    std::int64_t expires = 0) {
  return MessageRow{.id = "f", .sender = std::move(sender), .kind = std::move(kind), .mine = mine, .expires = expires};
}
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkUnwanted,
    testing::Values(ChunkCase{"NoMessage", std::nullopt, true}, ChunkCase{"File", file_row(), false},
                    ChunkCase{"Image", file_row("image"), false}, ChunkCase{"Voice", file_row("voice"), false},
                    ChunkCase{"Text", file_row("text"), true}, ChunkCase{"Own", file_row("file", true), true},
                    ChunkCase{"OtherSender", file_row("file", false, "00000000000000cc"), true},
                    ChunkCase{"ExpiredNow", file_row("file", false, "00000000000000bb", 1000), true},
                    ChunkCase{"ExpiresLater", file_row("file", false, "00000000000000bb", 1001), false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Edges, ChunkPacketsReachTheMediaModuleOnlyWhenEveryCheckPasses) {
  std::vector<std::string> taken;
  // The file id is the text before the first colon. Without a colon there is no id.
  b_->app->media.chunk_file_id = [](AppState&, std::uint64_t, ByteView plaintext) -> std::optional<std::string> {
    const std::string text = to_string(plaintext);
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return text.substr(0, colon);
  };
  b_->app->media.take_chunk = [&taken](AppState&, std::uint64_t, Bytes plaintext) -> asio::awaitable<void> {
    taken.push_back(to_string(plaintext));
    co_return;
  };
  {
    auto db = lock_db(*b_);
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "file1",
                                                   .convo = a_->id(),
                                                   .sender = a_->id(),
                                                   .kind = "file",
                                                   .body = "{}",
                                                   .ts = 1,
                                                   .status = kStatusUnread}));
  }
  // Bo's card is taken from the mesh so that raw chunk packets can be sealed from Ada to Bo.
  auto b_card = *core::decode_card(as_bytes(mesh_->last_card(b_->app->own_id)->card));
  auto packet = [&](std::string plaintext) {
    return to_string(core::seal_packet_to_peer(a_->app->identity, b_card, as_bytes(plaintext)));
  };
  deliver_raw(*a_, *b_, packet("file1:chunk one"));
  // nofile has no stored message, so the chunk is unwanted.
  deliver_raw(*a_, *b_, packet("nofile:chunk"));
  deliver_raw(*a_, *b_, packet("unparsable"));
  // The cut leaves 76 bytes, one less than the 77 that sealing adds to the plaintext, as the size
  // sums below show.
  deliver_raw(*a_, *b_, packet("file1:too short").substr(0, 76));
  // 65536 minus 77 minus the six characters of file1: gives a packet of exactly 65536 bytes. One
  // byte more is dropped.
  const std::string whole = packet("file1:" + std::string(65536 - 77 - 6, 'x'));
  ASSERT_EQ(whole.size(), 65536u);
  deliver_raw(*a_, *b_, whole + "x");
  // The packet's sender must be the peer the transport says it came from.
  mesh_->push(b_->app->own_id,
              ble::Delivered{.payload = to_bytes(packet("file1:relayed")), .source = 0x1234, .hops = 1});
  settle();
  deliver_raw(*a_, *b_, whole);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], "file1:chunk one");
  // Only chunk one and the exact-size chunk get through. The second carries 65536 minus 77 bytes
  // of plaintext.
  EXPECT_EQ(taken[1].size(), 65536u - 77u);
}

// ---- Re-sighting through the modules ----

TEST_F(Edges, AReSightingResendsPendingMediaAndSendsTheBoardDigestToDirectNeighbours) {
  std::vector<std::string> resent;
  a_->app->media.resend_media = [&resent](AppState&, std::string target, MessageRow message) -> asio::awaitable<void> {
    resent.push_back(target + "/" + message.id);
    co_return;
  };
  std::size_t live = 450;
  a_->app->board.live_record_ids = [&live](AppState&, std::int64_t) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < live; ++i) ids.push_back(fmt::format("{:016}", i));
    return ids;
  };
  {
    auto db = lock_db(*a_);
    for (const auto& [id, kind, status] : std::vector<std::tuple<std::string, std::string, std::int64_t>>{
             {"img", "image", kStatusPending}, {"doc", "file", kStatusSent}, {"old", "voice", kStatusDelivered}}) {
      EXPECT_TRUE(
          insert_message(db.db(), MessageRow{.id = id,
                                             .convo = b_->id(),
                                             .sender = a_->id(),
                                             .kind = kind,
                                             .body = "{}",
                                             .ts = static_cast<std::int64_t>(id.size()) + (kind == "file" ? 1 : 0),
                                             .status = status,
                                             .mine = true}));
    }
  }
  // Emptying the list first makes the next call a re-sighting.
  see(*a_, {});
  see(*a_, {b_.get()});
  // Pending and sent media are resent in time order. The delivered voice message is not.
  EXPECT_EQ(resent, (std::vector<std::string>{b_->id() + "/img", b_->id() + "/doc"}));
  auto digests = payloads_of_kind(*a_, *b_, "bd");
  ASSERT_EQ(digests.size(), 1u);
  // The digest keeps 400 of the 450 live ids, starting with the first.
  EXPECT_EQ(digests[0]["ids"].size(), 400u);
  EXPECT_EQ(digests[0]["ids"][0], "0000000000000000");

  // Two hops away: no digest; an empty board: no digest either.
  see(*a_, {});
  // At two hops Bo gets no digest, and with live at 0 the later one-hop sighting sends none
  // either, so the count stays 1.
  see(*a_, {b_.get()}, 2);
  live = 0;
  see(*a_, {});
  see(*a_, {b_.get()});
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "bd").size(), 1u);
}

// ---- Receipts and media ----

TEST_F(Edges, ReceiptsLeaveOutMediaWhoseFileHasNotArrived) {
  {
    auto db = lock_db(*b_);
    for (const auto& [id, kind] : std::vector<std::pair<std::string, std::string>>{
             {"m1", "text"}, {"m2", "image"}, {"m3", "image"}, {"m4", "voice"}}) {
      EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = id,
                                                     .convo = a_->id(),
                                                     .sender = a_->id(),
                                                     .kind = kind,
                                                     .body = "{}",
                                                     .ts = 1,
                                                     .status = kStatusUnread}));
    }
  }
  b_->app->media.has_file = [](AppState&, std::string_view id) -> std::optional<bool> {
    if (id == "m4") return std::nullopt;  // no transfer state
    // m2 has no file, m3 has its file, and m4 has no transfer state.
    return id == "m3";
  };
  run(accept(*b_, a_->id()));
  auto receipts = payloads_of_kind(*b_, *a_, "read");
  ASSERT_EQ(receipts.size(), 1u);
  // The ids are sorted because their order in the receipt is not part of the check.
  std::vector<std::string> ids = receipts[0]["r"];
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m3"}));
  // The receipt carries only m1 and m3, yet all four are marked seen locally.
  for (const char* id : {"m1", "m2", "m3", "m4"}) EXPECT_EQ(message(*b_, id)->status, kStatusSeen) << id;
}

TEST_F(Edges, OpeningTheRoomOrAGroupReadsItWithoutAReceipt) {
  {
    auto db = lock_db(*b_);
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "h1",
                                                   .convo = "#here",
                                                   .sender = a_->id(),
                                                   .kind = "room",
                                                   .body = "x",
                                                   .ts = 1,
                                                   .status = kStatusUnread}));
  }
  // Opening the room marks its post seen but sends Ada no read receipt.
  run(open_chat_read(*b_, std::string("#here")));
  EXPECT_EQ(message(*b_, "h1")->status, kStatusSeen);
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "read").empty());
}

}  // namespace
}  // namespace korvane::app::testing_support
